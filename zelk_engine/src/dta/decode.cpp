// Decoding of .dta records: one variable at a time over a strided range of
// records, Stata's missing-value codes becoming nulls.
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>

#include <arrow/builder.h>
#include <arrow/util/bit_util.h>

#include "dta/reader.h"
#include "types/batch.h"
#include "zelk/utf8.h"

namespace zelk {

namespace {

// Turns strided, fixed-width records held in memory into Arrow arrays, one variable per pass, and
// gathers those arrays into a record batch. A batch call works out where its first record starts
// and asks for each column in turn; the variable's type then picks a numeric, text or placeholder
// decoder. These decoders share one bounds calculation, so a value that would run past the end of
// the file becomes a null at the tail and is not read. Results own their buffers and no mutable
// state is shared, so different row ranges can be decoded at once.
template <class T>
T load_value(const uint8_t* p, bool big_endian) {
  T v;
  // Fields are packed without padding, so p may be unaligned for T; memcpy allows that where a
  // cast and dereference would not.
  std::memcpy(&v, p, sizeof(T));
  // Swapping only for big-endian files relies on a little-endian host. One-byte types match none
  // of the branches and pass through unchanged.
  if (big_endian) {
    if constexpr (sizeof(T) == 2) {
      uint16_t u;
      std::memcpy(&u, &v, 2);
      u = __builtin_bswap16(u);
      std::memcpy(&v, &u, 2);
    } else if constexpr (sizeof(T) == 4) {
      uint32_t u;
      std::memcpy(&u, &v, 4);
      u = __builtin_bswap32(u);
      std::memcpy(&v, &u, 4);
    } else if constexpr (sizeof(T) == 8) {
      uint64_t u;
      std::memcpy(&u, &v, 8);
      u = __builtin_bswap64(u);
      std::memcpy(&v, &u, 8);
    }
  }
  return v;
}

// Stata's missing values (. and .a to .z) of each numeric type. Floats are
// tested on their bit pattern: positive values from 2^127 (float) or 2^1023
// (double) up, NaN patterns with the sign bit clear included.
struct ByteMissing {
  using Raw = int8_t;
  using Out = int8_t;
  // 100 is the largest real value; 101 is "." and 102 to 127 are ".a" to ".z", 27 codes in all.
  static bool missing(Raw v) { return v > 100; }
  static Out value(Raw v) { return v; }
};
struct IntMissing {
  using Raw = int16_t;
  using Out = int16_t;
  // The same 27 codes sit at the top of the range, 32741 to 32767, so 32740 is still data.
  static bool missing(Raw v) { return v > 32740; }
  static Out value(Raw v) { return v; }
};
struct LongMissing {
  using Raw = int32_t;
  using Out = int32_t;
  // The codes run from 2147483621 to 2147483647.
  static bool missing(Raw v) { return v > 2147483620; }
  static Out value(Raw v) { return v; }
};
struct FloatMissing {
  using Raw = int32_t;
  using Out = float;
  // Raw is the signed integer holding the float's bits, so one comparison is enough: 0x7F000000 is
  // 2^127, and negative floats have the top bit set, compare as negative integers and stay data.
  static bool missing(Raw v) { return v >= 0x7F000000; }
  static Out value(Raw v) {
    float f;
    std::memcpy(&f, &v, 4);
    return f;
  }
};
struct DoubleMissing {
  using Raw = int64_t;
  using Out = double;
  // The 64-bit form of the float test, with 0x7FE0000000000000 being the bits of 2^1023.
  static bool missing(Raw v) { return v >= 0x7FE0000000000000LL; }
  static Out value(Raw v) {
    double d;
    std::memcpy(&d, &v, 8);
    return d;
  }
};

// Records whose value of `width` bytes at `var_offset` lies wholly inside
// the file, counted from the first one: the later ones read as null.
uint64_t records_inside(uint64_t file_size, uint64_t first_record, uint64_t stride, uint64_t count,
                        uint64_t var_offset, uint64_t width) {
  // Here start and end bound the value in the first record. If that one overflows or passes the
  // end of the file, no later record can fit either.
  uint64_t start = 0;
  uint64_t end = 0;
  if (__builtin_add_overflow(first_record, var_offset, &start) || __builtin_add_overflow(start, width, &end) ||
      end > file_size) {
    return 0;
  }
  // With a zero stride all records share the position just checked, so they all fit; returning
  // here also avoids dividing by zero.
  if (stride == 0) return count;
  // Each further stride that fits after the first value adds one record. With file_size 100,
  // first_record 10, var_offset 4, width 8 and stride 20, end is 22 and 78 / 20 + 1 gives 4: the
  // values end at 22, 42, 62 and 82, while a fifth would end at 102.
  return std::min(count, (file_size - end) / stride + 1);
}

// M supplies the stored type, the output type and the missing test, and ArrowType must have the
// same layout as M::Out, because the output buffer is handed to Arrow as it is.
template <class M, class ArrowType>
Result<std::shared_ptr<arrow::Array>> decode_numeric(std::string_view file, uint64_t first, uint64_t stride,
                                                     uint64_t count, uint64_t var_offset, bool big_endian) {
  using Raw = typename M::Raw;
  using Out = typename M::Out;
  const auto n = static_cast<int64_t>(count);
  auto values = arrow::AllocateBuffer(n * static_cast<int64_t>(sizeof(Out)));
  if (!values.ok()) return arrow_error(values.status());
  // The bitmap starts with all bits clear, meaning null, so the loop only has to set bits for real
  // values.
  auto validity = arrow::AllocateEmptyBitmap(n);
  if (!validity.ok()) return arrow_error(validity.status());
  Out* out = reinterpret_cast<Out*>((*values)->mutable_data());
  uint8_t* bits = (*validity)->mutable_data();
  const auto* base = reinterpret_cast<const uint8_t*>(file.data());
  const uint64_t inside = records_inside(file.size(), first, stride, count, var_offset, sizeof(Raw));
  int64_t nulls = 0;
  // The offset is added only when at least one value fits; otherwise it could point beyond the
  // file.
  const uint8_t* p = base + (inside > 0 ? first + var_offset : 0);
  for (uint64_t i = 0; i < inside; ++i, p += stride) {
    const Raw raw = load_value<Raw>(p, big_endian);
    if (M::missing(raw)) {
      // Null slots are zeroed because the allocated buffer is not initialised and would otherwise
      // carry stray memory into the array.
      out[i] = Out{};
      ++nulls;
    } else {
      out[i] = M::value(raw);
      arrow::bit_util::SetBit(bits, static_cast<int64_t>(i));
    }
  }
  for (uint64_t i = inside; i < count; ++i) out[i] = Out{};
  nulls += static_cast<int64_t>(count - inside);
  // Arrow reads an absent bitmap as "no nulls", so it is dropped when every value is present.
  std::shared_ptr<arrow::Buffer> bitmap = nulls > 0 ? std::shared_ptr<arrow::Buffer>(std::move(*validity)) : nullptr;
  auto data = arrow::ArrayData::Make(arrow::TypeTraits<ArrowType>::type_singleton(), n,
                                     {std::move(bitmap), std::shared_ptr<arrow::Buffer>(std::move(*values))}, nulls);
  return arrow::MakeArray(data);
}

// ORs all the bytes together, eight at a time and then singly, and tests the high bits once at the
// end. Byte order does not matter, since the mask covers the top bit of every byte.
bool is_ascii(const char* p, size_t n) {
  uint64_t bits = 0;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    bits |= w;
  }
  for (; i < n; ++i) bits |= static_cast<unsigned char>(p[i]);
  return (bits & 0x8080808080808080ULL) == 0;
}

// Text values copied as they are into one data buffer; none when a value is
// not UTF-8 (the general path then converts it) or the column would not fit
// one array.
std::optional<std::shared_ptr<arrow::Array>> decode_text_plain(const char* p, uint64_t stride, uint64_t count,
                                                               uint64_t width) {
  // Arrow's utf8 offsets are signed 32-bit, so the worst case, every value at full width, must
  // fit. At width 2045 that allows 1,050,114 rows.
  if (count * width > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return std::nullopt;
  auto offsets = arrow::AllocateBuffer(static_cast<int64_t>((count + 1) * sizeof(int32_t)));
  auto data = arrow::AllocateResizableBuffer(static_cast<int64_t>(count * width));
  if (!offsets.ok() || !data.ok()) return std::nullopt;
  auto* off = reinterpret_cast<int32_t*>((*offsets)->mutable_data());
  uint8_t* out = (*data)->mutable_data();
  int32_t pos = 0;
  off[0] = 0;
  for (uint64_t i = 0; i < count; ++i, p += stride) {
    // Text shorter than its field ends at the first zero byte; a value filling the field has no
    // terminator and takes the whole width.
    const void* zero = std::memchr(p, 0, width);
    const size_t len = zero != nullptr ? static_cast<size_t>(static_cast<const char*>(zero) - p) : width;
    // Giving up midway discards the rows copied so far, and the caller starts again from the first
    // record.
    if (!is_ascii(p, len) && !is_valid_utf8(std::string_view(p, len))) return std::nullopt;
    std::memcpy(out + pos, p, len);
    pos += static_cast<int32_t>(len);
    // Each value spans off[i] to off[i + 1], so "ab", "" and "xyz" give 0, 2, 2, 5. An empty field
    // is an empty string, not a null.
    off[i + 1] = pos;
  }
  // The buffer was sized for full-width values, so the unused tail is released.
  if (!(*data)->Resize(pos, /*shrink_to_fit=*/true).ok()) return std::nullopt;
  auto array = arrow::ArrayData::Make(arrow::utf8(), static_cast<int64_t>(count),
                                      {nullptr, std::shared_ptr<arrow::Buffer>(std::move(*offsets)),
                                       std::shared_ptr<arrow::Buffer>(std::move(*data))},
                                      0);
  return arrow::MakeArray(array);
}

// Tries the bulk copy first and falls back to a builder that can convert text value by value and
// append nulls.
Result<std::shared_ptr<arrow::Array>> decode_text(std::string_view file, uint64_t first, uint64_t stride,
                                                  uint64_t count, uint64_t var_offset, uint64_t width,
                                                  bool windows1252_fallback) {
  const uint64_t inside_all = records_inside(file.size(), first, stride, count, var_offset, width);
  // The bulk copy has no bounds check and makes no nulls, so it needs every record to lie inside
  // the file.
  if (inside_all == count && count > 0) {
    if (auto plain = decode_text_plain(file.data() + first + var_offset, stride, count, width)) return *plain;
  }
  arrow::StringBuilder builder;
  if (auto st = builder.Reserve(static_cast<int64_t>(count)); !st.ok()) return arrow_error(st);
  // Room for every value at its full width, within what one array holds;
  // longer text grows the array as it goes.
  const uint64_t room = std::min<uint64_t>(count * width, uint64_t{1} << 30);
  if (auto st = builder.ReserveData(static_cast<int64_t>(room)); !st.ok()) return arrow_error(st);
  const uint64_t inside = records_inside(file.size(), first, stride, count, var_offset, width);
  const char* p = file.data() + (inside > 0 ? first + var_offset : 0);
  for (uint64_t i = 0; i < inside; ++i, p += stride) {
    const void* zero = std::memchr(p, 0, width);
    const size_t len = zero != nullptr ? static_cast<size_t>(static_cast<const char*>(zero) - p) : width;
    const std::string_view text(p, len);
    arrow::Status st;
    if (is_valid_utf8(text)) {
      st = builder.Append(text);
    } else {
      // Converted text can be longer than its field: with the fallback on, the single byte 0xE9
      // becomes the two bytes C3 A9.
      st = builder.Append(dta_text(text, windows1252_fallback));
    }
    if (!st.ok()) return arrow_error(st);
  }
  if (inside < count) {
    if (auto st = builder.AppendNulls(static_cast<int64_t>(count - inside)); !st.ok()) return arrow_error(st);
  }
  std::shared_ptr<arrow::Array> out;
  if (auto st = builder.Finish(&out); !st.ok()) return arrow_error(st);
  return out;
}

// Each record that fits yields the same fixed text. The stored bytes are never read, which is why
// no byte order is passed in.
Result<std::shared_ptr<arrow::Array>> decode_strl(std::string_view file, uint64_t first, uint64_t stride,
                                                  uint64_t count, uint64_t var_offset) {
  // The reference to the strls section is not followed.
  static constexpr std::string_view kShown = "[strL]";
  arrow::StringBuilder builder;
  if (auto st = builder.Reserve(static_cast<int64_t>(count)); !st.ok()) return arrow_error(st);
  if (auto st = builder.ReserveData(static_cast<int64_t>(std::min<uint64_t>(count * kShown.size(), uint64_t{1} << 30)));
      !st.ok()) {
    return arrow_error(st);
  }
  // 8 is the width dta_var_of_code gives this type.
  const uint64_t inside = records_inside(file.size(), first, stride, count, var_offset, 8);
  for (uint64_t i = 0; i < inside; ++i) {
    if (auto st = builder.Append(kShown); !st.ok()) return arrow_error(st);
  }
  if (inside < count) {
    if (auto st = builder.AppendNulls(static_cast<int64_t>(count - inside)); !st.ok()) return arrow_error(st);
  }
  std::shared_ptr<arrow::Array> out;
  if (auto st = builder.Finish(&out); !st.ok()) return arrow_error(st);
  return out;
}

}  // namespace

// Decodes a single variable. var.width matters only for Str; the other types have a fixed size.
Result<std::shared_ptr<arrow::Array>> decode_dta_columns(std::string_view file, uint64_t first_record,
                                                         uint64_t stride, uint64_t count, uint64_t var_offset,
                                                         DtaVar var, DtaDecodeOptions options) {
  if (count > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
    return Error(fmt::format("DTA: {} rows are too many for one batch", count));
  }
  const bool be = options.big_endian;
  switch (var.type) {
    case DtaVarType::Byte:
      return decode_numeric<ByteMissing, arrow::Int8Type>(file, first_record, stride, count, var_offset, be);
    case DtaVarType::Int:
      return decode_numeric<IntMissing, arrow::Int16Type>(file, first_record, stride, count, var_offset, be);
    case DtaVarType::Long:
      return decode_numeric<LongMissing, arrow::Int32Type>(file, first_record, stride, count, var_offset, be);
    case DtaVarType::Float:
      return decode_numeric<FloatMissing, arrow::FloatType>(file, first_record, stride, count, var_offset, be);
    case DtaVarType::Double:
      return decode_numeric<DoubleMissing, arrow::DoubleType>(file, first_record, stride, count, var_offset, be);
    case DtaVarType::Str:
      return decode_text(file, first_record, stride, count, var_offset, var.width, options.windows1252_fallback);
    case DtaVarType::StrL:
      return decode_strl(file, first_record, stride, count, var_offset);
  }
  // Reached only if var.type holds a value outside the enumerators above.
  return Error("DTA: unknown variable type");
}

// Covers columns c0 up to but not including c1, so c0 must not exceed c1 and c1 must not exceed
// the number of variables. The schema must describe just those columns, in the same order.
Result<std::shared_ptr<arrow::RecordBatch>> decode_dta_batch(std::string_view file, const DtaLayout& layout,
                                                              const SchemaPtr& schema, size_t c0, size_t c1,
                                                              uint64_t r0, uint64_t count) {
  // With data_start 1000, record_len 20 and r0 8192, first is 164,840. parse_dta_layout has
  // checked that the whole data section fits the file, so this cannot overflow while r0 stays
  // within obs_count.
  const uint64_t first = layout.data_start + r0 * layout.record_len;
  // Only release 117 text falls back to Windows-1252, the same choice parse_dta_layout makes for
  // names and labels.
  const DtaDecodeOptions options{layout.big_endian, layout.release == 117};
  arrow::ArrayVector columns;
  columns.reserve(c1 - c0);
  for (size_t c = c0; c < c1; ++c) {
    std::shared_ptr<arrow::Array> array;
    ZELK_TRY_ASSIGN(array, decode_dta_columns(file, first, layout.record_len, count, layout.var_offsets[c],
                                              layout.var_types[c], options));
    columns.push_back(std::move(array));
  }
  auto batch = arrow::RecordBatch::Make(schema, static_cast<int64_t>(count), std::move(columns));
  // Catches a schema whose field count or types disagree with the decoded columns, which Make does
  // not check.
  if (auto st = batch->Validate(); !st.ok()) return arrow_error(st);
  return batch;
}

}  // namespace zelk
