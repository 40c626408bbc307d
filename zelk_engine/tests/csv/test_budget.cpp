// The materialisation budget ends a CSV load with its message; the budget is
// read once per process, so these cases live in a program of their own
// (CTest runs every case in its own process).
#include <string>

#include <gtest/gtest.h>

#include "csv/reader.h"
#include "engine/dataset_kinds.h"
#include "store/materialize.h"
#include "support/csv_fixtures.h"
#include "zelk/engine.h"

namespace zelk {
namespace {

using namespace csvfix;

TEST(CsvBudget, LoadStopsAtTheBudgetWithItsMessage) {
  EnvGuard env;
  // 8 MiB: the 4 MiB file below is loaded (it is not over a quarter of it)
  // but its int64 cells take more room than its text.
  ASSERT_TRUE(set_budget(env, 8u << 20));
  TempDir dir;
  const fs::path path = dir.path() / "b.csv";
  std::string text = "a,b,c\n1,2,3\n";
  while (text.size() < (2u << 20)) text += "1,,\n";
  write_bytes(path, text);
  auto ds = open_csv_dataset(path, false, false);
  ASSERT_TRUE(ds.ok()) << ds.error().message();
  EXPECT_FALSE((*ds)->oversized);
  ASSERT_TRUE(wait_done(*(*ds)->store));
  ASSERT_TRUE((*ds)->store->has_error());
  const std::string err = (*ds)->store->error_text().value_or("");
  EXPECT_NE(err.find("CSV materialization budget exceeded (8MB); "), std::string::npos) << err;
  EXPECT_NE(err.find(std::to_string((*ds)->store->loaded_rows()) + " rows loaded"), std::string::npos) << err;
  EXPECT_EQ((*ds)->background->last_error_text().value_or(""), err);
  // The failed load is not reported complete, index or not.
  auto e = Engine::create();
  e->set_dataset(std::make_shared<const Dataset>(DatasetKind(*ds)));
  EXPECT_EQ(e->store_status().kind, StoreStatusKind::Failed);
  const auto st = e->load_state();
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->done);
  EXPECT_FALSE(st->complete);
  ASSERT_TRUE(csv_row_index_rows(**ds).has_value()) << "the index branch of the load state is the one under test";
  EXPECT_EQ(st->total_rows, *csv_row_index_rows(**ds));
}

TEST(CsvBudget, FileOverAQuarterOfTheBudgetIsOversizedAndServedByTheIndex) {
  EnvGuard env;
  ASSERT_TRUE(set_budget(env, 1u << 20));
  TempDir dir;
  const fs::path path = dir.path() / "o.csv";
  std::string text = "id,name\n";
  for (int i = 0; i < 100000; ++i) text += std::to_string(i) + ",n" + std::to_string(i) + "\n";
  write_bytes(path, text);
  auto ds = open_csv_dataset(path, false, true);
  ASSERT_TRUE(ds.ok()) << ds.error().message();
  EXPECT_TRUE((*ds)->oversized);
  EXPECT_TRUE((*ds)->store->is_done());
  EXPECT_EQ(csv_row_index_rows(**ds), std::optional<uint64_t>(100000));
  auto tile = fetch_csv_tile(**ds, TileRequest{99990, 100, 0, 2, 64});
  ASSERT_TRUE(tile.ok()) << tile.error().message();
  ASSERT_EQ(tile->batch->num_rows(), 10);
  EXPECT_EQ(batch_rows(*tile->batch).front(), (TextRow{"99990", "n99990"}));
  EXPECT_EQ(tile->total_rows, 100000u);
}

}  // namespace
}  // namespace zelk
