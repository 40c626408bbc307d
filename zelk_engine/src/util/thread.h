// The engine's thread convention: every background job runs on a plain
// detached thread with a 2 MiB stack that first lowers itself to the utility
// class; an exception that escapes the job is caught at the thread's entry.
//
// Jobs are never joined, but the process must not tear down its static
// objects (Arrow's memory pool, kernel registry and thread pools among
// them) underneath jobs that still run. So the running jobs are counted,
// and at process exit a handler, registered once those library objects
// exist, first asks everything registered with `add_exit_canceller` to stop
// and then waits a bounded time for the count to reach zero.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace zelk {

// Starts `body` on a detached background thread. Failing to start a thread
// ends the process.
void spawn_background(std::function<void()> body);

// Background threads started by `spawn_background` that have not finished
// (their job and everything it held released).
uint64_t running_background_threads();

// Waits until no background thread runs, at most `limit`; true when none
// runs any more.
bool wait_for_background_threads(std::chrono::milliseconds limit);

// Registers a function that the exit handler calls before it waits: it sets
// the cancel flags of work that would otherwise go on. Called at most once
// per function; the functions must be callable until the process ends.
void add_exit_canceller(void (*cancel_all)());

// What the exit handler does: calls every canceller, then waits up to
// `limit` for the background threads. Public for tests.
bool quiesce_background_work(std::chrono::milliseconds limit);

// Lowers the calling thread to the utility class (workers that a job starts
// and that the convention says should yield to interactive work).
void lower_current_thread_to_utility();

// Runs `body`, catching and reporting anything it throws. Used at the entry
// of every thread the engine starts, joinable workers included.
void run_guarded(const std::function<void()>& body, const char* what = "background job");

// --- Tiles before background loads ----------------------------------------------
//
// A tile is what the user waits for; a full load only fills the row store
// sooner. While a tile is read, the tile marks itself in flight, and load
// workers that reach the end of a batch wait for it instead of competing for
// the cores, the memory bandwidth and the page cache. A wait lasts at most a
// limit per call, so a stream of tiles that never stops slows a load down
// but never stops it.

// Marks a tile in flight for the life of the object.
class TileInFlight {
 public:
  TileInFlight();
  ~TileInFlight();
  TileInFlight(const TileInFlight&) = delete;
  TileInFlight& operator=(const TileInFlight&) = delete;
};

// Tiles in flight now, in the whole process.
uint64_t tiles_in_flight();

// Threads waiting in `yield_to_tiles` now (for tests and the benchmarks).
uint64_t threads_yielding_to_tiles();

// How long one call of `yield_to_tiles` waits at most, unless changed.
inline constexpr std::chrono::milliseconds kTileYieldLimit{50};

// Called by load workers between batches: returns at once when no tile is
// in flight, else waits until none is or the limit has passed. True when
// it waited.
bool yield_to_tiles();
bool yield_to_tiles(std::chrono::milliseconds limit);

// Changes the limit of `yield_to_tiles()` for the rest of the process
// (tests: a limit long enough that a load visibly holds still, or short
// enough that an endless tile cannot hold it up).
void set_tile_yield_limit(std::chrono::milliseconds limit);

// Runs `work` on `workers` threads at once (the caller's own thread is one
// of them) and returns when every one has finished. Workers keep the
// caller's class; each catches what it throws, as every thread does.
void run_workers(size_t workers, const std::function<void()>& work, const char* what);

}  // namespace zelk
