// The DuckDB-backed source's SQL text: table expressions and path quoting,
// and that a quoted path reads exactly its own file whatever its name holds;
// the rules of the memory limit, threads, expected total and SQL cut.
#include <arrow/api.h>
#include <gtest/gtest.h>
#include <parquet/arrow/writer.h>

#include <arrow/io/file.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "duckdb/dataset.h"
#include "duckdb/fixtures.h"
#include "duckdb/source.h"

namespace zelk {
namespace {

namespace fs = std::filesystem;
using duckfix::TempDir;

// Binary gibibyte, 1,073,741,824 bytes. The limit texts below print "GB" but count in this unit:
// 16 * kGiB gives "4.8GB", three tenths of 16.
constexpr uint64_t kGiB = uint64_t{1} << 30;

// The search resumes behind the inserted text, so a replacement that holds `from` is not replaced
// again. `from` must not be empty: an empty one matches at each position and the loop would not
// end.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// One row checks both entry points on the same path. An expected text is either the SQL or the
// error message, and the test compares whichever the call returns, so a row needs no flag for
// success.
struct ExprCase {
  const char* path;  // "{dir}" stands for a folder of files made by the test
  // A row without a format must leave `source` null, since the test dereferences the format for
  // the queries expression.
  std::optional<FileFormat> format;
  // Matters to the Excel rows: the same workbook path gives read_sheet, read_xlsx or an error
  // depending on the reader passed here.
  std::optional<SheetReader> sheet;
  const char* open;    // expression of the open, or its error
  const char* source;  // expression of queries, or its error; null: not asked
};

TEST(DuckDbSource, ExpressionsAndQuoting) {
  TempDir tmp;
  const std::string dir = tmp.path().string();
  // Blanks, a newline and a tab come before the bracket, so telling a JSON array from
  // line-delimited JSON must skip white space first.
  duckfix::write_bytes(tmp.path() / "arr.json", " \n\t[{\"a\": 1}]");
  duckfix::write_bytes(tmp.path() / "lines.json", "{\"a\": 1}\n{\"a\": 2}\n");
  // With no first character to judge by, the line-delimited reader is expected, as it is for a
  // file that does not exist.
  duckfix::write_bytes(tmp.path() / "blank.json", "   ");

  using FF = FileFormat;
  const char* kSqliteOpen = "duckdb fallback does not support SQLite without the sqlite extension";
  const char* kSqliteQuery =
      "duckdb queries do not read SQLite files: streaming SQLite queries go through the native SQLite reader";
  const char* kXls =
      "cannot read .xls spreadsheets: only .xlsx workbooks can be read here (the excel extension); the rusty_sheet "
      "extension that reads .xls, .xlsb and .ods files is not available";
  // Each of "[", "*" and "?" is wrapped in its own class while "]" stays as it is: "[]]*?'"
  // becomes "[[]]][*][?]''", the last two characters being the doubled quote. An invalid UTF-8
  // byte turns into the replacement character EF BF BD.
  const ExprCase cases[] = {
      {"/d/t.parquet", FF::Parquet, {}, "read_parquet('/d/t.parquet')", "read_parquet('/d/t.parquet')"},
      {"/d/t.csv", FF::Csv, {}, "read_csv_auto('/d/t.csv')", "read_csv_auto('/d/t.csv')"},
      // Quotes are doubled; glob characters become one-character classes.
      {"/d/it's.csv", FF::Csv, {}, "read_csv_auto('/d/it''s.csv')", "read_csv_auto('/d/it''s.csv')"},
      {"/d/report [v2].csv", FF::Csv, {}, "read_csv_auto('/d/report [[]v2].csv')",
       "read_csv_auto('/d/report [[]v2].csv')"},
      {"/d/a*b.csv", FF::Csv, {}, "read_csv_auto('/d/a[*]b.csv')", "read_csv_auto('/d/a[*]b.csv')"},
      {"/d/x?.parquet", FF::Parquet, {}, "read_parquet('/d/x[?].parquet')", "read_parquet('/d/x[?].parquet')"},
      {"/d/[]]*?'.csv", FF::Csv, {}, "read_csv_auto('/d/[[]]][*][?]''.csv')", "read_csv_auto('/d/[[]]][*][?]''.csv')"},
      {"/d/ü é.csv", FF::Csv, {}, "read_csv_auto('/d/ü é.csv')", "read_csv_auto('/d/ü é.csv')"},
      {"/d/bad\xff.csv", FF::Csv, {}, "read_csv_auto('/d/bad\xEF\xBF\xBD.csv')",
       "read_csv_auto('/d/bad\xEF\xBF\xBD.csv')"},
      // A leading "~" would be the home folder to DuckDB.
      {"~t.csv", FF::Csv, {}, "read_csv_auto('./~t.csv')", "read_csv_auto('./~t.csv')"},
      {"/d/~t.csv", FF::Csv, {}, "read_csv_auto('/d/~t.csv')", "read_csv_auto('/d/~t.csv')"},
      {"/d/t.arrow", FF::Ipc, {}, "'/d/t.arrow'", "'/d/t.arrow'"},
      {"/d/t.bin", std::nullopt, {}, "'/d/t.bin'", nullptr},
      {"{dir}/arr.json", FF::Json, {}, "read_json_auto('{dir}/arr.json')", "read_json_auto('{dir}/arr.json')"},
      {"{dir}/lines.json", FF::Json, {}, "read_ndjson_auto('{dir}/lines.json')", "read_ndjson_auto('{dir}/lines.json')"},
      {"{dir}/blank.json", FF::Json, {}, "read_ndjson_auto('{dir}/blank.json')", "read_ndjson_auto('{dir}/blank.json')"},
      {"{dir}/missing.json", FF::Json, {}, "read_ndjson_auto('{dir}/missing.json')",
       "read_ndjson_auto('{dir}/missing.json')"},
      {"/d/t.sqlite", FF::Sqlite, {}, kSqliteOpen, kSqliteQuery},
      {"/d/s.xlsx", FF::Excel, SheetReader::ReadSheet, "__EXCEL__", "read_sheet('/d/s.xlsx')"},
      {"/d/s [1].xlsx", FF::Excel, SheetReader::ReadXlsx, "__EXCEL__", "read_xlsx('/d/s [[]1].xlsx')"},
      {"/d/s.xls", FF::Excel, SheetReader::ReadXlsx, "__EXCEL__", kXls},
      {"/d/s.XLS", FF::Excel, SheetReader::ReadSheet, "__EXCEL__", "read_sheet('/d/s.XLS')"},
      {"/d/s.xlsx", FF::Excel, std::nullopt, "__EXCEL__", "duckdb: no spreadsheet reader is loaded on this connection"},
      {"/d/t.dta", FF::Dta, {}, "__DTA__", "read_stat('/d/t.dta')"},
  };
  for (const auto& c : cases) {
    // The folder is filled into path and expectation alike without any escaping, so the temporary
    // folder's own name must hold no quote or glob character.
    const fs::path path = replace_all(c.path, "{dir}", dir);
    SCOPED_TRACE(path.string());
    auto open = duckdb_open_expr(path, c.format);
    EXPECT_EQ(open.ok() ? *open : open.error().message(), replace_all(c.open, "{dir}", dir));
    // The open with the path as a parameter: for a table function, the same
    // query once the quoted argument stands in for "$1"; none otherwise.
    const auto call = duckdb_open_call(path, c.format);
    // An opening parenthesis followed by a quote marks a table function. The bare literal
    // '/d/t.arrow', the "__EXCEL__" and "__DTA__" marks and the error texts lack it, so no
    // parameter form is expected for them.
    const bool by_function = open.ok() && open->find("('") != std::string::npos;
    // Fatal on a mismatch, because the next step dereferences the call.
    ASSERT_EQ(call.has_value(), by_function);
    if (call) {
      // The argument carries its glob escapes already, as sql_string_literal adds none: for
      // "a*b.csv" it must be "/d/a[*]b.csv", which quoting then turns into the text the open
      // expression holds.
      EXPECT_EQ(replace_all(call->sql, "$1", sql_string_literal(call->argument)), "SELECT * FROM " + *open);
    }
    if (c.source != nullptr) {
      auto source = duckdb_source_expr(path, *c.format, c.sheet);
      EXPECT_EQ(source.ok() ? *source : source.error().message(), replace_all(c.source, "{dir}", dir));
    }
  }
  // The three quotes inside become six, and the two enclosing ones make eight.
  EXPECT_EQ(sql_string_literal("it's ''"), "'it''s '''''");
  // Quoting alone leaves glob characters untouched; making them literal belongs to the path
  // expressions.
  EXPECT_EQ(sql_string_literal("a*[b]?"), "'a*[b]?'");
}

// --- a quoted path reads exactly its own file --------------------------------

void write_parquet_ids(const fs::path& path, int64_t first, int64_t count) {
  arrow::Int64Builder ids;
  for (int64_t i = first; i < first + count; ++i) ASSERT_TRUE(ids.Append(i).ok());
  auto table = arrow::Table::Make(arrow::schema({arrow::field("id", arrow::int64())}), {*ids.Finish()});
  auto out = arrow::io::FileOutputStream::Open(path.string()).ValueOrDie();
  // The last argument is the most rows in a row group, far above the few rows written here.
  ASSERT_TRUE(parquet::arrow::WriteTable(*table, arrow::default_memory_pool(), out, 1024).ok());
  ASSERT_TRUE(out->Close().ok());
}

// Produces a header and one number a line: csv_ids(5, 2) is "id\n5\n6\n".
std::string csv_ids(int64_t first, int64_t count) {
  std::string out = "id\n";
  for (int64_t i = first; i < first + count; ++i) out += std::to_string(i) + "\n";
  return out;
}

// json_ids(5, 2, false) gives [{"id": 5},{"id": 6}], while ndjson puts each object on its own line
// with neither brackets nor commas.
std::string json_ids(int64_t first, int64_t count, bool ndjson) {
  std::string out = ndjson ? "" : "[";
  for (int64_t i = first; i < first + count; ++i) {
    if (!ndjson && i > first) out += ",";
    out += "{\"id\": " + std::to_string(i) + "}";
    if (ndjson) out += "\n";
  }
  return ndjson ? out : out + "]";
}

// JSON has two kinds here but one FileFormat, so the open has to find the shape from the content.
enum class Kind { Csv, Parquet, JsonArray, Ndjson };

struct GlobCase {
  const char* target;
  std::vector<const char*> decoys;  // names the pattern would also match
  Kind kind;
};

// Writes the ids first to first + count - 1 in the shape asked for, so target and decoys differ in
// their numbers alone.
void write_ids(const fs::path& path, Kind kind, int64_t first, int64_t count) {
  switch (kind) {
    case Kind::Csv: duckfix::write_bytes(path, csv_ids(first, count)); break;
    case Kind::Parquet: write_parquet_ids(path, first, count); break;
    case Kind::JsonArray: duckfix::write_bytes(path, json_ids(first, count, false)); break;
    case Kind::Ndjson: duckfix::write_bytes(path, json_ids(first, count, true)); break;
  }
}

// Opens each target beside files its name would match as a pattern. Read as a glob, "it's
// [x]*?.json" also takes "it's xAB.json": the class matches x, the star A and the question mark B.
TEST(DuckDbSource, PathsWithGlobCharactersReadExactlyTheirFile) {
  TempDir tmp;
  const GlobCase cases[] = {
      {"report [v2].csv", {"report v.csv", "report 2.csv"}, Kind::Csv},
      {"a*b.csv", {"aXb.csv", "ab.csv", "a-long-b.csv"}, Kind::Csv},
      {"x?.parquet", {"xy.parquet", "x1.parquet"}, Kind::Parquet},
      {"it's [x]*?.json", {"it's xAB.json", "it's x12.json"}, Kind::JsonArray},
      {"ü é ? ñ.json", {"ü é A ñ.json"}, Kind::Ndjson},
      {"quote'd file.csv", {}, Kind::Csv},
      {"[*].parquet", {"[x].parquet", "x.parquet"}, Kind::Parquet},
  };
  int64_t next = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // A folder for each case keeps the files of one case out of reach of another's pattern.
    const fs::path dir = tmp.path() / std::to_string(next);
    fs::create_directories(dir);
    write_ids(dir / c.target, c.kind, next, 3);
    // Decoys hold five rows from next + 100 on, the target three rows from next, so a decoy read
    // by mistake shows in both row count and values.
    for (const char* decoy : c.decoys) write_ids(dir / decoy, c.kind, next + 100, 5);
    const FileFormat format = c.kind == Kind::Csv       ? FileFormat::Csv
                              : c.kind == Kind::Parquet ? FileFormat::Parquet
                                                        : FileFormat::Json;
    duckfix::StderrCapture quiet;
    auto ds = open_via_duckdb_with(dir / c.target, format, DuckDbOpenOptions{});
    quiet.finish();
    ASSERT_TRUE(ds.ok()) << ds.error().chain();
    // The open can return while rows are still loading, so the values are compared after the store
    // is done.
    ASSERT_TRUE(duckfix::wait_done(*(*ds)->store));
    EXPECT_FALSE((*ds)->store->has_error());
    EXPECT_EQ(duckfix::column_texts(*(*ds)->store, 0),
              (std::vector<std::string>{std::to_string(next), std::to_string(next + 1), std::to_string(next + 2)}));
    // Decoy ids reach next + 104, so steps of 1000 keep the cases' ranges apart.
    next += 1000;
  }
}

// --- settings and small rules ------------------------------------------------

TEST(DuckDbSource, MemoryLimitThreadsAndStreamingMemory) {
  // The limit is three tenths of the memory, held between 2.0 and 64.0: 6 GiB would give 1.8 and
  // is raised, 256 GiB would give 76.8 and is cut. Unknown memory gives a fixed 4.0.
  const struct {
    std::optional<uint64_t> memory;
    const char* limit;
  } limits[] = {
      {16 * kGiB, "4.8GB"}, {8 * kGiB, "2.4GB"}, {6 * kGiB, "2.0GB"},  {4 * kGiB, "2.0GB"},
      {256 * kGiB, "64.0GB"}, {std::numeric_limits<uint64_t>::max(), "64.0GB"}, {std::nullopt, "4.0GB"},
  };
  for (const auto& c : limits) EXPECT_EQ(duckdb_memory_limit_text(c.memory), c.limit);

  // Pairs of input and expected count: 0 falls back to 4, 1 is raised to 2, and from 2 up the
  // number is kept.
  const uint64_t threads[][2] = {{0, 4}, {1, 2}, {2, 2}, {3, 3}, {64, 64}};
  for (const auto& c : threads) EXPECT_EQ(duckdb_thread_count(c[0]), c[1]) << c[0];

  EXPECT_EQ(duckdb_streaming_memory_mb(std::nullopt, std::nullopt), 256u);
  // One byte below 32 GiB still gets the small value; the step to 512 comes at exactly 32 GiB.
  EXPECT_EQ(duckdb_streaming_memory_mb(std::nullopt, 32 * kGiB - 1), 256u);
  EXPECT_EQ(duckdb_streaming_memory_mb(std::nullopt, 32 * kGiB), 512u);
  // A value given by the caller wins over the size of the machine, even below the smallest
  // default.
  EXPECT_EQ(duckdb_streaming_memory_mb(100, 64 * kGiB), 100u);
}

TEST(DuckDbSource, ExpectedTotalOfAGrowingLoad) {
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  // The total is kept while it is at least 65,536 ahead of the loaded rows. Otherwise it becomes
  // the larger of twice the total and loaded + 524,288: 2,048 with 4,096 loaded gives 528,384, as
  // doubling would give just 4,096.
  const uint64_t cases[][3] = {
      // total, loaded, raised
      {0, 2048, 526'336},
      {2048, 4096, 528'384},
      {526'336, 460'800, 526'336},    // 65,536 ahead: kept
      {526'336, 460'801, 1'052'672},  // within: doubled
      {1'000, 1'000, 525'288},        // twice the total is less than loaded + 524,288
      {max / 2 + 1, max - 10, max},   // sums saturate
      {max, max, max},
  };
  for (const auto& c : cases) EXPECT_EQ(duckdb_raised_total(c[0], c[1]), c[2]) << c[0] << " " << c[1];
}

TEST(DuckDbSource, SqlPrefixEndsAtACharacterBoundary) {
  // A cut at 200 bytes would keep the first byte of the two-byte character and leave invalid
  // UTF-8, so the prefix must fall back to 199 bytes.
  std::string sql(199, 'a');
  sql += "\xC3\xA9";  // bytes 199 and 200: the 200-byte cut would split it
  sql += std::string(99, 'b');
  ASSERT_EQ(sql.size(), 300u);
  EXPECT_EQ(duckdb_sql_prefix(sql), std::string(199, 'a'));
  EXPECT_EQ(duckdb_sql_prefix("SELECT 1"), "SELECT 1");
  // With one-byte characters the cut lands on a boundary, so all 200 bytes stay and the 201st
  // goes.
  const std::string exact(200, 'c');
  EXPECT_EQ(duckdb_sql_prefix(exact + "d"), exact);
}

}  // namespace
}  // namespace zelk
