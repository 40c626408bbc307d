// The engine's sort operations: requests and the state table's moves, and
// the in-memory sort job that builds a sorted view in the background.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "engine/state.h"
#include "csv/reader.h"
#include "parquet/reader.h"
#include "sort/oversized.h"
#include "sort/sort.h"
#include "sort/sqlite_copy.h"
#include "sqlite/reader.h"
#include "store/materialize.h"
#include "store/row_store.h"
#include "util/mmap.h"
#include "util/num.h"
#include "util/thread.h"
#include "zelk/engine.h"

namespace zelk {

namespace {

uint64_t mb(uint64_t bytes) { return bytes >> 20; }

std::string with_elapsed(const std::string& text, std::chrono::steady_clock::time_point start) {
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  char buf[64];
  std::snprintf(buf, sizeof buf, " (%.1fms)", ms);
  return text + buf;
}

// Whether `need` more bytes fit the budget beside the base's rows and the
// cached permutations (dropped first when they are in the way).
Status reserve_sort_memory(EngineState& st, const SortBase& base, uint64_t epoch, uint64_t need) {
  // What the sort's rows hold already, with the cached permutations; those
  // can be computed again, so they go first when the room is short.
  const uint64_t budget = materialize_budget_bytes();
  const auto fits = [&] { return sat_add(sat_add(base.bytes, st.sorted_views.permutation_bytes()), need) <= budget; };
  if (fits()) return ok_status();
  if (st.sorted_views.epoch() == epoch) st.sorted_views.drop_permutations();
  if (fits()) return ok_status();
  return Error("not enough memory to sort: " + std::to_string(mb(need)) + "MB needed on top of the " +
               std::to_string(mb(base.bytes)) + "MB of rows held, over the " + std::to_string(mb(budget)) +
               "MB budget");
}

// Cancels the running sort job's flag and puts a fresh one in its place.
CancelFlag replace_sort_cancel(EngineState& st) {
  CancelFlag fresh = make_cancel_flag();
  CancelFlag previous;
  {
    auto slot = st.sort_cancel.write();
    previous = std::move(*slot);
    *slot = fresh;
  }
  cancel(previous);
  return fresh;
}

// The in-memory sort job's body. `epoch` is the sorted-view cache's epoch
// when the job was requested.
void sort_job_main(EngineState& st, const DatasetPtr& ds, uint64_t generation, uint64_t epoch,
                   const CancelFlag& job_cancel, uint64_t column, SortOrder order) {
  const auto start = std::chrono::steady_clock::now();
  // The job stops at its next check when it is cancelled (a newer job,
  // clear, shutdown), when its dataset is released, or when it was
  // overtaken by a newer request or open.
  const auto stopped = [&] {
    return is_cancelled(job_cancel) || (ds != nullptr && ds->cancelled()) ||
           st.sort_generation.load(std::memory_order_acquire) != generation || st.sorted_views.epoch() != epoch;
  };

  // Runs the job's steps; any error ends the job with its text.
  const auto run = [&]() -> Result<SortedView> {
    if (!ds) return Error("no dataset loaded");
    if (stopped()) return Error("sort cancelled");
    if (ds->file_changed()) return file_changed_error();
    std::shared_ptr<const SortBase> base = st.sorted_views.base();
    if (!base) {
      if (auto filtered = st.filter.current_view()) {
        base = make_base(filtered->schema, filtered->batches, filtered->offsets, filtered->total_rows);
      } else {
        const RowStorePtr store = ds->store();
        const auto deadline = start + std::chrono::seconds(60);
        for (;;) {
          if (store->is_done()) {
            // A load that failed, was refused or was cancelled holds only
            // part of the rows: sorting those would show a wrong order as
            // if it were the whole file.
            if (store->has_error()) return Error(store->error_text().value_or("store background load failed"));
            StoreSnapshot snap;
            ZELK_TRY_ASSIGN(snap, store->snapshot());
            base = make_base(store->schema(), std::move(snap.batches), std::move(snap.row_offsets),
                             snap.loaded_rows);
            break;
          }
          if (store->has_error()) return Error("store background load failed");
          if (std::chrono::steady_clock::now() >= deadline) {
            return Error("timed out waiting for store materialization (60s)");
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          if (stopped()) return Error("sort cancelled");
        }
      }
      // Checked and stored in one step: a job of an earlier open must not
      // leave that file's rows in the cache of the file open now.
      if (!st.sorted_views.set_base_if_current(epoch, base)) return Error("sort cancelled");
    }
    if (column >= static_cast<uint64_t>(base->schema->num_fields())) return Error("sort col out of range");
    if (stopped()) return Error("sort cancelled");
    Permutation p = st.sorted_views.lookup(column, order);
    if (!p) {
      if (Permutation q = st.sorted_views.lookup(column, opposite(order))) {
        ZELK_TRY(reserve_sort_memory(st, *base, epoch, sat_mul(q->size(), sizeof(uint32_t))));
        p = reversed_permutation(*q);
      } else {
        const int k = static_cast<int>(column);
        ZELK_TRY(reserve_sort_memory(
            st, *base, epoch,
            sat_add(key_copy_bytes(*base, k), sort_working_bytes(*base->schema->field(k)->type(), base->rows))));
        std::shared_ptr<arrow::Array> key;
        ZELK_TRY_ASSIGN(key, key_column(*base, k));
        if (stopped()) return Error("sort cancelled");
        if (ds->file_changed()) return file_changed_error();
        ZELK_TRY_ASSIGN(p, compute_permutation(*key, order, job_cancel));
      }
      if (stopped()) return Error("sort cancelled");
      if (!st.sorted_views.insert_if_current(epoch, column, order, p)) return Error("sort cancelled");
    }
    if (ds->file_changed()) return file_changed_error();
    return SortedView{p, base, column, order};
  };

  std::optional<Result<SortedView>> outcome;
  bool panicked = false;
  try {
    outcome.emplace(run());
  } catch (...) {
    panicked = true;
  }

  bool published_ready = false;
  {
    auto state = st.sort_state.write();
    const auto gen = state_generation(*state);
    if (!gen || *gen != generation || st.sorted_views.epoch() != epoch) return;
    if (!panicked && outcome->ok()) {
      *state = SortReady{generation, std::move(*outcome).value()};
      published_ready = true;
    } else {
      const std::string message =
          panicked ? std::string("sort thread panicked") : with_elapsed(outcome->error().message(), start);
      *state = SortFailed{message, SortSpec{column, order}, shown_view(*state), generation};
    }
  }
  if (published_ready) st.view_revision.fetch_add(1);
}

// The sort of an oversized SQLite table: shown at once, its tiles live
// ordered queries against the table (engine/tile.cpp); no rows are loaded.
// The sorted copy of the table is then written in the background and
// replaces the live queries once it is installed.
Status sqlite_sort_route(const std::shared_ptr<EngineState>& shared, const SqliteDataset& ds, uint64_t column,
                         SortOrder order, const CancelFlag& job_cancel) {
  EngineState& st = *shared;
  const uint64_t rows = ds.rows->load(std::memory_order_acquire);
  uint64_t generation = 0;
  uint64_t epoch = 0;
  {
    auto base = std::make_shared<SortBase>();
    base->schema = arrow::schema(arrow::FieldVector{});
    base->rows = rows;
    auto state = st.sort_state.write();
    generation = st.sort_generation.fetch_add(1) + 1;
    epoch = st.sorted_views.epoch();
    // Emptied under the state's lock: a copy of an earlier sort that
    // installs between the two would otherwise stay in the slot under the
    // new state and answer its tiles.
    *st.sorted_fetch.write() = nullptr;
    *state = SortReady{generation, SortedView{std::make_shared<const std::vector<uint32_t>>(), std::move(base),
                                              column, order}};
  }
  st.view_revision.fetch_add(1);
  if (!oversized_sorted_cache_enabled()) return ok_status();
  SqliteCopyJob job;
  job.database = ds.path;
  job.table = ds.table;
  job.columns = ds.columns;
  job.kinds = ds.kinds;
  job.schema = ds.schema;
  job.order_key = ds.order_key;
  job.column = column;
  job.order = order;
  job.cancel = job_cancel;
  job.dataset_cancel = ds.cancel;
  job.generation = generation;
  job.target.keep_alive = shared;
  job.target.sort_state = &st.sort_state;
  job.target.sorted_fetch = &st.sorted_fetch;
  job.target.view_revision = &st.view_revision;
  job.target.views = &st.sorted_views;
  job.target.epoch = epoch;
  spawn_background([job = std::move(job)] { build_sqlite_sorted_cache(job); });
  return ok_status();
}

}  // namespace

SortStatus Engine::sort_status() const { return public_status(*state_->sort_state.read()); }

uint64_t Engine::sort_view_revision() const { return state_->view_revision.load(std::memory_order_acquire); }

uint64_t Engine::sort_generation() const { return state_->sort_generation.load(std::memory_order_acquire); }

Status Engine::request_sort(uint64_t column, SortOrder order) {
  const DatasetPtr ds = dataset();
  if (!ds) return Error("no dataset loaded");
  // A filter's view (at most its row limit, in memory) is what the grid
  // shows: a sort then orders that view in memory whatever the file's size,
  // never the whole file behind it.
  if (ds->oversized() && !state_->filter.current_view()) {
    // SQLite answers at once through live ordered SQLite queries; every
    // other oversized kind counts through DuckDB and then writes a sorted
    // copy.
    if (const auto sqlite = ds->as<SqliteDataset>()) {
      const CancelFlag job_cancel = replace_sort_cancel(*state_);
      return sqlite_sort_route(std::shared_ptr<EngineState>(shared_from_this(), state_.get()), *sqlite, column,
                               order, job_cancel);
    }
    if (auto source = oversized_source(*ds)) return request_sort_oversized(ds, std::move(*source), column, order);
  }
  return request_sort_in_memory(ds, column, order);
}

std::optional<OversizedSource> Engine::oversized_source(const Dataset& ds) const {
  const auto src = query_source();
  if (!src) return std::nullopt;
  if (auto pq = ds.as<ParquetDataset>(); pq && src->second == FileFormat::Parquet) {
    return oversized_source_of_parquet(*pq);
  }
  if (auto csv = ds.as<CsvDataset>(); csv && src->second == FileFormat::Csv) return oversized_source_of_csv(*csv);
  return oversized_source_plain(src->first, src->second, ds.schema());
}

// The count route: `Building` over the view shown now, the slot emptied,
// and the count job started; tiles keep the shown view until it publishes.
Status Engine::request_sort_oversized(const DatasetPtr& ds, OversizedSource source, uint64_t column,
                                      SortOrder order) {
  EngineState& st = *state_;
  OversizedSortJob job;
  job.dataset_released = [weak = std::weak_ptr<const Dataset>(ds)] {
    const DatasetPtr held = weak.lock();
    return !held || held->cancelled();
  };
  job.source = std::move(source);
  job.column = column;
  job.order = order;
  job.cancel = replace_sort_cancel(st);
  {
    auto state = st.sort_state.write();
    job.generation = st.sort_generation.fetch_add(1) + 1;
    job.target.epoch = st.sorted_views.epoch();
    *state = SortBuilding{shown_view(*state), job.generation, SortSpec{column, order}};
  }
  *st.sorted_fetch.write() = nullptr;
  job.target.keep_alive = std::shared_ptr<EngineState>(shared_from_this(), state_.get());
  job.target.sort_state = &st.sort_state;
  job.target.sorted_fetch = &st.sorted_fetch;
  job.target.view_revision = &st.view_revision;
  job.target.views = &st.sorted_views;
  spawn_background([job = std::move(job)] { prepare_oversized_sort(job); });
  return ok_status();
}

std::optional<std::string> Engine::sorted_fetch_mode() const {
  {
    auto slot = state_->sorted_fetch.read();
    if (*slot) return (*slot)->mode();
  }
  if (std::holds_alternative<SortIdle>(*state_->sort_state.read())) return std::nullopt;
  return std::string("gather");
}

Status Engine::request_sort_in_memory(const DatasetPtr& ds, uint64_t column, SortOrder order) {
  EngineState& st = *state_;
  start_materialization(*ds);
  {
    // A shown sort makes the opposite order of the same column cheap: the
    // cached permutation read backwards (when its copy fits the budget).
    auto state = st.sort_state.read();
    if (const auto* ready = std::get_if<SortReady>(&*state); ready && !st.sorted_views.lookup(column, order)) {
      if (Permutation q = st.sorted_views.lookup(column, opposite(order))) {
        const uint64_t need = sat_mul(q->size(), sizeof(uint32_t));
        const uint64_t held = sat_add(ready->view.base->bytes, st.sorted_views.permutation_bytes());
        if (sat_add(held, need) <= materialize_budget_bytes()) {
          st.sorted_views.insert(column, order, reversed_permutation(*q));
        }
      }
    }
  }
  // Second look under the write lock; the answer from the cache and the
  // state table both decide there, so no request slips between two locks.
  // Every row that moves the generation on also stops the previous job and
  // gives the next one a fresh cancel flag; the rows that change nothing
  // leave the running job (and its flag) alone.
  bool start_job = false;
  uint64_t generation = 0;
  uint64_t epoch = 0;
  CancelFlag job_cancel;
  bool advance_revision = false;
  {
    auto state = st.sort_state.write();
    const SortSpec want{column, order};
    const auto next_generation = [&] {
      job_cancel = replace_sort_cancel(st);
      epoch = st.sorted_views.epoch();
      return st.sort_generation.fetch_add(1) + 1;
    };
    if (auto* ready = std::get_if<SortReady>(&*state)) {
      if (ready->view.sort_spec() == want) return ok_status();
      generation = next_generation();
      if (Permutation p = st.sorted_views.lookup(column, order)) {
        *state = SortReady{generation, SortedView{p, ready->view.base, column, order}};
        advance_revision = true;
      } else {
        *state = SortBuilding{ready->view, generation, want};
        start_job = true;
      }
    } else if (std::holds_alternative<SortIdle>(*state)) {
      generation = next_generation();
      *state = SortBuilding{std::nullopt, generation, want};
      start_job = true;
    } else if (auto* b = std::get_if<SortBuilding>(&*state)) {
      if (b->pending == want) return ok_status();
      generation = next_generation();
      if (b->active && b->active->sort_spec() == want) {
        *state = SortReady{generation, *b->active};
      } else {
        *state = SortBuilding{b->active, generation, want};
        start_job = true;
      }
    } else if (auto* f = std::get_if<SortFailed>(&*state)) {
      generation = next_generation();
      if (f->active && f->active->sort_spec() == want) {
        *state = SortReady{generation, *f->active};
      } else {
        *state = SortBuilding{f->active, generation, want};
        start_job = true;
      }
    }
  }
  if (advance_revision) st.view_revision.fetch_add(1);
  if (start_job) {
    // The job holds the engine (through its state) until it ends.
    std::shared_ptr<EngineState> state(shared_from_this(), state_.get());
    spawn_background([state = std::move(state), ds, generation, epoch, job_cancel = std::move(job_cancel), column,
                      order] { sort_job_main(*state, ds, generation, epoch, job_cancel, column, order); });
  }
  return ok_status();
}

void Engine::clear_sort() {
  state_->sort_generation.fetch_add(1);
  cancel(*state_->sort_cancel.read());
  *state_->sort_state.write() = SortIdle{};
  *state_->sorted_fetch.write() = nullptr;
  state_->sorted_views.clear();
  state_->view_revision.fetch_add(1);
}

}  // namespace zelk
