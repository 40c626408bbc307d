// Background loads of a CSV file into its row store after the preview: the
// parallel chunk load (workers parse chunks of the mapping, one consumer
// appends them in file order), the sequential load, and the load of gzip
// input. Every route stops at the materialisation budget, stops without a
// word when the dataset is released, and never reports a load complete that
// lost rows.
#include <algorithm>
#include <atomic>
#include <limits>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <arrow/buffer.h>
#include <fmt/format.h>

#include "csv/dialect.h"
#include "csv/reader.h"
#include "csv/scan.h"
#include "store/materialize.h"
#include "types/batch.h"
#include "util/num.h"
#include "util/sync.h"
#include "util/thread.h"

namespace zelk {

namespace {

constexpr int32_t kLoadBlockBytes = 8 << 20;

void set_kind(CsvBackgroundState& state, CsvBackgroundKind kind, std::optional<uint64_t> chunks = std::nullopt) {
  std::lock_guard<std::mutex> g(state.diagnostics_mu);
  state.diagnostics.background_kind = kind;
  if (chunks) state.diagnostics.parallel_chunk_count = *chunks;
}

void record_error(const CsvLoadInputs& in, const std::string& last_error, const std::string& store_error) {
  in.state->set_last_error(last_error);
  in.store->set_error(store_error);
}

void finish(const CsvLoadInputs& in) {
  in.store->set_total_rows(in.store->loaded_rows());
  in.store->mark_done();
}

// The load rules after each append: the total stays ahead of the rows
// loaded, and the budget ends the load. False when the load must stop.
class Appender {
 public:
  explicit Appender(const CsvLoadInputs& in) : in_(in), budget_(materialize_budget_bytes()) {}

  bool append(const std::vector<BatchPtr>& batches) {
    std::vector<BatchPtr> named;
    named.reserve(batches.size());
    for (const auto& b : batches) {
      auto n = with_schema_names(b, in_.schema, {});
      if (!n.ok()) {
        record_error(in_, n.error().message(), n.error().message());
        return false;
      }
      named.push_back(std::move(*n));
    }
    if (named.empty()) return true;
    const uint64_t loaded = in_.store->push_batches(named);
    return after_append(loaded);
  }

  bool append_one(const BatchPtr& batch) { return append(std::vector<BatchPtr>{batch}); }

 private:
  bool after_append(uint64_t loaded) {
    const uint64_t total = in_.store->total_rows();
    if (total < sat_add(loaded, 65536)) {
      in_.store->set_total_rows(std::max(sat_mul(total, 2), sat_add(loaded, 524288)));
    }
    if (in_.store->memory_bytes() > budget_) {
      const std::string text = fmt::format(
          "CSV materialization budget exceeded ({}MB); {} rows loaded (file too large to fully materialize)",
          budget_ / 1048576, loaded);
      record_error(in_, text, text);
      return false;
    }
    return true;
  }

  const CsvLoadInputs& in_;
  uint64_t budget_;
};

std::shared_ptr<arrow::Buffer> body_slice(const CsvBody& body, uint64_t begin, uint64_t end) {
  end = std::min(end, body.size());
  begin = std::min(begin, end);
  return arrow::SliceBuffer(body.buffer, static_cast<int64_t>(begin), static_cast<int64_t>(end - begin));
}

CsvReadSpec load_spec(const CsvLoadInputs& in, bool quoted) {
  CsvReadSpec spec = body_read_spec(in.format, in.schema);
  spec.format.quoted = quoted;
  spec.block_size = kLoadBlockBytes;
  return spec;
}

enum class PartEnd { Done, Stopped, ParseError };

// Parses body[begin, end) in blocks and appends each batch in order.
PartEnd load_range(const CsvLoadInputs& in, Appender& appender, uint64_t begin, uint64_t end, bool quoted,
                   std::string* error) {
  auto stream = CsvBatchStream::over_buffer(body_slice(in.body, begin, end), load_spec(in, quoted));
  if (!stream.ok()) {
    *error = stream.error().message();
    return PartEnd::ParseError;
  }
  for (;;) {
    if (in.state->is_cancelled()) return PartEnd::Stopped;
    auto batch = (*stream)->next();
    if (!batch.ok()) {
      *error = batch.error().message();
      return PartEnd::ParseError;
    }
    if (!*batch) return PartEnd::Done;
    if (!appender.append_one(*batch)) return PartEnd::Stopped;
  }
}

using ChunkResult = std::variant<std::vector<BatchPtr>, std::string>;
struct ChunkMessage {
  size_t index = 0;
  ChunkResult result;
};

void csv_chunk_worker(Channel<ChunkMessage>::Sender tx, size_t index, uint64_t begin, uint64_t end,
                      CsvLoadInputs in, bool quoted, std::shared_ptr<std::atomic<bool>> abort) {
  lower_current_thread_to_utility();
  auto stopped = [&] { return in.state->is_cancelled() || abort->load(std::memory_order_acquire); };
  if (stopped()) return;
  if (begin >= end || begin >= in.body.size()) {
    tx.send(ChunkMessage{index, std::vector<BatchPtr>{}});
    return;
  }
  auto stream = CsvBatchStream::over_buffer(body_slice(in.body, begin, end), load_spec(in, quoted));
  if (!stream.ok()) {
    tx.send(ChunkMessage{index, stream.error().message()});
    return;
  }
  std::vector<BatchPtr> batches;
  for (;;) {
    if (stopped()) return;
    auto batch = (*stream)->next();
    if (!batch.ok()) {
      tx.send(ChunkMessage{index, batch.error().message()});
      return;
    }
    if (!*batch) break;
    batches.push_back(std::move(*batch));
  }
  tx.send(ChunkMessage{index, std::move(batches)});
}

uint64_t parallelism() { return std::thread::hardware_concurrency(); }

}  // namespace

uint64_t csv_chunk_count(uint64_t file_length, uint64_t p) {
  if (file_length >= (512ull << 20)) return p == 0 ? 4 : std::max<uint64_t>(std::min<uint64_t>(p, 16), 4);
  if (file_length >= (128ull << 20)) return p == 0 ? 4 : std::max<uint64_t>(std::min<uint64_t>(p, 8), 4);
  if (file_length >= (32ull << 20)) return p == 0 ? 2 : std::max<uint64_t>(std::min<uint64_t>(p, 4), 2);
  return p == 0 ? 1 : std::min<uint64_t>(p, 2);
}

void load_csv_sequential(const CsvLoadInputs& in, uint64_t start) {
  {
    std::lock_guard<std::mutex> g(in.state->diagnostics_mu);
    in.state->diagnostics.background_kind = CsvBackgroundKind::SeekSequential;
    if (!in.state->diagnostics.fell_back_to_sequential) in.state->diagnostics.parallel_chunk_count = 0;
  }
  Appender appender(in);
  std::string error;
  // The parser tracks quotes here whatever the probe said: a line feed inside
  // quotes past the probe's window must not split a row.
  switch (load_range(in, appender, start, in.body.size(), true, &error)) {
    case PartEnd::Done: finish(in); return;
    case PartEnd::Stopped: return;
    case PartEnd::ParseError:
      record_error(in, error,
                   fmt::format("CSV background load had errors; {} rows loaded (data may be partial)",
                               in.store->loaded_rows()));
      return;
  }
}

void load_csv_background(const CsvLoadInputs& in, uint64_t start, bool quoted, CsvHeadTuning tuning) {
  const std::string_view body = in.body.view();
  const uint64_t len = body.size();
  if (start >= len) {
    finish(in);
    return;
  }
  Appender appender(in);

  // A large rest starts with a head read in order, so that the rows right
  // after the preview arrive early. A head that fails to parse hands the
  // rest to the sequential load from its start, like a chunk that fails.
  if (len - start > tuning.head_threshold) {
    const uint64_t head_end = row_boundary_at_or_after(body, start + tuning.head_bytes, start, quoted);
    if (head_end >= len) {
      // One row runs from the mark to the end: read it all in order.
      load_csv_sequential(in, start);
      return;
    }
    std::string error;
    const uint64_t before = in.store->loaded_rows();
    switch (load_range(in, appender, start, head_end, quoted, &error)) {
      case PartEnd::Done: break;
      case PartEnd::Stopped: return;
      case PartEnd::ParseError: {
        {
          std::lock_guard<std::mutex> g(in.state->diagnostics_mu);
          in.state->diagnostics.fell_back_to_sequential = true;
        }
        // The rows the head appended before its error stay; the sequential
        // load goes on right after them.
        const uint64_t appended = in.store->loaded_rows() - before;
        load_csv_sequential(in, offset_after_rows(body, start, appended, true));
        return;
      }
    }
    start = head_end;
  }
  if (start >= len) {
    finish(in);
    return;
  }

  const uint64_t n = csv_chunk_count(in.file_length, parallelism());
  if (n < 2) {
    load_csv_sequential(in, start);
    return;
  }
  set_kind(*in.state, quoted ? CsvBackgroundKind::ParallelQuoteAware : CsvBackgroundKind::ParallelChunks, n);

  std::vector<uint64_t> b(n + 1);
  b[0] = start;
  b[n] = len;
  const uint64_t step = std::max<uint64_t>((len - start) / n, 1);
  for (uint64_t i = 1; i < n; ++i) {
    const uint64_t mark = std::min(len, sat_add(start, sat_mul(step, i)));
    b[i] = row_boundary_at_or_after(body, mark, b[i - 1], quoted);
  }
  for (uint64_t i = 1; i <= n; ++i) b[i] = std::max(b[i], b[i - 1]);

  auto [tx, rx] = Channel<ChunkMessage>::make();
  auto abort = std::make_shared<std::atomic<bool>>(false);
  for (uint64_t i = 0; i < n; ++i) {
    spawn_background([tx, i, begin = b[i], end = b[i + 1], in, quoted, abort] {
      csv_chunk_worker(tx, static_cast<size_t>(i), begin, end, in, quoted, abort);
    });
  }
  { auto drop = std::move(tx); }

  std::vector<std::optional<ChunkResult>> slots(n);
  size_t next = 0;
  while (auto msg = rx.recv()) {
    slots[msg->index] = std::move(msg->result);
    while (next < n && slots[next].has_value()) {
      if (auto* err = std::get_if<std::string>(&*slots[next])) {
        (void)err;  // the chunk's own error is not reported: the sequential read reports its own
        abort->store(true);
        {
          std::lock_guard<std::mutex> g(in.state->diagnostics_mu);
          in.state->diagnostics.fell_back_to_sequential = true;
        }
        slots.clear();
        load_csv_sequential(in, b[next]);
        return;
      }
      auto& batches = std::get<std::vector<BatchPtr>>(*slots[next]);
      const bool go_on = appender.append(batches);
      slots[next].reset();
      slots[next] = ChunkResult(std::vector<BatchPtr>{});
      ++next;
      if (!go_on) {
        abort->store(true);
        return;
      }
    }
    if (in.state->is_cancelled()) return;
  }
  if (in.state->is_cancelled()) return;
  if (next < n) {
    // Workers ended without answering for every chunk (they saw the abort
    // flag): the load is not complete.
    record_error(in, "CSV background load stopped early",
                 fmt::format("CSV background load had errors; {} rows loaded (data may be partial)",
                             in.store->loaded_rows()));
    return;
  }
  finish(in);
}

void load_csv_background_thread(CsvLoadInputs in, uint64_t preview_end, bool allow_parallel) {
  if (preview_end >= in.body.size()) {
    finish(in);
    return;
  }
  if (in.state->is_cancelled()) return;
  if (allow_parallel) {
    const bool quoted = csv_has_quoted_newline(in.body.view().substr(preview_end));
    {
      std::lock_guard<std::mutex> g(in.state->diagnostics_mu);
      in.state->diagnostics.quoted_newline = quoted;
    }
    load_csv_background(in, preview_end, quoted);
  } else {
    load_csv_sequential(in, preview_end);
  }
}

void load_csv_full_thread(CsvLoadInputs in, uint64_t preview_end, bool allow_parallel) {
  if (in.state->is_cancelled()) return;
  if (preview_end >= in.body.size()) {
    finish(in);
    return;
  }
  if (allow_parallel) {
    load_csv_background(in, preview_end, true);
  } else {
    load_csv_sequential(in, preview_end);
  }
}

void materialize_csv_streaming(CsvLoadInputs in, uint64_t skip_bytes, uint64_t skip_rows) {
  auto stream = open_gzip(in.path);
  if (!stream.ok()) {
    record_error(in, "gzip open failed", "gzip open failed");
    return;
  }
  if (skip_bytes > 0) {
    auto st = (*stream)->Advance(static_cast<int64_t>(skip_bytes));
    if (!st.ok()) {
      record_error(in, st.ToString(), st.ToString());
      return;
    }
  }
  auto reader = CsvBatchStream::over_stream(*stream, load_spec(in, true));
  if (!reader.ok()) {
    record_error(in, reader.error().message(), reader.error().message());
    return;
  }
  Appender appender(in);
  uint64_t to_skip = skip_rows;
  for (;;) {
    if (in.state->is_cancelled()) return;
    auto batch = (*reader)->next();
    if (!batch.ok()) {
      record_error(in, batch.error().message(), batch.error().message());
      return;
    }
    if (!*batch) break;
    BatchPtr b = *batch;
    if (to_skip > 0) {
      const uint64_t rows = static_cast<uint64_t>(b->num_rows());
      const uint64_t cut = std::min(rows, to_skip);
      to_skip -= cut;
      if (cut == rows) continue;
      b = b->Slice(static_cast<int64_t>(cut));
    }
    if (!appender.append_one(b)) return;
  }
  finish(in);
}

}  // namespace zelk
