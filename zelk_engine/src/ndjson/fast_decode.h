// The fast decoder of flat NDJSON (one object a line, read straight into
// Arrow builders) behind `decode_ndjson`; see fast_decode.cpp for when it
// answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <arrow/type.h>

#include "zelk/types.h"

namespace zelk {

// The offset of the first byte that is not part of well-formed UTF-8 (ASCII
// is checked eight bytes at a time).
std::optional<uint64_t> first_bad_utf8(std::string_view s);

// The error of a text that is not a sequence of JSON objects separated by
// white space (strict JSON, nested at most 64 levels deep); none when it is.
// Checked before the Arrow reader sees a text: a top-level value other than
// an object, or very deep nesting, can bring that reader down.
std::optional<std::string> ndjson_objects_error(std::string_view bytes);

// Whether every column is int64, double, boolean, text or null.
bool fast_ndjson_decodable(const arrow::Schema& schema);

// The rows of `bytes` as the Arrow JSON reader decodes them with `schema`,
// in batches of at most `batch_rows` rows and no more than `max_rows` rows
// (0: all); none when the fast decoder cannot vouch for that.
std::optional<std::vector<BatchPtr>> decode_ndjson_fast(std::string_view bytes, const SchemaPtr& schema,
                                                        int64_t batch_rows, uint64_t max_rows);

}  // namespace zelk
