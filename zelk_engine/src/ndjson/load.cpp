// The NDJSON full load: chunks of 8,192 rows of the index, decoded by worker
// threads and appended in file order by the load's own thread, within the
// materialisation budget. The load holds the index slot's read lock from the
// moment it finds the index to its end, so the index cannot be released
// under the workers. A load cancelled by the dataset's release leaves the
// store unfinished: the rows it has are not the whole file.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <variant>

#include <arrow/buffer.h>
#include <fmt/format.h>

#include "ndjson/reader.h"
#include "store/materialize.h"
#include "util/num.h"
#include "util/thread.h"

namespace zelk {

namespace {

constexpr uint64_t kChunkRows = 8192;

void log_text(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stderr); }

void fail(RowStore& store, const std::string& error) {
  log_text(fmt::format("[ndjson] materialization error: {}\n", error));
  store.set_error(fmt::format("NDJSON materialization failed: {}", error));
}

using ChunkResult = std::variant<std::vector<BatchPtr>, std::string>;

// The chunks in flight between the workers and the appending thread. A
// worker takes the next chunk only while it is fewer than `window` chunks
// ahead of the next one to append, so decoded rows waiting for their turn
// stay bounded.
class ChunkQueue {
 public:
  ChunkQueue(uint64_t chunks, uint64_t window) : chunks_(chunks), window_(window) {}

  // The next chunk to decode; none once all are taken or the load stopped.
  std::optional<uint64_t> take() {
    std::unique_lock<std::mutex> g(mu_);
    cv_.wait(g, [&] { return stopped_ || next_take_ >= chunks_ || next_take_ < next_append_ + window_; });
    if (stopped_ || next_take_ >= chunks_) return std::nullopt;
    return next_take_++;
  }
  void put(uint64_t chunk, ChunkResult result) {
    std::lock_guard<std::mutex> g(mu_);
    done_.emplace(chunk, std::move(result));
    cv_.notify_all();
  }
  // The result of the next chunk in file order, waiting for it; none when
  // the load stopped. Checks `cancelled` every few milliseconds.
  std::optional<ChunkResult> next(const CancelFlag& cancelled) {
    std::unique_lock<std::mutex> g(mu_);
    for (;;) {
      if (stopped_) return std::nullopt;
      auto it = done_.find(next_append_);
      if (it != done_.end()) {
        ChunkResult r = std::move(it->second);
        done_.erase(it);
        ++next_append_;
        cv_.notify_all();
        return r;
      }
      if (is_cancelled(cancelled)) return std::nullopt;
      cv_.wait_for(g, std::chrono::milliseconds(5));
    }
  }
  void stop() {
    std::lock_guard<std::mutex> g(mu_);
    stopped_ = true;
    done_.clear();
    cv_.notify_all();
  }
  bool stopped() const {
    std::lock_guard<std::mutex> g(mu_);
    return stopped_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  const uint64_t chunks_;
  const uint64_t window_;
  uint64_t next_take_ = 0;
  uint64_t next_append_ = 0;
  bool stopped_ = false;
  std::map<uint64_t, ChunkResult> done_;
};

uint64_t worker_count(uint64_t chunks, uint64_t asked) {
  if (asked != 0) return std::min(asked, chunks);
  const uint64_t cores = std::max<unsigned>(std::thread::hardware_concurrency(), 1);
  return std::clamp<uint64_t>(std::min(cores, chunks), 1, 16);
}

// The rows of the load: from the first row that starts at or after the
// start byte (the preview ends at a row start, the lines joined to its last
// row being part of that row).
struct LoadRange {
  uint64_t first_row = 0;
  uint64_t rows = 0;  // rows of the index
};

ChunkResult decode_chunk(const RowIndex& index, const SchemaPtr& schema, const LoadRange& range, uint64_t chunk) {
  const uint64_t l = range.first_row + chunk * kChunkRows;
  const uint64_t r = std::min(l + kChunkRows, range.rows);
  auto decoded =
      decode_ndjson_rows(index.body.buffer, index.offsets, l, r, schema, static_cast<int64_t>(kChunkRows));
  if (!decoded.ok()) return decoded.error().message();
  return std::move(decoded).value();
}

// Appends the chunks in order; false when the load ended early (its store
// then says why, unless it was cancelled).
bool append_chunks(const NdjsonLoadJob& job, ChunkQueue& queue, uint64_t chunks) {
  RowStore& store = *job.store;
  const uint64_t budget = materialize_budget_bytes();
  for (uint64_t c = 0; c < chunks; ++c) {
    // A cancelled load leaves the store unfinished rather than report the
    // rows it has as the whole file.
    if (is_cancelled(job.cancel)) return false;
    auto result = queue.next(job.cancel);
    if (!result) return false;
    if (auto* error = std::get_if<std::string>(&*result)) {
      fail(store, *error);
      return false;
    }
    for (const auto& batch : std::get<std::vector<BatchPtr>>(*result)) {
      const uint64_t loaded = store.push_batch_sized(batch, batch_memory_size(*batch));
      // The total is the index's exact count, set when the load began; it
      // only follows the rows held should they ever pass it.
      if (loaded > store.total_rows()) store.set_total_rows(loaded);
    }
    if (store.memory_bytes() > budget) {
      store.set_error(fmt::format("NDJSON materialization budget exceeded ({}MB)", budget / 1048576));
      return false;
    }
  }
  return true;
}

}  // namespace

void materialize_ndjson(const NdjsonLoadJob& job) {
  RowStore& store = *job.store;
  for (;;) {
    {
      auto slot = job.slot->read();
      if (slot->has_value()) {
        const RowIndex& index = **slot;
        const uint64_t rows = index.rows;
        if (rows == 0) {
          store.mark_done();
          return;
        }
        // The preview's rows are in the store already.
        LoadRange range;
        const uint64_t start_byte = std::min<uint64_t>(job.start_byte, index.body.size());
        range.first_row = static_cast<uint64_t>(
            std::lower_bound(index.offsets.begin(), index.offsets.end() - 1, start_byte) - index.offsets.begin());
        range.rows = rows;
        if (range.first_row >= rows) {
          store.mark_done();
          return;
        }
        // The load goes through the index, so the expected total is exact:
        // the store's estimate from the preview gives way to it.
        store.set_total_rows(rows);
        const uint64_t chunks = (rows - range.first_row + kChunkRows - 1) / kChunkRows;
        const uint64_t workers = worker_count(chunks, job.workers);
        ChunkQueue queue(chunks, workers * 2);
        std::vector<std::thread> threads;
        threads.reserve(workers);
        auto work = [&queue, &index, &job, &range] {
          lower_current_thread_to_utility();
          while (auto chunk = queue.take()) {
            if (is_cancelled(job.cancel)) break;
            yield_to_tiles();
            ChunkResult result;
            try {
              result = decode_chunk(index, job.schema, range, *chunk);
            } catch (const std::exception& e) {
              result = std::string(e.what());
            } catch (...) {
              result = std::string("unknown failure decoding JSON");
            }
            // Every chunk taken is answered, or the appending thread would
            // wait for it forever.
            queue.put(*chunk, std::move(result));
          }
        };
        for (uint64_t i = 0; i < workers; ++i) {
          threads.emplace_back([&work] { run_guarded(work, "NDJSON chunk decoder"); });
        }
        const bool complete = append_chunks(job, queue, chunks);
        queue.stop();
        for (auto& t : threads) t.join();
        if (complete) store.mark_done();
        return;
      }
    }
    if (is_cancelled(job.cancel)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace zelk
