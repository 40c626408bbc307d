// The SQL text of the DuckDB-backed source: file paths as string literals
// that read exactly the named file, the table expressions of the open and of
// queries, and the small rules behind its settings (memory limit, threads,
// the expected total of a growing load, the SQL cut into error labels).
//
// Nothing here talks to DuckDB; query.h runs what this builds.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "zelk/result.h"
#include "zelk/types.h"

namespace zelk {

// Markers that stand for a table expression in the open query: the load
// chooses the reader of a spreadsheet or a Stata file once the extension
// that reads it is loaded on its connection.
inline constexpr std::string_view kExcelMarker = "__EXCEL__";
inline constexpr std::string_view kDtaMarker = "__DTA__";

// The table function that reads spreadsheets on a connection: read_sheet of
// the rusty_sheet extension or read_xlsx of the excel extension, whichever
// was loaded there.
enum class SheetReader : uint8_t { ReadSheet, ReadXlsx };
const char* sheet_function_name(SheetReader reader);

// `text` between two `quote` characters, each `quote` in it doubled: a SQL
// string literal with '\'', an identifier with '"'.
std::string sql_quoted(std::string_view text, char quote);
// `text` between single quotes, each single quote doubled. For literals that
// DuckDB takes as they are: SET values, COPY targets.
std::string sql_string_literal(std::string_view text);

// The path as DuckDB sees it: its bytes as text, invalid UTF-8 sequences
// replaced by U+FFFD.
std::string duckdb_path_text(const std::filesystem::path& path);

// A path as the string literal of a table function that reads files
// (read_parquet, read_csv_auto, read_json_auto, read_xlsx, the bare path).
// Those functions take their argument as a glob pattern, so doubling quotes
// is not enough: "a*b.csv" would read every file from "a" to "b.csv" and
// "report [v2].csv" would read "report v.csv". Each "*", "?" and "[" is
// written as a one-character class ("[*]", "[?]", "[[]"), which matches
// exactly that character; a relative path that starts with "~" gets "./" in
// front, since DuckDB reads a leading "~" as the home folder. Then the text
// is quoted like any literal.
std::string duckdb_read_path_literal(const std::filesystem::path& path);
// The same text before it is quoted: the value to bind where the path is a
// query parameter.
std::string duckdb_read_path_pattern(const std::filesystem::path& path);

// The table expression of the open (what follows "SELECT * FROM"):
//   parquet  read_parquet('{}')        csv  read_csv_auto('{}')
//   json     read_json_auto('{}') when the file's first significant byte is
//            "[", else (also when it cannot be read) read_ndjson_auto('{}')
//   ipc, none  '{}' (DuckDB picks the reader by the name)
//   excel    __EXCEL__                  dta  __DTA__
// SQLite fails: "duckdb fallback does not support SQLite without the sqlite
// extension".
Result<std::string> duckdb_open_expr(const std::filesystem::path& path, std::optional<FileFormat> format);

// The open query with the path as its one parameter: "SELECT * FROM
// {function}($1)" and the path's pattern text to bind to it, for the formats
// whose open reads through a table function (parquet, csv, json, with the
// same choice of function as `duckdb_open_expr`); none for the others.
// Bound to its parameter, it reads what the open query of
// `duckdb_open_expr` reads. DuckDB binds (and sniffs) a file reader again
// when a prepared statement runs; a statement prepared with its path still
// unknown is bound only once, when it runs.
struct DuckDbOpenCall {
  std::string sql;
  std::string argument;
};
std::optional<DuckDbOpenCall> duckdb_open_call(const std::filesystem::path& path, std::optional<FileFormat> format);

// The table expression of queries against a source file: as the open for
// parquet, csv, ipc and json; for spreadsheets the function of `sheet`, the
// reader loaded on the query's connection (none: an error, no spreadsheet
// reader was loaded); read_stat('{}') for Stata files. SQLite fails: its
// queries go through the native SQLite reader.
Result<std::string> duckdb_source_expr(const std::filesystem::path& path, FileFormat format,
                                       std::optional<SheetReader> sheet);

// A spreadsheet read with `reader`. read_xlsx reads only Office Open XML
// workbooks: .xls, .xlsb and .ods files fail with a plain error that says
// so rather than with the excel extension's parse error.
Result<std::string> duckdb_sheet_expr(const std::filesystem::path& path, SheetReader reader);

// DuckDB's memory limit for a load: 30 % of the physical memory, at least
// 2 GiB, at most 64 GiB, in GiB with one decimal and "GB" ("4.8GB" for
// 16 GiB); "4.0GB" when the memory size is unknown.
std::string duckdb_memory_limit_text(std::optional<uint64_t> physical_memory);

// DuckDB's thread count for a load: the available parallelism, at least 2;
// 4 when it is unknown (0).
uint64_t duckdb_thread_count(uint64_t available_parallelism);

// The memory limit of a streaming connection in MB: the caller's, else 512
// with at least 32 GiB of memory, else 256.
uint64_t duckdb_streaming_memory_mb(std::optional<uint64_t> requested, std::optional<uint64_t> physical_memory);

// The expected total of a growing load after a batch brought the loaded
// rows to `loaded`: when `total` is within 65,536 rows of it, the larger of
// twice `total` and `loaded` + 524,288 (sums saturate); else `total`.
uint64_t duckdb_raised_total(uint64_t total, uint64_t loaded);

// At most the first `max_bytes` bytes of `sql`, cut back to a character
// boundary: the SQL that query error labels quote.
std::string_view duckdb_sql_prefix(std::string_view sql, size_t max_bytes = 200);

}  // namespace zelk
