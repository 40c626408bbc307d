// What the engine knows about the open dataset's rows right now.
#include "csv/reader.h"
#include "ndjson/reader.h"
#include "store/row_store.h"
#include "zelk/engine.h"

namespace zelk {

std::optional<uint64_t> current_row_count(const Engine& engine) {
  const DatasetPtr ds = engine.dataset();
  if (!ds) return std::nullopt;
  switch (ds->backend()) {
    case DatasetBackend::Parquet:
    case DatasetBackend::Ipc:
    case DatasetBackend::Dta:
    case DatasetBackend::Sqlite:  // its count is refined in place by the exact count
      // A failed or cancelled full load ends its store short, but tiles
      // still come from the file: the file's count stays right.
      return ds->row_count();
    case DatasetBackend::Csv:
      // The row index counts the file's rows exactly; the store's total is
      // an estimate that the load keeps ahead of its rows until it ends.
      if (auto rows = csv_row_index_rows(*ds->as<CsvDataset>())) return *rows;
      break;
    case DatasetBackend::Ndjson:
      // Likewise the NDJSON row index.
      if (auto rows = ndjson_row_index_rows(*ds->as<NdjsonDataset>())) return *rows;
      break;
    case DatasetBackend::DuckDb:
      break;
  }
  // The load progress's total for these kinds is their store's.
  return ds->store()->total_rows();
}

}  // namespace zelk
