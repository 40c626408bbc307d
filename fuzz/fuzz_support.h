// What the fuzz programs share: the process setup (`ZELK_FUZZ_INITIALIZE`), the input written to a
// file (the readers take paths), the windows a grid would ask for, and the
// checks every tile must pass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "store/row_store.h"
#include "zelk/types.h"
#include "zelk/result.h"

namespace zelk::fuzz {

// Once per process: a small materialisation budget (256 MiB unless
// WENDLE_MATERIALIZE_MAX_BYTES is set), Arrow's system allocator (so the
// sanitizers and the malloc limit see its buffers), a private cache folder
// and a private folder for the input files, removed at exit.
void init_process();

// Writes the input to "<private folder>/input.<ext>" (no extension when
// `ext` is empty). Every call makes a new file, so mappings of an earlier
// input never see their file change underneath them.
std::filesystem::path write_input(const uint8_t* data, size_t size, std::string_view ext);

// The windows a grid asks for on a table of `rows` rows and `columns`
// columns: the top-left corner, the middle, the end and past the end, with
// text cells cut short or kept long.
std::vector<TileRequest> grid_windows(uint64_t rows, uint64_t columns);

// A tile that the engine answered must be a valid batch no larger than the
// window; anything else aborts the process (a finding). Errors are fine.
void check_tile(const Result<Tile>& tile, const TileRequest& req, const char* where);

// The rows a finished full load holds: the same windows cut from the store.
void check_store_tiles(const RowStore& store, uint64_t rows, uint64_t columns);

// Waits until `ready()` answers true, at most 20 s; false when it never does.
bool wait_until(const std::function<bool()>& ready);

// A dataset's column list must have one entry per schema field, and the
// dataset its schema and store; anything else aborts (`where` "... open").
void check_opened(const char* where, size_t columns, const SchemaPtr& schema, const RowStorePtr& store);

// Aborts with a message: the fuzzer keeps the input as a crash.
[[noreturn]] void fail(const char* where, std::string_view what);

// While one lives, what the engine writes through `stderr` goes nowhere
// (the sanitizers write to the file descriptor and are not affected).
// FUZZ_VERBOSE=1 keeps the engine's log lines.
class QuietEngineLog {
 public:
  QuietEngineLog();
  ~QuietEngineLog();
  QuietEngineLog(const QuietEngineLog&) = delete;
  QuietEngineLog& operator=(const QuietEngineLog&) = delete;

 private:
  FILE* saved_ = nullptr;
};

}  // namespace zelk::fuzz

// The libFuzzer set-up of every program: `init_process` once.
#define ZELK_FUZZ_INITIALIZE()                               \
  extern "C" int LLVMFuzzerInitialize(int*, char***) {       \
    zelk::fuzz::init_process();                              \
    return 0;                                                \
  }
