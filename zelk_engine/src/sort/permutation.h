// How the sort permutation of one column is computed: the engine's own
// radix sort, spread over the machine's cores, for integer, floating-point,
// boolean, temporal, text and binary columns; the library's sort for the
// rest. `compute_permutation` (sort/sort.h) runs it with the defaults; the
// knobs are here so that tests can send small columns down every route.
#pragma once

#include <cstddef>

#include "sort/sort.h"

namespace zelk {

struct PermutationTuning {
  // Threads, the caller's own among them; 0: one per core, fewer for
  // columns too small to give each a worthwhile share.
  size_t workers = 0;
  // Columns with fewer rows than this are sorted on the caller's thread.
  size_t parallel_rows = size_t{1} << 16;
  // A stretch of more rows than this is split by all threads together; a
  // smaller one is finished by one thread. 0: a quarter of the rows per
  // thread, and at least 65,536.
  size_t split_rows = 0;
  // Stretches of at most this many rows (of 16 bytes) are sorted digit by
  // digit where they lie; larger ones are first split on their top digit.
  size_t cache_rows = size_t{1} << 15;
  // Rows a thread takes at a time when all of them pass over the rows.
  size_t block_rows = size_t{1} << 16;
};

// The permutation as `compute_permutation` answers it, with these knobs.
Result<Permutation> compute_permutation_tuned(const arrow::Array& column, SortOrder order, const CancelFlag& cancel,
                                              const PermutationTuning& tuning);

}  // namespace zelk
