// Fuzzes the Parquet reader with whole files: the open (footer, schema,
// flattening), windowed tiles straight from the file without and then with
// the page index, the full load into the row store within the budget, and
// tiles cut from that store.
//
// The open's page-index thread is kept off (its switch is read anew on every
// call) and the page index is loaded on this thread instead, so that a run
// depends on its input only and leaves no thread behind.
#include <cstdlib>

#include "fuzz_support.h"
#include "parquet/reader.h"

namespace {

constexpr const char* kNoPageIndex = "WENDLE_DISABLE_PARQUET_PAGE_INDEX";

void fetch_windows(const zelk::ParquetDataset& ds, const char* where) {
  for (const zelk::TileRequest& req : zelk::fuzz::grid_windows(ds.total_rows, ds.columns.size())) {
    zelk::fuzz::check_tile(zelk::fetch_parquet_tile(ds, req), req, where);
  }
}

}  // namespace

ZELK_FUZZ_INITIALIZE()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto path = zelk::fuzz::write_input(data, size, "parquet");
  zelk::fuzz::QuietEngineLog quiet;

  ::setenv(kNoPageIndex, "1", 1);
  auto opened = zelk::open_parquet_dataset(path);
  if (!opened.ok()) {
    ::unsetenv(kNoPageIndex);
    return 0;
  }
  const std::shared_ptr<zelk::ParquetDataset> ds = std::move(opened).value();
  if (ds->flat == nullptr || ds->store == nullptr) zelk::fuzz::fail("parquet open", "dataset without schema or store");
  if (ds->columns.size() != ds->flat->columns.size()) zelk::fuzz::fail("parquet open", "columns and flat schema differ");

  // Tiles from the footer's metadata alone.
  fetch_windows(*ds, "parquet tile");

  // The same windows with the page index, when the file has a usable one.
  auto with_index = zelk::load_parquet_page_index(ds->bytes, ds->metadata);
  ds->page_index_started->store(true);
  ds->page_index->offer(with_index.ok() ? std::move(with_index).value() : ds->metadata);
  ::unsetenv(kNoPageIndex);
  fetch_windows(*ds, "parquet tile (page index)");

  // The full load, as the engine starts it for a file within the budget.
  if (!ds->oversized) {
    zelk::parquet_full_load_job(*ds)();
    if (ds->store->is_done() && !ds->store->has_error()) {
      zelk::fuzz::check_store_tiles(*ds->store, ds->store->loaded_rows(), ds->columns.size());
    }
  }
  return 0;
}
