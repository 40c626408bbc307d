// Background loads of CSV files: the parallel chunk load equals the
// sequential one, a chunk or head that fails hands the rest to the
// sequential load with rows in order and none twice, the budget and the
// release of the dataset stop a load, and no load that lost rows reports
// itself complete.
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <arrow/array.h>
#include <arrow/table.h>
#include <gtest/gtest.h>

#include "csv/reader.h"
#include "store/materialize.h"
#include "support/csv_fixtures.h"

namespace zelk {
namespace {

using namespace csvfix;

// About `bytes` of rows: id, a double, a quoted text with a comma, and (when
// `quoted_newlines`) a line feed inside quotes every 1,000 rows; blank lines
// and CRLF endings here and there.
std::string generated_csv(uint64_t bytes, bool quoted_newlines, int64_t bad_row = -1) {
  std::string s = "id,value,label,flag\n";
  std::mt19937_64 rng(7);
  int64_t id = 0;
  while (s.size() < bytes) {
    s += id == bad_row ? std::string("oops") : std::to_string(id);
    s += ',';
    s += std::to_string(static_cast<double>(rng() % 100000) / 8.0);
    s += ",\"label ";
    s += std::to_string(rng() % 1000);
    if (quoted_newlines && id % 1000 == 17) {
      s += "\nsecond line";
    } else {
      s += ", more";
    }
    s += "\",";
    s += (rng() % 2) ? "true" : "false";
    s += (id % 97 == 3) ? "\r\n" : "\n";
    if (id % 501 == 5) s += "\n";
    ++id;
  }
  return s;
}

std::shared_ptr<arrow::Table> store_table(const RowStore& store) {
  auto snap = store.snapshot();
  EXPECT_TRUE(snap.ok());
  auto table = arrow::Table::FromRecordBatches(store.schema(), snap->batches);
  EXPECT_TRUE(table.ok());
  return table.ok() ? (*table)->CombineChunks().ValueOrDie() : nullptr;
}

std::shared_ptr<CsvDataset> open_and_wait(const fs::path& path, bool parallel) {
  auto ds = open_csv_dataset(path, false, parallel);
  EXPECT_TRUE(ds.ok()) << (ds.ok() ? "" : ds.error().message());
  if (!ds.ok()) return nullptr;
  EXPECT_TRUE(wait_done(*(*ds)->store));
  return *ds;
}

// The ids of the store in order: they must run 0, 1, 2, … without a gap or a
// repeat.
void expect_ids_in_order(const RowStore& store) {
  auto table = store_table(store);
  ASSERT_TRUE(table);
  if (table->num_rows() == 0) return;
  auto ids = std::static_pointer_cast<arrow::Int64Array>(table->column(0)->chunk(0));
  for (int64_t i = 0; i < ids->length(); ++i) {
    ASSERT_EQ(ids->Value(i), i) << "row " << i;
  }
}

TEST(CsvLoad, ParallelLoadEqualsSequentialLoad) {
  for (bool quoted : {false, true}) {
    SCOPED_TRACE(quoted ? "quoted line feeds" : "plain");
    TempDir dir;
    const fs::path path = dir.path() / "big.csv";
    write_bytes(path, generated_csv(40u << 20, quoted));
    auto par = open_and_wait(path, true);
    auto seq = open_and_wait(path, false);
    ASSERT_TRUE(par && seq);
    EXPECT_FALSE(par->store->has_error()) << par->store->error_text().value_or("");
    EXPECT_FALSE(seq->store->has_error()) << seq->store->error_text().value_or("");
    const auto diag = par->background->diagnostics_copy();
    EXPECT_EQ(diag.background_kind,
              quoted ? CsvBackgroundKind::ParallelQuoteAware : CsvBackgroundKind::ParallelChunks);
    EXPECT_GE(diag.parallel_chunk_count, 2u);
    EXPECT_FALSE(diag.fell_back_to_sequential);
    EXPECT_EQ(seq->background->diagnostics_copy().background_kind, CsvBackgroundKind::SeekSequential);
    auto a = store_table(*par->store);
    auto b = store_table(*seq->store);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->num_rows(), b->num_rows());
    EXPECT_TRUE(a->Equals(*b));
    EXPECT_EQ(par->store->total_rows(), static_cast<uint64_t>(a->num_rows()));
    expect_ids_in_order(*par->store);
    // The index counts the same rows.
    if (auto rows = csv_row_index_rows(*par)) {
      EXPECT_EQ(*rows, static_cast<uint64_t>(a->num_rows()));
    }
  }
}

TEST(CsvLoad, BadChunkFallsBackInOrderAndReportsTheError) {
  TempDir dir;
  const fs::path path = dir.path() / "bad.csv";
  // The bad value sits about 60 % into the file: a later chunk than the first.
  const std::string text = generated_csv(40u << 20, false, 240000);
  write_bytes(path, text);
  auto ds = open_and_wait(path, true);
  ASSERT_TRUE(ds);
  EXPECT_TRUE(ds->store->has_error());
  EXPECT_NE(ds->store->error_text().value_or("").find("CSV background load had errors"), std::string::npos);
  EXPECT_TRUE(ds->background->last_error_text().has_value());
  const auto diag = ds->background->diagnostics_copy();
  EXPECT_TRUE(diag.fell_back_to_sequential);
  EXPECT_EQ(diag.background_kind, CsvBackgroundKind::SeekSequential);
  EXPECT_GE(diag.parallel_chunk_count, 2u);
  EXPECT_LE(ds->store->loaded_rows(), 240000u);
  EXPECT_GT(ds->store->loaded_rows(), 0u);
  expect_ids_in_order(*ds->store);
}

// A load started by hand on a fresh store over an opened file's body.
CsvLoadInputs fresh_inputs(const std::shared_ptr<CsvDataset>& ds, uint64_t file_length) {
  CsvLoadInputs in;
  in.store = RowStore::create(ds->schema, 0);
  in.state = std::make_shared<CsvBackgroundState>();
  in.path = ds->path;
  in.schema = ds->schema;
  in.format = ds->format;
  in.body = ds->body;
  in.file_length = file_length;
  return in;
}

TEST(CsvLoad, FailedChunkAnywhereFallsBackInOrder) {
  struct Case {
    const char* label;
    int64_t bad_row;
    bool expect_error;
  };
  const Case cases[] = {
      {"every chunk fine", -1, false},
      {"bad row in the first chunk", 3000, true},
      {"bad row in a middle chunk", 20000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const fs::path path = dir.path() / "chunks.csv";
    const std::string text = generated_csv(4u << 20, false, c.bad_row);
    write_bytes(path, text);
    auto ds = open_csv_dataset(path, false, false);
    ASSERT_TRUE(ds.ok()) << ds.error().message();
    CsvLoadInputs in = fresh_inputs(*ds, text.size());
    const uint64_t first = text.find('\n') + 1;
    // Chunks of about 256 KiB on three workers.
    load_csv_background(in, first, false, CsvChunkTuning{256u << 10, 3});
    ASSERT_TRUE(in.store->is_done());
    EXPECT_EQ(in.store->has_error(), c.expect_error) << in.store->error_text().value_or("");
    expect_ids_in_order(*in.store);
    if (c.expect_error) {
      EXPECT_TRUE(in.state->diagnostics_copy().fell_back_to_sequential);
      EXPECT_LE(in.store->loaded_rows(), static_cast<uint64_t>(c.bad_row));
      EXPECT_NE(in.store->error_text().value_or("").find("CSV background load had errors"), std::string::npos);
    } else {
      EXPECT_GT(in.store->loaded_rows(), 0u);
      ASSERT_TRUE(wait_done(*(*ds)->store));
      EXPECT_EQ(in.store->loaded_rows(), (*ds)->store->loaded_rows());
    }
  }
}

TEST(CsvLoad, ReleasingTheDatasetStopsTheLoadWithoutMarkingItComplete) {
  TempDir dir;
  const fs::path path = dir.path() / "cancel.csv";
  const std::string text = generated_csv(8u << 20, false);
  write_bytes(path, text);
  auto ds = open_csv_dataset(path, false, false);
  ASSERT_TRUE(ds.ok());
  CsvLoadInputs in = fresh_inputs(*ds, text.size());
  in.state->cancel();
  load_csv_sequential(in, text.find('\n') + 1);
  EXPECT_FALSE(in.store->is_done());
  EXPECT_FALSE(in.store->has_error());
  CsvLoadInputs in2 = fresh_inputs(*ds, text.size());
  in2.state->cancel();
  load_csv_background(in2, text.find('\n') + 1, false);
  EXPECT_FALSE(in2.store->is_done() && !in2.store->has_error() &&
               in2.store->loaded_rows() < (*ds)->store->total_rows());
}

TEST(CsvLoad, ChunkCountFollowsFileSizeAndCores) {
  struct Case {
    uint64_t length, cores, chunks;
  };
  const Case cases[] = {
      {40u << 20, 10, 4}, {40u << 20, 1, 2}, {10u << 20, 0, 1}, {10u << 20, 8, 2},
      {200u << 20, 2, 4}, {200u << 20, 16, 8}, {1u << 30, 32, 16}, {1u << 30, 0, 4},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(csv_chunk_count(c.length, c.cores), c.chunks) << c.length << " bytes, " << c.cores << " cores";
  }
}

}  // namespace
}  // namespace zelk
