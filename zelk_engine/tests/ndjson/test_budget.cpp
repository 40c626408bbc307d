// The materialisation budget and the NDJSON reader: an oversized file keeps
// its preview and is served through the index; a load that outgrows the
// budget stops with its message. The budget is read once per process, so
// these cases live in a program of their own (CTest runs every case in its
// own process).
#include <string>

#include <gtest/gtest.h>

#include "engine/dataset_kinds.h"
#include "ndjson/fixtures.h"
#include "store/materialize.h"
#include "zelk/engine.h"

namespace zelk {
namespace {

using namespace ndjsonfix;

TEST(NdjsonBudget, OversizedFileKeepsItsPreviewAndIsServedByTheIndex) {
  EnvGuard env;
  ASSERT_TRUE(set_budget(env, 64u << 10));
  env.set("ZELK_NDJSON_PREVIEW_ROWS", "100");
  TempDir dir;
  const fs::path path = dir.path() / "o.json";
  write_bytes(path, sample_lines(10000));
  for (const char* sync_limit : {"536870912", "0"}) {
    SCOPED_TRACE(sync_limit);
    env.set("ZELK_NDJSON_SYNC_ROW_INDEX_MAX_BYTES", sync_limit);
    auto e = Engine::create();
    testing::internal::CaptureStderr();
    auto opened = e->try_format_open(path, FileFormat::Json, OpenOptions{}, e->csv_upgrade_slot());
    ASSERT_TRUE(opened.ok()) << opened.error().chain();
    const auto ds = opened->dataset->as<NdjsonDataset>();
    ASSERT_TRUE(ds);
    ASSERT_TRUE(wait_index(*ds));
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(ds->oversized);
    e->set_dataset(opened->dataset);
    EXPECT_TRUE(ds->store->is_done());
    EXPECT_FALSE(ds->store->has_error());
    EXPECT_EQ(ds->store->loaded_rows(), 100u);
    EXPECT_EQ(ds->store->total_rows(), 10000u);
    e->ensure_materialized();  // no full load for an oversized file
    EXPECT_FALSE(ds->materialize_started->load());
    const auto st = e->load_state();
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->total_rows, 10000u);
    EXPECT_TRUE(st->done);
    EXPECT_FALSE(st->complete);
    auto tile = e->fetch_tile(TileRequest{9998, 10, 0, 1, 64});
    ASSERT_TRUE(tile.ok()) << tile.error().message();
    EXPECT_EQ(batch_rows(*tile->batch), (std::vector<TextRow>{{"9998"}, {"9999"}}));
    EXPECT_TRUE(ndjson_row_index_ready(*ds)) << "an oversized file's index is never released";
  }
}

TEST(NdjsonBudget, LoadStopsAtTheBudgetWithItsMessage) {
  EnvGuard env;
  // The file fits the budget, its decoded columns do not.
  ASSERT_TRUE(set_budget(env, 1u << 20));
  TempDir dir;
  const fs::path path = dir.path() / "b.json";
  std::string text;
  // About 40 bytes a line, 48 bytes of int64 cells a row.
  for (int i = 0; text.size() < (1000u << 10); ++i) {
    text += "{\"a\":1,\"b\":2,\"c\":3,\"d\":4,\"e\":5,\"f\":" + std::to_string(i) + "}\n";
  }
  write_bytes(path, text);
  auto ds = open_ndjson_dataset(path);
  ASSERT_TRUE(ds.ok()) << ds.error().message();
  EXPECT_FALSE((*ds)->oversized);
  auto e = Engine::create();
  e->set_dataset(std::make_shared<const Dataset>(DatasetKind(*ds)));
  e->ensure_materialized();
  ASSERT_TRUE(wait_done(*(*ds)->store));
  ASSERT_TRUE((*ds)->store->has_error());
  EXPECT_EQ((*ds)->store->error_text().value_or(""), "NDJSON materialization budget exceeded (1MB)");
  // The store's expected total is the index's exact count, never an
  // estimate grown past it while the load ran.
  EXPECT_EQ((*ds)->store->total_rows(), *ndjson_row_index_rows(**ds));
  const auto status = e->store_status();
  EXPECT_EQ(status.kind, StoreStatusKind::Failed);
  // The failed load is not reported complete.
  const auto st = e->load_state();
  ASSERT_TRUE(st.has_value());
  EXPECT_FALSE(st->complete);
  EXPECT_EQ(st->total_rows, *ndjson_row_index_rows(**ds));
  // Tiles keep coming from the index.
  EXPECT_TRUE(ndjson_row_index_ready(**ds));
  auto tile = e->fetch_tile(TileRequest{20000, 2, 5, 1, 64});
  ASSERT_TRUE(tile.ok()) << tile.error().message();
  EXPECT_EQ(batch_rows(*tile->batch), (std::vector<TextRow>{{"20000"}, {"20001"}}));
}

}  // namespace
}  // namespace zelk
