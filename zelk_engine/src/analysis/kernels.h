// Filter kernels: one condition on one column, evaluated over an Arrow
// record batch as a Boolean mask, then applied to the whole batch.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <arrow/array.h>
#include <arrow/status.h>

#include "analysis/like.h"
#include "util/sync.h"
#include "zelk/result.h"
#include "zelk/types.h"

namespace zelk {

// The batch's rows that satisfy `spec`, in source order; null when no row
// does; an error text when a value does not parse or a kernel fails. The
// caller has checked the column index against the schema.
Result<BatchPtr> filter_batch_worker(const BatchPtr& batch, const FilterSpec& spec, const CancelFlag& cancel);

// The mask of one comparison (`Eq` .. `StartsWith`) over a column. `rows` is
// the length of the all-false masks of unsupported types and operators.
Result<Mask> filter_array(const std::shared_ptr<arrow::Array>& column, FilterOp op, const std::string& value,
                          int64_t rows);
Result<Mask> filter_utf8_array(const std::shared_ptr<arrow::Array>& array, FilterOp op, const std::string& value);
Result<Mask> filter_large_utf8_array(const std::shared_ptr<arrow::Array>& array, FilterOp op,
                                     const std::string& value);
Result<Mask> filter_numeric_array(const std::shared_ptr<arrow::Array>& array, FilterOp op, const std::string& value);

// A decimal text as the unscaled integer of a decimal of `scale`: surplus
// fraction digits are dropped (truncated toward zero, not rounded).
Result<__int128> parse_decimal_value(std::string_view text, int8_t scale);

// The display text of an Arrow error.
std::string arrow_error_text(const arrow::Status& status);

// A mask of `rows` false entries.
Mask all_false_mask(int64_t rows);

}  // namespace zelk
