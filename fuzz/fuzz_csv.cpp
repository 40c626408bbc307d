// Fuzzes the CSV reader with whole files: the open (dialect, schema, the
// preview), tiles through the row index, the background load into the row
// store, and the agreement of the rows the load and the index count. Inputs
// that start like gzip are opened as .csv.gz.
#include <chrono>
#include <cstdint>
#include <thread>

#include "csv/reader.h"
#include "fuzz_support.h"

namespace {

bool wait_done(const zelk::RowStore& store) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!store.is_done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zelk::fuzz::init_process();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const bool gz = size >= 2 && data[0] == 0x1f && data[1] == 0x8b;
  const auto path = zelk::fuzz::write_input(data, size, gz ? "csv.gz" : "csv");
  zelk::fuzz::QuietEngineLog quiet;

  auto opened = zelk::open_csv_dataset(path, false, true);
  if (!opened.ok()) return 0;
  const std::shared_ptr<zelk::CsvDataset> ds = std::move(opened).value();
  if (!ds->schema || !ds->store) zelk::fuzz::fail("csv open", "dataset without schema or store");
  if (ds->columns.size() != static_cast<size_t>(ds->schema->num_fields())) {
    zelk::fuzz::fail("csv open", "columns and schema differ");
  }
  const uint64_t cols = ds->columns.size();
  if (auto rows = zelk::csv_row_index_rows(*ds)) {
    for (const zelk::TileRequest& req : zelk::fuzz::grid_windows(*rows, cols)) {
      zelk::fuzz::check_tile(zelk::fetch_csv_tile(*ds, req), req, "csv index tile");
    }
  }
  if (!wait_done(*ds->store)) zelk::fuzz::fail("csv load", "background load did not end");
  if (!ds->store->has_error()) {
    const uint64_t loaded = ds->store->loaded_rows();
    if (ds->store->total_rows() != loaded) zelk::fuzz::fail("csv load", "complete load with another total");
    zelk::fuzz::check_store_tiles(*ds->store, loaded, cols);
  }
  return 0;
}
