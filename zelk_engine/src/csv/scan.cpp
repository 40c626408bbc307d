#include "csv/scan.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <system_error>
#include <thread>

#include "csv/byte_blocks.h"

namespace zelk {

namespace {

// The parallel plain build: bodies from this size on; at most this many
// threads for both builds.
constexpr uint64_t kParallelIndexBytes = 4u * 1024 * 1024;
constexpr unsigned kMaxIndexThreads = 16;
constexpr uint64_t kNoQuote = UINT64_MAX;

bool is_terminator_byte(char c) { return c == '\n' || c == '\r'; }

uint64_t index_threads() {
  const unsigned hw = std::thread::hardware_concurrency();
  return std::min<unsigned>(hw == 0 ? 4 : hw, kMaxIndexThreads);
}

// Appends the row starts q with begin < q <= end, q < body.size(): the byte
// before q lies in [begin, end) and ends a record, and q begins a row. The
// scan reads one byte past the range: a terminator at end - 1 starts a row
// at `end` when that byte begins one.
void append_row_starts(std::string_view body, uint64_t begin, uint64_t end, CsvRowRule rule,
                       std::vector<uint64_t>& out) {
  const uint64_t stop = std::min<uint64_t>(end + 1, body.size());
  csv_blocks::kernels().append_row_starts(body.data(), begin, stop, rule.quoted, rule.delimiter, false, out);
}

// Whether `first`, a line start, begins a row.
bool starts_row_at(std::string_view body, uint64_t first) {
  return first < body.size() && !is_terminator_byte(body[first]);
}

void complete_offsets(std::string_view body, std::vector<uint64_t>& offsets) {
  if (!offsets.empty()) offsets.push_back(body.size());
}

// Just past the first line feed at or after `mark`; `limit` when there is
// none before it.
uint64_t after_line_feed(std::string_view body, uint64_t mark, uint64_t limit) {
  if (mark >= limit) return limit;
  const void* lf = std::memchr(body.data() + mark, '\n', limit - mark);
  return lf == nullptr ? limit : static_cast<uint64_t>(static_cast<const char*>(lf) - body.data()) + 1;
}

// Runs work(0) … work(n - 1) on threads of their own and joins them; a range
// that gets no thread runs on the calling one. Rethrows the first failure.
template <class Work>
void run_ranges(uint64_t n, Work&& work) {
  std::vector<std::exception_ptr> failures(n);
  std::vector<std::thread> workers;
  workers.reserve(n);
  auto guarded = [&](uint64_t i) {
    try {
      work(i);
    } catch (...) {
      failures[i] = std::current_exception();
    }
  };
  for (uint64_t i = 0; i < n; ++i) {
    try {
      workers.emplace_back(guarded, i);
    } catch (const std::system_error&) {
      guarded(i);  // no thread to be had: this range on the building thread
    }
  }
  for (auto& w : workers) w.join();
  for (const auto& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
}

// The plain index; with `note_quotes`, also the offset of the last quote
// each range's scan saw (kNoQuote: none).
std::vector<uint64_t> plain_index(std::string_view body, uint64_t first, bool note_quotes, uint64_t* last_quote) {
  std::vector<uint64_t> offsets;
  if (last_quote != nullptr) *last_quote = kNoQuote;
  if (first >= body.size()) return offsets;
  const uint64_t total = body.size() - first;
  const uint64_t threads = index_threads();
  const auto& kernels = csv_blocks::kernels();

  auto scan = [&](uint64_t begin, uint64_t end, std::vector<uint64_t>& out) {
    if (note_quotes) return kernels.append_plain_row_starts_noting_quotes(body.data(), begin, end, out);
    kernels.append_row_starts(body.data(), begin, end, false, ',', false, out);
    return kNoQuote;
  };

  if (total < kParallelIndexBytes || threads <= 1) {
    offsets.reserve(total / 40 + 2);
    if (starts_row_at(body, first)) offsets.push_back(first);
    const uint64_t quote = scan(first, body.size(), offsets);
    if (last_quote != nullptr) *last_quote = quote;
    complete_offsets(body, offsets);
    return offsets;
  }

  // T consecutive ranges of total / T bytes, the last with the remainder;
  // each worker records the row starts that follow the terminators of its
  // range (reading one byte past it), so a CR LF split between two ranges
  // is seen once, by the range holding its line feed.
  const uint64_t step = total / threads;
  std::vector<std::vector<uint64_t>> lists(threads);
  std::vector<uint64_t> quotes(threads, kNoQuote);
  run_ranges(threads, [&](uint64_t i) {
    const uint64_t begin = first + i * step;
    const uint64_t end = i + 1 == threads ? body.size() : begin + step;
    // A list of the worker's own: the entries of `lists` lie side by side, and
    // appending to them from every thread would share their cache lines.
    std::vector<uint64_t> starts;
    starts.reserve(step / 40 + 2);
    quotes[i] = scan(begin, std::min<uint64_t>(end + 1, body.size()), starts);
    lists[i] = std::move(starts);
  });

  size_t count = 2;
  for (const auto& list : lists) count += list.size();
  offsets.reserve(count);
  if (starts_row_at(body, first)) offsets.push_back(first);
  for (auto& list : lists) {
    offsets.insert(offsets.end(), list.begin(), list.end());
    std::vector<uint64_t>().swap(list);
  }
  complete_offsets(body, offsets);
  if (last_quote != nullptr) {
    for (const uint64_t q : quotes) {
      if (q != kNoQuote && (*last_quote == kNoQuote || q > *last_quote)) *last_quote = q;
    }
  }
  return offsets;
}

// One stretch of a quoted build: body[begin, end), `end` just past a line
// feed or the body's end, read from inside a quoted field when `inside`, in
// slices of about `slice_bytes` cut just past line feeds. Appends the row
// starts q with begin < q < end and answers whether `end` lies inside a
// quoted field; none when `stop` was set between two slices.
std::optional<bool> scan_quoted_stretch(std::string_view body, uint64_t begin, uint64_t end, char delimiter,
                                        bool inside, const std::atomic<bool>* stop, uint64_t slice_bytes,
                                        std::vector<uint64_t>& out) {
  const auto& kernels = csv_blocks::kernels();
  slice_bytes = std::max<uint64_t>(slice_bytes, 1);
  uint64_t pos = begin;
  while (pos < end) {
    if (stop != nullptr && stop->load(std::memory_order_acquire)) return std::nullopt;
    const uint64_t slice_end =
        end - pos <= slice_bytes + slice_bytes / 2 ? end : after_line_feed(body, pos + slice_bytes, end);
    inside = kernels.append_row_starts(body.data(), pos, slice_end, true, delimiter, inside, out);
    // The byte before slice_end is a line feed: outside a quoted field it
    // ends a record, and a row starts at slice_end unless a blank line does.
    if (!inside && slice_end < end && starts_row_at(body, slice_end)) out.push_back(slice_end);
    pos = slice_end;
  }
  return inside;
}

std::optional<std::vector<uint64_t>> quoted_index(std::string_view body, uint64_t first, char delimiter,
                                                  const std::atomic<bool>* stop, const QuotedIndexSplit& split) {
  std::vector<uint64_t> offsets;
  if (first >= body.size()) return offsets;
  const uint64_t size = body.size();
  const uint64_t total = size - first;
  const uint64_t threads = split.ranges != 0 ? split.ranges : index_threads();
  const uint64_t slice = split.slice_bytes;

  if (total < split.min_split_bytes || threads <= 1) {
    offsets.reserve(total / 40 + 2);
    if (starts_row_at(body, first)) offsets.push_back(first);
    if (!scan_quoted_stretch(body, first, size, delimiter, false, stop, slice, offsets)) return std::nullopt;
    complete_offsets(body, offsets);
    return offsets;
  }

  // Ranges that end just past a line feed near every total / T bytes (fewer
  // when lines are long).
  const uint64_t step = total / threads;
  std::vector<uint64_t> cuts{first};
  for (uint64_t i = 1; i < threads; ++i) {
    const uint64_t cut = after_line_feed(body, std::max(first + i * step, cuts.back()), size);
    if (cut >= size) break;
    if (cut > cuts.back()) cuts.push_back(cut);
  }
  cuts.push_back(size);
  const uint64_t ranges = cuts.size() - 1;

  struct RangeScan {
    std::vector<uint64_t> starts;
    std::optional<bool> ends_inside;
  };
  std::vector<RangeScan> scans(ranges);
  run_ranges(ranges, [&](uint64_t i) {
    std::vector<uint64_t> starts;  // the worker's own, as in the plain build
    starts.reserve((cuts[i + 1] - cuts[i]) / 40 + 2);
    scans[i].ends_inside = scan_quoted_stretch(body, cuts[i], cuts[i + 1], delimiter, false, stop, slice, starts);
    scans[i].starts = std::move(starts);
  });
  for (const auto& scan : scans) {
    if (!scan.ends_inside) return std::nullopt;
  }

  size_t count = 2;
  for (const auto& scan : scans) count += scan.starts.size();
  offsets.reserve(count);
  if (starts_row_at(body, first)) offsets.push_back(first);
  bool inside = false;
  for (uint64_t i = 0; i < ranges; ++i) {
    RangeScan& scan = scans[i];
    if (inside) {
      // The range begins inside a quoted field that its predecessor opened.
      scan.starts.clear();
      scan.ends_inside = scan_quoted_stretch(body, cuts[i], cuts[i + 1], delimiter, true, stop, slice, scan.starts);
      if (!scan.ends_inside) return std::nullopt;
    }
    offsets.insert(offsets.end(), scan.starts.begin(), scan.starts.end());
    std::vector<uint64_t>().swap(scan.starts);
    inside = *scan.ends_inside;
    const uint64_t end = cuts[i + 1];
    if (!inside && end < size && starts_row_at(body, end)) offsets.push_back(end);
  }
  complete_offsets(body, offsets);
  return offsets;
}

}  // namespace

uint64_t skip_blank_lines(std::string_view body, uint64_t pos) {
  // From a line start, blank lines are runs of terminator bytes: the first
  // other byte starts the next row.
  if (pos >= body.size()) return body.size();
  if (!is_terminator_byte(body[pos])) return pos;
  return csv_blocks::kernels().first_other_byte(body.data(), pos, body.size());
}

uint64_t next_row_start(std::string_view body, uint64_t pos, CsvRowRule rule) {
  return offset_after_rows(body, pos, 1, rule);
}

uint64_t offset_after_rows(std::string_view body, uint64_t pos, uint64_t rows, CsvRowRule rule) {
  if (rows == 0) return std::min<uint64_t>(pos, body.size());
  const uint64_t start = skip_blank_lines(body, pos);
  if (start >= body.size()) return body.size();
  return csv_blocks::kernels().nth_row_start(body.data(), start, body.size(), rows, rule.quoted, rule.delimiter);
}

uint64_t first_data_row(std::string_view body, bool has_header, CsvRowRule rule) {
  const uint64_t start = skip_blank_lines(body, 0);
  return has_header ? next_row_start(body, start, rule) : start;
}

uint64_t row_boundary_at_or_after(std::string_view body, uint64_t mark, uint64_t from, CsvRowRule rule) {
  // A mark before `from` counts as `from`: the answer never lies before it.
  mark = std::max(mark, from);
  if (mark >= body.size()) return body.size();
  uint64_t end =
      csv_blocks::kernels().first_terminator(body.data(), from, mark, body.size(), rule.quoted, rule.delimiter);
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
  append_row_starts(body, begin, end, kPlainRows, out);
  return out;
}

std::vector<uint64_t> build_csv_row_index_parallel(std::string_view body, uint64_t first) {
  return plain_index(body, first, false, nullptr);
}

PlainRowIndex build_csv_row_index_noting_quotes(std::string_view body, uint64_t first) {
  PlainRowIndex index;
  uint64_t last_quote = kNoQuote;
  index.offsets = plain_index(body, first, true, &last_quote);
  if (last_quote != kNoQuote) index.last_quote = last_quote;
  return index;
}

std::vector<uint64_t> index_csv_chunk(std::string_view body, uint64_t first, char delimiter) {
  std::vector<uint64_t> offsets;
  if (first >= body.size()) return offsets;
  offsets.reserve((body.size() - first) / 40 + 2);
  if (starts_row_at(body, first)) offsets.push_back(first);
  csv_blocks::kernels().append_row_starts(body.data(), first, body.size(), true, delimiter, false, offsets);
  complete_offsets(body, offsets);
  return offsets;
}

std::vector<uint64_t> build_csv_row_index_quoted(std::string_view body, uint64_t first, char delimiter) {
  return *quoted_index(body, first, delimiter, nullptr, QuotedIndexSplit{});
}

std::optional<std::vector<uint64_t>> build_csv_row_index_quoted(std::string_view body, uint64_t first,
                                                                char delimiter, const std::atomic<bool>* stop,
                                                                const QuotedIndexSplit& split) {
  return quoted_index(body, first, delimiter, stop, split);
}

bool ends_outside_quotes(std::string_view body, uint64_t begin, uint64_t end, char delimiter) {
  end = std::min<uint64_t>(end, body.size());
  if (begin >= end) return true;
  return !csv_blocks::kernels().ends_inside_quotes(body.data(), begin, end, delimiter);
}

uint64_t count_rows(std::string_view body, uint64_t begin, uint64_t end, CsvRowRule rule) {
  end = std::min<uint64_t>(end, body.size());
  if (begin >= end) return 0;
  const uint64_t head = is_terminator_byte(body[begin]) ? 0 : 1;
  return head + csv_blocks::kernels().count_row_starts(body.data(), begin, end, rule.quoted, rule.delimiter);
}

}  // namespace zelk
