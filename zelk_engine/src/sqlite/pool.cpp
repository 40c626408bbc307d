// Read-only connections, their statement caches and query limits, the
// connection pool, identifier quoting and the small query helpers.
#include <algorithm>
#include <atomic>
#include <cstdio>

#include "sqlite/reader.h"

namespace zelk {

namespace {

// Prepared statements kept per connection; tile shapes beyond these are
// prepared again.
constexpr size_t kStatementCacheSize = 16;
// Virtual machine steps between two looks at a query's limits.
constexpr int kProgressSteps = 1000;

// The open's, the tiles' and the table list's statements stop after this
// long: a view in the file runs whatever SQL it holds, and a hostile one must
// not hold the preview for more than a few seconds.
std::atomic<int64_t> g_query_limit_ms{5000};

}  // namespace

std::chrono::milliseconds sqlite_query_time_limit() {
  return std::chrono::milliseconds(g_query_limit_ms.load(std::memory_order_relaxed));
}

void set_sqlite_query_time_limit(std::chrono::milliseconds limit) {
  g_query_limit_ms.store(limit.count(), std::memory_order_relaxed);
}

SqliteQueryLimits deadline_limits(CancelFlag cancel) {
  SqliteQueryLimits l;
  l.cancel = std::move(cancel);
  l.deadline = std::chrono::steady_clock::now() + sqlite_query_time_limit();
  return l;
}

// --- identifiers ------------------------------------------------------------------

std::string escape_identifier(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  for (char c : name) {
    out += c;
    if (c == '"') out += '"';
  }
  return out;
}

std::string quote_identifier(std::string_view name) { return "\"" + escape_identifier(name) + "\""; }

std::vector<std::string> quote_identifiers(const std::vector<std::pair<int64_t, std::string>>& columns) {
  std::vector<std::string> out;
  out.reserve(columns.size());
  for (const auto& c : columns) out.push_back(quote_identifier(c.second));
  return out;
}

bool is_rowid_name(std::string_view key) { return key == "rowid" || key == "_rowid_" || key == "oid"; }

std::optional<std::string> free_rowid_name(const std::vector<ColumnInfo>& columns) {
  const auto lower = [](std::string s) {
    for (char& c : s) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
  };
  for (const char* name : {"rowid", "_rowid_", "oid"}) {
    const bool hidden =
        std::any_of(columns.begin(), columns.end(), [&](const ColumnInfo& c) { return lower(c.name) == name; });
    if (!hidden) return std::string(name);
  }
  return std::nullopt;
}

// --- connection -------------------------------------------------------------------

SqliteConn::SqliteConn(sqlite3* db) : db_(db) { sqlite3_progress_handler(db_, kProgressSteps, &on_progress, this); }

SqliteConn::~SqliteConn() {
  for (auto& c : cache_) sqlite3_finalize(c.stmt);
  sqlite3_close_v2(db_);
}

std::string SqliteConn::errmsg() const { return sqlite3_errmsg(db_); }

Result<sqlite3_stmt*> SqliteConn::prepare_cached(const std::string& sql) {
  for (size_t i = 0; i < cache_.size(); ++i) {
    if (cache_[i].sql == sql) {
      Cached hit = cache_[i];
      cache_.erase(cache_.begin() + static_cast<std::ptrdiff_t>(i));
      cache_.push_back(hit);
      sqlite3_reset(hit.stmt);
      sqlite3_clear_bindings(hit.stmt);
      return hit.stmt;
    }
  }
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                                    &stmt, nullptr);
  if (rc != SQLITE_OK || stmt == nullptr) {
    if (stmt != nullptr) sqlite3_finalize(stmt);
    return Error(rc == SQLITE_OK ? std::string("empty statement") : errmsg());
  }
  if (cache_.size() >= kStatementCacheSize) {
    sqlite3_finalize(cache_.front().stmt);
    cache_.erase(cache_.begin());
  }
  cache_.push_back({sql, stmt});
  return stmt;
}

void SqliteConn::set_limits(SqliteQueryLimits limits) { limits_ = std::move(limits); }
void SqliteConn::clear_limits() { limits_ = SqliteQueryLimits{}; }

bool SqliteConn::limit_reached() const {
  if (is_cancelled(limits_.cancel) || is_cancelled(limits_.stop)) return true;
  return limits_.deadline && std::chrono::steady_clock::now() >= *limits_.deadline;
}

int SqliteConn::on_progress(void* self) { return static_cast<SqliteConn*>(self)->limit_reached() ? 1 : 0; }

std::string sqlite_immutable_uri(const std::filesystem::path& path) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out = "file:";
  for (const char ch : path.native()) {
    const auto b = static_cast<unsigned char>(ch);
    const bool keep = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' ||
                      b == '.' || b == '/' || b == '_' || b == '~';
    if (keep) {
      out += static_cast<char>(b);
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    }
  }
  out += "?immutable=1";
  return out;
}

Result<std::unique_ptr<SqliteConn>> open_sqlite_connection(const std::filesystem::path& path) {
  // Every byte of the path is percent-encoded, so "?", "#" and "%" in a name
  // cannot change the URI's meaning, and a name that is not UTF-8 is
  // encoded byte for byte the same way: every open goes through the
  // immutable URI, which never creates a -shm or journal file beside the
  // database (a plain read-only open of a WAL database would).
  sqlite3* db = nullptr;
  const std::string uri = sqlite_immutable_uri(path);
  int rc = sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_close_v2(db);
    db = nullptr;
    rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
      std::string text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
      sqlite3_close_v2(db);
      return Error(std::move(text));
    }
  }
  // A database file never runs code from its schema beyond SQLite's own
  // innocuous functions, and a plain-path open never waits forever on a lock.
  sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_busy_timeout(db, 2000);
  auto conn = std::make_unique<SqliteConn>(db);
  // No memory-mapped reads: a file cut short by another program while it
  // is open would raise SIGBUS on the vanished pages and end the process;
  // read through the page cache, such reads end in SQLite errors instead.
  char* err = nullptr;
  rc = sqlite3_exec(db,
                    "PRAGMA mmap_size = 0;"
                    "PRAGMA cache_size = -65536;"
                    "PRAGMA temp_store = MEMORY;"
                    "PRAGMA query_only = ON;",
                    nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string text = err != nullptr ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    return Error(std::move(text));
  }
  return conn;
}

// --- small queries ------------------------------------------------------------------

namespace {

Result<sqlite3_stmt*> step_first_row(SqliteConn& conn, sqlite3_stmt* stmt) {
  const int rc = sqlite3_step(stmt);
  if (rc == SQLITE_ROW) return stmt;
  if (rc == SQLITE_DONE) return Error("query returned no rows");
  return Error(conn.errmsg());
}

}  // namespace

Result<std::optional<int64_t>> query_optional_i64(SqliteConn& conn, const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  ZELK_TRY_ASSIGN(stmt, conn.prepare_cached(sql));
  StmtReset reset(stmt);
  ZELK_TRY(step_first_row(conn, stmt));
  if (sqlite3_column_type(stmt, 0) == SQLITE_NULL) return std::optional<int64_t>();
  return std::optional<int64_t>(sqlite3_column_int64(stmt, 0));
}

Result<int64_t> query_i64(SqliteConn& conn, const std::string& sql) {
  std::optional<int64_t> v;
  ZELK_TRY_ASSIGN(v, query_optional_i64(conn, sql));
  if (!v) return Error("query returned NULL");
  return *v;
}

Result<std::string> query_text_for_name(SqliteConn& conn, const std::string& sql, const std::string& name) {
  sqlite3_stmt* stmt = nullptr;
  ZELK_TRY_ASSIGN(stmt, conn.prepare_cached(sql));
  StmtReset reset(stmt);
  if (sqlite3_bind_text(stmt, 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT) != SQLITE_OK) {
    return Error(conn.errmsg());
  }
  ZELK_TRY(step_first_row(conn, stmt));
  if (sqlite3_column_type(stmt, 0) != SQLITE_TEXT) return Error("value is not text");
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
  if (p == nullptr) return Error("value is not text");
  return std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt, 0)));
}

uint64_t sqlite_row_count(SqliteConn& conn, const std::string& table) {
  const std::string t = escape_identifier(table);
  auto max_rowid = query_optional_i64(conn, "SELECT max(rowid) FROM \"" + t + "\"");
  if (max_rowid.ok() && max_rowid->has_value()) return static_cast<uint64_t>(std::max<int64_t>(**max_rowid, 0));
  auto count = query_i64(conn, "SELECT COUNT(*) FROM \"" + t + "\"");
  return count.ok() ? static_cast<uint64_t>(std::max<int64_t>(*count, 0)) : 0;
}

// --- pool -----------------------------------------------------------------------------

PooledConn::PooledConn(SqliteConnPoolPtr pool, std::unique_ptr<SqliteConn> conn)
    : pool_(std::move(pool)), conn_(std::move(conn)) {}

PooledConn::~PooledConn() {
  if (pool_ && conn_) pool_->release(std::move(conn_));
}

size_t SqliteConnPool::idle_count() const {
  std::lock_guard<std::mutex> g(mu_);
  return idle_.size();
}

void SqliteConnPool::release(std::unique_ptr<SqliteConn> conn) {
  conn->clear_limits();
  std::unique_ptr<SqliteConn> closing;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (idle_.size() < capacity_) {
      idle_.push_back(std::move(conn));
    } else {
      closing = std::move(conn);
    }
  }
  // Closed outside the lock.
}

Result<SqliteConnPoolPtr> new_sqlite_pool(const std::filesystem::path& path, size_t n) {
  auto pool = std::make_shared<SqliteConnPool>();
  pool->path_ = path;
  pool->capacity_ = n;
  for (size_t i = 0; i < n; ++i) {
    std::unique_ptr<SqliteConn> conn;
    ZELK_TRY_ASSIGN(conn, open_sqlite_connection(path));
    pool->idle_.push_back(std::move(conn));
  }
  return pool;
}

SqliteConnPoolPtr new_sqlite_pool_from(const std::filesystem::path& path, size_t n, std::unique_ptr<SqliteConn> first) {
  auto pool = std::make_shared<SqliteConnPool>();
  pool->path_ = path;
  pool->capacity_ = std::max<size_t>(n, 1);
  first->clear_limits();
  pool->idle_.push_back(std::move(first));
  return pool;
}

Result<PooledConn> acquire_sqlite_conn(const SqliteConnPoolPtr& pool) {
  if (!pool) return Error("no sqlite conn");
  {
    std::lock_guard<std::mutex> g(pool->mu_);
    if (!pool->idle_.empty()) {
      std::unique_ptr<SqliteConn> conn = std::move(pool->idle_.back());
      pool->idle_.pop_back();
      return PooledConn(pool, std::move(conn));
    }
  }
  std::unique_ptr<SqliteConn> conn;
  ZELK_TRY_ASSIGN(conn, open_sqlite_connection(pool->path_));
  return PooledConn(pool, std::move(conn));
}

}  // namespace zelk
