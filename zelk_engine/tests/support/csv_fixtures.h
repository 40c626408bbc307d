// What the CSV reader's tests share: files written from text, opening and
// waiting for the background load, and a dataset's rows as text.
#pragma once

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <arrow/array.h>
#include <arrow/record_batch.h>
#include <arrow/scalar.h>
#include <gtest/gtest.h>

#include "csv/byte_blocks.h"
#include "csv/reader.h"
#include "store/materialize.h"
#include "store/row_store.h"
#include "support/cache_fixtures.h"

namespace zelk::csvfix {

namespace fs = std::filesystem;
using cachefix::EnvGuard;
using cachefix::TempDir;
using cachefix::write_bytes;

// Runs `body` once with every byte-search kernel set this CPU can run
// (portable, SSE2, AVX2), the active set restored after each.
template <class Body>
void for_each_kernel_set(Body&& body) {
  using csv_blocks::KernelSet;
  for (const KernelSet set : {KernelSet::kPortable, KernelSet::kSse2, KernelSet::kAvx2}) {
    if (!csv_blocks::kernel_set_available(set)) continue;
    const KernelSet before = csv_blocks::use_kernel_set(set);
    SCOPED_TRACE(csv_blocks::kernels().name);
    body();
    csv_blocks::use_kernel_set(before);
  }
}

// One row of cells as text; null cells read "<null>".
using TextRow = std::vector<std::string>;

inline std::string cell_text(const arrow::Array& a, int64_t i) {
  if (a.IsNull(i)) return "<null>";
  auto s = a.GetScalar(i);
  if (!s.ok()) return "<error>";
  if (a.type_id() == arrow::Type::STRING) {
    return std::string(static_cast<const arrow::StringArray&>(a).GetView(i));
  }
  return (*s)->ToString();
}

inline std::vector<TextRow> batch_rows(const arrow::RecordBatch& b) {
  std::vector<TextRow> out;
  for (int64_t r = 0; r < b.num_rows(); ++r) {
    TextRow row;
    for (int c = 0; c < b.num_columns(); ++c) row.push_back(cell_text(*b.column(c), r));
    out.push_back(std::move(row));
  }
  return out;
}

inline std::vector<TextRow> store_rows(const RowStore& store) {
  std::vector<TextRow> out;
  auto snap = store.snapshot();
  if (!snap.ok()) return out;
  for (const auto& b : snap->batches) {
    auto rows = batch_rows(*b);
    out.insert(out.end(), rows.begin(), rows.end());
  }
  return out;
}

// Waits until the store is done (complete or failed), at most 60 s.
inline bool wait_done(const RowStore& store) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!store.is_done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

inline std::vector<std::string> column_names(const CsvDataset& ds) {
  std::vector<std::string> out;
  for (const auto& c : ds.columns) out.push_back(c.name);
  return out;
}

inline std::vector<std::string> column_types(const CsvDataset& ds) {
  std::vector<std::string> out;
  for (const auto& c : ds.columns) out.push_back(c.dtype);
  return out;
}

// Every row through the row index, in tiles of `step` rows.
inline std::vector<TextRow> index_rows(const CsvDataset& ds, uint64_t step = 7) {
  std::vector<TextRow> out;
  auto rows = csv_row_index_rows(ds);
  if (!rows) return out;
  for (uint64_t r = 0; r < *rows; r += step) {
    TileRequest req{r, step, 0, 1000, 1 << 20};
    auto tile = fetch_csv_tile(ds, req);
    EXPECT_TRUE(tile.ok()) << (tile.ok() ? "" : tile.error().message());
    if (!tile.ok()) return out;
    auto part = batch_rows(*tile->batch);
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

// Sets the materialisation budget to `bytes` for the test; it is read once
// per process, so the check fails when something read it before.
inline ::testing::AssertionResult set_budget(EnvGuard& env, uint64_t bytes) {
  env.set("WENDLE_MATERIALIZE_MAX_BYTES", std::to_string(bytes));
  if (materialize_budget_bytes() == bytes) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the budget was read before this test set it";
}

}  // namespace zelk::csvfix
