// Our side of the peer comparison (`./dev bench --peers`, driven by
// bench/peers.py): runs one named case on one file a few times and prints
// one JSON line {"case", "ms" (median), "peak_rss_mb", ...}. Every case runs
// in its own process, so that the peak RSS (VmHWM) is that case's alone.
//
//   bench_peers generate --rows N [--ipc]
//       writes the benchmark table (bench_support.h) of N rows (whole
//       thousands; millions for IPC) once under /tmp/zelk-bench/ and prints
//       its path and size
//   bench_peers first_screen --file F [--no-background] [--reps N]
//       open + the first 100 × 10 cells as text, through the core's C
//       interface as the product does it (the open starts the background
//       full load); --no-background opens the same handle without the load
//   bench_peers tile --file F --at FRACTION [--with-load] [--reps N]
//       a 100 × 10 text tile at that fraction of the rows, on a handle
//       opened just before (the open is not timed; no background load);
//       --with-load opens it with the background full load and times the
//       tile once the load is reading (the tile comes from the file)
//   bench_peers full_load --file F [--reps N]
//       open + full load into the row store (Parquet or Arrow IPC)
//   bench_peers sort --file F --column NAME [--reps N]
//       the sort permutation (ascending, nulls last) of one column of the
//       fully loaded file (the load is not timed)
//   bench_peers generate --json-array --rows N
//       writes a JSON array of N objects (7 members: ints, a double,
//       strings, a bool, a null every 10th) under /tmp/zelk-bench/
//   bench_peers json_full_load --file F [--reps N]
//       open (through DuckDB, as the product opens a JSON array) + the
//       background load of every row into the row store
//   (the first screen of a JSON array is `first_screen` on its file)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <arrow/api.h>
#include <arrow/array/concatenate.h>
#include <arrow/io/file.h>
#include <arrow/ipc/writer.h>

#include "bench_support.h"
#include "core_ops.h"
#include "dataset_handle.h"
#include "ipc/reader.h"
#include "parquet/reader.h"
#include "open_fallback.h"
#include "sort/sort.h"
#include "store/row_store.h"
#include "util/thread.h"
#include "vantrel_tabular.h"
#include "zelk/engine.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kScreenRows = 100;
constexpr uint64_t kScreenCols = 10;
constexpr int64_t kIpcBatchRows = 65'536;  // as bench_ipc writes its copy
constexpr auto kQuiesce = std::chrono::seconds(120);

struct Args {
  std::string name;
  fs::path file;
  int reps = 5;
  int64_t rows = 0;
  bool ipc = false;
  bool json_array = false;
  bool background = true;
  bool with_load = false;
  double at = 0.5;
  std::string column;
};

using namespace bench::driver;

void report(const Args& a, const std::vector<double>& ms, const std::string& extra = "") {
  bench::driver::report(a.name, a.file.string(), ms, extra);
}

// --- files --------------------------------------------------------------------

fs::path ipc_file(int64_t rows) {
  const fs::path dir = "/tmp/zelk-bench";
  fs::create_directories(dir);
  // The name bench_ipc gives its copy of the same table.
  const fs::path path = dir / ("ipc_" + std::to_string(rows / 1'000'000) + "m.arrow");
  if (fs::exists(path)) {
    auto ds = zelk::open_ipc_dataset(path);
    if (ds.ok() && (*ds)->total_rows == static_cast<uint64_t>(rows)) return path;
  }
  std::fprintf(stderr, "generating %s ...\n", path.c_str());
  const fs::path tmp = path.string() + ".tmp";
  auto options = arrow::ipc::IpcWriteOptions::Defaults();
  options.alignment = 64;  // as the IPC cache writer writes
  auto out = bench::must(arrow::io::FileOutputStream::Open(tmp.string()));
  auto writer = bench::must(arrow::ipc::MakeFileWriter(out, bench::bench_schema(), options));
  for (int64_t first = 0; first < rows; first += kIpcBatchRows) {
    auto batch = bench::must(bench::group_table(first, std::min(kIpcBatchRows, rows - first))->CombineChunksToBatch());
    bench::must(writer->WriteRecordBatch(*batch));
  }
  bench::must(writer->Close());
  bench::must(out->Close());
  fs::rename(tmp, path);
  return path;
}

// A JSON array of `rows` objects, one per line, written once.
fs::path json_array_file(int64_t rows) {
  const fs::path dir = "/tmp/zelk-bench";
  fs::create_directories(dir);
  const fs::path path = dir / ("json_array_" + std::to_string(rows / 1000) + "k.json");
  if (fs::exists(path)) return path;
  std::fprintf(stderr, "generating %s ...\n", path.c_str());
  const fs::path tmp = path.string() + ".tmp";
  std::FILE* out = std::fopen(tmp.c_str(), "w");
  if (out == nullptr) fail("cannot write " + tmp.string());
  static const char* const kCategories[] = {"alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta"};
  std::fputs("[\n", out);
  for (int64_t i = 0; i < rows; ++i) {
    const uint64_t h = bench::mix(static_cast<uint64_t>(i));
    char note[32];
    if (i % 10 == 7) {
      std::snprintf(note, sizeof note, "null");
    } else {
      std::snprintf(note, sizeof note, "\"n%06llx\"", static_cast<unsigned long long>(h & 0xffffff));
    }
    std::fprintf(out,
                 "  {\"id\": %lld, \"code\": %lld, \"price\": %.2f, \"category\": \"%s\", \"name\": "
                 "\"user_%lld\", \"active\": %s, \"note\": %s}%s\n",
                 static_cast<long long>(i), static_cast<long long>(h % 1000000),
                 static_cast<double>(h % 100000) / 100.0, kCategories[h % 7], static_cast<long long>(i * 7 + 3),
                 (h >> 20) % 2 ? "true" : "false", note, i + 1 < rows ? "," : "");
  }
  std::fputs("]\n", out);
  if (std::fclose(out) != 0) fail("cannot write " + tmp.string());
  fs::rename(tmp, path);
  return path;
}

void run_generate(const Args& a) {
  if (a.json_array) {
    if (a.rows <= 0 || a.rows % 1000 != 0) fail("--rows must be whole thousands");
    const fs::path path = json_array_file(a.rows);
    std::printf("{\"path\":%s,\"rows\":%lld,\"bytes\":%llu}\n", json_text(path.string()).c_str(),
                static_cast<long long>(a.rows), static_cast<unsigned long long>(fs::file_size(path)));
    return;
  }
  if (a.rows <= 0 || a.rows % (a.ipc ? 1'000'000 : 1'000) != 0) {
    fail(a.ipc ? "--rows must be whole millions for IPC" : "--rows must be whole thousands");
  }
  const fs::path path = a.ipc ? ipc_file(a.rows) : bench::bench_parquet_file(a.rows);
  std::printf("{\"path\":%s,\"rows\":%lld,\"bytes\":%llu}\n", json_text(path.string()).c_str(),
              static_cast<long long>(a.rows), static_cast<unsigned long long>(fs::file_size(path)));
}

// --- first screen and tiles ------------------------------------------------------

// The core's open without the background full load: the same handle that
// `vantrel_tabular_dataset_open` fills, minus the start of the load.
TabularDatasetHandle* open_without_load(const std::string& path) {
  using namespace vantrel::core;
  const auto t0 = Clock::now();
  auto engine = zelk::Engine::create();
  auto opened = open_with_fallback(*engine, path, core_open_options());
  if (!opened.ok()) fail("open " + path + ": " + opened.error().message());
  return make_dataset_handle(path, std::move(opened).value(), std::move(engine), ms_since(t0)).release();
}

TabularDatasetHandle* open_handle(const std::string& path, bool background) {
  if (!background) return open_without_load(path);
  TabularDatasetHandle* h = vantrel_tabular_dataset_open(path.c_str());
  if (h == nullptr) fail("open " + path + " failed");
  return h;
}

// Cuts a 100 × 10 tile as JSON text; false unless the answer is "ok".
bool tile_text(TabularDatasetHandle* h, uint64_t row) {
  char* answer = vantrel_tabular_dataset_tile_json(h, row, kScreenRows, 0, kScreenCols, 0);
  const bool ok = std::strncmp(answer, "{\"ok\":true", 10) == 0;
  if (!ok) std::fprintf(stderr, "bench_peers: tile at row %llu: %.300s\n", static_cast<unsigned long long>(row), answer);
  vantrel_tabular_preview_free(answer);
  return ok;
}

void run_first_screen(const Args& a) {
  std::vector<double> ms;
  for (int rep = 0; rep < a.reps; ++rep) {
    const auto t0 = Clock::now();
    TabularDatasetHandle* h = open_handle(a.file.string(), a.background);
    const bool ok = tile_text(h, 0);
    ms.push_back(ms_since(t0));
    vantrel_tabular_dataset_close(h);
    if (!ok) fail("first screen failed");
    quiesce();
  }
  report(a, ms, std::string("\"background_load\":") + (a.background ? "true" : "false"));
}

// Waits until the handle's background load has stored some rows (it is
// then reading at full speed) and a Parquet file's page index is in, as it
// is for the tile without the load; false when the load ended first.
bool wait_for_load_under_way(TabularDatasetHandle* h) {
  const zelk::DatasetPtr ds = h->engine->dataset();
  if (!ds) return false;
  const zelk::RowStore& store = *ds->store();
  const auto parquet = ds->as<zelk::ParquetDataset>();
  const auto index_pending = [&] {
    return parquet != nullptr && !zelk::parquet_page_index_disabled() && parquet->page_index->get() == nullptr;
  };
  const auto until = Clock::now() + kQuiesce;
  while ((store.loaded_rows() == 0 || index_pending()) && !store.is_done() && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return store.loaded_rows() > 0 && !store.is_done();
}

void run_tile(const Args& a) {
  std::vector<double> ms;
  std::vector<double> open_ms;
  uint64_t row = 0;
  for (int rep = 0; rep < a.reps; ++rep) {
    // A fresh open per repetition: the tile's row group is read cold, as
    // on the first jump there; the page index is in by then.
    const auto t_open = Clock::now();
    TabularDatasetHandle* h = open_handle(a.file.string(), a.with_load);
    open_ms.push_back(ms_since(t_open));
    if (a.with_load) {
      if (!wait_for_load_under_way(h)) fail("the background load was not under way");
    } else {
      quiesce();
    }
    const uint64_t total = vantrel::core::current_total_rows(*h);
    row = static_cast<uint64_t>(std::floor(a.at * static_cast<double>(total > kScreenRows ? total - kScreenRows : 0)));
    const auto t0 = Clock::now();
    const bool ok = tile_text(h, row);
    ms.push_back(ms_since(t0));
    vantrel_tabular_dataset_close(h);
    if (!ok) fail("tile failed");
    quiesce();
  }
  char extra[128];
  std::snprintf(extra, sizeof extra, "\"row\":%llu,\"open_ms\":%.3f,\"background_load\":%s",
                static_cast<unsigned long long>(row), median(open_ms), a.with_load ? "true" : "false");
  report(a, ms, extra);
}

// --- full load and sort ------------------------------------------------------------

// Opens the file into a new engine and loads every row into the row store.
std::shared_ptr<zelk::Engine> load_engine(const fs::path& path) {
  auto e = zelk::Engine::create();
  auto opened = e->try_primary_open(path, zelk::OpenOptions{}, e->csv_upgrade_slot());
  if (!opened.ok()) fail("open " + path.string() + ": " + opened.error().chain());
  e->set_dataset(opened.value().first.dataset);
  if (!e->materialize_blocking()) fail("the full load did not run");
  const auto status = e->store_status();
  if (status.kind != zelk::StoreStatusKind::Complete) fail("full load: " + status.error);
  return e;
}

void run_full_load(const Args& a) {
  std::vector<double> ms;
  uint64_t rows = 0;
  uint64_t store_bytes = 0;
  for (int rep = 0; rep < a.reps; ++rep) {
    const auto t0 = Clock::now();
    auto e = load_engine(a.file);
    ms.push_back(ms_since(t0));
    const zelk::RowStorePtr& store = e->dataset()->store();
    rows = store->loaded_rows();
    store_bytes = store->memory_bytes();
    e->shutdown();
    e.reset();
    quiesce();
  }
  char extra[128];
  std::snprintf(extra, sizeof extra, "\"rows\":%llu,\"store_mb\":%.1f", static_cast<unsigned long long>(rows),
                static_cast<double>(store_bytes) / 1048576.0);
  report(a, ms, extra);
}

// Open + the DuckDB-backed background load of every row, as the product
// opens a JSON array.
void run_json_full_load(const Args& a) {
  std::vector<double> ms;
  std::vector<double> open_ms;
  uint64_t rows = 0;
  uint64_t store_bytes = 0;
  for (int rep = 0; rep < a.reps; ++rep) {
    const auto t0 = Clock::now();
    auto e = zelk::Engine::create();
    auto opened = e->try_primary_open(a.file, zelk::OpenOptions{}, e->csv_upgrade_slot());
    if (!opened.ok()) fail("open " + a.file.string() + ": " + opened.error().chain());
    open_ms.push_back(ms_since(t0));
    e->set_dataset(opened.value().first.dataset);
    const zelk::RowStorePtr store = e->dataset()->store();
    while (!store->is_done()) std::this_thread::sleep_for(std::chrono::microseconds(100));
    ms.push_back(ms_since(t0));
    const auto status = e->store_status();
    if (status.kind != zelk::StoreStatusKind::Complete) fail("full load: " + status.error);
    rows = store->loaded_rows();
    store_bytes = store->memory_bytes();
    e->shutdown();
    e.reset();
    quiesce();
  }
  char extra[160];
  std::snprintf(extra, sizeof extra, "\"rows\":%llu,\"store_mb\":%.1f,\"open_ms\":%.3f",
                static_cast<unsigned long long>(rows), static_cast<double>(store_bytes) / 1048576.0,
                median(open_ms));
  report(a, ms, extra);
}

void run_sort(const Args& a) {
  auto e = load_engine(a.file);
  auto snap = e->dataset()->store()->snapshot();
  if (!snap.ok()) fail(snap.error().message());
  const auto& batches = snap.value().batches;
  if (batches.empty()) fail("empty store");
  const int col = batches.front()->schema()->GetFieldIndex(a.column);
  if (col < 0) fail("no column " + a.column);
  // The key column in one piece, as the sort's base holds it.
  arrow::ArrayVector pieces;
  for (const auto& b : batches) pieces.push_back(b->column(col));
  const std::shared_ptr<arrow::Array> key = bench::must(arrow::Concatenate(pieces));
  std::vector<double> ms;
  for (int rep = 0; rep < a.reps; ++rep) {
    const auto t0 = Clock::now();
    auto p = zelk::compute_permutation(*key, zelk::SortOrder::Ascending);
    ms.push_back(ms_since(t0));
    if (!p.ok()) fail(p.error().message());
    if (p.value()->size() != static_cast<size_t>(key->length())) fail("permutation of the wrong length");
  }
  report(a, ms, "\"column\":" + json_text(a.column) + ",\"type\":" + json_text(key->type()->ToString()));
  e->shutdown();
}

Args parse(int argc, char** argv) {
  const Command c =
      parse_command(argc, argv, "bench_peers",
                    "bench_peers generate|first_screen|tile|full_load|sort|json_full_load [options]",
                    {"--file", "--reps", "--rows", "--at", "--column"},
                    {"--ipc", "--json-array", "--no-background", "--with-load"});
  Args a;
  a.name = c.name;
  a.file = c.text("--file");
  a.reps = c.reps();
  a.rows = static_cast<int64_t>(c.u64("--rows", 0));
  a.ipc = c.has("--ipc");
  a.json_array = c.has("--json-array");
  a.background = !c.has("--no-background");
  a.with_load = c.has("--with-load");
  a.at = std::clamp(c.number("--at", a.at), 0.0, 1.0);
  a.column = c.text("--column");
  if (a.name != "generate" && a.file.empty()) fail("--file is required");
  if (a.name == "sort" && a.column.empty()) fail("--column is required");
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  const Args a = parse(argc, argv);
  return run_case(a.name, {{"generate", [&] { run_generate(a); }},
                           {"first_screen", [&] { run_first_screen(a); }},
                           {"tile", [&] { run_tile(a); }},
                           {"full_load", [&] { run_full_load(a); }},
                           {"sort", [&] { run_sort(a); }},
                           {"json_full_load", [&] { run_json_full_load(a); }}});
}
