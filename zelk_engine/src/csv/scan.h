// Row boundaries of CSV text, by one rule shared by the preview, the row
// index, tile reads and every background load, so that row numbers agree
// everywhere:
//
// - A record ends at a line feed, at CR LF, or at a CR not followed by a line
//   feed (the parser's own record terminators).
// - A line with no bytes before its terminator is blank and is no row (the
//   parser skips blank lines).
// - In quoted mode double quotes are read as the parser reads them: a quote
//   opens a quoted field only at a field start (a row start, or right after
//   the delimiter); inside, two quotes in a row are one literal quote and a
//   single quote closes the field; after the close the field goes on
//   unquoted up to the next delimiter or record terminator, and a quote
//   there is an ordinary byte, as is any quote that does not stand at a
//   field start. Record terminators inside a quoted field belong to it; a
//   field still open at the end of the text runs to the end. In plain mode
//   quotes are not looked at.
//
// A row start is the offset of the first byte of a row. Offsets are relative
// to the slice handed in (the body: the file from the dialect's data_start).
// Searches are vectorised (csv/byte_blocks.h); none fails, and none
// allocates more than its result (the parallel indexes also hold their
// workers' lists until they join them).
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace zelk {

// How rows are found: by record terminators alone, or (quoted) with the
// quoting rule above, which needs the file's delimiter (never a quote, LF or
// CR).
struct CsvRowRule {
  bool quoted = false;
  char delimiter = ',';
};

inline constexpr CsvRowRule kPlainRows{};
constexpr CsvRowRule quoted_rows(char delimiter) { return CsvRowRule{true, delimiter}; }

// The first row start at or after `pos` (skipping blank lines); `body.size()`
// when there is none. `pos` must be a row boundary (the start of a line).
uint64_t skip_blank_lines(std::string_view body, uint64_t pos);

// The start of the row after the one that starts at `pos` (past its
// terminator and any blank lines after it); `body.size()` at the end. When
// `pos` begins a blank line, the row meant is the first one after it.
uint64_t next_row_start(std::string_view body, uint64_t pos, CsvRowRule rule);

// The start of the row after `rows` rows counted from `pos` (a row boundary):
// `body.size()` when fewer rows remain; `pos` itself for 0 rows.
uint64_t offset_after_rows(std::string_view body, uint64_t pos, uint64_t rows, CsvRowRule rule);

// The first data row: after the header row when there is one, blank lines
// skipped in both cases.
uint64_t first_data_row(std::string_view body, bool has_header, CsvRowRule rule);

// The first row boundary at or after `mark`, for splitting a body into
// chunks: just past the first record terminator that ends at or after
// `mark` (a CR LF whose LF is at `mark` counts; a line start at `mark` is
// not its own answer). Quoted mode scans from `from` (a row boundary at or
// before `mark`, outside quotes) and only takes terminators outside quoted
// fields. A `mark` before `from` counts as `from` (in both modes), so the
// answer is never before `from`. `body.size()` when there is none.
uint64_t row_boundary_at_or_after(std::string_view body, uint64_t mark, uint64_t from, CsvRowRule rule);

// One worker's part of the plain index: the row starts that follow each
// record terminator in body[begin, end) (a CR at end-1 looks at the byte
// after it). Blank lines yield no entry.
std::vector<uint64_t> scan_chunk_line_offsets(std::string_view body, uint64_t begin, uint64_t end);

// The row index's offsets: `first` (when it starts a row), the start of every
// later row, then body.size() as end entry when at least one row was found.
// rows = offsets.size() - 1 (or 0 for an empty list). The plain build splits
// bodies of 4 MiB and more over up to 16 threads.
std::vector<uint64_t> build_csv_row_index_parallel(std::string_view body, uint64_t first);

// The plain index, and where the last double quote at or after `first` lies
// (none: the body holds no quote there), found in the same pass.
struct PlainRowIndex {
  std::vector<uint64_t> offsets;
  std::optional<uint64_t> last_quote;
};
PlainRowIndex build_csv_row_index_noting_quotes(std::string_view body, uint64_t first);

// The same offsets in quoted mode, one pass from `first` (a row start
// outside quotes).
std::vector<uint64_t> index_csv_chunk(std::string_view body, uint64_t first, char delimiter);

// The quoted index split like the plain one: each range, cut just after a
// line feed, is scanned as if it began a row outside quotes; a range whose
// predecessor ended inside a quoted field is scanned again from inside one.
// Equal to `index_csv_chunk` on every input.
std::vector<uint64_t> build_csv_row_index_quoted(std::string_view body, uint64_t first, char delimiter);

// How the quoted build splits a body: into `ranges` ranges (0: one a core,
// at most 16) once [first, end) holds `min_split_bytes`, each scanned in
// slices of about `slice_bytes` (cut just after line feeds too).
struct QuotedIndexSplit {
  uint64_t ranges = 0;
  uint64_t min_split_bytes = 4u * 1024 * 1024;
  uint64_t slice_bytes = 8u * 1024 * 1024;
};
// The same, given up (none) once `*stop` is set (read between slices; null:
// never given up).
std::optional<std::vector<uint64_t>> build_csv_row_index_quoted(std::string_view body, uint64_t first,
                                                                char delimiter, const std::atomic<bool>* stop,
                                                                const QuotedIndexSplit& split = {});

// Whether body[begin, end) ends outside quoted fields, reading it in quoted
// mode from a row start at `begin`. (A quote at end - 1 that a quote at
// `end` would make a doubled one counts as closing.)
bool ends_outside_quotes(std::string_view body, uint64_t begin, uint64_t end, char delimiter);

// The number of rows in body[begin, end) by the rule above.
uint64_t count_rows(std::string_view body, uint64_t begin, uint64_t end, CsvRowRule rule);

}  // namespace zelk
