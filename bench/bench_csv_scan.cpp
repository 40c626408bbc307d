// Throughput of the CSV row scans over a generated body held in memory
// (about 1 GB, ZELK_BENCH_CSV_MB to change it): the plain row index as the
// open builds it (split over threads from 4 MiB on, noting where the last
// quote lies) and without the quote note, one worker's plain scan on one
// thread, the quote-aware index in one pass and split over threads, row
// counting in both modes and the quoted-newline and quoted-terminator probes
// over their 16 MiB window, each with every byte-search kernel set the CPU has (the first
// argument: 0 portable, 1 SSE2, 2 AVX2). Rows average about 80 bytes in 8
// fields, a quarter of them quoted with commas and doubled quotes inside (no
// quoted line feed, so both indexes find the same rows). The "stray" cases
// scan a body of the same size in which one row in four also holds an inch
// mark (a quote inside an unquoted field, which the quote-aware scans read
// quote by quote).
//
// Run: cmake --build <build> --target bench_csv_scan && <build>/bench/bench_csv_scan
// Figures are bytes per second of body scanned (bytes_per_second).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "csv/byte_blocks.h"
#include "csv/dialect.h"
#include "csv/scan.h"

namespace {

using zelk::csv_blocks::KernelSet;

// Every case runs once per byte-search kernel set (the argument: 0 portable,
// 1 SSE2, 2 AVX2); a set this CPU cannot run is skipped.
class KernelScope {
 public:
  explicit KernelScope(benchmark::State& state) {
    const auto set = static_cast<KernelSet>(state.range(0));
    ok_ = zelk::csv_blocks::kernel_set_available(set);
    if (!ok_) {
      state.SkipWithError("kernel set not available on this CPU");
      return;
    }
    before_ = zelk::csv_blocks::use_kernel_set(set);
    label_ = zelk::csv_blocks::kernels().name;
  }
  ~KernelScope() {
    if (ok_) zelk::csv_blocks::use_kernel_set(before_);
  }
  KernelScope(const KernelScope&) = delete;
  KernelScope& operator=(const KernelScope&) = delete;
  bool ok() const { return ok_; }
  const std::string& label() const { return label_; }

 private:
  bool ok_ = false;
  KernelSet before_ = KernelSet::kPortable;
  std::string label_;
};

void kernel_sets(benchmark::internal::Benchmark* b) {
  b->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
}

size_t body_bytes() {
  const char* mb = std::getenv("ZELK_BENCH_CSV_MB");
  const long v = mb != nullptr ? std::strtol(mb, nullptr, 10) : 0;
  return (v > 0 ? static_cast<size_t>(v) : size_t{1024}) * 1024 * 1024;
}

// A pool of distinct rows, then the body as random picks from it: quick to
// make whatever the size, and the row lengths vary from row to row. With
// `inch_marks`, one row in four holds a quote inside an unquoted field.
std::string make_body(bool inch_marks) {
  std::mt19937_64 rng(42);
  std::vector<std::string> pool(8192);
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789 .-";
  for (auto& row : pool) {
    for (int f = 0; f < 8; ++f) {
      if (f > 0) row += ',';
      const size_t len = 2 + rng() % 15;
      const bool quoted = rng() % 4 == 0;
      if (quoted) row += '"';
      for (size_t i = 0; i < len; ++i) {
        const uint64_t r = rng() % 40;
        if (quoted && r == 0) {
          row += "\"\"";
        } else if (quoted && r == 1) {
          row += ',';
        } else {
          row += kLetters[rng() % (sizeof(kLetters) - 1)];
        }
      }
      if (quoted) row += '"';
    }
    if (inch_marks && rng() % 4 == 0) row += ",12\" pipe";
    row += rng() % 8 == 0 ? "\r\n" : "\n";
  }
  const size_t target = body_bytes();
  std::string out;
  out.reserve(target + 256);
  while (out.size() < target) out += pool[rng() % pool.size()];
  return out;
}

const std::string& body() {
  static const std::string text = make_body(false);
  return text;
}

const std::string& stray_body() {
  static const std::string text = make_body(true);
  return text;
}

void finish(benchmark::State& state, uint64_t rows) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body().size()));
  state.counters["rows"] = static_cast<double>(rows);
}

const std::string& body_of(benchmark::State& state) { return state.range(1) != 0 ? stray_body() : body(); }

// Kernel set by body (0 the body, 1 the one with inch marks).
void kernel_sets_by_body(benchmark::internal::Benchmark* b) {
  b->ArgsProduct({{0, 1, 2}, {0, 1}})->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)
      ->ReportAggregatesOnly(true);
}

const char* body_label(benchmark::State& state) { return state.range(1) != 0 ? " stray" : ""; }

void BM_CsvPlainIndex(benchmark::State& state) {
  const std::string_view b = body();
  KernelScope scope(state);
  if (!scope.ok()) return;
  state.SetLabel(scope.label());
  uint64_t rows = 0;
  for (auto _ : state) {
    const auto offsets = zelk::build_csv_row_index_parallel(b, 0);
    rows = offsets.size() - 1;
    benchmark::DoNotOptimize(offsets.data());
  }
  finish(state, rows);
}
BENCHMARK(BM_CsvPlainIndex)->Apply(kernel_sets);

void BM_CsvPlainIndexNotingQuotes(benchmark::State& state) {
  const std::string_view b = body();
  KernelScope scope(state);
  if (!scope.ok()) return;
  state.SetLabel(scope.label());
  uint64_t rows = 0;
  for (auto _ : state) {
    const auto index = zelk::build_csv_row_index_noting_quotes(b, 0);
    rows = index.offsets.size() - 1;
    benchmark::DoNotOptimize(index.offsets.data());
  }
  finish(state, rows);
}
BENCHMARK(BM_CsvPlainIndexNotingQuotes)->Apply(kernel_sets);

void BM_CsvPlainIndexOneThread(benchmark::State& state) {
  const std::string_view b = body();
  KernelScope scope(state);
  if (!scope.ok()) return;
  state.SetLabel(scope.label());
  uint64_t rows = 0;
  for (auto _ : state) {
    const auto offsets = zelk::scan_chunk_line_offsets(b, 0, b.size());
    rows = offsets.size() + 1;
    benchmark::DoNotOptimize(offsets.data());
  }
  finish(state, rows);
}
BENCHMARK(BM_CsvPlainIndexOneThread)->Apply(kernel_sets);

void BM_CsvQuoteAwareIndex(benchmark::State& state) {
  const std::string_view b = body_of(state);
  KernelScope scope(state);
  if (!scope.ok()) return;
  state.SetLabel(scope.label() + body_label(state));
  uint64_t rows = 0;
  for (auto _ : state) {
    const auto offsets = zelk::index_csv_chunk(b, 0, ',');
    rows = offsets.size() - 1;
    benchmark::DoNotOptimize(offsets.data());
  }
  finish(state, rows);
}
BENCHMARK(BM_CsvQuoteAwareIndex)->Apply(kernel_sets_by_body);

void BM_CsvQuoteAwareIndexParallel(benchmark::State& state) {
  const std::string_view b = body_of(state);
  KernelScope scope(state);
  if (!scope.ok()) return;
  state.SetLabel(scope.label() + body_label(state));
  uint64_t rows = 0;
  for (auto _ : state) {
    const auto offsets = zelk::build_csv_row_index_quoted(b, 0, ',');
    rows = offsets.size() - 1;
    benchmark::DoNotOptimize(offsets.data());
  }
  finish(state, rows);
}
BENCHMARK(BM_CsvQuoteAwareIndexParallel)->Apply(kernel_sets_by_body);

void BM_CsvCountRows(benchmark::State& state) {
  const std::string_view b = body();
  KernelScope scope(state);
  if (!scope.ok()) return;
  const bool quoted = state.range(1) != 0;
  uint64_t rows = 0;
  for (auto _ : state) {
    rows = zelk::count_rows(b, 0, b.size(), zelk::CsvRowRule{quoted, ','});
    benchmark::DoNotOptimize(rows);
  }
  finish(state, rows);
  state.SetLabel(scope.label() + (quoted ? " quote-aware" : " plain"));
}
BENCHMARK(BM_CsvCountRows)->ArgsProduct({{0, 1, 2}, {0, 1}})->Unit(benchmark::kMillisecond)->UseRealTime()
    ->Repetitions(5)->ReportAggregatesOnly(true);

void BM_CsvQuotedNewlineProbe(benchmark::State& state) {
  const std::string_view b = body();
  KernelScope scope(state);
  if (!scope.ok()) return;
  state.SetLabel(scope.label());
  if (b.size() < zelk::kCsvQuoteProbeBytes) throw std::runtime_error("body shorter than the probe window");
  for (auto _ : state) {
    const bool found = zelk::csv_has_quoted_newline(b, ',');
    if (found) throw std::runtime_error("the generated body holds no quoted line feed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(zelk::kCsvQuoteProbeBytes));
}
BENCHMARK(BM_CsvQuotedNewlineProbe)->Apply(kernel_sets);

// The probe the open runs: any record terminator inside a quoted field.
void BM_CsvQuotedTerminatorProbe(benchmark::State& state) {
  const std::string_view b = body();
  KernelScope scope(state);
  if (!scope.ok()) return;
  state.SetLabel(scope.label());
  if (b.size() < zelk::kCsvQuoteProbeBytes) throw std::runtime_error("body shorter than the probe window");
  for (auto _ : state) {
    const bool found = zelk::csv_has_quoted_record_terminator(b, ',');
    if (found) throw std::runtime_error("the generated body holds no quoted terminator");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(zelk::kCsvQuoteProbeBytes));
}
BENCHMARK(BM_CsvQuotedTerminatorProbe)->Apply(kernel_sets);

}  // namespace

BENCHMARK_MAIN();
