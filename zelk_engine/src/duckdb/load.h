// The background load of a DuckDB dataset and what it shares with the open:
// the control that cancels it and the one message it sends the opener.
#pragma once

#include <duckdb.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "store/row_store.h"
#include "util/sync.h"
#include "zelk/result.h"
#include "zelk/types.h"

namespace zelk {

class DuckDbLoadControl {
 public:
  explicit DuckDbLoadControl(CancelFlag flag) : flag_(std::move(flag)) {}
  DuckDbLoadControl(const DuckDbLoadControl&) = delete;
  DuckDbLoadControl& operator=(const DuckDbLoadControl&) = delete;

  // Sets the flag, then interrupts the attached connection's query.
  void cancel();
  bool cancelled() const { return is_cancelled(flag_); }
  const CancelFlag& flag() const { return flag_; }

  // The load's connection, between its opening and its closing. A cancel
  // that came first interrupts it at once.
  void attach(duckdb_connection con);
  void detach();

 private:
  CancelFlag flag_;
  std::mutex mu_;
  duckdb_connection con_ = nullptr;
};

// What the load sends the opener once: the dataset's first chunk is in the
// store (or the error that ended the load before it).
struct DuckDbFirstBatch {
  std::vector<ColumnInfo> columns;
  SchemaPtr schema;
  RowStorePtr store;
  uint64_t loaded_rows = 0;
};
using DuckDbOpenMessage = Result<DuckDbFirstBatch>;
using DuckDbOpenChannel = Channel<DuckDbOpenMessage>;

// The load thread's body: opens an in-memory database, sets its limits,
// loads the reader a marker in `open_query` names, streams the query's
// chunks into a new row store and sends the first message. Ends at the end
// of the result, at the budget, or when `control` is cancelled (the store
// is then left unfinished: what it holds is not the whole file).
// `argument`: the text bound to the open query's one parameter
// (`duckdb_open_call`); none for a query without parameters.
void duckdb_load_thread(const std::filesystem::path& path, const std::string& open_query,
                        DuckDbOpenChannel::Sender sender, const std::shared_ptr<DuckDbLoadControl>& control,
                        const std::optional<std::string>& argument = std::nullopt);

}  // namespace zelk
