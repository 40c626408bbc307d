// Databases for the SQLite reader's tests, made at test time with SQLite's
// own programming interface, and helpers that read tiles, wait for loads and
// list a folder.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <arrow/api.h>
#include <arrow/json/from_string.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sqlite/reader.h"
#include "store/materialize.h"
#include "store/row_store.h"
#include "support/parquet_fixtures.h"

namespace zelk::sqlitetest {

using pqfix::TempDir;

#if defined(__SANITIZE_THREAD__)
// Arrow's jemalloc is not instrumented: ThreadSanitizer cannot see it hand a
// load worker memory that another thread used before (a finished thread's
// stack) and reports the builders' first writes there as races. The system
// allocator goes through the tool's own malloc. Set before Arrow's first
// allocation, unless the environment chose a pool already.
inline const bool kSystemPoolUnderTsan = (setenv("ARROW_DEFAULT_MEMORY_POOL", "system", 0), true);
#endif

// A writable connection for building a fixture; closed at the end of scope.
class DbWriter {
 public:
  explicit DbWriter(const std::filesystem::path& path) {
    const int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    EXPECT_EQ(rc, SQLITE_OK) << sqlite3_errmsg(db_);
  }
  ~DbWriter() { sqlite3_close_v2(db_); }
  DbWriter(const DbWriter&) = delete;
  DbWriter& operator=(const DbWriter&) = delete;

  void exec(const std::string& sql) {
    char* err = nullptr;
    const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
    EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (err ? err : "");
    sqlite3_free(err);
  }
  // Runs one statement per row, binding each row's values through `bind`.
  void insert_rows(const std::string& sql, int64_t n, const std::function<void(sqlite3_stmt*, int64_t)>& bind) {
    exec("BEGIN");
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
    for (int64_t i = 0; i < n; ++i) {
      bind(stmt, i);
      ASSERT_EQ(sqlite3_step(stmt), SQLITE_DONE) << sqlite3_errmsg(db_);
      sqlite3_reset(stmt);
      sqlite3_clear_bindings(stmt);
    }
    sqlite3_finalize(stmt);
    exec("COMMIT");
  }
  sqlite3* db() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

// A table t(id INTEGER, x REAL, s TEXT) with rows 1..n: id = i, x = i / 2,
// s = "row {i}" (every seventh s NULL).
inline void make_numbers(const std::filesystem::path& path, int64_t n, const std::string& table = "t") {
  DbWriter w(path);
  w.exec("CREATE TABLE \"" + table + "\" (id INTEGER, x REAL, s TEXT)");
  w.insert_rows("INSERT INTO \"" + table + "\" VALUES (?1, ?2, ?3)", n, [](sqlite3_stmt* s, int64_t i) {
    const int64_t v = i + 1;
    sqlite3_bind_int64(s, 1, v);
    sqlite3_bind_double(s, 2, static_cast<double>(v) / 2);
    if (v % 7 != 0) {
      const std::string text = "row " + std::to_string(v);
      sqlite3_bind_text(s, 3, text.c_str(), -1, SQLITE_TRANSIENT);
    }
  });
}

// A WITHOUT ROWID table k(a TEXT, b INTEGER, c REAL, PRIMARY KEY (b, a)) of
// n rows (a = "k{(i * 7919) % n}", unique while n is prime to 7919; b = i % 10;
// c = i), inserted out of key order, and a view v(b, a, c) of its rows with
// b > 2.
inline void make_without_rowid(const std::filesystem::path& path, int64_t n) {
  DbWriter w(path);
  w.exec("CREATE TABLE k (a TEXT, b INTEGER, c REAL, PRIMARY KEY (b, a)) WITHOUT ROWID");
  w.insert_rows("INSERT INTO k VALUES (?1, ?2, ?3)", n, [n](sqlite3_stmt* s, int64_t i) {
    const std::string a = "k" + std::to_string((i * 7919) % n);
    sqlite3_bind_text(s, 1, a.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(s, 2, i % 10);
    sqlite3_bind_double(s, 3, static_cast<double>(i));
  });
  w.exec("CREATE VIEW v AS SELECT b, a, c FROM k WHERE b > 2");
}

// An array from its JSON text (test expectations).
inline std::shared_ptr<arrow::Array> json_array(const std::shared_ptr<arrow::DataType>& type, const char* json) {
  return arrow::json::ArrayFromJSONString(type, json).ValueOrDie();
}

inline std::shared_ptr<SqliteDataset> open_ok(const std::filesystem::path& path,
                                              const std::optional<std::string>& table = std::nullopt) {
  auto r = open_sqlite_dataset(path, table);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? *r : nullptr;
}

// Waits until the exact count has settled `rows` and `dense` (the count
// thread stores `rows` then `dense`; waiting for a given value suffices).
inline void wait_for_rows(const SqliteDataset& ds, uint64_t rows) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (ds.rows->load() != rows && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(ds.rows->load(), rows);
}

// Waits until the background count thread ended (it holds a pool handle).
inline void wait_for_count_thread(const SqliteDataset& ds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (ds.pool.use_count() > 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

inline void wait_store_done(const RowStore& store) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!store.is_done() && !store.has_error() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// All rows of a query as one batch on `schema`, converted like tiles.
inline BatchPtr query_batch(const std::filesystem::path& path, const std::string& sql,
                            const std::vector<ColumnKind>& kinds, const SchemaPtr& schema, uint64_t cap = 1 << 20) {
  auto conn = open_sqlite_connection(path);
  EXPECT_TRUE(conn.ok());
  if (!conn.ok()) return nullptr;
  auto stmt = (*conn)->prepare_cached(sql);
  EXPECT_TRUE(stmt.ok()) << (stmt.ok() ? "" : stmt.error().message());
  if (!stmt.ok()) return nullptr;
  auto builders = new_column_builders(kinds);
  while (sqlite3_step(*stmt) == SQLITE_ROW) {
    for (size_t j = 0; j < builders.size(); ++j) append_sqlite_value(builders[j], kinds[j], *stmt, static_cast<int>(j), cap);
  }
  sqlite3_reset(*stmt);
  auto b = finish_batch(schema, builders);
  EXPECT_TRUE(b.ok());
  return b.ok() ? *b : nullptr;
}

// Rows of a table of batches joined into one batch (empty batch for none).
inline BatchPtr concat(const SchemaPtr& schema, const std::vector<BatchPtr>& batches) {
  if (batches.empty()) return *arrow::RecordBatch::MakeEmpty(schema);
  auto joined = arrow::ConcatenateRecordBatches(batches);
  EXPECT_TRUE(joined.ok()) << joined.status().ToString();
  return *joined;
}

inline BatchPtr store_batch(const RowStore& store) {
  auto snap = store.snapshot();
  EXPECT_TRUE(snap.ok());
  return concat(store.schema(), snap->batches);
}

// The names in a folder.
inline std::set<std::string> folder_names(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

inline bool set_budget(uint64_t bytes) {
  setenv("WENDLE_MATERIALIZE_MAX_BYTES", std::to_string(bytes).c_str(), 1);
  return materialize_budget_bytes() == bytes;
}

}  // namespace zelk::sqlitetest
