// What a CSV file's head says about it: byte-order mark, delimiter, leading
// comment lines and whether the first line is a header, decided from a small
// sample without asking the user. Pure functions over byte slices.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zelk {

// The sample the dialect is decided from, and the delimiter sniffer's window.
inline constexpr uint64_t kCsvSampleBytes = 8192;
// The quoted-newline probe's window.
inline constexpr uint64_t kCsvQuoteProbeBytes = 16u * 1024 * 1024;
// The row-count estimate's window.
inline constexpr uint64_t kCsvEstimateBytes = 4u * 1024 * 1024;

struct CsvDialect {
  uint8_t bom_len = 0;         // 3 after a UTF-8 byte-order mark
  char delimiter = ',';        // , TAB ; or |
  uint64_t comment_lines = 0;  // leading lines that begin with '#'
  bool has_header = true;
  uint64_t data_start = 0;     // file offset where parsing starts
};

// 3 when `bytes` starts with EF BB BF and holds more than those 3 bytes
// (memory-mapped open: a file of exactly the mark keeps it as data).
uint8_t csv_bom_len_mapped(std::string_view file_bytes);
// 3 when the decompressed sample is at least 3 bytes and starts with EF BB BF.
uint8_t csv_bom_len_sample(std::string_view sample);

// The delimiter that the first 20 non-empty lines of the first 8 KiB agree
// on; ',' when nothing better is found.
char sniff_csv_delimiter(std::string_view sample);

// TAB for a sniffed ',' in a file whose extension is "tsv" (any case);
// any other delimiter as it is.
char apply_tsv_rule(char sniffed, const std::filesystem::path& path);

// True when no field of the sample's first line reads as a number.
bool csv_first_line_is_header(std::string_view sample, char delimiter);

// Leading comment lines of the sample (after the byte-order mark): the number
// of lines and the offset just past the last of them.
struct CsvComments {
  uint64_t lines = 0;
  uint64_t bytes = 0;
};
CsvComments csv_comment_lines(std::string_view sample_after_bom);

// True when a line feed lies inside a quoted field within the first 16 MiB
// of `bytes`, which start at a row start: quoted fields as the parser reads
// them with `delimiter` (csv/scan.h), so a quote that does not stand at a
// field start (an inch mark, say) opens nothing.
bool csv_has_quoted_newline(std::string_view bytes, char delimiter);
// The same probe for any record terminator: true when a line feed or a
// carriage return lies inside a quoted field within the first 16 MiB. A
// quoted lone CR also ends a record in a plain scan, so a body for which
// this holds needs the quote-aware scans.
bool csv_has_quoted_record_terminator(std::string_view bytes, char delimiter);

// The whole dialect of a memory-mapped file (sample = bytes after the mark up
// to offset 8 KiB, tab rule on the extension, comment walk, header test).
CsvDialect detect_csv_dialect_mapped(std::string_view file_bytes, const std::filesystem::path& path);
// The dialect of a compressed file's decompressed sample (no comment walk, no
// tab rule; data_start stays 0, the mark is skipped by the caller).
CsvDialect detect_csv_dialect_sample(std::string_view sample);

// "column_1" … "column_N".
std::vector<std::string> csv_generic_column_names(size_t n);

// Row-count estimate from the line feeds of the first 4 MiB.
uint64_t estimate_csv_rows(std::string_view file_bytes);

// ZELK_CSV_PREVIEW_ROWS: 2,048 unless a valid unsigned decimal; 0 becomes 1.
uint64_t csv_preview_rows_setting();
// ZELK_CSV_SYNC_ROW_INDEX_MAX_BYTES: 536,870,912 unless a valid unsigned decimal.
uint64_t csv_sync_row_index_max_bytes();

}  // namespace zelk
