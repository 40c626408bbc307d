#include "csv/scan.h"

#include <algorithm>
#include <exception>
#include <system_error>
#include <thread>

#include "csv/byte_blocks.h"

namespace zelk {

namespace {

// The parallel plain build: bodies from this size on, at most this many
// threads.
constexpr uint64_t kParallelIndexBytes = 4u * 1024 * 1024;
constexpr unsigned kMaxIndexThreads = 16;

bool is_terminator_byte(char c) { return c == '\n' || c == '\r'; }

// Appends the row starts q with begin < q <= end, q < body.size(): the byte
// before q lies in [begin, end) and ends a record, and q begins a row. The
// scan reads one byte past the range: a terminator at end - 1 starts a row
// at `end` when that byte begins one.
void append_row_starts(std::string_view body, uint64_t begin, uint64_t end, bool quoted, std::vector<uint64_t>& out) {
  const uint64_t stop = std::min<uint64_t>(end + 1, body.size());
  csv_blocks::kernels().append_row_starts(body.data(), begin, stop, quoted, out);
}

// Whether `first`, a line start, begins a row.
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
  return csv_blocks::kernels().first_other_byte(body.data(), pos, body.size());
}

uint64_t next_row_start(std::string_view body, uint64_t pos, bool quoted) {
  return offset_after_rows(body, pos, 1, quoted);
}

uint64_t offset_after_rows(std::string_view body, uint64_t pos, uint64_t rows, bool quoted) {
  if (rows == 0) return std::min<uint64_t>(pos, body.size());
  const uint64_t start = skip_blank_lines(body, pos);
  if (start >= body.size()) return body.size();
  return csv_blocks::kernels().nth_row_start(body.data(), start, body.size(), rows, quoted);
}

uint64_t first_data_row(std::string_view body, bool has_header, bool quoted) {
  const uint64_t start = skip_blank_lines(body, 0);
  return has_header ? next_row_start(body, start, quoted) : start;
}

uint64_t row_boundary_at_or_after(std::string_view body, uint64_t mark, uint64_t from, bool quoted) {
  // A mark before `from` counts as `from`: the answer never lies before it.
  mark = std::max(mark, from);
  if (mark >= body.size()) return body.size();
  uint64_t end = csv_blocks::kernels().first_terminator(body.data(), from, mark, body.size(), quoted);
  if (end >= body.size()) return body.size();
  // A CR LF ends at its line feed (outside quotes like the CR before it).
  if (body[end] == '\r' && end + 1 < body.size() && body[end + 1] == '\n') ++end;
  return end + 1;
}

std::vector<uint64_t> scan_chunk_line_offsets(std::string_view body, uint64_t begin, uint64_t end) {
  end = std::min<uint64_t>(end, body.size());
  std::vector<uint64_t> out;
  if (begin >= end) return out;
  out.reserve((end - begin) / 40 + 2);
  append_row_starts(body, begin, end, false, out);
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
    append_row_starts(body, first, body.size(), false, offsets);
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
  append_row_starts(body, first, body.size(), true, offsets);
  complete_offsets(body, offsets);
  return offsets;
}

bool ends_outside_quotes(std::string_view body, uint64_t begin, uint64_t end) {
  end = std::min<uint64_t>(end, body.size());
  if (begin >= end) return true;
  return csv_blocks::kernels().count_quotes(body.data(), begin, end) % 2 == 0;
}

uint64_t count_rows(std::string_view body, uint64_t begin, uint64_t end, bool quoted) {
  end = std::min<uint64_t>(end, body.size());
  if (begin >= end) return 0;
  const uint64_t head = is_terminator_byte(body[begin]) ? 0 : 1;
  return head + csv_blocks::kernels().count_row_starts(body.data(), begin, end, quoted);
}

}  // namespace zelk
