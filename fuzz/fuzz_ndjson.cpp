// Fuzzes the NDJSON reader with whole files: the open (schema inference, the
// preview, the row index during the open or on its background thread),
// tiles through the index, and the full load into the row store. The first
// byte also picks the settings: how many lines the preview takes and
// whether the index is built in the background.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_support.h"
#include "ndjson/reader.h"

ZELK_FUZZ_INITIALIZE()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint8_t knob = size > 0 ? data[0] : 0;
  ::setenv("ZELK_NDJSON_PREVIEW_ROWS", std::to_string(knob & 7).c_str(), 1);
  ::setenv("ZELK_NDJSON_SYNC_ROW_INDEX_MAX_BYTES", (knob & 8) ? "0" : "536870912", 1);
  const auto path = zelk::fuzz::write_input(data, size, "json");
  zelk::fuzz::QuietEngineLog quiet;

  auto opened = zelk::open_ndjson_dataset(path);
  if (!opened.ok()) return 0;
  const std::shared_ptr<zelk::NdjsonDataset> ds = std::move(opened).value();
  zelk::fuzz::check_opened("ndjson open", ds->columns.size(), ds->schema, ds->store);
  const uint64_t cols = ds->columns.size();
  if (!zelk::fuzz::wait_until([&] { return zelk::ndjson_row_index_ready(*ds); })) zelk::fuzz::fail("ndjson index", "row index never published");
  const auto rows = zelk::ndjson_row_index_rows(*ds);
  if (!rows) zelk::fuzz::fail("ndjson index", "published index gone");
  if (zelk::ndjson_load_state(*ds).total_rows != *rows) zelk::fuzz::fail("ndjson index", "load state disagrees");
  for (const zelk::TileRequest& req : zelk::fuzz::grid_windows(*rows, cols)) {
    zelk::fuzz::check_tile(zelk::fetch_ndjson_tile(*ds, req), req, "ndjson index tile");
  }
  if (ds->oversized) return 0;
  zelk::materialize_ndjson(zelk::NdjsonLoadJob{ds->row_index_slot, ds->cancel, ds->store, ds->schema,
                                               ds->preview_end, static_cast<uint64_t>(1 + (knob >> 4) % 3)});
  if (!ds->store->is_done()) zelk::fuzz::fail("ndjson load", "load ended without finishing the store");
  if (!ds->store->has_error()) {
    const uint64_t loaded = ds->store->loaded_rows();
    if (ds->store->total_rows() != loaded) zelk::fuzz::fail("ndjson load", "complete load with another total");
    zelk::fuzz::check_store_tiles(*ds->store, loaded, cols);
    zelk::reset_ndjson_row_index(*ds);
    if (zelk::ndjson_row_index_ready(*ds)) zelk::fuzz::fail("ndjson load", "index kept after a complete load");
  }
  return 0;
}
