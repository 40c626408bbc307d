// The load thread of a DuckDB dataset.
#include "duckdb/load.h"

#include <cstdio>
#include <thread>

#include "duckdb/query.h"
#include "duckdb/source.h"
#include "store/materialize.h"
#include "types/batch.h"

namespace zelk {

namespace fs = std::filesystem;

void DuckDbLoadControl::cancel() {
  zelk::cancel(flag_);
  std::lock_guard<std::mutex> g(mu_);
  if (con_ != nullptr) duckdb_interrupt(con_);
}

void DuckDbLoadControl::attach(duckdb_connection con) {
  std::lock_guard<std::mutex> g(mu_);
  con_ = con;
  if (cancelled()) duckdb_interrupt(con_);
}

void DuckDbLoadControl::detach() {
  std::lock_guard<std::mutex> g(mu_);
  con_ = nullptr;
}

namespace {

void write_stderr(const std::string& line) { std::fwrite(line.data(), 1, line.size(), stderr); }

// Keeps the connection attached to the control while it is open.
class Attachment {
 public:
  Attachment(DuckDbLoadControl& control, duckdb_connection con) : control_(control) { control_.attach(con); }
  ~Attachment() { control_.detach(); }
  Attachment(const Attachment&) = delete;
  Attachment& operator=(const Attachment&) = delete;

 private:
  DuckDbLoadControl& control_;
};

std::vector<ColumnInfo> columns_of(const arrow::Schema& schema) {
  std::vector<ColumnInfo> columns;
  columns.reserve(static_cast<size_t>(schema.num_fields()));
  for (const auto& field : schema.fields()) columns.push_back({field->name(), data_type_name(*field->type())});
  return columns;
}

std::string budget_exceeded_text(uint64_t budget) {
  return "DuckDB materialization budget exceeded (" + std::to_string(budget >> 20) + "MB)";
}

// The query the load runs: the open query, or for a marker the reader of
// the extension loaded for it.
Result<std::string> load_query(DuckDbConnection& conn, const fs::path& path, const std::string& open_query) {
  if (open_query.find(kExcelMarker) != std::string::npos) {
    SheetReader reader;
    ZELK_TRY_ASSIGN(reader, load_sheet_reader(conn, true));
    std::string expr;
    ZELK_TRY_ASSIGN(expr, duckdb_sheet_expr(path, reader));
    return "SELECT * FROM " + expr;
  }
  if (open_query.find(kDtaMarker) != std::string::npos) {
    ZELK_TRY(install_duckdb_reader(conn, FileFormat::Dta));
    write_stderr("[duckdb] using read_stat for DTA\n");
    std::string expr;
    ZELK_TRY_ASSIGN(expr, duckdb_source_expr(path, FileFormat::Dta, std::nullopt));
    return "SELECT * FROM " + expr;
  }
  return open_query;
}

}  // namespace

void duckdb_load_thread(const fs::path& path, const std::string& open_query, DuckDbOpenChannel::Sender sender,
                        const std::shared_ptr<DuckDbLoadControl>& control, const std::optional<std::string>& argument) {
  const auto fail = [&sender](Error error) { sender.send(DuckDbOpenMessage(std::move(error))); };

  auto opened = DuckDbConnection::open_in_memory();
  if (!opened.ok()) return fail(Error("duckdb: open in-memory connection", std::move(opened).error()));
  const DuckDbConnectionPtr conn = std::move(opened).value();
  const Attachment attached(*control, conn->raw());

  const std::string memory = duckdb_memory_limit_text(physical_memory_bytes());
  const std::string threads = std::to_string(duckdb_thread_count(std::thread::hardware_concurrency()));
  write_stderr("[duckdb] resource limits: memory=" + memory + ", threads=" + threads + "\n");
  if (auto set = conn->run("SET memory_limit = '" + memory + "'; SET threads = " + threads + ";"); !set.ok()) {
    return fail(Error("duckdb: set resource limits", std::move(set).error()));
  }

  auto query = load_query(*conn, path, open_query);
  if (!query.ok()) return fail(std::move(query).error());
  if (control->cancelled()) return;  // the opener gave up waiting

  // The argument belongs to the open query; a marker's query has none.
  DuckDbStarted started = start_duckdb_query(*conn, *query, *query == open_query ? argument : std::nullopt);
  if (started.error) {
    const char* label =
        started.error->step == DuckDbQueryError::Step::Prepare ? "duckdb: prepare query" : "duckdb: query_arrow";
    return fail(Error(label, Error(std::move(started.error->text))));
  }

  const uint64_t budget = materialize_budget_bytes();
  RowStorePtr store;
  while (true) {
    // A cancelled load stops where it is and leaves its store unfinished:
    // the rows it holds are not the whole file.
    if (control->cancelled()) return;
    auto next = started.stream->next();
    if (control->cancelled()) return;
    if (!next.ok()) {
      if (!store) return fail(Error("duckdb: query_arrow", std::move(next).error()));
      store->set_error("duckdb: " + next.error().message());
      return;
    }
    const std::shared_ptr<arrow::RecordBatch> batch = *std::move(next);
    if (batch == nullptr) break;

    // The expected total moves before the rows arrive, so it is never below
    // the loaded rows for a reader that reads them in that order.
    const uint64_t rows = batch->num_columns() == 0 ? 0 : static_cast<uint64_t>(batch->num_rows());
    if (!store) {
      // The first chunk defines the dataset. It is in the store before the
      // opener hears of it, and the expected total is exactly its rows: the
      // open's row count is the rows known then, never 0 for a file that
      // has rows, and a file of one chunk never shows more.
      store = RowStore::create(batch->schema(), rows);
      store->push_batch_sized(batch, batch_memory_size(*batch));
      DuckDbFirstBatch first{columns_of(*batch->schema()), batch->schema(), store, store->loaded_rows()};
      if (!sender.send(DuckDbOpenMessage(std::move(first)))) return;  // nobody waits for it any more
    } else {
      if (rows == 0) continue;
      store->set_total_rows(duckdb_raised_total(store->total_rows(), store->loaded_rows() + rows));
      store->push_batch_sized(batch, batch_memory_size(*batch));
    }
    if (store->memory_bytes() > budget) {
      store->set_error(budget_exceeded_text(budget));
      return;
    }
  }
  if (!store) return fail(Error("duckdb: query returned no data"));
  store->mark_done();
}

}  // namespace zelk
