// The DuckDB-backed dataset: any file read through an in-memory DuckDB
// database (spreadsheets, JSON arrays, and every file a native reader
// rejects). The open answers at DuckDB's first chunk; a background load
// streams the rest into the row store, within the materialisation budget,
// and tiles always come from that store.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "store/row_store.h"
#include "util/sync.h"
#include "zelk/result.h"
#include "zelk/types.h"

namespace zelk {

// Stops a DuckDB load: sets its cancel flag and interrupts the query that
// runs on the load's connection at that moment, so a release never waits
// for DuckDB to finish a chunk (a large sheet or a JSON array can take long
// before its next chunk).
class DuckDbLoadControl;

struct DuckDbDataset {
  std::filesystem::path path;
  std::vector<ColumnInfo> columns;
  SchemaPtr schema;
  RowStorePtr store;
  CancelFlag cancel = make_cancel_flag();
  // The rows loaded when the open answered: at least the first chunk's.
  std::atomic<uint64_t> row_count{0};
  // The format the open was asked for; no format is kept as csv.
  FileFormat source_format = FileFormat::Csv;
  // Interrupts the running load; none for a dataset built without one.
  std::shared_ptr<DuckDbLoadControl> load;

  DuckDbDataset() = default;
  DuckDbDataset(const DuckDbDataset&) = delete;
  DuckDbDataset& operator=(const DuckDbDataset&) = delete;
  ~DuckDbDataset() { cancel_load(); }
  // Sets the cancel flag and interrupts the load's query.
  void cancel_load() const;
};

// How long the open waits for DuckDB's first chunk before it gives up,
// cancels the load and fails.
inline constexpr std::chrono::seconds kDuckDbFirstBatchWait{120};

// What the open may be told beyond the path and the format.
struct DuckDbOpenOptions {
  std::chrono::milliseconds first_batch_wait = kDuckDbFirstBatchWait;
  // The open query; empty: "SELECT * FROM" the table expression of the
  // format. Tests give their own to control how the load goes.
  std::string query;
};

// `open_via_duckdb` (zelk/engine.h) with its options.
Result<std::shared_ptr<DuckDbDataset>> open_via_duckdb_with(const std::filesystem::path& path,
                                                            std::optional<FileFormat> hint,
                                                            const DuckDbOpenOptions& options);

}  // namespace zelk
