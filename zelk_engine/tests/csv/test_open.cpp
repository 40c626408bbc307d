// The CSV open: dialect, names and types, the preview, and the agreement of
// rows between the preview, the background load, the row index's tiles and
// the row count, for the shapes of text that real files have.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "csv/reader.h"
#include "support/csv_fixtures.h"

namespace zelk {
namespace {

using namespace csvfix;

// Writes small CSV texts to temporary files, opens them with open_csv_dataset and checks names,
// types, rows and diagnostics against values stated by hand. The table of OpenCase entries drives
// the main test, which compares one expected row list with the store and, if there is a row index,
// with its count and tiles. The preview setting goes into the environment before each open that
// depends on it, and store rows are read only after wait_done. The other tests cover type
// inference, empty input, error messages and the choice of preview route.
struct OpenCase {
  const char* label;
  const char* file_name;
  std::string bytes;
  std::vector<std::string> names;
  std::vector<TextRow> rows;
};

// Expected rows are text after parsing: quotes are gone and a doubled quote is one. Blank lines
// give no row. A short row is filled with nulls and a long one loses its extra fields, so under
// three names "4" becomes 4, null, null and "5,6,7,8" becomes 5, 6, 7. Byte-order mark bytes are
// dropped only at the start of the file; in a later row they are data.
std::vector<OpenCase> open_cases() {
  return {
      {"plain", "a.csv", "id,name\n1,x\n2,y\n", {"id", "name"}, {{"1", "x"}, {"2", "y"}}},
      {"no final line feed", "a.csv", "id,name\n1,x\n2,y", {"id", "name"}, {{"1", "x"}, {"2", "y"}}},
      {"one row no line feed", "a.csv", "id,name\n1,x", {"id", "name"}, {{"1", "x"}}},
      {"crlf", "a.csv", "id,name\r\n1,x\r\n2,y\r\n", {"id", "name"}, {{"1", "x"}, {"2", "y"}}},
      {"cr only", "a.csv", "id,name\r1,x\r2,y\r3,z", {"id", "name"}, {{"1", "x"}, {"2", "y"}, {"3", "z"}}},
      {"blank lines start middle end", "a.csv", "\n\nid,name\n\n1,x\n\n\n2,y\n\n", {"id", "name"},
       {{"1", "x"}, {"2", "y"}}},
      {"blank crlf lines", "a.csv", "id,name\r\n\r\n1,x\r\n\r\n2,y\r\n\r\n", {"id", "name"},
       {{"1", "x"}, {"2", "y"}}},
      {"bom", "a.csv", "\xEF\xBB\xBFid,name\n1,x\n", {"id", "name"}, {{"1", "x"}}},
      {"comment lines", "a.csv", "# made by a tool\n# second\nid,name\n1,x\n", {"id", "name"}, {{"1", "x"}}},
      {"no header", "a.csv", "1,x\n2,y\n", {"column_1", "column_2"}, {{"1", "x"}, {"2", "y"}}},
      {"tab by extension", "a.tsv", "id\tname\n1\tx\n", {"id", "name"}, {{"1", "x"}}},
      {"semicolon", "a.txt", "id;name\n1;x\n2;y\n", {"id", "name"}, {{"1", "x"}, {"2", "y"}}},
      {"quoted delimiter", "a.csv", "id,name\n1,\"a,b\"\n2,\"c\"\"d\"\n", {"id", "name"},
       {{"1", "a,b"}, {"2", "c\"d"}}},
      {"quoted line feeds", "a.csv", "id,name\n1,\"a\nb\"\n2,\"c\r\nd\"\n3,e\n", {"id", "name"},
       {{"1", "a\nb"}, {"2", "c\r\nd"}, {"3", "e"}}},
      {"duplicate and empty names", "a.csv", "a,a,\n1,2,3\n", {"a", "a", ""}, {{"1", "2", "3"}}},
      {"short and long rows", "a.csv", "a,b,c\n1,2,3\n4\n5,6,7,8\n9,10,11\n", {"a", "b", "c"},
       {{"1", "2", "3"}, {"4", "<null>", "<null>"}, {"5", "6", "7"}, {"9", "10", "11"}}},
      {"header only", "a.csv", "id,name\n", {"id", "name"}, {}},
      {"byte-order mark bytes starting a later row", "a.csv", "a|b\n\xEF\xBB\xBFx|1\ny|2\n", {"a", "b"},
       {{"\xEF\xBB\xBFx", "1"}, {"y", "2"}}},
  };
}


TEST(CsvOpen, RowsAgreeBetweenPreviewLoadIndexAndCount) {
  // 2048 is more than any case holds, so the preview can take the whole file; 1 makes the longer
  // files cross from the preview into the background load, where a wrong start would lose or
  // repeat a row.
  for (const char* preview : {"2048", "1"}) {
    for (const auto& c : open_cases()) {
      SCOPED_TRACE(std::string(c.label) + " with preview rows " + preview);
      EnvGuard env;
      env.set("ZELK_CSV_PREVIEW_ROWS", preview);
      TempDir dir;
      const fs::path path = dir.path() / c.file_name;
      write_bytes(path, c.bytes);
      auto ds = open_csv_dataset(path, false, true);
      ASSERT_TRUE(ds.ok()) << ds.error().message();
      EXPECT_EQ(column_names(**ds), c.names);
      ASSERT_TRUE(wait_done(*(*ds)->store));
      EXPECT_FALSE((*ds)->store->has_error()) << (*ds)->store->error_text().value_or("");
      EXPECT_EQ(store_rows(*(*ds)->store), c.rows);
      EXPECT_EQ((*ds)->store->total_rows(), c.rows.size());
      // A missing index is accepted here, and then only the store's rows and total are checked.
      if (auto rows = csv_row_index_rows(**ds)) {
        EXPECT_EQ(*rows, c.rows.size());
        EXPECT_EQ((*ds)->row_count.load(), c.rows.size());
        EXPECT_EQ(index_rows(**ds), c.rows);
      }
    }
  }
}

TEST(CsvOpen, TypesAreInferredFromTheHead) {
  TempDir dir;
  const fs::path path = dir.path() / "t.csv";
  // One fractional value makes the whole column f64 although 2 alone looks like an integer, and a
  // column with no values at all falls back to utf8.
  write_bytes(path, "i,f,s,b,empty\n1,1.5,x,true,\n-2,2,y,false,\n");
  auto ds = open_csv_dataset(path, false, false);
  ASSERT_TRUE(ds.ok()) << ds.error().message();
  EXPECT_EQ(column_types(**ds), (std::vector<std::string>{"i64", "f64", "utf8", "bool", "utf8"}));
}

TEST(CsvOpen, EmptyFileOpensEmptyAndCompletes) {
  TempDir dir;
  const fs::path path = dir.path() / "e.csv";
  write_bytes(path, "");
  auto ds = open_csv_dataset(path, false, true);
  ASSERT_TRUE(ds.ok()) << ds.error().message();
  EXPECT_EQ((*ds)->schema->num_fields(), 0);
  const auto diag = (*ds)->background->diagnostics_copy();
  EXPECT_EQ(diag.preview_rows_loaded, 0u);
  // With nothing to load, no background kind is set, yet the store must still be marked done or a
  // waiting reader would never finish.
  EXPECT_EQ(diag.background_kind, CsvBackgroundKind::None);
  ASSERT_TRUE(wait_done(*(*ds)->store));
  EXPECT_EQ((*ds)->store->total_rows(), 0u);
  EXPECT_FALSE((*ds)->store->has_error());
}

TEST(CsvOpen, Latin1TextGetsTheEncodingMessage) {
  TempDir dir;
  const fs::path path = dir.path() / "l.csv";
  // Neither byte is valid UTF-8 here: E9 needs continuation bytes but a comma follows, and FC
  // cannot start a sequence.
  write_bytes(path, "name,city\nJos\xE9,M\xFCnchen\n");
  auto ds = open_csv_dataset(path, false, false);
  ASSERT_FALSE(ds.ok());
  EXPECT_NE(ds.error().message().find("CSV appears to use Latin-1/Windows-1252 encoding"), std::string::npos)
      << ds.error().message();
}

// Both outcomes of the open are accepted. Only the message matters: the text is plain ASCII, so a
// failure must not be blamed on its encoding.
TEST(CsvOpen, ValidTextThatFailsKeepsTheParserMessage) {
  TempDir dir;
  const fs::path path = dir.path() / "q.csv";
  // An unterminated quote at the end of the head.
  write_bytes(path, "a,b\n1,\"x\n");
  auto ds = open_csv_dataset(path, false, false);
  if (!ds.ok()) {
    EXPECT_EQ(ds.error().message().find("Latin-1"), std::string::npos) << ds.error().message();
  }
}

TEST(CsvOpen, PreviewHoldsTheSetRowsAndDiagnosticsSayHow) {
  struct Case {
    const char* label;
    bool header;
    const char* preview;
    uint64_t expected;
  };
  // Without a header line the preview holds one row more than the setting, 101 for 100. A setting
  // of 0 is raised to 1, and "5k" is rejected as a whole rather than read as 5, which gives the
  // default of 2048.
  const Case cases[] = {
      {"header", true, "100", 100},
      {"no header loads the extra line", false, "100", 101},
      {"zero means one", true, "0", 1},
      {"invalid means default", true, "5k", 2048},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EnvGuard env;
    env.set("ZELK_CSV_PREVIEW_ROWS", c.preview);
    TempDir dir;
    const fs::path path = dir.path() / "p.csv";
    std::string text = c.header ? "a,b\n" : "";
    // 5000 rows exceed every expected preview, so the setting and not the file's length decides
    // the count.
    for (int i = 0; i < 5000; ++i) text += std::to_string(i) + ",v" + std::to_string(i) + "\n";
    write_bytes(path, text);
    auto ds = open_csv_dataset(path, false, true);
    ASSERT_TRUE(ds.ok()) << ds.error().message();
    const auto diag = (*ds)->background->diagnostics_copy();
    EXPECT_EQ(diag.preview_rows_loaded, c.expected);
    EXPECT_EQ(diag.preview_kind, CsvPreviewKind::Mmap);
    EXPECT_TRUE(diag.parallel_allowed);
    EXPECT_GT(diag.preview_end_offset, 0u);
    ASSERT_TRUE(wait_done(*(*ds)->store));
    // The preview's rows count towards the total, so a load that read them again would exceed
    // 5000.
    EXPECT_EQ((*ds)->store->loaded_rows(), 5000u);
  }
}

TEST(CsvOpen, QuotedLineFeedInTheHeadTakesTheQuoteAwareRoute) {
  TempDir dir;
  const fs::path path = dir.path() / "q.csv";
  write_bytes(path, "a,b\n1,\"x\ny\"\n2,z\n");
  auto ds = open_csv_dataset(path, false, true);
  ASSERT_TRUE(ds.ok()) << ds.error().message();
  const auto diag = (*ds)->background->diagnostics_copy();
  EXPECT_EQ(diag.preview_kind, CsvPreviewKind::Streaming);
  EXPECT_EQ(diag.quoted_newline, std::optional<bool>(true));
  // A streaming preview leaves this offset at 0, while the Mmap previews in the test above report
  // one past 0.
  EXPECT_EQ(diag.preview_end_offset, 0u);
}

}  // namespace
}  // namespace zelk
