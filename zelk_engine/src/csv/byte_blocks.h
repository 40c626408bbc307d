// The byte search under the CSV scans. Text is read in blocks of 64 bytes
// and each block becomes bit masks (bit i stands for byte base + i) of its
// line feeds, carriage returns, double quotes and delimiters; the scans then
// work on whole words: the quote state by a prefix XOR (quote by quote in the
// rare block where a quote does not toggle it), row starts by a shift,
// counts by popcount.
//
// The loops exist once per instruction set (byte_kernels.inc compiled for
// each): AVX2 with POPCNT and BMI1 where the CPU has them, SSE2 (the x86-64
// baseline) otherwise, and a portable loop on other CPUs. The best set is
// chosen at the first call; tests and benchmarks may switch sets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zelk::csv_blocks {

// Every position is an offset into `data`; ranges are [begin, end).
//
// In quoted mode the scans read double quotes as the CSV parser does: a quote
// opens a quoted field only at a field start (a row start, or right after
// `delimiter`); inside, two quotes in a row are one literal quote and a
// single quote closes the field, which then goes on unquoted up to the next
// delimiter or record terminator (a quote there is an ordinary byte). Line
// feeds and carriage returns inside a quoted field belong to it. `begin` is
// a row start outside quotes unless a function says otherwise; a quote at
// end - 1 inside a quoted field closes it (the byte after the range is not
// looked at). The delimiter is never a quote, LF or CR. In plain mode quotes
// are not looked at and the delimiter does not matter.
struct Kernels {
  const char* name;
  // Appends the row starts q with begin < q < end: byte q - 1 ends a record
  // (a line feed or carriage return, outside quoted fields when `quoted`)
  // and byte q is neither. In quoted mode `begin` lies inside a quoted field
  // when `start_inside`. Answers whether `end` lies inside a quoted field
  // (always false in plain mode).
  bool (*append_row_starts)(const char* data, size_t begin, size_t end, bool quoted, char delimiter,
                            bool start_inside, std::vector<uint64_t>& out);
  // The plain row starts as above, and the offset of the last double quote
  // in [begin, end) (UINT64_MAX when there is none) as answer.
  uint64_t (*append_plain_row_starts_noting_quotes)(const char* data, size_t begin, size_t end,
                                                    std::vector<uint64_t>& out);
  // The number of those row starts.
  uint64_t (*count_row_starts)(const char* data, size_t begin, size_t end, bool quoted, char delimiter);
  // The n-th of them (n >= 1), or `end` when there are fewer.
  uint64_t (*nth_row_start)(const char* data, size_t begin, size_t end, uint64_t n, bool quoted, char delimiter);
  // The first line feed or carriage return at or after `mark` (outside
  // quoted fields when `quoted`, the scan starting at `begin` <= mark), or
  // `end`.
  uint64_t (*first_terminator)(const char* data, size_t begin, size_t mark, size_t end, bool quoted, char delimiter);
  // The first byte at or after `begin` that is neither LF nor CR, or `end`.
  uint64_t (*first_other_byte)(const char* data, size_t begin, size_t end);
  // Whether `end` lies inside a quoted field.
  bool (*ends_inside_quotes)(const char* data, size_t begin, size_t end, char delimiter);
  uint64_t (*count_line_feeds)(const char* data, size_t begin, size_t end);
  // Whether a line feed (or, with `carriage_returns`, a carriage return)
  // lies inside a quoted field in [0, end).
  bool (*terminator_inside_quotes)(const char* data, size_t end, bool carriage_returns, char delimiter);
};

enum class KernelSet : uint8_t { kPortable, kSse2, kAvx2 };

// The active set.
const Kernels& kernels();
// Whether this build and CPU can run a set.
bool kernel_set_available(KernelSet set);
// Makes `set` the active one when it is available; answers the set active
// before. Not meant to race with scans in progress (tests, benchmarks).
KernelSet use_kernel_set(KernelSet set);
KernelSet active_kernel_set();

}  // namespace zelk::csv_blocks
