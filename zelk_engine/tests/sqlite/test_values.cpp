// Column kinds from declared types and the conversion of SQLite values into
// the typed builders: every storage class into every kind, text cut at
// character boundaries, blobs as hex, reals without exponents.
#include <cmath>
#include <limits>

#include "sqlite/fixtures.h"

namespace zelk {
namespace {

TEST(SqliteKinds, DeclaredTypes) {
  const std::pair<const char*, ColumnKind> cases[] = {
      {"INTEGER", ColumnKind::Integer},  {"BIGINT", ColumnKind::Integer},     {"POINT", ColumnKind::Integer},
      {" int ", ColumnKind::Integer},    {"BOOLEAN", ColumnKind::Boolean},    {"bool", ColumnKind::Boolean},
      {"NUMERIC", ColumnKind::Real},     {"NUMERIC(10,2)", ColumnKind::Real}, {"DOUBLE PRECISION", ColumnKind::Real},
      {"float", ColumnKind::Real},       {"REAL", ColumnKind::Real},          {"DECIMAL", ColumnKind::Real},
      {"DATETIME", ColumnKind::Text},    {"VARCHAR(20)", ColumnKind::Text},   {"", ColumnKind::Text},
      {"unknown", ColumnKind::Text},     {"BLOB", ColumnKind::Blob},          {"INTBLOB", ColumnKind::Blob},
      {"BOOLINT", ColumnKind::Boolean},  {"TEXT", ColumnKind::Text},
  };
  for (const auto& [declared, kind] : cases) {
    SCOPED_TRACE(declared);
    EXPECT_EQ(column_kind_of_declared(declared), kind);
  }
  EXPECT_TRUE(column_kind_type(ColumnKind::Blob)->Equals(arrow::utf8()));
  EXPECT_TRUE(column_kind_type(ColumnKind::Boolean)->Equals(arrow::boolean()));
}

SqliteValue null_v() { return {}; }
SqliteValue int_v(int64_t v) { return {SQLITE_INTEGER, v, 0, {}}; }
SqliteValue real_v(double v) { return {SQLITE_FLOAT, 0, v, {}}; }
SqliteValue text_v(std::string_view v) { return {SQLITE_TEXT, 0, 0, v}; }
SqliteValue blob_v(std::string_view v) { return {SQLITE_BLOB, 0, 0, v}; }

// One value through the builder of its kind; the cell as text ("null" for a
// null) for easy comparison.
std::string convert(ColumnKind kind, const SqliteValue& v, uint64_t cap = 160) {
  ColumnBuilder b(kind);
  append_value(b, kind, v, cap);
  auto a = finish_column_builder(b);
  EXPECT_TRUE(a.ok());
  auto s = (*a)->GetScalar(0);
  EXPECT_TRUE(s.ok());
  if (!(*s)->is_valid) return "null";
  return (*s)->ToString();
}

TEST(SqliteValues, ConversionTable) {
  const std::string bad_utf8 = "a\xFF";
  struct Case {
    ColumnKind kind;
    SqliteValue value;
    const char* want;
  };
  const Case cases[] = {
      // Integer
      {ColumnKind::Integer, null_v(), "null"},
      {ColumnKind::Integer, int_v(-42), "-42"},
      {ColumnKind::Integer, real_v(2.9), "2"},
      {ColumnKind::Integer, real_v(-2.9), "-2"},
      {ColumnKind::Integer, real_v(1e300), "9223372036854775807"},
      {ColumnKind::Integer, real_v(-1e300), "-9223372036854775808"},
      {ColumnKind::Integer, real_v(std::nan("")), "0"},
      {ColumnKind::Integer, text_v("  17 "), "17"},
      {ColumnKind::Integer, text_v("+17"), "17"},
      {ColumnKind::Integer, text_v("-17"), "-17"},
      {ColumnKind::Integer, text_v("17.5"), "null"},
      {ColumnKind::Integer, text_v("abc"), "null"},
      {ColumnKind::Integer, text_v("99999999999999999999"), "null"},
      {ColumnKind::Integer, text_v(bad_utf8), "null"},
      {ColumnKind::Integer, blob_v("\x01"), "null"},
      // Real
      {ColumnKind::Real, int_v(3), "3"},
      {ColumnKind::Real, real_v(2.5), "2.5"},
      {ColumnKind::Real, text_v(" 1e3 "), "1000"},
      {ColumnKind::Real, text_v("x1"), "null"},
      {ColumnKind::Real, blob_v("1"), "null"},
      // Boolean
      {ColumnKind::Boolean, int_v(0), "false"},
      {ColumnKind::Boolean, int_v(-5), "true"},
      {ColumnKind::Boolean, real_v(0.0), "false"},
      {ColumnKind::Boolean, real_v(0.1), "true"},
      {ColumnKind::Boolean, text_v("  Yes "), "true"},
      {ColumnKind::Boolean, text_v("T"), "true"},
      {ColumnKind::Boolean, text_v("false"), "false"},
      {ColumnKind::Boolean, text_v("N"), "false"},
      {ColumnKind::Boolean, text_v("maybe"), "null"},
      {ColumnKind::Boolean, blob_v("\x01"), "null"},
      // Text
      {ColumnKind::Text, int_v(-7), "-7"},
      {ColumnKind::Text, real_v(2.5), "2.5"},
      {ColumnKind::Text, real_v(3.0), "3"},
      {ColumnKind::Text, real_v(1e21), "1000000000000000000000"},
      {ColumnKind::Text, real_v(0.0001), "0.0001"},
      {ColumnKind::Text, text_v("héllo"), "héllo"},
      {ColumnKind::Text, text_v(bad_utf8), "null"},
      {ColumnKind::Text, blob_v("\x01\xAB"), "null"},
      {ColumnKind::Text, null_v(), "null"},
      // Blob
      {ColumnKind::Blob, blob_v("\x01\xAB"), "01AB"},
      {ColumnKind::Blob, text_v("abc"), "abc"},
      {ColumnKind::Blob, int_v(5), "5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.want) + " kind " + std::to_string(static_cast<int>(c.kind)));
    EXPECT_EQ(convert(c.kind, c.value), c.want);
  }
}

TEST(SqliteValues, TextCutAtCharacterBoundaries) {
  // "é" is two bytes: a cap inside it keeps the text before it.
  EXPECT_EQ(convert(ColumnKind::Text, text_v("aéb"), 2), "a");
  EXPECT_EQ(convert(ColumnKind::Text, text_v("aéb"), 3), "aé");
  EXPECT_EQ(convert(ColumnKind::Text, text_v("abc"), 0), "");
  const std::string big(1 << 20, 'x');
  EXPECT_EQ(convert(ColumnKind::Text, text_v(big), 96).size(), 96u);
}

TEST(SqliteValues, BlobHex) {
  EXPECT_EQ(blob_hex_text("\x01\xAB", 160), "01AB");
  EXPECT_EQ(blob_hex_text("\x01\xAB", 0), "");
  EXPECT_EQ(blob_hex_text("", 10), "");
  EXPECT_EQ(blob_hex_text("\x01\xAB\xFF", 3), "01");      // cap <= 3: one byte
  EXPECT_EQ(blob_hex_text("\x01\xAB\xFF\x00\x10", 4), "01AB");  // cap 4: two bytes
  EXPECT_EQ(blob_hex_text(std::string_view("\x00\x10", 2), 100), "0010");
}

TEST(SqliteValues, BuilderOfAnotherKindAppendsNull) {
  ColumnBuilder b(ColumnKind::Integer);
  append_value(b, ColumnKind::Text, int_v(5), 10);
  append_value(b, ColumnKind::Integer, int_v(5), 10);
  auto a = finish_column_builder(b);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ((*a)->null_count(), 1);
  EXPECT_EQ((*a)->length(), 2);
}

TEST(SqliteValues, RealTextRoundTrips) {
  for (double v : {0.1, 1.0 / 3, 123456.789, -2.5e-10, 5e-324, 1.7976931348623157e308}) {
    const std::string t = real_display_text(v);
    EXPECT_EQ(t.find('e'), std::string::npos) << t;
    EXPECT_EQ(std::strtod(t.c_str(), nullptr), v) << t;
  }
}

TEST(SqliteIdentifiers, QuotesDoubled) {
  EXPECT_EQ(quote_identifier("a\"b"), "\"a\"\"b\"");
  EXPECT_EQ(escape_identifier("\"\""), "\"\"\"\"");
  EXPECT_EQ(quote_identifiers({{2, "x"}, {1, "y\"z"}}), (std::vector<std::string>{"\"x\"", "\"y\"\"z\""}));
}

TEST(SqliteUri, PercentEncodesEveryOtherByte) {
  EXPECT_EQ(sqlite_immutable_uri("/tmp/a b?c#d%e.db"), "file:/tmp/a%20b%3Fc%23d%25e.db?immutable=1");
  EXPECT_EQ(sqlite_immutable_uri("/x/é-_~.db"), "file:/x/%C3%A9-_~.db?immutable=1");
  EXPECT_EQ(sqlite_immutable_uri(std::string("/x/\xFF")), "file:/x/%FF?immutable=1");
}

}  // namespace
}  // namespace zelk
