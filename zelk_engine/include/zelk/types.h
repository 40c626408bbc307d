// The engine's shared value types: what its callers pass in and get back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <arrow/record_batch.h>
#include <arrow/type.h>

#include "zelk/result.h"

namespace zelk {

using BatchPtr = std::shared_ptr<arrow::RecordBatch>;
using SchemaPtr = std::shared_ptr<arrow::Schema>;

// A file's format, one byte; the order is fixed.
enum class FileFormat : uint8_t { Parquet = 0, Csv = 1, Sqlite = 2, Ipc = 3, Json = 4, Excel = 5, Dta = 6 };

// The byte that stands for "no format" where an optional format travels as
// a byte (the sniffed format, the DuckDB format hint).
inline constexpr uint8_t kNoFileFormat = 7;

// The reader that serves a dataset, one byte; the order is fixed.
enum class DatasetBackend : uint8_t { Parquet = 0, Ipc = 1, Csv = 2, Sqlite = 3, DuckDb = 4, Ndjson = 5, Dta = 6 };

// One column as the engine reports it: name and type display name.
struct ColumnInfo {
  std::string name;
  std::string dtype;
  bool operator==(const ColumnInfo&) const = default;
};

// A window of rows and columns of the open dataset.
struct TileRequest {
  uint64_t row_start = 0;
  uint64_t row_count = 0;
  uint64_t col_start = 0;
  uint64_t col_count = 0;
  uint64_t max_cell_bytes = 0;
};

// The answer to a `TileRequest`.
struct Tile {
  std::shared_ptr<arrow::RecordBatch> batch;
  uint64_t total_rows = 0;
  uint64_t row_start = 0;  // as requested, not clamped
  uint64_t col_start = 0;  // clamped to the column count
};

// Sort direction, one byte; where an order is optional, 2 stands for none.
enum class SortOrder : uint8_t { Ascending = 0, Descending = 1 };
inline constexpr uint8_t kNoSortOrder = 2;
inline SortOrder opposite(SortOrder o) {
  return o == SortOrder::Ascending ? SortOrder::Descending : SortOrder::Ascending;
}

// A sort request: a column index and an order.
struct SortSpec {
  uint64_t column = 0;
  SortOrder order = SortOrder::Ascending;
  bool operator==(const SortSpec&) const = default;
};

// The public answer of the engine's sort status.
struct SortStatus {
  enum class Kind : uint8_t { Idle = 0, Ready = 1, Building = 2, Error = 3 };
  Kind kind = Kind::Idle;
  SortSpec ready;                 // Ready: the shown sort
  std::optional<SortSpec> active; // Building, Error: the sort still shown
  SortSpec pending;               // Building: the sort being built
  SortSpec failed;                // Error: the sort whose job failed
  std::string message;            // Error

  static SortStatus idle() { return {}; }
  static SortStatus make_ready(SortSpec s) {
    SortStatus st;
    st.kind = Kind::Ready;
    st.ready = s;
    return st;
  }
  static SortStatus make_building(std::optional<SortSpec> active, SortSpec pending) {
    SortStatus st;
    st.kind = Kind::Building;
    st.active = active;
    st.pending = pending;
    return st;
  }
  static SortStatus make_error(std::string message, SortSpec failed, std::optional<SortSpec> active) {
    SortStatus st;
    st.kind = Kind::Error;
    st.message = std::move(message);
    st.failed = failed;
    st.active = active;
    return st;
  }
  bool operator==(const SortStatus&) const = default;
};

// Filter operators, one byte, the same in every reader.
enum class FilterOp : uint8_t {
  Eq = 0, Ne = 1, Lt = 2, Le = 3, Gt = 4, Ge = 5, Contains = 6, StartsWith = 7, IsNull = 8, IsNotNull = 9
};

// A filter request: a column, an operator and a value text.
struct FilterSpec {
  uint64_t column = 0;
  FilterOp op = FilterOp::Eq;
  std::string value;
  bool operator==(const FilterSpec&) const = default;
};

// The answer of the engine's filter status: the first of the failed job's
// error, the running job's spec, the published view's spec and match count.
struct FilterStatus {
  enum class Kind : uint8_t { Idle = 0, Building = 1, Ready = 2, Failed = 3 };
  Kind kind = Kind::Idle;
  FilterSpec spec;       // Building, Ready
  uint64_t matches = 0;  // Ready
  std::string message;   // Failed

  static FilterStatus building(FilterSpec s) {
    FilterStatus st;
    st.kind = Kind::Building;
    st.spec = std::move(s);
    return st;
  }
  static FilterStatus ready(FilterSpec s, uint64_t matches) {
    FilterStatus st;
    st.kind = Kind::Ready;
    st.spec = std::move(s);
    st.matches = matches;
    return st;
  }
  static FilterStatus failed(std::string message) {
    FilterStatus st;
    st.kind = Kind::Failed;
    st.message = std::move(message);
    return st;
  }
  bool operator==(const FilterStatus&) const = default;
};

// A dataset's load progress.
struct LoadState {
  std::optional<std::string> error;
  uint64_t available_rows = 0;
  uint64_t total_rows = 0;
  uint64_t loaded_rows = 0;
  uint64_t memory_bytes = 0;
  bool done = false;
  bool complete = false;
};

// What every open passes to the per-format open.
struct OpenOptions {
  std::optional<std::string> table;
  uint64_t byte_limit = 52428800;
  bool csv_prefer_cached_ipc = true;
  bool csv_prefer_cached_parquet = true;
  bool csv_write_ipc_cache = false;
  bool csv_write_parquet_cache = false;
  bool csv_allow_duckdb_convert = true;
  bool csv_allow_parallel_parse = true;

  // The options of a CSV upgrade: every switch on.
  static OpenOptions all_on() {
    OpenOptions o;
    o.csv_write_ipc_cache = true;
    o.csv_write_parquet_cache = true;
    return o;
  }
};

}  // namespace zelk
