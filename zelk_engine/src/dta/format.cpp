// The .dta header: tagged sections, the map, variable types, names, labels,
// and the data section's place. Every offset and length the file gives is
// checked against the file before it is used.
#include <fmt/format.h>

#include <cstring>

#include "dta/reader.h"
#include "util/num.h"
#include "zelk/text.h"
#include "zelk/utf8.h"

namespace zelk {

namespace {

uint64_t read_uint(const char* p, size_t n, bool big_endian) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint64_t b = static_cast<unsigned char>(p[big_endian ? i : n - 1 - i]);
    v = (v << 8) | b;
  }
  return v;
}

// A section found at or after `from`: its bytes and the offset just past
// its closing tag.
struct Section {
  std::string_view bytes;
  size_t end = 0;
};

Result<Section> find_section(std::string_view file, size_t from, std::string_view name) {
  const std::string open = "<" + std::string(name) + ">";
  const std::string close = "</" + std::string(name) + ">";
  if (from > file.size()) from = file.size();
  const auto start = find_bytes(file.substr(from), open);
  if (!start) return Error(fmt::format("DTA: missing <{}> tag", name));
  const size_t body = from + *start + open.size();
  const auto stop = find_bytes(file.substr(body), close);
  if (!stop) return Error(fmt::format("DTA: missing </{}> tag", name));
  return Section{file.substr(body, *stop), body + *stop + close.size()};
}

// An unsigned 16-bit decimal with an optional plus sign.
std::optional<uint16_t> parse_u16(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
    if (v > 0xFFFF) return std::nullopt;
  }
  return static_cast<uint16_t>(v);
}

}  // namespace

std::optional<DtaVar> dta_var_of_code(uint16_t code) {
  switch (code) {
    case 65526: return DtaVar{DtaVarType::Double, 8};
    case 65527: return DtaVar{DtaVarType::Float, 4};
    case 65528: return DtaVar{DtaVarType::Long, 4};
    case 65529: return DtaVar{DtaVarType::Int, 2};
    case 65530: return DtaVar{DtaVarType::Byte, 1};
    case 32768: return DtaVar{DtaVarType::StrL, 8};
    default: break;
  }
  if (code >= 1 && code <= 2045) return DtaVar{DtaVarType::Str, code};
  return std::nullopt;
}

std::shared_ptr<arrow::DataType> dta_arrow_type(DtaVarType type) {
  switch (type) {
    case DtaVarType::Double: return arrow::float64();
    case DtaVarType::Float: return arrow::float32();
    case DtaVarType::Long: return arrow::int32();
    case DtaVarType::Int: return arrow::int16();
    case DtaVarType::Byte: return arrow::int8();
    case DtaVarType::Str:
    case DtaVarType::StrL: return arrow::utf8();
  }
  return arrow::utf8();
}

std::optional<size_t> find_bytes(std::string_view haystack, std::string_view needle) {
  if (needle.empty() || needle.size() > haystack.size()) return std::nullopt;
  const size_t pos = haystack.find(needle);
  if (pos == std::string_view::npos) return std::nullopt;
  return pos;
}

Result<std::string_view> read_dta_section(std::string_view bytes, std::string_view name) {
  Section s;
  ZELK_TRY_ASSIGN(s, find_section(bytes, 0, name));
  return s.bytes;
}

std::string dta_text(std::string_view bytes, bool windows1252_fallback) {
  if (const void* zero = std::memchr(bytes.data(), 0, bytes.size())) {
    bytes = bytes.substr(0, static_cast<size_t>(static_cast<const char*>(zero) - bytes.data()));
  }
  bool ascii = true;
  for (char c : bytes) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii || is_valid_utf8(bytes)) return std::string(bytes);
  if (!windows1252_fallback) return utf8_lossy(bytes);
  // Windows-1252: Latin-1 but for 0x80-0x9F, which hold punctuation and a few
  // letters (five codes are unassigned and read as U+FFFD).
  static constexpr char16_t kHigh[32] = {
      0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD, 0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178};
  std::string out;
  out.reserve(bytes.size() * 3);
  for (char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    const char32_t cp = (c >= 0x80 && c < 0xA0) ? kHigh[c - 0x80] : c;
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

Result<DtaLayout> parse_dta_layout(std::string_view file) {
  if (file.size() < 20) return Error("DTA file too small");
  if (file.substr(0, 11) != "<stata_dta>") return Error("not a DTA v118 file (missing <stata_dta> header)");

  DtaLayout layout;
  Section header;
  ZELK_TRY_ASSIGN(header, find_section(file, 0, "header"));

  std::string_view release_text;
  ZELK_TRY_ASSIGN(release_text, read_dta_section(header.bytes, "release"));
  if (!is_valid_utf8(release_text)) return Error("DTA: release not UTF-8");
  const auto release = parse_u16(trim_unicode(release_text));
  if (!release) return Error("DTA: invalid release number");
  if (*release < 117 || *release > 119) {
    return Error(fmt::format("unsupported DTA release: {} (expected 117-119)", *release));
  }
  layout.release = *release;

  std::string_view byteorder;
  ZELK_TRY_ASSIGN(byteorder, read_dta_section(header.bytes, "byteorder"));
  layout.lsf = byteorder == "LSF";
  const bool be = !layout.lsf && byteorder == "MSF";
  layout.big_endian = be;

  std::string_view k;
  ZELK_TRY_ASSIGN(k, read_dta_section(header.bytes, "K"));
  if (layout.release == 119) {
    if (k.size() < 4) return Error("DTA v119: K field too short");
    layout.var_count = static_cast<uint32_t>(read_uint(k.data(), 4, be));
  } else {
    if (k.size() < 2) return Error("DTA: K field too short");
    layout.var_count = static_cast<uint32_t>(read_uint(k.data(), 2, be));
  }

  std::string_view n;
  ZELK_TRY_ASSIGN(n, read_dta_section(header.bytes, "N"));
  const size_t n_bytes = layout.release == 117 ? 4 : 8;
  if (n.size() < n_bytes) return Error("DTA: N field too short");
  layout.obs_count = read_uint(n.data(), n_bytes, be);
  // Records without variables take no bytes, so nothing in the file bounds
  // their count: such a file is refused rather than shown as rows of nothing.
  if (layout.var_count == 0 && layout.obs_count > 0) {
    return Error(fmt::format("DTA file has {} observations but no variables", layout.obs_count));
  }

  // The sections come in a fixed order; each is looked for after the one
  // before it, so that a dataset label or other free text holding a tag
  // is not taken for the section.
  Section map;
  ZELK_TRY_ASSIGN(map, find_section(file, header.end, "map"));
  if (map.bytes.size() < 112) return Error("DTA: map section too short");
  const uint64_t data_offset = read_uint(map.bytes.data() + 72, 8, be);

  const uint64_t vars = layout.var_count;
  Section types;
  ZELK_TRY_ASSIGN(types, find_section(file, map.end, "variable_types"));
  if (types.bytes.size() < 2 * vars) return Error("DTA: variable_types section too short");
  const auto code_at = [&](uint64_t i) { return static_cast<uint16_t>(read_uint(types.bytes.data() + 2 * i, 2, be)); };
  for (uint64_t i = 0; i < vars; ++i) {
    if (!dta_var_of_code(code_at(i))) return Error(fmt::format("unknown DTA variable type code: {}", code_at(i)));
  }

  const bool cp1252 = layout.release == 117;
  Section names;
  ZELK_TRY_ASSIGN(names, find_section(file, types.end, "varnames"));
  const uint64_t name_slot = layout.release == 117 ? 33 : 129;
  if (names.bytes.size() / name_slot < vars) return Error("DTA: varnames section too short");

  // The per-variable tables are made only now that the names, a slot of at
  // least 33 bytes each, show that the file holds that many variables.
  layout.var_types.reserve(vars);
  layout.var_offsets.reserve(vars);
  uint64_t offset = 0;
  for (uint64_t i = 0; i < vars; ++i) {
    const DtaVar var = *dta_var_of_code(code_at(i));
    layout.var_types.push_back(var);
    layout.var_offsets.push_back(offset);
    offset += var.width;
  }
  layout.record_len = offset;
  layout.names.reserve(vars);
  for (uint64_t i = 0; i < vars; ++i) {
    layout.names.push_back(dta_text(names.bytes.substr(i * name_slot, name_slot), cp1252));
  }

  // Labels are optional: looked for between the names and the data.
  layout.labels.assign(vars, std::string());
  {
    std::string_view rest = file.substr(names.end);
    if (data_offset > names.end && data_offset <= file.size()) rest = file.substr(names.end, data_offset - names.end);
    if (auto labels = find_section(rest, 0, "variable_labels"); labels.ok()) {
      const uint64_t slot = layout.release == 117 ? 81 : 321;
      const uint64_t whole = labels->bytes.size() / slot;
      for (uint64_t i = 0; i < vars && i < whole; ++i) {
        layout.labels[i] = dta_text(labels->bytes.substr(i * slot, slot), cp1252);
      }
    }
  }

  const auto data_tag = data_offset <= file.size() ? find_bytes(file.substr(data_offset), "<data>") : std::nullopt;
  if (!data_tag) return Error("DTA: missing <data> tag at expected offset");
  layout.data_start = data_offset + *data_tag + 6;
  uint64_t data_bytes = 0;
  uint64_t data_end = 0;
  if (__builtin_mul_overflow(layout.obs_count, layout.record_len, &data_bytes) ||
      __builtin_add_overflow(layout.data_start, data_bytes, &data_end) || data_end > file.size()) {
    // An overflowing need is reported as the largest count.
    const uint64_t need = sat_add(layout.data_start, sat_mul(layout.obs_count, layout.record_len));
    return Error(fmt::format("DTA: data section too small (need {} bytes, file is {} bytes)", need, file.size()));
  }
  return layout;
}

SchemaPtr dta_schema(const DtaLayout& layout) {
  arrow::FieldVector fields;
  fields.reserve(layout.var_types.size());
  for (size_t i = 0; i < layout.var_types.size(); ++i) {
    fields.push_back(arrow::field(layout.names[i], dta_arrow_type(layout.var_types[i].type), true));
  }
  return arrow::schema(std::move(fields));
}

}  // namespace zelk
