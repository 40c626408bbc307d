// Text search: the rows in which at least one text column contains a text,
// published through the filter state like a filter's view (a search
// replaces a filter and a filter replaces a search).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <arrow/array.h>

#include "analysis/filter.h"
#include "analysis/like.h"
#include "util/sync.h"
#include "zelk/engine.h"
#include "zelk/result.h"

namespace zelk {

// The body of one search job.
Result<FilteredView> run_search_job(const Engine& engine, const std::string& query, bool case_sensitive,
                                    const CancelFlag& cancel);

// The indexes, in schema order, of the columns the in-memory search reads:
// Utf8, LargeUtf8 and dictionaries of either.
std::vector<int> searched_text_columns(const arrow::Schema& schema);

// The rows of `batch` in which some column of `columns` matches `pattern`
// (a null in one column hides nothing that another column matches); null
// when no row does.
Result<BatchPtr> search_batch_worker(const CancelFlag& cancel, const BatchPtr& batch, const std::vector<int>& columns,
                                     const std::string& pattern, bool case_sensitive);

// The LIKE mask of one array, or none when its type is not searched.
Result<std::optional<Mask>> search_column(const std::shared_ptr<arrow::Array>& array, const std::string& pattern,
                                          bool case_sensitive);

}  // namespace zelk
