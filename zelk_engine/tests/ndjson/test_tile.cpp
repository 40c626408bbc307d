// NDJSON tiles through the row index against one reference decode of the
// whole file, and the engine's choice between the store and the index.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/dataset_kinds.h"
#include "ndjson/fixtures.h"
#include "util/mmap.h"
#include "zelk/engine.h"

namespace zelk {
namespace {

using namespace ndjsonfix;

// Cuts the expected cells for rows r0 to r0 + n and columns c0 up to but not including c1. Rows
// are clipped at the end of the file, so 4990 + 50 gives ten of 5,000. Columns are not clipped:
// the caller must keep c1 within the row width.
std::vector<TextRow> window(const std::vector<TextRow>& rows, uint64_t r0, uint64_t n, uint64_t c0, uint64_t c1) {
  std::vector<TextRow> out;
  for (uint64_t r = r0; r < std::min<uint64_t>(r0 + n, rows.size()); ++r) {
    out.emplace_back(rows[r].begin() + static_cast<int64_t>(c0), rows[r].begin() + static_cast<int64_t>(c1));
  }
  return out;
}

TEST(NdjsonTile, WindowsMatchTheReferenceDecode) {
  TempDir dir;
  const fs::path path = dir.path() / "f.json";
  // Blank lines, CRLF and a key missing now and then, past the preview.
  std::string text = "\n";
  // The divisors 4, 7 and 11 share no factor, so missing keys, CRLF ends and blank lines meet in
  // changing combinations. Row 5, for instance, has no "v", since 5 % 4 is 1. Blank lines move the
  // byte offsets but must not move the row numbers.
  for (int i = 0; i < 5000; ++i) {
    text += "{\"id\":" + std::to_string(i) + ",\"name\":\"n" + std::to_string(i) + "\"";
    if (i % 4 != 1) text += ",\"v\":" + std::to_string(i * 3);
    text += i % 7 == 0 ? "}\r\n" : "}\n";
    if (i % 11 == 0) text += "\n";
  }
  write_bytes(path, text);
  EnvGuard env;
  env.set("ZELK_NDJSON_PREVIEW_ROWS", "50");
  auto ds = open_ndjson_dataset(path);
  ASSERT_TRUE(ds.ok()) << ds.error().message();
  const auto reference = reference_rows(text, (*ds)->schema);
  ASSERT_EQ(reference.size(), 5000u);
  ASSERT_EQ(ndjson_row_index_rows(**ds), std::optional<uint64_t>(5000));
  struct Window {
    uint64_t r0, n, c0, cn;
  };
  for (const Window w : {Window{0, 10, 0, 3}, Window{45, 20, 1, 2}, Window{2500, 100, 2, 5}, Window{4990, 50, 0, 1},
                         Window{4999, 1, 0, 100}, Window{777, 333, 1, 1}}) {
    SCOPED_TRACE(testing::Message() << w.r0 << "+" << w.n << " cols " << w.c0 << "+" << w.cn);
    auto tile = fetch_ndjson_tile(**ds, TileRequest{w.r0, w.n, w.c0, w.cn, 64});
    ASSERT_TRUE(tile.ok()) << tile.error().message();
    // The file has three columns, and a request reaching past them is cut, not refused: columns 2
    // + 5 become just column 2, and 0 + 100 become all three.
    const uint64_t c1 = std::min<uint64_t>(w.c0 + w.cn, 3);
    EXPECT_EQ(batch_rows(*tile->batch), window(reference, w.r0, w.n, w.c0, c1));
    EXPECT_EQ(tile->total_rows, 5000u);
    EXPECT_EQ(tile->row_start, w.r0);
    EXPECT_EQ(tile->col_start, w.c0);
    EXPECT_EQ(tile->batch->num_columns(), static_cast<int>(c1 - w.c0));
  }
  // Past the end, or past the last column: empty batches of the tile schema.
  for (const Window w : {Window{5000, 10, 0, 3}, Window{10, 10, 3, 2}, Window{10, 0, 0, 3}}) {
    auto tile = fetch_ndjson_tile(**ds, TileRequest{w.r0, w.n, w.c0, w.cn, 64});
    ASSERT_TRUE(tile.ok()) << tile.error().message();
    EXPECT_EQ(tile->batch->num_rows(), 0);
  }
}

// The row numbers are 0 to 1099 good, 1100 with text as its id, 1101 to 1200 good, and 1201 cut
// off in the middle of the object: 1,202 in all. The index counts the two bad rows as well,
// because it does not decode them.
TEST(NdjsonTile, DecodeErrorOfARowFailsItsTilesOnly) {
  TempDir dir;
  const fs::path path = dir.path() / "f.json";
  // The bad rows lie past the lines the schema is inferred from.
  std::string text = sample_lines(1100) + "{\"id\":\"text\"}\n" + sample_lines(100, 1101) + "{\"id\":7";
  write_bytes(path, text);
  EnvGuard env;
  env.set("ZELK_NDJSON_PREVIEW_ROWS", "10");
  auto ds = open_ndjson_dataset(path);
  ASSERT_TRUE(ds.ok()) << ds.error().message();
  ASSERT_EQ(ndjson_row_index_rows(**ds), std::optional<uint64_t>(1202));
  // These two tiles end right before the bad row and start right after it. They fail if a tile
  // decodes even one row beyond its own range.
  EXPECT_TRUE(fetch_ndjson_tile(**ds, TileRequest{0, 1100, 0, 4, 64}).ok());
  EXPECT_TRUE(fetch_ndjson_tile(**ds, TileRequest{1101, 100, 0, 4, 64}).ok());
  // Rows 1095 to 1104 include the bad row 1100. The whole tile fails with the decoder's message;
  // the good rows around it are not returned in part.
  auto bad = fetch_ndjson_tile(**ds, TileRequest{1095, 10, 0, 4, 64});
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().message().find("changed from number to string"), std::string::npos) << bad.error().message();
  auto truncated = fetch_ndjson_tile(**ds, TileRequest{1201, 1, 0, 4, 64});
  ASSERT_FALSE(truncated.ok());
}

// Follows one dataset through its stages: tiles through the index while the store has only the
// preview, then the full load, then tiles from the store with the index let go. Totals must stay
// at 20,000 across each change.
TEST(NdjsonTile, EngineServesTheStoreOnceCompleteAndReleasesTheIndex) {
  TempDir dir;
  const fs::path path = dir.path() / "f.json";
  const std::string text = sample_lines(20000);
  write_bytes(path, text);
  EnvGuard env;
  env.set("ZELK_NDJSON_PREVIEW_ROWS", "100");
  auto e = Engine::create();
  auto opened = e->try_format_open(path, FileFormat::Json, OpenOptions{}, e->csv_upgrade_slot());
  ASSERT_TRUE(opened.ok()) << opened.error().chain();
  EXPECT_EQ(opened->row_count, 20000u);
  ASSERT_EQ(opened->dataset->backend(), DatasetBackend::Ndjson);
  e->set_dataset(opened->dataset);
  const auto ds = opened->dataset->as<NdjsonDataset>();

  // Before the load: rows past the preview come through the index.
  auto tile = e->fetch_tile(TileRequest{15000, 3, 0, 1, 64});
  ASSERT_TRUE(tile.ok()) << tile.error().message();
  EXPECT_EQ(batch_rows(*tile->batch), (std::vector<TextRow>{{"15000"}, {"15001"}, {"15002"}}));
  auto st = e->load_state();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->total_rows, 20000u);
  // The two flags differ here: the index already gives the final total, so done is true, but the
  // store holds just 100 rows, so complete stays false until the load has ended.
  EXPECT_TRUE(st->done);
  EXPECT_FALSE(st->complete);

  e->ensure_materialized();
  // The load runs in the background, so the store is checked only after this wait.
  ASSERT_TRUE(wait_done(*ds->store));
  ASSERT_FALSE(ds->store->has_error()) << ds->store->error_text().value_or("");
  EXPECT_EQ(ds->store->loaded_rows(), 20000u);
  st = e->load_state();
  EXPECT_TRUE(st->complete);
  EXPECT_EQ(st->total_rows, 20000u);
  // Finishing the load does not drop the index by itself. It is still there at this point and is
  // gone after the next tile fetch, so the order of these checks matters.
  EXPECT_TRUE(ndjson_row_index_ready(*ds));
  tile = e->fetch_tile(TileRequest{19998, 5, 0, 4, 64});
  ASSERT_TRUE(tile.ok()) << tile.error().message();
  // Five rows were asked for from row 19998, and only 19998 and 19999 exist.
  EXPECT_EQ(tile->batch->num_rows(), 2);
  EXPECT_FALSE(ndjson_row_index_ready(*ds)) << "the index is released once the store holds the file";
  st = e->load_state();
  EXPECT_TRUE(st->complete);
  EXPECT_EQ(st->total_rows, 20000u);
  // With the index gone, the count has to come from somewhere else, and must not fall back to an
  // estimate or to nothing.
  EXPECT_EQ(current_row_count(*e), std::optional<uint64_t>(20000));
  EXPECT_EQ(store_rows(*ds->store), reference_rows(text, ds->schema));
}

// The first fetch shows that the request is good, so the failure of the same request afterwards is
// due to the rewrite alone. The change must be noticed before the mapping is read: on POSIX
// systems, touching mapped pages past the new end of a file raises SIGBUS.
TEST(NdjsonTile, FileChangedUnderTheDatasetIsNotRead) {
  TempDir dir;
  const fs::path path = dir.path() / "f.json";
  write_bytes(path, sample_lines(5000));
  EnvGuard env;
  env.set("ZELK_NDJSON_PREVIEW_ROWS", "10");
  auto e = Engine::create();
  auto opened = e->try_format_open(path, FileFormat::Json, OpenOptions{}, e->csv_upgrade_slot());
  ASSERT_TRUE(opened.ok()) << opened.error().chain();
  e->set_dataset(opened->dataset);
  ASSERT_TRUE(e->fetch_tile(TileRequest{4000, 5, 0, 2, 64}).ok());
  write_bytes(path, sample_lines(10));  // shorter: the mapping's tail is gone
  auto tile = e->fetch_tile(TileRequest{4000, 5, 0, 2, 64});
  ASSERT_FALSE(tile.ok());
  EXPECT_EQ(tile.error().message(), std::string(kFileChangedText));
}

// Two ways lead to DuckDB. A file starting with an array goes there directly, without a message,
// while a type conflict is found by the native reader, which logs its failure first. The log tells
// them apart, as backend and row count are the same for both.
TEST(NdjsonTile, JsonOpenRoutes) {
  TempDir dir;
  struct Route {
    const char* name;
    std::string text;
    DatasetBackend backend;
  };
  for (const Route& r : {Route{"object.json", "{\"a\":1}\n{\"a\":2}\n", DatasetBackend::Ndjson},
                         Route{"array.json", "  [{\"a\":1},{\"a\":2}]", DatasetBackend::DuckDb},
                         Route{"conflict.json", "{\"a\":1}\n{\"a\":\"x\"}\n", DatasetBackend::DuckDb}}) {
    SCOPED_TRACE(r.name);
    const fs::path path = dir.path() / r.name;
    write_bytes(path, r.text);
    auto e = Engine::create();
    ::testing::internal::CaptureStderr();
    auto opened = e->try_format_open(path, FileFormat::Json, OpenOptions{}, e->csv_upgrade_slot());
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(opened.ok()) << opened.error().chain();
    EXPECT_EQ(opened->dataset->backend(), r.backend);
    EXPECT_EQ(opened->row_count, 2u);
    const bool fell_back = err.find("[ndjson] native reader failed: ") != std::string::npos;
    EXPECT_EQ(fell_back, std::string(r.name) == "conflict.json") << err;
  }
  // Blank files go to the native reader, which refuses them, and then to DuckDB.
  for (const std::string& text : {std::string(), std::string("\n  \r\n")}) {
    const fs::path path = dir.path() / "blank.json";
    write_bytes(path, text);
    auto e = Engine::create();
    ::testing::internal::CaptureStderr();
    auto opened = e->try_format_open(path, FileFormat::Json, OpenOptions{}, e->csv_upgrade_slot());
    const std::string err = ::testing::internal::GetCapturedStderr();
    const char* native = text.empty() ? "NDJSON file is empty" : "NDJSON file contains only whitespace";
    EXPECT_NE(err.find(std::string("[ndjson] native reader failed: ") + native + "; falling back to DuckDB\n"),
              std::string::npos)
        << err;
    // Whether DuckDB opens a blank file is left open. The test fixes only the logged refusal and,
    // if the open succeeds, the backend.
    if (opened.ok()) {
      EXPECT_EQ(opened->dataset->backend(), DatasetBackend::DuckDb);
    }
  }
}

}  // namespace
}  // namespace zelk
