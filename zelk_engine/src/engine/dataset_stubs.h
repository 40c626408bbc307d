// Dataset kinds whose readers are not built yet. Each kind already has the
// fields every kind shares (path, columns, schema, row store, cancel flag,
// oversized flag), so the engine's dispatch is complete; their opens fail
// with a clear error until the reader exists.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "csv/reader.h"
#include "duckdb/dataset.h"
#include "store/row_store.h"
#include "util/sync.h"
#include "zelk/engine.h"
#include "zelk/result.h"
#include "zelk/types.h"

namespace zelk {

struct PendingDatasetFields {
  std::filesystem::path path;
  std::vector<ColumnInfo> columns;
  SchemaPtr schema;
  RowStorePtr store;
  CancelFlag cancel = make_cancel_flag();
  bool oversized = false;
  std::shared_ptr<std::atomic<bool>> materialize_started = std::make_shared<std::atomic<bool>>(false);
  std::atomic<uint64_t> row_count{0};
  ~PendingDatasetFields() { zelk::cancel(cancel); }
};

struct NdjsonDataset : PendingDatasetFields {};
struct DtaDataset : PendingDatasetFields {};

Result<std::shared_ptr<NdjsonDataset>> open_ndjson_dataset(const std::filesystem::path& path);
Result<std::shared_ptr<DtaDataset>> open_dta_dataset(const std::filesystem::path& path);
// `DuckDbDataset` and its open (declared with the facade, zelk/engine.h) are
// in duckdb/.

Result<Tile> fetch_dta_tile(const DtaDataset& ds, const TileRequest& req);

}  // namespace zelk
