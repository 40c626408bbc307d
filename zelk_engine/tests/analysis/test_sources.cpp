// Filter and search over the sources of datasets too large to load: SQLite
// tables, Parquet and CSV files read through DuckDB. Every file here is
// small and opened under a 64 KiB budget, so each runs the source routes.
// The routes must answer the same rows, in file order, as the search and
// filter over the same rows in memory.
#include <arrow/api.h>
#include <arrow/io/file.h>
#include <gtest/gtest.h>
#include <parquet/arrow/writer.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "analysis/sources.h"
#include "duckdb/dataset.h"
#include "fixtures.h"
#include "sort/oversized.h"
#include "sqlite/reader.h"
#include "util/thread.h"
#include "zelk/text.h"

namespace zelk {
namespace {

namespace fs = std::filesystem;
using namespace filterfix;

// Fixed before anything reads the budget.
const bool kBudgetSet = [] {
  ::setenv("WENDLE_MATERIALIZE_MAX_BYTES", "65536", 1);
  return true;
}();

constexpr int64_t kRows = 6000;

// id i64; num i64 (null every 13th row); name utf8 with quotes, backslashes
// and percent signs; tag utf8 (null every 11th row); the column we"ird.
bool num_null(int64_t i) { return i % 13 == 5; }
bool tag_null(int64_t i) { return i % 11 == 4; }
std::string name_of(int64_t i) {
  switch (i % 10) {
    case 3: return "it's " + std::to_string(i);
    case 4: return "a\\b" + std::to_string(i);
    case 5: return "50%" + std::to_string(i);
    case 6: return "x_y" + std::to_string(i);
    default: return "n" + std::to_string(i);
  }
}
std::string tag_of(int64_t i) { return i % 17 == 0 ? "Needle" + std::to_string(i) : "hay"; }
std::string weird_of(int64_t i) { return "w" + std::to_string(i % 7); }

SchemaPtr data_schema() {
  return arrow::schema({arrow::field("id", arrow::int64()), arrow::field("num", arrow::int64()),
                        arrow::field("name", arrow::utf8()), arrow::field("tag", arrow::utf8()),
                        arrow::field("we\"ird", arrow::utf8())});
}

BatchPtr data_batch() {
  arrow::Int64Builder ids, nums;
  arrow::StringBuilder names, tags, weird;
  for (int64_t i = 0; i < kRows; ++i) {
    EXPECT_TRUE(ids.Append(i).ok());
    EXPECT_TRUE((num_null(i) ? nums.AppendNull() : nums.Append(i % 100)).ok());
    EXPECT_TRUE(names.Append(name_of(i)).ok());
    EXPECT_TRUE((tag_null(i) ? tags.AppendNull() : tags.Append(tag_of(i))).ok());
    EXPECT_TRUE(weird.Append(weird_of(i)).ok());
  }
  return arrow::RecordBatch::Make(data_schema(), kRows,
                                  {*ids.Finish(), *nums.Finish(), *names.Finish(), *tags.Finish(), *weird.Finish()});
}

std::string csv_field(const std::string& v) {
  std::string out = "\"";
  for (const char c : v) {
    out += c;
    if (c == '"') out += '"';
  }
  return out + "\"";
}

class SqliteFile {
 public:
  explicit SqliteFile(const fs::path& p) { EXPECT_EQ(sqlite3_open(p.c_str(), &db_), SQLITE_OK); }
  ~SqliteFile() { sqlite3_close_v2(db_); }
  void exec(const std::string& sql) {
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << sql << ": " << (err ? err : "");
    sqlite3_free(err);
  }
  sqlite3* db() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

class SourceRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kBudgetSet);
    dir_ = fs::temp_directory_path() / ("zelk-fsrc-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ::setenv("WENDLE_CACHE_DIR", (dir_ / "cache").c_str(), 1);
    ::setenv("WENDLE_ENABLE_OVERSIZED_SORTED_CACHE", "0", 1);
  }
  void TearDown() override {
    set_source_query_hook(nullptr);
    set_sqlite_search_workers(0);
    wait_for_background_threads(std::chrono::seconds(30));
    fs::remove_all(dir_);
    ::unsetenv("WENDLE_ENABLE_OVERSIZED_SORTED_CACHE");
  }

  fs::path write_parquet() {
    auto table = *arrow::Table::FromRecordBatches({data_batch()});
    const fs::path p = dir_ / "data.parquet";
    auto out = *arrow::io::FileOutputStream::Open(p.string());
    EXPECT_TRUE(parquet::arrow::WriteTable(*table, arrow::default_memory_pool(), out, 1000).ok());
    EXPECT_TRUE(out->Close().ok());
    return p;
  }
  fs::path write_csv(const std::string& name = "data.csv") {
    const fs::path p = dir_ / name;
    std::ofstream f(p, std::ios::binary);
    f << "id,num,name,tag," << csv_field("we\"ird") << "\n";
    for (int64_t i = 0; i < kRows; ++i) {
      f << i << ',';
      if (!num_null(i)) f << i % 100;
      f << ',' << csv_field(name_of(i)) << ',' << (tag_null(i) ? std::string() : csv_field(tag_of(i))) << ','
        << csv_field(weird_of(i)) << '\n';
    }
    return p;
  }
  fs::path write_sqlite() {
    const fs::path p = dir_ / "data.sqlite";
    SqliteFile db(p);
    db.exec("CREATE TABLE t (id INTEGER, num INTEGER, name TEXT, tag TEXT, \"we\"\"ird\" TEXT)");
    db.exec("BEGIN");
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db.db(), "INSERT INTO t VALUES (?1, ?2, ?3, ?4, ?5)", -1, &st, nullptr), SQLITE_OK);
    for (int64_t i = 0; i < kRows; ++i) {
      sqlite3_bind_int64(st, 1, i);
      if (num_null(i)) sqlite3_bind_null(st, 2); else sqlite3_bind_int64(st, 2, i % 100);
      const std::string name = name_of(i), tag = tag_of(i), weird = weird_of(i);
      sqlite3_bind_text(st, 3, name.c_str(), -1, SQLITE_TRANSIENT);
      if (tag_null(i)) sqlite3_bind_null(st, 4); else sqlite3_bind_text(st, 4, tag.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 5, weird.c_str(), -1, SQLITE_TRANSIENT);
      EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    db.exec("COMMIT");
    return p;
  }

  static std::shared_ptr<Engine> open_engine(const fs::path& p) {
    auto e = Engine::create();
    auto opened = e->try_primary_open(p, OpenOptions{}, e->csv_upgrade_slot());
    EXPECT_TRUE(opened.ok()) << opened.error().chain();
    if (!opened.ok()) return nullptr;
    e->set_dataset(opened.value().first.dataset);
    return e;
  }

  // The ids the engine shows after the job ended, or the failure text.
  static std::string outcome(Engine& e, std::vector<int64_t>* ids) {
    const FilterStatus s = wait_filter(e);
    if (s.kind == FilterStatus::Kind::Failed) return "failed: " + s.message;
    if (s.kind != FilterStatus::Kind::Ready) return "not ready";
    *ids = shown_ints(e, 0, s.matches);
    return "ready";
  }

  fs::path dir_;
};

struct Route {
  const char* name;
  std::shared_ptr<Engine> engine;
};

// The same specs and searches answer the same rows, in file order, on every
// route; quotes in values and column names, backslashes, "%" and "_" match
// literally everywhere.
TEST_F(SourceRoutesTest, RoutesAgreeWithTheInMemoryRows) {
  std::vector<Route> routes{{"memory", engine_with(stored_dataset(data_schema(), {data_batch()}))},
                            {"sqlite", open_engine(write_sqlite())},
                            {"parquet", open_engine(write_parquet())},
                            {"csv", open_engine(write_csv())}};
  for (size_t r = 1; r < routes.size(); ++r) {
    ASSERT_TRUE(routes[r].engine);
    ASSERT_TRUE(routes[r].engine->is_oversized()) << routes[r].name;
  }
  // A DuckDB-backed dataset whose load stopped at the budget: the rows not
  // in memory are read from its file.
  auto backed = open_via_duckdb(write_csv("backed.csv"), FileFormat::Csv);
  ASSERT_TRUE(backed.ok()) << backed.error().chain();
  auto backed_engine = Engine::create();
  backed_engine->set_dataset(std::make_shared<const Dataset>(DatasetKind(backed.value())));
  for (int i = 0; i < 6000 && !backed.value()->store->is_done(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(backed.value()->store->has_error());  // the budget stopped it
  routes.push_back({"duckdb-backed", backed_engine});
  struct Case {
    std::optional<FilterSpec> filter;
    std::string query;
    bool case_sensitive = false;
    size_t at_least = 1;
  };
  const std::vector<Case> cases{
      {FilterSpec{1, FilterOp::Gt, "50"}, "", false, 2000},
      {FilterSpec{1, FilterOp::Le, "3"}, "", false, 100},
      {FilterSpec{1, FilterOp::IsNull, ""}, "", false, 400},
      {FilterSpec{2, FilterOp::Eq, "it's 13"}, "", false, 1},
      {FilterSpec{2, FilterOp::Contains, "'s 1"}, "", false, 50},
      {FilterSpec{2, FilterOp::StartsWith, "it'"}, "", false, 500},
      {FilterSpec{2, FilterOp::Contains, "a\\b1"}, "", false, 50},
      {FilterSpec{2, FilterOp::Contains, "0%1"}, "", false, 10},
      {FilterSpec{2, FilterOp::StartsWith, "x_"}, "", false, 500},
      {FilterSpec{4, FilterOp::Eq, "w3"}, "", false, 500},
      {FilterSpec{3, FilterOp::Contains, "Needle"}, "", false, 300},
      {std::nullopt, "needle", false, 300},
      {std::nullopt, "Needle1", true, 20},
      {std::nullopt, "needle1", true, 0},
      {std::nullopt, "'s 2", false, 50},
      {std::nullopt, "a\\b2", false, 50},
      {std::nullopt, "0%2", false, 10},
      {std::nullopt, "x_y3", false, 10},
  };
  for (const Case& c : cases) {
    const std::string label = c.filter ? "filter col " + std::to_string(c.filter->column) + " op " +
                                             std::to_string(static_cast<int>(c.filter->op)) + " " + c.filter->value
                                       : "search " + c.query + (c.case_sensitive ? " (case)" : "");
    std::vector<int64_t> expected;
    for (size_t r = 0; r < routes.size(); ++r) {
      Engine& e = *routes[r].engine;
      ASSERT_TRUE((c.filter ? e.apply_filter(*c.filter) : e.search(c.query, c.case_sensitive)).ok());
      std::vector<int64_t> ids;
      ASSERT_EQ(outcome(e, &ids), "ready") << routes[r].name << ": " << label;
      if (r == 0) {
        expected = ids;
        EXPECT_GE(expected.size(), c.at_least) << label;
        EXPECT_TRUE(std::is_sorted(expected.begin(), expected.end())) << label;
      } else {
        EXPECT_EQ(ids, expected) << routes[r].name << ": " << label;
      }
    }
  }
  // Across columns: row 433's tag is null and its name holds the text; the
  // null hides nothing.
  for (size_t r = 0; r < routes.size(); ++r) {
    Engine& e = *routes[r].engine;
    ASSERT_TRUE(e.search("it's 4", false).ok());
    std::vector<int64_t> ids;
    ASSERT_EQ(outcome(e, &ids), "ready");
    ASSERT_TRUE(tag_null(433));
    EXPECT_NE(std::find(ids.begin(), ids.end(), 433), ids.end()) << routes[r].name;
  }
}

// Errors of the routes keep their texts.
TEST_F(SourceRoutesTest, ColumnOutOfRangeOnEveryRoute) {
  for (const fs::path& p : {write_sqlite(), write_parquet(), write_csv()}) {
    auto e = open_engine(p);
    ASSERT_TRUE(e);
    ASSERT_TRUE(e->apply_filter(FilterSpec{5, FilterOp::Eq, "1"}).ok());
    const FilterStatus s = wait_filter(*e);
    EXPECT_EQ(s.kind, FilterStatus::Kind::Failed) << p;
    EXPECT_EQ(s.message, "filter column out of range") << p;
  }
}

// A table with 200,000 rows whose filter and search each match 150,000
// answers exactly the first 100,000 matches in rowid order, with one range
// per worker for the search.
TEST_F(SourceRoutesTest, SqliteLimitKeepsTheFirstMatchesInRowidOrder) {
  const fs::path p = dir_ / "big.sqlite";
  {
    SqliteFile db(p);
    db.exec("CREATE TABLE t (id INTEGER, s TEXT)");
    // Rowids given out of insertion order: the answer follows the rowids.
    db.exec("WITH RECURSIVE n(i) AS (SELECT 200000 UNION ALL SELECT i - 1 FROM n WHERE i > 1) "
            "INSERT INTO t(rowid, id, s) SELECT i, i, CASE WHEN i > 50000 THEN 'm' || i ELSE 'z' END FROM n");
  }
  set_sqlite_search_workers(4);
  auto e = open_engine(p);
  ASSERT_TRUE(e);
  ASSERT_TRUE(e->is_oversized());
  std::vector<int64_t> want(100000);
  for (int64_t i = 0; i < 100000; ++i) want[static_cast<size_t>(i)] = 50001 + i;
  for (const bool search : {false, true}) {
    ASSERT_TRUE((search ? e->search("m", true) : e->apply_filter(FilterSpec{0, FilterOp::Gt, "50000"})).ok());
    std::vector<int64_t> ids;
    ASSERT_EQ(outcome(*e, &ids), "ready");
    EXPECT_EQ(ids, want) << (search ? "search" : "filter");
  }
}

// A range worker of the SQLite search that fails makes the search fail with
// its text; it is never taken for a range without matches.
TEST_F(SourceRoutesTest, FailedSqliteRangeFailsTheSearch) {
  auto e = open_engine(write_sqlite());
  ASSERT_TRUE(e);
  // The search splits into rowid ranges once the exact count has proved the
  // rowids dense.
  const auto sqlite = e->dataset()->as<SqliteDataset>();
  ASSERT_TRUE(sqlite);
  for (int i = 0; i < 6000 && !sqlite->dense->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(sqlite->dense->load());
  set_sqlite_search_workers(4);
  std::atomic<int> calls{0};
  set_source_query_hook([&]() -> Status {
    if (calls.fetch_add(1) == 2) return Error("range broke");
    return ok_status();
  });
  ASSERT_TRUE(e->search("n", false).ok());
  const FilterStatus s = wait_filter(*e);
  EXPECT_EQ(s.kind, FilterStatus::Kind::Failed);
  EXPECT_EQ(s.message, "range broke");
  EXPECT_EQ(calls.load(), 4);
}

// A filter after an oversized sort is what tiles show: the streamed sorted
// access goes, and the filtered rows come in file order.
TEST_F(SourceRoutesTest, FilterAfterOversizedSortClearsTheStreamedAccess) {
  for (const fs::path& p : {write_parquet(), write_csv()}) {
    auto e = open_engine(p);
    ASSERT_TRUE(e);
    ASSERT_TRUE(e->request_sort(1, SortOrder::Descending).ok());
    for (int i = 0; i < 2000 && e->sorted_fetch_mode() != std::optional<std::string>("streaming_slow"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(e->sorted_fetch_mode(), std::optional<std::string>("streaming_slow")) << p;
    ASSERT_TRUE(e->apply_filter(FilterSpec{1, FilterOp::Eq, "42"}).ok());
    EXPECT_EQ(e->sorted_fetch_mode(), std::nullopt) << p;
    std::vector<int64_t> ids;
    ASSERT_EQ(outcome(*e, &ids), "ready") << p;
    std::vector<int64_t> want;
    for (int64_t i = 0; i < kRows; ++i) {
      if (!num_null(i) && i % 100 == 42) want.push_back(i);
    }
    EXPECT_EQ(ids, want) << p;
  }
}

// A sort requested while a filter's view is shown sorts that view (the rows
// the grid shows), also for a file larger than the memory budget, instead of
// the whole file behind it.
TEST_F(SourceRoutesTest, SortAfterFilterOnAnOversizedFileSortsTheFilteredRows) {
  for (const fs::path& p : {write_parquet(), write_csv(), write_sqlite()}) {
    auto e = open_engine(p);
    ASSERT_TRUE(e);
    ASSERT_TRUE(e->is_oversized());
    ASSERT_TRUE(e->apply_filter(FilterSpec{1, FilterOp::Eq, "42"}).ok());
    std::vector<int64_t> ids;
    ASSERT_EQ(outcome(*e, &ids), "ready") << p;
    ASSERT_TRUE(e->request_sort(0, SortOrder::Descending).ok());
    for (int i = 0; i < 2000 && e->sort_status().kind == SortStatus::Kind::Building; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(e->sort_status().kind, SortStatus::Kind::Ready) << p;
    EXPECT_EQ(e->sorted_fetch_mode(), std::optional<std::string>("gather")) << p;
    std::vector<int64_t> want;
    for (int64_t i = kRows - 1; i >= 0; --i) {
      if (!num_null(i) && i % 100 == 42) want.push_back(i);
    }
    EXPECT_EQ(shown_ints(*e, 0, want.size()), want) << p;
  }
}

// A job superseded while its source query runs has the query interrupted:
// SQLite through its progress handler, DuckDB through its interrupt.
TEST_F(SourceRoutesTest, SupersededSourceQueryIsInterrupted) {
  const fs::path sqlite_path = dir_ / "slow.sqlite";
  {
    SqliteFile db(sqlite_path);
    db.exec("CREATE TABLE t (id INTEGER, s TEXT)");
    db.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300000) "
            "INSERT INTO t SELECT i, 'v' || i FROM n");
  }
  const fs::path csv_path = dir_ / "slow.csv";
  {
    std::ofstream f(csv_path, std::ios::binary);
    f << "id,s\n";
    for (int64_t i = 0; i < 2000000; ++i) f << i << ",v" << i << "\n";
  }
  for (const fs::path& p : {sqlite_path, csv_path}) {
    auto e = open_engine(p);
    ASSERT_TRUE(e);
    ASSERT_TRUE(e->is_oversized());
    CancelFlag flag = make_cancel_flag();
    set_source_query_hook([flag]() -> Status {
      cancel(flag);
      return ok_status();
    });
    const FilterSpec spec{1, FilterOp::Eq, "none"};
    const DatasetPtr ds = e->dataset();
    auto r = source_filter(*ds, spec, flag);
    ASSERT_FALSE(r.ok()) << p;
    EXPECT_NE(ascii_lowercase(r.error().chain()).find("interrupt"), std::string::npos) << r.error().chain();
    set_source_query_hook(nullptr);
    // Through the engine: a newer filter supersedes the slow one, whose
    // result is never published.
    std::atomic<bool> first{true};
    set_source_query_hook([&]() -> Status {
      if (first.exchange(false)) {
        EXPECT_TRUE(e->apply_filter(FilterSpec{0, FilterOp::Eq, "7"}).ok());
      }
      return ok_status();
    });
    ASSERT_TRUE(e->apply_filter(spec).ok());
    std::vector<int64_t> ids;
    for (int i = 0; i < 100 && ids.empty(); ++i) {
      ASSERT_EQ(outcome(*e, &ids), "ready") << p;
      if (ids.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(ids, std::vector<int64_t>{7}) << p;
    set_source_query_hook(nullptr);
  }
}

}  // namespace
}  // namespace zelk
