// What the .dta tests share: files of every storage type, byte surgery on
// sections, and the cells of a tile as display texts.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include <arrow/api.h>
#include <gtest/gtest.h>

#include "dta/reader.h"
#include "support/dta_writer.h"

namespace zelk::dtatest {

using dtafix::Cell;
using dtafix::Column;
using dtafix::Missing;

inline Cell I(int64_t v) { return Cell(v); }
inline Cell D(double v) { return Cell(v); }
inline Cell S(std::string v) { return Cell(std::move(v)); }
inline Cell M(char c = '.') { return Cell(Missing{c}); }

// Two rows of every storage type.
inline std::vector<Column> every_type() {
  return {
      {"b", dtafix::kByte, {I(-5), M('a')}, "a byte"},
      {"i", dtafix::kInt, {I(1234), M()}, "an int"},
      {"l", dtafix::kLong, {I(-70000), M('z')}, "a long"},
      {"f", dtafix::kFloat, {D(1.5), M()}, "a float"},
      {"d", dtafix::kDouble, {D(-2.25), M('b')}, "a double"},
      {"s", dtafix::str_code(5), {S("abc"), S("hello")}, "a str5"},
      {"t", dtafix::kStrL, {S("a long text"), S("")}, "a strL"},
  };
}

inline std::string_view view(const DtaBytes& b) {
  return {reinterpret_cast<const char*>(b->data()), static_cast<size_t>(b->size())};
}

inline DtaBytes to_buffer(const std::string& bytes) { return arrow::Buffer::FromString(bytes); }

// The file (little-endian) with the map's data offset pointing at its data
// tag again, after a change before it moved it.
inline std::string fix_data_offset(std::string bytes) {
  const size_t map = bytes.find("<map>");
  const size_t end = bytes.find("</map>");
  const size_t data = bytes.find("<data>");
  if (map == std::string::npos || end == std::string::npos || data == std::string::npos || end - map - 5 < 112) {
    return bytes;
  }
  for (size_t i = 0; i < 8; ++i) bytes[map + 5 + 72 + i] = static_cast<char>((data >> (8 * i)) & 0xFF);
  return bytes;
}

// The file with the content of the first section `name` replaced.
inline std::string replace_section(std::string bytes, const std::string& name, const std::string& content) {
  const std::string open = "<" + name + ">";
  const std::string close = "</" + name + ">";
  const size_t a = bytes.find(open);
  const size_t b = bytes.find(close, a);
  EXPECT_NE(a, std::string::npos);
  EXPECT_NE(b, std::string::npos);
  if (a == std::string::npos || b == std::string::npos) return bytes;
  return fix_data_offset(bytes.substr(0, a + open.size()) + content + bytes.substr(b));
}

// The file with every occurrence of `from` replaced by `to`.
inline std::string replace_all(std::string bytes, const std::string& from, const std::string& to) {
  for (size_t at = bytes.find(from); at != std::string::npos; at = bytes.find(from, at + to.size())) {
    bytes.replace(at, from.size(), to);
  }
  return bytes;
}

// One cell as text: "null", the number as the Arrow scalar writes it, or the
// text itself.
inline std::string cell_text(const arrow::Array& a, int64_t i) {
  if (a.IsNull(i)) return "null";
  auto s = a.GetScalar(i);
  if (!s.ok()) return "?";
  return (*s)->ToString();
}

inline std::vector<std::vector<std::string>> batch_texts(const arrow::RecordBatch& b) {
  std::vector<std::vector<std::string>> rows(static_cast<size_t>(b.num_rows()));
  for (int c = 0; c < b.num_columns(); ++c) {
    for (int64_t r = 0; r < b.num_rows(); ++r) rows[static_cast<size_t>(r)].push_back(cell_text(*b.column(c), r));
  }
  return rows;
}

inline TileRequest all_of(uint64_t rows, uint64_t cols, uint64_t max_cell = 1 << 20) {
  return TileRequest{0, rows, 0, cols, max_cell};
}

}  // namespace zelk::dtatest
