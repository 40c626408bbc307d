// Tile fetch: a window of the open dataset, in the order the user sees.
#include "dta/reader.h"
#include "engine/dataset_kinds.h"
#include "engine/state.h"
#include "ipc/reader.h"
#include "parquet/reader.h"
#include "sort/oversized.h"
#include "sqlite/reader.h"
#include "store/row_store.h"
#include "util/mmap.h"
#include "util/num.h"
#include "util/thread.h"
#include "zelk/engine.h"

namespace zelk {

Result<Tile> Engine::fetch_tile(const TileRequest& req) const {
  const DatasetPtr ds = dataset();
  if (!ds) return Error("no dataset loaded");
  // Background loads give way while the user waits for this.
  const TileInFlight in_flight;
  // A mapped file that changed is not read (a rewritten file's bytes no
  // longer mean what its footer said); one that changes while it is read
  // answers the same error instead of what was read.
  if (ds->file_changed()) return file_changed_error();
  Result<Tile> tile = fetch_tile_of(*ds, req);
  if (ds->file_changed()) return file_changed_error();
  return tile;
}

Result<Tile> Engine::fetch_tile_of(const Dataset& dataset, const TileRequest& req) const {
  const Dataset* ds = &dataset;

  // An oversized sort's slot answers first: its sorted copy or live ordered
  // queries. Its read lock is held for the whole tile, so a new sort waits
  // for the tiles that read the slot it replaces.
  {
    auto slot = state_->sorted_fetch.read();
    if (*slot && (*slot)->answers(req)) return fetch_sorted_fetch_tile(**slot, req);
  }
  // Next: live ordered queries of an oversized SQLite table's sort, then
  // the in-memory view.
  std::optional<SortedView> view;
  std::optional<SortSpec> live_sqlite;
  const auto sqlite = ds->as<SqliteDataset>();
  {
    auto state = state_->sort_state.read();
    if (sqlite && sqlite->oversized) {
      // Only the oversized route's view is served live; a view sorted in
      // memory (a filter's rows) is cut like any other.
      if (const auto* ready = std::get_if<SortReady>(&*state); ready && is_oversized_view(ready->view)) {
        live_sqlite = ready->view.sort_spec();
      }
    }
    if (!live_sqlite) view = shown_view(*state);
  }
  if (live_sqlite) return fetch_sqlite_sorted_tile(*sqlite, live_sqlite->column, live_sqlite->order, req);
  if (view) return fetch_sorted_view_tile(*view, req);

  if (auto filtered = state_->filter.current_view()) return fetch_filtered_tile(*filtered, req);

  // A complete store answers for every kind (a CSV input releases its row
  // index then: the file is wholly in memory); an incomplete one answers for
  // the kinds that fill it as their only source.
  const RowStore& store = *ds->store();
  const bool complete = store.is_done() && !store.has_error();
  if (auto csv = ds->as<CsvDataset>()) {
    if (complete && !csv->oversized) {
      clear_csv_row_index(*csv->row_index_slot);
      return store.fetch_tile(req);
    }
    if (!csv_row_index_ready(*csv)) return store.fetch_tile(req);
    const uint64_t loaded = store.loaded_rows();
    if (loaded > 0 && sat_add(req.row_start, req.row_count) <= loaded) return store.fetch_tile(req);
    return fetch_csv_tile(*csv, req);
  }
  if (auto ndjson = ds->as<NdjsonDataset>()) {
    if (complete && !ndjson->oversized) {
      reset_ndjson_row_index(*ndjson);
      return store.fetch_tile(req);
    }
    if (!ndjson_row_index_ready(*ndjson)) return store.fetch_tile(req);
    const uint64_t loaded = store.loaded_rows();
    if (loaded > 0 && sat_add(req.row_start, req.row_count) <= loaded) return store.fetch_tile(req);
    return fetch_ndjson_tile(*ndjson, req);
  }
  if (complete) return store.fetch_tile(req);
  switch (ds->backend()) {
    case DatasetBackend::Parquet: return fetch_parquet_tile(*ds->as<ParquetDataset>(), req);
    case DatasetBackend::Ipc: return fetch_ipc_tile(*ds->as<IpcDataset>(), req);
    case DatasetBackend::Sqlite: return fetch_sqlite_tile(*ds->as<SqliteDataset>(), req);
    case DatasetBackend::Dta: return fetch_dta_tile(*ds->as<DtaDataset>(), req);
    case DatasetBackend::DuckDb:
    case DatasetBackend::Csv:
    case DatasetBackend::Ndjson:
      // The rows loaded so far answer.
      return store.fetch_tile(req);
  }
  return Error("no dataset loaded");
}

}  // namespace zelk
