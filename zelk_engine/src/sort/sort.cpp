// The sort model: the state table, the permutation cache, and tiles of
// sorted views. Permutations are computed in sort/permutation.cpp; the
// engine's sort operations are in engine/sort.cpp.
#include "sort/sort.h"

#include <arrow/api.h>
#include <arrow/compute/api.h>
#include <arrow/util/byte_size.h>

#include <algorithm>
#include <numeric>

#include "types/batch.h"
#include "util/num.h"

namespace zelk {

// --- state helpers -------------------------------------------------------------

std::optional<SortedView> shown_view(const SortState& state) {
  // Each alternative is tried in turn, so an idle state matches none of them and falls through to
  // nullopt. Building and Failed may also answer nullopt, when no earlier sort was on show.
  if (auto* r = std::get_if<SortReady>(&state)) return r->view;
  if (auto* b = std::get_if<SortBuilding>(&state)) return b->active;
  if (auto* f = std::get_if<SortFailed>(&state)) return f->active;
  return std::nullopt;
}

// A new alternative in SortState needs a branch here and in the two functions beside it, or it is
// silently treated as idle.
std::optional<uint64_t> state_generation(const SortState& state) {
  if (auto* r = std::get_if<SortReady>(&state)) return r->generation;
  if (auto* b = std::get_if<SortBuilding>(&state)) return b->generation;
  if (auto* f = std::get_if<SortFailed>(&state)) return f->generation;
  return std::nullopt;
}

namespace {
// Takes the optional as it is, so a build or failure with no earlier view gives no spec instead of
// reading an empty optional.
std::optional<SortSpec> spec_of(const std::optional<SortedView>& v) {
  if (!v) return std::nullopt;
  return v->sort_spec();
}
}  // namespace

// A build reports two sorts, the one still shown and the pending one; a failure likewise reports
// the failed sort beside the one that stays on show.
SortStatus public_status(const SortState& state) {
  if (auto* r = std::get_if<SortReady>(&state)) return SortStatus::make_ready(r->view.sort_spec());
  if (auto* b = std::get_if<SortBuilding>(&state)) return SortStatus::make_building(spec_of(b->active), b->pending);
  if (auto* f = std::get_if<SortFailed>(&state)) return SortStatus::make_error(f->message, f->failed, spec_of(f->active));
  return SortStatus::idle();
}

// --- permutation cache ------------------------------------------------------------

Permutation SortedViewCache::lookup(uint64_t column, SortOrder order) const {
  // The guard lives until the return, so the handle is copied under the read lock. The caller's
  // handle then keeps the vector alive even if the cache is cleared or dropped meanwhile. A miss
  // answers null.
  auto c = contents_.read();
  auto it = c->permutations.find({column, static_cast<uint8_t>(order)});
  return it == c->permutations.end() ? nullptr : it->second;
}

// Stores without looking at the epoch and replaces an earlier entry for the same column and order.
// The permutation must not be null, because permutation_bytes dereferences each entry.
void SortedViewCache::insert(uint64_t column, SortOrder order, Permutation permutation) {
  auto c = contents_.write();
  c->permutations[{column, static_cast<uint8_t>(order)}] = std::move(permutation);
}

// Example: a job that started in epoch 3 finishes after a clear has made it 4; the comparison
// fails, the permutation is discarded and the caller gets false.
bool SortedViewCache::insert_if_current(uint64_t epoch, uint64_t column, SortOrder order, Permutation permutation) {
  auto c = contents_.write();
  if (c->epoch != epoch) return false;
  c->permutations[{column, static_cast<uint8_t>(order)}] = std::move(permutation);
  return true;
}

std::shared_ptr<const SortBase> SortedViewCache::base() const { return contents_.read()->base; }

// Follows the same rule as insert_if_current: comparison and store share one write lock, so no
// clear can slip in between them.
bool SortedViewCache::set_base_if_current(uint64_t epoch, std::shared_ptr<const SortBase> base) {
  auto c = contents_.write();
  if (c->epoch != epoch) return false;
  c->base = std::move(base);
  return true;
}

// A job has to read this before it starts its work and hand the same number back when storing;
// reading it afterwards would defeat the check.
uint64_t SortedViewCache::epoch() const { return contents_.read()->epoch; }

void SortedViewCache::clear() {
  // Released after the lock: the last handle to a base can free a lot.
  std::map<std::pair<uint64_t, uint8_t>, Permutation> dropped;
  std::shared_ptr<const SortBase> base;
  {
    // Permutations, base and epoch change under one lock, so no reader sees a new epoch with old
    // contents, and no job can store between the emptying and the count.
    auto c = contents_.write();
    dropped.swap(c->permutations);
    base = std::move(c->base);
    c->base = nullptr;
    ++c->epoch;
  }
}

// Counts four bytes per row index, so a permutation of 1,000,000 rows adds 4,000,000. The
// saturating sums stop at the maximum instead of wrapping round to a small figure.
uint64_t SortedViewCache::permutation_bytes() const {
  auto c = contents_.read();
  uint64_t bytes = 0;
  for (const auto& entry : c->permutations) bytes = sat_add(bytes, sat_mul(entry.second->size(), sizeof(uint32_t)));
  return bytes;
}

// The base and the epoch stay, so running jobs may still store their results. The lock ends with
// the swap statement, and the old entries are released afterwards, when the local map goes out of
// scope.
void SortedViewCache::drop_permutations() {
  std::map<std::pair<uint64_t, uint8_t>, Permutation> dropped;
  dropped.swap(contents_.write()->permutations);
}

// Builds a new vector and leaves the given one untouched, as others may share it: {2, 0, 1}
// becomes {1, 0, 2}. Rows with equal keys also swap their relative order.
Permutation reversed_permutation(const std::vector<uint32_t>& p) {
  return std::make_shared<const std::vector<uint32_t>>(p.rbegin(), p.rend());
}

// --- tiles from a sorted view --------------------------------------------------------

Result<Tile> fetch_sorted_view_tile(const SortedView& view, const TileRequest& req) {
  ensure_compute_initialized();
  if (req.row_count == 0 || req.col_count == 0) return Error("row_count and col_count must be > 0");
  const SortBase& base = *view.base;
  const uint64_t total = base.rows;
  const TileWindow w = tile_window(base.schema, total, req.row_start, req.row_count, req.col_start, req.col_count);
  const uint64_t c0 = w.c0, c1 = w.c1, r0 = w.r0, r1 = w.r1;
  const SchemaPtr& projected = w.schema;
  const std::vector<uint32_t>& perm = *view.permutation;
  // The permutation may hold fewer rows than the base counts, so the window is cut to what it can
  // really index.
  const uint64_t end = std::min<uint64_t>(perm.size(), r1);
  // A window past the end is no error: it gives a tile without rows that still carries the
  // projected schema, the total and the requested start. Beyond this point m is at least 1.
  if (w.empty || perm.empty() || end <= r0 || base.batches.empty()) {
    BatchPtr empty;
    ZELK_TRY_ASSIGN(empty, empty_batch_of(projected));
    return Tile{std::move(empty), total, req.row_start, c0};
  }

  // Where each row of the window is held: its batch and its row there.
  const auto m = static_cast<size_t>(end - r0);
  const std::vector<uint64_t>& offsets = base.offsets;
  std::vector<uint32_t> batch_of(m);
  std::vector<int64_t> row_in(m);
  for (size_t i = 0; i < m; ++i) {
    const uint64_t g = perm[static_cast<size_t>(r0) + i];
    // Finds the first batch starting after g; the one before it holds the row. With batches of
    // 100, 0 and 50 rows the offsets are {0, 100, 100}; row 120 gives b = 3, so batch 2, row 20.
    // Taking the last of equal offsets passes over empty batches.
    const auto it = std::upper_bound(offsets.begin(), offsets.end(), g);
    const auto b = static_cast<size_t>(it - offsets.begin());
    // The first two tests must come before the third, which indexes with b - 1. The third catches
    // a row beyond the end of its batch.
    if (b == 0 || b > base.batches.size() ||
        g - offsets[b - 1] >= static_cast<uint64_t>(base.batches[b - 1]->num_rows())) {
      return Error("sorted row " + std::to_string(g) + " is outside the sorted rows");
    }
    batch_of[i] = static_cast<uint32_t>(b - 1);
    row_in[i] = static_cast<int64_t>(g - offsets[b - 1]);
  }

  // The rows grouped by batch (window order within a group): one take per
  // group and column, then, when there are several groups, one take that
  // puts the rows back in window order.
  std::vector<uint32_t> grouped(m);
  std::iota(grouped.begin(), grouped.end(), 0u);
  // Stability is what keeps window order within a batch. For batch_of {1, 0, 1, 0}, grouped
  // becomes {1, 3, 0, 2}: window rows 1 and 3 from batch 0, then 0 and 2 from batch 1.
  std::stable_sort(grouped.begin(), grouped.end(), [&](uint32_t a, uint32_t b) { return batch_of[a] < batch_of[b]; });
  struct Group {
    uint32_t batch;
    std::shared_ptr<arrow::Array> rows;
  };
  std::vector<Group> groups;
  for (size_t from = 0; from < m;) {
    size_t to = from + 1;
    while (to < m && batch_of[grouped[to]] == batch_of[grouped[from]]) ++to;
    arrow::Int64Builder ib;
    // UnsafeAppend does not check capacity, so the whole group is reserved first.
    if (auto st = ib.Reserve(static_cast<int64_t>(to - from)); !st.ok()) return arrow_error(st);
    for (size_t p = from; p < to; ++p) ib.UnsafeAppend(row_in[grouped[p]]);
    auto rows = ib.Finish();
    if (!rows.ok()) return arrow_error(rows.status());
    groups.push_back({batch_of[grouped[from]], *rows});
    from = to;
  }
  std::shared_ptr<arrow::Array> back;
  // With a single group the stable sort has changed nothing, so no reordering is needed and `back`
  // stays null.
  if (groups.size() > 1) {
    std::vector<int64_t> position(m);
    // Inverts `grouped`: position[i] tells where window row i landed among the joined pieces. {1,
    // 3, 0, 2} gives {2, 0, 3, 1}, so the first row of the tile is read from joined place 2.
    for (size_t p = 0; p < m; ++p) position[grouped[p]] = static_cast<int64_t>(p);
    arrow::Int64Builder ib;
    if (auto st = ib.AppendValues(position); !st.ok()) return arrow_error(st);
    auto finished = ib.Finish();
    if (!finished.ok()) return arrow_error(finished.status());
    back = *finished;
  }

  arrow::ArrayVector columns;
  columns.reserve(static_cast<size_t>(c1 - c0));
  for (uint64_t j = c0; j < c1; ++j) {
    arrow::ArrayVector pieces;
    pieces.reserve(groups.size());
    for (const Group& g : groups) {
      const BatchPtr& batch = base.batches[g.batch];
      if (static_cast<uint64_t>(batch->num_columns()) <= j) return Error("sorted batch is missing a column");
      auto taken = arrow::compute::Take(*batch->column(static_cast<int>(j)), *g.rows);
      if (!taken.ok()) return arrow_error(taken.status());
      pieces.push_back(*taken);
    }
    std::shared_ptr<arrow::Array> col;
    if (pieces.size() == 1) {
      col = std::move(pieces.front());
    } else {
      // Pieces are joined in group order, the order that `back` was computed for. Concatenate
      // needs equal types, so batches must agree on a column's type.
      auto joined = arrow::Concatenate(pieces);
      if (!joined.ok()) return arrow_error(joined.status());
      auto ordered = arrow::compute::Take(**joined, *back);
      if (!ordered.ok()) return arrow_error(ordered.status());
      col = *ordered;
    }
    const auto& want = projected->field(static_cast<int>(j - c0))->type();
    // The cast comes last, so it runs at most once per column and only over the window's rows. The
    // projected schema starts at c0: with c0 = 5, column 7 is its field 2.
    if (!col->type()->Equals(*want)) {
      auto cast = arrow::compute::Cast(*col, want);
      if (!cast.ok()) return arrow_error(cast.status());
      col = *cast;
    }
    columns.push_back(std::move(col));
  }
  auto batch = arrow::RecordBatch::Make(projected, static_cast<int64_t>(m), std::move(columns));
  BatchPtr cut;
  ZELK_TRY_ASSIGN(cut, truncate_utf8_cells(batch, req.max_cell_bytes));
  return Tile{std::move(cut), total, req.row_start, c0};
}

// --- sort bases -----------------------------------------------------------------------

// A base over batches laid end to end; `offsets` may be empty (then they
// are counted here).
std::shared_ptr<const SortBase> make_base(SchemaPtr schema, std::vector<BatchPtr> batches,
                                          std::vector<uint64_t> offsets, uint64_t rows) {
  auto base = std::make_shared<SortBase>();
  // Given offsets are kept only when there is one per batch; their values are not checked.
  // Otherwise they are counted afresh, so batches of 100, 0 and 50 rows get {0, 100, 100}.
  if (offsets.size() != batches.size()) {
    offsets.clear();
    uint64_t at = 0;
    for (const auto& b : batches) {
      offsets.push_back(at);
      at = sat_add(at, static_cast<uint64_t>(b->num_rows()));
    }
  }
  // Has to run before the batches are moved into the base on the next line.
  for (const auto& b : batches) base->bytes = sat_add(base->bytes, batch_memory_size(*b));
  base->batches = std::move(batches);
  base->offsets = std::move(offsets);
  base->schema = std::move(schema);
  base->rows = rows;
  return base;
}

// The key column of the base as one array. One batch lends its column; more
// are concatenated, which copies this one column only.
Result<std::shared_ptr<arrow::Array>> key_column(const SortBase& base, int column) {
  if (base.batches.size() == 1) return base.batches.front()->column(column);
  // Concatenate refuses an empty list, so a base without batches takes the key's type from its
  // schema.
  if (base.batches.empty()) {
    auto empty = arrow::MakeEmptyArray(base.schema->field(column)->type());
    if (!empty.ok()) return arrow_error(empty.status());
    return *empty;
  }
  arrow::ArrayVector chunks;
  chunks.reserve(base.batches.size());
  // Chunks go in batch order, so element i of the joined array is base row i, the numbering the
  // permutation uses.
  for (const auto& b : base.batches) chunks.push_back(b->column(column));
  auto joined = arrow::Concatenate(chunks);
  if (!joined.ok()) return arrow_error(joined.status());
  return *joined;
}

// What concatenating the key column copies.
uint64_t key_copy_bytes(const SortBase& base, int column) {
  // Matches key_column, which copies nothing for one batch or none.
  if (base.batches.size() < 2) return 0;
  uint64_t bytes = 0;
  for (const auto& b : base.batches) {
    // Counts the whole buffers an array refers to, so for a slice of a larger array the figure can
    // exceed what is really copied.
    bytes = sat_add(bytes, static_cast<uint64_t>(arrow::util::TotalBufferSize(*b->column(column))));
  }
  return bytes;
}

}  // namespace zelk
