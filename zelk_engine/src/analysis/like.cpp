#include "analysis/like.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include <arrow/compute/api.h>
#include <arrow/util/bitmap_ops.h>

#include "zelk/compute.h"

namespace zelk {

namespace {

// A pattern that is a literal text with "%" at one or both ends: matched by
// the substring kernels, which need no regular expression.
struct LiteralPattern {
  std::string text;
  bool leading = false;   // "%" before the text
  bool trailing = false;  // "%" after the text
};

std::optional<LiteralPattern> literal_pattern(std::string_view pattern) {
  LiteralPattern out;
  size_t i = 0;
  size_t end = pattern.size();
  if (i < end && pattern[i] == '%') {
    out.leading = true;
    ++i;
  }
  // A final "%" counts only when it is not escaped: count the backslashes
  // right before it.
  if (end > i && pattern[end - 1] == '%') {
    size_t slashes = 0;
    while (end - 1 - slashes > i && pattern[end - 2 - slashes] == '\\') ++slashes;
    if (slashes % 2 == 0) {
      out.trailing = true;
      --end;
    }
  }
  for (; i < end; ++i) {
    const char c = pattern[i];
    if (c == '%' || c == '_') return std::nullopt;
    if (c == '\\') {
      if (i + 1 >= end) return std::nullopt;
      out.text.push_back(pattern[++i]);
      continue;
    }
    out.text.push_back(c);
  }
  return out;
}

Result<Mask> to_mask(const arrow::Result<arrow::Datum>& r) {
  if (!r.ok()) return Error(r.status().ToString());
  return std::static_pointer_cast<arrow::BooleanArray>(r->make_array());
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool all_ascii(const uint8_t* p, int64_t n) {
  uint8_t acc = 0;
  for (int64_t i = 0; i < n; ++i) acc |= p[i];
  return (acc & 0x80) == 0;
}

// The first place at or after `from` where `needle` starts, or `end`.
// `ignore_case`: ASCII letters of either case (the caller made sure that
// both the needle and the text are ASCII, where that is the whole rule).
class NeedleFinder {
 public:
  NeedleFinder(const uint8_t* bytes, std::string_view needle, bool ignore_case)
      : bytes_(bytes), needle_(needle), ignore_case_(ignore_case) {
    if (ignore_case_) {
      lower_.resize(needle.size());
      for (size_t i = 0; i < needle.size(); ++i) lower_[i] = ascii_lower(needle[i]);
      upper_first_ = needle.empty() ? '\0' : ascii_upper(lower_[0]);
    }
  }

  int64_t find(int64_t from, int64_t end) const {
    const auto m = static_cast<int64_t>(needle_.size());
    if (end - from < m) return end;
    if (!ignore_case_) {
      const void* hit = memmem(bytes_ + from, static_cast<size_t>(end - from), needle_.data(), needle_.size());
      return hit ? static_cast<const uint8_t*>(hit) - bytes_ : end;
    }
    // The next place of each case of the first letter, kept between calls
    // (the scan only moves forward): each memchr runs over the text once.
    const int64_t limit = end - m + 1;
    for (int64_t at = from; at < limit;) {
      if (next_a_ < at) next_a_ = next_of(lower_[0], at, limit);
      if (next_b_ < at) next_b_ = upper_first_ == lower_[0] ? limit : next_of(upper_first_, at, limit);
      const int64_t pos = std::min(next_a_, next_b_);
      if (pos >= limit) return end;
      bool same = true;
      for (int64_t k = 1; k < m && same; ++k) same = ascii_lower(static_cast<char>(bytes_[pos + k])) == lower_[k];
      if (same) return pos;
      at = pos + 1;
    }
    return end;
  }

 private:
  int64_t next_of(char c, int64_t at, int64_t limit) const {
    const void* p = std::memchr(bytes_ + at, c, static_cast<size_t>(limit - at));
    return p ? static_cast<const uint8_t*>(p) - bytes_ : limit;
  }

  const uint8_t* bytes_;
  std::string_view needle_;
  bool ignore_case_;
  std::string lower_;
  char upper_first_ = '\0';
  mutable int64_t next_a_ = -1;
  mutable int64_t next_b_ = -1;
};

// "Contains `needle`" over a whole string array in one pass over its bytes:
// hits are mapped back to rows through the offsets, and one that runs over
// the end of its row is not a match. None when the fast path does not
// apply (a case-insensitive match outside ASCII).
template <class Offset>
std::optional<Result<Mask>> contains_by_scan(const arrow::Array& array, std::string_view needle, bool ignore_case) {
  const arrow::ArrayData& data = *array.data();
  const int64_t n = array.length();
  const Offset* offs = data.GetValues<Offset>(1);
  const uint8_t* bytes = data.buffers[2] ? data.buffers[2]->data() : nullptr;
  const int64_t begin = n > 0 ? static_cast<int64_t>(offs[0]) : 0;
  const int64_t end = n > 0 ? static_cast<int64_t>(offs[n]) : 0;
  if (ignore_case) {
    for (const char c : needle) {
      if (static_cast<unsigned char>(c) & 0x80) return std::nullopt;
    }
    if (bytes && !all_ascii(bytes + begin, end - begin)) return std::nullopt;
  }
  auto bits = arrow::AllocateEmptyBitmap(n);
  if (!bits.ok()) return Result<Mask>(Error(bits.status().ToString()));
  uint8_t* out = (*bits)->mutable_data();
  if (needle.empty()) {
    arrow::bit_util::SetBitsTo(out, 0, n, true);
  } else if (bytes) {
    const NeedleFinder finder(bytes, needle, ignore_case);
    const auto m = static_cast<int64_t>(needle.size());
    int64_t row = 0;
    for (int64_t pos = begin; pos < end;) {
      const int64_t hit = finder.find(pos, end);
      if (hit >= end) break;
      // The row that holds byte `hit`: the last row starting at or before it.
      row = static_cast<int64_t>(std::upper_bound(offs + row + 1, offs + n + 1, static_cast<Offset>(hit)) - offs) - 1;
      const auto row_end = static_cast<int64_t>(offs[row + 1]);
      if (hit + m <= row_end) {
        arrow::bit_util::SetBit(out, row);
        pos = row_end;
      } else {
        pos = hit + 1;
      }
    }
  }
  std::shared_ptr<arrow::Buffer> validity;
  const int64_t nulls = array.null_count();
  if (nulls > 0) {
    auto copied =
        arrow::internal::CopyBitmap(arrow::default_memory_pool(), array.null_bitmap_data(), array.offset(), n);
    if (!copied.ok()) return Result<Mask>(Error(copied.status().ToString()));
    validity = *copied;
  }
  return Result<Mask>(std::make_shared<arrow::BooleanArray>(n, *bits, validity, nulls));
}

Result<Mask> run_like(const std::shared_ptr<arrow::Array>& array, std::string_view pattern, bool ignore_case) {
  ensure_compute_initialized();
  if (const auto lit = literal_pattern(pattern)) {
    if (lit->leading && lit->trailing) {
      auto scanned = array->type_id() == arrow::Type::STRING
                         ? contains_by_scan<int32_t>(*array, lit->text, ignore_case)
                         : contains_by_scan<int64_t>(*array, lit->text, ignore_case);
      if (scanned) return std::move(*scanned);
    }
    arrow::compute::MatchSubstringOptions opts(lit->text, ignore_case);
    if (lit->leading && lit->trailing) return to_mask(arrow::compute::CallFunction("match_substring", {array}, &opts));
    if (lit->trailing) return to_mask(arrow::compute::CallFunction("starts_with", {array}, &opts));
    if (lit->leading) return to_mask(arrow::compute::CallFunction("ends_with", {array}, &opts));
  }
  arrow::compute::MatchSubstringOptions opts{std::string(pattern), ignore_case};
  return to_mask(arrow::compute::CallFunction("match_like", {array}, &opts));
}

}  // namespace

Result<Mask> like_utf8(const std::shared_ptr<arrow::Array>& array, std::string_view pattern) {
  if (array->type_id() != arrow::Type::STRING) return Error("type mismatch");
  return run_like(array, pattern, false);
}

Result<Mask> like_large_utf8(const std::shared_ptr<arrow::Array>& array, std::string_view pattern) {
  if (array->type_id() != arrow::Type::LARGE_STRING) return Error("type mismatch");
  return run_like(array, pattern, false);
}

Result<Mask> ilike_text(const std::shared_ptr<arrow::Array>& array, std::string_view pattern) {
  const auto id = array->type_id();
  if (id != arrow::Type::STRING && id != arrow::Type::LARGE_STRING) return Error("type mismatch");
  return run_like(array, pattern, true);
}

std::string escape_like_pattern(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '\\' || c == '%' || c == '_') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string contains_pattern(std::string_view text) { return "%" + escape_like_pattern(text) + "%"; }
std::string starts_with_pattern(std::string_view text) { return escape_like_pattern(text) + "%"; }

}  // namespace zelk
