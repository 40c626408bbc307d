// The open of a DuckDB dataset: start the load, answer at its first chunk.
#include <string>

#include "duckdb/dataset.h"
#include "duckdb/load.h"
#include "duckdb/source.h"
#include "util/thread.h"
#include "zelk/engine.h"
#include "zelk/file.h"

namespace zelk {

namespace fs = std::filesystem;

void DuckDbDataset::cancel_load() const {
  zelk::cancel(cancel);
  if (load) load->cancel();
}

namespace {

std::string wait_text(std::chrono::milliseconds wait) {
  if (wait.count() % 1000 == 0) return std::to_string(wait.count() / 1000) + " s";
  return std::to_string(wait.count()) + " ms";
}

}  // namespace

Result<std::shared_ptr<DuckDbDataset>> open_via_duckdb(const fs::path& path, std::optional<FileFormat> hint) {
  return open_via_duckdb_with(path, hint, DuckDbOpenOptions{});
}

Result<std::shared_ptr<DuckDbDataset>> open_via_duckdb_with(const fs::path& path, std::optional<FileFormat> hint,
                                                            const DuckDbOpenOptions& options) {
  // DuckDB would block on a FIFO or a device, where no interrupt reaches it.
  if (is_non_regular_file(path)) return not_regular_file_error(path);
  std::string query = options.query;
  std::optional<std::string> argument;
  if (query.empty()) {
    // A file read through a table function gets its path as a parameter:
    // DuckDB then binds (and sniffs) the file once, not at the prepare and
    // again when the statement runs.
    if (auto call = duckdb_open_call(path, hint)) {
      query = std::move(call->sql);
      argument = std::move(call->argument);
    } else {
      std::string expr;
      ZELK_TRY_ASSIGN(expr, duckdb_open_expr(path, hint));
      query = "SELECT * FROM " + expr;
    }
  }

  auto ds = std::make_shared<DuckDbDataset>();
  ds->path = path;
  ds->source_format = hint.value_or(FileFormat::Csv);
  ds->load = std::make_shared<DuckDbLoadControl>(ds->cancel);

  auto [sender, receiver] = DuckDbOpenChannel::make();
  spawn_background([path, query, argument, sender = std::move(sender), control = ds->load]() {
    duckdb_load_thread(path, query, sender, control, argument);
  });

  // The open waits for the first chunk, but not for ever: a file whose
  // first rows take longer than the limit is given up, and releasing `ds`
  // cancels and interrupts its load.
  std::optional<DuckDbOpenMessage> message = receiver.recv_timeout(options.first_batch_wait);
  if (!message) {
    if (receiver.disconnected()) return Error("duckdb: background thread panicked");
    return Error("duckdb: no rows within " + wait_text(options.first_batch_wait) + "; the read was cancelled");
  }
  if (!message->ok()) return std::move(*message).error();
  DuckDbFirstBatch first = std::move(*message).value();
  ds->columns = std::move(first.columns);
  ds->schema = std::move(first.schema);
  ds->store = std::move(first.store);
  // The rows loaded by now: the first chunk at least, more if the load went on.
  ds->row_count.store(ds->store->loaded_rows(), std::memory_order_release);
  return ds;
}

}  // namespace zelk
