// The byte search under the CSV scans. Text is read in blocks of 64 bytes
// and each block becomes bit masks (bit i stands for byte base + i) of its
// line feeds, carriage returns and double quotes; the scans then work on
// whole words: the quote state by a prefix XOR, row starts by a shift,
// counts by popcount.
//
// The loops exist once per instruction set (byte_kernels.inc compiled for
// each): AVX2 with POPCNT and BMI1 where the CPU has them, SSE2 (the x86-64
// baseline) otherwise, and a portable loop on other CPUs. The best set is
// chosen at the first call; tests and benchmarks may switch sets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zelk::csv_blocks {

// Every position is an offset into `data`; ranges are [begin, end).
struct Kernels {
  const char* name;
  // Appends the row starts q with begin < q < end: byte q - 1 ends a record
  // (a line feed or carriage return, outside quotes when `quoted`, the
  // quote state fresh at `begin`) and byte q is neither.
  void (*append_row_starts)(const char* data, size_t begin, size_t end, bool quoted, std::vector<uint64_t>& out);
  // The number of those row starts.
  uint64_t (*count_row_starts)(const char* data, size_t begin, size_t end, bool quoted);
  // The n-th of them (n >= 1), or `end` when there are fewer.
  uint64_t (*nth_row_start)(const char* data, size_t begin, size_t end, uint64_t n, bool quoted);
  // The first line feed or carriage return at or after `mark` (outside
  // quotes when `quoted`, the quote state fresh at `begin` <= mark), or `end`.
  uint64_t (*first_terminator)(const char* data, size_t begin, size_t mark, size_t end, bool quoted);
  // The first byte at or after `begin` that is neither LF nor CR, or `end`.
  uint64_t (*first_other_byte)(const char* data, size_t begin, size_t end);
  uint64_t (*count_quotes)(const char* data, size_t begin, size_t end);
  uint64_t (*count_line_feeds)(const char* data, size_t begin, size_t end);
  // Whether a line feed (or, with `carriage_returns`, a carriage return)
  // lies inside quotes in [0, end), every quote toggling.
  bool (*terminator_inside_quotes)(const char* data, size_t end, bool carriage_returns);
};

enum class KernelSet : uint8_t { kPortable, kSse2, kAvx2 };

// The active set.
const Kernels& kernels();
// Whether this build and CPU can run a set.
bool kernel_set_available(KernelSet set);
// Makes `set` the active one when it is available; answers the set active
// before. Not meant to race with scans in progress (tests, benchmarks).
KernelSet use_kernel_set(KernelSet set);
KernelSet active_kernel_set();

}  // namespace zelk::csv_blocks
