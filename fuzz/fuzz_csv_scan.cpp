// Fuzzes the CSV dialect detection and the row-boundary scans on the input
// taken as a file's bytes:
// - the dialect of the mapped file (under a .csv or a .tsv name) and of a
//   decompressed sample: values in range, data_start inside the file;
// - the quoted-newline probes and the row estimate against byte-by-byte
//   versions written out again here;
// - on the body from data_start, in plain and quote-aware mode (quotes read
//   as the parser reads them, with the dialect's delimiter or another one
//   picked by the input's hash): the row index against a reference scanner
//   (sorted, in bounds, every entry a row start, the end entry last),
//   count_rows, offset_after_rows, next_row_start, first_data_row,
//   row_boundary_at_or_after and ends_outside_quotes consistent with it,
//   worker chunks cut anywhere concatenating to the whole scan, the
//   quote-aware index split into ranges and slices of a few bytes equal to
//   the one-pass scan, the plain index's note of the last quote, and every
//   byte-search kernel set giving the same answers;
// - for one input in 512 (by its hash), the input repeated to 4 MiB and
//   more, so that both indexes split over threads, against one sequential
//   scan.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "csv/byte_blocks.h"
#include "csv/dialect.h"
#include "csv/scan.h"
#include "fuzz_support.h"

namespace {

using zelk::csv_blocks::KernelSet;

[[noreturn]] void fail(const char* where, const std::string& what) { zelk::fuzz::fail(where, what); }

void expect(bool ok, const char* where, const std::string& what) {
  if (!ok) fail(where, what);
}

bool is_terminator(char c) { return c == '\n' || c == '\r'; }

// Records one by one: a record ends at LF, CR LF or a lone CR (outside
// quoted fields in quoted mode); one with bytes is a row. In quoted mode a
// quote opens a field only at a field start (a row start or after the
// delimiter); inside, two quotes are one literal quote and one quote closes;
// after the close the field goes on unquoted.
struct Records {
  std::vector<uint64_t> rows;  // row starts
  std::vector<uint64_t> ends;  // just past every terminator
  std::vector<uint64_t> quoted_terminators;
  bool ends_inside = false;
};

Records reference_records(std::string_view body, uint64_t first, zelk::CsvRowRule rule) {
  enum class State { kFieldStart, kUnquoted, kQuoted, kQuoteInQuoted };
  Records r;
  State state = State::kFieldStart;
  uint64_t line_start = first;
  for (uint64_t i = first; i < body.size(); ++i) {
    const char c = body[i];
    if (rule.quoted) {
      if (state == State::kQuoted) {
        if (c == '"') state = State::kQuoteInQuoted;
        if (is_terminator(c)) r.quoted_terminators.push_back(i);
        continue;
      }
      if (state == State::kQuoteInQuoted) {
        if (c == '"') {
          state = State::kQuoted;
          continue;
        }
        state = State::kUnquoted;
      } else if (state == State::kFieldStart && c == '"') {
        state = State::kQuoted;
        continue;
      }
      if (c == rule.delimiter) {
        state = State::kFieldStart;
        continue;
      }
      if (!is_terminator(c)) {
        state = State::kUnquoted;
        continue;
      }
      state = State::kFieldStart;
    } else if (!is_terminator(c)) {
      continue;
    }
    if (line_start < i) r.rows.push_back(line_start);
    if (c == '\r' && i + 1 < body.size() && body[i + 1] == '\n') ++i;
    line_start = i + 1;
    r.ends.push_back(line_start);
  }
  if (line_start < body.size()) r.rows.push_back(line_start);
  r.ends_inside = state == State::kQuoted;
  return r;
}

bool reference_quoted_terminator(std::string_view bytes, bool carriage_returns, char delimiter) {
  const std::string_view window = bytes.substr(0, std::min<size_t>(bytes.size(), zelk::kCsvQuoteProbeBytes));
  for (const uint64_t t : reference_records(window, 0, zelk::quoted_rows(delimiter)).quoted_terminators) {
    if (carriage_returns || bytes[t] == '\n') return true;
  }
  return false;
}

uint64_t fnv1a(std::string_view s) {
  uint64_t h = 1469598103934665603ull;
  for (const char c : s) h = (h ^ static_cast<uint8_t>(c)) * 1099511628211ull;
  return h;
}

std::string text(uint64_t v) { return std::to_string(v); }

void check_dialect(std::string_view file, uint64_t hash) {
  const char* name = hash % 2 == 0 ? "input.csv" : "input.TSV";
  const zelk::CsvDialect d = zelk::detect_csv_dialect_mapped(file, name);
  const std::string_view delimiters(",\t;|");
  expect(delimiters.find(d.delimiter) != std::string_view::npos, "dialect", "delimiter " + text(d.delimiter));
  expect(d.bom_len == zelk::csv_bom_len_mapped(file), "dialect", "bom_len");
  expect(d.bom_len == 0 || d.bom_len == 3, "dialect", "bom_len " + text(d.bom_len));
  expect(d.data_start == 0 || (d.data_start < file.size() && d.data_start >= d.bom_len), "dialect",
         "data_start " + text(d.data_start) + " of " + text(file.size()));
  expect(d.comment_lines <= file.size(), "dialect", "comment lines");
  const zelk::CsvDialect s = zelk::detect_csv_dialect_sample(file);
  expect(delimiters.find(s.delimiter) != std::string_view::npos, "sample dialect", "delimiter");
  expect(s.data_start == 0 && s.comment_lines == 0, "sample dialect", "no comment walk");
}

void check_probes_and_estimate(std::string_view file, char delimiter) {
  expect(zelk::csv_has_quoted_newline(file, delimiter) == reference_quoted_terminator(file, false, delimiter), "probe",
         "line feed");
  expect(zelk::csv_has_quoted_record_terminator(file, delimiter) ==
             reference_quoted_terminator(file, true, delimiter),
         "probe", "terminator");
  uint64_t expected = 0;
  if (!file.empty()) {
    const uint64_t window = std::min<uint64_t>(file.size(), zelk::kCsvEstimateBytes);
    uint64_t lf = 0;
    for (uint64_t i = 0; i < window; ++i) lf += file[i] == '\n' ? 1 : 0;
    const uint64_t lines = std::max<uint64_t>(lf, 1);
    const uint64_t per_row = std::max<uint64_t>(window / lines, 8);
    const uint64_t rows = std::max<uint64_t>(file.size() / per_row, 1);
    const auto scaled = static_cast<uint64_t>(std::ceil(static_cast<double>(rows) * 1.1));
    expected = std::max(scaled, lines);
  }
  expect(zelk::estimate_csv_rows(file) == expected, "estimate", text(zelk::estimate_csv_rows(file)));
}

// Everything the scans answer about one body, for comparing kernel sets.
struct Answers {
  std::vector<uint64_t> index[2][2];  // [quoted][from first data row]
  std::vector<uint64_t> boundaries[2];
  uint64_t counts[2] = {0, 0};
  bool outside = true;
  std::optional<uint64_t> last_quote;
  bool operator==(const Answers&) const = default;
};

void check_index(std::string_view body, uint64_t first, zelk::CsvRowRule rule, const std::vector<uint64_t>& index) {
  const uint64_t size = body.size();
  const bool quoted = rule.quoted;
  std::vector<uint64_t> expected = reference_records(body, first, rule).rows;
  if (!expected.empty()) expected.push_back(size);
  expect(index == expected, "index", std::string(quoted ? "quoted" : "plain") + " from " + text(first) + ": " +
                                         text(index.size()) + " entries, expected " + text(expected.size()));
  for (size_t i = 1; i < index.size(); ++i) expect(index[i - 1] < index[i], "index", "not sorted");
  if (index.empty()) {
    expect(zelk::count_rows(body, first, size, rule) == 0, "count_rows", "rows without index");
    return;
  }
  const uint64_t rows = index.size() - 1;
  expect(index.back() == size, "index", "end entry");
  for (uint64_t i = 0; i < rows; ++i) {
    expect(index[i] >= first && index[i] < size && !is_terminator(body[index[i]]), "index", "entry not a row start");
  }
  expect(zelk::count_rows(body, first, size, rule) == rows, "count_rows", "differs from the index");
  expect(zelk::skip_blank_lines(body, first) == index[0], "skip_blank_lines", "first row");
  // The first 16 counts and the last two (one past the rows).
  for (uint64_t k = 1; k <= rows + 1; k = (k < 16 || k >= rows) ? k + 1 : rows) {
    const uint64_t want = k <= rows ? index[k] : size;
    expect(zelk::offset_after_rows(body, first, k, rule) == want, "offset_after_rows", "k " + text(k));
  }
  for (uint64_t i = 0; i < rows; i += 1 + rows / 64) {
    expect(zelk::next_row_start(body, index[i], rule) == index[i + 1], "next_row_start", "row " + text(i));
    expect(zelk::count_rows(body, index[i], index[i + 1], rule) == 1, "count_rows", "one row");
  }
}

// The quote-aware index split into ranges and slices of a few bytes (sizes
// from the hash) equals the one-pass scan.
void check_split_quoted(std::string_view body, uint64_t first, char delimiter, const std::vector<uint64_t>& one_pass,
                        uint64_t hash) {
  const uint64_t ranges = 1 + hash % 4;
  const uint64_t slice = 1 + (hash >> 8) % 64;
  const auto split =
      zelk::build_csv_row_index_quoted(body, first, delimiter, nullptr, zelk::QuotedIndexSplit{ranges, 0, slice});
  expect(split.has_value() && *split == one_pass, "quoted split index",
         "differs from the one-pass scan from " + text(first) + " (" + text(ranges) + " ranges, slices of " +
             text(slice) + ")");
}

Answers scan_body(std::string_view body, uint64_t hash, char delimiter) {
  Answers a;
  const uint64_t size = body.size();
  for (const bool quoted : {false, true}) {
    const zelk::CsvRowRule rule{quoted, delimiter};
    const uint64_t firsts[2] = {0, zelk::first_data_row(body, true, rule)};
    const uint64_t no_header = zelk::first_data_row(body, false, rule);
    expect(no_header == zelk::skip_blank_lines(body, 0), "first_data_row", "without header");
    for (int f = 0; f < 2; ++f) {
      const uint64_t first = firsts[f];
      auto index =
          quoted ? zelk::index_csv_chunk(body, first, delimiter) : zelk::build_csv_row_index_parallel(body, first);
      check_index(body, first, rule, index);
      a.index[quoted][f] = std::move(index);
    }
    // After a header: the second row of the whole body.
    const auto& whole = a.index[quoted][0];
    expect(firsts[1] == (whole.size() > 2 ? whole[1] : size), "first_data_row", "with header");
    a.counts[quoted] = zelk::count_rows(body, 0, size, rule);
    // Boundaries at a few marks against the record ends (quote state fresh
    // at 0, a row boundary).
    const Records rec = reference_records(body, 0, rule);
    for (int i = 0; i < 8 && size > 0; ++i) {
      const uint64_t mark = (hash >> (8 * i)) % (size + 1);
      uint64_t want = size;
      for (const uint64_t e : rec.ends) {
        if (e > mark) {
          want = e;
          break;
        }
      }
      const uint64_t got = zelk::row_boundary_at_or_after(body, mark, 0, rule);
      expect(got == want, "row_boundary_at_or_after",
             "mark " + text(mark) + ": " + text(got) + ", expected " + text(want));
      a.boundaries[quoted].push_back(got);
    }
  }
  // Worker chunks cut at two points concatenate to one scan of the whole.
  if (size > 0) {
    const uint64_t x = hash % (size + 1);
    const uint64_t y = (hash >> 32) % (size + 1);
    const uint64_t lo = std::min(x, y), hi = std::max(x, y);
    auto parts = zelk::scan_chunk_line_offsets(body, 0, lo);
    const auto mid = zelk::scan_chunk_line_offsets(body, lo, hi);
    const auto tail = zelk::scan_chunk_line_offsets(body, hi, size);
    parts.insert(parts.end(), mid.begin(), mid.end());
    parts.insert(parts.end(), tail.begin(), tail.end());
    expect(parts == zelk::scan_chunk_line_offsets(body, 0, size), "scan_chunk_line_offsets",
           "cut at " + text(lo) + " and " + text(hi));
  }
  a.outside = zelk::ends_outside_quotes(body, 0, size, delimiter);
  expect(a.outside == !reference_records(body, 0, zelk::quoted_rows(delimiter)).ends_inside, "ends_outside_quotes",
         "end state");
  // The plain index notes the last quote from its first row on.
  const uint64_t first = zelk::first_data_row(body, true, zelk::kPlainRows);
  const zelk::PlainRowIndex noted = zelk::build_csv_row_index_noting_quotes(body, first);
  expect(noted.offsets == zelk::build_csv_row_index_parallel(body, first), "noting quotes", "offsets");
  const size_t last = body.rfind('"');
  const bool none = last == std::string_view::npos || last < first;
  expect(noted.last_quote == (none ? std::nullopt : std::optional<uint64_t>(last)), "noting quotes", "last quote");
  a.last_quote = noted.last_quote;
  return a;
}

// The input repeated to at least 4 MiB: both indexes split over threads and
// must equal one sequential scan.
void check_parallel(std::string_view input, char delimiter) {
  if (input.empty()) return;
  std::string big;
  const size_t target = 4u * 1024 * 1024 + input.size() % 4096;
  big.reserve(target + input.size());
  while (big.size() < target) big.append(input);
  const std::string_view body = big;
  for (const uint64_t first : {uint64_t{0}, zelk::first_data_row(body, true, zelk::kPlainRows)}) {
    const auto parallel = zelk::build_csv_row_index_parallel(body, first);
    std::vector<uint64_t> sequential;
    if (first < body.size() && !is_terminator(body[first])) sequential.push_back(first);
    const auto rest = zelk::scan_chunk_line_offsets(body, first, body.size());
    sequential.insert(sequential.end(), rest.begin(), rest.end());
    if (!sequential.empty()) sequential.push_back(body.size());
    expect(parallel == sequential, "parallel index", "differs from the sequential scan from " + text(first));
    expect(zelk::count_rows(body, first, body.size(), zelk::kPlainRows) ==
               (parallel.empty() ? 0 : parallel.size() - 1),
           "count_rows", "large body");
  }
  for (const uint64_t first : {uint64_t{0}, zelk::first_data_row(body, true, zelk::quoted_rows(delimiter))}) {
    const auto one_pass = zelk::index_csv_chunk(body, first, delimiter);
    expect(zelk::build_csv_row_index_quoted(body, first, delimiter) == one_pass, "quoted parallel index",
           "differs from the one-pass scan from " + text(first));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view file(reinterpret_cast<const char*>(data), size);
  const uint64_t hash = fnv1a(file);
  check_dialect(file, hash);

  const zelk::CsvDialect d = zelk::detect_csv_dialect_mapped(file, "input.csv");
  const std::string_view body = file.substr(std::min<size_t>(d.data_start, size));
  // The dialect's delimiter most of the time, else any of the four.
  const char delimiter = (hash >> 56) % 4 != 0 ? d.delimiter : ",\t;|"[(hash >> 58) % 4];
  check_probes_and_estimate(file, delimiter);

  const KernelSet before = zelk::csv_blocks::active_kernel_set();
  bool have = false;
  Answers reference;
  for (const KernelSet set : {KernelSet::kPortable, KernelSet::kSse2, KernelSet::kAvx2}) {
    if (!zelk::csv_blocks::kernel_set_available(set)) continue;
    zelk::csv_blocks::use_kernel_set(set);
    Answers a = scan_body(body, hash, delimiter);
    if (!have) {
      reference = std::move(a);
      have = true;
    } else {
      expect(a == reference, "kernel sets", std::string(zelk::csv_blocks::kernels().name) + " differs");
    }
  }
  zelk::csv_blocks::use_kernel_set(before);
  check_split_quoted(body, 0, delimiter, reference.index[1][0], hash);

  if (hash % 512 == 0) check_parallel(file, delimiter);
  return 0;
}
