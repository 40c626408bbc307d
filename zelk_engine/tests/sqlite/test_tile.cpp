// SQLite tiles: rowid ranges and LIMIT/OFFSET give the same rows, windows
// at and past the ends, sparse rowids, WITHOUT ROWID tables, views, the
// text cap, and the live ordered tiles of an oversized sort.
#include <cmath>
#include <cstdlib>

#include "sqlite/fixtures.h"

namespace zelk {
namespace {

using namespace sqlitetest;

struct Window {
  uint64_t row_start, row_count, col_start, col_count;
};

const std::vector<Window> kWindows = {
    {0, 100, 0, 3}, {0, 1, 0, 1},     {37, 13, 1, 2},   {999, 1, 0, 3}, {950, 100, 2, 5},
    {0, 1000, 0, 3}, {123, 877, 0, 3}, {480, 45, 1, 1}, {1, 998, 0, 3},
};

// The reference window: the rows of a full ordered query sliced.
BatchPtr reference_window(const SqliteDataset& ds, const std::string& order, const Window& w) {
  const auto all = query_batch(ds.path, "SELECT * FROM \"" + escape_identifier(ds.table) + "\" " + order, ds.kinds,
                               ds.schema, 64);
  const int64_t n = all->num_rows();
  const int64_t r0 = std::min<int64_t>(static_cast<int64_t>(w.row_start), n);
  const int64_t r1 = std::min<int64_t>(static_cast<int64_t>(w.row_start + w.row_count), n);
  const int c0 = std::min<int>(static_cast<int>(w.col_start), all->num_columns());
  const int c1 = std::min<int>(static_cast<int>(w.col_start + w.col_count), all->num_columns());
  std::vector<int> cols;
  for (int c = c0; c < c1; ++c) cols.push_back(c);
  return *all->Slice(r0, r1 - r0)->SelectColumns(cols);
}

void expect_windows(const SqliteDataset& ds, const std::string& order) {
  for (const auto& w : kWindows) {
    SCOPED_TRACE(std::to_string(w.row_start) + "+" + std::to_string(w.row_count) + " cols " +
                 std::to_string(w.col_start) + "+" + std::to_string(w.col_count));
    auto tile = fetch_sqlite_tile(ds, {w.row_start, w.row_count, w.col_start, w.col_count, 64});
    ASSERT_TRUE(tile.ok()) << tile.error().message();
    const auto want = reference_window(ds, order, w);
    EXPECT_TRUE(tile->batch->Equals(*want)) << tile->batch->ToString() << "\nwant\n" << want->ToString();
    EXPECT_EQ(tile->total_rows, ds.rows->load());
    EXPECT_EQ(tile->row_start, w.row_start);
  }
}

TEST(SqliteTile, DenseRangesAndLimitOffsetAgree) {
  TempDir dir;
  const auto path = dir.file("n.db");
  make_numbers(path, 1000);
  auto ds = open_ok(path);
  ASSERT_NE(ds, nullptr);
  wait_for_count_thread(*ds);
  ASSERT_TRUE(ds->dense->load());
  expect_windows(*ds, "ORDER BY rowid");
  // The same windows by LIMIT and OFFSET.
  ds->dense->store(false);
  expect_windows(*ds, "ORDER BY rowid");
}

TEST(SqliteTile, SparseRowidsUseLimitOffset) {
  TempDir dir;
  const auto path = dir.file("sparse.db");
  {
    DbWriter w(path);
    w.exec("CREATE TABLE t (id INTEGER, x REAL, s TEXT)");
    // Rowids 3, 6, 9, ... and a few at or below zero.
    w.insert_rows("INSERT INTO t(rowid, id, x, s) VALUES (?1, ?1, ?1 * 0.5, 'r' || ?1)", 1000,
                  [](sqlite3_stmt* s, int64_t i) { sqlite3_bind_int64(s, 1, i < 3 ? -i : 3 * i); });
  }
  auto ds = open_ok(path);
  ASSERT_NE(ds, nullptr);
  wait_for_rows(*ds, 1000);
  wait_for_count_thread(*ds);
  EXPECT_FALSE(ds->dense->load());
  expect_windows(*ds, "ORDER BY rowid");
  // The first rows are those below 1, in rowid order.
  auto tile = fetch_sqlite_tile(*ds, {0, 3, 0, 1, 64});
  ASSERT_TRUE(tile.ok());
  EXPECT_EQ(tile->batch->column(0)->ToString(), json_array(arrow::int64(), "[-2, -1, 0]")->ToString());
}

TEST(SqliteTile, WithoutRowidAndViews) {
  TempDir dir;
  const auto path = dir.file("wr.db");
  make_without_rowid(path, 1000);
  auto ds = open_ok(path, std::string("k"));
  ASSERT_NE(ds, nullptr);
  EXPECT_EQ(ds->order_key, std::optional<std::string>("\"b\", \"a\""));
  expect_windows(*ds, "ORDER BY \"b\", \"a\"");
  auto view = open_ok(path, std::string("v"));
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->rows->load(), 700u);
  expect_windows(*view, "");
}

TEST(SqliteTile, ColumnsNamedRowidDoNotHideTheRowid) {
  // A column named "rowid" means the column in SQL; the rowid is reached
  // as "_rowid_" (or "oid"), and a table whose columns take all three names
  // is read without one.
  TempDir dir;
  const auto path = dir.file("hidden.db");
  {
    DbWriter w(path);
    w.exec("CREATE TABLE t (ROWID TEXT, id INTEGER, x REAL)");
    w.insert_rows("INSERT INTO t(_rowid_, ROWID, id, x) VALUES (?1, 'z' || (1000 - ?1), ?1, ?1 * 0.5)", 1000,
                  [](sqlite3_stmt* s, int64_t i) { sqlite3_bind_int64(s, 1, i + 1); });
    w.exec("CREATE TABLE all3 (rowid TEXT, _rowid_ TEXT, oid INTEGER)");
    w.exec("INSERT INTO all3 VALUES ('a', 'b', 3), ('c', 'd', 1)");
  }
  auto ds = open_ok(path, std::string("t"));
  ASSERT_NE(ds, nullptr);
  EXPECT_EQ(ds->order_key, std::optional<std::string>("_rowid_"));
  wait_for_count_thread(*ds);
  ASSERT_TRUE(ds->dense->load());
  expect_windows(*ds, "ORDER BY _rowid_");
  ds->dense->store(false);
  expect_windows(*ds, "ORDER BY _rowid_");
  auto all3 = open_ok(path, std::string("all3"));
  ASSERT_NE(all3, nullptr);
  EXPECT_EQ(all3->order_key, std::nullopt);
  EXPECT_EQ(all3->rows->load(), 2u);
}

TEST(SqliteTile, DamagedTableNeverAnswersMoreRowsThanAsked) {
  // A damaged b-tree (found by the fuzzer) answers the rowid range 1..32
  // with 39 rows, rowids 0 among them: a tile holds at most its window.
  const char* root = std::getenv("ZELK_SOURCE_DIR");
  ASSERT_NE(root, nullptr);
  const auto path = std::filesystem::path(root) / "zelk_engine/tests/sqlite/data/unordered_rowids.sqlite";
  auto ds = open_ok(path);
  ASSERT_NE(ds, nullptr);
  wait_for_count_thread(*ds);
  for (bool dense : {true, false}) {
    ds->dense->store(dense);
    for (const TileRequest& req : {TileRequest{0, 32, 0, 3, 64}, TileRequest{5, 3, 0, 3, 64}}) {
      auto tile = fetch_sqlite_tile(*ds, req);
      if (tile.ok()) {
        EXPECT_LE(static_cast<uint64_t>(tile->batch->num_rows()), req.row_count);
      }
      auto sorted = fetch_sqlite_sorted_tile(*ds, 0, SortOrder::Ascending, req);
      if (sorted.ok()) {
        EXPECT_LE(static_cast<uint64_t>(sorted->batch->num_rows()), req.row_count);
      }
    }
  }
}

TEST(SqliteTile, EmptyWindowsAndBadRequests) {
  TempDir dir;
  const auto path = dir.file("n.db");
  make_numbers(path, 10);
  auto ds = open_ok(path);
  ASSERT_NE(ds, nullptr);
  for (const TileRequest& bad : {TileRequest{0, 0, 0, 1, 10}, TileRequest{0, 1, 0, 0, 10}}) {
    auto r = fetch_sqlite_tile(*ds, bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "row_count and col_count must be > 0");
    auto s = fetch_sqlite_sorted_tile(*ds, 0, SortOrder::Ascending, bad);
    ASSERT_FALSE(s.ok());
  }
  auto past_rows = fetch_sqlite_tile(*ds, {10, 5, 1, 5, 10});
  ASSERT_TRUE(past_rows.ok());
  EXPECT_EQ(past_rows->batch->num_rows(), 0);
  EXPECT_EQ(past_rows->batch->num_columns(), 2);
  EXPECT_EQ(past_rows->col_start, 1u);
  auto past_cols = fetch_sqlite_tile(*ds, {0, 5, 7, 5, 10});
  ASSERT_TRUE(past_cols.ok());
  EXPECT_EQ(past_cols->batch->num_columns(), 0);
  EXPECT_EQ(past_cols->col_start, 3u);
  auto huge = fetch_sqlite_tile(*ds, {UINT64_MAX - 1, UINT64_MAX, 0, UINT64_MAX, 10});
  ASSERT_TRUE(huge.ok());
  EXPECT_EQ(huge->batch->num_rows(), 0);
}

TEST(SqliteTile, TextAndBlobCellsAreCut) {
  TempDir dir;
  const auto path = dir.file("big.db");
  {
    DbWriter w(path);
    w.exec("CREATE TABLE t (s TEXT, b BLOB)");
    const std::string text(3 << 20, 'y');
    w.insert_rows("INSERT INTO t VALUES (?1, ?2)", 3, [&](sqlite3_stmt* s, int64_t) {
      sqlite3_bind_text(s, 1, ("é" + text).c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_blob(s, 2, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    });
  }
  auto ds = open_ok(path);
  ASSERT_NE(ds, nullptr);
  auto tile = fetch_sqlite_tile(*ds, {0, 3, 0, 2, 1});
  ASSERT_TRUE(tile.ok()) << tile.error().message();
  auto s = std::static_pointer_cast<arrow::StringArray>(tile->batch->column(0));
  EXPECT_EQ(s->GetString(0), "");  // "é" does not fit one byte
  auto b = std::static_pointer_cast<arrow::StringArray>(tile->batch->column(1));
  EXPECT_EQ(b->GetString(0), "79");
  tile = fetch_sqlite_tile(*ds, {0, 3, 0, 2, 96});
  ASSERT_TRUE(tile.ok());
  EXPECT_EQ(std::static_pointer_cast<arrow::StringArray>(tile->batch->column(0))->GetString(2).size(), 96u);
  EXPECT_EQ(std::static_pointer_cast<arrow::StringArray>(tile->batch->column(1))->GetString(2).size(), 96u);
}

TEST(SqliteTile, DeclaredTypesThatLie) {
  TempDir dir;
  const auto path = dir.file("lies.db");
  {
    DbWriter w(path);
    w.exec("CREATE TABLE t (i INTEGER, r REAL, f BOOLEAN, s TEXT, b BLOB)");
    w.exec("INSERT INTO t VALUES ('12', '2.5', ' Yes ', x'01AB', 'text'), (2.9, 'abc', 'maybe', 5, 7), "
           "(x'00', x'00', x'00', 2.5, NULL), ('  -3', 1e400, 0.0, 3.0, 1.5)");
  }
  auto ds = open_ok(path);
  ASSERT_NE(ds, nullptr);
  auto tile = fetch_sqlite_tile(*ds, {0, 10, 0, 10, 160});
  ASSERT_TRUE(tile.ok()) << tile.error().message();
  const auto& b = *tile->batch;
  EXPECT_EQ(b.column(0)->ToString(), json_array(arrow::int64(), "[12, 2, null, -3]")->ToString());
  // INTEGER affinity stored '12' as 12; 1e400 reads as +inf.
  auto r = std::static_pointer_cast<arrow::DoubleArray>(b.column(1));
  EXPECT_EQ(r->Value(0), 2.5);
  EXPECT_TRUE(r->IsNull(1));
  EXPECT_TRUE(r->IsNull(2));
  EXPECT_TRUE(std::isinf(r->Value(3)));
  EXPECT_EQ(b.column(2)->ToString(), json_array(arrow::boolean(), "[true, null, null, false]")->ToString());
  EXPECT_EQ(b.column(3)->ToString(), json_array(arrow::utf8(), R"([null, "5", "2.5", "3.0"])")->ToString());
  EXPECT_EQ(b.column(4)->ToString(), json_array(arrow::utf8(), R"(["text", "7", null, "1.5"])")->ToString());
}

TEST(SqliteTile, LiveOrderedTilesTiesNullsLastAndDescending) {
  TempDir dir;
  const auto path = dir.file("sort.db");
  {
    DbWriter w(path);
    w.exec("CREATE TABLE t (k INTEGER, tag TEXT)");
    // 2000 rows, keys 0..9 (many ties), every 13th key NULL.
    w.insert_rows("INSERT INTO t VALUES (?1, ?2)", 2000, [](sqlite3_stmt* s, int64_t i) {
      if (i % 13 != 0) sqlite3_bind_int64(s, 1, (i * 31) % 10);
      const std::string tag = "r" + std::to_string(i);
      sqlite3_bind_text(s, 2, tag.c_str(), -1, SQLITE_TRANSIENT);
    });
  }
  auto ds = open_ok(path);
  ASSERT_NE(ds, nullptr);
  wait_for_count_thread(*ds);
  for (SortOrder order : {SortOrder::Ascending, SortOrder::Descending}) {
    SCOPED_TRACE(static_cast<int>(order));
    const std::string dir_word = order == SortOrder::Ascending ? "ASC" : "DESC";
    const auto want =
        query_batch(path, "SELECT k, tag FROM t ORDER BY k " + dir_word + " NULLS LAST, rowid", ds->kinds, ds->schema);
    // Tiles of odd sizes laid end to end give exactly the ordered rows.
    std::vector<BatchPtr> tiles;
    for (uint64_t r = 0; r < 2000; r += 97) {
      auto t = fetch_sqlite_sorted_tile(*ds, 0, order, {r, 97, 0, 2, 64});
      ASSERT_TRUE(t.ok()) << t.error().message();
      tiles.push_back(t->batch);
    }
    const auto got = concat(ds->schema, tiles);
    EXPECT_TRUE(got->Equals(*want));
    // Nulls last in both directions.
    auto last = fetch_sqlite_sorted_tile(*ds, 0, order, {1999, 1, 0, 1, 64});
    ASSERT_TRUE(last.ok());
    EXPECT_TRUE(last->batch->column(0)->IsNull(0));
    auto first = fetch_sqlite_sorted_tile(*ds, 0, order, {0, 1, 0, 1, 64});
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(first->batch->column(0)->ToString(),
              json_array(arrow::int64(), order == SortOrder::Ascending ? "[0]" : "[9]")->ToString());
  }
  auto bad = fetch_sqlite_sorted_tile(*ds, 5, SortOrder::Ascending, {0, 1, 0, 1, 64});
  ASSERT_FALSE(bad.ok());
}

TEST(SqlitePool, ReusesAndBoundsIdleConnections) {
  TempDir dir;
  const auto path = dir.file("p.db");
  make_numbers(path, 5);
  auto pool = new_sqlite_pool(path, 2);
  ASSERT_TRUE(pool.ok());
  EXPECT_EQ((*pool)->idle_count(), 2u);
  {
    auto a = acquire_sqlite_conn(*pool);
    auto b = acquire_sqlite_conn(*pool);
    auto c = acquire_sqlite_conn(*pool);  // a fresh one beyond the capacity
    ASSERT_TRUE(a.ok() && b.ok() && c.ok());
    EXPECT_EQ((*pool)->idle_count(), 0u);
  }
  EXPECT_EQ((*pool)->idle_count(), 2u);
  EXPECT_FALSE(new_sqlite_pool(dir.file("nope/missing.db"), 2).ok());
}

}  // namespace
}  // namespace zelk
