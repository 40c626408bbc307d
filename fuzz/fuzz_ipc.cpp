// Fuzzes the Arrow IPC file reader with whole files: the open (trailer,
// footer verification, schema, the block index with each block's message),
// windowed tiles decoded from the blocks, the full load into the row store
// within the budget, and tiles cut from that store.
#include <cstdint>

#include "fuzz_support.h"
#include "ipc/reader.h"

ZELK_FUZZ_INITIALIZE()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto path = zelk::fuzz::write_input(data, size, "arrow");
  zelk::fuzz::QuietEngineLog quiet;

  auto opened = zelk::open_ipc_dataset(path);
  if (!opened.ok()) return 0;
  const std::shared_ptr<zelk::IpcDataset> ds = std::move(opened).value();
  if (ds->schema == nullptr || ds->blocks == nullptr || ds->store == nullptr || ds->buffer == nullptr) {
    zelk::fuzz::fail("ipc open", "dataset without schema, block index, store or mapping");
  }
  if (ds->columns.size() != static_cast<size_t>(ds->schema->num_fields())) {
    zelk::fuzz::fail("ipc open", "columns and schema differ");
  }
  // The block index: first rows count the rows of the blocks before, and
  // every indexed block holds rows.
  uint64_t rows = 0;
  for (const zelk::IpcBlockEntry& block : *ds->blocks) {
    if (block.row_count == 0 || block.first_row != rows) zelk::fuzz::fail("ipc open", "inconsistent block index");
    rows = UINT64_MAX - rows < block.row_count ? UINT64_MAX : rows + block.row_count;
  }
  if (rows != ds->total_rows) zelk::fuzz::fail("ipc open", "row count differs from the block index");

  for (const zelk::TileRequest& req : zelk::fuzz::grid_windows(ds->total_rows, ds->columns.size())) {
    zelk::fuzz::check_tile(zelk::fetch_ipc_tile(*ds, req), req, "ipc tile");
  }

  // The full load, as the engine starts it for every IPC file.
  zelk::ipc_full_load_job(*ds)();
  if (ds->store->is_done() && !ds->store->has_error()) {
    zelk::fuzz::check_store_tiles(*ds->store, ds->store->loaded_rows(), ds->columns.size());
  }
  return 0;
}
