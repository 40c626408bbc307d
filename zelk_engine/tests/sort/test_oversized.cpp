// Sorting files larger than the memory budget: live ordered queries first,
// then the sorted copy, each tile equal to a reference sort of the file.
// Every case runs in its own process with a 64 KiB budget.
#include <arrow/api.h>
#include <arrow/io/file.h>
#include <gtest/gtest.h>
#include <parquet/arrow/writer.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "analysis/filter.h"
#include "cache/cache.h"
#include "sort/oversized.h"
#include "support/copy_build_hold.h"
#include "util/thread.h"
#include "zelk/engine.h"

namespace zelk {
namespace {

namespace fs = std::filesystem;

// Fixed before anything reads the budget.
const bool kBudgetSet = [] {
  ::setenv("WENDLE_MATERIALIZE_MAX_BYTES", "65536", 1);
  // A namespace-scope initializer runs before main(), so the variable is in place before the first
  // engine exists. The lambda returns a value only so that there is a constant to initialize,
  // which SetUp then asserts.
  return true;
}();

// Enough rows for the files of both formats to exceed the 64 KiB budget. Tests that depend on this
// assert is_oversized() after opening. Tile totals, reference orders and the expected largest
// values all derive from this count.
constexpr int64_t kRows = 20000;

// 97 is prime and does not divide 7919, so any 97 consecutive rows hold each key from 0 to 96
// once, and every key recurs about 206 times over the file. Key 0 falls on rows 0, 97, 194 and so
// on, which makes ties far apart in the file.
int64_t key_of(int64_t i) { return (i * 7919) % 97; }
// Rows 5, 18, 31 up to 19999 have no key, 1539 in all. The step of 13 is independent of the 97 in
// key_of, so nulls are spread over all the key values.
bool key_null(int64_t i) { return i % 13 == 5; }
// Rows 7, 57, 107 and so on get 300 copies of one letter, long enough to be cut at a 200-byte cell
// limit. All other texts are short and name their row, such as "t42".
std::string text_of(int64_t i) {
  if (i % 50 == 7) return std::string(300, static_cast<char>('a' + i % 26));
  return "t" + std::to_string(i);
}

// Row ids in the order of a sort by `key` (nulls last), ties by row id.
std::vector<int64_t> reference_order(SortOrder order, bool ties_only = false) {
  std::vector<int64_t> ids(kRows);
  std::iota(ids.begin(), ids.end(), 0);
  if (ties_only) return ids;
  // The ids start out ascending and the sort is stable, so equal keys keep file order in both
  // directions; descending is therefore not the reverse of ascending.
  std::stable_sort(ids.begin(), ids.end(), [&](int64_t a, int64_t b) {
    // When just one of the two keys is null, the row with a key goes first whatever the direction.
    // Two nulls compare as equal, which the comparator must report as false to remain a strict
    // weak ordering.
    if (key_null(a) != key_null(b)) return key_null(b);
    if (key_null(a)) return false;
    return order == SortOrder::Ascending ? key_of(a) < key_of(b) : key_of(a) > key_of(b);
  });
  return ids;
}

// Common ground for the cases here: a private directory for sources and cache, writers for both
// formats, polling helpers for the asynchronous sort, and a hold that stops a copy build so that
// live queries can be observed for as long as a test needs.
class OversizedSortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kBudgetSet);
    // The process id keeps cases that run in parallel apart. Ids are reused by the system, so a
    // directory left behind by an earlier process is removed first; an old copy in its cache could
    // otherwise be picked up.
    dir_ = fs::temp_directory_path() / ("zelk-oversized-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ::setenv("WENDLE_CACHE_DIR", (dir_ / "cache").c_str(), 1);
    ::unsetenv("WENDLE_ENABLE_OVERSIZED_SORTED_CACHE");
  }
  void TearDown() override {
    // The order matters. A build still held would keep its thread alive until the wait below runs
    // out, and the directory may go only after the threads that write into it have ended.
    release_hold();
    set_sorted_copy_batch_hook(nullptr);
    wait_for_background_threads(std::chrono::seconds(30));
    fs::remove_all(dir_);
  }

  // id i64, key i64 (ties, nulls), ties i64 (all 5), text utf8 (some 300
  // bytes long), s struct<a: i32, b: utf8>.
  fs::path write_parquet(const std::string& name, int64_t shift = 0) {
    // The shift is added to every key that is not null, so it changes the values shown but not the
    // sort order. Once opened, the struct appears as two leaf columns, giving id 0, key 1, ties 2,
    // text 3, s.a 4 and s.b 5.
    arrow::Int64Builder ids, keys, ties;
    arrow::StringBuilder texts;
    auto s_type = arrow::struct_({arrow::field("a", arrow::int32()), arrow::field("b", arrow::utf8())});
    // The struct builder takes ownership of both child builders through the shared pointers below.
    // The raw pointers are kept to append to the children and are valid only while sb lives.
    arrow::Int32Builder* a = new arrow::Int32Builder();
    arrow::StringBuilder* b = new arrow::StringBuilder();
    arrow::StructBuilder sb(s_type, arrow::default_memory_pool(),
                            {std::shared_ptr<arrow::ArrayBuilder>(a), std::shared_ptr<arrow::ArrayBuilder>(b)});
    for (int64_t i = 0; i < kRows; ++i) {
      EXPECT_TRUE(ids.Append(i).ok());
      EXPECT_TRUE((key_null(i) ? keys.AppendNull() : keys.Append(key_of(i) + shift)).ok());
      EXPECT_TRUE(ties.Append(5).ok());
      EXPECT_TRUE(texts.Append(text_of(i)).ok());
      // Appending to the struct builder only marks the slot as present. Each child needs exactly
      // one value of its own per row, or the lengths would no longer agree when the array is
      // finished.
      EXPECT_TRUE(sb.Append().ok());
      EXPECT_TRUE(a->Append(static_cast<int32_t>(i * 2)).ok());
      EXPECT_TRUE(b->Append("b" + std::to_string(i)).ok());
    }
    auto schema = arrow::schema({arrow::field("id", arrow::int64()), arrow::field("key", arrow::int64()),
                                 arrow::field("ties", arrow::int64()), arrow::field("text", arrow::utf8()),
                                 arrow::field("s", s_type)});
    auto table = arrow::Table::Make(schema, {*ids.Finish(), *keys.Finish(), *ties.Finish(), *texts.Finish(),
                                             *sb.Finish()});
    const fs::path p = dir_ / name;
    auto out = *arrow::io::FileOutputStream::Open(p.string());
    // At most 3000 rows go into a row group, so 20000 rows make seven groups, the last with 2000.
    // Sorted neighbours thus come from different groups.
    EXPECT_TRUE(parquet::arrow::WriteTable(*table, arrow::default_memory_pool(), out, 3000).ok());
    EXPECT_TRUE(out->Close().ok());
    return p;
  }

  // A comment line, a header, then id,key,ties,text; key empty or "NA"
  // where null.
  fs::path write_csv(const std::string& name) {
    const fs::path p = dir_ / name;
    std::ofstream f(p, std::ios::binary);
    f << "# exported\nid,key,ties,text\n";
    for (int64_t i = 0; i < kRows; ++i) {
      f << i << ',';
      if (key_null(i)) {
        // Both spellings of null occur: row 5 is odd and writes NA, row 18 is even and leaves the
        // field empty.
        f << (i % 2 ? "NA" : "");
      } else {
        f << key_of(i);
      }
      // Long texts get the prefix "x, " and stand in quotes, since the comma would otherwise split
      // the field. They are 303 bytes in CSV against 300 in Parquet; the reference order does not
      // look at text, so it serves both formats.
      f << ",5," << (i % 50 == 7 ? std::string("\"x, ") + text_of(i) + "\"" : text_of(i)) << '\n';
    }
    return p;
  }

  // Sort state and filter are cleared before the open, so nothing of the earlier dataset carries
  // over to the new one. A failing ASSERT here leaves only this helper, not the calling test,
  // which goes on with the dataset unset.
  static void open_into(Engine& engine, const fs::path& p) {
    engine.reset_sort_state();
    engine.filter().clear();
    auto opened = engine.try_primary_open(p, OpenOptions{}, engine.csv_upgrade_slot());
    ASSERT_TRUE(opened.ok()) << opened.error().chain();
    engine.set_dataset(opened.value().first.dataset);
  }

  // Polls every 5 ms and asks once more after the deadline, so a condition that became true during
  // the last sleep still counts. The predicate runs on the calling thread.
  static bool wait_until(const std::function<bool()>& pred, int seconds = 60) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
  }

  // The result of the wait is dropped on purpose: after a timeout the returned status is still
  // Building, and the caller's comparison fails and shows it.
  static SortStatus wait_settled(Engine& e) {
    wait_until([&] { return e.sort_status().kind != SortStatus::Kind::Building; });
    return e.sort_status();
  }

  // Reads the first column of the tile, not of the dataset, so the tile must start at an int64
  // column. Nulls are not checked, which suits id because it has none.
  static std::vector<int64_t> ids_of(const Tile& t) {
    std::vector<int64_t> out;
    const auto& a = static_cast<const arrow::Int64Array&>(*t.batch->column(0));
    for (int64_t i = 0; i < a.length(); ++i) out.push_back(a.Value(i));
    return out;
  }

  // Every row id, read in windows of `window` rows from column 0.
  static std::vector<int64_t> page_ids(Engine& e, uint64_t window, uint64_t cell_bytes = 96) {
    std::vector<int64_t> out;
    for (uint64_t r = 0; r < static_cast<uint64_t>(kRows); r += window) {
      // The request gives first row, row count, first column, column count and the cell limit in
      // bytes. The last window may reach past the end: with 997 rows the final tile starts at
      // 19940 and must return just 60 rows.
      auto t = e.fetch_tile({r, window, 0, 1, cell_bytes});
      EXPECT_TRUE(t.ok()) << t.error().chain();
      // Stopping at the first failed tile returns a short list, so the caller's comparison fails
      // too, without one error for every window that is left.
      if (!t.ok()) return out;
      EXPECT_EQ(t->total_rows, static_cast<uint64_t>(kRows));
      const auto ids = ids_of(*t);
      out.insert(out.end(), ids.begin(), ids.end());
    }
    return out;
  }

  // Call this before request_sort; a build that starts without a hold may finish and replace the
  // live view while the test is still looking at it.
  void hold_builds(const std::string& path_part = "") { hold_.hold(path_part); }
  void wait_held() { hold_.wait_held(); }
  void release_hold() { hold_.release(); }
  std::vector<fs::path> files_in_cache(const std::string& ext) const {
    // Looks in the folder for sorted copies under the cache directory that SetUp put into the
    // environment. Builds in progress have the extension .tmp and finished copies .parquet.
    return zelk::testing::files_with_extension(dir_ / "cache" / "sorted_parquet", ext);
  }

  // Parent of every source file and of the cache; set in SetUp and deleted in TearDown.
  fs::path dir_;
  zelk::testing::CopyBuildHold hold_;
};

struct FormatOrder {
  bool csv;
  SortOrder order;
};

class OversizedSortByFormat : public OversizedSortTest, public ::testing::WithParamInterface<FormatOrder> {};

// Live queries and then the copy show every row in the reference order,
// with the dataset's own columns, names and types.
TEST_P(OversizedSortByFormat, LiveTilesThenCopyTilesMatchAReferenceSort) {
  const FormatOrder p = GetParam();
  auto e = Engine::create();
  open_into(*e, p.csv ? write_csv("big.csv") : write_parquet("big.parquet"));
  ASSERT_TRUE(e->is_oversized());
  const SchemaPtr schema = e->dataset()->schema();
  // A sort becomes Ready on live queries while its copy is still being built. Holding the build
  // keeps the mode at "streaming_slow" through all the checks up to release_hold().
  hold_builds();
  const uint64_t rev0 = e->sort_view_revision();
  ASSERT_TRUE(e->request_sort(1, p.order).ok());
  ASSERT_EQ(wait_settled(*e), SortStatus::make_ready({1, p.order})) << e->sort_status().message;
  EXPECT_GT(e->sort_view_revision(), rev0);
  EXPECT_EQ(e->sorted_fetch_mode(), std::optional<std::string>("streaming_slow"));
  const auto want = reference_order(p.order);
  // 997 does not divide 20000, and the copy is later paged by 1000, so the two passes cut the rows
  // at different places. Each must still join up to the same complete order.
  EXPECT_EQ(page_ids(*e, 997), want);

  // Every column, as the unsorted dataset shows it.
  auto all = e->fetch_tile({0, 50, 0, 100, 200});
  ASSERT_TRUE(all.ok()) << all.error().chain();
  EXPECT_TRUE(all->batch->schema()->Equals(*schema)) << all->batch->schema()->ToString() << "\nvs\n"
                                                     << schema->ToString();
  const std::string live_rows = all->batch->ToString();

  // Waiting until the build has stopped at the hold makes rev1 a reading from the live view. The
  // later increase can then only come from the switch to the copy, which tells a viewer to fetch
  // its tiles again.
  wait_held();
  const uint64_t rev1 = e->sort_view_revision();
  release_hold();
  ASSERT_TRUE(wait_until([&] { return e->sorted_fetch_mode() == std::optional<std::string>("streaming_cache"); }));
  EXPECT_GT(e->sort_view_revision(), rev1);
  EXPECT_EQ(page_ids(*e, 1000), want);
  auto from_copy = e->fetch_tile({0, 50, 0, 100, 200});
  ASSERT_TRUE(from_copy.ok()) << from_copy.error().chain();
  EXPECT_TRUE(from_copy->batch->schema()->Equals(*schema));
  // The same rows in the same order (no cell of these rows is longer than
  // 200 bytes).
  EXPECT_EQ(from_copy->batch->ToString(), live_rows);
  EXPECT_TRUE(files_in_cache(".tmp").empty());
}

INSTANTIATE_TEST_SUITE_P(Formats, OversizedSortByFormat,
                         ::testing::Values(FormatOrder{false, SortOrder::Ascending},
                                           FormatOrder{false, SortOrder::Descending},
                                           FormatOrder{true, SortOrder::Ascending},
                                           FormatOrder{true, SortOrder::Descending}),
                         [](const auto& info) {
                           // Test names must be unique and may hold only letters, digits and
                           // underscores, so the four cases become ParquetAsc, ParquetDesc, CsvAsc
                           // and CsvDesc.
                           return std::string(info.param.csv ? "Csv" : "Parquet") +
                                  (info.param.order == SortOrder::Ascending ? "Asc" : "Desc");
                         });

class OversizedTies : public OversizedSortTest, public ::testing::WithParamInterface<bool> {};

// A column of one value, paged in small windows: every row exactly once,
// in file order, from the live queries and from the copy alike.
TEST_P(OversizedTies, EqualKeysPageThroughEveryRowOnce) {
  auto e = Engine::create();
  open_into(*e, GetParam() ? write_csv("ties.csv") : write_parquet("ties.parquet"));
  hold_builds();
  ASSERT_TRUE(e->request_sort(2, SortOrder::Descending).ok());
  ASSERT_EQ(wait_settled(*e).kind, SortStatus::Kind::Ready) << e->sort_status().message;
  // Descending order over one repeated value must still give rows in file order. The expected list
  // is therefore simply 0 to 19999, and the direction passed here plays no part.
  const auto want = reference_order(SortOrder::Ascending, true);
  // Windows of 7 rows over the first and last 105 rows (live queries cost
  // a scan each).
  std::vector<int64_t> head, tail;
  // Fifteen steps of 7 rows cover 105 rows at each end; the tail starts at row 19895. Were ties
  // not settled by row id, separate queries could order them differently and a row would show up
  // twice or not at all.
  for (uint64_t r = 0; r < 105; r += 7) {
    auto t = e->fetch_tile({r, 7, 0, 1, 96});
    ASSERT_TRUE(t.ok()) << t.error().chain();
    for (auto id : ids_of(*t)) head.push_back(id);
    auto u = e->fetch_tile({static_cast<uint64_t>(kRows) - 105 + r, 7, 0, 1, 96});
    ASSERT_TRUE(u.ok()) << u.error().chain();
    for (auto id : ids_of(*u)) tail.push_back(id);
  }
  EXPECT_EQ(head, std::vector<int64_t>(want.begin(), want.begin() + 105));
  EXPECT_EQ(tail, std::vector<int64_t>(want.end() - 105, want.end()));
  release_hold();
  ASSERT_TRUE(wait_until([&] { return e->sorted_fetch_mode() == std::optional<std::string>("streaming_cache"); }));
  EXPECT_EQ(page_ids(*e, 7), want);
}

INSTANTIATE_TEST_SUITE_P(Formats, OversizedTies, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "Csv" : "Parquet"); });

TEST(OversizedSwitch, EnvironmentTable) {
  struct Case {
    const char* value;  // null: unset
    bool on;
  };
  // Spaces around the word and letter case are ignored. Unknown text such as "2" and an empty
  // value turn the copy off, while a byte that is not valid UTF-8 gives the same result as an
  // unset variable.
  const Case cases[] = {{nullptr, true}, {"0", false},     {"off", false},   {"no", false}, {"false", false},
                        {"", false},     {" YES ", true}, {"1", true},      {"true", true}, {"On", true},
                        {"2", false},    {"\xff", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value) {
      ::setenv("WENDLE_ENABLE_OVERSIZED_SORTED_CACHE", c.value, 1);
    } else {
      ::unsetenv("WENDLE_ENABLE_OVERSIZED_SORTED_CACHE");
    }
    EXPECT_EQ(oversized_sorted_cache_enabled(), c.on);
  }
  ::unsetenv("WENDLE_ENABLE_OVERSIZED_SORTED_CACHE");
}

// Switched off: live queries only, nothing written.
TEST_F(OversizedSortTest, SwitchedOffWritesNoCopy) {
  ::setenv("WENDLE_ENABLE_OVERSIZED_SORTED_CACHE", "off", 1);
  auto e = Engine::create();
  open_into(*e, write_parquet("big.parquet"));
  ASSERT_TRUE(e->request_sort(1, SortOrder::Ascending).ok());
  ASSERT_EQ(wait_settled(*e).kind, SortStatus::Kind::Ready);
  // Checking for missing files proves something only once no background thread is left that could
  // still write one.
  ASSERT_TRUE(wait_for_background_threads(std::chrono::seconds(30)));
  EXPECT_EQ(e->sorted_fetch_mode(), std::optional<std::string>("streaming_slow"));
  EXPECT_TRUE(files_in_cache(".parquet").empty());
  auto t = e->fetch_tile({0, 5, 0, 1, 96});
  ASSERT_TRUE(t.ok());
  const auto want = reference_order(SortOrder::Ascending);
  EXPECT_EQ(ids_of(*t), std::vector<int64_t>(want.begin(), want.begin() + 5));
}

// A fresh copy is reused without writing; a changed source gets a new one.
TEST_F(OversizedSortTest, FreshCopyReusedStaleCopyRebuilt) {
  const fs::path src = write_parquet("big.parquet");
  // Atomic because the hook can run on a background thread while the test reads the count.
  std::atomic<int> batches{0};
  set_sorted_copy_batch_hook([&](const fs::path&, uint64_t) {
    ++batches;
    return ok_status();
  });
  // Each call uses a new engine, so whatever the second call reuses must come from the cache
  // directory. The tile is column 1, rows 0 to 2 of the sorted view: source rows 0, 97 and 194,
  // all with key 0.
  const auto sort_to_cache = [&] {
    auto e = Engine::create();
    open_into(*e, src);
    EXPECT_TRUE(e->request_sort(1, SortOrder::Ascending).ok());
    EXPECT_TRUE(
        wait_until([&] { return e->sorted_fetch_mode() == std::optional<std::string>("streaming_cache"); }));
    auto t = e->fetch_tile({0, 3, 1, 1, 96});
    EXPECT_TRUE(t.ok());
    std::vector<int64_t> keys;
    const auto& a = static_cast<const arrow::Int64Array&>(*t->batch->column(0));
    for (int64_t i = 0; i < a.length(); ++i) keys.push_back(a.Value(i));
    return keys;
  };
  EXPECT_EQ(sort_to_cache(), (std::vector<int64_t>{0, 0, 0}));
  const int written = batches.load();
  EXPECT_GT(written, 0);
  // The last argument selects descending, so false names the ascending copy. The path stays the
  // same when the source changes, which is why the rebuilt copy can be told by its write time.
  const auto copy = *sorted_cache_path(src, 1, false);
  ASSERT_TRUE(fs::exists(copy));
  const auto mtime = fs::last_write_time(copy);

  EXPECT_EQ(sort_to_cache(), (std::vector<int64_t>{0, 0, 0}));
  EXPECT_EQ(batches.load(), written) << "the fresh copy was written again";
  EXPECT_EQ(fs::last_write_time(copy), mtime);

  // The source changes (same size, later time, other keys): a new copy.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  write_parquet("big.parquet", 1000);
  EXPECT_EQ(sort_to_cache(), (std::vector<int64_t>{1000, 1000, 1000}));
  EXPECT_GT(batches.load(), written);
  EXPECT_NE(fs::last_write_time(copy), mtime);
}

// A new sort while a copy is written: the older build stops and leaves no
// temporary file and no copy.
TEST_F(OversizedSortTest, CancelledBuildLeavesNoTemporaryFile) {
  const fs::path src = write_parquet("big.parquet");
  auto e = Engine::create();
  open_into(*e, src);
  hold_builds("_col1_asc_");
  ASSERT_TRUE(e->request_sort(1, SortOrder::Ascending).ok());
  wait_held();
  // The held build has already created its temporary file. Without this check the later test for
  // no .tmp files could pass because none was ever written.
  EXPECT_EQ(files_in_cache(".tmp").size(), 1u);
  ASSERT_TRUE(e->request_sort(1, SortOrder::Descending).ok());
  release_hold();
  ASSERT_TRUE(wait_until([&] { return e->sorted_fetch_mode() == std::optional<std::string>("streaming_cache"); }));
  // The descending copy can be in use before the older build has finished cleaning up, so the
  // files are checked only after all threads have ended.
  ASSERT_TRUE(wait_for_background_threads(std::chrono::seconds(30)));
  EXPECT_TRUE(files_in_cache(".tmp").empty());
  EXPECT_FALSE(fs::exists(*sorted_cache_path(src, 1, false)));
  EXPECT_TRUE(fs::exists(*sorted_cache_path(src, 1, true)));
  EXPECT_EQ(e->sort_status(), SortStatus::make_ready({1, SortOrder::Descending}));
}

// Opening another file stops the copy build of the one it replaces.
TEST_F(OversizedSortTest, OpeningAnotherFileStopsTheCopyBuild) {
  const fs::path src = write_parquet("big.parquet");
  auto e = Engine::create();
  open_into(*e, src);
  hold_builds();
  ASSERT_TRUE(e->request_sort(1, SortOrder::Ascending).ok());
  wait_held();
  const fs::path other = dir_ / "small.csv";
  // The stream is a temporary object, so the file is flushed and closed at the end of this
  // statement, before the engine opens it.
  std::ofstream(other) << "a\n1\n";
  open_into(*e, other);
  release_hold();
  ASSERT_TRUE(wait_for_background_threads(std::chrono::seconds(30)));
  EXPECT_TRUE(files_in_cache(".tmp").empty());
  EXPECT_FALSE(fs::exists(*sorted_cache_path(src, 1, false)));
  EXPECT_EQ(e->sort_status(), SortStatus::idle());
  EXPECT_EQ(e->sorted_fetch_mode(), std::nullopt);
}

// A build that fails while it writes leaves no temporary file; the sort
// stays on live queries.
TEST_F(OversizedSortTest, FailedBuildLeavesNoTemporaryFileAndKeepsLiveQueries) {
  const fs::path src = write_parquet("big.parquet");
  set_sorted_copy_batch_hook([](const fs::path&, uint64_t n) -> Status {
    // Failing at batch number 2 rather than at the first one puts the error in the middle of the
    // writing, when there is a partial file to remove.
    if (n == 2) return Error("disk full");
    return ok_status();
  });
  auto e = Engine::create();
  open_into(*e, src);
  ASSERT_TRUE(e->request_sort(1, SortOrder::Ascending).ok());
  ASSERT_EQ(wait_settled(*e).kind, SortStatus::Kind::Ready);
  ASSERT_TRUE(wait_for_background_threads(std::chrono::seconds(30)));
  EXPECT_TRUE(files_in_cache(".tmp").empty());
  EXPECT_TRUE(files_in_cache(".parquet").empty());
  EXPECT_EQ(e->sorted_fetch_mode(), std::optional<std::string>("streaming_slow"));
  // The error stays with the copy: the status is plain Ready with no trace of "disk full", as the
  // live view is complete without it.
  EXPECT_EQ(e->sort_status(), SortStatus::make_ready({1, SortOrder::Ascending}));
  auto t = e->fetch_tile({100, 20, 0, 1, 96});
  ASSERT_TRUE(t.ok());
  const auto want = reference_order(SortOrder::Ascending);
  EXPECT_EQ(ids_of(*t), std::vector<int64_t>(want.begin() + 100, want.begin() + 120));
}

// A copy that passes as fresh but cannot be read: the sort keeps live
// queries, and the bad copy goes so that the next sort writes a good one.
TEST_F(OversizedSortTest, UnopenableCopyKeepsLiveQueries) {
  const fs::path src = write_parquet("big.parquet");
  const fs::path copy = *sorted_cache_path(src, 1, false);
  fs::create_directories(copy.parent_path());
  // The pause gives the copy a later write time than its source even where file times are coarse.
  // The freshness assertion below is the precondition of this case; a stale copy would just be
  // rebuilt and never opened.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::ofstream(copy, std::ios::binary) << "not a parquet file at all";
  ASSERT_TRUE(cache_meta_valid(src, copy));
  auto e = Engine::create();
  open_into(*e, src);
  ASSERT_TRUE(e->request_sort(1, SortOrder::Ascending).ok());
  ASSERT_EQ(wait_settled(*e).kind, SortStatus::Kind::Ready);
  ASSERT_TRUE(wait_for_background_threads(std::chrono::seconds(30)));
  EXPECT_EQ(e->sorted_fetch_mode(), std::optional<std::string>("streaming_slow"));
  EXPECT_FALSE(fs::exists(copy));
  auto t = e->fetch_tile({0, 4, 0, 1, 96});
  ASSERT_TRUE(t.ok()) << t.error().chain();
  const auto want = reference_order(SortOrder::Ascending);
  EXPECT_EQ(ids_of(*t), std::vector<int64_t>(want.begin(), want.begin() + 4));
}

// A count that fails: Failed with the whole chain; the shown sort stays.
TEST_F(OversizedSortTest, FailingCountGivesFailedAndKeepsThePreviousView) {
  ::setenv("WENDLE_ENABLE_OVERSIZED_SORTED_CACHE", "0", 1);
  const fs::path src = write_csv("big.csv");
  auto e = Engine::create();
  open_into(*e, src);
  ASSERT_TRUE(e->request_sort(1, SortOrder::Ascending).ok());
  ASSERT_EQ(wait_settled(*e), SortStatus::make_ready({1, SortOrder::Ascending}));
  // With the source gone, the next sort fails when it has to count the rows. The copy was switched
  // off above, so no background build reads the file at the same time.
  fs::remove(src);
  const uint64_t rev = e->sort_view_revision();
  ASSERT_TRUE(e->request_sort(0, SortOrder::Descending).ok());
  const SortStatus st = wait_settled(*e);
  ASSERT_EQ(st.kind, SortStatus::Kind::Error);
  EXPECT_EQ(st.failed, (SortSpec{0, SortOrder::Descending}));
  EXPECT_EQ(st.active, (SortSpec{1, SortOrder::Ascending}));
  // rfind with position 0 can match only at the start of the text, so this tests for a prefix.
  EXPECT_EQ(st.message.rfind("duckdb sort prepare: ", 0), 0u) << st.message;
  EXPECT_NE(st.message.find("big.csv"), std::string::npos) << st.message;  // DuckDB's own cause
  EXPECT_EQ(e->sort_view_revision(), rev);
  EXPECT_EQ(e->sorted_fetch_mode(), std::optional<std::string>("gather"));
  auto t = e->fetch_tile({0, 4, 0, 1, 96});
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->total_rows, static_cast<uint64_t>(kRows));
}

// Cells of up to 200 bytes come from the copy (cut to 200 there); a wider
// limit queries the source.
TEST_F(OversizedSortTest, CellLimit200ReadsTheCopyAnd201QueriesLive) {
  auto e = Engine::create();
  open_into(*e, write_parquet("big.parquet"));
  // Sorting by id ascending leaves every row at its own position, so row 7 of the view is row 7 of
  // the file.
  ASSERT_TRUE(e->request_sort(0, SortOrder::Ascending).ok());
  ASSERT_TRUE(wait_until([&] { return e->sorted_fetch_mode() == std::optional<std::string>("streaming_cache"); }));
  const auto cell = [&](uint64_t limit) {
    auto t = e->fetch_tile({7, 1, 3, 1, limit});  // row 7 holds 300 bytes of text
    EXPECT_TRUE(t.ok()) << t.error().chain();
    return static_cast<const arrow::StringArray&>(*t->batch->column(0)).GetString(0);
  };
  EXPECT_EQ(cell(200).size(), 200u);
  // The copy stores no more than 200 bytes of a cell, so a result of 201 bytes can only come from
  // the source. At 8192 the limit no longer cuts and the full 300 bytes appear.
  EXPECT_EQ(cell(201).size(), 201u);
  EXPECT_EQ(cell(8192).size(), 300u);
  EXPECT_EQ(cell(50).size(), 50u);
}

// Nested struct leaves sort and show under their dotted names.
TEST_F(OversizedSortTest, StructLeafSortsUnderItsDottedName) {
  auto e = Engine::create();
  open_into(*e, write_parquet("big.parquet"));
  const SchemaPtr schema = e->dataset()->schema();
  ASSERT_EQ(schema->field(4)->name(), "s.a");
  ASSERT_TRUE(e->request_sort(4, SortOrder::Descending).ok());
  ASSERT_EQ(wait_settled(*e).kind, SortStatus::Kind::Ready) << e->sort_status().message;
  auto t = e->fetch_tile({0, 3, 4, 2, 96});
  ASSERT_TRUE(t.ok()) << t.error().chain();
  EXPECT_EQ(t->batch->schema()->field(1)->name(), "s.b");
  const auto& a = static_cast<const arrow::Int32Array&>(*t->batch->column(0));
  ASSERT_EQ(a.length(), 3);
  // s.a is twice the row id, so the largest values belong to rows 19999, 19998 and 19997. The s.b
  // value checked below shows that the other leaf moved along with its row.
  EXPECT_EQ(a.Value(0), 39998);
  EXPECT_EQ(a.Value(1), 39996);
  EXPECT_EQ(a.Value(2), 39994);
  EXPECT_EQ(static_cast<const arrow::StringArray&>(*t->batch->column(1)).GetString(0), "b19999");
}

TEST_F(OversizedSortTest, SortedFetchModeIsNoneWithoutASortAndGatherInMemory) {
  auto e = Engine::create();
  EXPECT_EQ(e->sorted_fetch_mode(), std::nullopt);
  const fs::path p = dir_ / "small.csv";
  std::ofstream(p) << "a,b\n3,x\n1,y\n2,z\n";
  open_into(*e, p);
  ASSERT_FALSE(e->is_oversized());
  EXPECT_EQ(e->sorted_fetch_mode(), std::nullopt);
  ASSERT_TRUE(e->request_sort(0, SortOrder::Ascending).ok());
  // The mode is read before the sort has settled: for data held in memory it is already "gather"
  // while the sort may still be building.
  EXPECT_EQ(e->sorted_fetch_mode(), std::optional<std::string>("gather"));
  wait_settled(*e);
  EXPECT_EQ(e->sorted_fetch_mode(), std::optional<std::string>("gather"));
  e->clear_sort();
  EXPECT_EQ(e->sorted_fetch_mode(), std::nullopt);
}

// Names from outside reach the SQL only quoted: a path with a quote and
// glob characters reads exactly that file (not the decoy the pattern would
// match), and column and struct field names with quotes sort and show.
TEST_F(OversizedSortTest, QuotedPathAndColumnNames) {
  const auto write = [&](const fs::path& p, int64_t rows, int64_t base) {
    arrow::Int64Builder keys;
    auto s_type = arrow::struct_({arrow::field("in\"ner'", arrow::int64())});
    auto* inner = new arrow::Int64Builder();
    arrow::StructBuilder sb(s_type, arrow::default_memory_pool(), {std::shared_ptr<arrow::ArrayBuilder>(inner)});
    for (int64_t i = 0; i < rows; ++i) {
      // 37 shares no factor with 20000 or 500, so the keys are a permutation without repeats. The
      // source holds 0 to 19999 and the decoy 1000000 to 1000499, so a decoy row would come first
      // in a descending sort.
      EXPECT_TRUE(keys.Append(base + (i * 37) % rows).ok());
      EXPECT_TRUE(sb.Append().ok());
      EXPECT_TRUE(inner->Append(-i).ok());
    }
    auto schema = arrow::schema({arrow::field("we\"ird", arrow::int64()), arrow::field("o'k\"s", s_type)});
    auto table = arrow::Table::Make(schema, {*keys.Finish(), *sb.Finish()});
    auto out = *arrow::io::FileOutputStream::Open(p.string());
    EXPECT_TRUE(parquet::arrow::WriteTable(*table, arrow::default_memory_pool(), out, 4000).ok());
    EXPECT_TRUE(out->Close().ok());
  };
  // Read as a pattern, [v1] matches the v and * the X of the decoy's name, but not the bracket in
  // this file's own name. A glob would therefore return 500 rows, and the total checked below
  // would show it.
  const fs::path src = dir_ / "it's [v1]*q.parquet";
  write(src, kRows, 0);
  write(dir_ / "it's vXq.parquet", 500, 1000000);  // matched by the unquoted pattern
  auto e = Engine::create();
  open_into(*e, src);
  ASSERT_TRUE(e->is_oversized());
  ASSERT_EQ(e->dataset()->schema()->field(1)->name(), "o'k\"s.in\"ner'");
  for (const uint64_t column : {0u, 1u}) {
    SCOPED_TRACE(column);
    ASSERT_TRUE(e->request_sort(column, SortOrder::Descending).ok());
    ASSERT_EQ(wait_settled(*e), SortStatus::make_ready({column, SortOrder::Descending})) << e->sort_status().message;
    auto t = e->fetch_tile({0, 2, 0, 2, 96});
    ASSERT_TRUE(t.ok()) << t.error().chain();
    EXPECT_EQ(t->total_rows, static_cast<uint64_t>(kRows));
    const auto& k = static_cast<const arrow::Int64Array&>(*t->batch->column(0));
    const auto& v = static_cast<const arrow::Int64Array&>(*t->batch->column(1));
    if (column == 0) {
      EXPECT_EQ(k.Value(0), kRows - 1);
    } else {
      // The inner field is the negated row number, so descending order begins 0, -1, that is, with
      // the first rows of the file.
      EXPECT_EQ(v.Value(0), 0);
      EXPECT_EQ(v.Value(1), -1);
    }
  }
  ASSERT_TRUE(wait_until([&] { return e->sorted_fetch_mode() == std::optional<std::string>("streaming_cache"); }));
  auto t = e->fetch_tile({0, 1, 1, 1, 96});
  ASSERT_TRUE(t.ok()) << t.error().chain();
  EXPECT_EQ(static_cast<const arrow::Int64Array&>(*t->batch->column(0)).Value(0), 0);
}

// A CSV file without a header, split by semicolons: DuckDB reads it with
// the reader's dialect, so the sorted view keeps the generated names, the
// types and every row.
TEST_F(OversizedSortTest, CsvWithoutHeaderKeepsTheReadersDialect) {
  const fs::path p = dir_ / "plain.csv";
  {
    // The block closes the stream before the file is opened below. Lines look like "0;v0;0.5" and
    // "1;v999;1.5"; the last column takes only the values 0.5, 1.5 and 2.5.
    std::ofstream f(p, std::ios::binary);
    for (int64_t i = 0; i < kRows; ++i) f << i << ";v" << (kRows - i) % 1000 << ";" << (i % 3) << ".5\n";
  }
  auto e = Engine::create();
  open_into(*e, p);
  ASSERT_TRUE(e->is_oversized());
  const SchemaPtr schema = e->dataset()->schema();
  ASSERT_EQ(schema->field(0)->name(), "column_1");
  hold_builds();
  ASSERT_TRUE(e->request_sort(2, SortOrder::Ascending).ok());
  ASSERT_EQ(wait_settled(*e).kind, SortStatus::Kind::Ready) << e->sort_status().message;
  // The first pass reads the held live view, then releases the build and waits for the copy, which
  // the second pass reads with the same expectations. Repeating the release and the wait at the
  // end of the second pass changes nothing.
  for (int phase = 0; phase < 2; ++phase) {
    SCOPED_TRACE(phase == 0 ? "live" : "copy");
    auto t = e->fetch_tile({0, 4, 0, 3, 96});
    ASSERT_TRUE(t.ok()) << t.error().chain();
    EXPECT_TRUE(t->batch->schema()->Equals(*schema)) << t->batch->schema()->ToString();
    // Had the first line been taken for a header, the total would be 19999 and id 0 would be
    // missing. The smallest value, 0.5, belongs to rows divisible by 3, hence the ids 0, 3, 6 and
    // 9.
    EXPECT_EQ(t->total_rows, static_cast<uint64_t>(kRows));
    EXPECT_EQ(ids_of(*t), (std::vector<int64_t>{0, 3, 6, 9}));
    release_hold();
    ASSERT_TRUE(
        wait_until([&] { return e->sorted_fetch_mode() == std::optional<std::string>("streaming_cache"); }));
  }
}

TEST(OversizedSql, IdentifiersAndTheCopyMemoryLimit) {
  // A quote inside a name is doubled and the whole is put in quotes, so the name cannot end the
  // identifier early.
  EXPECT_EQ(sql_identifier("a\"b"), "\"a\"\"b\"");
  EXPECT_EQ(sql_identifier(""), "\"\"");
  const uint64_t gib = uint64_t{1} << 30;
  // With neither value known the limit is 8192 MB. Otherwise it grows as 16 times the first
  // argument, with 512 MB as the floor.
  EXPECT_EQ(sorted_copy_memory_limit_mb(std::nullopt, std::nullopt), 8192u);
  EXPECT_EQ(sorted_copy_memory_limit_mb(10ull << 20, 64 * gib), 512u);     // 160 MB raised to 512
  EXPECT_EQ(sorted_copy_memory_limit_mb(1ull << 30, 16 * gib), 8192u);     // half the memory
  // Sixteen times 100 GiB and half of 256 GiB both lie far above 16384 MB, so the fixed ceiling
  // decides.
  EXPECT_EQ(sorted_copy_memory_limit_mb(100 * gib, 256 * gib), 16384u);    // capped
}

}  // namespace
}  // namespace zelk
