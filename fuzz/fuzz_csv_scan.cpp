// Fuzzes the CSV dialect detection and the row-boundary scans on the input
// taken as a file's bytes:
// - the dialect of the mapped file (under a .csv or a .tsv name) and of a
//   decompressed sample: values in range, data_start inside the file;
// - the quoted-newline probes and the row estimate against byte-by-byte
//   versions written out again here;
// - on the body from data_start, in plain and quote-aware mode: the row
//   index against a reference scanner (sorted, in bounds, every entry a row
//   start, the end entry last), count_rows, offset_after_rows,
//   next_row_start, first_data_row and row_boundary_at_or_after consistent
//   with it, worker chunks cut anywhere concatenating to the whole scan, and
//   every byte-search kernel set giving the same answers;
// - for one input in 512 (by its hash), the input repeated to 4 MiB and
//   more, so that the plain index splits over threads, against one
//   sequential scan.
#include <algorithm>
#include <cmath>
#include <cstdint>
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
// quotes in quoted mode, every quote toggling); one with bytes is a row.
struct Records {
  std::vector<uint64_t> rows;  // row starts
  std::vector<uint64_t> ends;  // just past every terminator
};

Records reference_records(std::string_view body, uint64_t first, bool quoted) {
  Records r;
  bool inside = false;
  uint64_t line_start = first;
  for (uint64_t i = first; i < body.size(); ++i) {
    const char c = body[i];
    if (quoted && c == '"') inside = !inside;
    if (inside || !is_terminator(c)) continue;
    if (line_start < i) r.rows.push_back(line_start);
    if (c == '\r' && i + 1 < body.size() && body[i + 1] == '\n') ++i;
    line_start = i + 1;
    r.ends.push_back(line_start);
  }
  if (line_start < body.size()) r.rows.push_back(line_start);
  return r;
}

bool reference_quoted_terminator(std::string_view bytes, bool carriage_returns) {
  bool inside = false;
  for (size_t i = 0; i < bytes.size() && i < zelk::kCsvQuoteProbeBytes; ++i) {
    if (bytes[i] == '"') inside = !inside;
    if (inside && (bytes[i] == '\n' || (carriage_returns && bytes[i] == '\r'))) return true;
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

void check_probes_and_estimate(std::string_view file) {
  expect(zelk::csv_has_quoted_newline(file) == reference_quoted_terminator(file, false), "probe", "line feed");
  expect(zelk::csv_has_quoted_record_terminator(file) == reference_quoted_terminator(file, true), "probe",
         "terminator");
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
  bool operator==(const Answers&) const = default;
};

void check_index(std::string_view body, uint64_t first, bool quoted, const std::vector<uint64_t>& index) {
  const uint64_t size = body.size();
  std::vector<uint64_t> expected = reference_records(body, first, quoted).rows;
  if (!expected.empty()) expected.push_back(size);
  expect(index == expected, "index", std::string(quoted ? "quoted" : "plain") + " from " + text(first) + ": " +
                                         text(index.size()) + " entries, expected " + text(expected.size()));
  for (size_t i = 1; i < index.size(); ++i) expect(index[i - 1] < index[i], "index", "not sorted");
  if (index.empty()) {
    expect(zelk::count_rows(body, first, size, quoted) == 0, "count_rows", "rows without index");
    return;
  }
  const uint64_t rows = index.size() - 1;
  expect(index.back() == size, "index", "end entry");
  for (uint64_t i = 0; i < rows; ++i) {
    expect(index[i] >= first && index[i] < size && !is_terminator(body[index[i]]), "index", "entry not a row start");
  }
  expect(zelk::count_rows(body, first, size, quoted) == rows, "count_rows", "differs from the index");
  expect(zelk::skip_blank_lines(body, first) == index[0], "skip_blank_lines", "first row");
  // The first 16 counts and the last two (one past the rows).
  for (uint64_t k = 1; k <= rows + 1; k = (k < 16 || k >= rows) ? k + 1 : rows) {
    const uint64_t want = k <= rows ? index[k] : size;
    expect(zelk::offset_after_rows(body, first, k, quoted) == want, "offset_after_rows", "k " + text(k));
  }
  for (uint64_t i = 0; i < rows; i += 1 + rows / 64) {
    expect(zelk::next_row_start(body, index[i], quoted) == index[i + 1], "next_row_start", "row " + text(i));
    expect(zelk::count_rows(body, index[i], index[i + 1], quoted) == 1, "count_rows", "one row");
  }
}

Answers scan_body(std::string_view body, uint64_t hash) {
  Answers a;
  const uint64_t size = body.size();
  for (const bool quoted : {false, true}) {
    const uint64_t firsts[2] = {0, zelk::first_data_row(body, true, quoted)};
    const uint64_t no_header = zelk::first_data_row(body, false, quoted);
    expect(no_header == zelk::skip_blank_lines(body, 0), "first_data_row", "without header");
    for (int f = 0; f < 2; ++f) {
      const uint64_t first = firsts[f];
      auto index = quoted ? zelk::index_csv_chunk(body, first) : zelk::build_csv_row_index_parallel(body, first);
      check_index(body, first, quoted, index);
      a.index[quoted][f] = std::move(index);
    }
    // After a header: the second row of the whole body.
    const auto& whole = a.index[quoted][0];
    expect(firsts[1] == (whole.size() > 2 ? whole[1] : size), "first_data_row", "with header");
    a.counts[quoted] = zelk::count_rows(body, 0, size, quoted);
    // Boundaries at a few marks against the record ends (quote state fresh
    // at 0, a row boundary).
    const Records rec = reference_records(body, 0, quoted);
    for (int i = 0; i < 8 && size > 0; ++i) {
      const uint64_t mark = (hash >> (8 * i)) % (size + 1);
      uint64_t want = size;
      for (const uint64_t e : rec.ends) {
        if (e > mark) {
          want = e;
          break;
        }
      }
      const uint64_t got = zelk::row_boundary_at_or_after(body, mark, 0, quoted);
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
  uint64_t quotes = 0;
  for (const char c : body) quotes += c == '"' ? 1 : 0;
  a.outside = zelk::ends_outside_quotes(body, 0, size);
  expect(a.outside == (quotes % 2 == 0), "ends_outside_quotes", "parity");
  return a;
}

// The input repeated to at least 4 MiB: the plain index splits over
// threads and must equal one sequential scan.
void check_parallel(std::string_view input) {
  if (input.empty()) return;
  std::string big;
  const size_t target = 4u * 1024 * 1024 + input.size() % 4096;
  big.reserve(target + input.size());
  while (big.size() < target) big.append(input);
  const std::string_view body = big;
  for (const uint64_t first : {uint64_t{0}, zelk::first_data_row(body, true, false)}) {
    const auto parallel = zelk::build_csv_row_index_parallel(body, first);
    std::vector<uint64_t> sequential;
    if (first < body.size() && !is_terminator(body[first])) sequential.push_back(first);
    const auto rest = zelk::scan_chunk_line_offsets(body, first, body.size());
    sequential.insert(sequential.end(), rest.begin(), rest.end());
    if (!sequential.empty()) sequential.push_back(body.size());
    expect(parallel == sequential, "parallel index", "differs from the sequential scan from " + text(first));
    expect(zelk::count_rows(body, first, body.size(), false) == (parallel.empty() ? 0 : parallel.size() - 1),
           "count_rows", "large body");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view file(reinterpret_cast<const char*>(data), size);
  const uint64_t hash = fnv1a(file);
  check_dialect(file, hash);
  check_probes_and_estimate(file);

  const zelk::CsvDialect d = zelk::detect_csv_dialect_mapped(file, "input.csv");
  const std::string_view body = file.substr(std::min<size_t>(d.data_start, size));

  const KernelSet before = zelk::csv_blocks::active_kernel_set();
  bool have = false;
  Answers reference;
  for (const KernelSet set : {KernelSet::kPortable, KernelSet::kSse2, KernelSet::kAvx2}) {
    if (!zelk::csv_blocks::kernel_set_available(set)) continue;
    zelk::csv_blocks::use_kernel_set(set);
    Answers a = scan_body(body, hash);
    if (!have) {
      reference = std::move(a);
      have = true;
    } else {
      expect(a == reference, "kernel sets", std::string(zelk::csv_blocks::kernels().name) + " differs");
    }
  }
  zelk::csv_blocks::use_kernel_set(before);

  if (hash % 512 == 0) check_parallel(file);
  return 0;
}
