// What the NDJSON reader's tests share: files written from text, the rows of
// a dataset through its store, its index or one reference decode, and
// standard error captured around a call.
#pragma once

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <arrow/buffer.h>
#include <gtest/gtest.h>

#include "ndjson/reader.h"
#include "support/csv_fixtures.h"

namespace zelk::ndjsonfix {

namespace fs = std::filesystem;
using cachefix::EnvGuard;
using cachefix::TempDir;
using cachefix::write_bytes;
using csvfix::batch_rows;
using csvfix::store_rows;
using csvfix::TextRow;
using csvfix::set_budget;
using csvfix::wait_done;

inline std::vector<std::string> column_names(const NdjsonDataset& ds) {
  std::vector<std::string> out;
  for (const auto& c : ds.columns) out.push_back(c.name);
  return out;
}

inline std::vector<std::string> column_types(const NdjsonDataset& ds) {
  std::vector<std::string> out;
  for (const auto& c : ds.columns) out.push_back(c.dtype);
  return out;
}

// Waits until the row index is published, at most 60 s.
inline bool wait_index(const NdjsonDataset& ds) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!ndjson_row_index_ready(ds)) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Every row through the index, in tiles of `step` rows, all columns.
inline std::vector<TextRow> index_rows(const NdjsonDataset& ds, uint64_t step = 7) {
  std::vector<TextRow> out;
  const auto rows = ndjson_row_index_rows(ds);
  if (!rows) return out;
  for (uint64_t r = 0; r < *rows; r += step) {
    auto tile = fetch_ndjson_tile(ds, TileRequest{r, step, 0, 1000, 1 << 20});
    EXPECT_TRUE(tile.ok()) << (tile.ok() ? "" : tile.error().message());
    if (!tile.ok()) return out;
    auto part = batch_rows(*tile->batch);
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

// The whole text decoded in one go with the dataset's schema.
inline std::vector<TextRow> reference_rows(const std::string& text, const SchemaPtr& schema) {
  std::vector<TextRow> out;
  auto batches = decode_ndjson(arrow::Buffer::FromString(text), schema, 1 << 20);
  EXPECT_TRUE(batches.ok()) << (batches.ok() ? "" : batches.error().message());
  if (!batches.ok()) return out;
  for (const auto& b : *batches) {
    auto part = batch_rows(*b);
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

// `n` rows of a few kinds of values; keys sometimes missing.
inline std::string sample_lines(uint64_t n, uint64_t first = 0) {
  std::string text;
  for (uint64_t i = first; i < first + n; ++i) {
    text += "{\"id\":" + std::to_string(i) + ",\"name\":\"n" + std::to_string(i) + "\"";
    if (i % 3 != 0) text += ",\"score\":" + std::to_string(i) + ".5";
    text += ",\"ok\":" + std::string(i % 2 ? "true" : "false") + "}\n";
  }
  return text;
}

}  // namespace zelk::ndjsonfix
