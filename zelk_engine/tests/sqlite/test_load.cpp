// The SQLite full load: the sequential scan and the parallel rowid ranges
// against a reference query, rowids outside 1..max, the budget, and
// cancellation.
//
// Each case runs in its own process under ctest; a case that needs a budget
// sets it before anything reads it.
#include "sqlite/fixtures.h"

namespace zelk {
namespace {

using namespace sqlitetest;

void load(const SqliteDataset& ds) {
  materialize_sqlite(ds.store, ds.cancel, ds.pool, ds.table, ds.columns, ds.kinds, ds.schema, ds.order_key,
                     ds.max_rowid);
}

void expect_store_matches(const SqliteDataset& ds, const std::string& order) {
  ASSERT_TRUE(ds.store->is_done());
  ASSERT_FALSE(ds.store->has_error()) << ds.store->error_text().value_or("");
  const auto want = query_batch(ds.path, "SELECT * FROM \"" + escape_identifier(ds.table) + "\" " + order, ds.kinds,
                                ds.schema, kSqliteLoadCellBytes);
  const auto got = store_batch(*ds.store);
  EXPECT_EQ(got->num_rows(), want->num_rows());
  EXPECT_TRUE(got->Equals(*want));
  // Batches of at most 65,536 rows.
  auto snap = ds.store->snapshot();
  ASSERT_TRUE(snap.ok());
  for (const auto& b : snap->batches) EXPECT_LE(b->num_rows(), kSqliteBatchRows);
}

TEST(SqliteLoad, SequentialAndParallelMatchTheTable) {
  // 50,000 rowids load in one scan, 50,001 and more in ranges; both give
  // the rows of the table in rowid order.
  TempDir dir;
  for (int64_t n : {10, 50000, 50001, 200000}) {
    SCOPED_TRACE(n);
    const auto path = dir.file("n" + std::to_string(n) + ".db");
    make_numbers(path, n);
    auto ds = open_ok(path);
    ASSERT_NE(ds, nullptr);
    load(*ds);
    expect_store_matches(*ds, "ORDER BY rowid");
    EXPECT_EQ(ds->store->loaded_rows(), static_cast<uint64_t>(n));
  }
}

TEST(SqliteLoad, ParallelRangesKeepRowidsOutsideOneToMax) {
  // Rowids below 1 are in the first range and rowids inserted above the
  // largest seen at open in the last: none is lost.
  TempDir dir;
  const auto path = dir.file("wide.db");
  {
    DbWriter w(path);
    w.exec("CREATE TABLE t (id INTEGER, s TEXT)");
    w.insert_rows("INSERT INTO t(rowid, id, s) VALUES (?1, ?1, 'v' || ?1)", 120000, [](sqlite3_stmt* s, int64_t i) {
      sqlite3_bind_int64(s, 1, i < 100 ? -i - 5 : i);
    });
  }
  auto ds = open_ok(path);
  ASSERT_NE(ds, nullptr);
  // As if rows above the open's largest rowid had been there.
  ds->max_rowid = 100000;
  load(*ds);
  expect_store_matches(*ds, "ORDER BY rowid");
  EXPECT_EQ(ds->store->loaded_rows(), 120000u);
}

TEST(SqliteLoad, ParallelRangesThroughAnotherRowidName) {
  TempDir dir;
  const auto path = dir.file("hidden.db");
  {
    DbWriter w(path);
    w.exec("CREATE TABLE t (rowid TEXT, oid INTEGER)");
    w.insert_rows("INSERT INTO t(_rowid_, rowid, oid) VALUES (?1, 'v' || (90000 - ?1), ?1)", 90000,
                  [](sqlite3_stmt* s, int64_t i) { sqlite3_bind_int64(s, 1, i + 1); });
  }
  auto ds = open_ok(path);
  ASSERT_NE(ds, nullptr);
  EXPECT_EQ(ds->order_key, std::optional<std::string>("_rowid_"));
  load(*ds);
  expect_store_matches(*ds, "ORDER BY _rowid_");
}

TEST(SqliteLoad, WithoutRowidAndViewsLoadInOrder) {
  TempDir dir;
  const auto path = dir.file("k.db");
  make_without_rowid(path, 70000);
  auto ds = open_ok(path, std::string("k"));
  ASSERT_NE(ds, nullptr);
  load(*ds);
  expect_store_matches(*ds, "ORDER BY b, a");
  auto view = open_ok(path, std::string("v"));
  ASSERT_NE(view, nullptr);
  load(*view);
  expect_store_matches(*view, "");
}

TEST(SqliteLoad, BudgetExceededSequential) {
  if (!set_budget(1 << 20)) GTEST_SKIP() << "budget fixed by an earlier case";
  TempDir dir;
  const auto path = dir.file("b.db");
  {
    DbWriter w(path);
    w.exec("CREATE TABLE k (a TEXT PRIMARY KEY, b INTEGER) WITHOUT ROWID");
    w.insert_rows("INSERT INTO k VALUES (?1, ?2)", 200000, [](sqlite3_stmt* s, int64_t i) {
      const std::string a = "key number " + std::to_string(i);
      sqlite3_bind_text(s, 1, a.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(s, 2, i);
    });
  }
  auto ds = open_ok(path);
  ASSERT_NE(ds, nullptr);
  load(*ds);
  ASSERT_TRUE(ds->store->has_error());
  EXPECT_EQ(*ds->store->error_text(),
            "materialization memory budget exceeded (1MB); 65536 rows loaded (source-backed tiles still work)");
  EXPECT_FALSE(is_cancelled(ds->cancel));
}

TEST(SqliteLoad, BudgetExceededParallelStopsWorkersButNotTheDataset) {
  if (!set_budget(1 << 20)) GTEST_SKIP() << "budget fixed by an earlier case";
  TempDir dir;
  const auto path = dir.file("p.db");
  make_numbers(path, 400000);
  auto ds = open_ok(path);
  ASSERT_NE(ds, nullptr);
  wait_for_count_thread(*ds);
  load(*ds);
  ASSERT_TRUE(ds->store->has_error());
  const std::string text = *ds->store->error_text();
  EXPECT_EQ(text.rfind("materialization memory budget exceeded (1MB); ", 0), 0u) << text;
  EXPECT_LT(ds->store->loaded_rows(), 400000u);
  // The dataset itself is not cancelled: its count and tiles go on.
  EXPECT_FALSE(is_cancelled(ds->cancel));
  EXPECT_TRUE(fetch_sqlite_tile(*ds, {399990, 10, 0, 3, 64}).ok());
}

TEST(SqliteLoad, CancelledLoadLeavesTheStoreUnsettled) {
  TempDir dir;
  const auto path = dir.file("c.db");
  make_numbers(path, 300000);
  for (bool parallel : {true, false}) {
    SCOPED_TRACE(parallel);
    auto ds = open_ok(path);
    ASSERT_NE(ds, nullptr);
    if (!parallel) ds->order_key = std::nullopt;  // one scan
    cancel(ds->cancel);
    load(*ds);
    EXPECT_FALSE(ds->store->is_done());
    EXPECT_FALSE(ds->store->has_error());
  }
}

}  // namespace
}  // namespace zelk
