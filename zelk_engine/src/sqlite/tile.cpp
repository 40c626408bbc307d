// Tiles of a SQLite table: one query per tile on a pooled connection, by
// rowid range while the rowids are dense, else by LIMIT and OFFSET; and the
// live ordered tiles of an oversized sort.
#include <limits>

#include "sqlite/reader.h"
#include "types/batch.h"
#include "util/num.h"

namespace zelk {

namespace {

std::string select_list(const std::vector<ColumnInfo>& columns, uint64_t c0, uint64_t c1) {
  std::string out;
  for (uint64_t c = c0; c < c1; ++c) {
    if (!out.empty()) out += ", ";
    out += quote_identifier(columns[c].name);
  }
  return out;
}

int64_t to_i64_saturating(uint64_t v) {
  return v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                       : static_cast<int64_t>(v);
}

int64_t add_saturating(int64_t a, int64_t b) {
  int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return out;
}

// Runs `sql` with ?1 and ?2 bound and builds at most the window's rows
// into a batch of the window's schema. (A damaged table can answer a rowid
// range with more rows than it spans: its b-tree may hold rowids out of
// order.)
Result<BatchPtr> run_tile_query(const SqliteDataset& ds, const TileWindow& w, const std::string& sql, int64_t p1,
                                int64_t p2, uint64_t max_cell_bytes) {
  const uint64_t max_rows = w.r1 - w.r0;
  std::vector<ColumnBuilder> builders =
      new_column_builders_range(ds.kinds, static_cast<size_t>(w.c0), static_cast<size_t>(w.c1));
  // The connection goes back to the pool after the statement is reset.
  auto conn = acquire_sqlite_conn(ds.pool);
  if (!conn.ok()) return std::move(conn).error();
  if (conn->get() == nullptr) return Error("no sqlite conn");
  SqliteConn& c = *conn->get();
  SqliteLimitScope scope(c, deadline_limits(ds.cancel));
  sqlite3_stmt* stmt = nullptr;
  ZELK_TRY_ASSIGN(stmt, c.prepare_cached(sql));
  StmtReset reset(stmt);
  if (sqlite3_bind_int64(stmt, 1, p1) != SQLITE_OK || sqlite3_bind_int64(stmt, 2, p2) != SQLITE_OK) {
    return Error(c.errmsg());
  }
  const int ncols = sqlite3_column_count(stmt);
  if (ncols < static_cast<int>(builders.size())) return Error("column index out of range");
  for (uint64_t n = 0; n < max_rows; ++n) {
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return Error(c.errmsg());
    for (size_t j = 0; j < builders.size(); ++j) {
      append_sqlite_value(builders[j], ds.kinds[w.c0 + j], stmt, static_cast<int>(j), max_cell_bytes);
    }
  }
  return finish_batch(w.schema, builders);
}

// A tile's answer before its rows: the row total now, the window the request
// covers within it and, for an empty window, its empty batch.
struct TileStart {
  Tile tile;
  TileWindow window;
};

Result<TileStart> start_tile(const SqliteDataset& ds, const TileRequest& req) {
  if (req.row_count == 0 || req.col_count == 0) return Error("row_count and col_count must be > 0");
  const uint64_t total = ds.rows->load(std::memory_order_acquire);
  TileStart out;
  out.window = tile_window(ds.schema, total, req.row_start, req.row_count, req.col_start, req.col_count);
  out.tile.total_rows = total;
  out.tile.row_start = req.row_start;
  out.tile.col_start = out.window.c0;
  if (out.window.empty) {
    ZELK_TRY_ASSIGN(out.tile.batch, empty_batch_of(out.window.schema));
  }
  return out;
}

}  // namespace

Result<Tile> fetch_sqlite_tile(const SqliteDataset& ds, const TileRequest& req) {
  TileStart start;
  ZELK_TRY_ASSIGN(start, start_tile(ds, req));
  Tile& tile = start.tile;
  const TileWindow& w = start.window;
  if (w.empty) return std::move(tile);
  const uint64_t count = w.r1 - w.r0;
  const std::string cols = select_list(ds.columns, w.c0, w.c1);
  const std::string table = escape_identifier(ds.table);
  std::string sql;
  int64_t p1 = 0, p2 = 0;
  if (is_rowid_key(ds.order_key) && ds.dense->load(std::memory_order_acquire)) {
    const std::string& rowid = *ds.order_key;
    sql = "SELECT " + cols + " FROM \"" + table + "\" WHERE " + rowid + " >= ?1 AND " + rowid + " < ?2 ORDER BY " +
          rowid;
    p1 = add_saturating(to_i64_saturating(w.r0), 1);
    p2 = add_saturating(p1, to_i64_saturating(count));
  } else {
    const std::string order = ds.order_key ? " ORDER BY " + *ds.order_key : std::string();
    sql = "SELECT " + cols + " FROM \"" + table + "\"" + order + " LIMIT ?1 OFFSET ?2";
    p1 = to_i64_saturating(count);
    p2 = to_i64_saturating(w.r0);
  }
  ZELK_TRY_ASSIGN(tile.batch, run_tile_query(ds, w, sql, p1, p2, req.max_cell_bytes));
  return tile;
}

Result<Tile> fetch_sqlite_sorted_tile(const SqliteDataset& ds, uint64_t column, SortOrder order,
                                      const TileRequest& req) {
  TileStart start;
  ZELK_TRY_ASSIGN(start, start_tile(ds, req));
  Tile& tile = start.tile;
  const TileWindow& w = start.window;
  if (w.empty) return std::move(tile);
  // The sort's callers check the column; a bad one is an error, not a read
  // past the column list.
  if (column >= ds.columns.size()) return Error("sort col out of range");
  // Equal values come in the table's own order: without that, SQLite may
  // order ties differently for different windows, and rows would show twice
  // or not at all across tiles.
  const std::string tie_break = ds.order_key ? ", " + *ds.order_key : std::string();
  const std::string sql = "SELECT " + select_list(ds.columns, w.c0, w.c1) + " FROM \"" +
                          escape_identifier(ds.table) + "\" ORDER BY " + quote_identifier(ds.columns[column].name) +
                          (order == SortOrder::Ascending ? " ASC" : " DESC") + " NULLS LAST" + tie_break +
                          " LIMIT ?1 OFFSET ?2";
  ZELK_TRY_ASSIGN(tile.batch, run_tile_query(ds, w, sql, to_i64_saturating(w.r1 - w.r0), to_i64_saturating(w.r0),
                                             req.max_cell_bytes));
  return tile;
}

}  // namespace zelk
