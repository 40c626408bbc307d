// Sorting a dataset too large to load: tiles first come from live ordered
// DuckDB queries against the source file, and a sorted Parquet copy of the
// whole dataset is written into the on-disk cache in the background; once it
// is installed, tiles read only the window's row groups of that copy.
//
// How DuckDB reads the source matters as much as the order: the live query
// and the copy must show the very columns (names, types, nesting) and rows
// that the unsorted dataset shows. `OversizedSource` carries that mapping:
// a CSV file is read with the dialect and the column types the CSV reader
// decided, a Parquet file's struct leaves are selected one by one under the
// dataset's dotted names. Every row carries its position in the file, which
// breaks ties of the sort key, so that the order is total: paging through a
// column full of equal values shows every row once, and the copy holds the
// rows in exactly the order the live queries showed.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "sort/sort.h"
#include "util/sync.h"
#include "zelk/result.h"
#include "zelk/types.h"

namespace arrow {
class Buffer;
}
namespace parquet {
class FileMetaData;
}

namespace zelk {

class DuckDbConnection;
struct ParquetDataset;
struct CsvDataset;

// The parser settings of a CSV source, as the CSV reader decided them.
struct CsvSourceDialect {
  char delimiter = ',';
  // Lines before the first data row: leading comment lines and the header.
  uint64_t skip_lines = 0;
  // Line feeds inside quoted fields (DuckDB must then read it serially).
  bool quoted = false;
};

// What DuckDB reads for an oversized sort, and how its columns map onto
// the dataset's.
struct OversizedSource {
  std::filesystem::path path;
  FileFormat format = FileFormat::Csv;
  // The dataset's schema: names and types of the rows as tiles show them.
  SchemaPtr schema;
  // Set for CSV sources: read with this dialect, every field as text, then
  // cast to the dataset's types.
  std::optional<CsvSourceDialect> csv;
  // Parquet sources: the top-level field and the child names down to each
  // dataset column (empty path: a top-level column).
  struct Leaf {
    std::string root;
    std::vector<std::string> path;
  };
  std::vector<Leaf> parquet_leaves;
  // Whether read_parquet may add its own file_row_number column (false when
  // the file has a column of that name).
  bool parquet_row_number = false;
};

// The source of a Parquet dataset, a CSV dataset, and any other kind (read
// by `duckdb_source_expr`, columns by name).
OversizedSource oversized_source_of_parquet(const ParquetDataset& ds);
OversizedSource oversized_source_of_csv(const CsvDataset& ds);
OversizedSource oversized_source_plain(const std::filesystem::path& path, FileFormat format, SchemaPtr schema);

// A column or any other identifier as SQL: in double quotes, each double
// quote doubled.
std::string sql_identifier(std::string_view name);

// The relation every query of an oversized sort reads: the dataset's
// columns as "c0" .. "c{n-1}" and the file position as "zelk_row". Also
// answers whether the connection must keep insertion order (the position
// is then a row number over the scan).
struct OversizedRelation {
  std::string sql;
  bool needs_insertion_order = false;
};
// Without `row_numbers` the relation has no "zelk_row" column (queries that
// read the rows in file order need none, and numbering them costs a window
// over the whole scan).
Result<OversizedRelation> oversized_relation(const OversizedSource& source, const DuckDbConnection& conn,
                                             bool row_numbers = true);

// A connection that reads `source`: the reader it needs installed, and
// insertion order kept when the relation numbers the rows of its scan.
Result<std::unique_ptr<DuckDbConnection>> open_oversized_connection(const OversizedSource& source,
                                                                    std::optional<uint64_t> memory_limit_mb);

// The first columns of `batch` on `projected` (as many as it has fields),
// each cast to its field's type where they differ.
Result<BatchPtr> conform_to_schema(const BatchPtr& batch, const SchemaPtr& projected);

// "ORDER BY" text of the sort: the key with NULLS LAST, then the position.
std::string oversized_order_by(uint64_t column, bool descending);

// --- the sorted copy --------------------------------------------------------

// An opened sorted copy: the file mapped read-only with its footer.
struct SortedCopyReader {
  std::filesystem::path path;
  std::shared_ptr<arrow::Buffer> bytes;
  std::shared_ptr<parquet::FileMetaData> metadata;
  SchemaPtr schema;  // the copy's own Arrow schema
  uint64_t total_rows = 0;
  std::vector<uint64_t> group_starts;      // first row of each row group, then the total
  std::vector<std::vector<int>> leaves;    // Parquet leaves of each top-level column
};

// Opens and checks a copy for a dataset of `schema`: as many top-level
// columns as the dataset, each castable to its field's type (no schema:
// the copy's own).
Result<std::shared_ptr<const SortedCopyReader>> open_sorted_copy(const std::filesystem::path& path,
                                                                 const SchemaPtr& schema);

struct SortedCopyFailed {
  std::string message;
};
using SortedCopyState = std::variant<std::monostate, std::shared_ptr<const SortedCopyReader>, SortedCopyFailed>;

// The streamed sorted access of an oversized sort (the engine's
// `sorted_fetch` slot holds one).
struct SortedFetch {
  OversizedSource source;
  uint64_t column = 0;
  bool descending = false;
  uint64_t total_rows = 0;

  mutable std::mutex copy_mu;
  SortedCopyState copy;
  // Whether live DuckDB queries can read `source`. Not for a SQLite table's
  // copy: a tile the copy does not answer (cells over 200 bytes) is then the
  // table's own live ordered query, outside this slot.
  bool live_queries = true;
  // One DuckDB connection kept between live queries.
  mutable std::mutex connection_mu;
  mutable std::unique_ptr<DuckDbConnection> connection;

  SortedFetch();
  ~SortedFetch();
  SortedFetch(const SortedFetch&) = delete;
  SortedFetch& operator=(const SortedFetch&) = delete;

  const SchemaPtr& schema() const { return source.schema; }
  // "streaming_cache" with an installed copy, else "streaming_slow".
  std::string mode() const;
  // Whether this slot answers `req`: always with live queries, else only
  // from an installed copy with cells of at most 200 bytes.
  bool answers(const TileRequest& req) const;
};

// A tile of the slot: from the copy when one is installed and the cell
// limit is at most 200 bytes, else from a live ordered query.
Result<Tile> fetch_sorted_fetch_tile(const SortedFetch& fetch, const TileRequest& req);
// The two sources alone (tests and benchmarks).
Result<Tile> fetch_sorted_copy_tile(const SortedCopyReader& copy, const SchemaPtr& schema, const TileRequest& req);
Result<Tile> fetch_live_sorted_tile(const SortedFetch& fetch, const TileRequest& req);

// Text cells of a copy written through the query engine are cut to this.
inline constexpr uint64_t kSortedCopyCellBytes = 200;

// --- the jobs --------------------------------------------------------------

// WENDLE_ENABLE_OVERSIZED_SORTED_CACHE: unset (or not valid Unicode) → on;
// else on for exactly "1", "on", "yes", "true" after trimming and
// lower-casing, off for anything else (the empty value too).
bool oversized_sorted_cache_enabled();

// Where an oversized sort publishes: the engine's sort state, its slot and
// its revision counter, with a handle that keeps them alive. The sorted-view
// cache's epoch tells a job of an earlier open from a current one.
struct OversizedSortTarget {
  std::shared_ptr<void> keep_alive;
  RwLock<SortState>* sort_state = nullptr;
  RwLock<std::shared_ptr<SortedFetch>>* sorted_fetch = nullptr;
  std::atomic<uint64_t>* view_revision = nullptr;
  const SortedViewCache* views = nullptr;
  uint64_t epoch = 0;
};

struct OversizedSortJob {
  OversizedSource source;
  uint64_t column = 0;
  SortOrder order = SortOrder::Ascending;
  CancelFlag cancel;
  uint64_t generation = 0;
  OversizedSortTarget target;
  // Whether the dataset was released (an open replaced it, the engine
  // went): the copy build stops then as if cancelled. None: never.
  std::function<bool()> dataset_released;

  bool stopped() const { return is_cancelled(cancel) || (dataset_released && dataset_released()); }
};

// The count job: counts the rows, publishes the slot and `Ready`, then
// starts the copy build (when the switch is on). Runs on its own thread.
void prepare_oversized_sort(const OversizedSortJob& job);

// The copy build: reuses a fresh copy or writes one, then installs it into
// `fetch` (none: the job was overtaken; the copy is still written unless
// the job was cancelled). Runs on its own thread.
void build_sorted_cache(const OversizedSortJob& job, const std::shared_ptr<SortedFetch>& fetch);

// Rows of a Parquet file, counted by DuckDB over read_parquet through the
// dataset column `leaf` (its top-level field and struct children).
Result<uint64_t> query_engine_count_column(const std::filesystem::path& path, const OversizedSource::Leaf& leaf);

// The memory limit in MB of a copy build through DuckDB.
uint64_t sorted_copy_memory_limit_mb(std::optional<uint64_t> source_bytes, std::optional<uint64_t> physical_memory);

// Called before each batch the query-engine route writes, with the
// temporary path and the batch's number; an error fails the build there.
// Tests use it to hold a build or make one fail. Empty: nothing.
void set_sorted_copy_batch_hook(std::function<Status(const std::filesystem::path&, uint64_t)> hook);
// Runs the hook (every copy build calls it before each batch it writes).
Status run_sorted_copy_batch_hook(const std::filesystem::path& temp, uint64_t batch);

}  // namespace zelk
