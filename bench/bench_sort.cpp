// In-memory sort figures on the 10,000,000-row benchmark file: the engine's
// sort by an int64 column and by a text column (first sort of a dataset:
// base table plus permutation; and the permutation alone), against DuckDB
// sorting the same rows with ORDER BY and handing the result over as Arrow.
//
//   ./dev bench Sort        (or build/bench/bench_sort)
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include "bench_support.h"
#include "sort/sort.h"
#include "store/row_store.h"
#include "zelk/engine.h"

namespace {

using namespace bench;

constexpr int kIntColumn = 2;   // "code": random int64
constexpr int kTextColumn = 8;  // "name": 8..24 random letters

void wait_ready(zelk::Engine& e) {
  for (;;) {
    const auto s = e.sort_status();
    if (s.kind == zelk::SortStatus::Kind::Ready) return;
    if (s.kind == zelk::SortStatus::Kind::Error) throw std::runtime_error(s.message);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

// The first sort of a dataset: the base table is built from the row store,
// then the column is sorted.
void BM_EngineFirstSort(benchmark::State& state) {
  auto e = loaded_engine();
  const auto col = static_cast<uint64_t>(state.range(0));
  for (auto _ : state) {
    e->clear_sort();
    if (!e->request_sort(col, zelk::SortOrder::Ascending).ok()) throw std::runtime_error("request failed");
    wait_ready(*e);
  }
  state.SetLabel(col == kIntColumn ? "int64 column" : "text column");
}
BENCHMARK(BM_EngineFirstSort)->Arg(kIntColumn)->Arg(kTextColumn)->Iterations(3)->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The permutation alone, over a base that is already built.
void BM_EnginePermutation(benchmark::State& state) {
  static const std::shared_ptr<arrow::RecordBatch> base = [] {
    auto snap = loaded_engine()->dataset()->store()->snapshot();
    if (!snap.ok()) throw std::runtime_error(snap.error().message());
    return must(arrow::ConcatenateRecordBatches(snap.value().batches));
  }();
  const auto col = static_cast<int>(state.range(0));
  for (auto _ : state) {
    auto p = zelk::compute_permutation(*base->column(col), zelk::SortOrder::Ascending);
    if (!p.ok()) throw std::runtime_error(p.error().message());
    benchmark::DoNotOptimize(p.value()->data());
  }
  state.SetLabel(col == kIntColumn ? "int64 column" : "text column");
}
BENCHMARK(BM_EnginePermutation)->Arg(kIntColumn)->Arg(kTextColumn)->Iterations(3)->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// DuckDB sorting the same rows held in one of its in-memory tables, the
// result fetched as Arrow.
void BM_DuckDbOrderBy(benchmark::State& state) {
  static DuckDb duck;
  static const bool loaded = [] {
    const std::string sql =
        "CREATE TABLE t AS SELECT * FROM read_parquet('" + bench_parquet_file(kSmallRows).string() + "')";
    duckdb_result r;
    const bool ok = duckdb_query(duck.con, sql.c_str(), &r) == DuckDBSuccess;
    duckdb_destroy_result(&r);
    return ok;
  }();
  if (!loaded) throw std::runtime_error("duckdb load failed");
  const std::string column = state.range(0) == kIntColumn ? "code" : "name";
  for (auto _ : state) {
    std::vector<std::shared_ptr<arrow::RecordBatch>> out;
    benchmark::DoNotOptimize(duckdb_query_as_arrow(duck, "SELECT * FROM t ORDER BY " + column, false, out));
  }
  state.SetLabel(state.range(0) == kIntColumn ? "int64 column" : "text column");
}
BENCHMARK(BM_DuckDbOrderBy)->Arg(kIntColumn)->Arg(kTextColumn)->Iterations(3)->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
