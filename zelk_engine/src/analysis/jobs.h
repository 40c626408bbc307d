// Filter jobs: the engine's `apply_filter` starts one on its own thread,
// which finds the matching rows of the open dataset and publishes them as
// the filter state's view. Also the parts that the text search shares: the
// bounded worker pool over stored batches, the assembly of a view from the
// per-batch results and the publish of a job's outcome.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "analysis/filter.h"
#include "util/sync.h"
#include "zelk/engine.h"
#include "zelk/result.h"

namespace zelk {

struct EngineState;

// The most rows a filter or search query against a source returns.
inline constexpr uint64_t kFilterRowLimit = 100000;

// How long a job waits for the dataset's full load.
inline constexpr uint64_t kFilterStoreWaitSecs = 30;

// The body of one filter job: the matching rows of the open dataset.
Result<FilteredView> run_filter_job(const Engine& engine, const FilterSpec& spec, const CancelFlag& cancel);

// Runs `work` over every batch on a bounded pool of worker threads (at most
// one per core, the calling thread among them) and answers the results in
// batch order. A worker that throws fails its batch with a text naming
// `what`; after a failure, later batches may be skipped (their results are
// dropped anyway).
using BatchWork = std::function<Result<BatchPtr>(const BatchPtr&)>;
std::vector<Result<BatchPtr>> run_batch_pool(const std::vector<BatchPtr>& batches, const BatchWork& work,
                                             const char* what);

// Stored batches cut (without copying) into slices of at most
// `kWorkerSliceRows` rows, so that the pool's workers share the work evenly.
inline constexpr int64_t kWorkerSliceRows = 65536;
std::vector<BatchPtr> slice_for_workers(const std::vector<BatchPtr>& batches);

// The view of per-batch results, in batch order: matching batches appended
// with running offsets, empty results skipped, the first error in batch
// order the answer.
Result<FilteredView> assemble_view(FilterSpec spec, SchemaPtr schema, std::vector<Result<BatchPtr>> results);

// The in-memory dataset's stored batches once its full load has ended,
// with the store's schema; `verb` ("filtering", "searching") names the
// operation in the errors of kinds that are not supported yet.
struct StoredRows {
  SchemaPtr schema;
  std::vector<BatchPtr> batches;
};
Result<StoredRows> stored_rows_for_job(const Dataset& dataset, const char* verb);

// What a filter or search thread does once its job has returned: publishes
// the view or the error unless the job's flag is set, as one step against
// a newer begin or clear. `outcome` none: the job ended abnormally, and
// `abnormal_text` is published.
void publish_job_outcome(EngineState& state, const CancelFlag& flag,
                         std::optional<Result<FilteredView>> outcome, const char* abnormal_text);

// Test hooks: called by a job's thread after it found its flag unset and
// before its publish (a clear injected there must still win), and by a
// pool worker before each batch (with the batch index; it may throw).
void set_filter_publish_hook(std::function<void()> hook);
void set_filter_worker_hook(std::function<void(size_t)> hook);

// Resets the sort because the rows under it change: a new sort generation,
// the state idle, the cached permutations dropped, the view revision up.
void reset_sort_for_new_rows(EngineState& state);

}  // namespace zelk
