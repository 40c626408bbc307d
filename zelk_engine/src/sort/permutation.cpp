// Sort permutations: a stable radix sort of (key, row) pairs on every core.
//
// Every value becomes a 64-bit key whose unsigned order is the wanted order
// (descending flips the bits), and the rows are ordered by key, equal keys
// in row order. One pass over the column finds which key bits vary at all
// and whether the rows are in order already (then nothing is sorted);
// keys that vary in their low 32 bits only are packed with their row in 8
// bytes, others take 16. The rows are then scattered by their top varying
// bits into buckets (every thread counts and scatters its own blocks of
// rows, so the scatter keeps row order; when a sample shows those bits
// would fill only a few buckets, the top 16 bits are mapped onto buckets
// of even shares), large buckets are split again by all threads together,
// and the rest are shared out: each thread finishes a bucket on its own,
// splitting it further while it is larger than the cache and sorting it
// digit by digit (least significant first, skipping digits that do not
// vary) once it fits, and writes its rows into the permutation. Nulls
// follow the valid rows, in row order.
//
// Text and binary keys are the first eight bytes of the value; rows whose
// keys are equal are sorted again on the next eight bytes, and so on, and
// once no value of such a run goes on past the bytes compared, the run is
// ordered by length (the values then differ only by trailing zero bytes).
// Small runs are ordered by comparing the rest of their values.
#include "sort/permutation.h"

#include <arrow/api.h>
#include <arrow/compute/api.h>
#include <arrow/util/bit_util.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "types/batch.h"
#include "util/num.h"
#include "util/thread.h"

namespace zelk {

namespace {

// --- keys ------------------------------------------------------------------------------

// Keys whose unsigned order is the wanted order: integers with the sign bit
// flipped, floats in IEEE total order (-NaN < -inf < ... < -0 < +0 < ... <
// +inf < +NaN), so every value has its place and NaN sorts after infinity.
inline uint64_t key_signed(int64_t v) { return static_cast<uint64_t>(v) ^ (uint64_t{1} << 63); }
inline uint64_t key_double(double d) {
  const auto bits = std::bit_cast<uint64_t>(d);
  return (bits >> 63) != 0 ? ~bits : bits | (uint64_t{1} << 63);
}

// Eight bytes of a value from byte `depth` on, big-endian, zero-padded.
inline uint64_t text_key(std::string_view v, size_t depth) {
  if (v.size() >= depth && v.size() - depth >= 8) {
    uint64_t k;
    std::memcpy(&k, v.data() + depth, sizeof k);
    if constexpr (std::endian::native == std::endian::little) k = __builtin_bswap64(k);
    return k;
  }
  uint64_t k = 0;
  for (size_t b = depth; b < depth + 8; ++b) k = (k << 8) | (b < v.size() ? static_cast<unsigned char>(v[b]) : 0u);
  return k;
}

// The keys of a column of fixed-width values.
template <class ArrayT, class KeyFn>
struct ValueKeys {
  static constexpr bool kText = false;
  const ArrayT& arr;
  KeyFn fn;
  uint64_t flip;  // all ones for descending
  uint64_t key(int64_t row) const { return fn(arr.Value(row)) ^ flip; }
};

// The depth of a run of text rows whose keys are their lengths: equal keys
// are then equal values.
constexpr size_t kLengthKeys = std::numeric_limits<size_t>::max();

// The keys of a text or binary column, and what orders the ties of its
// first eight bytes.
template <class ArrayT>
struct TextKeys {
  static constexpr bool kText = true;
  const ArrayT& arr;
  uint64_t flip;
  std::string_view value(uint32_t row) const { return arr.GetView(static_cast<int64_t>(row)); }
  uint64_t key(int64_t row) const { return text_key(arr.GetView(row), 0) ^ flip; }
  uint64_t key_at(std::string_view v, size_t depth) const { return text_key(v, depth) ^ flip; }
  uint64_t length_key(std::string_view v) const { return static_cast<uint64_t>(v.size()) ^ flip; }
  // Asks for the row's place in the column (its offset or its view) to be
  // fetched into the cache: the rows of a run lie all over the column.
  void prefetch(uint32_t row) const {
    if constexpr (std::is_base_of_v<arrow::BinaryViewArray, ArrayT>) {
      __builtin_prefetch(arr.raw_values() + row);
    } else {
      __builtin_prefetch(arr.raw_value_offsets() + row);
    }
  }
  // The order of two values that agree on their first `depth` bytes, the
  // shorter one padded with zeros: past `depth` when both go on, else the
  // shorter one (a prefix of the other) first.
  bool less_past(std::string_view va, std::string_view vb, size_t depth) const {
    if (va.size() <= depth || vb.size() <= depth) return flip != 0 ? vb.size() < va.size() : va.size() < vb.size();
    va.remove_prefix(depth);
    vb.remove_prefix(depth);
    return flip != 0 ? vb < va : va < vb;
  }
};

// --- keyed rows ---------------------------------------------------------------------------

// A row and its 64-bit key.
struct WideRow {
  uint64_t k;
  uint32_t row;
  uint64_t key() const { return k; }
  uint32_t index() const { return row; }
  static WideRow make(uint64_t key, uint32_t index) { return {key, index}; }
};

// A row and a key that varies in its low 32 bits only: the key's low half
// above the row number (the high half, the same for every row, is dropped).
struct NarrowRow {
  uint64_t bits;
  uint64_t key() const { return bits >> 32; }
  uint32_t index() const { return static_cast<uint32_t>(bits); }
  static NarrowRow make(uint64_t key, uint32_t index) { return {(key << 32) | index}; }
};

// The sort's cancel flag, looked at before every share of the work, so
// that a closed preview does not wait for a long sort to end.
struct StopCheck {
  const std::atomic<bool>* flag = nullptr;
  bool operator()() const { return flag != nullptr && flag->load(std::memory_order_acquire); }
};

// --- threads -------------------------------------------------------------------------------

// The threads of one sort. Each round hands out task numbers to every
// thread (the caller's is one of them), each taking the next number until
// none is left, and returns when all are done. A round stops early once
// the sort is cancelled or a task failed.
class Crew {
 public:
  Crew(size_t workers, StopCheck stop) : workers_(std::max<size_t>(workers, 1)), stop_(stop) {}

  size_t workers() const { return workers_; }

  bool halted() const {
    if (failed_.load(std::memory_order_relaxed) || stopped_.load(std::memory_order_relaxed)) return true;
    if (!stop_()) return false;
    stopped_.store(true, std::memory_order_relaxed);
    return true;
  }
  bool failed() const { return failed_.load(std::memory_order_relaxed); }

  // Runs task(i) for every i below `count`, or task(i, w) where w is the
  // number of the thread that runs it (below `workers()`); false when the
  // sort stopped.
  template <class Task>
  bool run(size_t count, const Task& task) {
    if (halted()) return false;
    std::atomic<size_t> next{0}, started{0};
    const auto body = [&] {
      const size_t worker = started.fetch_add(1, std::memory_order_relaxed);
      try {
        for (;;) {
          const size_t i = next.fetch_add(1, std::memory_order_relaxed);
          if (i >= count || halted()) return;
          if constexpr (std::is_invocable_v<const Task&, size_t, size_t>) {
            task(i, worker);
          } else {
            task(i);
          }
        }
      } catch (...) {
        failed_.store(true, std::memory_order_relaxed);
      }
    };
    const size_t threads = std::min(workers_, count);
    if (threads <= 1) {
      body();
    } else {
      run_workers(threads, body, "sort worker");
    }
    return !halted();
  }

 private:
  size_t workers_;
  StopCheck stop_;
  mutable std::atomic<bool> stopped_{false};
  std::atomic<bool> failed_{false};
};

// Rows [lo, lo + n) cut into `count` blocks of about the same size.
struct Blocks {
  size_t lo = 0, n = 0, count = 1;
  Blocks(size_t lo_, size_t n_, size_t block_rows, size_t max_count) : lo(lo_), n(n_) {
    const size_t rows = std::max<size_t>(block_rows, 1);
    count = std::clamp<size_t>((n + rows - 1) / rows, 1, std::max<size_t>(max_count, 1));
  }
  size_t begin(size_t b) const { return lo + n * b / count; }
  size_t end(size_t b) const { return lo + n * (b + 1) / count; }
};

// The most blocks a pass uses: enough to share the work out evenly among
// threads that run at different speeds.
constexpr size_t kMaxBlocks = 1024;

// The top digit of a set of keys whose varying bits are `varying`: `bits`
// bits ending at the highest varying bit, at most `max_bits`, and enough
// for buckets of about `leaf` rows out of `n`.
struct Digit {
  int shift = 0;
  int bits = 0;
  size_t buckets() const { return size_t{1} << bits; }
  size_t of(uint64_t key) const { return static_cast<size_t>((key >> shift) & ((uint64_t{1} << bits) - 1)); }
};
Digit top_digit(uint64_t varying, size_t n, size_t leaf, int max_bits) {
  const int top = 63 - std::countl_zero(varying);
  const int wanted = std::clamp(static_cast<int>(std::bit_width((n - 1) / std::max<size_t>(leaf, 1))), 1, max_bits);
  Digit d;
  d.bits = std::min(wanted, top + 1);
  d.shift = top + 1 - d.bits;
  return d;
}

constexpr int kSharedDigitBits = 11;  // a split by all threads
constexpr int kOwnDigitBits = 8;      // a split by one thread
constexpr size_t kInsertionRows = 24;
constexpr size_t kRowsPerThread = size_t{1} << 14;
constexpr size_t kInsertionRun = 12;  // text ties ordered by inserting values
constexpr size_t kSmallRun = 64;      // text ties ordered by comparing values

// --- sorting keyed rows ------------------------------------------------------------------------

// A stretch of the keyed rows, at rows [lo, lo + n) of buffer A or B (the
// other buffer's same rows are its scratch). Unless `sorted`, its rows are
// in row order within each key and still need sorting; then, for text,
// rows with equal keys still need ordering among themselves unless
// `depth` is kLengthKeys. `depth` is the number of value bytes its keys
// and all earlier keys cover.
struct Stretch {
  size_t lo = 0, n = 0, depth = 8;
  bool in_b = false;
  bool sorted = false;
};

template <class E, class Source>
class KeyedSort {
 public:
  KeyedSort(const Source& source, Crew& crew, E* a, E* b, uint32_t* out, size_t split_rows, size_t cache_rows,
            size_t block_rows)
      : src_(source),
        crew_(crew),
        a_(a),
        b_(b),
        out_(out),
        split_rows_(split_rows),
        cache_rows_(cache_rows),
        block_rows_(block_rows) {}

  // Sorts every stretch and writes its rows to the permutation (`out` at
  // the same positions). False when stopped.
  bool run(std::vector<Stretch> stretches) {
    std::vector<Stretch> large, small;
    for (const Stretch& s : stretches) keep(s, large, small);
    while (!large.empty()) {
      std::vector<Stretch> level;
      level.swap(large);
      if (!split_together(level, large, small)) return false;
    }
    // The largest first, so that the last ones to finish are small.
    std::stable_sort(small.begin(), small.end(), [](const Stretch& x, const Stretch& y) { return x.n > y.n; });
    std::vector<std::vector<E>> scratch(crew_.workers());
    return crew_.run(small.size(), [&](size_t i, size_t worker) { settle(small[i], scratch[worker]); });
  }

 private:
  E* buf(bool in_b) const { return in_b ? b_ : a_; }

  void keep(const Stretch& s, std::vector<Stretch>& large, std::vector<Stretch>& small) const {
    if (s.n > 0) (s.n > split_rows_ ? large : small).push_back(s);
  }

  // Large stretches, each split on its top varying digit into the other
  // buffer, all of them by all threads together: one pass over their
  // blocks finds the bits that vary, one counts, one scatters.
  bool split_together(const std::vector<Stretch>& level, std::vector<Stretch>& large, std::vector<Stretch>& small) {
    struct Cut {
      size_t stretch, begin, end;  // rows of that stretch
      size_t at = 0;               // its counts in `at`
    };
    std::vector<Cut> cuts;
    std::vector<size_t> first_cut;
    for (size_t j = 0; j < level.size(); ++j) {
      first_cut.push_back(cuts.size());
      const Blocks blocks(0, level[j].n, block_rows_, kMaxBlocks);
      for (size_t b = 0; b < blocks.count; ++b) cuts.push_back({j, blocks.begin(b), blocks.end(b)});
    }
    first_cut.push_back(cuts.size());

    std::vector<uint64_t> ors(cuts.size()), ands(cuts.size());
    if (!crew_.run(cuts.size(), [&](size_t c) {
          const E* x = buf(level[cuts[c].stretch].in_b) + level[cuts[c].stretch].lo;
          uint64_t o = 0, a = ~uint64_t{0};
          for (size_t i = cuts[c].begin; i < cuts[c].end; ++i) {
            const uint64_t k = x[i].key();
            o |= k;
            a &= k;
          }
          ors[c] = o;
          ands[c] = a;
        })) {
      return false;
    }
    std::vector<Digit> digits(level.size());
    std::vector<char> split(level.size(), 0);
    size_t counters = 0;
    for (size_t j = 0; j < level.size(); ++j) {
      uint64_t o = 0, a = ~uint64_t{0};
      for (size_t c = first_cut[j]; c < first_cut[j + 1]; ++c) {
        o |= ors[c];
        a &= ands[c];
      }
      if ((o ^ a) == 0) {
        if (!settle_equal_keys(level[j], large, small)) return false;
        continue;
      }
      split[j] = 1;
      digits[j] = top_digit(o ^ a, level[j].n, cache_rows_, kSharedDigitBits);
      for (size_t c = first_cut[j]; c < first_cut[j + 1]; ++c) {
        cuts[c].at = counters;
        counters += digits[j].buckets();
      }
    }
    std::vector<uint32_t> at(counters, 0);
    const auto each_cut_to_split = [&](auto&& body) {
      return crew_.run(cuts.size(), [&](size_t c) {
        const Cut& cut = cuts[c];
        if (split[cut.stretch] != 0) body(cut, level[cut.stretch], digits[cut.stretch], at.data() + cut.at);
      });
    };
    if (!each_cut_to_split([&](const Cut& cut, const Stretch& s, const Digit& digit, uint32_t* count) {
          const E* x = buf(s.in_b) + s.lo;
          for (size_t i = cut.begin; i < cut.end; ++i) ++count[digit.of(x[i].key())];
        })) {
      return false;
    }
    std::vector<std::vector<size_t>> firsts(level.size());
    for (size_t j = 0; j < level.size(); ++j) {
      if (split[j] == 0) continue;
      const size_t buckets = digits[j].buckets();
      std::vector<size_t>& first = firsts[j];
      first.resize(buckets + 1);
      size_t sum = 0;
      for (size_t d = 0; d < buckets; ++d) {
        first[d] = sum;
        for (size_t c = first_cut[j]; c < first_cut[j + 1]; ++c) {
          uint32_t& here = at[cuts[c].at + d];
          const uint32_t rows = here;
          here = static_cast<uint32_t>(sum);
          sum += rows;
        }
      }
      first[buckets] = sum;
    }
    if (!each_cut_to_split([&](const Cut& cut, const Stretch& s, const Digit& digit, uint32_t* next) {
          const E* x = buf(s.in_b) + s.lo;
          E* y = buf(!s.in_b) + s.lo;
          for (size_t i = cut.begin; i < cut.end; ++i) y[next[digit.of(x[i].key())]++] = x[i];
        })) {
      return false;
    }
    for (size_t j = 0; j < level.size(); ++j) {
      if (split[j] == 0) continue;
      const Stretch& s = level[j];
      const std::vector<size_t>& first = firsts[j];
      for (size_t d = 0; d + 1 < first.size(); ++d) {
        keep({s.lo + first[d], first[d + 1] - first[d], s.depth, !s.in_b, false}, large, small);
      }
    }
    return true;
  }

  // A large stretch whose keys are all equal. Its rows are in order (row
  // order) unless, for text, the values go on past the bytes compared:
  // then the next eight bytes become the keys, or the lengths once no value
  // goes on, and the stretch is sorted again.
  bool settle_equal_keys(Stretch s, std::vector<Stretch>& large, std::vector<Stretch>& small) {
    if constexpr (Source::kText) {
      if (s.depth != kLengthKeys) {
        E* x = buf(s.in_b) + s.lo;
        const Blocks blocks(0, s.n, block_rows_, kMaxBlocks);
        std::vector<char> longer(blocks.count, 0);
        if (!crew_.run(blocks.count, [&](size_t b) {
              bool any = false;
              for (size_t i = blocks.begin(b); i < blocks.end(b); ++i) {
                const std::string_view v = src_.value(x[i].index());
                any = any || v.size() > s.depth;
                x[i].k = src_.key_at(v, s.depth);
              }
              longer[b] = any ? 1 : 0;
            })) {
          return false;
        }
        if (std::find(longer.begin(), longer.end(), 1) == longer.end()) {
          if (!crew_.run(blocks.count, [&](size_t b) {
                for (size_t i = blocks.begin(b); i < blocks.end(b); ++i) {
                  x[i].k = src_.length_key(src_.value(x[i].index()));
                }
              })) {
            return false;
          }
          s.depth = kLengthKeys;
        } else {
          s.depth += 8;
        }
        s.sorted = false;
        large.push_back(s);
        return true;
      }
    }
    // In order: handed out in shares, each to be written to the permutation.
    const size_t share = std::max<size_t>(split_rows_, 1);
    for (size_t from = 0; from < s.n; from += share) {
      small.push_back({s.lo + from, std::min(share, s.n - from), kLengthKeys, s.in_b, true});
    }
    return true;
  }

  // Rows of a stretch that one thread sorts: rows [lo, lo + n) of the
  // permutation, now in x, with y as scratch.
  struct Chunk {
    E* x;
    E* y;
    size_t lo, n, depth;
    bool sorted;
  };

  // One thread's share: sorts a stretch, and the runs of equal text keys it
  // leads to, and writes its rows to the permutation. A stretch in B has
  // the same rows of A as scratch; one in A uses the thread's own scratch,
  // which stays in its cache from one stretch to the next.
  void settle(const Stretch& s, std::vector<E>& scratch) {
    E* y = nullptr;
    if (s.in_b) {
      y = a_ + s.lo;
    } else if (!s.sorted) {
      if (scratch.size() < s.n) scratch.resize(s.n);
      y = scratch.data();
    }
    std::vector<Chunk> todo{{buf(s.in_b) + s.lo, y, s.lo, s.n, s.depth, s.sorted}};
    while (!todo.empty()) {
      if (crew_.halted()) return;
      Chunk p = todo.back();
      todo.pop_back();
      if (!p.sorted) {
        if (p.n <= kInsertionRows) {
          insertion_sort(p.x, p.n);
        } else {
          uint64_t o = 0, a = ~uint64_t{0};
          for (size_t i = 0; i < p.n; ++i) {
            o |= p.x[i].key();
            a &= p.x[i].key();
          }
          const uint64_t varying = o ^ a;
          if (varying != 0 && p.n > cache_rows_) {
            split_alone(p, varying, todo);
            continue;
          }
          if (varying != 0 && digit_sort(p.x, p.y, p.n, varying)) std::swap(p.x, p.y);
        }
      }
      finish(p, todo);
    }
  }

  static void insertion_sort(E* x, size_t n) {
    for (size_t i = 1; i < n; ++i) {
      const E e = x[i];
      size_t j = i;
      for (; j > 0 && x[j - 1].key() > e.key(); --j) x[j] = x[j - 1];
      x[j] = e;
    }
  }

  // A chunk larger than the cache, split by one thread on its top digit.
  void split_alone(const Chunk& p, uint64_t varying, std::vector<Chunk>& todo) const {
    const Digit digit = top_digit(varying, p.n, cache_rows_, kOwnDigitBits);
    const size_t buckets = digit.buckets();
    uint32_t next[size_t{1} << kOwnDigitBits] = {};
    for (size_t i = 0; i < p.n; ++i) ++next[digit.of(p.x[i].key())];
    uint32_t sum = 0;
    for (size_t d = 0; d < buckets; ++d) {
      const uint32_t here = next[d];
      next[d] = sum;
      if (here > 0) todo.push_back({p.y + sum, p.x + sum, p.lo + sum, here, p.depth, false});
      sum += here;
    }
    for (size_t i = 0; i < p.n; ++i) p.y[next[digit.of(p.x[i].key())]++] = p.x[i];
  }

  // Stable LSD radix sort of n rows of x over the bits in which some key
  // differs, in passes of at most 11 bits (8 for fewer rows, where a pass's
  // count table would cost more than its rows), all counted in one read; a
  // pass whose digit is the same for every row is skipped. y is the
  // scratch. True when the result is in y.
  static bool digit_sort(E* x, E* y, size_t n, uint64_t varying) {
    constexpr int kMaxWidth = 11;
    constexpr int kMaxPasses = (64 + 7) / 8;
    const int low = std::countr_zero(varying);
    const int span = 64 - std::countl_zero(varying) - low;
    const int widest = n >= (size_t{1} << 13) ? kMaxWidth : 8;
    const int passes = (span + widest - 1) / widest;
    const int width = (span + passes - 1) / passes;
    const size_t buckets = size_t{1} << width;
    const uint64_t mask = buckets - 1;
    uint32_t count[kMaxPasses << kMaxWidth];
    std::memset(count, 0, sizeof(uint32_t) * buckets * static_cast<size_t>(passes));
    for (size_t i = 0; i < n; ++i) {
      const uint64_t k = x[i].key() >> low;
      for (int p = 0; p < passes; ++p) ++count[(static_cast<size_t>(p) << width) + ((k >> (p * width)) & mask)];
    }
    bool in_y = false;
    for (int p = 0; p < passes; ++p) {
      uint32_t* next = count + (static_cast<size_t>(p) << width);
      const int shift = low + p * width;
      if (next[(x[0].key() >> shift) & mask] == n) continue;
      uint32_t sum = 0;
      for (size_t d = 0; d < buckets; ++d) {
        const uint32_t here = next[d];
        next[d] = sum;
        sum += here;
      }
      for (size_t i = 0; i < n; ++i) y[next[(x[i].key() >> shift) & mask]++] = x[i];
      std::swap(x, y);
      in_y = !in_y;
    }
    return in_y;
  }

  // Writes the sorted chunk to the permutation. For text, runs of equal
  // keys are first put in order: small ones by comparing values, larger
  // ones sorted again on their next keys.
  void finish(const Chunk& p, std::vector<Chunk>& todo) {
    const E* x = p.x;
    uint32_t* out = out_ + p.lo;
    if constexpr (Source::kText) {
      if (p.depth != kLengthKeys) {
        for (size_t i = 0; i < p.n;) {
          size_t j = i + 1;
          while (j < p.n && x[j].key() == x[i].key()) ++j;
          const size_t m = j - i;
          if (m > kSmallRun) {
            todo.push_back(next_keys(p, i, m));
          } else {
            if (m > 1) order_by_value(p.x + i, m, p.depth);
            for (size_t r = i; r < j; ++r) out[r] = x[r].index();
          }
          i = j;
        }
        return;
      }
    }
    for (size_t i = 0; i < p.n; ++i) out[i] = x[i].index();
  }

  // The run of m equal keys from x[i] on, keyed on its next bytes (or its
  // lengths), as a chunk to sort.
  Chunk next_keys(const Chunk& p, size_t i, size_t m) const {
    // Places are fetched two steps ahead of the values, values one step
    // ahead of their use.
    constexpr size_t kStep = 8;
    E* run = p.x + i;
    bool longer = false;
    for (size_t r = 0; r < std::min(m, 2 * kStep); ++r) src_.prefetch(run[r].index());
    for (size_t r = 0; r < std::min(m, kStep); ++r) prefetch_value(run[r].index(), p.depth);
    for (size_t r = 0; r < m; ++r) {
      if (r + 2 * kStep < m) src_.prefetch(run[r + 2 * kStep].index());
      if (r + kStep < m) prefetch_value(run[r + kStep].index(), p.depth);
      const std::string_view v = src_.value(run[r].index());
      longer = longer || v.size() > p.depth;
      run[r].k = src_.key_at(v, p.depth);
    }
    if (!longer) {
      for (size_t r = 0; r < m; ++r) run[r].k = src_.length_key(src_.value(run[r].index()));
    }
    return {run, p.y + i, p.lo + i, m, longer ? p.depth + 8 : kLengthKeys, false};
  }

  void prefetch_value(uint32_t row, size_t depth) const {
    const std::string_view v = src_.value(row);
    __builtin_prefetch(v.data() + std::min(depth, v.size()));
  }

  // A small run whose values agree on their first `depth` bytes, ordered by
  // comparing the rest; its values are looked up once, all together.
  void order_by_value(E* x, size_t m, size_t depth) const {
    struct Item {
      std::string_view v;
      E row;
    };
    Item items[kSmallRun];
    for (size_t r = 0; r < m; ++r) src_.prefetch(x[r].index());
    for (size_t r = 0; r < m; ++r) {
      items[r] = {src_.value(x[r].index()), x[r]};
      __builtin_prefetch(items[r].v.data() + std::min(depth, items[r].v.size()));
    }
    const auto less = [this, depth](const Item& a, const Item& b) { return src_.less_past(a.v, b.v, depth); };
    if (m <= kInsertionRun) {
      for (size_t i = 1; i < m; ++i) {
        const Item e = items[i];
        size_t j = i;
        for (; j > 0 && less(e, items[j - 1]); --j) items[j] = items[j - 1];
        items[j] = e;
      }
    } else {
      std::stable_sort(items, items + m, less);
    }
    for (size_t r = 0; r < m; ++r) x[r] = items[r].row;
  }

  const Source& src_;
  Crew& crew_;
  E* a_;
  E* b_;
  uint32_t* out_;
  size_t split_rows_;
  size_t cache_rows_;
  size_t block_rows_;
};

// --- from the column -------------------------------------------------------------------------

// What one pass over the column tells: the valid rows of each block and
// before it, and the bits in which the valid rows' keys differ.
struct ColumnScan {
  Blocks blocks{0, 0, 1, 1};
  std::vector<size_t> valid_before;  // per block, and the total at the end
  uint64_t varying = 0;
  // The valid rows' keys in row order: never falling, always rising,
  // always falling.
  bool rising = true, strictly_rising = true, falling = true;
};

// The validity of the column's rows: none when it has no nulls.
struct Validity {
  const uint8_t* bits = nullptr;
  int64_t offset = 0;
  bool all_null = false;
  bool operator()(int64_t row) const {
    return bits == nullptr ? !all_null : arrow::bit_util::GetBit(bits, offset + row);
  }
};

Validity validity_of(const arrow::Array& arr) {
  Validity v;
  if (arr.null_count() == 0) return v;
  v.bits = arr.null_bitmap_data();
  v.offset = arr.offset();
  v.all_null = v.bits == nullptr;
  return v;
}

template <class Source>
bool scan_column(const Source& src, const arrow::Array& arr, Crew& crew, size_t block_rows, ColumnScan& scan) {
  const auto n = static_cast<size_t>(arr.length());
  const Validity valid = validity_of(arr);
  scan.blocks = Blocks(0, n, block_rows, kMaxBlocks);
  const size_t count = scan.blocks.count;
  struct Seen {
    uint64_t ors = 0, ands = ~uint64_t{0};
    uint64_t first = 0, last = 0;
    bool rising = true, strictly_rising = true, falling = true;
  };
  std::vector<Seen> seen(count);
  scan.valid_before.assign(count + 1, 0);
  if (!crew.run(count, [&](size_t b) {
        Seen s;
        size_t valid_rows = 0;
        for (size_t i = scan.blocks.begin(b); i < scan.blocks.end(b); ++i) {
          const auto row = static_cast<int64_t>(i);
          if (!valid(row)) continue;
          const uint64_t k = src.key(row);
          s.ors |= k;
          s.ands &= k;
          if (valid_rows == 0) s.first = k;
          s.rising &= s.last <= k || valid_rows == 0;
          s.strictly_rising &= s.last < k || valid_rows == 0;
          s.falling &= s.last > k || valid_rows == 0;
          s.last = k;
          ++valid_rows;
        }
        seen[b] = s;
        scan.valid_before[b + 1] = valid_rows;
      })) {
    return false;
  }
  uint64_t o = 0, a = ~uint64_t{0};
  bool any = false;
  uint64_t last = 0;
  for (size_t b = 0; b < count; ++b) {
    const Seen& s = seen[b];
    const size_t rows = scan.valid_before[b + 1];
    scan.valid_before[b + 1] += scan.valid_before[b];
    if (rows == 0) continue;
    o |= s.ors;
    a &= s.ands;
    scan.rising = scan.rising && s.rising && (!any || last <= s.first);
    scan.strictly_rising = scan.strictly_rising && s.strictly_rising && (!any || last < s.first);
    scan.falling = scan.falling && s.falling && (!any || last > s.first);
    any = true;
    last = s.last;
  }
  scan.varying = o ^ a;
  return true;
}

// A working list that the sort fills before it reads it. Large ones are
// taken in whole 2 MiB pages and offered to the kernel for huge pages:
// the scatters write all over them, and fewer, larger pages fault and
// miss the TLB far less.
struct FreeBuffer {
  void operator()(void* p) const { std::free(p); }
};
template <class E>
using Buffer = std::unique_ptr<E[], FreeBuffer>;

template <class E>
Buffer<E> uninitialized(size_t n) {
  constexpr size_t kHugePage = size_t{2} << 20;
  const size_t bytes = std::max<size_t>(n, 1) * sizeof(E);
  if (bytes < kHugePage) return Buffer<E>(static_cast<E*>(std::malloc(bytes)));
  const size_t whole = (bytes + kHugePage - 1) / kHugePage * kHugePage;
  void* p = std::aligned_alloc(kHugePage, whole);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (p != nullptr) ::madvise(p, whole, MADV_HUGEPAGE);
#endif
  return Buffer<E>(static_cast<E*>(p));
}

// Offers the kernel huge pages for the whole 2 MiB pages inside
// [p, p + bytes), before they are first written.
void advise_huge_pages(void* p, size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr uintptr_t kHugePage = uintptr_t{2} << 20;
  const auto from = (reinterpret_cast<uintptr_t>(p) + kHugePage - 1) & ~(kHugePage - 1);
  const auto to = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(kHugePage - 1);
  if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
#else
  (void)p;
  (void)bytes;
#endif
}

// The permutation's list. Filling a large one with zeros (which the list
// type does before anything can be written to it) takes a while, so when
// the sort has threads to spare it is made on a thread of its own while
// the first passes over the column run.
class OutList {
 public:
  OutList(size_t n, bool aside) {
    if (aside) {
      try {
        maker_ = std::thread([this, n] { run_guarded([&] { make(n); }, "sort list"); });
        return;
      } catch (const std::system_error&) {
      }
    }
    make(n);
  }
  ~OutList() { wait(); }
  OutList(const OutList&) = delete;
  OutList& operator=(const OutList&) = delete;

  // The list, once made; null when there was no memory for it.
  std::vector<uint32_t>* wait() {
    if (maker_.joinable()) maker_.join();
    return list_.get();
  }
  std::shared_ptr<std::vector<uint32_t>> take() {
    wait();
    return std::move(list_);
  }

 private:
  void make(size_t n) noexcept {
    try {
      auto list = std::make_shared<std::vector<uint32_t>>();
      list->reserve(n);
      advise_huge_pages(list->data(), n * sizeof(uint32_t));
      list->resize(n);
      list_ = std::move(list);
    } catch (...) {
    }
  }

  std::thread maker_;
  std::shared_ptr<std::vector<uint32_t>> list_;
};

// The buckets of the first split. Usually the top digit of the keys; but
// when a sample shows that it would leave most rows in a few buckets (as
// floating-point keys do, whose top bits are a few exponents), the top 16
// bits are mapped onto buckets that hold about the same share of the
// sample. Either way every key of a bucket sorts before those of the next.
struct Buckets {
  Digit digit;                  // the digit; or the 16-bit window, when mapped
  std::vector<uint16_t> table;  // the bucket of each window value; empty: the digit's
  size_t count = 1;
};

template <class Source>
Buckets first_buckets(const Source& src, const arrow::Array& arr, const ColumnScan& scan, size_t leaf) {
  constexpr size_t kSample = size_t{1} << 14;
  constexpr int kWindow = 16;
  Buckets out;
  const size_t valid_rows = scan.valid_before.back();
  if (scan.varying == 0) return out;
  out.digit = top_digit(scan.varying, valid_rows, leaf, kSharedDigitBits);
  out.count = out.digit.buckets();
  const int top = 63 - std::countl_zero(scan.varying);
  if (valid_rows < 8 * leaf || top + 1 <= out.digit.bits) return out;

  const auto n = static_cast<size_t>(arr.length());
  const Validity valid = validity_of(arr);
  std::vector<uint64_t> sample;
  sample.reserve(kSample);
  for (size_t j = 0; j < kSample; ++j) {
    const auto row = static_cast<int64_t>(j * n / kSample);
    if (valid(row)) sample.push_back(src.key(row));
  }
  std::vector<uint32_t> count(out.count, 0);
  for (const uint64_t k : sample) ++count[out.digit.of(k)];
  const uint32_t most = *std::max_element(count.begin(), count.end());
  if (static_cast<size_t>(most) * out.count <= 8 * sample.size()) return out;

  const int window = std::min(kWindow, top + 1);
  Digit wide;
  wide.bits = window;
  wide.shift = top + 1 - window;
  std::vector<uint32_t> seen(size_t{1} << window, 0);
  for (const uint64_t k : sample) ++seen[wide.of(k)];
  const size_t share = std::max<size_t>((sample.size() + out.count - 1) / out.count, 1);
  out.table.assign(seen.size(), 0);
  size_t bucket = 0, held = 0;
  for (size_t v = 0; v < seen.size(); ++v) {
    if (held > 0 && held + seen[v] > share && bucket + 1 < out.count) {
      ++bucket;
      held = 0;
    }
    out.table[v] = static_cast<uint16_t>(bucket);
    held += seen[v];
  }
  out.digit = wide;
  out.count = bucket + 1;
  return out;
}

// Sorts the column's rows with keyed rows of type E, into `out`. Null
// when stopped.
template <class E, class Source>
Result<bool> sort_rows(const Source& src, const arrow::Array& arr, const ColumnScan& scan, Crew& crew,
                       const PermutationTuning& tuning, OutList& out_list) {
  const auto n = static_cast<size_t>(arr.length());
  const size_t valid_rows = scan.valid_before.back();
  const Blocks& blocks = scan.blocks;
  const Validity valid = validity_of(arr);
  auto a = uninitialized<E>(valid_rows);
  auto b = uninitialized<E>(valid_rows);
  if (!a || !b) return Error("not enough memory to sort " + std::to_string(n) + " rows");

  const size_t cache_rows = std::max<size_t>(tuning.cache_rows * sizeof(WideRow) / sizeof(E), 1);
  const Buckets split = first_buckets(src, arr, scan, cache_rows);
  const size_t buckets = split.count;
  std::vector<uint32_t> at(blocks.count * buckets, 0);
  std::vector<size_t> first(buckets + 1);
  std::vector<uint32_t>* out_made = nullptr;
  // Each block's count of rows per bucket, then where its rows of each
  // bucket go; the block's nulls go after every valid row.
  const auto scatter = [&](const auto& bucket_of) -> bool {
    if (buckets > 1) {
      if (!crew.run(blocks.count, [&](size_t k) {
            uint32_t* count = at.data() + k * buckets;
            for (size_t i = blocks.begin(k); i < blocks.end(k); ++i) {
              const auto row = static_cast<int64_t>(i);
              if (valid(row)) ++count[bucket_of(src.key(row))];
            }
          })) {
        return false;
      }
    } else {
      for (size_t k = 0; k < blocks.count; ++k) {
        at[k] = static_cast<uint32_t>(scan.valid_before[k + 1] - scan.valid_before[k]);
      }
    }
    size_t sum = 0;
    for (size_t d = 0; d < buckets; ++d) {
      first[d] = sum;
      for (size_t k = 0; k < blocks.count; ++k) {
        const uint32_t here = at[k * buckets + d];
        at[k * buckets + d] = static_cast<uint32_t>(sum);
        sum += here;
      }
    }
    first[buckets] = sum;
    out_made = out_list.wait();
    if (out_made == nullptr) return true;
    E* rows = a.get();
    uint32_t* nulls = out_made->data() + valid_rows;
    return crew.run(blocks.count, [&](size_t k) {
      uint32_t* next = at.data() + k * buckets;
      uint32_t* null_at = nulls + (blocks.begin(k) - scan.valid_before[k]);
      for (size_t i = blocks.begin(k); i < blocks.end(k); ++i) {
        const auto row = static_cast<int64_t>(i);
        if (!valid(row)) {
          *null_at++ = static_cast<uint32_t>(i);
          continue;
        }
        const uint64_t key = src.key(row);
        rows[next[bucket_of(key)]++] = E::make(key, static_cast<uint32_t>(i));
      }
    });
  };
  const bool scattered = split.table.empty()
                            ? scatter([&split](uint64_t key) { return split.digit.of(key); })
                            : scatter([&split](uint64_t key) -> size_t { return split.table[split.digit.of(key)]; });
  if (!scattered) return false;
  if (out_made == nullptr) return Error("not enough memory to sort " + std::to_string(n) + " rows");
  std::vector<uint32_t>& out = *out_made;

  std::vector<Stretch> stretches;
  for (size_t d = 0; d < buckets; ++d) {
    if (first[d + 1] > first[d]) stretches.push_back({first[d], first[d + 1] - first[d], 8, false, false});
  }
  size_t split_rows = tuning.split_rows;
  if (split_rows == 0) split_rows = std::max<size_t>(valid_rows / (4 * crew.workers()), size_t{1} << 16);
  if (crew.workers() == 1) split_rows = std::numeric_limits<size_t>::max();
  KeyedSort<E, Source> sort(src, crew, a.get(), b.get(), out.data(), split_rows, cache_rows,
                            std::max<size_t>(tuning.block_rows, 1));
  return sort.run(std::move(stretches));
}

// A column whose valid rows are in order already, or in reverse order with
// no ties: its valid rows in that order, then the nulls.
Result<bool> rows_in_order(const arrow::Array& arr, const ColumnScan& scan, Crew& crew, bool reversed,
                           OutList& out_list) {
  std::vector<uint32_t>* out = out_list.wait();
  if (out == nullptr) return Error("not enough memory to sort " + std::to_string(arr.length()) + " rows");
  const Validity valid = validity_of(arr);
  const Blocks& blocks = scan.blocks;
  const size_t valid_rows = scan.valid_before.back();
  return crew.run(blocks.count, [&](size_t k) {
    size_t at = scan.valid_before[k];
    uint32_t* null_at = out->data() + valid_rows + (blocks.begin(k) - scan.valid_before[k]);
    for (size_t i = blocks.begin(k); i < blocks.end(k); ++i) {
      if (!valid(static_cast<int64_t>(i))) {
        *null_at++ = static_cast<uint32_t>(i);
      } else {
        (*out)[reversed ? valid_rows - 1 - at : at] = static_cast<uint32_t>(i);
        ++at;
      }
    }
  });
}

template <class Source>
Result<Permutation> sort_column(const Source& src, const arrow::Array& arr, const PermutationTuning& tuning,
                                const StopCheck& stop) {
  const auto n = static_cast<size_t>(arr.length());
  size_t workers = tuning.workers;
  if (workers == 0) {
    // One thread per core, each with a share worth the start of a thread.
    workers = std::clamp<size_t>(n / kRowsPerThread, 1, std::max<size_t>(std::thread::hardware_concurrency(), 1));
  }
  if (n < tuning.parallel_rows) workers = 1;
  Crew crew(workers, stop);
  ColumnScan scan;
  if (!scan_column(src, arr, crew, tuning.block_rows, scan)) {
    if (crew.failed()) return Error("not enough memory to sort " + std::to_string(n) + " rows");
    return Permutation{};
  }
  OutList out(n, crew.workers() > 1);
  Result<bool> done = false;
  const bool in_order = Source::kText ? scan.strictly_rising : scan.rising;
  if (in_order || scan.falling) {
    done = rows_in_order(arr, scan, crew, !in_order, out);
  } else if constexpr (Source::kText) {
    done = sort_rows<WideRow>(src, arr, scan, crew, tuning, out);
  } else if ((scan.varying >> 32) == 0) {
    done = sort_rows<NarrowRow>(src, arr, scan, crew, tuning, out);
  } else {
    done = sort_rows<WideRow>(src, arr, scan, crew, tuning, out);
  }
  if (!done.ok()) return done.error();
  if (crew.failed()) return Error("not enough memory to sort " + std::to_string(n) + " rows");
  if (!done.value()) return Permutation{};
  return Permutation(out.take());
}

template <class ArrayT, class KeyFn>
Result<Permutation> by_value(const arrow::Array& column, SortOrder order, const PermutationTuning& tuning,
                             const StopCheck& stop, KeyFn key) {
  const ValueKeys<ArrayT, KeyFn> src{static_cast<const ArrayT&>(column), key,
                                     order == SortOrder::Descending ? ~uint64_t{0} : 0};
  return sort_column(src, column, tuning, stop);
}

template <class ArrayT>
Result<Permutation> by_text(const arrow::Array& column, SortOrder order, const PermutationTuning& tuning,
                            const StopCheck& stop) {
  const TextKeys<ArrayT> src{static_cast<const ArrayT&>(column), order == SortOrder::Descending ? ~uint64_t{0} : 0};
  return sort_column(src, column, tuning, stop);
}

Result<Permutation> permutation_of(const arrow::Array& column, SortOrder order, const PermutationTuning& tuning,
                                   const StopCheck& stop) {
  ensure_compute_initialized();
  if (column.length() > static_cast<int64_t>(std::numeric_limits<uint32_t>::max())) {
    return Error("too many rows to sort in memory");
  }
  using T = arrow::Type;
  const auto as_signed = [](auto v) { return key_signed(static_cast<int64_t>(v)); };
  const auto as_unsigned = [](auto v) { return static_cast<uint64_t>(v); };
  const auto as_double = [](auto v) { return key_double(static_cast<double>(v)); };
  switch (column.type_id()) {
    case T::INT8: return by_value<arrow::Int8Array>(column, order, tuning, stop, as_signed);
    case T::INT16: return by_value<arrow::Int16Array>(column, order, tuning, stop, as_signed);
    case T::INT32: return by_value<arrow::Int32Array>(column, order, tuning, stop, as_signed);
    case T::INT64: return by_value<arrow::Int64Array>(column, order, tuning, stop, as_signed);
    case T::UINT8: return by_value<arrow::UInt8Array>(column, order, tuning, stop, as_unsigned);
    case T::UINT16: return by_value<arrow::UInt16Array>(column, order, tuning, stop, as_unsigned);
    case T::UINT32: return by_value<arrow::UInt32Array>(column, order, tuning, stop, as_unsigned);
    case T::UINT64: return by_value<arrow::UInt64Array>(column, order, tuning, stop, as_unsigned);
    case T::FLOAT: return by_value<arrow::FloatArray>(column, order, tuning, stop, as_double);
    case T::DOUBLE: return by_value<arrow::DoubleArray>(column, order, tuning, stop, as_double);
    case T::BOOL: return by_value<arrow::BooleanArray>(column, order, tuning, stop, as_unsigned);
    case T::DATE32: return by_value<arrow::Date32Array>(column, order, tuning, stop, as_signed);
    case T::DATE64: return by_value<arrow::Date64Array>(column, order, tuning, stop, as_signed);
    case T::TIME32: return by_value<arrow::Time32Array>(column, order, tuning, stop, as_signed);
    case T::TIME64: return by_value<arrow::Time64Array>(column, order, tuning, stop, as_signed);
    case T::TIMESTAMP: return by_value<arrow::TimestampArray>(column, order, tuning, stop, as_signed);
    case T::DURATION: return by_value<arrow::DurationArray>(column, order, tuning, stop, as_signed);
    case T::STRING: return by_text<arrow::StringArray>(column, order, tuning, stop);
    case T::LARGE_STRING: return by_text<arrow::LargeStringArray>(column, order, tuning, stop);
    case T::STRING_VIEW: return by_text<arrow::StringViewArray>(column, order, tuning, stop);
    case T::BINARY: return by_text<arrow::BinaryArray>(column, order, tuning, stop);
    case T::LARGE_BINARY: return by_text<arrow::LargeBinaryArray>(column, order, tuning, stop);
    default: break;
  }
  arrow::compute::ArraySortOptions options(
      order == SortOrder::Descending ? arrow::compute::SortOrder::Descending : arrow::compute::SortOrder::Ascending,
      arrow::compute::NullPlacement::AtEnd);
  auto indices = arrow::compute::SortIndices(column, options);
  if (!indices.ok()) return arrow_error(indices.status());
  const auto& u64 = static_cast<const arrow::UInt64Array&>(**indices);
  std::vector<uint32_t> out(static_cast<size_t>(u64.length()));
  for (int64_t i = 0; i < u64.length(); ++i) out[static_cast<size_t>(i)] = static_cast<uint32_t>(u64.Value(i));
  return std::make_shared<const std::vector<uint32_t>>(std::move(out));
}

}  // namespace

Result<Permutation> compute_permutation_tuned(const arrow::Array& column, SortOrder order, const CancelFlag& cancel,
                                              const PermutationTuning& tuning) {
  Permutation p;
  ZELK_TRY_ASSIGN(p, permutation_of(column, order, tuning, StopCheck{cancel.get()}));
  if (p == nullptr) return Error("sort cancelled");
  return p;
}

Result<Permutation> compute_permutation(const arrow::Array& column, SortOrder order, const CancelFlag& cancel) {
  return compute_permutation_tuned(column, order, cancel, PermutationTuning{});
}

uint64_t sort_working_bytes(const arrow::DataType& type, uint64_t rows) {
  // Per row: the permutation that is kept (4 bytes) and, while the sort
  // runs, the keyed rows and the second list that the splits write (16
  // bytes each at most; 8 when the keys vary in their low 32 bits only),
  // and the threads' own scratch lists (4 bytes a row at most, together).
  // The library's sort answers 8-byte indices before they are narrowed.
  using T = arrow::Type;
  uint64_t per_row = 4 + 8 + 8;
  switch (type.id()) {
    case T::STRING:
    case T::LARGE_STRING:
    case T::STRING_VIEW:
    case T::BINARY:
    case T::LARGE_BINARY:
    case T::INT8:
    case T::INT16:
    case T::INT32:
    case T::INT64:
    case T::UINT8:
    case T::UINT16:
    case T::UINT32:
    case T::UINT64:
    case T::FLOAT:
    case T::DOUBLE:
    case T::BOOL:
    case T::DATE32:
    case T::DATE64:
    case T::TIME32:
    case T::TIME64:
    case T::TIMESTAMP:
    case T::DURATION:
      per_row = 4 + 16 + 16 + 4;
      break;
    default:
      break;
  }
  return sat_mul(rows, per_row);
}

}  // namespace zelk
