// Fuzzes the CSV reader with whole files: the open (dialect, schema, the
// preview), tiles through the row index, the background load into the row
// store, and the agreement of the rows the load and the index count. Inputs
// that start like gzip are opened as .csv.gz.
#include <cstdint>

#include "csv/reader.h"
#include "fuzz_support.h"

ZELK_FUZZ_INITIALIZE()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const bool gz = size >= 2 && data[0] == 0x1f && data[1] == 0x8b;
  const auto path = zelk::fuzz::write_input(data, size, gz ? "csv.gz" : "csv");
  zelk::fuzz::QuietEngineLog quiet;

  auto opened = zelk::open_csv_dataset(path, false, true);
  if (!opened.ok()) return 0;
  const std::shared_ptr<zelk::CsvDataset> ds = std::move(opened).value();
  zelk::fuzz::check_opened("csv open", ds->columns.size(), ds->schema, ds->store);
  const uint64_t cols = ds->columns.size();
  if (auto rows = zelk::csv_row_index_rows(*ds)) {
    for (const zelk::TileRequest& req : zelk::fuzz::grid_windows(*rows, cols)) {
      zelk::fuzz::check_tile(zelk::fetch_csv_tile(*ds, req), req, "csv index tile");
    }
  }
  if (!zelk::fuzz::wait_until([&] { return ds->store->is_done(); })) zelk::fuzz::fail("csv load", "background load did not end");
  if (!ds->store->has_error()) {
    const uint64_t loaded = ds->store->loaded_rows();
    if (ds->store->total_rows() != loaded) zelk::fuzz::fail("csv load", "complete load with another total");
    zelk::fuzz::check_store_tiles(*ds->store, loaded, cols);
  }
  return 0;
}
