// The on-disk cache: converted and sorted copies of source files, each with
// a text sidecar that ties it to the exact source it came from.
//
// Layout under the root folder (`cache_dir`):
//   csv_ipc/         Arrow IPC copies of CSV files   "{stem}_{key16}.arrow"
//   csv_parquet/     Parquet copies of CSV files     "{stem}_{key16}.parquet"
//   sorted_parquet/  sorted Parquet copies           "{stem}_col{c}_{asc|desc}_{digest16}.parquet"
//   sql_results/     only walked by eviction and `delete_all_cache`
// A copy is written under a temporary name beside its target (extension
// ending in ".tmp") and renamed into place; its sidecar has the copy's name
// with the extension "meta".
#pragma once

#include <time.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelk/result.h"

namespace zelk {

// --- Root folder and names ------------------------------------------------

// WENDLE_CACHE_DIR, else ZELK_CACHE_DIR (either set but empty is an error),
// else HOME/Library/Caches/wendle (moving the legacy HOME/Library/Caches/
// zorvex there when only that one exists). Creates nothing.
Result<std::filesystem::path> cache_dir();

// ASCII letters, digits, "_" and "-" kept, Unicode white space turned into
// "_", everything else dropped; at most 48 characters; empty gives "csv".
std::string sanitize_cache_stem(std::string_view stem);

// 64 lowercase hex digits: BLAKE3 of the canonical path text (lossy UTF-8)
// and the size as 8 bytes little-endian (0 when unreadable).
std::string source_cache_key(const std::filesystem::path& source);

// The full 64-digit digest that names a sorted copy: path text and size as
// for the key, the column as 8 bytes little-endian, 1 for descending or 0
// for ascending, and a trailing byte 3.
std::string sorted_cache_digest(const std::filesystem::path& source, uint64_t column, bool descending);

Result<std::filesystem::path> csv_ipc_cache_path(const std::filesystem::path& source, std::string_view key);
Result<std::filesystem::path> csv_parquet_cache_path(const std::filesystem::path& source, std::string_view key);
Result<std::filesystem::path> sorted_cache_path(const std::filesystem::path& source, uint64_t column,
                                                bool descending);

// Temporary names, beside the target. Every form carries the process id and
// a process-wide counter, so no two writers (in this or another process)
// ever share one:
//   cache_temp_path          "{target stem}.parquet.{pid}.{unix nanos}.{counter}.tmp"
//   cache_parquet_temp_path  "{target stem}.parquet.{pid}.{counter}.tmp"
//   cache_arrow_temp_path    "{target stem}.arrow.{pid}.{counter}.tmp"
std::filesystem::path cache_temp_path(const std::filesystem::path& target);
std::filesystem::path cache_parquet_temp_path(const std::filesystem::path& target);
std::filesystem::path cache_arrow_temp_path(const std::filesystem::path& target);

// The sidecar beside a copy: its path with the extension replaced by "meta".
std::filesystem::path cache_meta_path(const std::filesystem::path& copy);

// `path` with its extension (the text after the last dot of the file name,
// a leading dot not counting) replaced by `ext`, or `ext` appended when there
// is none. An empty `ext` removes the extension.
std::filesystem::path path_with_extension(const std::filesystem::path& path, std::string_view ext);

// --- Sidecar -----------------------------------------------------------------

inline constexpr std::string_view kCacheMetaVersion = "WENDLE_CACHE_META_V1";

struct CacheMeta {
  uint64_t source_size = 0;
  uint64_t source_mtime_ns = 0;
  std::string blake3_prefix;
};

// Parses a sidecar's text. Errors: "missing version", "unknown meta version:
// {}", "missing source_size", "missing source_mtime_ns", "missing
// blake3_prefix" and the number errors.
Result<CacheMeta> parse_cache_meta(std::string_view text);

// The sidecar's four lines for the given values, each ended by a line feed.
std::string format_cache_meta(const CacheMeta& meta);

// Seconds × 10^9 + nanoseconds; 0 for a time before the Unix epoch.
uint64_t unix_nanos(int64_t seconds, int64_t nanoseconds);
uint64_t unix_nanos(const struct timespec& t);

// BLAKE3 (64 lowercase hex digits) of what one read of at most 64 KiB from
// the start of the source returns.
Result<std::string> blake3_prefix_hex(const std::filesystem::path& source);

// What a sidecar records of `source` now: its size and time, and its prefix
// hash (`prefix_hex` when given, else read). A copy made after this look
// records it, so that a source changed during the copy is not vouched for.
Result<CacheMeta> look_at_cache_source(const std::filesystem::path& source,
                                       const std::optional<std::string>& prefix_hex);
// Writes the sidecar of `copy` with the given values.
Status write_cache_meta_values(const std::filesystem::path& copy, const CacheMeta& meta);
// Writes the sidecar of `copy` for the source's current size and time.
Status write_cache_meta(const std::filesystem::path& source, const std::filesystem::path& copy,
                        std::string_view prefix_hex);
// `blake3_prefix_hex` then `write_cache_meta`.
Status write_meta_for_source(const std::filesystem::path& source, const std::filesystem::path& copy);

// Whether `copy` may stand in for `source`: both times readable, the copy
// not older and not empty, and a readable sidecar (when there is one) that
// matches the source's size, time and prefix digest. `prefix_hex` lets a
// caller that tests several copies compute the digest once.
bool cache_meta_valid(const std::filesystem::path& source, const std::filesystem::path& copy,
                      const std::optional<std::string>& prefix_hex = std::nullopt);

// Deletes a copy and its sidecar, ignoring errors.
void remove_cache_entry(const std::filesystem::path& copy);

// --- Size limit, eviction and removal ----------------------------------------

struct CacheFileEntry {
  std::filesystem::path path;
  // Modification time; 0 and 0 when unreadable.
  uint64_t mtime_sec = 0;
  uint32_t mtime_nsec = 0;
  uint64_t size = 0;
};

// The first of WENDLE_CACHE_MAX_BYTES, ZELK_CACHE_MAX_BYTES,
// WENDLE_CACHE_MAX_GB, ZELK_CACHE_MAX_GB (GiB units) that is set and
// parses, else 20 GiB. 0 switches eviction off.
uint64_t cache_limit_bytes();

// Walks one folder: deletes temporary files older than 120 s and sidecars
// without their copy, appends every other regular file to `entries` and adds
// its size to `total` (saturating).
void collect_cache_files(const std::filesystem::path& dir, std::vector<CacheFileEntry>& entries,
                         uint64_t& total);

// Deletes the oldest copies until the cache is at most 95 % of its limit,
// once it is over the limit. Runs after every cache write.
void evict_cache();

// Deletes every file of the four subfolders; answers (files, bytes freed).
std::pair<uint64_t, uint64_t> delete_all_cache();

}  // namespace zelk
