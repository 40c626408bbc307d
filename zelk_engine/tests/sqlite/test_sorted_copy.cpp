// Sorting a SQLite table larger than the memory budget: live ordered
// queries at once, then the sorted copy written into the cache, with the
// very same rows in the very same order; the copy reused while fresh and
// rebuilt when the database changed; the database never written to.
//
// Each case runs in its own process under ctest with a 4 KiB budget.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <numeric>

#include "cache/cache.h"
#include "sort/oversized.h"
#include "support/copy_build_hold.h"
#include "sort/sqlite_copy.h"
#include "sqlite/fixtures.h"
#include "util/thread.h"
#include "zelk/engine.h"

namespace zelk {
namespace {

namespace fs = std::filesystem;
using namespace sqlitetest;

// Fixed before anything reads the budget.
const bool kBudgetSet = [] {
  ::setenv("WENDLE_MATERIALIZE_MAX_BYTES", "4096", 1);
  return true;
}();

constexpr int64_t kRows = 6000;
const std::string kTable = "we\"ird t";
const std::string kTableSql = "\"we\"\"ird t\"";

int64_t key_of(int64_t i) { return (i * 7919) % 97; }
bool key_null(int64_t i) { return i % 13 == 5; }
std::string text_of(int64_t i) {
  if (i % 50 == 7) return std::string(300, static_cast<char>('a' + i % 26));
  return "t" + std::to_string(i);
}

// Row ids in the order of a sort by the key (nulls last either way), ties
// in the table's rowid order.
std::vector<int64_t> reference_order(SortOrder order, int64_t rows = kRows) {
  std::vector<int64_t> ids(static_cast<size_t>(rows));
  std::iota(ids.begin(), ids.end(), 0);
  std::stable_sort(ids.begin(), ids.end(), [&](int64_t a, int64_t b) {
    if (key_null(a) != key_null(b)) return key_null(b);
    if (key_null(a)) return false;
    return order == SortOrder::Ascending ? key_of(a) < key_of(b) : key_of(a) > key_of(b);
  });
  return ids;
}

class SqliteSortedCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kBudgetSet);
    ::setenv("WENDLE_CACHE_DIR", cache_.path().c_str(), 1);
    ::unsetenv("WENDLE_ENABLE_OVERSIZED_SORTED_CACHE");
    fs::create_directories(data_.path() / "db");
  }
  void TearDown() override {
    release_hold();
    set_sorted_copy_batch_hook(nullptr);
    ASSERT_TRUE(wait_for_background_threads(std::chrono::seconds(60)));
  }

  // Table "we"ird t" (id INTEGER, "k"ey" INTEGER with ties and nulls,
  // s TEXT with some 300-byte cells, tie INTEGER all 5), rowid = id + 1;
  // in WAL mode, which a writing open would leave -wal and -shm files of.
  fs::path make_db(int64_t rows = kRows, bool without_rowid = false) {
    const fs::path path = data_.path() / "db" / "big.db";
    DbWriter w(path);
    w.exec("PRAGMA journal_mode = WAL");
    w.exec("CREATE TABLE " + kTableSql + " (id INTEGER" + (without_rowid ? " PRIMARY KEY" : "") +
           ", \"k\"\"ey\" INTEGER, s TEXT, tie INTEGER)" + (without_rowid ? " WITHOUT ROWID" : ""));
    w.insert_rows("INSERT INTO " + kTableSql + " VALUES (?1, ?2, ?3, 5)", rows, [](sqlite3_stmt* s, int64_t i) {
      sqlite3_bind_int64(s, 1, i);
      if (!key_null(i)) sqlite3_bind_int64(s, 2, key_of(i));
      const std::string t = text_of(i);
      sqlite3_bind_text(s, 3, t.c_str(), -1, SQLITE_TRANSIENT);
    });
    return path;
  }

  std::shared_ptr<Engine> open_engine(const fs::path& path) {
    auto e = Engine::create();
    auto r = e->open_with_fallback(path, FallbackOpenOptions{});
    EXPECT_TRUE(r.ok()) << r.error().chain();
    EXPECT_TRUE(e->is_oversized());
    return e;
  }

  static bool wait_until(const std::function<bool()>& pred, int seconds = 60) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
  }
  static bool wait_copy(const Engine& e) {
    return wait_until([&] { return e.sorted_fetch_mode() == std::optional<std::string>("streaming_cache"); });
  }

  static std::vector<int64_t> ids_of(const Tile& t) {
    std::vector<int64_t> out;
    const auto& a = static_cast<const arrow::Int64Array&>(*t.batch->column(0));
    for (int64_t i = 0; i < a.length(); ++i) out.push_back(a.Value(i));
    return out;
  }
  // Row ids of rows [from, to) read in windows of `window` rows.
  static std::vector<int64_t> page_ids(Engine& e, uint64_t from, uint64_t to, uint64_t window,
                                       uint64_t cell_bytes = 96) {
    std::vector<int64_t> out;
    for (uint64_t r = from; r < to; r += window) {
      auto t = e.fetch_tile({r, std::min(window, to - r), 0, 1, cell_bytes});
      EXPECT_TRUE(t.ok()) << t.error().chain();
      if (!t.ok()) return out;
      const auto ids = ids_of(*t);
      out.insert(out.end(), ids.begin(), ids.end());
    }
    return out;
  }

  void hold_builds(const std::string& path_part = "") { hold_.hold(path_part); }
  void wait_held() { hold_.wait_held(); }
  void release_hold() { hold_.release(); }
  std::vector<fs::path> files_in_cache(const std::string& ext) const {
    return zelk::testing::files_with_extension(cache_.path() / "sorted_parquet", ext);
  }

  TempDir data_;
  TempDir cache_;
  zelk::testing::CopyBuildHold hold_;
};

class SqliteSortedCopyByOrder : public SqliteSortedCopyTest, public ::testing::WithParamInterface<SortOrder> {};

// Live queries first, then the copy: every row in the reference order, the
// same cells from both; the database's folder keeps exactly its one file.
TEST_P(SqliteSortedCopyByOrder, LiveTilesThenCopyTilesMatchTheOrderedQuery) {
  const SortOrder order = GetParam();
  const fs::path db = make_db();
  const auto before = folder_names(db.parent_path());
  ASSERT_EQ(before, (std::set<std::string>{"big.db"}));
  auto e = open_engine(db);
  const SchemaPtr schema = e->dataset()->schema();
  hold_builds();
  const uint64_t rev0 = e->sort_view_revision();
  ASSERT_TRUE(e->request_sort(1, order).ok());
  EXPECT_EQ(e->sort_status(), SortStatus::make_ready({1, order}));
  EXPECT_EQ(e->sort_view_revision(), rev0 + 1);
  // Live SQLite queries have no slot yet.
  EXPECT_EQ(e->sorted_fetch_mode(), std::optional<std::string>("gather"));
  const auto want = reference_order(order);
  EXPECT_EQ(page_ids(*e, 0, kRows, 997), want);

  // Every column of a window, against the same ordered query by hand.
  const std::string dir = order == SortOrder::Ascending ? "ASC" : "DESC";
  const BatchPtr reference =
      query_batch(db, "SELECT * FROM " + kTableSql + " ORDER BY \"k\"\"ey\" " + dir + " NULLS LAST, rowid LIMIT 60",
                  {ColumnKind::Integer, ColumnKind::Integer, ColumnKind::Text, ColumnKind::Integer}, schema, 200);
  ASSERT_NE(reference, nullptr);
  auto live = e->fetch_tile({0, 60, 0, 10, 200});
  ASSERT_TRUE(live.ok()) << live.error().chain();
  EXPECT_TRUE(live->batch->Equals(*reference)) << live->batch->ToString() << "\nvs\n" << reference->ToString();

  wait_held();
  EXPECT_EQ(files_in_cache(".tmp").size(), 1u);
  const uint64_t rev1 = e->sort_view_revision();
  release_hold();
  ASSERT_TRUE(wait_copy(*e));
  EXPECT_GT(e->sort_view_revision(), rev1);
  EXPECT_EQ(e->sort_status(), SortStatus::make_ready({1, order}));
  EXPECT_EQ(page_ids(*e, 0, kRows, 1000), want);
  auto from_copy = e->fetch_tile({0, 60, 0, 10, 200});
  ASSERT_TRUE(from_copy.ok()) << from_copy.error().chain();
  EXPECT_EQ(from_copy->total_rows, static_cast<uint64_t>(kRows));
  EXPECT_TRUE(from_copy->batch->Equals(*reference)) << from_copy->batch->ToString();

  ASSERT_TRUE(wait_for_background_threads(std::chrono::seconds(60)));
  EXPECT_TRUE(files_in_cache(".tmp").empty());
  EXPECT_TRUE(fs::exists(*sorted_cache_path(db, 1, order == SortOrder::Descending)));
  e->shutdown();
  e.reset();
  // Read-only: no journal, -wal or -shm file was made beside the database.
  EXPECT_EQ(folder_names(db.parent_path()), before);
}

INSTANTIATE_TEST_SUITE_P(Orders, SqliteSortedCopyByOrder,
                         ::testing::Values(SortOrder::Ascending, SortOrder::Descending),
                         [](const auto& info) { return std::string(info.param == SortOrder::Ascending ? "Asc" : "Desc"); });

class SqliteSortedCopyTies : public SqliteSortedCopyTest, public ::testing::WithParamInterface<bool> {};

// A column of one value paged in windows of 7 rows, half through live
// queries and half through the copy: every row once, in the table's order
// (rowid, or the primary key of a WITHOUT ROWID table).
TEST_P(SqliteSortedCopyTies, EqualKeysPageEveryRowOnceAcrossTheSwitch) {
  constexpr int64_t kTieRows = 1400;
  auto e = open_engine(make_db(kTieRows, GetParam()));
  hold_builds();
  ASSERT_TRUE(e->request_sort(3, SortOrder::Descending).ok());
  std::vector<int64_t> ids = page_ids(*e, 0, kTieRows / 2, 7);
  wait_held();
  release_hold();
  ASSERT_TRUE(wait_copy(*e));
  const auto rest = page_ids(*e, kTieRows / 2, kTieRows, 7);
  ids.insert(ids.end(), rest.begin(), rest.end());
  std::vector<int64_t> want(kTieRows);
  std::iota(want.begin(), want.end(), 0);
  EXPECT_EQ(ids, want);
}

INSTANTIATE_TEST_SUITE_P(Tables, SqliteSortedCopyTies, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "WithoutRowid" : "Rowid"); });

// A fresh copy is installed by a second engine without writing; after the
// database changed (same size, later time, other keys), a new one.
TEST_F(SqliteSortedCopyTest, FreshCopyReusedStaleCopyRebuilt) {
  const fs::path db = make_db();
  std::atomic<int> batches{0};
  set_sorted_copy_batch_hook([&](const fs::path&, uint64_t) {
    ++batches;
    return ok_status();
  });
  const auto first_keys = [&] {
    auto e = open_engine(db);
    EXPECT_TRUE(e->request_sort(1, SortOrder::Ascending).ok());
    EXPECT_TRUE(wait_copy(*e));
    auto t = e->fetch_tile({0, 2, 1, 1, 96});
    EXPECT_TRUE(t.ok());
    std::vector<int64_t> keys;
    const auto& a = static_cast<const arrow::Int64Array&>(*t->batch->column(0));
    for (int64_t i = 0; i < a.length(); ++i) keys.push_back(a.Value(i));
    e->shutdown();
    return keys;
  };
  EXPECT_EQ(first_keys(), (std::vector<int64_t>{0, 0}));
  ASSERT_TRUE(wait_for_background_threads(std::chrono::seconds(60)));
  const int written = batches.load();
  EXPECT_GT(written, 0);
  const fs::path copy = *sorted_cache_path(db, 1, false);
  ASSERT_TRUE(fs::exists(copy));
  const auto mtime = fs::last_write_time(copy);

  EXPECT_EQ(first_keys(), (std::vector<int64_t>{0, 0}));
  ASSERT_TRUE(wait_for_background_threads(std::chrono::seconds(60)));
  EXPECT_EQ(batches.load(), written) << "the fresh copy was written again";
  EXPECT_EQ(fs::last_write_time(copy), mtime);

  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto size = fs::file_size(db);
  {
    DbWriter w(db);
    w.exec("UPDATE " + kTableSql + " SET \"k\"\"ey\" = -1 WHERE id IN (1, 2)");
  }
  ASSERT_EQ(fs::file_size(db), size);
  EXPECT_EQ(first_keys(), (std::vector<int64_t>{-1, -1}));
  ASSERT_TRUE(wait_for_background_threads(std::chrono::seconds(60)));
  EXPECT_GT(batches.load(), written);
  EXPECT_NE(fs::last_write_time(copy), mtime);
}

// A new sort while a copy is written: the older build stops, leaving no
// temporary file and no copy; the new one installs its own.
TEST_F(SqliteSortedCopyTest, NewSortStopsTheRunningBuild) {
  const fs::path db = make_db();
  auto e = open_engine(db);
  hold_builds("_col1_asc_");
  ASSERT_TRUE(e->request_sort(1, SortOrder::Ascending).ok());
  wait_held();
  EXPECT_EQ(files_in_cache(".tmp").size(), 1u);
  ASSERT_TRUE(e->request_sort(1, SortOrder::Descending).ok());
  release_hold();
  ASSERT_TRUE(wait_copy(*e));
  ASSERT_TRUE(wait_for_background_threads(std::chrono::seconds(60)));
  EXPECT_TRUE(files_in_cache(".tmp").empty());
  EXPECT_FALSE(fs::exists(*sorted_cache_path(db, 1, false)));
  EXPECT_TRUE(fs::exists(*sorted_cache_path(db, 1, true)));
  EXPECT_EQ(e->sort_status(), SortStatus::make_ready({1, SortOrder::Descending}));
  const auto want = reference_order(SortOrder::Descending);
  EXPECT_EQ(page_ids(*e, 0, 50, 50), std::vector<int64_t>(want.begin(), want.begin() + 50));
}

// Clearing the sort, or opening another file, stops the build as well; so
// does a failure while writing. None leaves a file, and the sort stays on
// live queries.
TEST_F(SqliteSortedCopyTest, ClearedOrFailedBuildLeavesNoFile) {
  const fs::path db = make_db();
  {
    auto e = open_engine(db);
    hold_builds();
    ASSERT_TRUE(e->request_sort(1, SortOrder::Ascending).ok());
    wait_held();
    e->clear_sort();
    release_hold();
    ASSERT_TRUE(wait_for_background_threads(std::chrono::seconds(60)));
    EXPECT_EQ(e->sorted_fetch_mode(), std::nullopt);
  }
  EXPECT_TRUE(files_in_cache(".tmp").empty());
  EXPECT_TRUE(files_in_cache(".parquet").empty());

  {
    auto e = open_engine(db);
    hold_.rearm();
    hold_builds();
    ASSERT_TRUE(e->request_sort(1, SortOrder::Ascending).ok());
    wait_held();
    const fs::path other = data_.file("small.csv");
    std::ofstream(other) << "a\n1\n";
    ASSERT_TRUE(e->open_with_fallback(other, FallbackOpenOptions{}).ok());
    release_hold();
    ASSERT_TRUE(wait_for_background_threads(std::chrono::seconds(60)));
    EXPECT_EQ(e->sorted_fetch_mode(), std::nullopt);
    EXPECT_EQ(e->sort_status(), SortStatus::idle());
  }
  EXPECT_TRUE(files_in_cache(".tmp").empty());
  EXPECT_TRUE(files_in_cache(".parquet").empty());

  set_sorted_copy_batch_hook([](const fs::path&, uint64_t n) -> Status {
    if (n == 1) return Error("disk full");
    return ok_status();
  });
  auto e = open_engine(db);
  ASSERT_TRUE(e->request_sort(1, SortOrder::Ascending).ok());
  ASSERT_TRUE(wait_for_background_threads(std::chrono::seconds(60)));
  EXPECT_TRUE(files_in_cache(".tmp").empty());
  EXPECT_TRUE(files_in_cache(".parquet").empty());
  EXPECT_EQ(e->sorted_fetch_mode(), std::optional<std::string>("gather"));
  EXPECT_EQ(e->sort_status(), SortStatus::make_ready({1, SortOrder::Ascending}));
  const auto want = reference_order(SortOrder::Ascending);
  EXPECT_EQ(page_ids(*e, 100, 120, 20), std::vector<int64_t>(want.begin() + 100, want.begin() + 120));
}

// Switched off: no copy is written, tiles stay live queries.
TEST_F(SqliteSortedCopyTest, SwitchedOffWritesNoCopy) {
  ::setenv("WENDLE_ENABLE_OVERSIZED_SORTED_CACHE", "off", 1);
  auto e = open_engine(make_db());
  ASSERT_TRUE(e->request_sort(1, SortOrder::Ascending).ok());
  ASSERT_TRUE(wait_for_background_threads(std::chrono::seconds(60)));
  EXPECT_EQ(e->sorted_fetch_mode(), std::optional<std::string>("gather"));
  EXPECT_FALSE(fs::exists(cache_.path() / "sorted_parquet"));
  const auto want = reference_order(SortOrder::Ascending);
  EXPECT_EQ(page_ids(*e, 0, 30, 30), std::vector<int64_t>(want.begin(), want.begin() + 30));
}

// With the copy installed, cells of up to 200 bytes come from the copy and
// wider ones from the live ordered SQLite query (DuckDB cannot read the
// database); both are the same row.
TEST_F(SqliteSortedCopyTest, CellLimit200ReadsTheCopyAnd201QueriesLive) {
  auto e = open_engine(make_db());
  ASSERT_TRUE(e->request_sort(0, SortOrder::Ascending).ok());
  ASSERT_TRUE(wait_copy(*e));
  const auto cell = [&](uint64_t limit) {
    auto t = e->fetch_tile({7, 1, 2, 1, limit});  // row 7 holds 300 bytes of text
    EXPECT_TRUE(t.ok()) << t.error().chain();
    if (!t.ok()) return std::string();
    EXPECT_EQ(t->total_rows, static_cast<uint64_t>(kRows));
    return static_cast<const arrow::StringArray&>(*t->batch->column(0)).GetString(0);
  };
  const std::string row7 = text_of(7);
  EXPECT_EQ(cell(200), row7.substr(0, 200));
  EXPECT_EQ(cell(201), row7.substr(0, 201));
  EXPECT_EQ(cell(8192), row7);
  EXPECT_EQ(cell(50), row7.substr(0, 50));
  EXPECT_EQ(e->sorted_fetch_mode(), std::optional<std::string>("streaming_cache"));
}

// The scan's SQL: every name quoted, the table's order breaking ties.
TEST(SqliteSortedCopySql, QuotedNamesAndTieBreaker) {
  SqliteCopyJob job;
  job.table = "a\"b";
  job.columns = {{"x", "INT"}, {"y\"z", "TEXT"}};
  job.column = 1;
  job.order = SortOrder::Descending;
  job.order_key = "rowid";
  EXPECT_EQ(sqlite_copy_sql(job), "SELECT \"x\", \"y\"\"z\" FROM \"a\"\"b\" ORDER BY \"y\"\"z\" DESC NULLS LAST, rowid");
  job.order_key.reset();
  job.column = 0;
  job.order = SortOrder::Ascending;
  EXPECT_EQ(sqlite_copy_sql(job), "SELECT \"x\", \"y\"\"z\" FROM \"a\"\"b\" ORDER BY \"x\" ASC NULLS LAST");
}

}  // namespace
}  // namespace zelk
