// Tiles of a CSV file through its row index: the bytes of the rows asked for
// are cut from the mapping and parsed alone, only the columns asked for.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "csv/reader.h"
#include "csv/scan.h"
#include "types/batch.h"
#include "util/num.h"

namespace zelk {

namespace {

constexpr uint64_t kMaxAvgRowBytes = 32768;

uint64_t next_generation() {
  static std::atomic<uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

struct RangeRead {
  BatchPtr batch;
  bool rows_agree = false;
};

// Parses body[begin, end) with the index's format, columns c0..c1.
Result<RangeRead> read_range(const RowIndex& index, const SchemaPtr& schema, uint64_t begin, uint64_t end,
                             uint64_t c0, uint64_t c1, uint64_t expected_rows, const SchemaPtr& tile_schema) {
  RangeRead out;
  CsvReadSpec spec = body_read_spec(index.format, schema);
  // One block holds the whole range; the parser tracks quotes in it.
  spec.format.quoted = true;
  for (uint64_t c = c0; c < c1; ++c) spec.columns.push_back(static_cast<int>(c));
  const uint64_t len = end - begin;
  spec.block_size = static_cast<int32_t>(std::min<uint64_t>(len + 1, 1u << 30));
  auto bytes = arrow::SliceBuffer(index.body.buffer, static_cast<int64_t>(begin), static_cast<int64_t>(len));
  ZELK_TRY_ASSIGN(auto batches, parse_csv_buffer(bytes, spec));
  std::vector<BatchPtr> named;
  for (const auto& b : batches) {
    ZELK_TRY_ASSIGN(BatchPtr n, with_schema_names(b, schema, spec.columns));
    named.push_back(std::move(n));
  }
  ZELK_TRY_ASSIGN(out.batch, join_slices(tile_schema, std::move(named)));
  out.rows_agree = static_cast<uint64_t>(out.batch->num_rows()) == expected_rows;
  return out;
}

}  // namespace

uint64_t publish_csv_row_index(RowIndexSlot& slot, RowIndex index, bool force) {
  const uint64_t body_len = index.body.size();
  if (index.rows != 0 && !force && body_len / index.rows > kMaxAvgRowBytes) {
    const std::string line =
        fmt::format("[csv-index] skipping on-demand row-index (avg {}KB/row exceeds {}KB threshold)\n",
                    body_len / index.rows / 1024, kMaxAvgRowBytes / 1024);
    std::fwrite(line.data(), 1, line.size(), stderr);
    return 0;
  }
  index.generation = next_generation();
  const uint64_t generation = index.generation;
  auto w = slot.write();
  *w = std::move(index);
  return generation;
}

bool replace_csv_row_index(RowIndexSlot& slot, uint64_t generation, RowIndex fresh) {
  fresh.generation = next_generation();
  auto w = slot.write();
  if (!w->has_value() || (*w)->generation != generation) return false;
  *w = std::move(fresh);
  return true;
}

void store_total_after_index_change(RowStore& store, bool oversized, uint64_t rows) {
  if (oversized || (store.is_done() && store.has_error())) store.set_total_rows(rows);
}

bool csv_row_index_ready(const CsvDataset& ds) { return ds.row_index_slot->read()->has_value(); }

void clear_csv_row_index(RowIndexSlot& slot) {
  auto w = slot.write();
  w->reset();
}

std::optional<uint64_t> csv_row_index_rows(const CsvDataset& ds) {
  auto r = ds.row_index_slot->read();
  if (!r->has_value()) return std::nullopt;
  return (*r)->rows;
}

Result<Tile> fetch_csv_tile(const CsvDataset& ds, const TileRequest& req) {
  // A plain index (rows found by line feeds alone) is wrong past a line feed
  // inside quotes beyond the open's probe until the open's background check
  // replaces it. A read that finds its rows disagreeing with the index (a
  // parse error or another row count) does not wait for that: it replaces
  // the index by the quote-aware one and reads again.
  for (int attempt = 0; attempt < 2; ++attempt) {
    bool rebuild = false;
    uint64_t checked = 0;  // the generation of the index that disagreed
    {
      auto slot = ds.row_index_slot->read();
      if (!slot->has_value()) return Error("row index not ready");
      const RowIndex& index = **slot;
      const uint64_t n = index.rows;
      const uint64_t cols = static_cast<uint64_t>(ds.schema->num_fields());
      const uint64_t c0 = std::min(cols, req.col_start);
      const uint64_t c1 = std::min(cols, sat_add(req.col_start, req.col_count));
      const uint64_t r0 = std::min(n, req.row_start);
      const uint64_t r1 = std::min(n, sat_add(req.row_start, req.row_count));
      const SchemaPtr tile_schema = project_schema_columns(ds.schema, c0, c1);
      Tile tile;
      tile.total_rows = n;
      tile.row_start = req.row_start;
      tile.col_start = c0;
      if (!(c0 < c1 && req.row_start < r1)) {
        ZELK_TRY_ASSIGN(tile.batch, empty_batch_of(tile_schema));
        return tile;
      }
      const uint64_t body_len = index.body.size();
      const uint64_t begin = std::min(index.offsets[r0], body_len);
      const uint64_t end = std::min(r1 < index.offsets.size() ? index.offsets[r1] : body_len, body_len);
      auto read = read_range(index, ds.schema, begin, std::max(begin, end), c0, c1, r1 - r0, tile_schema);
      if (read.ok() && read->rows_agree) {
        ZELK_TRY_ASSIGN(tile.batch, truncate_utf8_cells(read->batch, req.max_cell_bytes));
        return tile;
      }
      if (index.quote_aware || attempt > 0) {
        if (!read.ok()) return read.error();
        return Error(fmt::format("CSV rows {}..{} do not match the row index", r0, r1));
      }
      rebuild = true;
      checked = index.generation;
    }
    if (rebuild) {
      RowIndex fresh;
      {
        auto slot = ds.row_index_slot->read();
        if (!slot->has_value()) return Error("row index not ready");
        fresh.format = (*slot)->format;
        fresh.body = (*slot)->body;
      }
      const std::string_view body = fresh.body.view();
      const char delimiter = fresh.format.delimiter;
      fresh.quote_aware = true;
      fresh.offsets =
          build_csv_row_index_quoted(body, first_data_row(body, ds.format.header, quoted_rows(delimiter)), delimiter);
      fresh.rows = fresh.offsets.empty() ? 0 : fresh.offsets.size() - 1;
      const uint64_t rows = fresh.rows;
      // Another thread may have replaced or released the index meanwhile:
      // the next attempt reads whatever the slot holds then.
      if (replace_csv_row_index(*ds.row_index_slot, checked, std::move(fresh))) {
        const std::string line = fmt::format(
            "[csv-index] plain row index disagrees with the file (line feeds inside quotes); rebuilt quote-aware: "
            "{} rows\n",
            rows);
        std::fwrite(line.data(), 1, line.size(), stderr);
        store_total_after_index_change(*ds.store, ds.oversized, rows);
      }
    }
  }
  return Error("row index not ready");
}

}  // namespace zelk
