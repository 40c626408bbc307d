// The open of a SQLite database: table choice, columns and kinds, order key,
// first count, pool and row store; the exact count in the background; the
// list of tables and views.
#include <algorithm>
#include <sys/stat.h>
#include <thread>

#include "sqlite/reader.h"
#include "store/materialize.h"
#include "util/thread.h"
#include "zelk/utf8.h"

namespace zelk {

namespace {

std::string upper_ascii(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

std::string column_text(sqlite3_stmt* stmt, int col) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, col));
  if (p == nullptr) return {};
  return std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt, col)));
}

Result<std::string> choose_table(SqliteConn& conn, const std::optional<std::string>& wanted) {
  if (wanted) {
    sqlite3_stmt* stmt = nullptr;
    ZELK_TRY_ASSIGN(stmt, conn.prepare_cached(
                              "SELECT COUNT(*) > 0 FROM sqlite_master WHERE (type='table' OR type='view') AND "
                              "name=?1"));
    StmtReset reset(stmt);
    if (sqlite3_bind_text(stmt, 1, wanted->data(), static_cast<int>(wanted->size()), SQLITE_TRANSIENT) !=
        SQLITE_OK) {
      return Error(conn.errmsg());
    }
    const int rc = sqlite3_step(stmt);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return Error(conn.errmsg());
    if (rc != SQLITE_ROW || sqlite3_column_int64(stmt, 0) == 0) {
      return Error("table or view '" + *wanted + "' not found");
    }
    return *wanted;
  }
  std::vector<std::string> names;
  {
    sqlite3_stmt* stmt = nullptr;
    ZELK_TRY_ASSIGN(stmt, conn.prepare_cached(
                              "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' "
                              "ORDER BY name"));
    StmtReset reset(stmt);
    for (;;) {
      const int rc = sqlite3_step(stmt);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return Error(conn.errmsg());
      if (sqlite3_column_type(stmt, 0) != SQLITE_TEXT) return Error("table name is not text");
      names.push_back(column_text(stmt, 0));
    }
  }
  if (names.size() == 1) return names.front();
  if (!names.empty()) {
    // The first (by name) of the largest tables; all empty: the first.
    size_t best = 0;
    uint64_t best_rows = 0;
    for (size_t i = 0; i < names.size(); ++i) {
      const uint64_t rows = sqlite_row_count(conn, names[i]);
      if (rows > best_rows) {
        best = i;
        best_rows = rows;
      }
    }
    return names[best];
  }
  sqlite3_stmt* stmt = nullptr;
  auto prepared = conn.prepare_cached("SELECT name FROM sqlite_master WHERE type='view' ORDER BY name LIMIT 1");
  if (prepared.ok()) {
    stmt = *prepared;
    StmtReset reset(stmt);
    if (sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_type(stmt, 0) == SQLITE_TEXT) {
      return column_text(stmt, 0);
    }
  }
  return Error("no tables or views found in database");
}

struct TableColumns {
  std::vector<ColumnInfo> columns;
  std::vector<std::pair<int64_t, std::string>> primary_key;
};

Result<TableColumns> read_columns(SqliteConn& conn, const std::string& table) {
  TableColumns out;
  sqlite3_stmt* stmt = nullptr;
  ZELK_TRY_ASSIGN(stmt, conn.prepare_cached("PRAGMA table_info(\"" + escape_identifier(table) + "\")"));
  StmtReset reset(stmt);
  for (;;) {
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return Error(conn.errmsg());
    ColumnInfo c;
    c.name = column_text(stmt, 1);
    if (sqlite3_column_type(stmt, 2) == SQLITE_NULL) {
      c.dtype = "unknown";
    } else {
      c.dtype = column_text(stmt, 2);
      if (!is_valid_utf8(c.dtype)) return Error("declared type of column '" + utf8_lossy(c.name) + "' is not UTF-8");
    }
    const int64_t pk = sqlite3_column_int64(stmt, 5);
    if (pk >= 1) out.primary_key.emplace_back(pk, c.name);
    out.columns.push_back(std::move(c));
  }
  if (out.columns.empty()) return Error("no columns found");
  return out;
}

uint64_t file_size_or_zero(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

size_t pool_size() {
  const unsigned hw = std::thread::hardware_concurrency();
  const size_t n = hw == 0 ? 3 : static_cast<size_t>(hw) - 1;
  return std::clamp<size_t>(n, 1, 8);
}

}  // namespace

Result<std::shared_ptr<SqliteDataset>> open_sqlite_dataset(const std::filesystem::path& path,
                                                           const std::optional<std::string>& table) {
  std::unique_ptr<SqliteConn> conn;
  ZELK_TRY_ASSIGN(conn, open_sqlite_connection(path));
  // Each query of the open gets the query time limit: an endless view
  // cannot hold the open.
  const auto limited = [&]() { return SqliteLimitScope(*conn, deadline_limits()); };

  auto ds = std::make_shared<SqliteDataset>();
  ds->path = path;
  {
    auto scope = limited();
    ZELK_TRY_ASSIGN(ds->table, choose_table(*conn, table));
  }
  TableColumns cols;
  {
    auto scope = limited();
    ZELK_TRY_ASSIGN(cols, read_columns(*conn, ds->table));
  }
  ds->columns = std::move(cols.columns);
  std::vector<std::string> names;
  for (const auto& c : ds->columns) {
    names.push_back(c.name);
    ds->kinds.push_back(c.dtype == "unknown" ? ColumnKind::Text : column_kind_of_declared(c.dtype));
  }

  // Order key: rowid for an ordinary table, else the primary key (if any).
  std::string type = "table";
  std::optional<std::string> create_sql;
  {
    auto scope = limited();
    auto t = query_text_for_name(*conn, "SELECT type FROM sqlite_master WHERE name = ?1", ds->table);
    if (t.ok()) type = *t;
  }
  {
    auto scope = limited();
    auto s = query_text_for_name(*conn, "SELECT sql FROM sqlite_master WHERE name = ?1", ds->table);
    if (s.ok()) create_sql = *s;
  }
  const bool is_view = type == "view";
  // A column named "rowid" hides the rowid under that name; another name
  // reaches it (a table whose columns hide all three is read without one).
  const std::optional<std::string> rowid_name = free_rowid_name(ds->columns);
  const bool rowid_table = rowid_name && !is_view &&
                           (!create_sql || upper_ascii(*create_sql).find("WITHOUT ROWID") == std::string::npos);
  if (rowid_table) {
    ds->order_key = *rowid_name;
  } else {
    auto pk = cols.primary_key;
    std::stable_sort(pk.begin(), pk.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    if (!pk.empty()) {
      std::string key;
      for (const auto& q : quote_identifiers(pk)) {
        if (!key.empty()) key += ", ";
        key += q;
      }
      ds->order_key = std::move(key);
    }
  }

  // First count: max(rowid) is an index lookup; COUNT(*) for the others.
  uint64_t count = 0;
  {
    auto scope = limited();
    const std::string t = escape_identifier(ds->table);
    if (rowid_table) {
      auto v = query_optional_i64(*conn, "SELECT max(" + *rowid_name + ") FROM \"" + t + "\"");
      if (v.ok() && v->has_value()) count = static_cast<uint64_t>(std::max<int64_t>(**v, 0));
    } else {
      auto v = query_i64(*conn, "SELECT COUNT(*) FROM \"" + t + "\"");
      if (v.ok()) count = static_cast<uint64_t>(std::max<int64_t>(*v, 0));
    }
  }
  ds->schema = arrow::schema(kind_fields(names, ds->kinds));
  // Tiles go by LIMIT/OFFSET until the exact count proves the rowids dense
  // (1..count): max(rowid) alone cannot tell a table with gaps, whose rowid
  // ranges would show blank or shifted rows.
  ds->dense->store(false);
  // The open's connection becomes the pool's first; the others open when
  // tiles, the count and the load first need them (opening all of them
  // here would hold up the first tile by a connection open each).
  ds->pool = new_sqlite_pool_from(path, pool_size(), std::move(conn));
  ds->store = RowStore::create(ds->schema, count);
  ds->rows->store(count);
  ds->max_rowid = count;
  ds->oversized = materialize_budget_bytes() < file_size_or_zero(path);

  if (rowid_table) {
    spawn_background([pool = ds->pool, table = ds->table, rowid = *rowid_name, rows = ds->rows, dense = ds->dense,
                      cancel = ds->cancel, max_rowid = ds->max_rowid] {
      count_sqlite_rows_background(pool, table, rowid, rows, dense, cancel, max_rowid);
    });
  }
  return ds;
}

void count_sqlite_rows_background(const SqliteConnPoolPtr& pool, const std::string& table, const std::string& rowid,
                                  const std::shared_ptr<std::atomic<uint64_t>>& rows,
                                  const std::shared_ptr<std::atomic<bool>>& dense, const CancelFlag& cancel,
                                  uint64_t max_rowid) {
  if (is_cancelled(cancel)) return;
  auto conn = acquire_sqlite_conn(pool);
  if (!conn.ok()) return;
  SqliteConn& c = *conn->get();
  // No deadline: counting a large table takes its time; a released
  // dataset interrupts it.
  SqliteQueryLimits limits;
  limits.cancel = cancel;
  SqliteLimitScope scope(c, limits);
  const std::string t = escape_identifier(table);
  auto counted = query_i64(c, "SELECT COUNT(*) FROM \"" + t + "\"");
  const uint64_t r = counted.ok() ? static_cast<uint64_t>(std::max<int64_t>(*counted, 0)) : 0;
  // The rowids run 1..r only when the count equals the largest rowid and
  // the smallest is 1: rowids may be 0 or negative, and a table with rowids
  // -1 and 2 has as many rows as its largest rowid while a rowid range
  // from 1 misses one of them.
  bool starts_at_one = true;
  if (r > 0) {
    auto min_rowid = query_optional_i64(c, "SELECT min(" + rowid + ") FROM \"" + t + "\"");
    starts_at_one = min_rowid.ok() && min_rowid->has_value() && **min_rowid == 1;
  }
  if (is_cancelled(cancel)) return;
  rows->store(r);
  dense->store(r == max_rowid && starts_at_one);
}

std::vector<SqliteTableEntry> list_sqlite_tables(const std::filesystem::path& path) {
  std::vector<SqliteTableEntry> out;
  auto conn = open_sqlite_connection(path);
  if (!conn.ok()) return out;
  SqliteConn& c = **conn;
  {
    SqliteLimitScope scope(c, deadline_limits());
    auto prepared = c.prepare_cached(
        "SELECT name, type FROM sqlite_master WHERE type IN ('table', 'view') AND name NOT LIKE 'sqlite_%' "
        "ORDER BY name");
    if (!prepared.ok()) return out;
    sqlite3_stmt* stmt = *prepared;
    StmtReset reset(stmt);
    while (sqlite3_step(stmt) == SQLITE_ROW) out.push_back({column_text(stmt, 0), column_text(stmt, 1), 0});
  }
  for (auto& e : out) {
    SqliteLimitScope scope(c, deadline_limits());
    e.rows = sqlite_row_count(c, e.name);
  }
  return out;
}

}  // namespace zelk
