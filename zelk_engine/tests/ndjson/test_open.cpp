// The NDJSON open: errors, the schema, the preview, the estimate and the
// row index built during the open or in the background.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ndjson/fixtures.h"

namespace zelk {
namespace {

using namespace ndjsonfix;
using ::testing::HasSubstr;

// One file and what its open must give. The cases fill the fields by position, so a new field
// belongs at the end or needs a change in each case. When an error is expected, the fields after
// it are not looked at.
struct OpenCase {
  const char* name;
  std::string text;
  // Empty: the open succeeds.
  std::string error;
  std::vector<std::string> names;
  std::vector<std::string> types;
  // Rows of the index, and every row as text (through the index).
  uint64_t rows = 0;
  // Outer list by row, inner list by column in the order of the names. A null or missing value is
  // the text "<null>", so in MissingKeysAreNull the row {"b":"y"} is expected as "<null>", "y".
  std::vector<TextRow> cells;
};

// Errors are given as a part of the message, not the whole of it. Columns are the union of the
// keys seen, and a type is settled over all the sampled lines: 1 followed by 2.5 makes an f64
// column, while 1 followed by "x" fails the open.
std::vector<OpenCase> open_cases() {
  return {
      {"Empty", "", "NDJSON file is empty", {}, {}, 0, {}},
      {"OnlyWhitespace", "\n \r\n\t\f\n   ", "NDJSON file contains only whitespace", {}, {}, 0, {}},
      {"BlankLinesBeforeTheFirstRow",
       "\n\n  \n{\"a\":1}\n\n{\"a\":2}\n",
       "",
       {"a"},
       {"i64"},
       2,
       {{"1"}, {"2"}}},
      {"MissingKeysAreNull",
       "{\"a\":1,\"b\":\"x\"}\n{\"b\":\"y\"}\n{\"a\":3}\n",
       "",
       {"a", "b"},
       {"i64", "utf8"},
       3,
       {{"1", "x"}, {"<null>", "y"}, {"3", "<null>"}}},
      {"IntegersThenDoublesAreDoubles", "{\"a\":1}\n{\"a\":2.5}\n", "", {"a"}, {"f64"}, 2, {{"1"}, {"2.5"}}},
      {"TypeConflictFailsWithTheReadersText", "{\"a\":1}\n{\"a\":\"x\"}\n", "changed from number to string", {}, {}, 0,
       {}},
      {"NestedValues",
       "{\"s\":{\"k\":[1,2]},\"l\":[\"p\",\"q\"]}\n{\"s\":{\"k\":[]},\"l\":null}\n",
       "",
       {"s", "l"},
       {"struct{k}", "list<utf8>"},
       2,
       {{"{k:list<item: int64> = list<item: int64>[1, 2]}", "list<item: string>[p, q]"},
        {"{k:list<item: int64> = list<item: int64>[]}", "<null>"}}},
      {"TimestampLikeTextStaysText",
       "{\"t\":\"2024-01-02\"}\n{\"t\":\"2024-01-03 10:00:00\"}\n",
       "",
       {"t"},
       {"utf8"},
       2,
       {{"2024-01-02"}, {"2024-01-03 10:00:00"}}},
      {"CrLfLineEnds", "{\"a\":1}\r\n{\"a\":2}\r\n{\"a\":3}", "", {"a"}, {"i64"}, 3, {{"1"}, {"2"}, {"3"}}},
      {"TruncatedLastLineInThePreviewFails", "{\"a\":1}\n{\"a\":2", "invalid JSON", {}, {}, 0, {}},
      {"InvalidUtf8Fails", "{\"a\":\"ok\"}\n{\"a\":\"\xff\xfe\"}\n", "not valid UTF-8", {}, {}, 0, {}},
      {"ArrayLineFails", "[1,2]\n", "JSON value on line 1 (byte 0 of the range read) is not an object", {}, {}, 0,
       {}},
      // The Arrow JSON reader crashes on a leading top-level null; it never
      // sees one.
      {"TopLevelNullFails", "null{\"a\":1}\n", "is not an object", {}, {}, 0, {}},
      {"VeryDeepNestingFails", "{\"a\":" + std::string(100000, '[') + "\n", "nested more than 64 levels", {}, {}, 0,
       {}},
      // No column to show; the index still counts the objects.
      {"ObjectsWithoutKeys", "{}\n{}\n", "", {}, {}, 2, {}},
  };
}

void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.name; }

class NdjsonOpenCases : public ::testing::TestWithParam<OpenCase> {};

TEST_P(NdjsonOpenCases, OpensAsTheRowRuleAndTypeRulesSay) {
  const OpenCase& c = GetParam();
  TempDir dir;
  const fs::path path = dir.path() / "f.json";
  write_bytes(path, c.text);
  auto ds = open_ndjson_dataset(path);
  // Ends the test for refused files, since there is no dataset to look into after a failed open.
  if (!c.error.empty()) {
    ASSERT_FALSE(ds.ok());
    EXPECT_THAT(ds.error().message(), HasSubstr(c.error));
    return;
  }
  ASSERT_TRUE(ds.ok()) << ds.error().message();
  EXPECT_EQ(column_names(**ds), c.names);
  EXPECT_EQ(column_types(**ds), c.types);
  // Asserted without waiting: files this small get their index during the open, so the exact row
  // count must be there as soon as it returns.
  ASSERT_TRUE(ndjson_row_index_ready(**ds));
  EXPECT_EQ(ndjson_row_index_rows(**ds), std::optional<uint64_t>(c.rows));
  EXPECT_EQ((*ds)->row_count.load(), c.rows);
  // Without columns there are no cells to compare. ObjectsWithoutKeys has 2 rows in the index but
  // an empty cell list, and would fail the comparisons below.
  if (c.names.empty()) return;
  // The same cells are expected by two paths: from the rows the open put in the store, and through
  // the index in tiles of one row, where each row is decoded by its own byte range.
  EXPECT_EQ(store_rows(*(*ds)->store), c.cells) << "preview";
  EXPECT_EQ(index_rows(**ds, 1), c.cells) << "tiles";
}

INSTANTIATE_TEST_SUITE_P(Cases, NdjsonOpenCases, ::testing::ValuesIn(open_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Row 0 covers the first two lines and its value is 1; the 2 on the indented line is dropped.
// Store and tiles must agree on this, or a row number would mean different data depending on which
// of them serves it.
TEST(NdjsonOpen, LineBeginningWithASpaceBelongsToTheRowBeforeIt) {
  TempDir dir;
  const fs::path path = dir.path() / "f.json";
  write_bytes(path, "{\"a\":1}\n {\"a\":2}\n{\"a\":3}\n");
  auto ds = open_ndjson_dataset(path);
  ASSERT_TRUE(ds.ok()) << ds.error().message();
  EXPECT_EQ(ndjson_row_index_rows(**ds), std::optional<uint64_t>(2));
  // A row is its first value: the preview, and tiles of one row or of both,
  // give the same two rows.
  EXPECT_EQ(store_rows(*(*ds)->store), (std::vector<TextRow>{{"1"}, {"3"}}));
  EXPECT_EQ((*ds)->store->loaded_rows(), 2u);
  auto tile = fetch_ndjson_tile(**ds, TileRequest{0, 1, 0, 1, 64});
  ASSERT_TRUE(tile.ok()) << tile.error().message();
  EXPECT_EQ(batch_rows(*tile->batch), (std::vector<TextRow>{{"1"}}));
  tile = fetch_ndjson_tile(**ds, TileRequest{1, 1, 0, 1, 64});
  ASSERT_TRUE(tile.ok()) << tile.error().message();
  EXPECT_EQ(batch_rows(*tile->batch), (std::vector<TextRow>{{"3"}}));
  // This range covers all three lines in one decode. Dropping the extra value must work inside a
  // range too, otherwise this tile would hold 1, 2 where the single-row tiles give 1, 3.
  tile = fetch_ndjson_tile(**ds, TileRequest{0, 2, 0, 1, 64});
  ASSERT_TRUE(tile.ok()) << tile.error().message();
  EXPECT_EQ(batch_rows(*tile->batch), (std::vector<TextRow>{{"1"}, {"3"}}));
  EXPECT_EQ(index_rows(**ds, 1), store_rows(*(*ds)->store));
}

// The first row starts at the first byte that is not blank, here 3, even after spaces. A later row
// must start directly after a line feed, with a byte that can begin a JSON value. Only that byte
// is looked at, so "[1]" counts as a row although it is no object.
TEST(NdjsonOpen, RowIndexFollowsTheRowRule) {
  const std::string text = "\n  {\"a\":1}\r\n\r\n[1]\n\"s\"\n-1\n7\ntrue\nfalse\nnull\n}\n\tx\n";
  // Nine offsets for eight rows: the last one is the length of the text, so row k runs from offset
  // k to offset k + 1. For example, "[1]" covers bytes 14 to 17, its line feed included.
  const auto index = build_ndjson_row_index(arrow::Buffer::FromString(text));
  // Rows at "{", "[1]", "\"s\"", "-1", "7", "true", "false" and "null"; the
  // lines "}" and "\tx" belong to the row before them.
  const std::vector<uint64_t> expected{3, 14, 18, 22, 25, 27, 32, 38, 48};
  ASSERT_EQ(text.size(), 48u);
  EXPECT_EQ(index.offsets, expected);
  EXPECT_EQ(index.rows, 8u);
  // Text with nothing but blanks has no rows, and empty text does not even get the closing offset.
  // Code that reads the last offset must allow for that.
  EXPECT_EQ(build_ndjson_row_index(arrow::Buffer::FromString(" \n\r\n")).rows, 0u);
  EXPECT_TRUE(build_ndjson_row_index(arrow::Buffer::FromString("")).offsets.empty());
}

// Builds the expected offsets with a plain byte loop and holds the index to them, so a row start
// lost or doubled where the work is split shows up as a difference in the list.
TEST(NdjsonOpen, LargeIndexMatchesASimpleScanOnEveryKernelSet) {
  // Large enough for the split over threads; lines of every kind.
  std::string text;
  const char* lines[] = {"{\"a\":1}\n", " {\"a\":2}\n", "\n", "\r\n", "7\n", "x\n", "{\"a\":3}\r\n", "\"s\"\n"};
  for (int i = 0; text.size() < (9u << 20); ++i) text += lines[(i * 7 + i / 3) % 8];
  std::vector<uint64_t> expected;
  uint64_t first = 0;
  while (first < text.size() && is_ndjson_blank_byte(static_cast<uint8_t>(text[first]))) ++first;
  expected.push_back(first);
  // The bound p + 1 < size keeps the look at the next byte inside the text, and means that the
  // line feed at the very end starts no row.
  for (uint64_t p = first; p + 1 < text.size(); ++p) {
    if (text[p] == '\n' && is_ndjson_row_start_byte(static_cast<uint8_t>(text[p + 1]))) expected.push_back(p + 1);
  }
  expected.push_back(text.size());
  // Repeats the build and the comparison in each call of the lambda. The offsets must be identical
  // each time, as the choice of kernels may change the speed but not the rows.
  csvfix::for_each_kernel_set([&] {
    const auto index = build_ndjson_row_index(arrow::Buffer::FromString(text));
    EXPECT_EQ(index.offsets, expected);
    EXPECT_EQ(index.rows, expected.size() - 1);
  });
}

// The length limit on cells belongs to tiles alone. The store has to keep the 3 MiB value
// complete, while a tile asked for at most 100 characters gets the first 100 and leaves "short" as
// it is.
TEST(NdjsonOpen, VeryLongLinesDecodeWholeAndTilesCutThem) {
  TempDir dir;
  const fs::path path = dir.path() / "f.json";
  const std::string long_text(3u << 20, 'x');
  write_bytes(path, "{\"a\":1,\"s\":\"" + long_text + "\"}\n{\"a\":2,\"s\":\"short\"}\n");
  auto ds = open_ndjson_dataset(path);
  ASSERT_TRUE(ds.ok()) << ds.error().message();
  const auto stored = store_rows(*(*ds)->store);
  ASSERT_EQ(stored.size(), 2u);
  // Compared inside EXPECT_TRUE, so that a failure prints the short message and not two texts of 3
  // MiB.
  EXPECT_TRUE(stored[0][1] == long_text) << "the preview keeps the whole value";
  auto tile = fetch_ndjson_tile(**ds, TileRequest{0, 2, 1, 1, 100});
  ASSERT_TRUE(tile.ok()) << tile.error().message();
  EXPECT_EQ(batch_rows(*tile->batch), (std::vector<TextRow>{{std::string(100, 'x')}, {"short"}}));
  EXPECT_EQ(tile->col_start, 1u);
}

// Zero is raised to one row, and blanks or a plus sign around a number are accepted. Text that is
// no number, a negative number and one too large for 64 bits all give the default of 2,048. The
// row count stays 3,000 throughout, as it comes from the index and not from the preview.
TEST(NdjsonOpen, PreviewRowsSetting) {
  TempDir dir;
  const fs::path path = dir.path() / "f.json";
  write_bytes(path, sample_lines(3000));
  struct Setting {
    const char* value;
    uint64_t rows;
  };
  for (const Setting s : {Setting{"0", 1}, Setting{" +100 ", 100}, Setting{"letters", 2048}, Setting{"-5", 2048},
                          Setting{"99999999999999999999999", 2048}}) {
    SCOPED_TRACE(s.value);
    EnvGuard env;
    env.set("ZELK_NDJSON_PREVIEW_ROWS", s.value);
    auto ds = open_ndjson_dataset(path);
    ASSERT_TRUE(ds.ok()) << ds.error().message();
    EXPECT_EQ((*ds)->store->loaded_rows(), s.rows);
    EXPECT_EQ((*ds)->row_count.load(), 3000u);
  }
}

// The count is 1024 + 1 + 2000 + 1 = 3026. The line "not json" is included because its first byte,
// "n", can begin a value. The 2,048 preview rows end well before it, so it is not decoded during
// the open.
TEST(NdjsonOpen, SchemaComesFromTheFirst1024Lines) {
  TempDir dir;
  const fs::path path = dir.path() / "f.json";
  // A key first seen on line 1,025 is no column; a bad line after the
  // sample and the preview does not stop the open.
  std::string text = sample_lines(1024) + "{\"id\":1,\"late\":2}\n" + sample_lines(2000, 1025) + "not json\n";
  write_bytes(path, text);
  auto ds = open_ndjson_dataset(path);
  ASSERT_TRUE(ds.ok()) << ds.error().message();
  // Keys in the order they are first seen (line 1 has no score).
  EXPECT_EQ(column_names(**ds), (std::vector<std::string>{"id", "name", "ok", "score"}));
  EXPECT_EQ(column_types(**ds), (std::vector<std::string>{"i64", "utf8", "bool", "f64"}));
  EXPECT_EQ((*ds)->store->loaded_rows(), 2048u);
  EXPECT_EQ((*ds)->row_count.load(), 3026u);
}

// The limit is inclusive: a file of exactly that many bytes is indexed during the open, and with a
// limit one byte lower the same file is indexed in the background.
TEST(NdjsonOpen, IndexDuringTheOpenUpToTheLimitElseInTheBackground) {
  TempDir dir;
  const fs::path path = dir.path() / "f.json";
  const std::string text = sample_lines(5000);
  write_bytes(path, text);
  {
    EnvGuard env;
    env.set("ZELK_NDJSON_SYNC_ROW_INDEX_MAX_BYTES", std::to_string(text.size()));
    env.set("ZELK_NDJSON_PREVIEW_ROWS", "100");
    ::testing::internal::CaptureStderr();
    auto ds = open_ndjson_dataset(path);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ds.ok()) << ds.error().message();
    EXPECT_THAT(err, ::testing::ContainsRegex(R"(\[ndjson\] built row index: 5000 rows, 4 cols, [0-9.]+ MB in [0-9.]+ms \(sync\))"));
    // The regular expression may match anywhere in the output. This check adds that the message
    // comes last and ends with one line feed; "(sync)" and the line feed are 7 characters.
    EXPECT_EQ(err.substr(err.size() - 7), "(sync)\n");
    EXPECT_TRUE(ndjson_row_index_ready(**ds));
    EXPECT_EQ((*ds)->row_count.load(), 5000u);
    EXPECT_EQ((*ds)->store->total_rows(), 5000u);
  }
  {
    EnvGuard env;
    env.set("ZELK_NDJSON_SYNC_ROW_INDEX_MAX_BYTES", std::to_string(text.size() - 1));
    env.set("ZELK_NDJSON_PREVIEW_ROWS", "100");
    ::testing::internal::CaptureStderr();
    auto ds = open_ndjson_dataset(path);
    ASSERT_TRUE(ds.ok()) << ds.error().message();
    // The estimate: the preview's bytes a row over the file.
    const uint64_t preview_bytes = ndjson_prefix_end(text, 100);
    const uint64_t estimate = static_cast<uint64_t>(
        std::ceil(static_cast<double>(text.size()) / (static_cast<double>(preview_bytes) / 100.0)));
    // Read before the wait, while the estimate may still be in place. The background thread can
    // finish first, though, so the exact count of 5,000 is also accepted below.
    const uint64_t reported = (*ds)->row_count.load();
    // The wait comes before the captured output is taken; otherwise the background message might
    // not have been written yet. Once the index is ready, the load state and the store must both
    // give the exact count.
    ASSERT_TRUE(wait_index(**ds));
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (reported != 5000u) {
      EXPECT_EQ(reported, estimate);
    }
    EXPECT_THAT(err, ::testing::ContainsRegex(R"(\[ndjson\] built row index: 5000 rows in [0-9.]+ms \(async\))"));
    EXPECT_EQ(err.substr(err.size() - 8), "(async)\n");
    EXPECT_EQ(ndjson_load_state(**ds).total_rows, 5000u);
    EXPECT_EQ((*ds)->store->total_rows(), 5000u);
  }
}

// Sets up the dataset by hand, without an index, to hold it in a state that an open passes through
// quickly. The 40 given to the store stands for an estimate: it is reported as the total, with
// done still false.
TEST(NdjsonOpen, TileBeforeTheIndexFailsAndLoadStateIsTheStores) {
  auto ds = std::make_shared<NdjsonDataset>();
  ds->schema = arrow::schema({arrow::field("a", arrow::int64())});
  ds->store = RowStore::create(ds->schema, 40);
  auto tile = fetch_ndjson_tile(*ds, TileRequest{0, 10, 0, 1, 64});
  ASSERT_FALSE(tile.ok());
  EXPECT_EQ(tile.error().message(), "row index not ready");
  const LoadState st = ndjson_load_state(*ds);
  EXPECT_EQ(st.total_rows, 40u);
  EXPECT_FALSE(st.done);
}

}  // namespace
}  // namespace zelk
