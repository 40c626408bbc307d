// The engine facade: opens by format, tiles from each source, full loads and
// the in-memory sort with its state table, revisions and cancellation.
#include <arrow/api.h>
#include <arrow/io/file.h>
#include <arrow/ipc/writer.h>
#include <gtest/gtest.h>
#include <parquet/arrow/writer.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <unistd.h>
#include <vector>

#include "analysis/filter.h"
#include "engine/dataset_kinds.h"
#include "ipc/reader.h"
#include "parquet/reader.h"
#include "sort/sort.h"
#include "store/row_store.h"
#include "util/mmap.h"
#include "zelk/engine.h"

namespace zelk {
namespace {

namespace fs = std::filesystem;

// Gives each engine test a private folder and the pieces to build, open and read datasets. Tests
// either write a Parquet or IPC file and open it through open_into, or fill a row store by hand to
// decide when a load advances, ends or fails. Sorts run in the background, so a test requests one,
// waits with wait_sort, then reads rows back through fetch_tile and column_values. The cache
// folder is set through the environment before a test body creates its engine.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep tests that run in parallel processes out of each
    // other's folders.
    dir_ = fs::temp_directory_path() /
           ("zelk-engine-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A folder left by a run that ended early under the same process id would otherwise mix its
    // files into this one.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // The cache lies inside the test's folder, so no cached result outlives the test and TearDown
    // removes it with the rest.
    setenv("WENDLE_CACHE_DIR", (dir_ / "cache").c_str(), 1);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // id: 0..n-1; score: (id * 7919) % 1000 with every 10th null; name: "n<id>"
  static std::shared_ptr<arrow::Table> table(int64_t n) {
    arrow::Int64Builder ids, scores;
    arrow::StringBuilder names;
    for (int64_t i = 0; i < n; ++i) {
      EXPECT_TRUE(ids.Append(i).ok());
      // Rows 3, 13, 23 and so on are null, which makes 100 nulls in 1000 rows.
      if (i % 10 == 3) {
        EXPECT_TRUE(scores.AppendNull().ok());
      } else {
        // 7919 shares no factor with 1000, so the values repeat after exactly 1000 rows: ids 0 and
        // 1000 both score 0. None is negative, which leaves -1 free to stand for null in
        // column_values.
        EXPECT_TRUE(scores.Append((i * 7919) % 1000).ok());
      }
      EXPECT_TRUE(names.Append("n" + std::to_string(i)).ok());
    }
    auto schema = arrow::schema({arrow::field("id", arrow::int64()), arrow::field("score", arrow::int64()),
                                 arrow::field("name", arrow::utf8())});
    return arrow::Table::Make(schema, {*ids.Finish(), *scores.Finish(), *names.Finish()});
  }

  fs::path write_parquet(const std::string& name, int64_t n, int64_t group_rows) {
    const fs::path p = dir_ / name;
    auto out = *arrow::io::FileOutputStream::Open(p.string());
    // group_rows sets the row group size: 1000 rows at 128 give seven full groups and one of 104,
    // so a test can place a window across a group boundary.
    EXPECT_TRUE(parquet::arrow::WriteTable(*table(n), arrow::default_memory_pool(), out, group_rows).ok());
    EXPECT_TRUE(out->Close().ok());
    return p;
  }

  fs::path write_ipc(const std::string& name, int64_t n, int64_t batch_rows) {
    const fs::path p = dir_ / name;
    auto t = table(n);
    auto out = *arrow::io::FileOutputStream::Open(p.string());
    auto writer = *arrow::ipc::MakeFileWriter(out, t->schema());
    EXPECT_TRUE(writer->WriteTable(*t, batch_rows).ok());
    // The writer closes first because that writes the IPC file's footer, which still needs the
    // open stream.
    EXPECT_TRUE(writer->Close().ok());
    EXPECT_TRUE(out->Close().ok());
    return p;
  }

  // Mirrors a full open: old sort and filter state is dropped first, then the dataset is opened
  // and installed. A failed ASSERT leaves this helper alone, and the calling test runs on.
  static void open_into(Engine& engine, const fs::path& p) {
    engine.reset_sort_state();
    engine.filter().clear();
    auto opened = engine.try_primary_open(p, OpenOptions{}, engine.csv_upgrade_slot());
    ASSERT_TRUE(opened.ok()) << opened.error().chain();
    // The open by itself does not change what the engine shows; the dataset is installed by this
    // call.
    engine.set_dataset(opened.value().first.dataset);
  }

  // Reads one column of a tile as numbers, with null as -1. `col` counts within the tile, not the
  // dataset, and the cast is unchecked, so the column must be int64.
  static std::vector<int64_t> column_values(const Tile& t, int col) {
    std::vector<int64_t> out;
    const auto& a = static_cast<const arrow::Int64Array&>(*t.batch->column(col));
    for (int64_t i = 0; i < a.length(); ++i) out.push_back(a.IsNull(i) ? -1 : a.Value(i));
    return out;
  }

  // Polls for up to about ten seconds (2000 times 5 ms) and returns the first status other than
  // Building, errors and idle included. After the time is up it returns whatever stands, so
  // callers check the kind.
  static SortStatus wait_sort(Engine& e) {
    for (int i = 0; i < 2000; ++i) {
      const SortStatus s = e.sort_status();
      if (s.kind != SortStatus::Kind::Building) return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return e.sort_status();
  }

  // A dataset whose row store the test fills itself (a CSV kind: nothing
  // starts a load for it).
  static std::shared_ptr<CsvDataset> manual_dataset(const std::string& path) {
    // The test keeps its own shared pointer to the dataset, so it can push rows or end the load
    // after the engine has taken it.
    auto ds = std::make_shared<CsvDataset>();
    ds->path = path;
    ds->schema = arrow::schema({arrow::field("v", arrow::int64())});
    ds->columns = {{"v", "i64"}};
    ds->store = RowStore::create(ds->schema, 0);
    return ds;
  }
  static BatchPtr int_batch(const std::vector<int64_t>& values) {
    arrow::Int64Builder b;
    EXPECT_TRUE(b.AppendValues(values).ok());
    // The schema must be the one manual_dataset declares, a single int64 column "v", for the
    // batches to fit its store.
    return arrow::RecordBatch::Make(arrow::schema({arrow::field("v", arrow::int64())}),
                                    static_cast<int64_t>(values.size()), {*b.Finish()});
  }

  // Waits (a generous while) until a released object is gone.
  template <class T>
  static bool released(const std::weak_ptr<T>& watch) {
    // Gives up after about twenty seconds. Watching through a weak pointer keeps the object's life
    // in the hands of the engine and its jobs.
    for (int i = 0; i < 2000 && !watch.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return watch.expired();
  }

  // A dataset of three i64 columns (id, id % 97, -id) in batches of `batch_rows`.
  static std::shared_ptr<CsvDataset> wide_dataset(int64_t rows, int64_t batch_rows) {
    auto ds = std::make_shared<CsvDataset>();
    ds->path = "wide.csv";
    ds->schema = arrow::schema({arrow::field("id", arrow::int64()), arrow::field("mod", arrow::int64()),
                                arrow::field("neg", arrow::int64())});
    ds->columns = {{"id", "i64"}, {"mod", "i64"}, {"neg", "i64"}};
    ds->store = RowStore::create(ds->schema, 0);
    // Splits the rows so that sorting has to cross batches: 10,000 rows at 3,000 make three full
    // batches and one of 1,000.
    for (int64_t at = 0; at < rows; at += batch_rows) {
      arrow::Int64Builder a, b, c;
      for (int64_t i = at; i < std::min(rows, at + batch_rows); ++i) {
        EXPECT_TRUE(a.Append(i).ok());
        EXPECT_TRUE(b.Append(i % 97).ok());
        EXPECT_TRUE(c.Append(-i).ok());
      }
      const int64_t n = std::min(rows, at + batch_rows) - at;
      ds->store->push_batch(arrow::RecordBatch::Make(ds->schema, n, {*a.Finish(), *b.Finish(), *c.Finish()}));
    }
    // The store is complete before an engine sees it, so a sort on it has no load to wait for.
    ds->store->mark_done();
    return ds;
  }

  fs::path dir_;
};

// Pins down what each call answers before any open: errors for tiles and sorts, empty values for
// queries, and no failure from the load calls.
TEST_F(EngineTest, FreshEngineHasNothingOpen) {
  auto e = Engine::create();
  // Even a request for zero rows and columns reports the missing dataset, so that check comes
  // before the one on the counts.
  EXPECT_EQ(e->fetch_tile({0, 0, 0, 0, 8}).error().message(), "no dataset loaded");
  EXPECT_EQ(e->fetch_tile({0, 10, 0, 3, 8}).error().message(), "no dataset loaded");
  EXPECT_EQ(e->request_sort(0, SortOrder::Ascending).error().message(), "no dataset loaded");
  EXPECT_EQ(e->query_source(), std::nullopt);
  EXPECT_FALSE(e->load_state().has_value());
  EXPECT_EQ(e->store_status().kind, StoreStatusKind::NoDataset);
  EXPECT_EQ(e->sort_status(), SortStatus::idle());
  // Revisions start at 1, so the first sort shown makes it 2.
  EXPECT_EQ(e->sort_view_revision(), 1u);
  EXPECT_FALSE(e->is_oversized());
  EXPECT_FALSE(e->materialize_blocking());
  e->ensure_materialized();
  e->shutdown();
  // A second shutdown must do no harm, and neither of the two may raise the revision.
  e->shutdown();
  EXPECT_EQ(e->sort_view_revision(), 1u);
}

TEST_F(EngineTest, OpenByExtensionAndUnsupportedKinds) {
  auto e = Engine::create();
  const auto slot = e->csv_upgrade_slot();
  struct Case {
    const char* name;
    const char* error;
  };
  std::ofstream(dir_ / "a.csv") << "a,b\n1,2\n";
  std::ofstream(dir_ / "notes.txt") << "hello\n";
  // The text looks like the start of a SQLite file but no database follows, so the error has to
  // come from the reader and not from the choice of format.
  std::ofstream(dir_ / "a.sqlite") << "SQLite format 3";
  const Case cases[] = {
      {"notes.txt", "unsupported format: .txt"},
      {"a.sqlite", "file is not a database"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = e->try_primary_open(dir_ / c.name, OpenOptions{}, slot);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.error);
  }
  // One header line and one data line: the header is not counted as a row.
  auto csv = e->try_primary_open(dir_ / "a.csv", OpenOptions{}, slot);
  ASSERT_TRUE(csv.ok()) << csv.error().message();
  EXPECT_EQ(csv->first.dataset->backend(), DatasetBackend::Csv);
  EXPECT_EQ(csv->first.row_count, 1u);
  // A Parquet file named .arrow fails in the IPC reader; opened as what it
  // is, it works.
  const fs::path pq = write_parquet("t.parquet", 100, 30);
  // The name chooses the reader in try_primary_open, so the copy fails there. The retry by content
  // belongs to the sequence apply_csv_upgrade uses.
  fs::copy_file(pq, dir_ / "wrong.arrow");
  EXPECT_FALSE(e->try_primary_open(dir_ / "wrong.arrow", OpenOptions{}, slot).ok());
  // Here the caller names the format and the extension plays no part.
  auto ok = e->try_format_open(dir_ / "wrong.arrow", FileFormat::Parquet, OpenOptions{}, slot);
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(ok->row_count, 100u);
  EXPECT_EQ(ok->dataset->backend(), DatasetBackend::Parquet);
  EXPECT_EQ(ok->columns, (std::vector<ColumnInfo>{{"id", "i64"}, {"score", "i64"}, {"name", "utf8"}}));
}

// Reads the same window from the file and then from the loaded store, for both formats. The two
// must agree, since a viewer may fetch on either side of the load's end.
TEST_F(EngineTest, ParquetAndIpcServeTilesBeforeAndAfterTheFullLoad) {
  for (const bool ipc : {false, true}) {
    SCOPED_TRACE(ipc ? "ipc" : "parquet");
    auto e = Engine::create();
    const fs::path p = ipc ? write_ipc("t.arrow", 1000, 128) : write_parquet("t.parquet", 1000, 128);
    open_into(*e, p);
    const auto src = e->query_source();
    ASSERT_TRUE(src.has_value());
    EXPECT_EQ(src->first, p);
    EXPECT_EQ(src->second, ipc ? FileFormat::Ipc : FileFormat::Parquet);

    // A request gives first row, row count, first column and column count before its last number.
    // Rows 120 to 139 cross the boundary at 128 between two groups or batches, so the tile has to
    // be joined from both.
    auto from_file = e->fetch_tile({120, 20, 0, 2, 64});
    ASSERT_TRUE(from_file.ok()) << from_file.error().message();
    EXPECT_EQ(from_file->total_rows, 1000u);
    EXPECT_EQ(column_values(*from_file, 0).front(), 120);
    EXPECT_EQ(column_values(*from_file, 0).back(), 139);

    e->ensure_materialized();
    e->ensure_materialized();  // one load only
    ASSERT_TRUE(e->dataset()->store()->wait_complete(30).ok());
    EXPECT_EQ(e->store_status().kind, StoreStatusKind::Complete);
    const auto ls = e->load_state();
    ASSERT_TRUE(ls.has_value());
    EXPECT_TRUE(ls->complete);
    EXPECT_EQ(ls->total_rows, 1000u);
    EXPECT_EQ(ls->loaded_rows, 1000u);

    auto from_store = e->fetch_tile({120, 20, 0, 2, 64});
    ASSERT_TRUE(from_store.ok());
    // Compares whole batches, so a difference in type, null or value between the two paths would
    // show.
    EXPECT_TRUE(from_store->batch->Equals(*from_file->batch));

    // Windows at and past the edges.
    auto past = e->fetch_tile({5000, 10, 0, 3, 64});
    ASSERT_TRUE(past.ok());
    EXPECT_EQ(past->batch->num_rows(), 0);
    EXPECT_EQ(past->batch->num_columns(), 3);
    // A row start past the end is returned as asked, whereas the column start below is pulled back
    // from 7 to 3, the number of columns.
    EXPECT_EQ(past->row_start, 5000u);
    auto right = e->fetch_tile({0, 10, 7, 3, 64});
    ASSERT_TRUE(right.ok());
    EXPECT_EQ(right->batch->num_columns(), 0);
    EXPECT_EQ(right->col_start, 3u);
    // Rows 995 to 999 and columns 1 to 2 are what is left, so the tile shrinks to 5 by 2 instead
    // of failing.
    auto tail = e->fetch_tile({995, 10, 1, 10, 64});
    ASSERT_TRUE(tail.ok());
    EXPECT_EQ(tail->batch->num_rows(), 5);
    EXPECT_EQ(tail->batch->num_columns(), 2);
    // A zero count is an error, unlike a window that merely lies past the data.
    EXPECT_EQ(e->fetch_tile({0, 0, 0, 1, 64}).error().message(), "row_count and col_count must be > 0");
  }
}

// Follows one engine through a new sort, its reverse, a repeat, another column and a clear,
// checking rows and revision as it goes.
TEST_F(EngineTest, InMemorySortOrdersReversesAndCaches) {
  auto e = Engine::create();
  open_into(*e, write_parquet("t.parquet", 1000, 100));
  ASSERT_TRUE(e->request_sort(1, SortOrder::Ascending).ok());
  SortStatus s = wait_sort(*e);
  ASSERT_EQ(s.kind, SortStatus::Kind::Ready) << s.message;
  EXPECT_EQ(s.ready, (SortSpec{1, SortOrder::Ascending}));
  // The revision rises when the sorted view is published, which tells a reader that tiles fetched
  // earlier are out of date.
  EXPECT_EQ(e->sort_view_revision(), 2u);

  auto asc = e->fetch_tile({0, 1000, 0, 2, 64});
  ASSERT_TRUE(asc.ok());
  const auto scores = column_values(*asc, 1);
  const auto ids = column_values(*asc, 0);
  // 100 nulls at the end; values rising before them; ties keep file order.
  for (size_t i = 0; i < 900; ++i) ASSERT_NE(scores[i], -1);
  for (size_t i = 900; i < 1000; ++i) ASSERT_EQ(scores[i], -1);
  // Stops before row 900, where the nulls start, because their -1 would break the rising order.
  for (size_t i = 1; i < 900; ++i) {
    ASSERT_LE(scores[i - 1], scores[i]);
    if (scores[i - 1] == scores[i]) {
      ASSERT_LT(ids[i - 1], ids[i]);
    }
  }

  // The opposite order is the cached one read backwards: published at once.
  ASSERT_TRUE(e->request_sort(1, SortOrder::Descending).ok());
  // Read without waiting: the status must be Ready as soon as the request returns, which a
  // background job could not promise.
  s = e->sort_status();
  EXPECT_EQ(s.kind, SortStatus::Kind::Ready);
  EXPECT_EQ(s.ready, (SortSpec{1, SortOrder::Descending}));
  EXPECT_EQ(e->sort_view_revision(), 3u);
  auto desc = e->fetch_tile({0, 1000, 0, 2, 64});
  const auto dscores = column_values(*desc, 1);
  const auto dids = column_values(*desc, 0);
  // Reading the ascending order backwards brings its nulls to the front, so a reversed sort
  // differs here from one computed as descending.
  for (size_t i = 0; i < 100; ++i) ASSERT_EQ(dscores[i], -1);
  // An exact mirror, ids[999 - i], so equal values would come out in reverse file order too.
  for (size_t i = 0; i < 1000; ++i) ASSERT_EQ(dids[i], ids[999 - i]);

  // The sort already shown: nothing changes, the revision stays.
  const uint64_t gen = e->sort_generation();
  ASSERT_TRUE(e->request_sort(1, SortOrder::Descending).ok());
  EXPECT_EQ(e->sort_view_revision(), 3u);
  // An unchanged generation shows that no new job was started.
  EXPECT_EQ(e->sort_generation(), gen);

  // A fresh descending sort of another column puts nulls last.
  ASSERT_TRUE(e->request_sort(2, SortOrder::Descending).ok());
  s = wait_sort(*e);
  ASSERT_EQ(s.kind, SortStatus::Kind::Ready) << s.message;
  // Column 2 holds the names and is column 0 of this tile. They compare as text, so "n999" leads
  // and "n998" follows.
  auto names = e->fetch_tile({0, 3, 2, 1, 64});
  const auto& n = static_cast<const arrow::StringArray&>(*names->batch->column(0));
  EXPECT_EQ(n.GetString(0), "n999");
  EXPECT_EQ(n.GetString(1), "n998");

  e->clear_sort();
  EXPECT_EQ(e->sort_status(), SortStatus::idle());
  // With the sort cleared, the tile must come in file order again, without a new open.
  auto plain = e->fetch_tile({0, 2, 0, 1, 64});
  EXPECT_EQ(column_values(*plain, 0), (std::vector<int64_t>{0, 1}));
}

// Calls the permutation directly, without an engine, to fix the order of values that plain
// comparison leaves undecided.
TEST_F(EngineTest, FloatSortUsesTotalOrder) {
  arrow::DoubleBuilder b;
  const double nan = std::nan("");
  // Positions matter for the expected lists: NaN is 1, the infinities are 3 and 4, 0.0 is 5, -0.0
  // is 6, and the null added next is 7.
  ASSERT_TRUE(b.AppendValues(std::vector<double>{2.0, nan, -1.0, HUGE_VAL, -HUGE_VAL, 0.0, -0.0}).ok());
  ASSERT_TRUE(b.AppendNull().ok());
  auto arr = *b.Finish();
  auto asc = compute_permutation(*arr, SortOrder::Ascending);
  ASSERT_TRUE(asc.ok());
  // Reads as -inf, -1, -0.0, 0.0, 2, +inf, NaN, null: negative zero goes before zero and NaN above
  // infinity. Without a fixed place for NaN the comparison would not be a valid ordering.
  EXPECT_EQ(**asc, (std::vector<uint32_t>{4, 2, 6, 5, 0, 3, 1, 7}));
  auto desc = compute_permutation(*arr, SortOrder::Descending);
  // The values reverse but the null at 7 stays last, so this is not the ascending list read
  // backwards.
  EXPECT_EQ(**desc, (std::vector<uint32_t>{1, 3, 0, 5, 6, 2, 4, 7}));
}

// Walks the sort status from Building to Ready to Error and back to Ready, on a store whose end
// the test decides.
TEST_F(EngineTest, SortStateTable) {
  auto e = Engine::create();
  auto ds = manual_dataset("manual.csv");
  e->set_dataset(std::make_shared<const Dataset>(DatasetKind(ds)));

  ASSERT_TRUE(e->request_sort(0, SortOrder::Ascending).ok());
  // The store is neither filled nor done, so the job must wait and Building can be checked without
  // a race. No sort was shown before, hence the empty first argument.
  EXPECT_EQ(e->sort_status(), SortStatus::make_building(std::nullopt, {0, SortOrder::Ascending}));
  const uint64_t gen = e->sort_generation();
  // The same sort while it builds: the running job goes on.
  ASSERT_TRUE(e->request_sort(0, SortOrder::Ascending).ok());
  EXPECT_EQ(e->sort_generation(), gen);

  ds->store->push_batch(int_batch({5, 3, 9}));
  // The smallest value comes in a second batch, so the result 1, 3, 5, 9 needs one order over both
  // batches.
  ds->store->push_batch(int_batch({1}));
  ds->store->mark_done();
  SortStatus s = wait_sort(*e);
  ASSERT_EQ(s.kind, SortStatus::Kind::Ready) << s.message;
  auto t = e->fetch_tile({0, 10, 0, 1, 64});
  EXPECT_EQ(column_values(*t, 0), (std::vector<int64_t>{1, 3, 5, 9}));

  // A column that does not exist fails, keeping the shown sort.
  ASSERT_TRUE(e->request_sort(5, SortOrder::Descending).ok());
  s = wait_sort(*e);
  ASSERT_EQ(s.kind, SortStatus::Kind::Error);
  EXPECT_EQ(s.failed, (SortSpec{5, SortOrder::Descending}));
  // The status carries both the sort that failed and the one still shown, so a caller can report
  // the first while rows keep the second's order.
  EXPECT_EQ(s.active, (SortSpec{0, SortOrder::Ascending}));
  // The message ends in the elapsed time, which changes from run to run, so the test compares its
  // start and its closing "ms)".
  EXPECT_TRUE(s.message.rfind("sort col out of range (", 0) == 0) << s.message;
  EXPECT_EQ(s.message.back(), ')');
  EXPECT_NE(s.message.find("ms)"), std::string::npos);
  t = e->fetch_tile({0, 10, 0, 1, 64});
  EXPECT_EQ(column_values(*t, 0), (std::vector<int64_t>{1, 3, 5, 9}));

  // Asking again for the sort that is still shown brings it back at once.
  const uint64_t rev = e->sort_view_revision();
  ASSERT_TRUE(e->request_sort(0, SortOrder::Ascending).ok());
  EXPECT_EQ(e->sort_status(), SortStatus::make_ready({0, SortOrder::Ascending}));
  EXPECT_EQ(e->sort_view_revision(), rev);
}

TEST_F(EngineTest, SortOverAFailedLoadReportsTheLoadError) {
  auto e = Engine::create();
  auto ds = manual_dataset("failing.csv");
  e->set_dataset(std::make_shared<const Dataset>(DatasetKind(ds)));
  // The store gets rows but is not marked done, so the sort has to wait for the rest of the load.
  ds->store->push_batch(int_batch({4, 2}));
  ASSERT_TRUE(e->request_sort(0, SortOrder::Ascending).ok());
  // Once the job waits for the store (polling every 50 ms), the load fails.
  // A poll that falls in the instant between the error and the end of the
  // load reports "store background load failed" instead, as it should.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  // The load's own text must reach the sort status, with the elapsed time added behind it.
  ds->store->set_error("materialization memory budget exceeded (1MB); 2 rows loaded");
  const SortStatus s = wait_sort(*e);
  ASSERT_EQ(s.kind, SortStatus::Kind::Error);
  EXPECT_TRUE(s.message.rfind("materialization memory budget exceeded (1MB); 2 rows loaded (", 0) == 0)
      << s.message;
  // A failed sort publishes nothing, so the revision keeps its first value.
  EXPECT_EQ(e->sort_view_revision(), 1u);
  // Tiles keep the file order.
  auto t = e->fetch_tile({0, 10, 0, 1, 64});
  EXPECT_EQ(column_values(*t, 0), (std::vector<int64_t>{4, 2}));
}

// Clears a sort whose job still waits, then lets the load finish. The job must notice that it was
// dropped and not show its result.
TEST_F(EngineTest, ClearWhileBuildingStaysIdle) {
  auto e = Engine::create();
  auto ds = manual_dataset("slow.csv");
  e->set_dataset(std::make_shared<const Dataset>(DatasetKind(ds)));
  ASSERT_TRUE(e->request_sort(0, SortOrder::Ascending).ok());
  e->clear_sort();
  // Clearing raises the revision even though no sorted view had been published yet.
  EXPECT_EQ(e->sort_view_revision(), 2u);
  ds->store->push_batch(int_batch({2, 1}));
  ds->store->mark_done();
  // A job that wrongly went on would publish in this pause; the wait gives it time to be caught.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(e->sort_status(), SortStatus::idle());
  EXPECT_EQ(e->sort_view_revision(), 2u);
}

// Both opens have a sort at generation 2, so that number alone cannot tell the jobs apart. The old
// job gets its rows first, which is when it would publish by mistake.
TEST_F(EngineTest, AJobOfAnEarlierOpenNeverPublishesIntoTheNextOne) {
  auto e = Engine::create();
  auto first = manual_dataset("first.csv");
  e->set_dataset(std::make_shared<const Dataset>(DatasetKind(first)));
  ASSERT_TRUE(e->request_sort(0, SortOrder::Ascending).ok());  // generation 2, waits for the store

  // A new open resets the counters: its first sort also has generation 2.
  e->reset_sort_state();
  auto second = manual_dataset("second.csv");
  e->set_dataset(std::make_shared<const Dataset>(DatasetKind(second)));
  // Installing another dataset cancels the background work of the one it replaces.
  EXPECT_TRUE(first->background->is_cancelled());
  ASSERT_TRUE(e->request_sort(0, SortOrder::Descending).ok());
  EXPECT_EQ(e->sort_generation(), 2u);

  first->store->push_batch(int_batch({100, 200}));
  // Ending the first load wakes the old job while the new one still has nothing to sort.
  first->store->mark_done();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The old job saw it was overtaken; the new one is still waiting.
  EXPECT_EQ(e->sort_status().kind, SortStatus::Kind::Building);

  second->store->push_batch(int_batch({1, 3, 2}));
  // The values 3, 2, 1 can come from the second store alone, as the first holds 100 and 200.
  second->store->mark_done();
  const SortStatus s = wait_sort(*e);
  ASSERT_EQ(s.kind, SortStatus::Kind::Ready);
  auto t = e->fetch_tile({0, 10, 0, 1, 64});
  EXPECT_EQ(column_values(*t, 0), (std::vector<int64_t>{3, 2, 1}));
}

// Three threads fetch tiles while this thread swaps the dataset forty times, so a fetch may begin
// on one dataset and end after the next is in place.
TEST_F(EngineTest, ReplacingTheDatasetWhileTilesAreReadIsSafe) {
  auto e = Engine::create();
  const fs::path a = write_parquet("a.parquet", 500, 100);
  const fs::path b = write_ipc("b.arrow", 300, 64);
  open_into(*e, a);
  std::atomic<bool> stop{false};
  std::atomic<int> ok{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        // Rows 50 to 69 exist in both files, of 500 and 300 rows, so a good tile has 20 rows
        // whichever dataset it came from.
        auto t = e->fetch_tile({50, 20, 0, 3, 16});
        if (t.ok() && t->batch->num_rows() == 20) ok.fetch_add(1);
      }
    });
  }
  for (int i = 0; i < 40; ++i) {
    // Starts with b, since a is already open, and then alternates, so each round really changes
    // both file and format.
    auto r = e->try_primary_open(i % 2 ? a : b, OpenOptions{}, e->csv_upgrade_slot());
    ASSERT_TRUE(r.ok());
    e->set_dataset(r.value().first.dataset);
  }
  // The flag must be set before the joins, as the readers loop until they see it.
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_GT(ok.load(), 0);
}

// Separates the two calls: shutdown ends the sort but keeps dataset and revision, while
// reset_sort_state sets the counters back.
TEST_F(EngineTest, ShutdownCancelsButKeepsTheDatasetReadable) {
  auto e = Engine::create();
  const fs::path p = write_parquet("t.parquet", 50, 10);
  open_into(*e, p);
  ASSERT_TRUE(e->request_sort(0, SortOrder::Descending).ok());
  wait_sort(*e);
  const uint64_t rev = e->sort_view_revision();
  e->shutdown();
  EXPECT_EQ(e->sort_status(), SortStatus::idle());
  // Going idle through shutdown does not raise the revision, unlike clear_sort on a waiting sort.
  EXPECT_EQ(e->sort_view_revision(), rev);
  ASSERT_TRUE(e->query_source().has_value());
  EXPECT_EQ(e->query_source()->first, p);
  e->reset_sort_state();
  // Revision and generation both return to 1, the values of a new engine.
  EXPECT_EQ(e->sort_view_revision(), 1u);
  EXPECT_EQ(e->sort_generation(), 1u);
}

// The path waits in a slot shared between the code that writes it and the engine. An upgrade takes
// it from there, so a second one finds nothing.
TEST_F(EngineTest, CsvUpgradeWithoutPendingPathFails) {
  auto e = Engine::create();
  EXPECT_EQ(e->apply_csv_upgrade().error().message(), "no CSV upgrade pending");
  const fs::path p = write_parquet("copy.parquet", 10, 10);
  *e->csv_upgrade_slot()->write() = p.string();
  EXPECT_EQ(e->pending_csv_upgrade(), p.string());
  auto out = e->apply_csv_upgrade();
  ASSERT_TRUE(out.ok()) << out.error().chain();
  // The format comes from the copy that was opened, here Parquet, not from the CSV kind the slot
  // is named for.
  EXPECT_EQ(out->backend, DatasetBackend::Parquet);
  EXPECT_EQ(out->row_count, 10u);
  EXPECT_EQ(out->format, FileFormat::Parquet);
  // A successful upgrade empties the slot, so the same copy is not opened twice.
  EXPECT_EQ(e->apply_csv_upgrade().error().message(), "no CSV upgrade pending");
}

// The upgrade opens its copy through the one open sequence: a copy whose
// name says another format is retried by its content.
TEST_F(EngineTest, CsvUpgradeOpensThroughTheFallbackSequence) {
  auto e = Engine::create();
  const fs::path parquet = write_parquet("copy.parquet", 12, 10);
  const fs::path misnamed = parquet.parent_path() / "copy.arrow";
  // Same bytes under an .arrow name: the IPC reader chosen by the name fails, and the retry has to
  // recognise Parquet.
  fs::rename(parquet, misnamed);
  *e->csv_upgrade_slot()->write() = misnamed.string();
  auto out = e->apply_csv_upgrade();
  ASSERT_TRUE(out.ok()) << out.error().chain();
  EXPECT_EQ(out->backend, DatasetBackend::Parquet);
  EXPECT_EQ(out->format, FileFormat::Parquet);
  EXPECT_EQ(out->row_count, 12u);
  // The upgrade also installs what it opened, so no separate set_dataset is needed.
  EXPECT_EQ(e->dataset()->backend(), DatasetBackend::Parquet);
}

// Runs in its own process: the budget is fixed at its first use.
TEST_F(EngineTest, OversizedParquetRefusesTheFullLoadAndTheInMemorySort) {
  // Set before the first engine of the process, because a later change of the variable has no
  // effect on the budget.
  setenv("WENDLE_MATERIALIZE_MAX_BYTES", "1000", 1);
  // Stops the test at once if something read the budget earlier, since the later checks would then
  // fail for a misleading reason.
  ASSERT_EQ(Engine::materialize_budget_bytes(), 1000u) << "budget fixed earlier in this process";
  auto e = Engine::create();
  open_into(*e, write_parquet("big.parquet", 2000, 500));
  EXPECT_TRUE(e->is_oversized());
  e->ensure_materialized();
  // The second call must leave the refusal as it is and not start a load.
  e->ensure_materialized();
  const StoreStatus st = e->store_status();
  ASSERT_EQ(st.kind, StoreStatusKind::Failed);
  // The budget is printed in whole megabytes, so 1000 bytes read as 0MB.
  EXPECT_EQ(st.error, "file too large to materialize (0MB budget); source-backed tiles still work");
  // Tiles keep coming from the file.
  auto t = e->fetch_tile({1500, 3, 0, 1, 64});
  ASSERT_TRUE(t.ok()) << t.error().message();
  EXPECT_EQ(column_values(*t, 0), (std::vector<int64_t>{1500, 1501, 1502}));
  // The sort goes through ordered queries of the file instead.
  ::setenv("WENDLE_ENABLE_OVERSIZED_SORTED_CACHE", "0", 1);
  ASSERT_TRUE(e->request_sort(1, SortOrder::Ascending).ok());
  // Ready is reached although the full load was refused, so this path does not depend on the row
  // store.
  EXPECT_EQ(wait_sort(*e), SortStatus::make_ready({1, SortOrder::Ascending}));
  EXPECT_EQ(e->sorted_fetch_mode(), std::optional<std::string>("streaming_slow"));
  auto sorted = e->fetch_tile({0, 3, 1, 1, 64});
  ASSERT_TRUE(sorted.ok()) << sorted.error().chain();
  // Scores repeat after 1000 rows, so ids 0 and 1000 share the lowest score 0, and the next score,
  // 1, comes from id 679.
  EXPECT_EQ(column_values(*sorted, 0), (std::vector<int64_t>{0, 0, 1}));
  ::unsetenv("WENDLE_ENABLE_OVERSIZED_SORTED_CACHE");
}

// Questions about CSV or SQLite answer with empty values on a Parquet dataset, so callers can ask
// without checking the kind first.
TEST_F(EngineTest, AccessorsOnAParquetDataset) {
  auto e = Engine::create();
  open_into(*e, write_parquet("t.parquet", 10, 10));
  EXPECT_FALSE(e->csv_open_diagnostics().has_value());
  EXPECT_EQ(e->sqlite_active_table(), std::nullopt);
  EXPECT_TRUE(e->sqlite_tables().empty());
  EXPECT_EQ(e->source_path(), dir_ / "t.parquet");
}

}  // namespace
}  // namespace zelk

namespace zelk {
namespace {

// A file truncated or rewritten while it is open: tiles, loads and sorts
// answer "the file changed since it was opened"; the process goes on.
TEST_F(EngineTest, AChangedFileAnswersAnErrorInsteadOfCrashing) {
  // Two formats, two kinds of change and two load states make eight runs, each with a new engine
  // and a newly written file.
  struct Case {
    bool ipc;
    bool rewrite;  // else truncated to a third
    bool loaded;   // the full load ran before the change
  };
  const std::string changed = "the file changed since it was opened";
  for (const bool ipc : {false, true}) {
    for (const bool rewrite : {false, true}) {
      for (const bool loaded : {false, true}) {
        const Case c{ipc, rewrite, loaded};
        SCOPED_TRACE(std::string(c.ipc ? "ipc" : "parquet") + (c.rewrite ? ", rewritten" : ", truncated") +
                     (c.loaded ? ", loaded" : ", not loaded"));
        auto e = Engine::create();
        const fs::path p = c.ipc ? write_ipc("t.arrow", 20000, 1000) : write_parquet("t.parquet", 20000, 1000);
        open_into(*e, p);
        // Proves that the window is readable before the change. Row 19000 starts the last of
        // twenty groups or batches, a place the cut to a third removes.
        ASSERT_TRUE(e->fetch_tile({19000, 50, 0, 3, 64}).ok());
        if (c.loaded) {
          e->ensure_materialized();
          ASSERT_TRUE(e->dataset()->store()->wait_complete(30).ok());
        }
        const auto size = fs::file_size(p);
        if (c.rewrite) {
          // Opening with trunc rewrites the same file in place, at half the length and filled with
          // one byte, so both size and content differ from what was opened.
          std::ofstream(p, std::ios::binary | std::ios::trunc) << std::string(size / 2, '\x07');
        } else {
          fs::resize_file(p, size / 3);
        }

        // The error is expected even after a full load: finished rows do not hide that the file
        // changed.
        auto tile = e->fetch_tile({19000, 50, 0, 3, 64});
        ASSERT_FALSE(tile.ok());
        EXPECT_EQ(tile.error().message(), changed);
        // A load that completed before the change has nothing left to fail, so the store is
        // checked in the other runs alone.
        if (!c.loaded) {
          e->ensure_materialized();
          ASSERT_FALSE(e->dataset()->store()->wait_complete(30).ok());
          const StoreStatus st = e->store_status();
          EXPECT_EQ(st.kind, StoreStatusKind::Failed);
          EXPECT_EQ(st.error, changed);
        }
        // The request is accepted and the change shows up later as the job's error, with the
        // elapsed time behind the text.
        ASSERT_TRUE(e->request_sort(1, SortOrder::Ascending).ok());
        const SortStatus s = wait_sort(*e);
        ASSERT_EQ(s.kind, SortStatus::Kind::Error);
        EXPECT_EQ(s.message.rfind(changed + " (", 0), 0u) << s.message;
        // Ends this engine's background work before the next run writes a new file under the same
        // name.
        e->shutdown();
      }
    }
  }
}

// The readers themselves, reading a mapping whose file shrank: whatever
// they answer, the process survives and the mapping knows.
TEST_F(EngineTest, ReadingAShrunkenMappingDoesNotEndTheProcess) {
  for (const bool ipc : {false, true}) {
    SCOPED_TRACE(ipc ? "ipc" : "parquet");
    const fs::path p = ipc ? write_ipc("s.arrow", 20000, 1000) : write_parquet("s.parquet", 20000, 1000);
    // Rows from 15000 on lie far behind the third of the file that remains, so the reads really
    // touch the missing part.
    const TileRequest req{15000, 100, 0, 3, 64};
    if (ipc) {
      auto ds = open_ipc_dataset(p);
      ASSERT_TRUE(ds.ok()) << ds.error().message();
      // The load comes as a callable and runs here on the test's own thread, so it has ended when
      // the call returns.
      ipc_full_load_job(**ds)();
      ASSERT_TRUE((*ds)->store->is_done());
      fs::resize_file(p, fs::file_size(p) / 3);
      (void)fetch_ipc_tile(**ds, req);
      // The loaded batches are slices of the mapping too.
      (void)(*ds)->store->fetch_tile(req);
      // A new store makes materialize_ipc walk all blocks of the shrunken mapping again, as the
      // dataset's own store is already done.
      auto fresh = RowStore::create((*ds)->schema, 0);
      materialize_ipc(fresh, (*ds)->buffer, (*ds)->schema, (*ds)->blocks, (*ds)->version, make_cancel_flag());
      // The results of the reads are ignored on purpose; what counts is that the mapping noticed
      // the change.
      EXPECT_TRUE(mapped_file_changed((*ds)->buffer));
    } else {
      auto ds = open_parquet_dataset(p);
      ASSERT_TRUE(ds.ok()) << ds.error().message();
      // Unlike the IPC case, the file shrinks before the full load, so the load itself runs into
      // the missing pages.
      fs::resize_file(p, fs::file_size(p) / 3);
      (void)fetch_parquet_tile(**ds, req);
      parquet_full_load_job(**ds)();
      // A load that fails must still end the store, or whoever waits for it would wait on.
      EXPECT_TRUE((*ds)->store->is_done());
      EXPECT_TRUE(mapped_file_changed((*ds)->bytes));
    }
  }
}

// Shutdown and the release of the dataset stop a sort job that waits for
// the row store: it lets go of the engine and the dataset at once.
TEST_F(EngineTest, ShutdownAndReleaseStopAWaitingSortJob) {
  // A waiting job could keep its engine and dataset alive for good. The two rounds stop it in the
  // two ways open to a caller and watch through weak pointers that it lets go.
  for (const bool by_shutdown : {true, false}) {
    SCOPED_TRACE(by_shutdown ? "shutdown" : "release");
    auto e = Engine::create();
    std::weak_ptr<Engine> engine_watch = e;
    auto ds = manual_dataset("never-done.csv");  // nothing completes its store
    std::weak_ptr<CsvDataset> dataset_watch = ds;
    // Moving the pointer in leaves the test without a reference of its own; otherwise the dataset
    // would outlive its release and the watch would not expire.
    e->set_dataset(std::make_shared<const Dataset>(DatasetKind(std::move(ds))));
    ASSERT_TRUE(e->request_sort(0, SortOrder::Ascending).ok());
    std::this_thread::sleep_for(std::chrono::milliseconds(60));  // the job is waiting
    if (by_shutdown) {
      e->shutdown();
      // Drops the test's reference, so after this a job still running would be the one thing
      // keeping the engine alive.
      e.reset();
      EXPECT_TRUE(released(engine_watch));
    } else {
      e->set_dataset(std::make_shared<const Dataset>(DatasetKind(manual_dataset("next.csv"))));
      EXPECT_TRUE(released(dataset_watch));
      // Replacing the dataset leaves the old sort's cancellation visible as an error, where
      // shutdown in the earlier test leads to idle.
      EXPECT_EQ(e->sort_status().kind, SortStatus::Kind::Error);
      EXPECT_EQ(e->sort_status().message.rfind("sort cancelled (", 0), 0u);
    }
  }
}

// Sorts of one open racing the next open: the next open's sort always
// shows its own rows, never a base or order left by the previous one.
TEST_F(EngineTest, SortsOfAPreviousOpenNeverFillTheNextOnesCache) {
  auto e = Engine::create();
  // One pass may miss the race, so forty rounds shift the moment at which the second open meets
  // the first sort.
  for (int round = 0; round < 40; ++round) {
    auto first = manual_dataset("first.csv");
    first->store->push_batch(int_batch({100, 300, 200}));
    first->store->mark_done();
    e->reset_sort_state();
    e->set_dataset(std::make_shared<const Dataset>(DatasetKind(first)));
    ASSERT_TRUE(e->request_sort(0, SortOrder::Ascending).ok());
    // Even rounds pause from 0 up to 1,900 microseconds, so the first sort is caught at different
    // stages; odd rounds go on without a pause.
    if (round % 2 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50 * round));

    auto second = manual_dataset("second.csv");
    // Four small values against three of 100 and more: a leftover order would have the wrong
    // length and leftover rows would be plain to see.
    second->store->push_batch(int_batch({1, 3, 2, 4}));
    second->store->mark_done();
    e->reset_sort_state();
    e->set_dataset(std::make_shared<const Dataset>(DatasetKind(second)));
    ASSERT_TRUE(e->request_sort(0, SortOrder::Descending).ok());
    const SortStatus s = wait_sort(*e);
    ASSERT_EQ(s.kind, SortStatus::Kind::Ready) << s.message;
    auto t = e->fetch_tile({0, 10, 0, 1, 64});
    ASSERT_TRUE(t.ok());
    ASSERT_EQ(column_values(*t, 0), (std::vector<int64_t>{4, 3, 2, 1})) << "round " << round;
  }
}

// The sort orders the stored rows where they are: it keeps no second copy
// of the table, only its permutation.
TEST_F(EngineTest, SortKeepsNoSecondCopyOfTheRows) {
  auto e = Engine::create();
  // Three int64 columns of 200,000 rows take about 4.8 MB, in six batches of 30,000 rows and one
  // of 20,000.
  auto ds = wide_dataset(200000, 30000);
  const uint64_t stored = ds->store->memory_bytes();
  e->set_dataset(std::make_shared<const Dataset>(DatasetKind(ds)));
  // Taken after the rows are stored, so the difference measured later belongs to the sort.
  const int64_t before = arrow::default_memory_pool()->bytes_allocated();
  ASSERT_TRUE(e->request_sort(1, SortOrder::Descending).ok());
  const SortStatus s = wait_sort(*e);
  ASSERT_EQ(s.kind, SortStatus::Kind::Ready) << s.message;
  const int64_t grown = arrow::default_memory_pool()->bytes_allocated() - before;
  // A second copy of the table would add about 4.8 MB, many times the eighth allowed here. The
  // measure covers Arrow's memory pool, not plain C++ vectors.
  EXPECT_LT(grown, static_cast<int64_t>(stored / 8)) << "stored " << stored;

  // Windows across several stored batches, in sorted order: mod falls, and
  // ties keep the file order.
  auto t = e->fetch_tile({2000, 5000, 0, 3, 64});
  ASSERT_TRUE(t.ok()) << t.error().message();
  ASSERT_EQ(t->batch->num_rows(), 5000);
  const auto ids = column_values(*t, 0), mods = column_values(*t, 1), negs = column_values(*t, 2);
  for (size_t i = 0; i < ids.size(); ++i) {
    // mod and neg are recomputed from the id, so a row put together from different source rows
    // would be caught.
    ASSERT_EQ(mods[i], ids[i] % 97);
    ASSERT_EQ(negs[i], -ids[i]);
    if (i > 0) {
      ASSERT_GE(mods[i - 1], mods[i]);
      if (mods[i - 1] == mods[i]) {
        ASSERT_LT(ids[i - 1], ids[i]);
      }
    }
  }
}

// Runs in its own process: the budget is fixed at its first use. The sort
// counts its own memory against the budget before it takes it.
TEST_F(EngineTest, ASortThatWouldPassTheBudgetFailsClearly) {
  setenv("WENDLE_MATERIALIZE_MAX_BYTES", "2097152", 1);
  ASSERT_EQ(Engine::materialize_budget_bytes(), 2097152u) << "budget fixed earlier in this process";
  auto e = Engine::create();
  // 10,000 rows: 240 KB stored and about 0.5 MB to sort; fits.
  e->set_dataset(std::make_shared<const Dataset>(DatasetKind(wide_dataset(10000, 3000))));
  // The rows and the sort's working memory together stay below the 2,097,152 bytes of the budget,
  // so this first sort has to succeed.
  ASSERT_TRUE(e->request_sort(1, SortOrder::Ascending).ok());
  SortStatus s = wait_sort(*e);
  ASSERT_EQ(s.kind, SortStatus::Kind::Ready) << s.message;
  ASSERT_TRUE(e->request_sort(1, SortOrder::Descending).ok());
  // The reverse uses the order already held, so it is ready at once and needs no second round of
  // working memory.
  EXPECT_EQ(e->sort_status(), SortStatus::make_ready({1, SortOrder::Descending}));

  // 60,000 rows: 1.4 MB stored, 2.9 MB more to sort; refused before any of
  // it is taken, and the rows keep their order.
  e->reset_sort_state();
  e->set_dataset(std::make_shared<const Dataset>(DatasetKind(wide_dataset(60000, 20000))));
  ASSERT_TRUE(e->request_sort(1, SortOrder::Ascending).ok());
  s = wait_sort(*e);
  ASSERT_EQ(s.kind, SortStatus::Kind::Error);
  // The message rounds down to whole megabytes, so 2.9 shows as 2MB and 1.4 as 1MB, and together
  // they pass the budget of 2MB.
  EXPECT_EQ(s.message.rfind("not enough memory to sort: 2MB needed on top of the 1MB of rows held, over the 2MB budget (",
                            0),
            0u)
      << s.message;
  // A refused sort leaves the dataset usable, and its tiles come in file order.
  auto t = e->fetch_tile({0, 3, 0, 1, 64});
  EXPECT_EQ(column_values(*t, 0), (std::vector<int64_t>{0, 1, 2}));
}

}  // namespace
}  // namespace zelk
