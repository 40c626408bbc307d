// The SQLite table's sorted copy: one ordered scan of the table on a
// read-only connection, written batch by batch into a Parquet file under a
// temporary name, renamed into the cache and installed into the slot.
#include "sort/sqlite_copy.h"

#include <sys/stat.h>

#include <cstdio>
#include <system_error>

#include <arrow/io/file.h>
#include <arrow/record_batch.h>
#include <parquet/arrow/writer.h>
#include <parquet/properties.h>

#include "cache/cache.h"
#include "util/thread.h"

namespace zelk {

namespace fs = std::filesystem;

namespace {

void write_stderr(const std::string& line) { std::fwrite(line.data(), 1, line.size(), stderr); }

Error cancelled_error() { return Error("sorted cache build cancelled"); }

void remove_file(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// Size and modification time of the database, to see whether it changed
// while it was copied.
std::optional<std::pair<uint64_t, uint64_t>> file_stamp(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return std::make_pair(static_cast<uint64_t>(st.st_size), unix_nanos(st.st_mtim));
}

// Writes the sorted rows into `temp`. Any error leaves the file for the
// caller to remove.
Status write_sqlite_copy(const SqliteCopyJob& job, const fs::path& temp) {
  // The reader's own connection: the immutable, read-only URI, so the scan
  // takes no locks and leaves no journal, -wal or -shm file beside the
  // database.
  auto opened = open_sqlite_connection(job.database);
  if (!opened.ok()) return Error("sorted cache: open sqlite", std::move(opened).error());
  SqliteConn& conn = **opened;
  // The ORDER BY of a table larger than the memory budget spills to
  // temporary files (in the system's temporary folder, never beside the
  // database) instead of holding the whole sort in memory, and merges on
  // a few worker threads.
  sqlite3_exec(conn.db(), "PRAGMA temp_store = FILE; PRAGMA threads = 4;", nullptr, nullptr, nullptr);
  // A cancel, or the dataset's release, interrupts the scan where it is
  // (the first rows of a sort come only after the whole table was read).
  SqliteLimitScope scope(conn, SqliteQueryLimits{job.cancel, job.dataset_cancel, std::nullopt});
  sqlite3_stmt* stmt = nullptr;
  {
    auto prepared = conn.prepare_cached(sqlite_copy_sql(job));
    if (!prepared.ok()) return Error("sorted cache: prepare query", std::move(prepared).error());
    stmt = *prepared;
  }
  StmtReset reset(stmt);
  if (sqlite3_bind_parameter_count(stmt) != 0) return Error("sorted cache: execute query");
  const int ncols = sqlite3_column_count(stmt);
  if (ncols != static_cast<int>(job.kinds.size()) || job.schema->num_fields() != ncols) {
    return Error("sorted cache: execute query", Error("the query answered " + std::to_string(ncols) + " columns"));
  }

  auto props = parquet::WriterProperties::Builder()
                   .compression(arrow::Compression::ZSTD)
                   ->compression_level(1)
                   ->max_row_group_length(kSqliteCopyRowGroupRows)
                   ->build();
  auto sink = arrow::io::FileOutputStream::Open(temp.native());
  if (!sink.ok()) return Error("sorted cache: create temp file", arrow_error(sink.status()));
  auto writer = parquet::arrow::FileWriter::Open(*job.schema, arrow::default_memory_pool(), *sink, props,
                                                 parquet::default_arrow_writer_properties());
  if (!writer.ok()) return Error("sorted cache: create parquet writer", arrow_error(writer.status()));

  for (uint64_t number = 0;; ++number) {
    if (job.stopped()) return cancelled_error();
    ZELK_TRY(run_sorted_copy_batch_hook(temp, number));
    std::vector<ColumnBuilder> builders = new_column_builders_range(job.kinds, 0, job.kinds.size());
    int64_t rows = 0;
    bool done = false;
    while (rows < kSqliteCopyBatchRows) {
      const int rc = sqlite3_step(stmt);
      if (rc == SQLITE_DONE) {
        done = true;
        break;
      }
      if (rc != SQLITE_ROW) {
        if (job.stopped()) return cancelled_error();
        return Error(conn.errmsg());
      }
      for (size_t j = 0; j < builders.size(); ++j) {
        append_sqlite_value(builders[j], job.kinds[j], stmt, static_cast<int>(j), kSqliteCopyCellBytes);
      }
      ++rows;
    }
    if (rows > 0) {
      ZELK_TRY_ASSIGN(BatchPtr batch, finish_batch(job.schema, builders));
      if (auto st = (*writer)->WriteRecordBatch(*batch); !st.ok()) {
        return Error("sorted cache: write batch", arrow_error(st));
      }
    }
    if (done) break;
  }
  if (auto st = (*writer)->Close(); !st.ok()) return Error("sorted cache: close parquet writer", arrow_error(st));
  if (auto st = (*sink)->Close(); !st.ok()) return Error("sorted cache: close parquet writer", arrow_error(st));
  return ok_status();
}

// The copy's path: a fresh one reused, else written and renamed into place.
Result<fs::path> write_or_reuse(const SqliteCopyJob& job) {
  fs::path target;
  ZELK_TRY_ASSIGN(target, sorted_cache_path(job.database, job.column, job.order == SortOrder::Descending));
  std::error_code ec;
  if (fs::exists(target, ec) && cache_meta_valid(job.database, target)) return target;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return Error("sorted cache: create folder", Error(ec.message()));
  const auto before = file_stamp(job.database);
  const fs::path temp = cache_temp_path(target);
  // Whatever ends the write early (a failure, a cancel) leaves no temporary
  // file behind.
  if (Status written = write_sqlite_copy(job, temp); !written.ok()) {
    remove_file(temp);
    return std::move(written).error();
  }
  if (job.stopped()) {
    remove_file(temp);
    return cancelled_error();
  }
  // A database changed while it was read gives a copy of neither its old
  // nor its new rows; a sidecar written now would pass it as fresh.
  if (file_stamp(job.database) != before) {
    remove_file(temp);
    return Error("sorted cache: the database changed while it was copied");
  }
  fs::rename(temp, target, ec);
  if (ec) {
    remove_file(temp);
    return Error("sorted cache: rename", Error(ec.message()));
  }
  if (auto meta = write_meta_for_source(job.database, target); !meta.ok()) {
    write_stderr("[cache] failed to write meta for " + target.string() + ": " + meta.error().message() + "\n");
  }
  evict_cache();
  return target;
}

std::shared_ptr<const SortBase> rows_only_base(uint64_t rows) {
  auto base = std::make_shared<SortBase>();
  base->schema = arrow::schema(arrow::FieldVector{});
  base->rows = rows;
  return base;
}

// Puts the copy into the slot while the sort it was built for is shown.
void install(const SqliteCopyJob& job, std::shared_ptr<const SortedCopyReader> reader) {
  const OversizedSortTarget& t = job.target;
  const uint64_t total = reader->total_rows;
  bool installed = false;
  {
    auto state = t.sort_state->write();
    auto* ready = std::get_if<SortReady>(&*state);
    if (ready == nullptr || ready->generation != job.generation || t.views->epoch() != t.epoch) return;
    auto fetch = std::make_shared<SortedFetch>();
    fetch->source = oversized_source_plain(job.database, FileFormat::Parquet, job.schema);
    fetch->column = job.column;
    fetch->descending = job.order == SortOrder::Descending;
    fetch->total_rows = total;
    fetch->copy = std::move(reader);
    fetch->live_queries = false;
    *t.sorted_fetch->write() = std::move(fetch);
    ready->view.base = rows_only_base(total);
    installed = true;
  }
  if (installed) t.view_revision->fetch_add(1);
}

}  // namespace

std::string sqlite_copy_sql(const SqliteCopyJob& job) {
  std::string list;
  for (const ColumnInfo& c : job.columns) {
    if (!list.empty()) list += ", ";
    list += quote_identifier(c.name);
  }
  const std::string tie_break = job.order_key ? ", " + *job.order_key : std::string();
  return "SELECT " + list + " FROM \"" + escape_identifier(job.table) + "\" ORDER BY " +
         quote_identifier(job.columns[job.column].name) +
         (job.order == SortOrder::Descending ? " DESC" : " ASC") + " NULLS LAST" + tie_break;
}

void build_sqlite_sorted_cache(const SqliteCopyJob& job) {
  lower_current_thread_to_utility();
  if (job.column >= job.columns.size() || job.kinds.size() != job.columns.size() || !job.schema) {
    write_stderr("[sqlite-sorted-cache] build failed: sort col out of range\n");
    return;
  }
  Result<fs::path> copy = write_or_reuse(job);
  if (!copy.ok()) {
    write_stderr("[sqlite-sorted-cache] build failed: " + copy.error().chain() + "\n");
    return;
  }
  auto reader = open_sorted_copy(*copy, job.schema);
  if (!reader.ok()) {
    write_stderr("[sqlite-sorted-cache] failed to open: " + reader.error().chain() + "\n");
    // A copy that cannot be read is no use to a later sort either.
    remove_cache_entry(*copy);
    return;
  }
  install(job, std::move(reader).value());
}

}  // namespace zelk
