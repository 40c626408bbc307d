// One oversized sort, timed (bench/oversized.py, ./dev bench --oversized):
// the file is opened under a budget smaller than it, sorted by one column,
// and the driver reports as one JSON line the time to the first sorted
// tile (count + live query), the time until the sorted copy is installed,
// the copy build alone, and tiles at 50 % read from the copy. FILE may be a
// SQLite database (its largest table): its first sorted tile is then a live
// ordered SQLite query, and the copy is written from one ordered scan.
//
//   bench_oversized FILE COLUMN [--desc] [--budget BYTES] [--cache DIR]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "analysis/filter.h"
#include "zelk/engine.h"

namespace {

using Clock = std::chrono::steady_clock;
double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_oversized FILE COLUMN [--desc] [--budget BYTES] [--cache DIR]\n");
    return 2;
  }
  const std::filesystem::path file = argv[1];
  const std::string column_name = argv[2];
  bool desc = false;
  std::string budget = "268435456";
  std::string cache;
  for (int i = 3; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--desc") desc = true;
    if (a == "--budget" && i + 1 < argc) budget = argv[++i];
    if (a == "--cache" && i + 1 < argc) cache = argv[++i];
  }
  ::setenv("WENDLE_MATERIALIZE_MAX_BYTES", budget.c_str(), 1);
  if (!cache.empty()) ::setenv("WENDLE_CACHE_DIR", cache.c_str(), 1);

  auto engine = zelk::Engine::create();
  engine->reset_sort_state();
  engine->filter().clear();
  auto opened = engine->try_primary_open(file, zelk::OpenOptions{}, engine->csv_upgrade_slot());
  if (!opened.ok()) {
    std::fprintf(stderr, "open failed: %s\n", opened.error().chain().c_str());
    return 1;
  }
  engine->set_dataset(opened.value().first.dataset);
  if (!engine->is_oversized()) {
    std::fprintf(stderr, "the file is not oversized under a budget of %s bytes\n", budget.c_str());
    return 1;
  }
  const auto& cols = engine->dataset()->columns();
  uint64_t column = cols.size();
  for (size_t i = 0; i < cols.size(); ++i) {
    if (cols[i].name == column_name) column = i;
  }
  if (column == cols.size()) {
    std::fprintf(stderr, "no column named %s\n", column_name.c_str());
    return 1;
  }
  const uint64_t ncols = cols.size();

  const auto start = Clock::now();
  if (auto st = engine->request_sort(column, desc ? zelk::SortOrder::Descending : zelk::SortOrder::Ascending);
      !st.ok()) {
    std::fprintf(stderr, "sort failed: %s\n", st.error().chain().c_str());
    return 1;
  }
  while (engine->sort_status().kind == zelk::SortStatus::Kind::Building) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  if (engine->sort_status().kind != zelk::SortStatus::Kind::Ready) {
    std::fprintf(stderr, "sort failed: %s\n", engine->sort_status().message.c_str());
    return 1;
  }
  const double ready_ms = ms_since(start);
  auto first = engine->fetch_tile({0, 45, 0, ncols, 96});
  if (!first.ok()) {
    std::fprintf(stderr, "first tile failed: %s\n", first.error().chain().c_str());
    return 1;
  }
  const double first_tile_ms = ms_since(start);
  const std::string first_mode = engine->sorted_fetch_mode().value_or("none");

  // Until the copy is installed (a reused copy installs at once).
  const auto limit = start + std::chrono::minutes(30);
  while (engine->sorted_fetch_mode() != std::optional<std::string>("streaming_cache") && Clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (engine->sorted_fetch_mode() != std::optional<std::string>("streaming_cache")) {
    std::fprintf(stderr, "the sorted copy was not installed\n");
    return 1;
  }
  const double copy_ms = ms_since(start);

  // Tiles of the grid's size at 50 %, from the copy.
  const uint64_t total = first->total_rows;
  std::vector<double> tiles;
  for (int i = 0; i < 21; ++i) {
    const auto t0 = Clock::now();
    auto t = engine->fetch_tile({total / 2 + static_cast<uint64_t>(i) * 45, 45, 0, ncols, 96});
    tiles.push_back(ms_since(t0));
    if (!t.ok()) {
      std::fprintf(stderr, "tile failed: %s\n", t.error().chain().c_str());
      return 1;
    }
  }
  std::sort(tiles.begin(), tiles.end());
  std::printf(
      "{\"rows\":%llu,\"ready_ms\":%.1f,\"first_tile_ms\":%.1f,\"first_mode\":\"%s\",\"copy_installed_ms\":%.1f,"
      "\"copy_build_ms\":%.1f,\"tile50_median_ms\":%.3f,\"tile50_max_ms\":%.3f}\n",
      static_cast<unsigned long long>(total), ready_ms, first_tile_ms, first_mode.c_str(), copy_ms,
      copy_ms - ready_ms, tiles[tiles.size() / 2], tiles.back());
  return 0;
}
