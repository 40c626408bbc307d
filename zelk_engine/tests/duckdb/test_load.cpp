// The background load of a DuckDB dataset: it fills the store behind the
// open, stops at the budget, and a released dataset interrupts it at once
// and never reports what it has as the whole file; the open gives up when
// the first rows do not come.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "duckdb/dataset.h"
#include "duckdb/fixtures.h"
#include "duckdb/load.h"
#include "duckdb/source.h"
#include "store/materialize.h"
#include "util/thread.h"
#include "zelk/engine.h"

namespace zelk {
namespace {

namespace fs = std::filesystem;
using duckfix::EnvGuard;
using duckfix::TempDir;

// Far more than any test waits for, so only a load that nothing stops
// reaches it.
constexpr std::chrono::seconds kHung{60};

// Most of its first million rows come at once (DuckDB hands them out a
// streaming buffer at a time); the next row only after scanning a trillion
// rows, so the load then sits inside one DuckDB fetch for hours unless
// something interrupts it.
const char* kSlowAfterFirstRows =
    "SELECT i FROM range(1000000000000) t(i) WHERE i < 1000000 OR i = 999999999999";
constexpr uint64_t kFirstRows = 1'000'000;

// Waits until the load has taken the quick rows and sits in the slow fetch:
// its rows stopped growing. (Should the wait end early, the load is stopped
// between two chunks instead; the checks hold either way.)
bool wait_until_stalled(const RowStore& store) {
  const auto end = std::chrono::steady_clock::now() + kHung;
  uint64_t seen = 0;
  auto since = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < end) {
    const uint64_t now = store.loaded_rows();
    if (now != seen) {
      seen = now;
      since = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - since > std::chrono::seconds(1)) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

Result<std::shared_ptr<DuckDbDataset>> open_query(const fs::path& path, const std::string& query,
                                                  std::chrono::milliseconds wait = kDuckDbFirstBatchWait) {
  DuckDbOpenOptions options;
  options.query = query;
  options.first_batch_wait = wait;
  duckfix::StderrCapture quiet;
  return open_via_duckdb_with(path, std::nullopt, options);
}

class DuckDbLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(wait_for_background_threads(kHung));
    path_ = tmp_.path() / "source";
    duckfix::write_bytes(path_, "x");
  }
  TempDir tmp_;
  fs::path path_;
};

TEST_F(DuckDbLoad, ReleasedDatasetInterruptsItsLoad) {
  // Both ways a dataset stops: its last handle goes, or its owner cancels it
  // (a new open replacing it in the engine, the engine's shutdown).
  for (const bool drop_last_handle : {true, false}) {
    SCOPED_TRACE(drop_last_handle ? "last handle released" : "cancelled");
    auto opened = open_query(path_, kSlowAfterFirstRows);
    ASSERT_TRUE(opened.ok()) << opened.error().chain();
    const RowStorePtr store = (*opened)->store;
    EXPECT_GE((*opened)->row_count.load(), 2048u);
    EXPECT_EQ(running_background_threads(), 1u);
    ASSERT_TRUE(wait_until_stalled(*store));
    if (drop_last_handle) {
      opened = Error("released");
    } else {
      Dataset(DatasetKind(*opened)).cancel();
    }
    EXPECT_TRUE(wait_for_background_threads(kHung));
    // What the store holds is not the whole file: it is never complete.
    EXPECT_FALSE(store->is_done());
    EXPECT_FALSE(store->has_error());
    EXPECT_LE(store->loaded_rows(), kFirstRows);
    EXPECT_FALSE(store->status().complete);
  }
}

TEST_F(DuckDbLoad, EngineReplacingTheDatasetStopsItsLoad) {
  auto engine = Engine::create();
  auto opened = open_query(path_, kSlowAfterFirstRows);
  ASSERT_TRUE(opened.ok()) << opened.error().chain();
  const RowStorePtr store = (*opened)->store;
  engine->set_dataset(std::make_shared<const Dataset>(DatasetKind(*std::move(opened))));
  ASSERT_TRUE(wait_until_stalled(*store));
  EXPECT_EQ(engine->store_status().kind, StoreStatusKind::Loading);
  engine->shutdown();
  EXPECT_TRUE(wait_for_background_threads(kHung));
  EXPECT_FALSE(store->is_done());
}

TEST_F(DuckDbLoad, OpenGivesUpWhenTheFirstRowsDoNotCome) {
  // A blocking aggregate: no chunk before it has scanned every row.
  auto opened = open_query(path_, "SELECT max(hash(i)) AS h FROM range(1000000000000) t(i)",
                           std::chrono::milliseconds(200));
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().message(), "duckdb: no rows within 200 ms; the read was cancelled");
  EXPECT_TRUE(wait_for_background_threads(kHung));
}

// The opener hears of the dataset only once the first chunk is in the store
// and counted in its expected total: whoever reads the row count right
// after the open (the dataset, the engine's current count, a preview) sees
// those rows, never 0.
TEST_F(DuckDbLoad, FirstMessageComesWithTheFirstChunkInTheStore) {
  for (const char* query : {"SELECT i FROM range(5) t(i)", "SELECT i FROM range(100000) t(i)"}) {
    SCOPED_TRACE(query);
    auto [sender, receiver] = DuckDbOpenChannel::make();
    auto control = std::make_shared<DuckDbLoadControl>(make_cancel_flag());
    duckfix::StderrCapture quiet;
    std::thread load([&, sender = std::move(sender)] { duckdb_load_thread(path_, query, sender, control); });
    std::optional<DuckDbOpenMessage> message = receiver.recv();
    ASSERT_TRUE(message.has_value());
    ASSERT_TRUE(message->ok()) << message->error().chain();
    const DuckDbFirstBatch& first = message->value();
    EXPECT_EQ(first.loaded_rows, std::string(query).find("range(5)") != std::string::npos ? 5u : 2048u);
    EXPECT_GE(first.store->loaded_rows(), first.loaded_rows);
    EXPECT_GE(first.store->total_rows(), first.loaded_rows);
    EXPECT_EQ(first.columns, (std::vector<ColumnInfo>{{"i", "i64"}}));
    load.join();
    EXPECT_TRUE(first.store->status().complete);
  }
}

TEST_F(DuckDbLoad, StopsAtTheBudget) {
  EnvGuard env;
  env.set("WENDLE_MATERIALIZE_MAX_BYTES", std::to_string(3 << 20));
  ASSERT_EQ(materialize_budget_bytes(), uint64_t{3} << 20);
  auto opened = open_query(path_, "SELECT i, repeat('x', 100) AS s FROM range(2000000) t(i)");
  ASSERT_TRUE(opened.ok()) << opened.error().chain();
  const RowStorePtr store = (*opened)->store;
  ASSERT_TRUE(duckfix::wait_done(*store));
  EXPECT_EQ(store->error_text(), "DuckDB materialization budget exceeded (3MB)");
  EXPECT_GT(store->loaded_rows(), 0u);
  EXPECT_LT(store->loaded_rows(), 2'000'000u);
  EXPECT_GT(store->memory_bytes(), uint64_t{3} << 20);
  EXPECT_EQ(store->total_rows(), store->loaded_rows());
}

TEST_F(DuckDbLoad, ExpectedTotalRunsAheadUntilTheEnd) {
  auto opened = open_query(path_, "SELECT i FROM range(3000000) t(i)");
  ASSERT_TRUE(opened.ok()) << opened.error().chain();
  const RowStorePtr store = (*opened)->store;
  // The expected total is read after the loaded rows and moves before
  // them: it is never behind.
  while (!store->is_done()) {
    const LoadState st = store->status();
    ASSERT_GE(st.total_rows, st.loaded_rows);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  EXPECT_TRUE(store->status().complete) << store->error_text().value_or("");
  EXPECT_EQ(store->loaded_rows(), 3'000'000u);
  EXPECT_EQ(store->total_rows(), 3'000'000u);
  EXPECT_EQ(duckfix::column_texts(*store, 0).back(), "2999999");
}

TEST_F(DuckDbLoad, FailuresBeforeTheFirstChunkFailTheOpen) {
  const struct {
    const char* query;
    const char* error;
  } cases[] = {
      {"SELEC 1", "duckdb: prepare query"},
      {"SELECT ? AS p", "duckdb: query_arrow"},
      {"SELECT CAST('x' || i AS INTEGER) AS v FROM range(3) t(i)", "duckdb: query_arrow"},
      {"SELECT 1 AS a WHERE false", "duckdb: query returned no data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto opened = open_query(path_, c.query);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().message(), c.error);
  }
  EXPECT_TRUE(wait_for_background_threads(kHung));
}

TEST_F(DuckDbLoad, ResourceLimitsAreAnnounced) {
  DuckDbOpenOptions options;
  options.query = "SELECT 1 AS a";
  duckfix::StderrCapture err;
  auto opened = open_via_duckdb_with(path_, std::nullopt, options);
  const std::string text = err.finish();
  ASSERT_TRUE(opened.ok());
  const std::string expected = "[duckdb] resource limits: memory=" +
                               duckdb_memory_limit_text(physical_memory_bytes()) + ", threads=" +
                               std::to_string(duckdb_thread_count(std::thread::hardware_concurrency())) + "\n";
  EXPECT_EQ(text, expected);
}

}  // namespace
}  // namespace zelk
