// Our side of the SQLite peer comparison (bench/sqlite_peers.py): runs one
// named case on one database a few times and prints one JSON line {"case",
// "ms" (median), "min_ms", "peak_rss_mb", ...}. Every case runs in its own
// process, so that the peak RSS is that case's alone.
//
//   bench_sqlite_peers generate --rows N
//       writes a table t of N rows (10 columns: integers, reals, text, a
//       boolean) once under /tmp/zelk-bench/sqlite/ and prints its path
//   bench_sqlite_peers first_tile --file F [--reps N]
//       open through the engine + the first tile of 100 rows × 10 columns
//       as the core asks for it (text cells cut to 96 bytes)
//   bench_sqlite_peers tile --file F --at X [--reps N]
//       a 100 × 10 tile at row X of the rows (0.5: the middle), with the
//       exact count settled (a rowid-range seek) and, with --sparse, by
//       LIMIT and OFFSET as for a table with gaps in its rowids
//   bench_sqlite_peers full_load --file F [--reps N]
//       open → every row in the row store (parallel rowid ranges)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include "bench_driver.h"
#include "sqlite/reader.h"
#include "store/row_store.h"
#include "util/thread.h"
#include "zelk/engine.h"

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kTileRows = 100;
constexpr uint64_t kTileCols = 10;
constexpr uint64_t kCellBytes = 96;

struct Args {
  std::string name;
  fs::path file;
  int reps = 5;
  uint64_t rows = 10'000'000;
  double at = 0.5;
  bool sparse = false;
};

using namespace bench::driver;
using bench::mix;

void report(const Args& a, const std::vector<double>& ms, const std::string& extra = "") {
  bench::driver::report(a.name, "", ms, extra);
}

constexpr const char* kName[] = {"Smith, Ada", "Okafor, Bo",    "Lindqvist, Chen", "Tanaka, Dana",
                                 "Moreau, Emil", "Kowalski, Farah", "Silva, Goran",  "Nguyen, Hana"};
constexpr const char* kCity[] = {"Berlin", "Lagos", "Osaka", "Lima", "Oslo", "Quito", "Perth", "Porto"};
constexpr const char* kWord[] = {"red", "green", "blue", "amber", "slate", "ivory", "coral", "olive"};

void exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) fail(std::string(sql) + ": " + (err ? err : ""));
}

int generate(const Args& a) {
  const fs::path dir = "/tmp/zelk-bench/sqlite";
  fs::create_directories(dir);
  const fs::path path = dir / ("t" + std::to_string(a.rows) + ".sqlite");
  if (fs::exists(path)) {
    std::printf("{\"file\":\"%s\",\"rows\":%llu,\"bytes\":%llu}\n", path.c_str(),
                static_cast<unsigned long long>(a.rows), static_cast<unsigned long long>(fs::file_size(path)));
    return 0;
  }
  const fs::path tmp = path.string() + ".tmp";
  fs::remove(tmp);
  sqlite3* db = nullptr;
  if (sqlite3_open(tmp.c_str(), &db) != SQLITE_OK) fail("open " + tmp.string());
  exec(db, "PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF; PRAGMA page_size = 4096");
  exec(db,
       "CREATE TABLE t (id INTEGER, code INTEGER, price REAL, ratio REAL, name TEXT, qty INTEGER, score REAL, "
       "city TEXT, note TEXT, flag BOOLEAN)");
  exec(db, "BEGIN");
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)", -1, &st, nullptr);
  std::string note;
  for (uint64_t i = 0; i < a.rows; ++i) {
    const uint64_t r = mix(i), s = mix(r);
    sqlite3_bind_int64(st, 1, static_cast<int64_t>(i + 1));
    sqlite3_bind_int64(st, 2, static_cast<int64_t>(r % 2'000'001) - 1'000'000);
    sqlite3_bind_double(st, 3, static_cast<double>((r >> 21) % 10'000'000) / 100);
    sqlite3_bind_double(st, 4, static_cast<double>((s >> 7) % 1'000'000) / 1e6);
    sqlite3_bind_text(st, 5, kName[(r >> 40) & 7], -1, SQLITE_STATIC);
    if ((s & 63) != 0) sqlite3_bind_int64(st, 6, static_cast<int64_t>((s >> 12) % 1000));
    sqlite3_bind_double(st, 7, static_cast<double>((s >> 24) % 1000) / 10);
    sqlite3_bind_text(st, 8, kCity[(r >> 48) & 7], -1, SQLITE_STATIC);
    note = std::string(kWord[(s >> 30) & 7]) + " " + kWord[(s >> 33) & 7] + " " + std::to_string(i % 977);
    sqlite3_bind_text(st, 9, note.c_str(), static_cast<int>(note.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 10, static_cast<int64_t>((r >> 3) & 1));
    if (sqlite3_step(st) != SQLITE_DONE) fail(sqlite3_errmsg(db));
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
  }
  sqlite3_finalize(st);
  exec(db, "COMMIT");
  sqlite3_close(db);
  fs::rename(tmp, path);
  std::printf("{\"file\":\"%s\",\"rows\":%llu,\"bytes\":%llu}\n", path.c_str(), static_cast<unsigned long long>(a.rows),
              static_cast<unsigned long long>(fs::file_size(path)));
  return 0;
}

std::shared_ptr<zelk::Engine> open_engine(const fs::path& file) {
  auto e = zelk::Engine::create();
  auto r = e->open_with_fallback(file, zelk::FallbackOpenOptions{});
  if (!r.ok()) fail(r.error().chain());
  return e;
}

int first_tile(const Args& a) {
  std::vector<double> ms;
  for (int i = 0; i < a.reps; ++i) {
    const auto t0 = Clock::now();
    auto e = open_engine(a.file);
    auto tile = e->fetch_tile({0, kTileRows, 0, kTileCols, kCellBytes});
    if (!tile.ok() || tile->batch->num_rows() != static_cast<int64_t>(kTileRows)) fail("first tile");
    ms.push_back(ms_since(t0));
    e->shutdown();
    e.reset();
    quiesce();
  }
  report(a, ms);
  return 0;
}

int tile_at(const Args& a) {
  auto e = open_engine(a.file);
  const auto ds = e->dataset()->as<zelk::SqliteDataset>();
  if (!ds) fail("not a SQLite dataset");
  quiesce();  // the exact count has settled
  if (a.sparse) ds->dense->store(false);
  const uint64_t rows = ds->rows->load();
  const auto row = static_cast<uint64_t>(static_cast<double>(rows) * a.at);
  std::vector<double> ms;
  for (int i = 0; i < a.reps; ++i) {
    const auto t0 = Clock::now();
    auto tile = e->fetch_tile({row, kTileRows, 0, kTileCols, kCellBytes});
    if (!tile.ok() || tile->batch->num_rows() != static_cast<int64_t>(kTileRows)) fail("tile");
    ms.push_back(ms_since(t0));
  }
  report(a, ms, "\"row\":" + std::to_string(row) + ",\"dense\":" + (ds->dense->load() ? "true" : "false"));
  return 0;
}

int full_load(const Args& a) {
  std::vector<double> ms;
  uint64_t loaded = 0;
  for (int i = 0; i < a.reps; ++i) {
    const auto t0 = Clock::now();
    auto e = open_engine(a.file);
    e->ensure_materialized();
    const auto ds = e->dataset();
    for (;;) {
      const auto& store = *ds->store();
      if (store.has_error()) fail(store.error_text().value_or("load failed"));
      if (store.is_done()) break;
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    ms.push_back(ms_since(t0));
    loaded = ds->store()->loaded_rows();
    e->shutdown();
    e.reset();
    quiesce();
  }
  report(a, ms, "\"rows\":" + std::to_string(loaded));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const Command c = parse_command(argc, argv, "bench_sqlite_peers",
                                  "bench_sqlite_peers CASE [--file F] [--reps N] [--rows N] [--at X] [--sparse]",
                                  {"--file", "--reps", "--rows", "--at"}, {"--sparse"});
  Args a;
  a.name = c.name;
  a.file = c.text("--file");
  a.reps = c.reps();
  a.rows = c.u64("--rows", a.rows);
  a.at = c.number("--at", a.at);
  a.sparse = c.has("--sparse");
  int rc = 0;
  const int ran = run_case(a.name, {{"generate", [&] { rc = generate(a); }},
                                    {"first_tile", [&] { rc = first_tile(a); }},
                                    {"tile", [&] { rc = tile_at(a); }},
                                    {"full_load", [&] { rc = full_load(a); }}});
  return ran != 0 ? ran : rc;
}
