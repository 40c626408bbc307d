// Our side of the NDJSON peer comparison (bench/ndjson_peers.py): runs one
// named case on one file a few times and prints one JSON line {"case", "ms"
// (median), "peak_rss_mb", ...}. Every case runs in its own process, so that
// the peak RSS (VmHWM, which counts the mapped file's pages that the
// process touched) is that case's alone.
//
//   bench_ndjson_peers generate --rows N
//       writes a newline-delimited JSON file of N rows (10 keys: ints,
//       doubles, text with escapes, a boolean, a key missing now and then)
//       once under /tmp/zelk-bench/ndjson/ and prints its path, rows, size
//   bench_ndjson_peers first_tile --file F [--reps N]
//       open through the engine + the first tile of 100 rows x 10 columns as
//       the core asks for it (text cells cut to 96 bytes)
//   bench_ndjson_peers tile --file F --row R [--reps N]
//       a 100 x 10 tile from row R through the engine, read through the row
//       index once it is published (not timed); the budget is set to 1 byte,
//       so no full load competes and every tile past the preview is decoded
//       from the file
//   bench_ndjson_peers full_load --file F [--reps N]
//       open -> full load started (as the core does after the open) -> every
//       row in the row store; an oversized file answers {"oversized": true}
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <arrow/array.h>
#include <arrow/record_batch.h>

#include "bench_driver.h"
#include "ndjson/reader.h"
#include "store/row_store.h"
#include "util/thread.h"
#include "zelk/engine.h"

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kTileRows = 100;
constexpr uint64_t kTileCols = 10;
constexpr uint64_t kCellBytes = 96;
constexpr auto kWaitLimit = std::chrono::seconds(900);

struct Args {
  std::string name;
  fs::path file;
  int reps = 5;
  uint64_t rows = 0;
  uint64_t row = 0;
};

using namespace bench::driver;
using bench::mix;

void report(const Args& a, const std::vector<double>& ms, const std::string& extra = "") {
  bench::driver::report(a.name, a.file.string(), ms, extra);
}

// --- the generated file ---------------------------------------------------------

constexpr const char* kFirst[] = {"Ada", "Bo", "Chen", "Dana", "Emil", "Farah", "Goran", "Hana",
                                  "Ivo", "Jun", "Kemal", "Lena", "Mateo", "Nia", "Oskar", "Priya"};
constexpr const char* kCity[] = {"Berlin", "Lagos", "Osaka", "Lima", "Oslo", "Quito", "Perth", "Porto",
                                 "Accra", "Hanoi", "Cork", "Kazan", "Split", "Davao", "Malmo", "Turin"};
constexpr const char* kWord[] = {"red", "green", "blue", "amber", "slate", "ivory", "coral", "olive",
                                 "north", "south", "east", "west", "upper", "lower", "inner", "outer"};

void integer(std::string& out, int64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void fixed(std::string& out, uint64_t units, int digits) {
  uint64_t scale = 1;
  for (int i = 0; i < digits; ++i) scale *= 10;
  integer(out, static_cast<int64_t>(units / scale));
  out += '.';
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, units % scale);
  for (int pad = digits - static_cast<int>(r.ptr - buf); pad > 0; --pad) out += '0';
  out.append(buf, r.ptr);
}

// {"id","code","price","ratio","name","qty","score","city","note","flag"};
// "qty" is missing in one row of 64 (a null for every reader).
void append_row(std::string& out, uint64_t id) {
  const uint64_t r = mix(id);
  const uint64_t s = mix(r);
  out += "{\"id\":";
  integer(out, static_cast<int64_t>(id));
  out += ",\"code\":";
  integer(out, static_cast<int64_t>(r % 2'000'001) - 1'000'000);
  out += ",\"price\":";
  fixed(out, (r >> 21) % 10'000'000, 2);
  out += ",\"ratio\":";
  fixed(out, (s >> 7) % 1'000'000, 6);
  out += ",\"name\":\"";
  out += kFirst[(r >> 40) & 15];
  out += " ";
  out += kFirst[(r >> 44) & 15];
  out += "\"";
  if ((s & 63) != 0) {
    out += ",\"qty\":";
    integer(out, static_cast<int64_t>((s >> 12) % 1000));
  }
  out += ",\"score\":";
  fixed(out, (s >> 24) % 1000, 1);
  out += ",\"city\":\"";
  out += kCity[(r >> 48) & 15];
  out += "\",\"note\":\"";
  out += kWord[(s >> 32) & 15];
  out += (s >> 40) % 8 == 0 ? " \\\"quoted\\\" " : ", ";
  out += kWord[(s >> 44) & 15];
  out += "\",\"flag\":";
  out += ((s >> 50) & 1) ? "true" : "false";
  out += "}\n";
}

void run_generate(const Args& a) {
  const fs::path dir = "/tmp/zelk-bench/ndjson";
  fs::create_directories(dir);
  const fs::path path = dir / ("rows_" + std::to_string(a.rows) + ".json");
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    const fs::path tmp = path.string() + ".tmp";
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    std::string chunk;
    for (uint64_t i = 0; i < a.rows; ++i) {
      append_row(chunk, i);
      if (chunk.size() > (8u << 20)) {
        out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        chunk.clear();
      }
    }
    out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    out.close();
    if (!out) fail("could not write " + tmp.string());
    fs::rename(tmp, path);
  }
  std::printf("{\"path\":\"%s\",\"rows\":%llu,\"bytes\":%llu}\n", path.string().c_str(),
              static_cast<unsigned long long>(a.rows), static_cast<unsigned long long>(fs::file_size(path)));
}

// --- engine helpers -------------------------------------------------------------

std::shared_ptr<zelk::Engine> open_engine(const fs::path& path) {
  auto e = zelk::Engine::create();
  auto opened = e->open_with_fallback(path, zelk::FallbackOpenOptions{});
  if (!opened.ok()) fail("open " + path.string() + ": " + opened.error().chain());
  if (!e->dataset() || !e->dataset()->as<zelk::NdjsonDataset>()) fail(path.string() + " did not open as NDJSON");
  return e;
}

std::shared_ptr<zelk::NdjsonDataset> ndjson_of(const zelk::Engine& e) {
  return e.dataset()->as<zelk::NdjsonDataset>();
}

void close_engine(std::shared_ptr<zelk::Engine>& e) {
  e->shutdown();
  e.reset();
  quiesce();
}

void tile_at(const zelk::Engine& e, uint64_t row) {
  zelk::TileRequest req{row, kTileRows, 0, kTileCols, kCellBytes};
  auto tile = e.fetch_tile(req);
  if (!tile.ok()) fail("tile at row " + std::to_string(row) + ": " + tile.error().chain());
  if (!tile->batch || static_cast<uint64_t>(tile->batch->num_rows()) != kTileRows ||
      static_cast<uint64_t>(tile->batch->num_columns()) != kTileCols) {
    fail("tile at row " + std::to_string(row) + " is not 100 x 10");
  }
  const auto& first = tile->batch->column(0);
  if (first->type_id() != arrow::Type::INT64 ||
      std::static_pointer_cast<arrow::Int64Array>(first)->Value(0) != static_cast<int64_t>(row)) {
    fail("tile at row " + std::to_string(row) + " starts with another id");
  }
}

void wait_for_index(const zelk::NdjsonDataset& ds) {
  const auto t0 = Clock::now();
  while (!zelk::ndjson_row_index_ready(ds)) {
    if (Clock::now() - t0 > kWaitLimit) fail("the row index was not published");
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

// --- cases ------------------------------------------------------------------------

void run_first_tile(const Args& a) {
  std::vector<double> ms;
  std::vector<double> open_ms;
  bool index_in_open = false;
  for (int rep = 0; rep < a.reps; ++rep) {
    const auto t0 = Clock::now();
    auto e = open_engine(a.file);
    open_ms.push_back(ms_since(t0));
    tile_at(*e, 0);
    ms.push_back(ms_since(t0));
    index_in_open = index_in_open || zelk::ndjson_row_index_ready(*ndjson_of(*e));
    close_engine(e);
  }
  char extra[160];
  std::snprintf(extra, sizeof extra, "\"open_ms\":%.3f,\"index_in_open\":%s", median(open_ms),
                index_in_open ? "true" : "false");
  report(a, ms, extra);
}

void run_tile(const Args& a) {
  setenv("WENDLE_MATERIALIZE_MAX_BYTES", "1", 1);
  const auto t0 = Clock::now();
  auto e = open_engine(a.file);
  const auto ds = ndjson_of(*e);
  wait_for_index(*ds);
  const double ready_ms = ms_since(t0);
  if (ds->store->loaded_rows() > a.row) fail("the row store holds the tile's rows; it would not read the index");
  std::vector<double> ms;
  for (int rep = 0; rep < a.reps; ++rep) {
    const auto t1 = Clock::now();
    tile_at(*e, a.row);
    ms.push_back(ms_since(t1));
  }
  close_engine(e);
  char extra[96];
  std::snprintf(extra, sizeof extra, "\"row\":%llu,\"open_ready_ms\":%.3f", static_cast<unsigned long long>(a.row),
                ready_ms);
  report(a, ms, extra);
}

void run_full_load(const Args& a) {
  std::vector<double> ms;
  uint64_t rows = 0;
  uint64_t store_bytes = 0;
  for (int rep = 0; rep < a.reps; ++rep) {
    const auto t0 = Clock::now();
    auto e = open_engine(a.file);
    const auto ds = ndjson_of(*e);
    if (ds->oversized) {
      close_engine(e);
      std::printf("{\"case\":\"%s\",\"file\":\"%s\",\"oversized\":true}\n", a.name.c_str(), a.file.string().c_str());
      return;
    }
    e->ensure_materialized();
    while (!ds->store->is_done()) {
      if (Clock::now() - t0 > kWaitLimit) fail("the full load did not end");
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ms.push_back(ms_since(t0));
    const auto status = e->store_status();
    if (status.kind != zelk::StoreStatusKind::Complete) fail("full load: " + status.error);
    rows = ds->store->loaded_rows();
    store_bytes = ds->store->memory_bytes();
    close_engine(e);
  }
  char extra[128];
  std::snprintf(extra, sizeof extra, "\"rows\":%llu,\"store_mb\":%.1f", static_cast<unsigned long long>(rows),
                static_cast<double>(store_bytes) / 1048576.0);
  report(a, ms, extra);
}

}  // namespace

int main(int argc, char** argv) {
  const Command c = parse_command(argc, argv, "bench_ndjson_peers",
                                  "bench_ndjson_peers generate|first_tile|tile|full_load [options]",
                                  {"--file", "--reps", "--rows", "--row"});
  Args a;
  a.name = c.name;
  a.file = c.text("--file");
  a.reps = c.reps();
  a.rows = c.u64("--rows", 0);
  a.row = c.u64("--row", 0);
  return run_case(a.name, {{"generate", [&] { run_generate(a); }},
                           {"first_tile", [&] { run_first_tile(a); }},
                           {"tile", [&] { run_tile(a); }},
                           {"full_load", [&] { run_full_load(a); }}});
}
