// .dta decoding and tiles: every storage type, Stata's missing codes as
// nulls, text cells, windows clamped to the data, values past the file.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "dta/dta_checks.h"

namespace zelk {
namespace {

using namespace dtatest;

std::shared_ptr<DtaDataset> open_or_die(const std::string& bytes) {
  auto ds = open_dta_bytes("mem.dta", to_buffer(bytes));
  EXPECT_TRUE(ds.ok()) << ds.error().message();
  return ds.ok() ? *ds : nullptr;
}

std::vector<std::vector<std::string>> tile_texts(const DtaDataset& ds, const TileRequest& req) {
  auto tile = fetch_dta_tile(ds, req);
  EXPECT_TRUE(tile.ok()) << tile.error().message();
  if (!tile.ok()) return {};
  return batch_texts(*tile->batch);
}

// Every type in every release and byte order decodes to the same cells.
TEST(DtaTile, EveryTypeInEveryRelease) {
  const std::vector<std::vector<std::string>> want = {
      {"-5", "1234", "-70000", "1.5", "-2.25", "abc", "[strL]"},
      {"null", "null", "null", "null", "null", "hello", "[strL]"},
  };
  for (const uint16_t release : {117, 118, 119}) {
    for (const bool be : {false, true}) {
      SCOPED_TRACE(fmt::format("release {} {}", release, be ? "MSF" : "LSF"));
      auto ds = open_or_die(
          dtafix::dta_bytes(every_type(), 2, dtafix::Options{}.with_release(release).with_big_endian(be)));
      ASSERT_TRUE(ds);
      EXPECT_EQ(tile_texts(*ds, all_of(2, 7)), want);
    }
  }
}

// The edges of each type's missing codes, by their raw values.
TEST(DtaTile, MissingCodeEdges) {
  auto raw_float = [](uint32_t bits) {
    float f;
    std::memcpy(&f, &bits, 4);
    return static_cast<double>(f);
  };
  auto raw_double = [](uint64_t bits) {
    double d;
    std::memcpy(&d, &bits, 8);
    return d;
  };
  // Rows: a largest number, the first code as raw bits, '.', '.a', '.z', a
  // negative number. Float and double rows give bit patterns.
  const std::vector<Column> cols = {
      {"b", dtafix::kByte, {I(100), I(101), M(), M('a'), M('z'), I(-127)}, ""},
      {"i", dtafix::kInt, {I(32740), I(32741), M(), M('a'), M('z'), I(-32767)}, ""},
      {"l", dtafix::kLong, {I(2147483620), I(2147483621), M(), M('a'), M('z'), I(-2147483647)}, ""},
      {"f",
       dtafix::kFloat,
       {D(raw_float(0x7EFFFFFF)), D(raw_float(0x7F000000)), M(), M('a'), M('z'), D(-1.5)},
       ""},
      {"d",
       dtafix::kDouble,
       {D(raw_double(0x7FDFFFFFFFFFFFFFULL)), D(std::ldexp(1.0, 1023)), M(), M('a'), M('z'), D(-2.0)},
       ""},
  };
  auto ds = open_or_die(dtafix::dta_bytes(cols, 6));
  ASSERT_TRUE(ds);
  auto tile = fetch_dta_tile(*ds, all_of(6, 5));
  ASSERT_TRUE(tile.ok()) << tile.error().message();
  const auto& b = *tile->batch;
  for (int c = 0; c < 5; ++c) {
    SCOPED_TRACE(c);
    const auto& a = *b.column(c);
    EXPECT_FALSE(a.IsNull(0));
    for (int r = 1; r <= 4; ++r) EXPECT_TRUE(a.IsNull(r)) << r;
    EXPECT_FALSE(a.IsNull(5));
    EXPECT_EQ(a.null_count(), 4);
  }
  EXPECT_EQ(static_cast<const arrow::Int8Array&>(*b.column(0)).Value(0), 100);
  EXPECT_EQ(static_cast<const arrow::Int16Array&>(*b.column(1)).Value(0), 32740);
  EXPECT_EQ(static_cast<const arrow::Int32Array&>(*b.column(2)).Value(5), -2147483647);
  EXPECT_EQ(static_cast<const arrow::FloatArray&>(*b.column(3)).Value(5), -1.5f);
  EXPECT_EQ(static_cast<const arrow::FloatArray&>(*b.column(3)).Value(0), static_cast<float>(raw_float(0x7EFFFFFF)));
  EXPECT_EQ(static_cast<const arrow::DoubleArray&>(*b.column(4)).Value(5), -2.0);
  EXPECT_EQ(static_cast<const arrow::DoubleArray&>(*b.column(4)).Value(0), raw_double(0x7FDFFFFFFFFFFFFFULL));
}

// Negative NaN patterns are no missing codes: they stay numbers (NaN).
TEST(DtaTile, NegativeNanIsANumber) {
  uint64_t bits = 0xFFF8000000000001ULL;
  double nan;
  std::memcpy(&nan, &bits, 8);
  auto ds = open_or_die(dtafix::dta_bytes({{"d", dtafix::kDouble, {D(nan)}, ""}}, 1));
  ASSERT_TRUE(ds);
  auto tile = fetch_dta_tile(*ds, all_of(1, 1));
  ASSERT_TRUE(tile.ok());
  EXPECT_FALSE(tile->batch->column(0)->IsNull(0));
}

TEST(DtaTile, TextCells) {
  const std::vector<Column> cols = {
      {"s5", dtafix::str_code(5), {S("abc"), S("abcde"), S(""), S("a\xFF" "b"), S("\xC3\xA9t\xC3\xA9")}, ""},
      {"s1", dtafix::str_code(1), {S("x"), S(""), S("y"), S("z"), S("w")}, ""},
      {"s2045", dtafix::str_code(2045), {S(std::string(2045, 'q')), S("k"), S(""), S(""), S("")}, ""},
      {"t", dtafix::kStrL, {S("x"), S(""), M(), S("y"), S("z")}, ""},
  };
  auto ds = open_or_die(dtafix::dta_bytes(cols, 5));
  ASSERT_TRUE(ds);
  const auto rows = tile_texts(*ds, all_of(5, 4, 1 << 20));
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"abc", "x", std::string(2045, 'q'), "[strL]"}));
  EXPECT_EQ(rows[1], (std::vector<std::string>{"abcde", "", "k", "[strL]"}));
  EXPECT_EQ(rows[2], (std::vector<std::string>{"", "y", "", "[strL]"}));
  EXPECT_EQ(rows[3][0], "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(rows[4][0], "\xC3\xA9t\xC3\xA9");
  // Cells are cut to the request's limit at a character boundary.
  const auto cut = tile_texts(*ds, all_of(5, 4, 2));
  EXPECT_EQ(cut[0][0], "ab");
  EXPECT_EQ(cut[4][0], "\xC3\xA9");
  EXPECT_EQ(cut[0][2], "qq");
  EXPECT_EQ(cut[0][3], "[s");
}

// Release 117 text is Windows-1252 as a rule: text that is not UTF-8 reads
// that way (0x80-0x9F included), UTF-8 text stays as it is.
TEST(DtaTile, Release117TextThatIsNotUtf8IsWindows1252) {
  const std::vector<Column> cols = {
      {"s", dtafix::str_code(6), {S("caf\xE9"), S("caf\xC3\xA9"), S("\x80 \x93q\x94"), S("\x81\x9F")}, ""}};
  auto ds = open_or_die(dtafix::dta_bytes(cols, 4, dtafix::Options{}.with_release(117)));
  ASSERT_TRUE(ds);
  const auto rows = tile_texts(*ds, all_of(4, 1));
  EXPECT_EQ(rows[0][0], "caf\xC3\xA9");
  EXPECT_EQ(rows[1][0], "caf\xC3\xA9");
  EXPECT_EQ(rows[2][0], "\xE2\x82\xAC \xE2\x80\x9Cq\xE2\x80\x9D");  // euro sign, curly quotes
  EXPECT_EQ(rows[3][0], "\xEF\xBF\xBD\xC5\xB8");                        // unassigned, Y with diaeresis
}

TEST(DtaTile, Windows) {
  std::vector<Column> cols;
  for (int c = 0; c < 4; ++c) {
    Column col{"c" + std::to_string(c), dtafix::kLong, {}, ""};
    for (int r = 0; r < 10; ++r) col.cells.push_back(I(c * 100 + r));
    cols.push_back(col);
  }
  auto ds = open_or_die(dtafix::dta_bytes(cols, 10));
  ASSERT_TRUE(ds);
  struct Case {
    TileRequest req;
    int64_t rows;
    int cols;
    uint64_t col_start;
    std::string first;  // first cell, if any
  };
  const Case cases[] = {
      {{0, 10, 0, 4, 64}, 10, 4, 0, "0"},
      {{3, 2, 1, 2, 64}, 2, 2, 1, "103"},
      {{8, 100, 3, 100, 64}, 2, 1, 3, "308"},
      {{10, 5, 0, 4, 64}, 0, 4, 0, ""},   // rows past the end
      {{0, 0, 0, 4, 64}, 0, 4, 0, ""},    // no rows asked
      {{0, 5, 4, 2, 64}, 0, 0, 4, ""},    // columns past the end
      {{0, 5, 9, 2, 64}, 0, 0, 4, ""},    // far past: col_start clamped
      {{0, 5, 1, 0, 64}, 0, 0, 1, ""},    // no columns asked
      {{~uint64_t{0}, ~uint64_t{0}, ~uint64_t{0}, ~uint64_t{0}, 64}, 0, 0, 4, ""},
      {{5, ~uint64_t{0}, 2, ~uint64_t{0}, 64}, 5, 2, 2, "205"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("rows {}+{} cols {}+{}", c.req.row_start, c.req.row_count, c.req.col_start,
                             c.req.col_count));
    auto tile = fetch_dta_tile(*ds, c.req);
    ASSERT_TRUE(tile.ok()) << tile.error().message();
    EXPECT_EQ(tile->batch->num_rows(), c.rows);
    EXPECT_EQ(tile->batch->num_columns(), c.cols);
    EXPECT_EQ(tile->total_rows, 10u);
    EXPECT_EQ(tile->row_start, c.req.row_start);
    EXPECT_EQ(tile->col_start, c.col_start);
    if (!c.first.empty()) {
      EXPECT_EQ(cell_text(*tile->batch->column(0), 0), c.first);
    }
  }
}

// Values whose bytes would end past the file read as null, never past it.
TEST(DtaTile, DecodePastTheFileIsNull) {
  const std::string bytes("\x01\x00\x02\x00\x03\x00\x04", 7);
  // Int values at 0, 2, 4, 6 (the last has one byte only), then far away.
  auto a = decode_dta_columns(bytes, 0, 2, 4, 0, {DtaVarType::Int, 2});
  ASSERT_TRUE(a.ok());
  EXPECT_EQ((*a)->length(), 4);
  EXPECT_EQ((*a)->null_count(), 1);
  EXPECT_TRUE((*a)->IsNull(3));
  EXPECT_EQ(static_cast<const arrow::Int16Array&>(**a).Value(2), 3);
  for (const DtaVar var : {DtaVar{DtaVarType::Double, 8}, DtaVar{DtaVarType::Str, 3}, DtaVar{DtaVarType::StrL, 8},
                           DtaVar{DtaVarType::Byte, 1}}) {
    SCOPED_TRACE(static_cast<int>(var.type));
    for (const uint64_t first : {uint64_t{7}, uint64_t{1000}, ~uint64_t{0} - 2}) {
      auto far = decode_dta_columns(bytes, first, ~uint64_t{0} / 3, 3, ~uint64_t{0} / 2, var);
      ASSERT_TRUE(far.ok());
      EXPECT_EQ((*far)->null_count(), 3);
    }
  }
  // Too many rows for one array is an error, not an allocation.
  EXPECT_FALSE(decode_dta_columns(bytes, 0, 0, uint64_t{1} << 40, 0, {DtaVarType::Byte, 1}).ok());
}

TEST(DtaTile, EmptyDataset) {
  auto ds = open_or_die(dtafix::dta_bytes(every_type(), 0));
  ASSERT_TRUE(ds);
  auto tile = fetch_dta_tile(*ds, all_of(100, 7));
  ASSERT_TRUE(tile.ok());
  EXPECT_EQ(tile->batch->num_rows(), 0);
  EXPECT_EQ(tile->batch->num_columns(), 7);
  EXPECT_EQ(tile->total_rows, 0u);
}

}  // namespace
}  // namespace zelk
