// The NDJSON full load: every row in file order whatever the number of
// decoding threads, its errors, and its end when the dataset is released.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ndjson/fixtures.h"
#include "util/thread.h"

namespace zelk {
namespace {

using namespace ndjsonfix;

std::shared_ptr<NdjsonDataset> open_text(const TempDir& dir, const std::string& text, const char* preview = "100") {
  const fs::path path = dir.path() / "f.json";
  write_bytes(path, text);
  EnvGuard env;
  env.set("ZELK_NDJSON_PREVIEW_ROWS", preview);
  auto ds = open_ndjson_dataset(path);
  EXPECT_TRUE(ds.ok()) << ds.error().message();
  return ds.ok() ? *ds : nullptr;
}

NdjsonLoadJob job_of(const NdjsonDataset& ds, uint64_t workers) {
  return NdjsonLoadJob{ds.row_index_slot, ds.cancel, ds.store, ds.schema, ds.preview_end, workers};
}

TEST(NdjsonLoad, EveryRowInFileOrderWithAnyNumberOfWorkers) {
  TempDir dir;
  // 8,192-row chunks: some rows run on over a line that starts with a space,
  // which the row rule joins to the row before it (a row is its first value).
  std::string text;
  std::string rows_only;
  for (int i = 0; i < 30000; ++i) {
    const std::string line =
        "{\"id\":" + std::to_string(i) + ",\"s\":\"" + std::string(static_cast<size_t>(i % 13), 'z') + "\"}\n";
    text += line;
    rows_only += line;
    if (i % 5000 == 3) text += " {\"id\":-1,\"s\":\"cont\"}\n";
  }
  const auto reference = reference_rows(rows_only, open_text(dir, text)->schema);
  ASSERT_EQ(reference.size(), 30000u);
  for (const uint64_t workers : {1u, 3u, 8u}) {
    SCOPED_TRACE(workers);
    auto ds = open_text(dir, text);
    ASSERT_TRUE(ds);
    EXPECT_EQ(ndjson_row_index_rows(*ds), std::optional<uint64_t>(30000));
    materialize_ndjson(job_of(*ds, workers));
    ASSERT_TRUE(ds->store->is_done());
    ASSERT_FALSE(ds->store->has_error()) << ds->store->error_text().value_or("");
    EXPECT_EQ(store_rows(*ds->store), reference);
    EXPECT_EQ(ds->store->total_rows(), 30000u);
    EXPECT_EQ(index_rows(*ds, 4096), reference);
  }
}

TEST(NdjsonLoad, PreviewEndingInsideARowLosesNothing) {
  TempDir dir;
  // Line 3 starts with a space: it belongs to row 2 by the row rule (a row
  // being its first value), also when the two-line preview ends before it.
  const std::string text = "{\"a\":1}\n{\"a\":2}\n {\"a\":3}\n{\"a\":4}\n";
  for (const char* preview : {"1", "2", "3", "9"}) {
    SCOPED_TRACE(preview);
    auto ds = open_text(dir, text, preview);
    ASSERT_TRUE(ds);
    EXPECT_EQ(ndjson_row_index_rows(*ds), std::optional<uint64_t>(3));
    materialize_ndjson(job_of(*ds, 2));
    ASSERT_TRUE(ds->store->is_done());
    ASSERT_FALSE(ds->store->has_error()) << ds->store->error_text().value_or("");
    EXPECT_EQ(store_rows(*ds->store), (std::vector<TextRow>{{"1"}, {"2"}, {"4"}}));
    EXPECT_EQ(index_rows(*ds, 1), store_rows(*ds->store));
  }
  // The preview ends inside the last row.
  auto ds = open_text(dir, "{\"a\":1}\n{\"a\":2}\n {\"a\":3}\n", "2");
  ASSERT_TRUE(ds);
  materialize_ndjson(job_of(*ds, 2));
  EXPECT_EQ(store_rows(*ds->store), (std::vector<TextRow>{{"1"}, {"2"}}));
  EXPECT_EQ(index_rows(*ds, 2), store_rows(*ds->store));
}

TEST(NdjsonLoad, DecodeErrorPastThePreviewFailsTheLoadWithItsText) {
  TempDir dir;
  auto ds = open_text(dir, sample_lines(20000) + "{\"id\":1,\"name\":2}\n" + sample_lines(10));
  ASSERT_TRUE(ds);
  ::testing::internal::CaptureStderr();
  materialize_ndjson(job_of(*ds, 4));
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ds->store->is_done());
  ASSERT_TRUE(ds->store->has_error());
  const std::string text = ds->store->error_text().value_or("");
  EXPECT_EQ(text.rfind("NDJSON materialization failed: ", 0), 0u) << text;
  EXPECT_NE(text.find("changed from string to number"), std::string::npos) << text;
  EXPECT_NE(err.find("[ndjson] materialization error: "), std::string::npos) << err;
  // The chunks before the bad one were appended.
  EXPECT_EQ(ds->store->loaded_rows(), 100u + 16384u);
  // Tiles keep coming from the index.
  auto tile = fetch_ndjson_tile(*ds, TileRequest{19990, 5, 0, 1, 64});
  ASSERT_TRUE(tile.ok()) << tile.error().message();
  EXPECT_EQ(tile->batch->num_rows(), 5);
}

TEST(NdjsonLoad, TruncatedLastLineFailsTheLoadNotTheOpen) {
  TempDir dir;
  auto ds = open_text(dir, sample_lines(3000) + "{\"id\":3000,\"na");
  ASSERT_TRUE(ds);
  EXPECT_EQ(ndjson_row_index_rows(*ds), std::optional<uint64_t>(3001));
  testing::internal::CaptureStderr();
  materialize_ndjson(job_of(*ds, 2));
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ds->store->has_error());
  EXPECT_EQ(ds->store->error_text().value_or("").rfind("NDJSON materialization failed: ", 0), 0u);
}

TEST(NdjsonLoad, CancelledLoadStopsAndLeavesTheStoreUnfinished) {
  TempDir dir;
  auto ds = open_text(dir, sample_lines(50000));
  ASSERT_TRUE(ds);
  // Released before the load starts: nothing is appended, and the store does
  // not claim the preview is the whole file.
  cancel(ds->cancel);
  materialize_ndjson(job_of(*ds, 4));
  EXPECT_FALSE(ds->store->is_done());
  EXPECT_EQ(ds->store->loaded_rows(), 100u);

  // Released while waiting for the index: the wait ends.
  auto waiting = std::make_shared<NdjsonDataset>();
  waiting->schema = ds->schema;
  waiting->store = RowStore::create(ds->schema, 0);
  cancel(waiting->cancel);
  materialize_ndjson(job_of(*waiting, 2));
  EXPECT_FALSE(waiting->store->is_done());
}

TEST(NdjsonLoad, ReleasingTheDatasetStopsARunningLoad) {
  TempDir dir;
  auto ds = open_text(dir, sample_lines(200000));
  ASSERT_TRUE(ds);
  const NdjsonLoadJob job = job_of(*ds, 2);
  // A tile held in flight keeps the workers waiting, so the load is still
  // running when the dataset goes.
  set_tile_yield_limit(std::chrono::milliseconds(20));
  std::thread load([job] { materialize_ndjson(job); });
  {
    const TileInFlight tile;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ds.reset();  // the last handle: its release cancels the load
  }
  load.join();
  EXPECT_FALSE(job.store->is_done());
  EXPECT_LT(job.store->loaded_rows(), 200000u);
}

TEST(NdjsonLoad, EmptyIndexEndsTheLoadAtOnce) {
  auto ds = std::make_shared<NdjsonDataset>();
  ds->schema = arrow::schema({arrow::field("a", arrow::int64())});
  ds->store = RowStore::create(ds->schema, 0);
  *ds->row_index_slot->write() = build_ndjson_row_index(arrow::Buffer::FromString("  \n"));
  materialize_ndjson(job_of(*ds, 2));
  EXPECT_TRUE(ds->store->is_done());
  EXPECT_FALSE(ds->store->has_error());
}

}  // namespace
}  // namespace zelk
