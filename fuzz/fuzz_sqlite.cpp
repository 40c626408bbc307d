// Fuzzes the SQLite reader with whole database files: the open (table
// choice, columns, counts), tiles by rowid range, by LIMIT and OFFSET and in
// sorted order, and the full load into the row store, whose rows must then
// agree with the tiles' windows. Damaged files must end in errors, never in
// a crash or a hang.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "fuzz_support.h"
#include "sqlite/reader.h"
#include "util/thread.h"

namespace {

// Runs the full load, cancelling it when it has not ended in a few seconds
// (an endless view loads until the budget stops it).
void load_bounded(const zelk::SqliteDataset& ds) {
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> lock(mu);
    if (!cv.wait_for(lock, std::chrono::seconds(2), [&] { return finished; })) zelk::cancel(ds.cancel);
  });
  zelk::materialize_sqlite(ds.store, ds.cancel, ds.pool, ds.table, ds.columns, ds.kinds, ds.schema, ds.order_key,
                           ds.max_rowid);
  {
    std::lock_guard<std::mutex> lock(mu);
    finished = true;
  }
  cv.notify_all();
  watchdog.join();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zelk::fuzz::init_process();
  zelk::set_sqlite_query_time_limit(std::chrono::milliseconds(500));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto path = zelk::fuzz::write_input(data, size, "sqlite");
  zelk::fuzz::QuietEngineLog quiet;

  auto opened = zelk::open_sqlite_dataset(path, std::nullopt);
  if (!opened.ok()) return 0;
  const std::shared_ptr<zelk::SqliteDataset> ds = std::move(opened).value();
  if (!ds->schema || !ds->store || !ds->pool) zelk::fuzz::fail("sqlite open", "dataset without schema, store or pool");
  const uint64_t cols = ds->columns.size();
  if (cols != static_cast<uint64_t>(ds->schema->num_fields()) || cols != ds->kinds.size()) {
    zelk::fuzz::fail("sqlite open", "columns, kinds and schema differ");
  }
  const uint64_t rows = ds->rows->load();
  for (const zelk::TileRequest& req : zelk::fuzz::grid_windows(rows, cols)) {
    zelk::fuzz::check_tile(zelk::fetch_sqlite_tile(*ds, req), req, "sqlite tile");
  }
  // The same windows by LIMIT and OFFSET, and in sorted order.
  ds->dense->store(false);
  for (const zelk::TileRequest& req : zelk::fuzz::grid_windows(rows, cols)) {
    zelk::fuzz::check_tile(zelk::fetch_sqlite_tile(*ds, req), req, "sqlite offset tile");
    zelk::fuzz::check_tile(zelk::fetch_sqlite_sorted_tile(*ds, 0, zelk::SortOrder::Descending, req), req,
                           "sqlite sorted tile");
  }
  load_bounded(*ds);
  if (ds->store->is_done() && !ds->store->has_error()) {
    zelk::fuzz::check_store_tiles(*ds->store, ds->store->loaded_rows(), cols);
  }
  // Every thread this input started (the exact count) ends before the next
  // input: what one input allocates is freed within it.
  zelk::cancel(ds->cancel);
  if (!zelk::wait_for_background_threads(std::chrono::seconds(5))) {
    zelk::fuzz::fail("sqlite count", "background count did not stop");
  }
  return 0;
}
