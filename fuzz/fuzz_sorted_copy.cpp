// Fuzzes the sorted-copy reader of oversized sorts with whole files: the
// open (footer, schema, leaves of each column, row-group starts) and tiles
// read by row group, row slice and leaf projection. A copy lives in the
// on-disk cache, where anything may have changed it.
#include "fuzz_support.h"
#include "sort/oversized.h"

ZELK_FUZZ_INITIALIZE()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto path = zelk::fuzz::write_input(data, size, "parquet");
  zelk::fuzz::QuietEngineLog quiet;
  auto opened = zelk::open_sorted_copy(path, nullptr);
  if (!opened.ok()) return 0;
  const auto& copy = **opened;
  if (copy.group_starts.empty() || copy.group_starts.back() != copy.total_rows) {
    zelk::fuzz::fail("sorted copy open", "row-group starts do not end at the total");
  }
  if (copy.leaves.size() != static_cast<size_t>(copy.schema->num_fields())) {
    zelk::fuzz::fail("sorted copy open", "leaves per column do not match the schema");
  }
  for (const zelk::TileRequest& req :
       zelk::fuzz::grid_windows(copy.total_rows, static_cast<uint64_t>(copy.schema->num_fields()))) {
    zelk::fuzz::check_tile(zelk::fetch_sorted_copy_tile(copy, copy.schema, req), req, "sorted copy tile");
  }
  return 0;
}
