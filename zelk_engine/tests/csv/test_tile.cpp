// Tiles through the CSV row index: windows, projections, cell cuts, the
// edges of the index, and a plain index that a line feed inside quotes past
// the open's probe made wrong.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "csv/reader.h"
#include "engine/dataset_kinds.h"
#include "support/csv_fixtures.h"
#include "zelk/engine.h"

namespace zelk {
namespace {

using namespace csvfix;

std::shared_ptr<CsvDataset> open_file(const TempDir& dir, const std::string& bytes, const char* name = "t.csv") {
  const fs::path path = dir.path() / name;
  write_bytes(path, bytes);
  auto ds = open_csv_dataset(path, false, true);
  EXPECT_TRUE(ds.ok()) << (ds.ok() ? "" : ds.error().message());
  return ds.ok() ? *ds : nullptr;
}

TEST(CsvTile, WindowsOfTheIndex) {
  TempDir dir;
  std::string text = "id,name,note\n";
  for (int i = 0; i < 1000; ++i) text += std::to_string(i) + ",n" + std::to_string(i) + ",\"caf\xC3\xA9 " + std::to_string(i) + "\"\n";
  auto ds = open_file(dir, text);
  ASSERT_TRUE(ds);
  struct Case {
    const char* label;
    TileRequest req;
    uint64_t rows, cols, first_col;
    std::vector<TextRow> head;  // first rows expected
  };
  const Case cases[] = {
      {"middle", {500, 3, 0, 3, 100}, 3, 3, 0, {{"500", "n500", "caf\xC3\xA9 500"}}},
      {"projection", {10, 2, 1, 1, 100}, 2, 1, 1, {{"n10"}, {"n11"}}},
      {"past the end is cut", {998, 10, 0, 1, 100}, 2, 1, 0, {{"998"}, {"999"}}},
      {"beyond the rows", {5000, 10, 0, 3, 100}, 0, 3, 0, {}},
      {"beyond the columns", {0, 10, 7, 3, 100}, 0, 0, 3, {}},
      {"cell cut before a multi-byte character", {0, 1, 2, 1, 4}, 1, 1, 2, {{"caf"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto tile = fetch_csv_tile(*ds, c.req);
    ASSERT_TRUE(tile.ok()) << tile.error().message();
    EXPECT_EQ(tile->batch->num_rows(), static_cast<int64_t>(c.rows));
    EXPECT_EQ(tile->batch->num_columns(), static_cast<int>(c.cols));
    EXPECT_EQ(tile->col_start, c.first_col);
    EXPECT_EQ(tile->total_rows, 1000u);
    EXPECT_EQ(tile->row_start, c.req.row_start);
    auto rows = batch_rows(*tile->batch);
    for (size_t i = 0; i < c.head.size(); ++i) EXPECT_EQ(rows.at(i), c.head[i]);
  }
}

TEST(CsvTile, NoIndexAnswersNotReady) {
  TempDir dir;
  auto ds = open_file(dir, "a\n1\n");
  ASSERT_TRUE(ds);
  clear_csv_row_index(*ds->row_index_slot);
  EXPECT_FALSE(csv_row_index_ready(*ds));
  auto tile = fetch_csv_tile(*ds, TileRequest{0, 1, 0, 1, 10});
  ASSERT_FALSE(tile.ok());
  EXPECT_EQ(tile.error().message(), "row index not ready");
}

TEST(CsvTile, WideRowsAreNotIndexedUnlessOversized) {
  RowIndexSlot slot;
  RowIndex index;
  auto bytes = std::make_shared<arrow::Buffer>(std::string(200000, 'x'));
  index.body.buffer = bytes;
  index.offsets = {0, 100000, 200000};
  index.rows = 2;
  publish_csv_row_index(slot, index, false);
  EXPECT_FALSE(slot.read()->has_value());
  publish_csv_row_index(slot, index, true);
  EXPECT_TRUE(slot.read()->has_value());
}

// A line feed inside quotes past the first 16 MiB: the open's probe did not
// see it, so the index was built by line feeds alone. A tile that reads the
// broken row finds the disagreement and the index is rebuilt with quote
// tracking; every row reads right afterwards.
TEST(CsvTile, QuotedLineFeedPastTheProbeRebuildsTheIndex) {
  TempDir dir;
  std::string text = "id,text\n";
  int id = 0;
  while (text.size() < (17u << 20)) text += std::to_string(id++) + ",plain text of the row\n";
  const int broken = id;
  text += std::to_string(id++) + ",\"two\nlines\"\n";
  for (int i = 0; i < 1000; ++i) text += std::to_string(id++) + ",after\n";
  auto ds = open_file(dir, text);
  ASSERT_TRUE(ds);
  ASSERT_TRUE(csv_row_index_ready(*ds));
  auto tile = fetch_csv_tile(*ds, TileRequest{static_cast<uint64_t>(broken) - 1, 5, 0, 2, 100});
  ASSERT_TRUE(tile.ok()) << tile.error().message();
  auto rows = batch_rows(*tile->batch);
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[1], (TextRow{std::to_string(broken), "two\nlines"}));
  EXPECT_EQ(rows[2], (TextRow{std::to_string(broken + 1), "after"}));
  EXPECT_EQ(csv_row_index_rows(*ds), std::optional<uint64_t>(id));
  auto last = fetch_csv_tile(*ds, TileRequest{static_cast<uint64_t>(id) - 1, 1, 0, 1, 100});
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(batch_rows(*last->batch).at(0).at(0), std::to_string(id - 1));
}

// A tile that disagrees with the index rebuilds it, but a load that has
// completed keeps its own count: the store's total stays the rows it holds.
// (A row that starts with a byte-order mark is one such disagreement: the
// parser drops the mark at the start of every slice it reads, here the whole
// row.)
TEST(CsvTile, RebuildAfterACompleteLoadKeepsTheStoresCount) {
  TempDir dir;
  auto ds = open_file(dir, "a|b\r\xEF\xBB\xBF");
  ASSERT_TRUE(ds);
  ASSERT_TRUE(wait_done(*ds->store));
  ASSERT_FALSE(ds->store->has_error());
  const uint64_t loaded = ds->store->loaded_rows();
  EXPECT_EQ(ds->store->total_rows(), loaded);
  EXPECT_EQ(csv_row_index_rows(*ds), std::optional<uint64_t>(1));
  (void)fetch_csv_tile(*ds, TileRequest{0, 1, 0, 2, 100});
  EXPECT_EQ(ds->store->total_rows(), loaded);
  EXPECT_EQ(ds->store->loaded_rows(), loaded);
}

TEST(CsvTile, EngineServesFromStoreOnceCompleteAndReleasesTheIndex) {
  TempDir dir;
  std::string text = "id\n";
  for (int i = 0; i < 5000; ++i) text += std::to_string(i) + "\n";
  const fs::path path = dir.path() / "e.csv";
  write_bytes(path, text);
  auto engine = Engine::create();
  OpenOptions options;
  auto opened = engine->open_with_fallback(path, FallbackOpenOptions{options, false, false});
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  auto ds = engine->dataset()->as<CsvDataset>();
  ASSERT_TRUE(ds);
  // The index counts the rows exactly while the load runs.
  EXPECT_EQ(current_row_count(*engine), std::optional<uint64_t>(5000));
  ASSERT_TRUE(wait_done(*ds->store));
  auto tile = engine->fetch_tile(TileRequest{4990, 20, 0, 1, 50});
  ASSERT_TRUE(tile.ok()) << tile.error().message();
  EXPECT_EQ(tile->batch->num_rows(), 10);
  EXPECT_FALSE(csv_row_index_ready(*ds));
  const LoadState st = engine->load_state().value();
  EXPECT_TRUE(st.complete);
  EXPECT_EQ(st.total_rows, 5000u);
}

}  // namespace
}  // namespace zelk
