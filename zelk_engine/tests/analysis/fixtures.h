// Datasets installed straight into a fresh engine for the filter and search
// tests: a CSV kind whose row store the test fills (nothing starts a load
// for it), and waits on the filter status.
#pragma once

#include <arrow/api.h>
#include <arrow/json/from_string.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "analysis/filter.h"
#include "analysis/jobs.h"
#include "csv/reader.h"
#include "store/row_store.h"
#include "zelk/engine.h"
#include "zelk/format.h"

namespace zelk::filterfix {

inline std::shared_ptr<arrow::Array> json_array(const std::shared_ptr<arrow::DataType>& type, const std::string& json) {
  auto r = arrow::json::ArrayFromJSONString(type, json);
  EXPECT_TRUE(r.ok()) << r.status().ToString();
  return *r;
}

// A dataset of `schema` whose store holds `batches` (complete unless told).
inline std::shared_ptr<CsvDataset> stored_dataset(const SchemaPtr& schema, const std::vector<BatchPtr>& batches,
                                                  bool done = true) {
  auto ds = std::make_shared<CsvDataset>();
  ds->path = "stored.csv";
  ds->schema = schema;
  for (const auto& f : schema->fields()) ds->columns.push_back({f->name(), f->type()->ToString()});
  ds->store = RowStore::create(schema, 0);
  for (const auto& b : batches) ds->store->push_batch(b);
  if (done) ds->store->mark_done();
  return ds;
}

inline std::shared_ptr<Engine> engine_with(std::shared_ptr<CsvDataset> ds) {
  auto e = Engine::create();
  e->set_dataset(std::make_shared<const Dataset>(DatasetKind(std::move(ds))));
  return e;
}

// One i64 column "v" (batches of the given values).
inline SchemaPtr int_schema() { return arrow::schema({arrow::field("v", arrow::int64())}); }
inline BatchPtr int_batch(const std::vector<int64_t>& values) {
  arrow::Int64Builder b;
  EXPECT_TRUE(b.AppendValues(values).ok());
  return arrow::RecordBatch::Make(int_schema(), static_cast<int64_t>(values.size()), {*b.Finish()});
}

// `rows` rows 0.. in batches of `batch_rows`.
inline std::shared_ptr<CsvDataset> counting_dataset(int64_t rows, int64_t batch_rows) {
  std::vector<BatchPtr> batches;
  for (int64_t at = 0; at < rows; at += batch_rows) {
    std::vector<int64_t> v;
    for (int64_t i = at; i < std::min(rows, at + batch_rows); ++i) v.push_back(i);
    batches.push_back(int_batch(v));
  }
  return stored_dataset(int_schema(), batches);
}

// Waits (a generous while) for the job in flight to end.
inline FilterStatus wait_filter(const Engine& e) {
  for (int i = 0; i < 6000; ++i) {
    const FilterStatus s = e.filter_status();
    if (s.kind != FilterStatus::Kind::Building) return s;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return e.filter_status();
}

// The values of an i64 column over every row the engine shows now.
inline std::vector<int64_t> shown_ints(const Engine& e, int col, uint64_t rows) {
  std::vector<int64_t> out;
  if (rows == 0) return out;
  auto t = e.fetch_tile({0, rows, static_cast<uint64_t>(col), 1, 64});
  EXPECT_TRUE(t.ok()) << t.error().chain();
  if (!t.ok()) return out;
  const auto& a = static_cast<const arrow::Int64Array&>(*t->batch->column(0));
  for (int64_t i = 0; i < a.length(); ++i) out.push_back(a.IsNull(i) ? -1 : a.Value(i));
  return out;
}

// Clears the test hooks when a test ends, whatever it asserted.
struct HookReset {
  ~HookReset() {
    set_filter_publish_hook(nullptr);
    set_filter_worker_hook(nullptr);
  }
};

}  // namespace zelk::filterfix
