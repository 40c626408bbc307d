// The NDJSON open: map the file, infer the schema from its first 1,024
// lines, decode a preview into the row store, estimate the row count, and
// index the rows (during the open up to a configurable size, else on a
// background thread).
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>

#include <arrow/buffer.h>
#include <fmt/format.h>

#include "ndjson/reader.h"
#include "store/materialize.h"
#include "types/batch.h"
#include "util/mmap.h"
#include "util/num.h"
#include "util/thread.h"

namespace zelk {

namespace fs = std::filesystem;

// ndjson/index.cpp
void publish_ndjson_row_index(RowIndexSlot& slot, RowStore& store, RowIndex index, uint64_t loaded,
                              bool oversized);

namespace {

void log_text(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stderr); }

uint64_t file_size_on_disk(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

}  // namespace

bool NdjsonDataset::file_changed() const { return mapped_file_changed(bytes); }

Result<std::shared_ptr<NdjsonDataset>> open_ndjson_dataset(const fs::path& path) {
  std::shared_ptr<arrow::Buffer> bytes;
  ZELK_TRY_ASSIGN(bytes, map_file_buffer(path));
  const std::string_view file(reinterpret_cast<const char*>(bytes->data()), static_cast<size_t>(bytes->size()));
  const uint64_t file_length = file.size();
  if (file_length == 0) return Error("NDJSON file is empty");
  // Checked before the inference, which has nothing to say about blank text.
  if (std::all_of(file.begin(), file.end(), [](char c) { return is_ndjson_blank_byte(static_cast<uint8_t>(c)); })) {
    return Error("NDJSON file contains only whitespace");
  }

  auto ds = std::make_shared<NdjsonDataset>();
  ds->path = path;
  ds->bytes = bytes;

  const uint64_t sample_end = ndjson_prefix_end(file, kNdjsonSampleLines);
  ZELK_TRY_ASSIGN(ds->schema, infer_ndjson_schema(arrow::SliceBuffer(bytes, 0, static_cast<int64_t>(sample_end))));
  ds->columns = column_infos(*ds->schema);

  // The preview: its lines, and the lines the row rule joins to its last
  // row, decoded a row at a time as the index counts them.
  const uint64_t preview_end = ndjson_row_end(file, ndjson_prefix_end(file, ndjson_preview_rows_setting()));
  ds->preview_end = preview_end;
  ds->store = RowStore::create(ds->schema, 0);
  const auto preview_bytes = arrow::SliceBuffer(bytes, 0, static_cast<int64_t>(preview_end));
  const RowIndex preview_rows = build_ndjson_row_index(preview_bytes);
  std::vector<BatchPtr> preview;
  ZELK_TRY_ASSIGN(preview, decode_ndjson_rows(preview_bytes, preview_rows.offsets, 0, preview_rows.rows,
                                              ds->schema, kNdjsonBatchRows));
  for (const auto& batch : preview) ds->store->push_batch_sized(batch, batch_memory_size(*batch));

  // The estimate, from the preview's bytes a row.
  const uint64_t loaded = ds->store->loaded_rows();
  if (loaded == 0) {
    ds->store->set_total_rows(1);
  } else {
    const double per_row = std::max(static_cast<double>(preview_end) / static_cast<double>(loaded), 1.0);
    const uint64_t estimate = saturating_cast<uint64_t>(std::ceil(static_cast<double>(file_length) / per_row));
    ds->store->set_total_rows(std::max(loaded, estimate));
  }

  const uint64_t size = file_size_on_disk(path);
  ds->oversized = size > materialize_budget_bytes();

  if (size <= ndjson_sync_row_index_max_bytes_setting()) {
    const auto started = std::chrono::steady_clock::now();
    RowIndex index = build_ndjson_row_index(bytes);
    const uint64_t rows = index.rows;
    publish_ndjson_row_index(*ds->row_index_slot, *ds->store, std::move(index), loaded, ds->oversized);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    log_text(fmt::format("[ndjson] built row index: {} rows, {} cols, {:.1f} MB in {:.1f}ms (sync)\n", rows,
                         ds->schema->num_fields(), static_cast<double>(file_length) / 1e6, ms));
  } else {
    NdjsonIndexJob job{bytes, ds->store, ds->row_index_slot, loaded, ds->oversized};
    spawn_background([job = std::move(job)] { index_ndjson_rows_background(job); });
  }

  ds->row_count.store(ndjson_load_state(*ds).total_rows, std::memory_order_release);
  return ds;
}

}  // namespace zelk
