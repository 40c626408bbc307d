// The sorted on-disk copy of a SQLite table too large to load. Its sort is
// shown at once through live ordered SQLite queries; this build writes the
// whole table, in the very order those queries show (the key, nulls last,
// then the table's own order), into a Parquet copy in the cache and then
// installs it into the engine's streaming sorted slot, so that tiles read
// only the window's rows of the copy.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sort/oversized.h"
#include "sqlite/reader.h"

namespace zelk {

struct SqliteCopyJob {
  std::filesystem::path database;
  std::string table;
  std::vector<ColumnInfo> columns;
  std::vector<ColumnKind> kinds;
  SchemaPtr schema;
  // The table's own order (rowid or primary key), which breaks ties of the
  // sort key as the live ordered tiles do; none when the table has none.
  std::optional<std::string> order_key;
  uint64_t column = 0;
  SortOrder order = SortOrder::Ascending;
  CancelFlag cancel;
  // The dataset's own flag: set when it is released (another open, the
  // engine went); the build stops then as if cancelled.
  CancelFlag dataset_cancel;
  uint64_t generation = 0;
  OversizedSortTarget target;

  bool stopped() const { return is_cancelled(cancel) || is_cancelled(dataset_cancel); }
};

// Rows of one batch the build reads and hands to the writer, and the
// largest row group of the copy: small groups, as in the other sorted
// copies, keep a tile's read to one or two groups (a tile decodes its
// groups from their first row).
inline constexpr int64_t kSqliteCopyBatchRows = 4096;
inline constexpr int64_t kSqliteCopyRowGroupRows = 4096;
// Text cells of the copy are cut to this many bytes.
inline constexpr uint64_t kSqliteCopyCellBytes = 65536;

// "SELECT {columns} FROM "{table}" ORDER BY {key} ASC|DESC NULLS LAST[, {order key}]".
std::string sqlite_copy_sql(const SqliteCopyJob& job);

// Reuses a fresh copy or writes one, then installs it while the sort is
// still the one shown. Errors print one line to standard error and leave
// the sort on live queries. Runs on its own thread.
void build_sqlite_sorted_cache(const SqliteCopyJob& job);

}  // namespace zelk
