/*
 * Turns a filter operator and its text value into a boolean mask over one Arrow column, then cuts
 * a record batch down to the rows whose mask is true. `filter_batch_worker` answers the null tests
 * itself and hands the other operators to `filter_array`, which picks a path by column type. The
 * number, date and decimal paths first parse the text into the column's own type, so a value that
 * does not parse is an error, while an operator that does not suit the type gives an all-false
 * mask. Nothing is carried from batch to batch, so the value is parsed again for each one.
 */
#include "analysis/kernels.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <type_traits>

#include <arrow/array/builder_primitive.h>
#include <arrow/compute/api.h>
#include <arrow/scalar.h>
#include <arrow/util/bitmap_generate.h>
#include <arrow/util/bitmap_ops.h>

#include "zelk/compute.h"
#include "zelk/text.h"

namespace zelk {

namespace {

namespace cp = arrow::compute;

// The null answer doubles as the test behind `is_comparison`. An operator added here therefore
// counts as a comparison throughout, and also needs its case in `total_order_compare` and
// `apply_op`, which have switches of their own.
const char* compare_function(FilterOp op) {
  switch (op) {
    case FilterOp::Eq: return "equal";
    case FilterOp::Ne: return "not_equal";
    case FilterOp::Lt: return "less";
    case FilterOp::Le: return "less_equal";
    case FilterOp::Gt: return "greater";
    case FilterOp::Ge: return "greater_equal";
    default: return nullptr;
  }
}

bool is_comparison(FilterOp op) { return compare_function(op) != nullptr; }
bool is_text_match(FilterOp op) { return op == FilterOp::Contains || op == FilterOp::StartsWith; }

// The cast is unchecked, so this is for compute functions with a boolean result. A null input row
// stays null in a comparison's mask, and the later filter step drops it just like a false one.
Result<Mask> datum_mask(const arrow::Result<arrow::Datum>& r) {
  if (!r.ok()) return Error(arrow_error_text(r.status()));
  return std::static_pointer_cast<arrow::BooleanArray>(r->make_array());
}

// `op` must be one of the six comparisons: for the others there is no function name to pass on.
Result<Mask> compare_with(const std::shared_ptr<arrow::Array>& array, FilterOp op,
                          const std::shared_ptr<arrow::Scalar>& value) {
  return datum_mask(cp::CallFunction(compare_function(op), {array, value}));
}

// --- numbers -------------------------------------------------------------------

template <class T>
const char* number_name() {
  if constexpr (std::is_same_v<T, int8_t>) return "i8";
  if constexpr (std::is_same_v<T, int16_t>) return "i16";
  if constexpr (std::is_same_v<T, int32_t>) return "i32";
  if constexpr (std::is_same_v<T, int64_t>) return "i64";
  if constexpr (std::is_same_v<T, uint8_t>) return "u8";
  if constexpr (std::is_same_v<T, uint16_t>) return "u16";
  if constexpr (std::is_same_v<T, uint32_t>) return "u32";
  if constexpr (std::is_same_v<T, uint64_t>) return "u64";
  if constexpr (std::is_same_v<T, float>) return "f32";
  // Whatever was not tested above ends here, so a new number type needs its own line or it is
  // reported as "f64".
  return "f64";
}

// Quotes the value as the user gave it, spaces included, because the parsers trim a view and leave
// `value` alone.
template <class T>
Error parse_error(const std::string& value) {
  return Error("cannot parse '" + value + "' as " + number_name<T>());
}

// False for empty text, which is what makes the parsers refuse a lone sign or an exponent without
// digits.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Takes an optional sign and plain digits that fit `T`. For int8, " +42 " gives 42 and "-128"
// fits, while "128", "1.0" and "1e3" are parse errors. An unsigned type refuses a minus sign at
// once, even in "-0".
template <class T>
Result<T> parse_integer(const std::string& value) {
  std::string_view s = trim_unicode(value);
  bool negative = false;
  // The sign is taken off by hand because `from_chars` does not accept a leading plus. Checking
  // the rest for digits alone then stops a second sign, as in "+-5", from getting through.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    if (negative && std::is_unsigned_v<T>) return parse_error<T>(value);
    s.remove_prefix(1);
  }
  if (!all_digits(s)) return parse_error<T>(value);
  // Parsed with its sign so that the most negative value fits.
  std::string text = negative ? "-" + std::string(s) : std::string(s);
  T out{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // A number outside the range of `T` sets `ec`, so it gets the same error as malformed text.
  if (ec != std::errc() || end != text.data() + text.size()) return parse_error<T>(value);
  return out;
}

// Folds ASCII case in `a` alone, so `b` must already be lower case.
bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

// The grammar is checked by hand before `strtod` sees the text, because `strtod` also takes forms
// such as hexadecimal. So "5.", ".5" and "1e-3" pass, while ".", "1e" and "0x10" are refused.
template <class T>
Result<T> parse_float(const std::string& value) {
  std::string_view s = trim_unicode(value);
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (ieq(s, "inf") || ieq(s, "infinity")) {
    return negative ? -std::numeric_limits<T>::infinity() : std::numeric_limits<T>::infinity();
  }
  // The sign of a NaN is kept because it matters in the total order: -NaN sorts below -inf and NaN
  // above inf.
  if (ieq(s, "nan")) return negative ? -std::numeric_limits<T>::quiet_NaN() : std::numeric_limits<T>::quiet_NaN();
  // Digits with an optional fraction and exponent; at least one digit
  // before the exponent.
  size_t i = 0;
  // Counts digits on both sides of the point together, so either side may be empty but not both.
  size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return parse_error<T>(value);
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= s.size() || !all_digits(s.substr(i))) return parse_error<T>(value);
    // `all_digits` has checked the exponent up to the end of the text, so the position can jump
    // there.
    i = s.size();
  }
  if (i != s.size()) return parse_error<T>(value);
  // `strtod` needs a terminating zero, which a view into the trimmed value does not promise.
  const std::string text(s);
  // strtod rounds correctly and gives infinity or zero beyond the range,
  // as a decimal literal of the type would.
  double d = std::strtod(text.c_str(), nullptr);
  T out = static_cast<T>(d);
  // A float is read from the text again, because narrowing the double would round twice and could
  // land on a neighbouring float.
  if constexpr (std::is_same_v<T, float>) out = std::strtof(text.c_str(), nullptr);
  // Negating last keeps the sign of zero: "-0" becomes -0.0, which the total order tells apart
  // from 0.0.
  return negative ? -out : out;
}

// IEEE 754 totalOrder as a signed integer key: -NaN < -inf < ... < -0.0 <
// 0.0 < ... < inf < NaN, equal keys only for equal bits.
template <class F>
auto total_order_key(F x) {
  using I = std::conditional_t<sizeof(F) == 4, int32_t, int64_t>;
  using U = std::make_unsigned_t<I>;
  I bits;
  std::memcpy(&bits, &x, sizeof bits);
  // For a clear sign bit the shift gives 0 and the bits stay as they are. For a set one it gives
  // all ones, which the unsigned shift turns into a mask of all but the sign bit, so larger
  // magnitudes get smaller keys. As a float, -0.0 is 0x80000000 and becomes 0xFFFFFFFF, or -1,
  // just below the key 0 of 0.0.
  return static_cast<I>(bits ^ static_cast<I>(static_cast<U>(bits >> (sizeof(I) * 8 - 1)) >> 1));
}

// Compares floats by their total order key instead of Arrow's own functions, under which a NaN
// equals nothing. Here "= nan" finds NaNs with the same bits, "> inf" finds positive NaNs, and "=
// 0" does not match -0.0. `F` must be the column's value type, since the buffer is read as raw `F`
// values.
template <class F>
Result<Mask> total_order_compare(const std::shared_ptr<arrow::Array>& array, FilterOp op, F value) {
  const int64_t n = array->length();
  // `GetValues` already adds the array's offset, so index 0 is the first row of a slice. The
  // validity bitmap further down is raw and needs the offset passed in.
  const F* values = array->data()->GetValues<F>(1);
  const auto key = total_order_key(value);
  auto bits = arrow::AllocateEmptyBitmap(n);
  if (!bits.ok()) return Error(arrow_error_text(bits.status()));
  uint8_t* out = (*bits)->mutable_data();
  int64_t i = 0;
  // The generator is called once per row in order, which is what lets `i++` walk the values.
  // Passing the comparison as a type settles the operator once, outside the loop.
  const auto run = [&](auto cmp) {
    arrow::internal::GenerateBitsUnrolled(out, 0, n, [&] { return cmp(total_order_key(values[i++]), key); });
  };
  switch (op) {
    case FilterOp::Eq: run([](auto a, auto b) { return a == b; }); break;
    case FilterOp::Ne: run([](auto a, auto b) { return a != b; }); break;
    case FilterOp::Lt: run([](auto a, auto b) { return a < b; }); break;
    case FilterOp::Le: run([](auto a, auto b) { return a <= b; }); break;
    case FilterOp::Gt: run([](auto a, auto b) { return a > b; }); break;
    case FilterOp::Ge: run([](auto a, auto b) { return a >= b; }); break;
    default: break;
  }
  // The loop also compares whatever bytes lie under null rows. Carrying the column's validity over
  // makes those results null, so they do not count as matches.
  std::shared_ptr<arrow::Buffer> validity;
  const int64_t nulls = array->null_count();
  if (nulls > 0) {
    // Copied, not shared, so that validity starts at bit 0 like the new value bits. The result
    // array has a single offset for both.
    auto copied = arrow::internal::CopyBitmap(arrow::default_memory_pool(), array->null_bitmap_data(),
                                              array->offset(), n);
    if (!copied.ok()) return Error(arrow_error_text(copied.status()));
    validity = *copied;
  }
  return std::make_shared<arrow::BooleanArray>(n, *bits, validity, nulls);
}

// `T` and `ScalarT` must match the column's type. As the value is parsed at that width, "< 300" on
// an int8 column is an error and not a match for every row.
template <class T, class ScalarT>
Result<Mask> compare_integer(const std::shared_ptr<arrow::Array>& array, FilterOp op, const std::string& value) {
  T parsed{};
  ZELK_TRY_ASSIGN(parsed, parse_integer<T>(value));
  return compare_with(array, op, std::make_shared<ScalarT>(parsed));
}

template <class F>
Result<Mask> compare_float(const std::shared_ptr<arrow::Array>& array, FilterOp op, const std::string& value) {
  F parsed{};
  ZELK_TRY_ASSIGN(parsed, parse_float<F>(value));
  return total_order_compare<F>(array, op, parsed);
}

// --- dates and times --------------------------------------------------------------

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // Counts years from March, so that a leap day is the last day of its year. January and February
  // belong to the year before.
  y -= m <= 2;
  // Division rounds towards zero, so negative years are shifted first to get the floor. That keeps
  // `yoe` within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // A 400-year era has 146097 days, and 719468 moves day 0 from 0000-03-01 to 1970-01-01. For
  // 1970-01-01 itself, y is 1969, era 4, yoe 369, doy 306 and doe 135080, so 584388 + 135080 -
  // 719468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool leap_year(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// A forward-only reader over the text. A failed `literal` leaves the position alone, but a failed
// `number` has already consumed its digits, so trying another form needs a fresh cursor.
struct Cursor {
  std::string_view s;
  size_t at = 0;
  bool done() const { return at == s.size(); }
  bool literal(char c) {
    if (at < s.size() && s[at] == c) {
      ++at;
      return true;
    }
    return false;
  }
  // min..max digits.
  std::optional<int64_t> number(size_t min, size_t max) {
    size_t n = 0;
    int64_t v = 0;
    // Stops after `max` digits and leaves further ones for the next check to trip over: in
    // "2024-013-01" the month reads 01, and the 3 is then not the expected '-'. The limit also
    // keeps `v` small enough not to overflow.
    while (at < s.size() && n < max && s[at] >= '0' && s[at] <= '9') {
      v = v * 10 + (s[at] - '0');
      ++at;
      ++n;
    }
    if (n < min) return std::nullopt;
    return v;
  }
};

// "Y-m-d" at the cursor, as days since the epoch.
std::optional<int64_t> parse_date_part(Cursor& c) {
  const auto y = c.number(4, 6);
  if (!y || !c.literal('-')) return std::nullopt;
  const auto m = c.number(1, 2);
  if (!m || !c.literal('-')) return std::nullopt;
  const auto d = c.number(1, 2);
  // The month must be known to be 1 to 12 before it indexes `kDays`. The day's upper limit depends
  // on month and year, so 2024-02-29 passes and 2023-02-29 does not.
  if (!d || *m < 1 || *m > 12 || *d < 1) return std::nullopt;
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const int64_t limit = kDays[*m - 1] + ((*m == 2 && leap_year(*y)) ? 1 : 0);
  if (*d > limit) return std::nullopt;
  return days_from_civil(*y, static_cast<unsigned>(*m), static_cast<unsigned>(*d));
}

std::optional<int64_t> parse_date_text(std::string_view s) {
  Cursor c{s};
  auto days = parse_date_part(c);
  // The text must end with the date, so a date column refuses a value that also has a time.
  if (!days || !c.done()) return std::nullopt;
  return days;
}

// "H:M:S" with an optional fraction, as microseconds into the day.
std::optional<int64_t> parse_time_part(Cursor& c, bool fraction) {
  const auto h = c.number(1, 2);
  if (!h || !c.literal(':')) return std::nullopt;
  const auto mi = c.number(1, 2);
  if (!mi || !c.literal(':')) return std::nullopt;
  const auto sec = c.number(1, 2);
  // Seconds end at 59, so a leap second written as 60 is refused.
  if (!sec || *h > 23 || *mi > 59 || *sec > 59) return std::nullopt;
  int64_t micros = ((*h * 60 + *mi) * 60 + *sec) * 1'000'000;
  // Without `fraction` the point stays unread, and the caller's check for the end of the text then
  // refuses it.
  if (fraction && c.literal('.')) {
    int64_t nanos = 0;
    size_t n = 0;
    while (!c.done() && c.s[c.at] >= '0' && c.s[c.at] <= '9') {
      // Reads up to nine digits into `nanos` and skips the rest, so a long fraction cannot
      // overflow. The padding below turns ".5" into 500000000 ns, or 500000 us, and ".1234567" is
      // cut to 123456 us. A point with no digit after it is refused.
      if (n < 9) nanos = nanos * 10 + (c.s[c.at] - '0');
      ++n;
      ++c.at;
    }
    if (n == 0) return std::nullopt;
    for (size_t k = n; k < 9; ++k) nanos *= 10;
    micros += nanos / 1000;
  }
  return micros;
}

// A date-time without zone (or a date, at midnight) as microseconds since
// the epoch, taking the wall-clock time as UTC.
std::optional<int64_t> parse_timestamp_text(std::string_view s) {
  const struct {
    char sep;
    bool fraction;
  } forms[] = {{' ', false}, {'T', false}, {' ', true}};
  // The first form that consumes the whole text wins, and each try starts again from the
  // beginning. A fraction goes with the space form; after a 'T' it is refused.
  for (const auto& f : forms) {
    Cursor c{s};
    const auto days = parse_date_part(c);
    if (!days || !c.literal(f.sep)) continue;
    const auto t = parse_time_part(c, f.fraction);
    if (!t || !c.done()) continue;
    return *days * 86'400'000'000LL + *t;
  }
  if (const auto days = parse_date_text(s)) return *days * 86'400'000'000LL;
  return std::nullopt;
}

Result<Mask> compare_timestamp(const std::shared_ptr<arrow::Array>& array, FilterOp op, const std::string& value) {
  const std::string_view trimmed = trim_unicode(value);
  const auto micros = parse_timestamp_text(trimmed);
  if (!micros) return Error("cannot parse '" + std::string(trimmed) + "' as timestamp");
  const auto& type = static_cast<const arrow::TimestampType&>(*array->type());
  int64_t v = *micros;
  // Brings the microseconds to the column's own unit, because the scalar below is built with the
  // column's type and its number is read in that unit.
  switch (type.unit()) {
    case arrow::TimeUnit::SECOND: v /= 1'000'000; break;
    case arrow::TimeUnit::MILLI: v /= 1000; break;
    case arrow::TimeUnit::MICRO: break;
    case arrow::TimeUnit::NANO:
      // Nanoseconds in 64 bits reach from about 1677 to 2262, so a date in 2300 overflows here. It
      // is reported as an error instead of wrapping round to a wrong instant.
      if (__builtin_mul_overflow(v, int64_t{1000}, &v)) {
        return Error("Invalid: Casting from timestamp[us] to timestamp[ns] would result in out of bounds timestamp: " +
                     std::to_string(*micros));
      }
      break;
  }
  // The scalar takes the column's own type: a zoned column compares by the
  // UTC instants it stores.
  return compare_with(array, op, std::make_shared<arrow::TimestampScalar>(v, array->type()));
}

Result<Mask> compare_date(const std::shared_ptr<arrow::Array>& array, FilterOp op, const std::string& value) {
  const std::string_view trimmed = trim_unicode(value);
  const auto days = parse_date_text(trimmed);
  if (!days) return Error("cannot parse '" + std::string(trimmed) + "' as date");
  if (array->type_id() == arrow::Type::DATE32) {
    // Checked before the narrowing cast below, which would otherwise turn a far date into a
    // different day.
    if (*days < std::numeric_limits<int32_t>::min() || *days > std::numeric_limits<int32_t>::max()) {
      return Error("cannot parse '" + std::string(trimmed) + "' as date");
    }
    return compare_with(array, op, std::make_shared<arrow::Date32Scalar>(static_cast<int32_t>(*days)));
  }
  // Date64 stores milliseconds, so one day after the epoch is 86400000.
  return compare_with(array, op, std::make_shared<arrow::Date64Scalar>(*days * 86'400'000LL));
}

// --- decimals ------------------------------------------------------------------------

template <class Cmp>
bool apply_op(FilterOp op, Cmp c) {  // c: -1, 0, 1
  switch (op) {
    case FilterOp::Eq: return c == 0;
    case FilterOp::Ne: return c != 0;
    case FilterOp::Lt: return c < 0;
    case FilterOp::Le: return c <= 0;
    case FilterOp::Gt: return c > 0;
    case FilterOp::Ge: return c >= 0;
    default: return false;
  }
}

// Compares the 256-bit little-endian value at `p` with `v` sign-extended.
int compare256(const uint8_t* p, __int128 v) {
  uint64_t w[4];
  std::memcpy(w, p, sizeof w);
  // Widens `v` to four words by filling the upper two with its sign: all ones for a negative
  // value, zero otherwise.
  const uint64_t ext = v < 0 ? ~uint64_t{0} : 0;
  const uint64_t x[4] = {static_cast<uint64_t>(v), static_cast<uint64_t>(static_cast<unsigned __int128>(v) >> 64),
                         ext, ext};
  // The top word carries the sign and is compared as signed, the lower three as unsigned. For -1
  // against -2 the upper three words are all ones on both sides, and the lowest word decides that
  // -1 is greater.
  const int64_t a_top = static_cast<int64_t>(w[3]);
  const int64_t b_top = static_cast<int64_t>(x[3]);
  if (a_top != b_top) return a_top < b_top ? -1 : 1;
  for (int k = 2; k >= 0; --k) {
    if (w[k] != x[k]) return w[k] < x[k] ? -1 : 1;
  }
  return 0;
}

// Scales the value to the column's scale once, so that rows compare as plain integers: at scale 2,
// "1.5" becomes 150, the number stored for 1.50. `wide` must match the type, as it decides whether
// 32 or 16 bytes are read per row.
Result<Mask> compare_decimal(const std::shared_ptr<arrow::Array>& array, FilterOp op, const std::string& value,
                             bool wide) {
  const auto& type = static_cast<const arrow::DecimalType&>(*array->type());
  __int128 parsed = 0;
  ZELK_TRY_ASSIGN(parsed, parse_decimal_value(value, static_cast<int8_t>(type.scale())));
  const auto& fixed = static_cast<const arrow::FixedSizeBinaryArray&>(*array);
  const int64_t n = array->length();
  arrow::BooleanBuilder b;
  // Room for `n` rows is reserved up front, because `UnsafeAppend` in the loop does not check the
  // capacity.
  if (!b.Resize(n).ok()) return Error("out of memory");
  for (int64_t i = 0; i < n; ++i) {
    // A null row becomes false here, not null as in the other comparisons. The outcome is the
    // same, even for `Ne`: the row is dropped.
    bool keep = false;
    if (array->IsValid(i)) {
      const uint8_t* p = fixed.GetValue(i);
      int c = 0;
      if (wide) {
        c = compare256(p, parsed);
      } else {
        __int128 x;
        // Copied out because the row's bytes need not be aligned for a 128-bit integer.
        std::memcpy(&x, p, sizeof x);
        c = x < parsed ? -1 : (x > parsed ? 1 : 0);
      }
      keep = apply_op(op, c);
    }
    b.UnsafeAppend(keep);
  }
  std::shared_ptr<arrow::BooleanArray> out;
  const arrow::Status st = b.Finish(&out);
  if (!st.ok()) return Error(arrow_error_text(st));
  return out;
}

// --- text --------------------------------------------------------------------------------

Result<Mask> filter_text(const std::shared_ptr<arrow::Array>& array, FilterOp op, const std::string& value,
                         arrow::Type::type expected) {
  // The scalar and the matcher below are chosen from `expected`, so an array of another type is
  // turned away first.
  if (array->type_id() != expected) return Error("type mismatch");
  const bool large = expected == arrow::Type::LARGE_STRING;
  // Compares the value as it stands, surrounding spaces included, where the number and date paths
  // trim it. The order is by bytes, so "Z" comes before "a".
  if (is_comparison(op)) {
    std::shared_ptr<arrow::Scalar> s;
    if (large) {
      s = std::make_shared<arrow::LargeStringScalar>(value);
    } else {
      s = std::make_shared<arrow::StringScalar>(value);
    }
    return compare_with(array, op, s);
  }
  if (is_text_match(op)) {
    // The value matches literally: its own "%", "_" and backslashes are
    // escaped before the wildcards go around it.
    const std::string pattern = op == FilterOp::Contains ? contains_pattern(value) : starts_with_pattern(value);
    return large ? like_large_utf8(array, pattern) : like_utf8(array, pattern);
  }
  return all_false_mask(array->length());
}

// Casts to text for `Contains` and `StartsWith`; `what` names the failure.
Result<Mask> text_match_of_cast(const std::shared_ptr<arrow::Array>& array, FilterOp op, const std::string& value,
                                const char* what) {
  // The match runs against Arrow's text form of the value, so "2024-01" finds the days of that
  // month in a date column. The cast yields the plain string type that `filter_utf8_array` insists
  // on.
  auto cast = cp::Cast(*array, arrow::utf8());
  if (!cast.ok()) return Error(std::string(what) + " cast to string: " + arrow_error_text(cast.status()));
  return filter_utf8_array(*cast, op, value);
}

}  // namespace

std::string arrow_error_text(const arrow::Status& status) { return status.ToString(); }

// Used where an operator or a column type cannot match. The fresh bitmap is all zeros, so
// `filter_batch_worker` sees no true row and returns before filtering.
Mask all_false_mask(int64_t rows) {
  auto bits = arrow::AllocateEmptyBitmap(rows);
  if (!bits.ok()) return std::make_shared<arrow::BooleanArray>(0, nullptr);
  return std::make_shared<arrow::BooleanArray>(rows, *bits);
}

Result<Mask> filter_utf8_array(const std::shared_ptr<arrow::Array>& array, FilterOp op, const std::string& value) {
  return filter_text(array, op, value, arrow::Type::STRING);
}

Result<Mask> filter_large_utf8_array(const std::shared_ptr<arrow::Array>& array, FilterOp op,
                                     const std::string& value) {
  return filter_text(array, op, value, arrow::Type::LARGE_STRING);
}

Result<Mask> filter_numeric_array(const std::shared_ptr<arrow::Array>& array, FilterOp op, const std::string& value) {
  // Tested before the type, so a text match gives no rows here even for an array that is not
  // numeric.
  if (!is_comparison(op)) return all_false_mask(array->length());
  switch (array->type_id()) {
    case arrow::Type::INT8: return compare_integer<int8_t, arrow::Int8Scalar>(array, op, value);
    case arrow::Type::INT16: return compare_integer<int16_t, arrow::Int16Scalar>(array, op, value);
    case arrow::Type::INT32: return compare_integer<int32_t, arrow::Int32Scalar>(array, op, value);
    case arrow::Type::INT64: return compare_integer<int64_t, arrow::Int64Scalar>(array, op, value);
    case arrow::Type::UINT8: return compare_integer<uint8_t, arrow::UInt8Scalar>(array, op, value);
    case arrow::Type::UINT16: return compare_integer<uint16_t, arrow::UInt16Scalar>(array, op, value);
    case arrow::Type::UINT32: return compare_integer<uint32_t, arrow::UInt32Scalar>(array, op, value);
    case arrow::Type::UINT64: return compare_integer<uint64_t, arrow::UInt64Scalar>(array, op, value);
    case arrow::Type::FLOAT: return compare_float<float>(array, op, value);
    case arrow::Type::DOUBLE: return compare_float<double>(array, op, value);
    default: return Error("type mismatch");
  }
}

// Picks the comparison by column type. `rows` is the length of the masks made without looking at
// the column and must equal the column's length, or the mask would not fit the batch.
Result<Mask> filter_array(const std::shared_ptr<arrow::Array>& column, FilterOp op, const std::string& value,
                          int64_t rows) {
  ensure_compute_initialized();
  if (!is_comparison(op) && !is_text_match(op)) return all_false_mask(rows);
  switch (column->type_id()) {
    case arrow::Type::BOOL: {
      if (op != FilterOp::Eq && op != FilterOp::Ne) return all_false_mask(rows);
      const std::string v = ascii_lowercase(value);
      bool parsed;
      if (v == "1" || v == "t" || v == "y" || v == "yes" || v == "true") {
        parsed = true;
      } else if (v == "0" || v == "f" || v == "n" || v == "no" || v == "false") {
        parsed = false;
      } else {
        // An unknown word matches no row, even under `Ne`, whereas a bad number or date is an
        // error.
        return all_false_mask(rows);
      }
      return compare_with(column, op, std::make_shared<arrow::BooleanScalar>(parsed));
    }
    case arrow::Type::INT8:
    case arrow::Type::INT16:
    case arrow::Type::INT32:
    case arrow::Type::INT64:
    case arrow::Type::UINT8:
    case arrow::Type::UINT16:
    case arrow::Type::UINT32:
    case arrow::Type::UINT64:
    case arrow::Type::FLOAT:
    case arrow::Type::DOUBLE:
      if (!is_comparison(op)) return all_false_mask(rows);
      return filter_numeric_array(column, op, value);
    case arrow::Type::TIMESTAMP:
      // Text matches must branch off before the value is parsed, because a fragment such as
      // "2024-0" is not a complete date.
      if (is_text_match(op)) return text_match_of_cast(column, op, value, "timestamp");
      return compare_timestamp(column, op, value);
    case arrow::Type::DATE32:
      if (is_text_match(op)) return text_match_of_cast(column, op, value, "date32");
      return compare_date(column, op, value);
    case arrow::Type::DATE64:
      if (is_text_match(op)) return text_match_of_cast(column, op, value, "date64");
      return compare_date(column, op, value);
    case arrow::Type::STRING: return filter_utf8_array(column, op, value);
    case arrow::Type::LARGE_STRING: return filter_large_utf8_array(column, op, value);
    case arrow::Type::DICTIONARY: {
      const auto& dict = static_cast<const arrow::DictionaryType&>(*column->type());
      // Decodes to the plain value type and starts over, so a dictionary column follows the same
      // rules as an ordinary column of its values.
      auto decoded = cp::Cast(*column, dict.value_type());
      if (!decoded.ok()) return Error("dictionary cast: " + arrow_error_text(decoded.status()));
      return filter_array(*decoded, op, value, rows);
    }
    case arrow::Type::DECIMAL128:
      if (is_text_match(op)) return text_match_of_cast(column, op, value, "decimal128");
      return compare_decimal(column, op, value, false);
    case arrow::Type::DECIMAL256:
      if (is_text_match(op)) return text_match_of_cast(column, op, value, "decimal256");
      return compare_decimal(column, op, value, true);
    default: return all_false_mask(rows);
  }
}

// Filters one batch. A null pointer as the result means that no row matched, which is not an
// error. `spec.column` must be a valid index into this batch, as it is not checked here.
Result<BatchPtr> filter_batch_worker(const BatchPtr& batch, const FilterSpec& spec, const CancelFlag& cancel) {
  // The flag is read once per batch, so a batch already under way runs to its end. A missing flag
  // means that the work cannot be cancelled.
  if (cancel && cancel->load()) return Error("cancelled");
  ensure_compute_initialized();
  const std::shared_ptr<arrow::Array>& column = batch->column(static_cast<int>(spec.column));
  Mask mask;
  // The null tests need no value and work on the validity alone, so they skip the choice by column
  // type.
  if (spec.op == FilterOp::IsNull || spec.op == FilterOp::IsNotNull) {
    auto r = cp::CallFunction(spec.op == FilterOp::IsNull ? "is_null" : "is_valid", {column});
    ZELK_TRY_ASSIGN(mask, datum_mask(r));
  } else {
    ZELK_TRY_ASSIGN(mask, filter_array(column, spec.op, spec.value, batch->num_rows()));
  }
  // Null mask entries do not count as true. Leaving here also spares the filter call for batches
  // without a match.
  if (mask->true_count() == 0) return BatchPtr{};
  auto filtered = cp::Filter(arrow::Datum(batch), arrow::Datum(mask));
  if (!filtered.ok()) return Error("filter error: " + arrow_error_text(filtered.status()));
  BatchPtr out = filtered->record_batch();
  if (!out || out->num_rows() == 0) return BatchPtr{};
  return out;
}

// Gives the value times 10 to the power of `scale` as an integer. "1.25" at scale 2 is 1 * 100 +
// 25 = 125. Digits beyond the scale are cut and not rounded, so "1.257" also gives 125.
Result<__int128> parse_decimal_value(std::string_view text, int8_t scale) {
  const std::string original(text);
  std::string_view s = trim_unicode(text);
  if (s.empty()) return Error("empty decimal value");
  bool negative = false;
  if (s[0] == '-') {
    negative = true;
    s.remove_prefix(1);
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  } else if (s[0] == '+') {
    s.remove_prefix(1);
  }
  const size_t dot = s.find('.');
  const std::string_view int_part = dot == std::string_view::npos ? s : s.substr(0, dot);
  const std::string_view frac_part = dot == std::string_view::npos ? std::string_view{} : s.substr(dot + 1);
  const Error bad("cannot parse '" + original + "' as decimal");
  const Error overflow("decimal overflow");
  // Each side of the point: a signed 128-bit decimal integer (optional sign,
  // digits); empty is 0.
  const auto parse_part = [&](std::string_view p, __int128& out) -> int {  // 0 ok, 1 bad, 2 overflow
    out = 0;
    if (p.empty()) return 0;
    bool neg = false;
    if (p[0] == '+' || p[0] == '-') {
      neg = p[0] == '-';
      p.remove_prefix(1);
    }
    if (!all_digits(p)) return 1;
    for (const char c : p) {
      // A part too long for 128 bits is reported as text that cannot be parsed. The "decimal
      // overflow" error comes from the scaling and the sum further down.
      if (__builtin_mul_overflow(out, 10, &out)) return 1;
      if (neg ? __builtin_sub_overflow(out, c - '0', &out) : __builtin_add_overflow(out, c - '0', &out)) return 1;
    }
    return 0;
  };
  __int128 ip = 0, fp = 0;
  if (parse_part(int_part, ip) != 0 || parse_part(frac_part, fp) != 0) return bad;
  // Fails from exponent 39 on, as 10^38 is the largest power of ten that fits a signed 128-bit
  // integer.
  const auto pow10 = [](int64_t e, __int128& out) -> bool {
    out = 1;
    for (int64_t k = 0; k < e; ++k) {
      if (__builtin_mul_overflow(out, 10, &out)) return false;
    }
    return true;
  };
  __int128 result = 0;
  if (scale >= 0) {
    __int128 p = 0;
    if (!pow10(scale, p) || __builtin_mul_overflow(ip, p, &result)) return overflow;
  } else {
    __int128 p = 0;
    if (!pow10(-static_cast<int64_t>(scale), p)) return overflow;
    // A negative scale stores multiples of a power of ten: at scale -2, "1234" becomes 12 and the
    // remainder is dropped.
    result = ip / p;
  }
  // Taken from the text's length, because leading zeros are lost in `fp`. At scale 2, "1.5" and
  // "1.05" both have `fp` 5, but n is 1 and 2, which gives 150 and 105.
  const int64_t n = static_cast<int64_t>(frac_part.size());
  __int128 adjusted = 0;
  if (n <= scale) {
    __int128 p = 0;
    if (!pow10(scale - n, p) || __builtin_mul_overflow(fp, p, &adjusted)) return overflow;
  } else {
    __int128 p = 0;
    // Dividing by more than 10^38 leaves nothing.
    if (n - scale > 38 || !pow10(n - scale, p)) {
      adjusted = 0;
    } else {
      adjusted = fp / p;
    }
  }
  // Both parts can fit on their own while their sum does not, so the addition is checked too.
  if (__builtin_add_overflow(result, adjusted, &result)) return overflow;
  return negative ? -result : result;
}

}  // namespace zelk
