// Our side of the Stata .dta peer comparison (bench/dta_peers.py): runs one
// named case on one file a few times and prints one JSON line {"case", "ms"
// (median), "min_ms", "peak_rss_mb"}. Every case runs in its own process, so
// that the peak RSS is that case's alone.
//
//   bench_dta_peers open_first_tile --file F [--reps N]
//       the .dta open (the whole file copied into memory, the layout parsed)
//       + the first tile of 100 rows x 10 columns, text cells cut to 96 bytes
//   bench_dta_peers tile --file F --at X [--reps N]
//       a 100 x 10 tile from row X x (rows - 100), decoded from the file in
//       memory (the open is not timed)
//   bench_dta_peers full_load --file F [--reps N] [--workers W]
//       open + every record decoded into the row store (W chunk decoders;
//       0: as the engine chooses)
#include <string>
#include <vector>

#include "bench_driver.h"
#include "dta/reader.h"
#include "store/row_store.h"

namespace {

using namespace bench::driver;

std::shared_ptr<zelk::DtaDataset> open_or_die(const std::string& file) {
  auto ds = zelk::open_dta_dataset(file);
  if (!ds.ok()) fail(ds.error().message());
  return *ds;
}

}  // namespace

int main(int argc, char** argv) {
  const Command c = parse_command(argc, argv, "bench_dta_peers",
                                  "bench_dta_peers CASE --file F [--reps N] [--at X] [--workers W]",
                                  {"--file", "--reps", "--at", "--workers"});
  const std::string file = c.text("--file");
  const int reps = c.reps();
  const double at = c.number("--at", 0.5);
  const size_t workers = static_cast<size_t>(c.u64("--workers", 0));
  if (file.empty()) fail("--file is needed");
  // The open's log line would only clutter the driver's output.
  std::freopen("/dev/null", "w", stderr);

  std::vector<double> ms;
  const int rc = run_case(
      c.name,
      {{"open_first_tile",
        [&] {
          ms = timed(reps, [&] {
            auto ds = open_or_die(file);
            auto tile = zelk::fetch_dta_tile(*ds, zelk::TileRequest{0, 100, 0, 10, 96});
            if (!tile.ok() || tile->batch->num_rows() != 100) fail("first tile");
          });
        }},
       {"tile",
        [&] {
          auto ds = open_or_die(file);
          const uint64_t rows = ds->row_count.load();
          const auto row = static_cast<uint64_t>(at * static_cast<double>(rows > 100 ? rows - 100 : 0));
          ms = timed(reps, [&] {
            auto tile = zelk::fetch_dta_tile(*ds, zelk::TileRequest{row, 100, 0, 10, 96});
            if (!tile.ok() || tile->batch->num_rows() != 100) fail("tile");
          });
        }},
       {"full_load", [&] {
          ms = timed(reps, [&] {
            auto ds = open_or_die(file);
            zelk::materialize_dta(ds->store, ds->cancel, ds->file_bytes, ds->layout, ds->schema, workers);
            if (ds->store->has_error() || ds->store->loaded_rows() != ds->row_count.load()) fail("full load");
          });
        }}});
  report(c.name, "", ms);
  return rc;
}
