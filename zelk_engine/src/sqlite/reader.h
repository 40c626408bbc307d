// The SQLite reader: SQLite 3 databases served one table or view at a time,
// strictly read-only. The open picks the table, reads its columns and
// declared types, answers a first row count at once (max(rowid)) and counts
// exactly in the background. Tiles are queries on pooled read-only
// connections: a rowid range while the rowids are known to run 1..rows,
// otherwise LIMIT and OFFSET. The full load reads parallel rowid ranges or
// one ordered scan into the row store, within the materialisation budget.
//
// Connections open the file through an immutable, read-only URI, so SQLite
// takes no locks and never creates journal, -wal or -shm files beside the
// database. Every query runs under limits that interrupt it (a cancel flag,
// a deadline), so a hostile schema (a view that never ends) cannot hang a
// tile, the open or a load.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <arrow/array/builder_binary.h>
#include <arrow/array/builder_primitive.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>

#include "store/row_store.h"
#include "util/sync.h"
#include "zelk/result.h"
#include "zelk/types.h"

namespace zelk {

// --- Column kinds and typed builders ------------------------------------------

// The kind of a column, from its declared type.
enum class ColumnKind : uint8_t { Integer = 0, Real = 1, Boolean = 2, Text = 3, Blob = 4 };

// The kind of a declared type (trimmed, ASCII upper-cased, first match):
// BLOB → Blob, BOOL → Boolean, INT → Integer, REAL/FLOA/DOUB/NUM/DEC → Real,
// anything else → Text.
ColumnKind column_kind_of_declared(std::string_view declared);

// The Arrow type of a kind: Int64, Float64, Boolean, Utf8 (Text and Blob).
std::shared_ptr<arrow::DataType> column_kind_type(ColumnKind kind);

// Nullable Arrow fields, one per column, typed by kind.
std::vector<std::shared_ptr<arrow::Field>> kind_fields(const std::vector<std::string>& names,
                                                      const std::vector<ColumnKind>& kinds);

// One of four Arrow builders chosen by kind (Utf8 for Text and Blob).
class ColumnBuilder {
 public:
  enum class Variant : uint8_t { Int64 = 0, Float64 = 1, Boolean = 2, Utf8 = 3 };
  explicit ColumnBuilder(ColumnKind kind);
  Variant variant() const { return variant_; }
  arrow::ArrayBuilder& builder() { return *builder_; }
  int64_t length() const { return builder_->length(); }

 private:
  friend void append_sqlite_value(ColumnBuilder&, ColumnKind, sqlite3_stmt*, int, uint64_t);
  friend Result<std::shared_ptr<arrow::Array>> finish_column_builder(ColumnBuilder&);
  Variant variant_;
  std::unique_ptr<arrow::ArrayBuilder> builder_;
};

ColumnBuilder new_column_builder(ColumnKind kind);
std::vector<ColumnBuilder> new_column_builders(const std::vector<ColumnKind>& kinds);
std::vector<ColumnBuilder> new_column_builders_range(const std::vector<ColumnKind>& kinds, size_t start,
                                                     size_t end);

// Appends result column `col` of the statement's current row, converted for
// the builder (a text cell cut to `max_bytes` at a character boundary).
void append_sqlite_value(ColumnBuilder& builder, ColumnKind kind, sqlite3_stmt* stmt, int col, uint64_t max_bytes);

// A SQLite value as the conversion sees it: its storage class and content.
struct SqliteValue {
  int type = SQLITE_NULL;  // SQLITE_NULL, SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB
  int64_t integer = 0;
  double real = 0;
  std::string_view bytes;  // TEXT and BLOB
};
// The same conversion for a value given directly.
void append_value(ColumnBuilder& builder, ColumnKind kind, const SqliteValue& value, uint64_t max_bytes);

// Upper-case hex of the first bytes: none when the cap is 0; else
// min(len, cap/2) bytes when cap > 3, one byte otherwise.
std::string blob_hex_text(std::string_view bytes, uint64_t max_bytes);

// The shortest decimal text that reads back as `v`, never in exponent form.
std::string real_display_text(double v);

Result<std::shared_ptr<arrow::Array>> finish_column_builder(ColumnBuilder& builder);
Result<std::vector<std::shared_ptr<arrow::Array>>> finish_column_builders(std::vector<ColumnBuilder>& builders);

// The builders' rows as one batch of `schema`.
Result<BatchPtr> finish_batch(const SchemaPtr& schema, std::vector<ColumnBuilder>& builders);

// --- Identifiers ----------------------------------------------------------------

// A name with every double quote doubled (for a template that already has
// the quotes around it).
std::string escape_identifier(std::string_view name);
// A name with every double quote doubled, wrapped in double quotes.
std::string quote_identifier(std::string_view name);
// The quoted names of (ordinal, name) pairs, in the given order.
std::vector<std::string> quote_identifiers(const std::vector<std::pair<int64_t, std::string>>& columns);

// The names through which SQL reaches a table's rowid: "rowid", "_rowid_"
// and "oid", unless a column of that name hides it.
bool is_rowid_name(std::string_view key);
// The first rowid name that no column (ASCII case ignored) hides; none when
// all three are column names.
std::optional<std::string> free_rowid_name(const std::vector<ColumnInfo>& columns);
// Whether an order key is a rowid name (a rowid table's order key).
inline bool is_rowid_key(const std::optional<std::string>& order_key) {
  return order_key && is_rowid_name(*order_key);
}

// --- Connections --------------------------------------------------------------------

// The limits a running query is interrupted at: either flag set, or the
// deadline passed.
struct SqliteQueryLimits {
  CancelFlag cancel;
  CancelFlag stop;
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

// How long one query of the open, a tile or the table list may run before
// it is interrupted (a view can be endless). Tests shorten it.
std::chrono::milliseconds sqlite_query_time_limit();
void set_sqlite_query_time_limit(std::chrono::milliseconds limit);

// One read-only connection with its cache of prepared statements. Used by
// one thread at a time.
class SqliteConn {
 public:
  SqliteConn(sqlite3* db);
  ~SqliteConn();
  SqliteConn(const SqliteConn&) = delete;
  SqliteConn& operator=(const SqliteConn&) = delete;

  sqlite3* db() const { return db_; }
  std::string errmsg() const;

  // A prepared statement for `sql`, from the cache or newly prepared; reset
  // and without bindings. Valid until the next `prepare_cached` call.
  Result<sqlite3_stmt*> prepare_cached(const std::string& sql);

  // Queries run under these limits until `clear_limits` (the scope below).
  void set_limits(SqliteQueryLimits limits);
  void clear_limits();
  bool limit_reached() const;

 private:
  static int on_progress(void* self);
  sqlite3* db_;
  struct Cached {
    std::string sql;
    sqlite3_stmt* stmt;
  };
  std::vector<Cached> cache_;  // most recently used last
  SqliteQueryLimits limits_;
};

// Sets a connection's limits for the life of the object.
class SqliteLimitScope {
 public:
  SqliteLimitScope(SqliteConn& conn, SqliteQueryLimits limits) : conn_(conn) { conn_.set_limits(std::move(limits)); }
  ~SqliteLimitScope() { conn_.clear_limits(); }
  SqliteLimitScope(const SqliteLimitScope&) = delete;
  SqliteLimitScope& operator=(const SqliteLimitScope&) = delete;

 private:
  SqliteConn& conn_;
};

// Limits with a deadline of `sqlite_query_time_limit()` from now.
SqliteQueryLimits deadline_limits(CancelFlag cancel = nullptr);

// Resets a statement when it goes out of scope.
class StmtReset {
 public:
  explicit StmtReset(sqlite3_stmt* stmt) : stmt_(stmt) {}
  ~StmtReset() {
    if (stmt_ != nullptr) sqlite3_reset(stmt_);
  }
  StmtReset(const StmtReset&) = delete;
  StmtReset& operator=(const StmtReset&) = delete;

 private:
  sqlite3_stmt* stmt_;
};

// "file:{}?immutable=1" with every byte of the path percent-encoded except
// A–Z a–z 0–9 - . / _ ~.
std::string sqlite_immutable_uri(const std::filesystem::path& path);

// Opens a read-only connection through the immutable URI (by the plain
// path, read-only, when that fails) and applies the read PRAGMAs (a 64 MiB
// page cache, temporary storage in memory, query_only; no memory map).
Result<std::unique_ptr<SqliteConn>> open_sqlite_connection(const std::filesystem::path& path);

// Column 0 of the first row as an integer (none for NULL); an error when
// there is no row.
Result<int64_t> query_i64(SqliteConn& conn, const std::string& sql);
Result<std::optional<int64_t>> query_optional_i64(SqliteConn& conn, const std::string& sql);
// Column 0 of the first row of `sql` with ?1 bound to `name`, as text.
Result<std::string> query_text_for_name(SqliteConn& conn, const std::string& sql, const std::string& name);

// max(rowid), else COUNT(*), at least 0; 0 when both fail.
uint64_t sqlite_row_count(SqliteConn& conn, const std::string& table);

// --- Pool ---------------------------------------------------------------------------

class SqliteConnPool;
using SqliteConnPoolPtr = std::shared_ptr<SqliteConnPool>;

// A lent connection; returns to the pool (or closes) when released.
class PooledConn {
 public:
  PooledConn(SqliteConnPoolPtr pool, std::unique_ptr<SqliteConn> conn);
  ~PooledConn();
  PooledConn(PooledConn&&) noexcept = default;
  PooledConn& operator=(PooledConn&&) = delete;
  PooledConn(const PooledConn&) = delete;
  SqliteConn* get() const { return conn_.get(); }
  SqliteConn* operator->() const { return conn_.get(); }

 private:
  SqliteConnPoolPtr pool_;
  std::unique_ptr<SqliteConn> conn_;
};

class SqliteConnPool : public std::enable_shared_from_this<SqliteConnPool> {
 public:
  const std::filesystem::path& path() const { return path_; }
  size_t capacity() const { return capacity_; }
  size_t idle_count() const;

 private:
  friend Result<SqliteConnPoolPtr> new_sqlite_pool(const std::filesystem::path&, size_t);
  friend SqliteConnPoolPtr new_sqlite_pool_from(const std::filesystem::path&, size_t, std::unique_ptr<SqliteConn>);
  friend Result<PooledConn> acquire_sqlite_conn(const SqliteConnPoolPtr&);
  friend class PooledConn;
  void release(std::unique_ptr<SqliteConn> conn);
  std::filesystem::path path_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<SqliteConn>> idle_;  // a stack
  size_t capacity_ = 0;
};

Result<SqliteConnPoolPtr> new_sqlite_pool(const std::filesystem::path& path, size_t n);
// A pool of capacity n that starts with one connection already open (the
// open's own); the others are opened when first needed.
SqliteConnPoolPtr new_sqlite_pool_from(const std::filesystem::path& path, size_t n, std::unique_ptr<SqliteConn> first);
Result<PooledConn> acquire_sqlite_conn(const SqliteConnPoolPtr& pool);

// --- Dataset -------------------------------------------------------------------------

struct SqliteDataset {
  std::filesystem::path path;
  std::vector<ColumnInfo> columns;
  std::string table;
  std::vector<ColumnKind> kinds;
  // ORDER BY text of tiles and loads: "rowid" for a rowid table (or
  // "_rowid_" or "oid" when a column is named "rowid": the name then means
  // the column); the quoted primary key of a WITHOUT ROWID table or a view;
  // none without one.
  std::optional<std::string> order_key;
  std::shared_ptr<std::atomic<uint64_t>> rows = std::make_shared<std::atomic<uint64_t>>(0);
  SchemaPtr schema;
  // The rowids are known to run 1..rows without gaps.
  std::shared_ptr<std::atomic<bool>> dense = std::make_shared<std::atomic<bool>>(true);
  SqliteConnPoolPtr pool;
  RowStorePtr store;
  CancelFlag cancel = make_cancel_flag();
  std::shared_ptr<std::atomic<bool>> materialize_started = std::make_shared<std::atomic<bool>>(false);
  uint64_t max_rowid = 0;
  bool oversized = false;

  ~SqliteDataset() { zelk::cancel(cancel); }
};

// The open steps: connection, table choice, columns and kinds, order key,
// first count, pool, row store; starts the exact count for a rowid table.
Result<std::shared_ptr<SqliteDataset>> open_sqlite_dataset(const std::filesystem::path& path,
                                                           const std::optional<std::string>& table);

// The exact count of a rowid table (runs on its own thread): settles `rows`
// and `dense`.
void count_sqlite_rows_background(const SqliteConnPoolPtr& pool, const std::string& table, const std::string& rowid,
                                  const std::shared_ptr<std::atomic<uint64_t>>& rows,
                                  const std::shared_ptr<std::atomic<bool>>& dense, const CancelFlag& cancel,
                                  uint64_t max_rowid);

// A tile straight from the table.
Result<Tile> fetch_sqlite_tile(const SqliteDataset& ds, const TileRequest& req);

// A tile of the table ordered by one column (NULLS LAST either way): the
// live ordered query of an oversized SQLite sort.
Result<Tile> fetch_sqlite_sorted_tile(const SqliteDataset& ds, uint64_t column, SortOrder order,
                                      const TileRequest& req);

// The full load into the row store (runs on the full-load thread).
void materialize_sqlite(const RowStorePtr& store, const CancelFlag& cancel, const SqliteConnPoolPtr& pool,
                        const std::string& table, const std::vector<ColumnInfo>& columns,
                        const std::vector<ColumnKind>& kinds, const SchemaPtr& schema,
                        const std::optional<std::string>& order_key, uint64_t max_rowid);

// Rows of a batch of the full load, and the rowid count above which a rowid
// table loads in parallel ranges.
inline constexpr int64_t kSqliteBatchRows = 65536;
inline constexpr uint64_t kSqliteParallelMinRows = 50000;
inline constexpr uint64_t kSqliteLoadCellBytes = 1048576;

// Tables and views of a database (name order), with their row counts.
struct SqliteTableEntry {
  std::string name;
  std::string type;
  uint64_t rows = 0;
};
std::vector<SqliteTableEntry> list_sqlite_tables(const std::filesystem::path& path);

}  // namespace zelk
