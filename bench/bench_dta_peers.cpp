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
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "dta/reader.h"
#include "store/row_store.h"

namespace {

double peak_rss_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_dta_peers: %s\n", what.c_str());
  std::exit(1);
}

std::shared_ptr<zelk::DtaDataset> open_or_die(const std::string& file) {
  auto ds = zelk::open_dta_dataset(file);
  if (!ds.ok()) die(ds.error().message());
  return *ds;
}

template <class F>
std::vector<double> timed(int reps, F&& body) {
  std::vector<double> ms;
  for (int i = 0; i < reps; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    body();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) die("usage: bench_dta_peers CASE --file F [--reps N] [--at X] [--workers W]");
  const std::string which = argv[1];
  std::string file;
  int reps = 5;
  double at = 0.5;
  size_t workers = 0;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    if (k == "--file") file = argv[i + 1];
    else if (k == "--reps") reps = std::atoi(argv[i + 1]);
    else if (k == "--at") at = std::atof(argv[i + 1]);
    else if (k == "--workers") workers = static_cast<size_t>(std::atoi(argv[i + 1]));
    else die("unknown option " + k);
  }
  if (file.empty()) die("--file is needed");
  // The open's log line would only clutter the driver's output.
  std::freopen("/dev/null", "w", stderr);

  std::vector<double> ms;
  if (which == "open_first_tile") {
    ms = timed(reps, [&] {
      auto ds = open_or_die(file);
      auto tile = zelk::fetch_dta_tile(*ds, zelk::TileRequest{0, 100, 0, 10, 96});
      if (!tile.ok() || tile->batch->num_rows() != 100) die("first tile");
    });
  } else if (which == "tile") {
    auto ds = open_or_die(file);
    const uint64_t rows = ds->row_count.load();
    const auto row = static_cast<uint64_t>(at * static_cast<double>(rows > 100 ? rows - 100 : 0));
    ms = timed(reps, [&] {
      auto tile = zelk::fetch_dta_tile(*ds, zelk::TileRequest{row, 100, 0, 10, 96});
      if (!tile.ok() || tile->batch->num_rows() != 100) die("tile");
    });
  } else if (which == "full_load") {
    ms = timed(reps, [&] {
      auto ds = open_or_die(file);
      zelk::materialize_dta(ds->store, ds->cancel, ds->file_bytes, ds->layout, ds->schema, workers);
      if (ds->store->has_error() || ds->store->loaded_rows() != ds->row_count.load()) die("full load");
    });
  } else {
    die("unknown case " + which);
  }
  std::vector<double> sorted = ms;
  std::sort(sorted.begin(), sorted.end());
  std::printf("{\"case\": \"%s\", \"reps\": %d, \"ms\": %.3f, \"min_ms\": %.3f, \"peak_rss_mb\": %.1f}\n",
              which.c_str(), reps, sorted[sorted.size() / 2], sorted.front(), peak_rss_mb());
  return 0;
}
