// Row boundaries of CSV text, by one rule shared by the preview, the row
// index, tile reads and every background load, so that row numbers agree
// everywhere:
//
// - A record ends at a line feed, at CR LF, or at a CR not followed by a line
//   feed (the parser's own record terminators).
// - A line with no bytes before its terminator is blank and is no row (the
//   parser skips blank lines).
// - In quote-aware mode every double quote toggles the quote state (a
//   doubled quote toggles twice) and terminators inside quotes belong to the
//   field. In plain mode quotes are not looked at.
//
// A row start is the offset of the first byte of a row. Offsets are relative
// to the slice handed in (the body: the file from the dialect's data_start).
// Searches are vectorised (csv/byte_blocks.h); none fails, and none
// allocates more than its result (the parallel index also holds its
// workers' lists until it joins them).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace zelk {

// The first row start at or after `pos` (skipping blank lines); `body.size()`
// when there is none. `pos` must be a row boundary (the start of a line).
uint64_t skip_blank_lines(std::string_view body, uint64_t pos);

// The start of the row after the one that starts at `pos` (past its
// terminator and any blank lines after it); `body.size()` at the end. When
// `pos` begins a blank line, the row meant is the first one after it.
uint64_t next_row_start(std::string_view body, uint64_t pos, bool quoted);

// The start of the row after `rows` rows counted from `pos` (a row boundary):
// `body.size()` when fewer rows remain; `pos` itself for 0 rows.
uint64_t offset_after_rows(std::string_view body, uint64_t pos, uint64_t rows, bool quoted);

// The first data row: after the header row when there is one, blank lines
// skipped in both cases.
uint64_t first_data_row(std::string_view body, bool has_header, bool quoted);

// The first row boundary at or after `mark`, for splitting a body into
// chunks: just past the first record terminator that ends at or after
// `mark` (a CR LF whose LF is at `mark` counts; a line start at `mark` is
// not its own answer). Quoted mode scans from `from` (a row boundary at or
// before `mark`) with a fresh quote state and only takes terminators outside
// quotes. A `mark` before `from` counts as `from` (in both modes), so the
// answer is never before `from`. `body.size()` when there is none.
uint64_t row_boundary_at_or_after(std::string_view body, uint64_t mark, uint64_t from, bool quoted);

// One worker's part of the plain index: the row starts that follow each
// record terminator in body[begin, end) (a CR at end-1 looks at the byte
// after it). Blank lines yield no entry.
std::vector<uint64_t> scan_chunk_line_offsets(std::string_view body, uint64_t begin, uint64_t end);

// The row index's offsets: `first` (when it starts a row), the start of every
// later row, then body.size() as end entry when at least one row was found.
// rows = offsets.size() - 1 (or 0 for an empty list). The plain build splits
// bodies of 4 MiB and more over up to 16 threads.
std::vector<uint64_t> build_csv_row_index_parallel(std::string_view body, uint64_t first);
// The same with quote tracking, one pass from `first`.
std::vector<uint64_t> index_csv_chunk(std::string_view body, uint64_t first);

// Whether body[begin, end) ends outside quotes, counting from outside quotes
// at `begin` (every double quote toggles). A plain index whose slice ends
// inside quotes has cut a quoted line feed.
bool ends_outside_quotes(std::string_view body, uint64_t begin, uint64_t end);

// The number of rows in body[begin, end) by the rule above.
uint64_t count_rows(std::string_view body, uint64_t begin, uint64_t end, bool quoted);

}  // namespace zelk
