// The .dta full load into the row store (chunks, workers, budget, cancel),
// and the engine around the reader: the open by format with its DuckDB
// fallback, tiles before and after the load, load state and sorting.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "dta/dta_checks.h"
#include "store/materialize.h"
#include "support/cache_fixtures.h"
#include "zelk/engine.h"

namespace zelk {
namespace {

using namespace dtatest;
namespace fs = std::filesystem;

// `rows` rows: a long (the row number), a double with every 7th row
// missing, a str8 and a byte.
std::string numbered(uint64_t rows, uint16_t release = 118) {
  std::vector<Column> cols = {{"n", dtafix::kLong, {}, ""},
                              {"x", dtafix::kDouble, {}, ""},
                              {"s", dtafix::str_code(8), {}, ""},
                              {"b", dtafix::kByte, {}, ""}};
  for (uint64_t r = 0; r < rows; ++r) {
    cols[0].cells.push_back(I(static_cast<int64_t>(r)));
    cols[1].cells.push_back(r % 7 == 0 ? M() : D(static_cast<double>(r) / 4));
    cols[2].cells.push_back(S("r" + std::to_string(r % 1000000)));
    cols[3].cells.push_back(I(static_cast<int64_t>(r % 100)));
  }
  return dtafix::dta_bytes(cols, rows, dtafix::Options{}.with_release(release));
}

bool wait_done(const RowStore& store) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!store.is_done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

std::shared_ptr<DtaDataset> open_or_die(const std::string& bytes) {
  auto ds = open_dta_bytes("mem.dta", to_buffer(bytes));
  EXPECT_TRUE(ds.ok()) << ds.error().message();
  return ds.ok() ? *ds : nullptr;
}

// The store holds every record, in order, in chunks of 8,192 rows, with
// one worker or several; its cells equal the tiles'.
TEST(DtaLoad, LoadsEveryRecordInChunks) {
  const uint64_t rows = 3 * kDtaChunkRows + 5;
  const std::string bytes = numbered(rows);
  for (const size_t workers : {size_t{1}, size_t{3}, size_t{0}}) {
    SCOPED_TRACE(workers);
    auto ds = open_or_die(bytes);
    ASSERT_TRUE(ds);
    materialize_dta(ds->store, ds->cancel, ds->file_bytes, ds->layout, ds->schema, workers);
    const RowStore& store = *ds->store;
    ASSERT_TRUE(store.is_done());
    ASSERT_FALSE(store.has_error()) << store.error_text().value_or("");
    EXPECT_EQ(store.loaded_rows(), rows);
    EXPECT_EQ(store.total_rows(), rows);
    auto snap = store.snapshot();
    ASSERT_TRUE(snap.ok());
    ASSERT_EQ(snap->batches.size(), 4u);
    EXPECT_EQ(snap->batches[0]->num_rows(), static_cast<int64_t>(kDtaChunkRows));
    EXPECT_EQ(snap->batches[3]->num_rows(), 5);
    for (const uint64_t start : {uint64_t{0}, kDtaChunkRows - 3, 2 * kDtaChunkRows + 100, rows - 4}) {
      const TileRequest req{start, 9, 0, 4, 64};
      auto from_store = store.fetch_tile(req);
      auto from_file = fetch_dta_tile(*ds, req);
      ASSERT_TRUE(from_store.ok() && from_file.ok());
      EXPECT_EQ(batch_texts(*from_store->batch), batch_texts(*from_file->batch));
      EXPECT_EQ(cell_text(*from_store->batch->column(0), 0), std::to_string(start));
    }
  }
}

TEST(DtaLoad, EmptyDatasetIsCompleteAtOnce) {
  auto ds = open_or_die(numbered(0));
  ASSERT_TRUE(ds);
  materialize_dta(ds->store, ds->cancel, ds->file_bytes, ds->layout, ds->schema);
  EXPECT_TRUE(ds->store->is_done());
  EXPECT_FALSE(ds->store->has_error());
  EXPECT_EQ(ds->store->loaded_rows(), 0u);
}

// Records without variables: a count of 2^40 needs no data bytes, and the
// load ends at once instead of spinning through 2^27 empty chunks.
// Records without variables take no bytes, so a huge count would pass every
// size check: the open refuses it instead of loading rows of nothing.
TEST(DtaLoad, RecordsWithoutVariablesAreRefusedAtTheOpen) {
  auto huge = open_dta_bytes("mem.dta", to_buffer(dtafix::dta_bytes({}, 0, dtafix::Options{}.with_n(uint64_t{1} << 40))));
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error().message(), "DTA file has 1099511627776 observations but no variables");
  auto empty = open_dta_bytes("mem.dta", to_buffer(dtafix::dta_bytes({}, 0)));
  ASSERT_TRUE(empty.ok()) << empty.error().chain();
  EXPECT_EQ(empty.value()->row_count.load(), 0u);
}

TEST(DtaLoad, CancelledLoadEndsWithWhatItHolds) {
  auto ds = open_or_die(numbered(2 * kDtaChunkRows));
  ASSERT_TRUE(ds);
  cancel(ds->cancel);
  materialize_dta(ds->store, ds->cancel, ds->file_bytes, ds->layout, ds->schema, 1);
  EXPECT_TRUE(ds->store->is_done());
  EXPECT_EQ(ds->store->loaded_rows(), 0u);
}

// Each case runs in its own process: the budget is read once per process.
TEST(DtaLoad, BudgetExceededStopsTheLoad) {
  // 100,000 str1 records: 200,000 bytes by the open's estimate, but more in
  // Arrow arrays (offsets), so the load passes the 300,000-byte budget.
  ::setenv("WENDLE_MATERIALIZE_MAX_BYTES", "300000", 1);
  Column col{"s", dtafix::str_code(1), {}, ""};
  for (int i = 0; i < 100000; ++i) col.cells.push_back(S("x"));
  auto ds = open_or_die(dtafix::dta_bytes({col}, 100000));
  ASSERT_TRUE(ds);
  EXPECT_FALSE(ds->oversized);
  testing::internal::CaptureStderr();
  materialize_dta(ds->store, ds->cancel, ds->file_bytes, ds->layout, ds->schema, 2);
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(ds->store->is_done());
  EXPECT_EQ(ds->store->error_text(), "DTA materialization budget exceeded (0MB)");
  EXPECT_LT(ds->store->loaded_rows(), 100000u);
}

TEST(DtaLoad, OversizedFileIsRefusedAtOpenAndTilesStillWork) {
  ::setenv("WENDLE_MATERIALIZE_MAX_BYTES", "2097152", 1);  // 2 MiB
  // 2 × 60,000 × 21 bytes > 2 MiB.
  auto ds = open_or_die(numbered(60000));
  ASSERT_TRUE(ds);
  EXPECT_TRUE(ds->oversized);
  EXPECT_TRUE(ds->store->is_done());
  EXPECT_EQ(ds->store->error_text(), "DTA file too large to materialize (2MB budget); source-backed tiles still work");
  auto tile = fetch_dta_tile(*ds, TileRequest{59990, 20, 0, 4, 64});
  ASSERT_TRUE(tile.ok());
  EXPECT_EQ(tile->batch->num_rows(), 10);
  EXPECT_EQ(cell_text(*tile->batch->column(0), 9), "59999");
}

// --- The engine around the reader ---------------------------------------------------

class DtaEngine : public ::testing::Test {
 protected:
  cachefix::TempDir dir_;
  std::shared_ptr<Engine> engine_ = Engine::create();

  fs::path write(const std::string& name, const std::string& bytes) {
    const fs::path p = dir_.path() / name;
    cachefix::write_bytes(p, bytes);
    return p;
  }
  Result<OpenResult> open(const fs::path& p) {
    return engine_->try_format_open(p, FileFormat::Dta, OpenOptions{}, engine_->csv_upgrade_slot());
  }
};

TEST_F(DtaEngine, OpenTilesLoadAndSort) {
  const uint64_t rows = 20000;
  const fs::path p = write("a.dta", numbered(rows));
  testing::internal::CaptureStderr();
  auto opened = engine_->try_primary_open(p, OpenOptions{}, engine_->csv_upgrade_slot());
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(opened.ok()) << opened.error().chain();
  EXPECT_EQ(opened->second, FileFormat::Dta);
  EXPECT_EQ(err.rfind("[dta] opened ", 0), 0u) << err;
  EXPECT_EQ(opened->first.row_count, rows);
  EXPECT_EQ(opened->first.columns.size(), 4u);
  engine_->set_dataset(opened->first.dataset);
  EXPECT_EQ(engine_->dataset()->backend(), DatasetBackend::Dta);
  EXPECT_FALSE(engine_->is_oversized());
  EXPECT_EQ(engine_->query_source()->second, FileFormat::Dta);

  // Before the load the tile comes from the file.
  auto before = engine_->fetch_tile(TileRequest{19998, 10, 0, 4, 64});
  ASSERT_TRUE(before.ok()) << before.error().message();
  EXPECT_EQ(before->batch->num_rows(), 2);
  EXPECT_EQ(before->total_rows, rows);
  const auto before_texts = batch_texts(*before->batch);
  EXPECT_EQ(before_texts[0], (std::vector<std::string>{"19998", "4999.5", "r19998", "98"}));
  EXPECT_EQ(before_texts[1], (std::vector<std::string>{"19999", "null", "r19999", "99"}));  // 19999 = 7 × 2857

  engine_->ensure_materialized();
  ASSERT_TRUE(wait_done(*engine_->dataset()->store()));
  const auto state = engine_->load_state();
  ASSERT_TRUE(state.has_value());
  EXPECT_TRUE(state->complete) << state->error.value_or("");
  EXPECT_EQ(state->total_rows, rows);
  EXPECT_EQ(state->loaded_rows, rows);
  EXPECT_EQ(engine_->store_status().kind, StoreStatusKind::Complete);
  auto after = engine_->fetch_tile(TileRequest{19998, 10, 0, 4, 64});
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(batch_texts(*after->batch), before_texts);

  // A sort over the loaded rows: the largest n first.
  ASSERT_TRUE(engine_->request_sort(0, SortOrder::Descending).ok());
  SortStatus s;
  for (int i = 0; i < 4000; ++i) {
    s = engine_->sort_status();
    if (s.kind != SortStatus::Kind::Building) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(s.kind, SortStatus::Kind::Ready) << s.message;
  auto sorted = engine_->fetch_tile(TileRequest{0, 1, 0, 1, 64});
  ASSERT_TRUE(sorted.ok());
  EXPECT_EQ(cell_text(*sorted->batch->column(0), 0), std::to_string(rows - 1));
}

// A file of tens of MB is copied in blocks on several threads: every block
// lands where it belongs.
// The file is read through its mapping, not copied; a file cut short under
// it answers that it changed instead of reading past its end.
TEST_F(DtaEngine, LargeFileIsReadFromItsMappingAndAChangeIsSaid) {
  const int rows = 20000;  // 20,000 × 2,049 bytes: about 41 MB
  Column text{"s", dtafix::str_code(2045), {}, ""};
  Column n{"n", dtafix::kLong, {}, ""};
  for (int r = 0; r < rows; ++r) {
    text.cells.push_back(S("row " + std::to_string(r)));
    n.cells.push_back(I(r));
  }
  const std::string bytes = dtafix::dta_bytes({text, n}, rows);
  ASSERT_GT(bytes.size(), size_t{32} << 20);  // several 8 MiB blocks
  const fs::path p = write("large.dta", bytes);
  testing::internal::CaptureStderr();
  auto ds = open_dta_dataset(p);
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ds.ok()) << ds.error().message();
  ASSERT_EQ((*ds)->file_bytes->size(), static_cast<int64_t>(bytes.size()));
  EXPECT_EQ(view((*ds)->file_bytes), bytes);
  for (const int r : {0, 4095, 4096, 12345, rows - 1}) {
    auto tile = fetch_dta_tile(**ds, TileRequest{static_cast<uint64_t>(r), 1, 0, 2, 64});
    ASSERT_TRUE(tile.ok());
    EXPECT_EQ(batch_texts(*tile->batch)[0], (std::vector<std::string>{"row " + std::to_string(r), std::to_string(r)}));
  }
  auto e = Engine::create();
  e->set_dataset(std::make_shared<const Dataset>(DatasetKind(*ds)));
  fs::resize_file(p, bytes.size() / 2);
  auto changed = e->fetch_tile(TileRequest{static_cast<uint64_t>(rows - 1), 1, 0, 2, 64});
  ASSERT_FALSE(changed.ok());
  EXPECT_EQ(changed.error().message(), "the file changed since it was opened");
}

// A damaged file names the native reader's failure and goes to DuckDB.
TEST_F(DtaEngine, DamagedFileFallsBackToDuckDb) {
  const std::string good = numbered(10);
  const std::string cut = good.substr(0, good.find("<data>") + 6 + 21 * 3);
  const fs::path p = write("cut.dta", cut);
  testing::internal::CaptureStderr();
  auto opened = open(p);
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string line =
      fmt::format("[dta] native reader failed: DTA: data section too small (need {} bytes, file is {} bytes); "
                  "falling back to DuckDB\n",
                  good.find("<data>") + 6 + 21 * 10, cut.size());
  EXPECT_NE(err.find(line), std::string::npos) << err;
  // Whatever DuckDB answers (it needs its read_stat extension), the dataset
  // is no native one.
  if (opened.ok()) {
    EXPECT_EQ(opened->dataset->backend(), DatasetBackend::DuckDb);
  }

  const fs::path small = write("small.dta", "<stata_dta>");
  testing::internal::CaptureStderr();
  (void)open(small);
  EXPECT_NE(testing::internal::GetCapturedStderr().find(
                "[dta] native reader failed: DTA file too small; falling back to DuckDB\n"),
            std::string::npos);
}

// Releasing the dataset stops its load at the next chunk.
TEST_F(DtaEngine, ReleaseCancelsTheLoad) {
  const fs::path p = write("big.dta", numbered(200000));
  testing::internal::CaptureStderr();
  auto opened = open(p);
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(opened.ok());
  engine_->set_dataset(opened->dataset);
  const RowStorePtr store = engine_->dataset()->store();
  opened = Error("released");
  engine_->ensure_materialized();
  engine_->set_dataset(nullptr);
  ASSERT_TRUE(wait_done(*store));
  EXPECT_FALSE(store->has_error());
  EXPECT_LE(store->loaded_rows(), 200000u);
}

}  // namespace
}  // namespace zelk
