// A SQLite database through the engine: the open by format, tiles before
// and after the full load, load progress, the in-memory sort, and the
// oversized route whose tiles are live ordered queries.
//
// Each case runs in its own process under ctest (the budget is read once).
#include <fstream>

#include "sqlite/fixtures.h"
#include "util/thread.h"
#include "zelk/engine.h"

namespace zelk {
namespace {

using namespace sqlitetest;

std::shared_ptr<Engine> open_engine(const std::filesystem::path& path) {
  auto e = Engine::create();
  auto r = e->open_with_fallback(path, FallbackOpenOptions{});
  EXPECT_TRUE(r.ok()) << r.error().chain();
  if (r.ok()) {
    EXPECT_EQ(r->backend, DatasetBackend::Sqlite);
  }
  return e;
}

void wait_sort(const Engine& e) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (e.sort_status().kind == SortStatus::Kind::Building && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

TEST(SqliteEngine, OpenTilesLoadAndInMemorySort) {
  TempDir dir;
  const auto path = dir.file("n.sqlite");
  make_numbers(path, 3000);
  auto e = open_engine(path);
  EXPECT_EQ(e->sqlite_active_table(), std::optional<std::string>("t"));
  EXPECT_FALSE(e->query_source().has_value());
  EXPECT_FALSE(e->is_oversized());
  const auto tables = e->sqlite_tables();
  ASSERT_EQ(tables.size(), 1u);
  EXPECT_EQ(tables[0].rows, 3000u);

  auto tile = e->fetch_tile({10, 5, 0, 3, 64});
  ASSERT_TRUE(tile.ok()) << tile.error().message();
  EXPECT_EQ(tile->batch->column(0)->ToString(),
            json_array(arrow::int64(), "[11, 12, 13, 14, 15]")->ToString());

  // The sort starts the full load and waits for it.
  ASSERT_TRUE(e->request_sort(0, SortOrder::Descending).ok());
  wait_sort(*e);
  ASSERT_EQ(e->sort_status().kind, SortStatus::Kind::Ready);
  auto state = e->load_state();
  ASSERT_TRUE(state.has_value());
  EXPECT_TRUE(state->complete);
  EXPECT_EQ(state->total_rows, 3000u);
  EXPECT_EQ(state->loaded_rows, 3000u);
  EXPECT_EQ(e->store_status().kind, StoreStatusKind::Complete);
  auto sorted = e->fetch_tile({0, 3, 0, 1, 64});
  ASSERT_TRUE(sorted.ok());
  EXPECT_EQ(sorted->batch->column(0)->ToString(),
            json_array(arrow::int64(), "[3000, 2999, 2998]")->ToString());
  e->clear_sort();
  // Tiles now come from the complete store.
  auto stored = e->fetch_tile({2998, 10, 2, 1, 3});
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->batch->column(0)->ToString(),
            json_array(arrow::utf8(), R"(["row", "row"])")->ToString());
}

TEST(SqliteEngine, DamagedDatabaseFailsWithoutDuckDb) {
  TempDir dir;
  const auto path = dir.file("a.sqlite");
  std::ofstream(path, std::ios::binary) << "SQLite format 3";
  auto e = Engine::create();
  auto r = e->try_primary_open(path, OpenOptions{}, e->csv_upgrade_slot());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "file is not a database");
}

TEST(SqliteEngine, OversizedSortIsReadyAtOnceWithLiveQueries) {
  if (!set_budget(4096)) GTEST_SKIP() << "budget fixed by an earlier case";
  TempDir dir;
  // Every sorted tile here is a live query: no sorted copy replaces them
  // (tests/sqlite/test_sorted_copy.cpp has the copy), and none is written
  // outside the test's own folders.
  TempDir cache;
  setenv("WENDLE_CACHE_DIR", cache.path().c_str(), 1);
  setenv("WENDLE_ENABLE_OVERSIZED_SORTED_CACHE", "0", 1);
  const auto path = dir.file("big.db");
  {
    DbWriter w(path);
    w.exec("CREATE TABLE t (k REAL, s TEXT)");
    w.insert_rows("INSERT INTO t VALUES (?1, ?2)", 5000, [](sqlite3_stmt* s, int64_t i) {
      if (i % 11 != 0) sqlite3_bind_double(s, 1, static_cast<double>((i * 37) % 100));
      const std::string v = "s" + std::to_string(i);
      sqlite3_bind_text(s, 2, v.c_str(), -1, SQLITE_TRANSIENT);
    });
  }
  const auto before = folder_names(dir.path());
  auto e = open_engine(path);
  ASSERT_TRUE(e->is_oversized());
  // The full load is refused; tiles keep coming from queries.
  e->ensure_materialized();
  EXPECT_EQ(e->store_status().kind, StoreStatusKind::Failed);
  EXPECT_EQ(e->store_status().error, "file too large to materialize (0MB budget); source-backed tiles still work");
  auto plain = e->fetch_tile({4990, 20, 0, 2, 64});
  ASSERT_TRUE(plain.ok()) << plain.error().message();
  EXPECT_EQ(plain->batch->num_rows(), 10);

  const uint64_t rev = e->sort_view_revision();
  const uint64_t gen = e->sort_generation();
  ASSERT_TRUE(e->request_sort(0, SortOrder::Ascending).ok());
  EXPECT_EQ(e->sort_status(), SortStatus::make_ready({0, SortOrder::Ascending}));
  EXPECT_EQ(e->sort_view_revision(), rev + 1);
  EXPECT_EQ(e->sort_generation(), gen + 1);
  const auto want = query_batch(path, "SELECT k, s FROM t ORDER BY k ASC NULLS LAST, rowid", {ColumnKind::Real, ColumnKind::Text},
                                arrow::schema({arrow::field("k", arrow::float64()), arrow::field("s", arrow::utf8())}));
  std::vector<BatchPtr> tiles;
  for (uint64_t r = 0; r < 5000; r += 333) {
    auto t = e->fetch_tile({r, 333, 0, 2, 64});
    ASSERT_TRUE(t.ok()) << t.error().message();
    EXPECT_EQ(t->total_rows, 5000u);
    tiles.push_back(t->batch);
  }
  EXPECT_TRUE(concat(want->schema(), tiles)->Equals(*want));

  ASSERT_TRUE(e->request_sort(0, SortOrder::Descending).ok());
  EXPECT_EQ(e->sort_view_revision(), rev + 2);
  auto last = e->fetch_tile({4999, 1, 0, 1, 64});
  ASSERT_TRUE(last.ok());
  EXPECT_TRUE(last->batch->column(0)->IsNull(0));  // nulls last when descending too
  auto first = e->fetch_tile({0, 1, 0, 1, 64});
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->batch->column(0)->ToString(), json_array(arrow::float64(), "[99]")->ToString());

  e->clear_sort();
  auto unsorted = e->fetch_tile({0, 2, 1, 1, 64});
  ASSERT_TRUE(unsorted.ok());
  EXPECT_EQ(unsorted->batch->column(0)->ToString(), json_array(arrow::utf8(), R"(["s0", "s1"])")->ToString());
  e->shutdown();
  e.reset();
  EXPECT_TRUE(wait_for_background_threads(std::chrono::seconds(60)));
  EXPECT_EQ(folder_names(dir.path()), before);
}

TEST(SqliteEngine, ReleasingTheDatasetStopsItsLoad) {
  TempDir dir;
  const auto path = dir.file("r.db");
  make_numbers(path, 300000);
  auto e = open_engine(path);
  const auto ds = e->dataset()->as<SqliteDataset>();
  ASSERT_NE(ds, nullptr);
  e->ensure_materialized();
  e->shutdown();
  EXPECT_TRUE(is_cancelled(ds->cancel));
  // The load and the count end on their own (generous limit: a hang, not
  // a speed, fails this).
  EXPECT_TRUE(wait_for_background_threads(std::chrono::seconds(30)));
}

}  // namespace
}  // namespace zelk
