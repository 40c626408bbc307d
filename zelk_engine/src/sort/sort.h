// The engine's sort model: the internal sort state with its generations,
// sorted views (a row permutation over a shared base table) and the cache of
// permutations per column and order.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "store/row_store.h"
#include "zelk/types.h"
#include "util/sync.h"

namespace zelk {

// The rows a sort orders: the batches of the row store (or of a filtered
// view) as they are held there, shared and never copied, with the first row
// of each. Views of oversized sorts carry no batches and only the row count.
struct SortBase {
  std::vector<BatchPtr> batches;
  std::vector<uint64_t> offsets;  // first base row of each batch, rising
  SchemaPtr schema;
  uint64_t rows = 0;
  uint64_t bytes = 0;  // memory of the batches, as the row store counts it
};

using Permutation = std::shared_ptr<const std::vector<uint32_t>>;

// A permutation (base row indexes in sorted order; empty for oversized
// sorts) over a base, for one column and order.
struct SortedView {
  Permutation permutation;
  std::shared_ptr<const SortBase> base;
  uint64_t column = 0;
  SortOrder order = SortOrder::Ascending;
  SortSpec sort_spec() const { return {column, order}; }
};

// Whether a view is an oversized sort's: no rows of its own (an empty base
// schema), its tiles come from the source or a sorted copy.
inline bool is_oversized_view(const SortedView& view) {
  return view.base && (!view.base->schema || view.base->schema->num_fields() == 0);
}

struct SortIdle {};
struct SortBuilding {
  std::optional<SortedView> active;
  uint64_t generation = 0;
  SortSpec pending;
};
struct SortReady {
  uint64_t generation = 0;
  SortedView view;
};
struct SortFailed {
  std::string message;
  SortSpec failed;
  std::optional<SortedView> active;
  uint64_t generation = 0;
};
using SortState = std::variant<SortIdle, SortBuilding, SortReady, SortFailed>;

// The view a state shows: Ready's view, Building's or Failed's active one.
std::optional<SortedView> shown_view(const SortState& state);
// The generation a state carries (none for Idle).
std::optional<uint64_t> state_generation(const SortState& state);
// The public form of a state.
SortStatus public_status(const SortState& state);

// Finished in-memory sort orders: permutations per (column, order), and
// the base they index into. Each clearing starts a new epoch; a sort job
// stores its results only while the epoch it was started in lasts, in the
// same locked step as the check, so that a job of an earlier open (or one
// from before a clear) never fills the cache of the next.
class SortedViewCache {
 public:
  Permutation lookup(uint64_t column, SortOrder order) const;
  void insert(uint64_t column, SortOrder order, Permutation permutation);
  // Inserts only while `epoch` is still the cache's epoch; true when it did.
  bool insert_if_current(uint64_t epoch, uint64_t column, SortOrder order, Permutation permutation);
  std::shared_ptr<const SortBase> base() const;
  bool set_base_if_current(uint64_t epoch, std::shared_ptr<const SortBase> base);
  uint64_t epoch() const;
  // Drops every permutation and the base, and starts a new epoch.
  void clear();
  // Memory held by the cached permutations, and their release (they can be
  // computed again) when a sort needs the room.
  uint64_t permutation_bytes() const;
  void drop_permutations();

 private:
  struct Contents {
    std::map<std::pair<uint64_t, uint8_t>, Permutation> permutations;
    std::shared_ptr<const SortBase> base;
    uint64_t epoch = 0;
  };
  RwLock<Contents> contents_;
};

// A base over batches laid end to end; `offsets` may be empty (then they
// are counted here).
std::shared_ptr<const SortBase> make_base(SchemaPtr schema, std::vector<BatchPtr> batches,
                                          std::vector<uint64_t> offsets, uint64_t rows);

// The key column of the base as one array. One batch lends its column; more
// are concatenated, which copies this one column only.
Result<std::shared_ptr<arrow::Array>> key_column(const SortBase& base, int column);

// What concatenating the key column copies.
uint64_t key_copy_bytes(const SortBase& base, int column);

// The permutation of the opposite order: the given one read backwards.
Permutation reversed_permutation(const std::vector<uint32_t>& p);

// Sort indices of one column, nulls last in both directions. A set
// `cancel` stops it early with "sort cancelled".
Result<Permutation> compute_permutation(const arrow::Array& column, SortOrder order,
                                        const CancelFlag& cancel = nullptr);

// The sort's own memory for `rows` rows of a key column of `type`: the
// permutation kept and the working lists of the sort that computes it.
uint64_t sort_working_bytes(const arrow::DataType& type, uint64_t rows);

// A tile cut from an in-memory sorted view: the window's rows taken out of
// the base's batches through the permutation.
Result<Tile> fetch_sorted_view_tile(const SortedView& view, const TileRequest& req);

// Streamed sorted access of an oversized dataset (a sorted on-disk copy or
// ordered live queries). Filled by the oversized sort.
struct SortedFetch;

}  // namespace zelk
