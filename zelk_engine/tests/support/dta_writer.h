// A small Stata .dta writer for tests: releases 117, 118 and 119, either
// byte order, every storage type, missing values (. and .a to .z), strL
// values with their strls section, and knobs for damaged files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zelk::dtafix {

// A Stata missing value: '.' or 'a' to 'z'.
struct Missing {
  char code = '.';
};

// One cell: a missing value, an integer (byte, int, long), a number (float,
// double) or a text (str, strL).
using Cell = std::variant<Missing, int64_t, double, std::string>;

// Type codes as the file writes them.
inline constexpr uint16_t kDouble = 65526;
inline constexpr uint16_t kFloat = 65527;
inline constexpr uint16_t kLong = 65528;
inline constexpr uint16_t kInt = 65529;
inline constexpr uint16_t kByte = 65530;
inline constexpr uint16_t kStrL = 32768;
inline uint16_t str_code(uint16_t width) { return width; }

struct Column {
  std::string name;
  uint16_t code = kDouble;
  std::vector<Cell> cells;  // one per row
  std::string label;
};

struct Options {
  uint16_t release = 118;
  bool big_endian = false;
  bool variable_labels = true;  // write the variable_labels section
  std::string data_label;
  // Written in place of the real counts (hostile headers).
  std::optional<uint64_t> k_override;
  std::optional<uint64_t> n_override;
  std::optional<uint64_t> data_offset_override;

  Options& with_release(uint16_t r) { release = r; return *this; }
  Options& with_big_endian(bool b) { big_endian = b; return *this; }
  Options& without_variable_labels() { variable_labels = false; return *this; }
  Options& with_data_label(std::string l) { data_label = std::move(l); return *this; }
  Options& with_k(uint64_t k) { k_override = k; return *this; }
  Options& with_n(uint64_t n) { n_override = n; return *this; }
  Options& with_data_offset(uint64_t o) { data_offset_override = o; return *this; }
};

// The bytes of a whole file of `rows` rows (every column holds that many
// cells; missing cells read as Missing{'.'}).
std::string dta_bytes(const std::vector<Column>& columns, uint64_t rows, const Options& options = {});

// The raw bit pattern of a missing value of a type (for tests of the codes).
uint64_t missing_bits(uint16_t code, char letter);

}  // namespace zelk::dtafix
