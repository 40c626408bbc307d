// Filter and search over the source file of a dataset that is not all in
// memory: an SQLite table through its pooled connections with bound
// parameters, every other kind through DuckDB reading the file the way the
// dataset shows it (a CSV file with the dialect, names and types its reader
// decided; a Parquet file's struct leaves under their dotted names).
//
// Every query answers at most `kFilterRowLimit` rows, and they are the
// first matches in the source's own order. A query whose job was
// superseded or cleared (its cancel flag set) is interrupted, not left to
// run to its limit.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/filter.h"
#include "sort/oversized.h"
#include "util/sync.h"
#include "zelk/result.h"
#include "zelk/types.h"

namespace zelk {

struct SqliteDataset;
class Dataset;

// How DuckDB reads the source of `dataset` (path, format and the mapping of
// its columns); none for SQLite and for datasets without a source file.
std::optional<OversizedSource> query_source_of(const Dataset& dataset);

// The routes of the filter and the search over the dataset's source: SQLite
// tables through their connections, every other kind through DuckDB.
Result<FilteredView> source_filter(const Dataset& ds, const FilterSpec& spec, const CancelFlag& cancel);
Result<FilteredView> source_search(const Dataset& ds, const std::string& query, bool case_sensitive,
                                   const CancelFlag& cancel);
// Whether the dataset's rows are read from its source rather than from
// memory: oversized datasets, and SQLite tables and DuckDB-backed datasets
// whose full load ended before the last row (checked once the load ended).
bool rows_only_in_source(const Dataset& ds);

Result<FilteredView> sqlite_filter(const SqliteDataset& ds, const FilterSpec& spec, const CancelFlag& cancel);
Result<FilteredView> sqlite_search(const SqliteDataset& ds, const std::string& query, bool case_sensitive,
                                   const CancelFlag& cancel);
Result<FilteredView> duckdb_filter(const OversizedSource& source, const FilterSpec& spec, const CancelFlag& cancel);
Result<FilteredView> duckdb_search(const OversizedSource& source, const std::string& query, bool case_sensitive,
                                   const CancelFlag& cancel);

// The condition of a filter on the DuckDB routes, `column` the column's SQL
// text: the value as a literal with its single quotes doubled; the LIKE
// patterns escaped as on every other route ("%", "_" and "\" literal).
std::string duckdb_filter_condition(const std::string& column, const FilterSpec& spec);

// How many workers the SQLite search splits a dense rowid table among
// (the machine's parallelism, at most 8; 4 when unknown). Tests may fix it
// (0: back to the machine's).
size_t sqlite_search_workers();
void set_sqlite_search_workers(size_t workers);

// Test hook: called on the thread of a source query (the job's thread, or a
// range worker of the SQLite search) once the query is ready to run; an
// error it answers fails that query.
void set_source_query_hook(std::function<Status()> hook);

}  // namespace zelk
