// Background loads of a CSV file into its row store after the preview: the
// parallel chunk load (workers parse chunks of the mapping, one consumer
// appends them in file order), the sequential load, and the load of gzip
// input. Every route stops at the materialisation budget, stops without a
// word when the dataset is released, and never reports a load complete that
// lost rows.
#include <algorithm>
#include <atomic>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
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
    yield_to_tiles();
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
  uint64_t begin = 0;
  ChunkResult result;
};

// Hands out the chunks of [start, body end) in file order, each cut at a row
// boundary when it is handed out, so that no worker waits for a scan of the
// whole body before it starts.
class ChunkPlan {
 public:
  struct Chunk {
    size_t index;
    uint64_t begin, end;
  };
  ChunkPlan(std::string_view body, uint64_t start, uint64_t chunk_bytes, CsvRowRule rule)
      : body_(body), next_(start), chunk_bytes_(std::max<uint64_t>(chunk_bytes, 1)), rule_(rule) {}

  std::optional<Chunk> next() {
    std::lock_guard<std::mutex> g(mu_);
    const uint64_t len = body_.size();
    if (next_ >= len) return std::nullopt;
    const uint64_t begin = next_;
    // A short rest goes with the chunk before it.
    uint64_t end = len - begin <= chunk_bytes_ + chunk_bytes_ / 2
                       ? len
                       : row_boundary_at_or_after(body_, begin + chunk_bytes_, begin, rule_);
    end = std::max(end, begin + 1);
    next_ = end;
    return Chunk{count_++, begin, std::min(end, len)};
  }
  // Chunks handed out so far (all of them once `next` answered none).
  size_t count() const {
    std::lock_guard<std::mutex> g(mu_);
    return count_;
  }
  bool exhausted() const {
    std::lock_guard<std::mutex> g(mu_);
    return next_ >= body_.size();
  }

 private:
  mutable std::mutex mu_;
  std::string_view body_;
  uint64_t next_;
  size_t count_ = 0;
  uint64_t chunk_bytes_;
  CsvRowRule rule_;
};

void csv_chunk_worker(Channel<ChunkMessage>::Sender tx, std::shared_ptr<ChunkPlan> plan, CsvLoadInputs in,
                      bool quoted, std::shared_ptr<std::atomic<bool>> abort) {
  lower_current_thread_to_utility();
  auto stopped = [&] { return in.state->is_cancelled() || abort->load(std::memory_order_acquire); };
  while (!stopped()) {
    const auto chunk = plan->next();
    if (!chunk) return;
    // Chunks of the plain route are cut at any line feed. One that ends
    // inside a quoted field (a line feed in quotes past the open's probe)
    // was cut wrong: the rest is read in order with quote tracking.
    if (!quoted && !ends_outside_quotes(in.body.view(), chunk->begin, chunk->end, in.format.delimiter)) {
      tx.send(ChunkMessage{chunk->index, chunk->begin, std::string("chunk ends inside a quoted field")});
      return;
    }
    auto stream = CsvBatchStream::over_buffer(body_slice(in.body, chunk->begin, chunk->end), load_spec(in, quoted));
    if (!stream.ok()) {
      tx.send(ChunkMessage{chunk->index, chunk->begin, stream.error().message()});
      return;
    }
    std::vector<BatchPtr> batches;
    bool failed = false;
    for (;;) {
      if (stopped()) return;
      yield_to_tiles();
      auto batch = (*stream)->next();
      if (!batch.ok()) {
        tx.send(ChunkMessage{chunk->index, chunk->begin, batch.error().message()});
        failed = true;
        break;
      }
      if (!*batch) break;
      batches.push_back(std::move(*batch));
    }
    // After a failed chunk the rest of the file is read in order by the
    // consumer; this worker takes no more.
    if (failed) return;
    tx.send(ChunkMessage{chunk->index, chunk->begin, std::move(batches)});
  }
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

void load_csv_background(const CsvLoadInputs& in, uint64_t start, bool quoted, CsvChunkTuning tuning) {
  const std::string_view body = in.body.view();
  const uint64_t len = body.size();
  if (start >= len) {
    finish(in);
    return;
  }
  // Every core parses once the file is worth it (from 32 MiB); smaller files
  // take the chunk count of their size.
  uint64_t workers = tuning.workers;
  if (workers == 0) {
    const uint64_t cores = parallelism();
    workers = csv_chunk_count(in.file_length, cores);
    if (in.file_length >= (32ull << 20) && cores > 0) workers = std::max(workers, std::min<uint64_t>(cores, 16));
  }
  if (workers < 2) {
    load_csv_sequential(in, start);
    return;
  }
  // Chunks several times smaller than a worker's share: the first rows after
  // the preview arrive after one small chunk, and workers that finish early
  // take more instead of waiting for the slowest.
  const uint64_t rest = len - start;
  const uint64_t chunk_bytes =
      tuning.chunk_bytes != 0 ? tuning.chunk_bytes
                              : std::clamp<uint64_t>(rest / (workers * 4), 4ull << 20, 64ull << 20);
  set_kind(*in.state, quoted ? CsvBackgroundKind::ParallelQuoteAware : CsvBackgroundKind::ParallelChunks, workers);

  auto plan = std::make_shared<ChunkPlan>(body, start, chunk_bytes, CsvRowRule{quoted, in.format.delimiter});
  auto [tx, rx] = Channel<ChunkMessage>::make();
  auto abort = std::make_shared<std::atomic<bool>>(false);
  for (uint64_t i = 0; i < workers; ++i) {
    spawn_background([tx, plan, in, quoted, abort] { csv_chunk_worker(tx, plan, in, quoted, abort); });
  }
  { auto drop = std::move(tx); }

  Appender appender(in);
  std::map<size_t, ChunkMessage> waiting;
  size_t next = 0;
  while (auto msg = rx.recv()) {
    const size_t index = msg->index;
    waiting.emplace(index, std::move(*msg));
    for (auto it = waiting.find(next); it != waiting.end(); it = waiting.find(next)) {
      ChunkMessage m = std::move(it->second);
      waiting.erase(it);
      if (std::holds_alternative<std::string>(m.result)) {
        // The chunk's own error is not reported: the sequential read from the
        // chunk's start reports its own, or reads on where the chunk could not.
        abort->store(true);
        {
          std::lock_guard<std::mutex> g(in.state->diagnostics_mu);
          in.state->diagnostics.fell_back_to_sequential = true;
        }
        waiting.clear();
        load_csv_sequential(in, m.begin);
        return;
      }
      const bool go_on = appender.append(std::get<std::vector<BatchPtr>>(m.result));
      ++next;
      if (!go_on) {
        abort->store(true);
        return;
      }
    }
    if (in.state->is_cancelled()) return;
  }
  if (in.state->is_cancelled()) return;
  if (!plan->exhausted() || next != plan->count()) {
    // Workers ended without answering for every chunk: the load is not
    // complete, and says so.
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
    const bool quoted = csv_has_quoted_record_terminator(in.body.view().substr(preview_end), in.format.delimiter);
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
