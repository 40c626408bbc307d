#include "csv/scan.h"

#include <algorithm>
#include <bit>
#include <exception>
#include <system_error>
#include <thread>

#include "csv/byte_blocks.h"

namespace zelk {

namespace {

using csv_blocks::for_each_block;
using csv_blocks::Masks;
using csv_blocks::RowStarts;

// The parallel plain build: bodies from this size on, at most this many
// threads.
constexpr uint64_t kParallelIndexBytes = 4u * 1024 * 1024;
constexpr unsigned kMaxIndexThreads = 16;

bool is_terminator_byte(char c) { return c == '\n' || c == '\r'; }

// The n-th set bit (0-based) of x, which has more than n.
unsigned nth_set_bit(uint64_t x, uint64_t n) {
  for (; n > 0; --n) x &= x - 1;
  return static_cast<unsigned>(std::countr_zero(x));
}

// Appends the row starts q with begin < q <= end, q < body.size(): the byte
// before q lies in [begin, end) and ends a record, and q begins a row.
template <bool kQuoted>
void append_row_starts(std::string_view body, uint64_t begin, uint64_t end, std::vector<uint64_t>& out) {
  // One byte past the range: a terminator at end - 1 starts a row at `end`.
  const uint64_t stop = std::min<uint64_t>(end + 1, body.size());
  RowStarts<kQuoted> rows;
  for_each_block<kQuoted>(body.data(), begin, stop, [&](size_t base, const Masks& m, uint64_t valid) {
    uint64_t starts = rows.advance(m, valid);
    while (starts != 0) {
      out.push_back(base + static_cast<unsigned>(std::countr_zero(starts)));
      starts &= starts - 1;
    }
    return true;
  });
}

// The row starts q with from < q < body.size(), quote state fresh at `from`:
// the n-th of them (1-based), or body.size() when there are fewer.
template <bool kQuoted>
uint64_t nth_row_start_after(std::string_view body, uint64_t from, uint64_t n) {
  uint64_t result = body.size();
  RowStarts<kQuoted> rows;
  for_each_block<kQuoted>(body.data(), from, body.size(), [&](size_t base, const Masks& m, uint64_t valid) {
    const uint64_t starts = rows.advance(m, valid);
    const auto count = static_cast<uint64_t>(std::popcount(starts));
    if (count >= n) {
      result = base + nth_set_bit(starts, n - 1);
      return false;
    }
    n -= count;
    return true;
  });
  return result;
}

// Row starts q with begin < q < end, quote state fresh at `begin`.
template <bool kQuoted>
uint64_t count_row_starts_after(std::string_view body, uint64_t begin, uint64_t end) {
  uint64_t count = 0;
  RowStarts<kQuoted> rows;
  for_each_block<kQuoted>(body.data(), begin, end, [&](size_t, const Masks& m, uint64_t valid) {
    count += static_cast<uint64_t>(std::popcount(rows.advance(m, valid)));
    return true;
  });
  return count;
}

// The first record end p >= mark in body[from, size) (quote state fresh at
// `from`): a line feed, or a carriage return not followed by a line feed,
// outside quotes in quoted mode. body.size() when there is none.
template <bool kQuoted>
uint64_t first_record_end_at_or_after(std::string_view body, uint64_t mark, uint64_t from) {
  uint64_t found = body.size();
  csv_blocks::QuoteState quotes;
  for_each_block<kQuoted>(body.data(), kQuoted ? from : mark, body.size(),
                          [&](size_t base, const Masks& m, uint64_t valid) {
    uint64_t term = (m.lf | m.cr) & valid;
    if constexpr (kQuoted) term &= ~quotes.advance(m.quote);
    if (base < mark) term &= ~csv_blocks::low_bits(mark - base);
    if (term == 0) return true;
    found = base + static_cast<unsigned>(std::countr_zero(term));
    return false;
  });
  if (found < body.size() && body[found] == '\r' && found + 1 < body.size() && body[found + 1] == '\n') ++found;
  return found;
}

// The first row start of the row index from `first`, when `first` is one.
bool starts_row_at(std::string_view body, uint64_t first) {
  return first < body.size() && !is_terminator_byte(body[first]);
}

void complete_offsets(std::string_view body, std::vector<uint64_t>& offsets) {
  if (!offsets.empty()) offsets.push_back(body.size());
}

}  // namespace

uint64_t skip_blank_lines(std::string_view body, uint64_t pos) {
  // From a line start, blank lines are runs of terminator bytes: the first
  // other byte starts the next row.
  if (pos >= body.size()) return body.size();
  if (!is_terminator_byte(body[pos])) return pos;
  uint64_t result = body.size();
  for_each_block<false>(body.data(), pos, body.size(), [&](size_t base, const Masks& m, uint64_t valid) {
    const uint64_t other = ~(m.lf | m.cr) & valid;
    if (other == 0) return true;
    result = base + static_cast<unsigned>(std::countr_zero(other));
    return false;
  });
  return result;
}

uint64_t next_row_start(std::string_view body, uint64_t pos, bool quoted) {
  return offset_after_rows(body, pos, 1, quoted);
}

uint64_t offset_after_rows(std::string_view body, uint64_t pos, uint64_t rows, bool quoted) {
  if (rows == 0) return std::min<uint64_t>(pos, body.size());
  const uint64_t start = skip_blank_lines(body, pos);
  if (start >= body.size()) return body.size();
  return quoted ? nth_row_start_after<true>(body, start, rows) : nth_row_start_after<false>(body, start, rows);
}

uint64_t first_data_row(std::string_view body, bool has_header, bool quoted) {
  const uint64_t start = skip_blank_lines(body, 0);
  return has_header ? next_row_start(body, start, quoted) : start;
}

uint64_t row_boundary_at_or_after(std::string_view body, uint64_t mark, uint64_t from, bool quoted) {
  if (mark >= body.size()) return body.size();
  if (!quoted) {
    const uint64_t end = first_record_end_at_or_after<false>(body, mark, mark);
    return end < body.size() ? end + 1 : body.size();
  }
  from = std::min(from, mark);
  const uint64_t end = first_record_end_at_or_after<true>(body, mark, from);
  return end < body.size() ? end + 1 : body.size();
}

std::vector<uint64_t> scan_chunk_line_offsets(std::string_view body, uint64_t begin, uint64_t end) {
  end = std::min<uint64_t>(end, body.size());
  std::vector<uint64_t> out;
  if (begin >= end) return out;
  out.reserve((end - begin) / 40 + 2);
  append_row_starts<false>(body, begin, end, out);
  return out;
}

std::vector<uint64_t> build_csv_row_index_parallel(std::string_view body, uint64_t first) {
  std::vector<uint64_t> offsets;
  if (first >= body.size()) return offsets;
  const uint64_t total = body.size() - first;
  const unsigned hw = std::thread::hardware_concurrency();
  const uint64_t threads = std::min<unsigned>(hw == 0 ? 4 : hw, kMaxIndexThreads);

  if (total < kParallelIndexBytes || threads <= 1) {
    offsets.reserve(total / 40 + 2);
    if (starts_row_at(body, first)) offsets.push_back(first);
    append_row_starts<false>(body, first, body.size(), offsets);
    complete_offsets(body, offsets);
    return offsets;
  }

  // T consecutive ranges of total / T bytes, the last with the remainder;
  // each worker records the row starts that follow the terminators of its
  // range, so a CR LF split between two ranges is seen once, by the range
  // holding its line feed.
  const uint64_t step = total / threads;
  std::vector<std::vector<uint64_t>> parts(threads);
  std::vector<std::exception_ptr> failures(threads);
  std::vector<std::thread> workers;
  workers.reserve(threads);
  auto work = [&](uint64_t i) {
    try {
      const uint64_t begin = first + i * step;
      const uint64_t end = i + 1 == threads ? body.size() : begin + step;
      parts[i] = scan_chunk_line_offsets(body, begin, end);
    } catch (...) {
      failures[i] = std::current_exception();
    }
  };
  for (uint64_t i = 0; i < threads; ++i) {
    try {
      workers.emplace_back(work, i);
    } catch (const std::system_error&) {
      work(i);  // no thread to be had: this range on the building thread
    }
  }
  for (auto& w : workers) w.join();
  for (const auto& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }

  size_t count = 2;
  for (const auto& part : parts) count += part.size();
  offsets.reserve(count);
  if (starts_row_at(body, first)) offsets.push_back(first);
  for (auto& part : parts) {
    offsets.insert(offsets.end(), part.begin(), part.end());
    std::vector<uint64_t>().swap(part);
  }
  complete_offsets(body, offsets);
  return offsets;
}

std::vector<uint64_t> index_csv_chunk(std::string_view body, uint64_t first) {
  std::vector<uint64_t> offsets;
  if (first >= body.size()) return offsets;
  offsets.reserve(body.size() / 40 + 2);
  if (starts_row_at(body, first)) offsets.push_back(first);
  append_row_starts<true>(body, first, body.size(), offsets);
  complete_offsets(body, offsets);
  return offsets;
}

bool ends_outside_quotes(std::string_view body, uint64_t begin, uint64_t end) {
  end = std::min<uint64_t>(end, body.size());
  if (begin >= end) return true;
  uint64_t quotes = 0;
  for_each_block<true>(body.data(), begin, end, [&](size_t, const Masks& m, uint64_t) {
    quotes += static_cast<uint64_t>(std::popcount(m.quote));
    return true;
  });
  return quotes % 2 == 0;
}

uint64_t count_rows(std::string_view body, uint64_t begin, uint64_t end, bool quoted) {
  end = std::min<uint64_t>(end, body.size());
  if (begin >= end) return 0;
  const uint64_t head = is_terminator_byte(body[begin]) ? 0 : 1;
  return head + (quoted ? count_row_starts_after<true>(body, begin, end)
                        : count_row_starts_after<false>(body, begin, end));
}

}  // namespace zelk
