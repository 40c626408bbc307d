// The NDJSON row index: row starts found by the CSV scans' vectorised line
// search (split over threads for large files), kept where the row rule
// (ndjson/reader.h) says a row starts.
#include <chrono>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "csv/scan.h"
#include "ndjson/reader.h"
#include "util/mmap.h"
#include "util/thread.h"

namespace zelk {

namespace {

void log_text(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stderr); }

}  // namespace

RowIndex build_ndjson_row_index(const std::shared_ptr<arrow::Buffer>& bytes) {
  RowIndex index;
  index.format.header = false;
  index.body.buffer = bytes;
  if (const MappedBytes* mapping = mapping_of(*bytes)) {
    index.body.mapping = std::shared_ptr<const MappedBytes>(bytes, mapping);
  }
  const std::string_view data = index.body.view();
  const uint64_t len = data.size();
  uint64_t first = 0;
  while (first < len && is_ndjson_blank_byte(static_cast<uint8_t>(data[first]))) ++first;
  if (first >= len) return index;
  // The plain CSV scan yields every byte after a line feed or CR that is
  // neither; the row starts are those after a line feed that can begin a
  // JSON value (never LF or CR, so none is missed). `first` is kept.
  std::vector<uint64_t> offsets = build_csv_row_index_parallel(data, first);
  if (offsets.size() < 2) return index;
  size_t kept = 1;
  for (size_t i = 1; i + 1 < offsets.size(); ++i) {
    const uint64_t q = offsets[i];
    if (data[q - 1] == '\n' && is_ndjson_row_start_byte(static_cast<uint8_t>(data[q]))) offsets[kept++] = q;
  }
  offsets[kept++] = len;
  offsets.resize(kept);
  offsets.shrink_to_fit();
  index.rows = offsets.size() - 1;
  index.offsets = std::move(offsets);
  return index;
}

void publish_ndjson_row_index(RowIndexSlot& slot, RowStore& store, RowIndex index, uint64_t loaded,
                              bool oversized) {
  const uint64_t total = std::max(loaded, index.rows);
  store.set_total_rows(total);
  if (oversized) {
    // Done with the preview rows alone; the total stays the file's.
    store.mark_done();
    store.set_total_rows(total);
  }
  *slot.write() = std::move(index);
}

void index_ndjson_rows_background(const NdjsonIndexJob& job) {
  const auto started = std::chrono::steady_clock::now();
  RowIndex index = build_ndjson_row_index(job.bytes);
  const uint64_t rows = index.rows;
  publish_ndjson_row_index(*job.slot, *job.store, std::move(index), job.loaded, job.oversized);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  log_text(fmt::format("[ndjson] built row index: {} rows in {:.1f}ms (async)\n", rows, ms));
}

}  // namespace zelk
