// Our side of the CSV peer comparison (`./dev bench --csv`, driven by
// bench/csv_peers.py): runs one named case on one file a few times and
// prints one JSON line {"case", "ms" (median), "peak_rss_mb", ...}. Every case
// runs in its own process, so that the peak RSS (VmHWM, which counts the
// mapped file's pages that the process touched) is that case's alone.
//
//   bench_csv_peers generate --mb N
//       writes a CSV file of about N MB (10 columns: ints, doubles, quoted
//       strings with commas and doubled quotes inside) once under
//       /tmp/zelk-bench/csv/ and prints its path, rows and size
//   bench_csv_peers first_tile --file F [--reps N]
//       open through the engine + the first tile of 100 rows × 10 columns as
//       the core asks for it (text cells cut to 96 bytes); the open starts
//       the row index and the background load as it always does
//   bench_csv_peers row_index --file F [--reps N]
//       the plain row index: the build function over a fresh mapping of the
//       file (ms, GB/s), the same build again over the warm mapping, and the
//       open → index published on its own thread
//   bench_csv_peers tile --file F --row R [--reps N]
//       a 100 × 10 tile from row R through the engine, read through the row
//       index once it is published (not timed)
//   bench_csv_peers full_load --file F [--reps N] [--trace]
//       open → every row in the row store; a file the engine finds
//       oversized is not loaded and answers {"oversized": true}; --trace
//       writes the loaded rows every 50 ms to standard error
//
// The row_index and tile cases run with the materialisation budget set to
// 1 byte (WENDLE_MATERIALIZE_MAX_BYTES), which makes every file oversized:
// no background load competes with the index build, the index is always
// published and every tile past the preview comes through it.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <arrow/array.h>
#include <arrow/buffer.h>
#include <arrow/record_batch.h>

#include "bench_driver.h"
#include "csv/dialect.h"
#include "csv/reader.h"
#include "csv/scan.h"
#include "store/row_store.h"
#include "util/mmap.h"
#include "util/thread.h"
#include "zelk/engine.h"

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kTileRows = 100;
constexpr uint64_t kTileCols = 10;
constexpr uint64_t kCellBytes = 96;  // what the core asks for
constexpr auto kWaitLimit = std::chrono::seconds(600);

struct Args {
  std::string name;
  fs::path file;
  int reps = 5;
  uint64_t mb = 0;
  uint64_t row = 0;
  bool trace = false;
};

using namespace bench::driver;
using bench::mix;

void report(const Args& a, const std::vector<double>& ms, const std::string& extra = "") {
  bench::driver::report(a.name, a.file.string(), ms, extra);
}

// --- the generated file ---------------------------------------------------------

constexpr const char* kFirst[] = {"Ada", "Bo", "Chen", "Dana", "Emil", "Farah", "Goran", "Hana",
                                  "Ivo", "Jun", "Kemal", "Lena", "Mateo", "Nia", "Oskar", "Priya"};
constexpr const char* kLast[] = {"Smith", "Okafor", "Lindqvist", "Tanaka", "Moreau", "Kowalski", "Silva", "Nguyen",
                                 "Haddad", "Fischer", "Rossi", "Ivanova", "Park", "Mensah", "Dubois", "Novak"};
constexpr const char* kCity[] = {"Berlin", "Lagos", "Osaka", "Lima", "Oslo", "Quito", "Perth", "Porto",
                                 "Accra", "Hanoi", "Cork", "Kazan", "Split", "Davao", "Malmo", "Turin"};
constexpr const char* kWord[] = {"red", "green", "blue", "amber", "slate", "ivory", "coral", "olive",
                                 "north", "south", "east", "west", "upper", "lower", "inner", "outer"};

class RowWriter {
 public:
  explicit RowWriter(std::string& out) : out_(out) {}

  void integer(int64_t v) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
  }
  // `units` / 10^digits with exactly `digits` decimals (always a decimal
  // point, so every reader takes the column for floating point).
  void fixed(uint64_t units, int digits) {
    uint64_t scale = 1;
    for (int i = 0; i < digits; ++i) scale *= 10;
    integer(static_cast<int64_t>(units / scale));
    out_ += '.';
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, units % scale);
    for (int pad = digits - static_cast<int>(r.ptr - buf); pad > 0; --pad) out_ += '0';
    out_.append(buf, r.ptr);
  }
  void text(std::string_view s) { out_.append(s); }
  void comma() { out_ += ','; }

 private:
  std::string& out_;
};

// id,code,price,ratio,name,qty,score,city,note,flag
void append_row(std::string& out, uint64_t id) {
  const uint64_t r = mix(id);
  const uint64_t s = mix(r);
  RowWriter w(out);
  w.integer(static_cast<int64_t>(id));
  w.comma();
  w.integer(static_cast<int64_t>(r % 2'000'001) - 1'000'000);
  w.comma();
  w.fixed((r >> 21) % 10'000'000, 2);
  w.comma();
  w.fixed((s >> 7) % 1'000'000, 6);
  w.comma();
  w.text("\"");
  w.text(kLast[(r >> 40) & 15]);
  w.text(", ");
  w.text(kFirst[(r >> 44) & 15]);
  w.text("\"");
  w.comma();
  if ((s & 63) != 0) w.integer(static_cast<int64_t>((s >> 12) % 1000));  // else empty: a null
  w.comma();
  w.fixed((s >> 24) % 1000, 1);
  w.comma();
  w.text(kCity[(r >> 48) & 15]);
  w.comma();
  w.text("\"");
  w.text(kWord[(s >> 32) & 15]);
  w.text(", ");
  w.text(kWord[(s >> 36) & 15]);
  if ((s >> 40) % 8 == 0) {
    w.text(" and \"\"");
    w.text(kWord[(s >> 44) & 15]);
    w.text("\"\"");
  } else {
    w.text(", ");
    w.text(kWord[(s >> 44) & 15]);
  }
  w.text("\"");
  w.comma();
  w.integer(static_cast<int64_t>((s >> 50) & 1));
  out += '\n';
}

struct Generated {
  fs::path path;
  uint64_t rows = 0;
  uint64_t bytes = 0;
};

fs::path csv_path(uint64_t mb) {
  const std::string label = mb % 1000 == 0 ? std::to_string(mb / 1000) + "gb" : std::to_string(mb) + "mb";
  return fs::path("/tmp/zelk-bench/csv") / ("csv_" + label + ".csv");
}

// The rows and bytes written next to the file; reused when the size agrees.
std::optional<Generated> existing(const fs::path& path) {
  std::ifstream side(path.string() + ".rows");
  Generated g;
  g.path = path;
  if (!side || !(side >> g.rows >> g.bytes)) return std::nullopt;
  std::error_code ec;
  const uint64_t size = fs::file_size(path, ec);
  if (ec || size != g.bytes) return std::nullopt;
  return g;
}

Generated generate(uint64_t mb) {
  const fs::path path = csv_path(mb);
  if (auto g = existing(path)) return *g;
  fs::create_directories(path.parent_path());
  std::fprintf(stderr, "generating %s ...\n", path.c_str());
  const fs::path tmp = path.string() + ".tmp";
  std::FILE* f = std::fopen(tmp.c_str(), "wb");
  if (f == nullptr) fail("cannot write " + tmp.string());
  const uint64_t target = mb * 1'000'000;
  std::string chunk = "id,code,price,ratio,name,qty,score,city,note,flag\n";
  chunk.reserve(9 << 20);
  Generated g;
  g.path = path;
  uint64_t id = 0;
  while (g.bytes + chunk.size() < target) {
    append_row(chunk, id++);
    if (chunk.size() >= (8u << 20) || g.bytes + chunk.size() >= target) {
      if (std::fwrite(chunk.data(), 1, chunk.size(), f) != chunk.size()) fail("short write to " + tmp.string());
      g.bytes += chunk.size();
      chunk.clear();
    }
  }
  if (!chunk.empty()) {
    if (std::fwrite(chunk.data(), 1, chunk.size(), f) != chunk.size()) fail("short write to " + tmp.string());
    g.bytes += chunk.size();
  }
  if (std::fclose(f) != 0) fail("cannot close " + tmp.string());
  g.rows = id;
  fs::rename(tmp, path);
  std::ofstream(path.string() + ".rows") << g.rows << ' ' << g.bytes << '\n';
  return g;
}

void run_generate(const Args& a) {
  if (a.mb == 0) fail("--mb is required");
  const Generated g = generate(a.mb);
  std::printf("{\"path\":%s,\"rows\":%llu,\"bytes\":%llu}\n", json_text(g.path.string()).c_str(),
              static_cast<unsigned long long>(g.rows), static_cast<unsigned long long>(g.bytes));
}

// --- engine helpers -------------------------------------------------------------

std::shared_ptr<zelk::Engine> open_engine(const fs::path& path) {
  auto e = zelk::Engine::create();
  auto opened = e->open_with_fallback(path, zelk::FallbackOpenOptions{});
  if (!opened.ok()) fail("open " + path.string() + ": " + opened.error().chain());
  if (!e->dataset() || !e->dataset()->as<zelk::CsvDataset>()) fail(path.string() + " did not open as CSV");
  return e;
}

std::shared_ptr<zelk::CsvDataset> csv_of(const zelk::Engine& e) { return e.dataset()->as<zelk::CsvDataset>(); }

void close_engine(std::shared_ptr<zelk::Engine>& e) {
  e->shutdown();
  e.reset();
  quiesce();
}

zelk::Tile tile_at(const zelk::Engine& e, uint64_t row) {
  zelk::TileRequest req;
  req.row_start = row;
  req.row_count = kTileRows;
  req.col_start = 0;
  req.col_count = kTileCols;
  req.max_cell_bytes = kCellBytes;
  auto tile = e.fetch_tile(req);
  if (!tile.ok()) fail("tile at row " + std::to_string(row) + ": " + tile.error().chain());
  if (!tile->batch || static_cast<uint64_t>(tile->batch->num_rows()) != kTileRows ||
      static_cast<uint64_t>(tile->batch->num_columns()) != kTileCols) {
    fail("tile at row " + std::to_string(row) + " is not 100 x 10");
  }
  // The generated files number their rows in the first column.
  const auto& first = tile->batch->column(0);
  if (tile->batch->schema()->field(0)->name() == "id" && first->type_id() == arrow::Type::INT64) {
    const int64_t id = std::static_pointer_cast<arrow::Int64Array>(first)->Value(0);
    if (id != static_cast<int64_t>(row)) {
      fail("tile at row " + std::to_string(row) + " starts with id " + std::to_string(id));
    }
  }
  return std::move(tile).value();
}

// Waits (polling) until the dataset's row index is published.
void wait_for_index(const zelk::CsvDataset& ds) {
  const auto t0 = Clock::now();
  while (!zelk::csv_row_index_ready(ds)) {
    if (Clock::now() - t0 > kWaitLimit) fail("the row index was not published");
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

// --- cases ------------------------------------------------------------------------

void run_first_tile(const Args& a) {
  std::vector<double> ms;
  std::vector<double> open_ms;
  bool oversized = false;
  bool index_in_open = false;
  for (int rep = 0; rep < a.reps; ++rep) {
    const auto t0 = Clock::now();
    auto e = open_engine(a.file);
    open_ms.push_back(ms_since(t0));
    tile_at(*e, 0);
    ms.push_back(ms_since(t0));
    const auto ds = csv_of(*e);
    oversized = ds->oversized;
    index_in_open = index_in_open || zelk::csv_row_index_ready(*ds);
    close_engine(e);
  }
  char extra[160];
  std::snprintf(extra, sizeof extra, "\"open_ms\":%.3f,\"oversized\":%s,\"index_in_open\":%s", median(open_ms),
                oversized ? "true" : "false", index_in_open ? "true" : "false");
  report(a, ms, extra);
}

void run_row_index(const Args& a) {
  without_background_load();
  // The build function over a fresh mapping (the open maps the file anew),
  // then again over the same, warm mapping.
  std::vector<double> ms;
  std::vector<double> warm_ms;
  uint64_t rows = 0;
  uint64_t body_bytes = 0;
  for (int rep = 0; rep < a.reps; ++rep) {
    auto mapped = zelk::map_file_buffer(a.file);
    if (!mapped.ok()) fail("map " + a.file.string() + ": " + mapped.error().chain());
    const std::string_view file(reinterpret_cast<const char*>((*mapped)->data()),
                                static_cast<size_t>((*mapped)->size()));
    const zelk::CsvDialect dialect = zelk::detect_csv_dialect_mapped(file, a.file);
    const std::string_view body = file.substr(dialect.data_start);
    body_bytes = body.size();
    for (int pass = 0; pass < 2; ++pass) {
      const auto t0 = Clock::now();
      const uint64_t first = zelk::first_data_row(body, dialect.has_header, zelk::kPlainRows);
      const std::vector<uint64_t> offsets = zelk::build_csv_row_index_parallel(body, first);
      (pass == 0 ? ms : warm_ms).push_back(ms_since(t0));
      rows = offsets.empty() ? 0 : offsets.size() - 1;
    }
  }
  // The open with the index on its own thread, to the index published.
  setenv("ZELK_CSV_SYNC_ROW_INDEX_MAX_BYTES", "0", 1);
  std::vector<double> ready_ms;
  std::vector<double> open_ms;
  for (int rep = 0; rep < a.reps; ++rep) {
    const auto t0 = Clock::now();
    auto e = open_engine(a.file);
    open_ms.push_back(ms_since(t0));
    wait_for_index(*csv_of(*e));
    ready_ms.push_back(ms_since(t0));
    if (zelk::csv_row_index_rows(*csv_of(*e)).value_or(0) != rows) fail("the open's index disagrees");
    close_engine(e);
  }
  const double gb = static_cast<double>(body_bytes) / 1e9;
  char extra[400];
  std::snprintf(extra, sizeof extra,
                "\"rows\":%llu,\"body_bytes\":%llu,\"gbps\":%.3f,\"warm_ms\":%.3f,\"warm_gbps\":%.3f,"
                "\"open_ms\":%.3f,\"open_ready_ms\":%.3f,\"open_ready_gbps\":%.3f",
                static_cast<unsigned long long>(rows), static_cast<unsigned long long>(body_bytes),
                gb / (median(ms) / 1e3), median(warm_ms), gb / (median(warm_ms) / 1e3), median(open_ms),
                median(ready_ms), gb / (median(ready_ms) / 1e3));
  report(a, ms, extra);
}

void run_tile(const Args& a) {
  without_background_load();
  const auto t0 = Clock::now();
  auto e = open_engine(a.file);
  const auto ds = csv_of(*e);
  wait_for_index(*ds);
  const double ready_ms = ms_since(t0);
  if (ds->store->loaded_rows() > a.row) fail("the row store holds the tile's rows; it would not read the index");
  std::vector<double> ms;
  for (int rep = 0; rep < a.reps; ++rep) {
    const auto t1 = Clock::now();
    tile_at(*e, a.row);
    ms.push_back(ms_since(t1));
  }
  const uint64_t rows = zelk::csv_row_index_rows(*ds).value_or(0);
  close_engine(e);
  char extra[160];
  std::snprintf(extra, sizeof extra, "\"row\":%llu,\"rows\":%llu,\"open_ready_ms\":%.3f",
                static_cast<unsigned long long>(a.row), static_cast<unsigned long long>(rows), ready_ms);
  report(a, ms, extra);
}

void run_full_load(const Args& a) {
  std::vector<double> ms;
  uint64_t rows = 0;
  uint64_t store_bytes = 0;
  for (int rep = 0; rep < a.reps; ++rep) {
    const auto t0 = Clock::now();
    auto e = open_engine(a.file);
    const auto ds = csv_of(*e);
    if (ds->oversized) {
      // Not loaded by the engine: nothing to time.
      close_engine(e);
      std::printf("{\"case\":%s,\"file\":%s,\"oversized\":true}\n", json_text(a.name).c_str(),
                  json_text(a.file.string()).c_str());
      return;
    }
    const zelk::RowStore& store = *ds->store;
    auto next_trace = t0;
    while (!store.is_done()) {
      if (Clock::now() - t0 > kWaitLimit) fail("the full load did not end");
      if (a.trace && Clock::now() >= next_trace) {
        std::fprintf(stderr, "trace: %8.1f ms %10llu rows\n", ms_since(t0),
                     static_cast<unsigned long long>(store.loaded_rows()));
        next_trace += std::chrono::milliseconds(50);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ms.push_back(ms_since(t0));
    const auto status = e->store_status();
    if (status.kind != zelk::StoreStatusKind::Complete) fail("full load: " + status.error);
    rows = store.loaded_rows();
    store_bytes = store.memory_bytes();
    close_engine(e);
  }
  char extra[128];
  std::snprintf(extra, sizeof extra, "\"rows\":%llu,\"store_mb\":%.1f", static_cast<unsigned long long>(rows),
                static_cast<double>(store_bytes) / 1048576.0);
  report(a, ms, extra);
}

}  // namespace

int main(int argc, char** argv) {
  const Command c = parse_command(argc, argv, "bench_csv_peers",
                                  "bench_csv_peers generate|first_tile|row_index|tile|full_load [options]",
                                  {"--file", "--reps", "--mb", "--row"}, {"--trace"});
  Args a;
  a.name = c.name;
  a.file = c.text("--file");
  a.reps = c.reps();
  a.mb = c.u64("--mb", 0);
  a.row = c.u64("--row", 0);
  a.trace = c.has("--trace");
  if (a.name != "generate" && a.file.empty()) fail("--file is required");
  if (a.name == "tile" && !c.has("--row")) fail("--row is required");
  return run_case(a.name, {{"generate", [&] { run_generate(a); }},
                           {"first_tile", [&] { run_first_tile(a); }},
                           {"row_index", [&] { run_row_index(a); }},
                           {"tile", [&] { run_tile(a); }},
                           {"full_load", [&] { run_full_load(a); }}});
}
