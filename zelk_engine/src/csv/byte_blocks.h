// The byte search under the CSV scans: text is read in blocks of 64 bytes
// and each block becomes bit masks (bit i stands for byte base + i) of its
// line feeds, carriage returns and double quotes. Everything the scans need
// then works on whole words: quote state by a prefix XOR, row starts by a
// shift, counts by popcount. SSE2 (the x86-64 baseline) does the compares;
// other CPUs take a portable loop that the compiler vectorises as it can.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zelk::csv_blocks {

inline constexpr size_t kBlock = 64;

struct Masks {
  uint64_t lf = 0;
  uint64_t cr = 0;
  uint64_t quote = 0;  // only filled when asked for
};

#if defined(__SSE2__)
template <bool kQuotes>
inline Masks block_masks(const char* p) {
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i qu = _mm_set1_epi8('"');
  Masks m;
  for (int k = 0; k < 4; ++k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    const auto shift = 16 * k;
    m.lf |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, lf)))) << shift;
    m.cr |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, cr)))) << shift;
    if constexpr (kQuotes) {
      m.quote |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, qu)))) << shift;
    }
  }
  return m;
}
#else
template <bool kQuotes>
inline Masks block_masks(const char* p) {
  Masks m;
  for (size_t i = 0; i < kBlock; ++i) {
    const uint64_t bit = uint64_t{1} << i;
    m.lf |= p[i] == '\n' ? bit : 0;
    m.cr |= p[i] == '\r' ? bit : 0;
    if constexpr (kQuotes) m.quote |= p[i] == '"' ? bit : 0;
  }
  return m;
}
#endif

// Bit i of the result is the XOR of bits 0..i of x: with x the quotes of a
// block, the bits inside quotes (a quote's own bit included on entry).
inline uint64_t prefix_xor(uint64_t x) {
  x ^= x << 1;
  x ^= x << 2;
  x ^= x << 4;
  x ^= x << 8;
  x ^= x << 16;
  x ^= x << 32;
  return x;
}

// The low n bits (n <= 64).
inline uint64_t low_bits(size_t n) { return n >= 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1; }

// Calls visit(base, masks, valid) for the blocks of data[begin, end) in
// order, `valid` marking the bytes of the block that lie in the range (all
// of them but in the last block). The last partial block is read from a
// zero-padded copy: a zero byte is none of the searched bytes. visit returns
// false to stop.
template <bool kQuotes, class Visit>
inline void for_each_block(const char* data, size_t begin, size_t end, Visit&& visit) {
  size_t base = begin;
  while (end - base >= kBlock) {
    if (!visit(base, block_masks<kQuotes>(data + base), ~uint64_t{0})) return;
    base += kBlock;
  }
  if (base < end) {
    alignas(16) char tail[kBlock] = {};
    std::memcpy(tail, data + base, end - base);
    visit(base, block_masks<kQuotes>(tail), low_bits(end - base));
  }
}

// The quote state across blocks: every double quote toggles it.
struct QuoteState {
  uint64_t inside = 0;  // all ones while inside quotes at the start of the next block

  // The bits of the block that lie inside quotes, then carries the state on.
  uint64_t advance(uint64_t quotes) {
    const uint64_t in = prefix_xor(quotes) ^ inside;
    inside = static_cast<uint64_t>(static_cast<int64_t>(in) >> 63);
    return in;
  }
};

// Row starts block by block: byte q starts a row when the byte before it
// ends a record (a line feed or carriage return, outside quotes in quoted
// mode) and byte q itself is neither (else q begins a blank line or is the
// line feed of a CR LF). The byte before the first block is taken as no
// terminator: the caller decides about the range's first byte itself.
template <bool kQuoted>
struct RowStarts {
  QuoteState quotes;
  uint64_t prev_term = 0;  // 1 when the last byte of the previous block ended a record

  uint64_t advance(const Masks& m, uint64_t valid) {
    const uint64_t nl = m.lf | m.cr;
    uint64_t term = nl;
    if constexpr (kQuoted) term &= ~quotes.advance(m.quote);
    const uint64_t starts = ((term << 1) | prev_term) & ~nl & valid;
    prev_term = term >> 63;
    return starts;
  }
};

}  // namespace zelk::csv_blocks
