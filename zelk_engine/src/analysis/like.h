// LIKE matching shared by the filter and the text search: the case-sensitive
// and case-insensitive LIKE of a text array against one pattern, and the
// escaping that makes a text match literally inside a pattern.
//
// Patterns: "%" matches any run of characters, "_" exactly one character, and
// a backslash makes the next character literal ("\%", "\_", "\\").
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <arrow/array.h>

#include "zelk/result.h"

namespace zelk {

using Mask = std::shared_ptr<arrow::BooleanArray>;

// LIKE of a Utf8 array; letter case must match; a null value gives null.
Result<Mask> like_utf8(const std::shared_ptr<arrow::Array>& array, std::string_view pattern);
// The same over a LargeUtf8 array.
Result<Mask> like_large_utf8(const std::shared_ptr<arrow::Array>& array, std::string_view pattern);
// Case-insensitive LIKE (ILIKE) of a Utf8 or LargeUtf8 array.
Result<Mask> ilike_text(const std::shared_ptr<arrow::Array>& array, std::string_view pattern);

// Every backslash, "%" and "_" preceded by a backslash, so that the text
// matches itself literally inside a LIKE pattern with backslash as escape.
std::string escape_like_pattern(std::string_view text);

// The patterns of "contains the text" and "starts with the text".
std::string contains_pattern(std::string_view text);
std::string starts_with_pattern(std::string_view text);

}  // namespace zelk
