// Quotes as the parser reads them, through the whole open: a quote opens a
// quoted field only at a field start, so inch marks and other stray quotes
// move no row; the preview, the background load, the row index's tiles and
// the row count agree on files with such quotes, small and split over
// threads; and a line feed inside quotes past the open's 16 MiB probe is
// found by the background check of the plain index, so tiles far after it
// read the right rows without touching it.
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "csv/reader.h"
#include "support/csv_fixtures.h"

namespace zelk {
namespace {

using namespace csvfix;

// Waits until the dataset's row index will not change in the background any
// more, at most 60 s.
bool wait_settled(const CsvDataset& ds) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!ds.background->row_index_settled.load(std::memory_order_acquire)) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

std::shared_ptr<CsvDataset> open_file(const TempDir& dir, const std::string& bytes, const char* name = "q.csv") {
  const fs::path path = dir.path() / name;
  write_bytes(path, bytes);
  auto ds = open_csv_dataset(path, false, true);
  EXPECT_TRUE(ds.ok()) << (ds.ok() ? "" : ds.error().message());
  return ds.ok() ? *ds : nullptr;
}

bool index_is_quote_aware(const CsvDataset& ds) {
  auto slot = ds.row_index_slot->read();
  return slot->has_value() && (*slot)->quote_aware;
}

struct QuoteCase {
  const char* label;
  std::string bytes;
  std::vector<TextRow> rows;
};

// What the parser makes of quotes (measured with the same Arrow).
std::vector<QuoteCase> quote_cases() {
  return {
      {"inch mark", "id,text\n1,12\" pipe\n2,z\n", {{"1", "12\" pipe"}, {"2", "z"}}},
      {"inch marks in every row", "id,text\n1,12\"\n2,3\"\n3,4\" x\n", {{"1", "12\""}, {"2", "3\""}, {"3", "4\" x"}}},
      {"field goes on after the closing quote", "id,text\n1,\"ab\"cd\n2,z\n", {{"1", "abcd"}, {"2", "z"}}},
      {"quotes after the closing one are bytes", "id,text\n1,\"ab\"c\"d\n2,z\n", {{"1", "abc\"d"}, {"2", "z"}}},
      {"line feed inside quotes", "id,text\n1,\"x\ny\"\n2,z\n", {{"1", "x\ny"}, {"2", "z"}}},
      {"doubled quote", "id,text\n1,\"a\"\"b\"\n2,z\n", {{"1", "a\"b"}, {"2", "z"}}},
      {"doubled quote keeps the field open", "id,text\n1,\"a\"\"\nb\"\n2,z\n", {{"1", "a\"\nb"}, {"2", "z"}}},
      {"unterminated field runs to the end", "id,text\n1,\"unterminated\n", {{"1", "unterminated\n"}}},
      {"unterminated field swallows the rows after it", "id,text\n1,\"x\n2,y\n", {{"1", "x\n2,y\n"}}},
      {"carriage returns inside quotes", "id,text\n1,\"a\rb\"\n2,\"c\r\nd\"\n3,z\n",
       {{"1", "a\rb"}, {"2", "c\r\nd"}, {"3", "z"}}},
      {"space before a quote", "id,text\n1, \"x\n2,y\"\n", {{"1", " \"x"}, {"2", "y\""}}},
      {"inch mark then a quoted line feed", "id,a,b\n1,5\" long,\"x\ny\"\n2,3,4\n",
       {{"1", "5\" long", "x\ny"}, {"2", "3", "4"}}},
      {"semicolons", "id;text\n1;\"a\nb\"\n2;12\" c\n", {{"1", "a\nb"}, {"2", "12\" c"}}},
  };
}

TEST(CsvQuotes, ParserCasesAgreeBetweenLoadIndexTilesAndCount) {
  for (const char* preview : {"2048", "1"}) {
    for (const auto& c : quote_cases()) {
      SCOPED_TRACE(std::string(c.label) + " with preview rows " + preview);
      EnvGuard env;
      env.set("ZELK_CSV_PREVIEW_ROWS", preview);
      TempDir dir;
      auto ds = open_file(dir, c.bytes);
      ASSERT_TRUE(ds);
      ASSERT_TRUE(wait_done(*ds->store));
      EXPECT_FALSE(ds->store->has_error()) << ds->store->error_text().value_or("");
      EXPECT_EQ(store_rows(*ds->store), c.rows);
      EXPECT_EQ(ds->store->total_rows(), c.rows.size());
      ASSERT_TRUE(csv_row_index_rows(*ds).has_value());
      EXPECT_EQ(*csv_row_index_rows(*ds), c.rows.size());
      EXPECT_EQ(ds->row_count.load(), c.rows.size());
      for (const uint64_t step : {1u, 2u, 7u}) EXPECT_EQ(index_rows(*ds, step), c.rows) << "tiles of " << step;
    }
  }
}

// A stray quote opens nothing, so a file whose only quotes are inch marks
// takes the plain route.
TEST(CsvQuotes, InchMarksKeepThePlainRoute) {
  TempDir dir;
  auto ds = open_file(dir, "id,text\n1,12\" pipe\n2,z\n3,\"quoted, not split\"\n");
  ASSERT_TRUE(ds);
  EXPECT_FALSE(ds->format.quoted);
  EXPECT_EQ(ds->background->diagnostics_copy().preview_kind, CsvPreviewKind::Mmap);
  EXPECT_FALSE(index_is_quote_aware(*ds));
}

// About `bytes` of rows with an inch mark in every third row and, when
// `quoted_line_feeds`, a line feed inside quotes every 500 rows; ids from 0.
std::string inch_mark_csv(uint64_t bytes, bool quoted_line_feeds, int64_t* rows) {
  std::string s = "id,size,note\n";
  int64_t id = 0;
  while (s.size() < bytes) {
    s += std::to_string(id) + ',';
    s += id % 3 == 0 ? std::to_string(id % 40) + "\" pipe" : std::to_string(id % 17) + " mm";
    s += ',';
    if (quoted_line_feeds && id % 500 == 250) {
      s += "\"two\nlines\"";
    } else if (id % 7 == 0) {
      s += "\"a \"\"quoted\"\" word\"";
    } else {
      s += "plain";
    }
    s += id % 89 == 1 ? "\r\n" : "\n";
    ++id;
  }
  *rows = id;
  return s;
}

// Files of 6 MiB (the index and the load split over threads) with inch
// marks in every third row: the index, the tiles, the load and the row count
// agree, on the plain route and (with quoted line feeds too) the
// quote-aware one.
TEST(CsvQuotes, LargeFilesWithInchMarksAgreeEverywhere) {
  for (const bool quoted_line_feeds : {false, true}) {
    SCOPED_TRACE(quoted_line_feeds ? "with quoted line feeds" : "inch marks only");
    TempDir dir;
    int64_t rows = 0;
    auto ds = open_file(dir, inch_mark_csv(6u << 20, quoted_line_feeds, &rows));
    ASSERT_TRUE(ds);
    EXPECT_EQ(ds->format.quoted, quoted_line_feeds);
    ASSERT_TRUE(wait_done(*ds->store));
    EXPECT_FALSE(ds->store->has_error()) << ds->store->error_text().value_or("");
    const CsvBackgroundKind kind = ds->background->diagnostics_copy().background_kind;
    EXPECT_EQ(kind, quoted_line_feeds ? CsvBackgroundKind::ParallelQuoteAware : CsvBackgroundKind::ParallelChunks);
    const auto stored = store_rows(*ds->store);
    ASSERT_EQ(stored.size(), static_cast<size_t>(rows));
    for (int64_t i = 0; i < rows; i += 1013) ASSERT_EQ(stored[static_cast<size_t>(i)].at(0), std::to_string(i));
    EXPECT_EQ(csv_row_index_rows(*ds), std::optional<uint64_t>(rows));
    EXPECT_EQ(ds->row_count.load(), static_cast<uint64_t>(rows));
    EXPECT_EQ(ds->store->total_rows(), static_cast<uint64_t>(rows));
    EXPECT_EQ(index_rows(*ds, 4999), stored);
    EXPECT_EQ(index_is_quote_aware(*ds), quoted_line_feeds);
  }
}

// Bodies longer than the probe's window whose rows only a quote-aware read
// finds: the open builds the plain index, and the background check puts the
// quote-aware one in its place.
struct PastTheWindowCase {
  const char* label;
  std::string tail;       // after 17 MiB of plain rows with ids from 0
  int64_t tail_rows;      // the rows the tail holds
  std::string last_id;    // the id of the last row
  bool rebuilt;           // whether the plain index was wrong
};

TEST(CsvQuotes, QuotedLineFeedPastTheProbeIsFoundInTheBackground) {
  std::string head = "id,text\n";
  int64_t id = 0;
  while (head.size() < (17u << 20)) head += std::to_string(id++) + ",plain text of the row\n";
  const int64_t head_rows = id;
  std::string after;
  for (int64_t i = 0; i < 1000; ++i) after += std::to_string(head_rows + 1 + i) + ",after\n";
  const std::string last = std::to_string(head_rows + 1000);
  const PastTheWindowCase cases[] = {
      {"quoted line feed", std::to_string(head_rows) + ",\"two\nlines\"\n" + after, 1001, last, true},
      {"quoted carriage return", std::to_string(head_rows) + ",\"two\rlines\"\n" + after, 1001, last, true},
      {"inch marks only", std::to_string(head_rows) + ",12\" pipe\n" + after, 1001, last, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    testing::internal::CaptureStderr();
    auto ds = open_file(dir, head + c.tail);
    ASSERT_TRUE(ds);
    EXPECT_FALSE(ds->format.quoted) << "the probe does not reach the quoted field";
    // Tiles read while the check may still run read one index or the other
    // (none touches the quoted field: that would rebuild the index itself).
    for (const int64_t r : {int64_t{10}, head_rows / 2, head_rows + 300, head_rows + 900}) {
      EXPECT_TRUE(fetch_csv_tile(*ds, TileRequest{static_cast<uint64_t>(r), 2, 0, 2, 100}).ok());
    }
    ASSERT_TRUE(wait_settled(*ds));
    const std::string log = testing::internal::GetCapturedStderr();
    const uint64_t rows = static_cast<uint64_t>(head_rows + c.tail_rows);
    EXPECT_EQ(csv_row_index_rows(*ds), std::optional<uint64_t>(rows));
    EXPECT_EQ(index_is_quote_aware(*ds), c.rebuilt);
    EXPECT_EQ(log.find("[csv-index] rebuilt quote-aware row index: " + std::to_string(rows) +
                       " rows (line feeds inside quotes past the first 16 MiB)") != std::string::npos,
              c.rebuilt)
        << log;
    // Tiles far after the quoted field, none touching it.
    auto tile = fetch_csv_tile(*ds, TileRequest{rows - 3, 3, 0, 2, 100});
    ASSERT_TRUE(tile.ok()) << tile.error().message();
    EXPECT_EQ(tile->total_rows, rows);
    const auto tail = batch_rows(*tile->batch);
    ASSERT_EQ(tail.size(), 3u);
    EXPECT_EQ(tail[2], (TextRow{c.last_id, "after"}));
    auto middle = fetch_csv_tile(*ds, TileRequest{static_cast<uint64_t>(head_rows) + 500, 1, 0, 1, 100});
    ASSERT_TRUE(middle.ok()) << middle.error().message();
    EXPECT_EQ(batch_rows(*middle->batch).at(0).at(0), std::to_string(head_rows + 500));
    ASSERT_TRUE(wait_done(*ds->store));
    EXPECT_EQ(ds->store->total_rows(), rows);
  }
}

// A quoted field that opens inside the window and never closes: no quote
// lies past the window, and no line feed inside the field before its end
// (the probe finds nothing), but its line feeds past the window are no row
// boundaries.
TEST(CsvQuotes, FieldOpenAtTheWindowsEndIsFoundInTheBackground) {
  std::string text = "id,text\n";
  int64_t id = 0;
  while (text.size() < (16u << 20) - 100) text += std::to_string(id++) + ",plain text of the row\n";
  text += std::to_string(id++) + ",\"never closed";
  text.resize((16u << 20) + 10, ' ');
  while (text.size() < (17u << 20)) text += " and on\n";
  TempDir dir;
  auto ds = open_file(dir, text);
  ASSERT_TRUE(ds);
  EXPECT_FALSE(ds->format.quoted);
  ASSERT_TRUE(wait_settled(*ds));
  EXPECT_EQ(csv_row_index_rows(*ds), std::optional<uint64_t>(id));
  auto tile = fetch_csv_tile(*ds, TileRequest{static_cast<uint64_t>(id) - 2, 5, 0, 1, 100});
  ASSERT_TRUE(tile.ok()) << tile.error().message();
  const auto rows = batch_rows(*tile->batch);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].at(0), std::to_string(id - 1));
}

// The check itself: it replaces only the index it was started for, never a
// released or a newer one, and gives up when the dataset is released.
TEST(CsvQuotes, CheckReplacesOnlyTheIndexItChecked) {
  const std::string text = std::string(17u << 20, 'x') + "\n1,\"a\nb\"\n2,c\n";
  auto buffer = std::make_shared<arrow::Buffer>(text);
  CsvBody body;
  body.buffer = buffer;
  CsvFormat format;
  format.header = true;
  const std::vector<uint64_t> plain = build_csv_row_index_parallel(text, first_data_row(text, true, kPlainRows));
  const std::vector<uint64_t> quoted = build_csv_row_index_quoted(text, first_data_row(text, true, quoted_rows(',')), ',');
  ASSERT_NE(plain, quoted);

  enum class Before { kNothing, kCleared, kReplaced, kCancelled };
  for (const Before before : {Before::kNothing, Before::kCleared, Before::kReplaced, Before::kCancelled}) {
    SCOPED_TRACE(static_cast<int>(before));
    RowIndex index;
    index.format = format;
    index.format.header = false;
    index.body = body;
    index.offsets = plain;
    index.rows = plain.size() - 1;
    auto slot = std::make_shared<RowIndexSlot>();
    const uint64_t generation = publish_csv_row_index(*slot, index, true);
    ASSERT_NE(generation, 0u);
    PlainIndexCheck check;
    check.body = body;
    check.format = format;
    check.slot = slot;
    check.store = RowStore::create(arrow::schema({}), 0);
    check.state = std::make_shared<CsvBackgroundState>();
    check.generation = generation;
    check.last_quote = text.rfind('"');
    if (before == Before::kCleared) clear_csv_row_index(*slot);
    if (before == Before::kReplaced) {
      ASSERT_NE(publish_csv_row_index(*slot, index, true), generation);
    }
    if (before == Before::kCancelled) check.state->cancel();
    check_plain_csv_row_index(check);
    EXPECT_TRUE(check.state->row_index_settled.load());
    auto r = slot->read();
    switch (before) {
      case Before::kNothing:
        ASSERT_TRUE(r->has_value());
        EXPECT_EQ((*r)->offsets, quoted);
        EXPECT_EQ((*r)->rows, quoted.size() - 1);
        EXPECT_TRUE((*r)->quote_aware);
        EXPECT_NE((*r)->generation, generation);
        break;
      case Before::kCleared:
        EXPECT_FALSE(r->has_value());
        break;
      case Before::kReplaced:
      case Before::kCancelled:
        ASSERT_TRUE(r->has_value());
        EXPECT_EQ((*r)->offsets, plain);
        EXPECT_FALSE((*r)->quote_aware);
        break;
    }
  }
}

}  // namespace
}  // namespace zelk
