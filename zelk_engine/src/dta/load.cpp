// The .dta full load: every record decoded into the row store in chunks of
// 8,192 rows, within the materialisation budget. Chunks are decoded by
// several workers at once and appended in order; cancellation and the
// budget are checked after every chunk.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

#include "dta/reader.h"
#include "store/materialize.h"
#include "types/batch.h"
#include "util/thread.h"

namespace zelk {

namespace {

void log_line(const std::string& line) { std::fwrite(line.data(), 1, line.size(), stderr); }

size_t choose_workers(uint64_t chunks) {
  const size_t hw = std::max<size_t>(std::thread::hardware_concurrency(), 1);
  return static_cast<size_t>(std::clamp<uint64_t>(chunks / 2, 1, std::min<size_t>(hw, 8)));
}

}  // namespace

void materialize_dta(const RowStorePtr& store, const CancelFlag& cancel, const DtaBytes& file_bytes,
                     std::shared_ptr<const DtaLayout> layout, const SchemaPtr& schema, size_t workers) {
  lower_current_thread_to_utility();
  const uint64_t rows = layout->obs_count;
  if (rows == 0) {
    store->mark_done();
    return;
  }
  if (layout->var_types.empty()) {
    // Records without variables take no bytes and hold no cells: there is
    // nothing to load (decoding them chunk by chunk would only spin through
    // a count that the file need not back with any data).
    store->mark_done();
    return;
  }
  const std::string_view file(reinterpret_cast<const char*>(file_bytes->data()),
                              static_cast<size_t>(file_bytes->size()));
  const uint64_t budget = materialize_budget_bytes();
  const uint64_t chunks = (rows + kDtaChunkRows - 1) / kDtaChunkRows;
  if (workers == 0) workers = choose_workers(chunks);
  // Chunks decoded before they are appended: a few per worker.
  const uint64_t round = workers > 1 ? workers * 4 : 1;
  const size_t vars = layout->var_types.size();

  for (uint64_t first_chunk = 0; first_chunk < chunks; first_chunk += round) {
    if (is_cancelled(cancel)) {
      store->mark_done();
      return;
    }
    yield_to_tiles();
    const uint64_t n = std::min(round, chunks - first_chunk);
    std::vector<std::optional<Result<std::shared_ptr<arrow::RecordBatch>>>> decoded(n);
    auto decode = [&](uint64_t j) {
      const uint64_t r0 = (first_chunk + j) * kDtaChunkRows;
      const uint64_t count = std::min(kDtaChunkRows, rows - r0);
      decoded[j].emplace(decode_dta_batch(file, *layout, schema, 0, vars, r0, count));
    };
    if (workers > 1 && n > 1) {
      std::atomic<uint64_t> next{0};
      run_workers(
          std::min<uint64_t>(workers, n),
          [&] {
            for (uint64_t j = next.fetch_add(1); j < n; j = next.fetch_add(1)) {
              if (is_cancelled(cancel)) return;
              decode(j);
            }
          },
          "dta chunk decoder");
    } else {
      decode(0);
    }
    for (uint64_t j = 0; j < n; ++j) {
      if (is_cancelled(cancel) || !decoded[j].has_value()) {
        store->mark_done();
        return;
      }
      auto& batch = *decoded[j];
      if (!batch.ok()) {
        log_line(fmt::format("[dta] materialization error: {}\n", batch.error().message()));
        store->set_error(fmt::format("DTA materialization failed: {}", batch.error().message()));
        return;
      }
      const auto& b = batch.value();
      if (b->num_rows() > 0) store->push_batch_sized(b, batch_memory_size(*b));
      decoded[j].reset();
      if (store->memory_bytes() > budget) {
        store->set_error(fmt::format("DTA materialization budget exceeded ({}MB)", budget >> 20));
        return;
      }
    }
  }
  store->mark_done();
}

std::function<void()> dta_full_load_job(const DtaDataset& ds) {
  return [store = ds.store, cancel = ds.cancel, bytes = ds.file_bytes, layout = ds.layout, schema = ds.schema] {
    materialize_dta(store, cancel, bytes, layout, schema);
  };
}

}  // namespace zelk
