// The fast decoder agrees with the Arrow JSON reader: where it answers, its
// rows are the reader's; where it declines, the reader's result or error
// stands.
#include <string>
#include <vector>

#include <arrow/buffer.h>
#include <gtest/gtest.h>

#include "ndjson/fast_decode.h"
#include "ndjson/fixtures.h"

namespace zelk {
namespace {

using namespace ndjsonfix;

// One column for each flat type the cases exercise, under the one-letter keys their JSON uses. A
// key outside these five, such as "extra" or "x", is an unknown key for the decoders.
SchemaPtr flat_schema() {
  return arrow::schema({arrow::field("i", arrow::int64()), arrow::field("d", arrow::float64()),
                        arrow::field("b", arrow::boolean()), arrow::field("s", arrow::utf8()),
                        arrow::field("n", arrow::null())});
}

// Joins the batches into one list of rows, so that two decodes compare equal when their rows
// match, wherever each of them cut its batches.
std::vector<TextRow> rows_of(const std::vector<BatchPtr>& batches) {
  std::vector<TextRow> out;
  for (const auto& b : batches) {
    auto part = batch_rows(*b);
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

struct DecodeCase {
  const char* name;
  std::string text;
  // False says only that the fast decoder gives no answer. The text may still be accepted by the
  // Arrow reader, so the test takes the expected result or error from that reader and not from
  // this flag.
  bool fast;  // whether the fast decoder answers
};

void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class NdjsonDecodeCases : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(NdjsonDecodeCases, FastDecoderAgreesWithTheArrowReader) {
  const DecodeCase& c = GetParam();
  const SchemaPtr schema = flat_schema();
  // Batches of at most 2 rows, so the five rows of AllTypes need at least three batches. The last
  // argument is the row limit; 0 sets none, since the rows are compared with the reader's complete
  // result.
  const auto fast = decode_ndjson_fast(c.text, schema, 2, 0);
  EXPECT_EQ(fast.has_value(), c.fast);
  const auto arrow_read = decode_ndjson_with_arrow_reader(arrow::Buffer::FromString(c.text), schema, 2);
  const auto both = decode_ndjson(arrow::Buffer::FromString(c.text), schema, 2);
  ASSERT_EQ(both.ok(), arrow_read.ok());
  // Both results are errors here, so neither may be dereferenced. The combined decoder has to pass
  // on the reader's message unchanged.
  if (!arrow_read.ok()) {
    EXPECT_EQ(both.error().message(), arrow_read.error().message());
    return;
  }
  EXPECT_EQ(rows_of(*both), rows_of(*arrow_read));
  if (fast) {
    EXPECT_EQ(rows_of(*fast), rows_of(*arrow_read));
    for (const auto& b : *fast) {
      EXPECT_LE(b->num_rows(), 2);
      EXPECT_TRUE(b->schema()->Equals(*schema));
      EXPECT_TRUE(b->ValidateFull().ok());
    }
  }
}

// The refused number 9223372036854775808 is 2^63, one more than an int64 holds; the even longer
// number in AllTypes is accepted because its column is a double. The last argument makes each case
// name part of the test name, so names must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Cases, NdjsonDecodeCases,
    ::testing::Values(
        DecodeCase{"AllTypes",
                   "{\"i\":1,\"d\":2.5,\"b\":true,\"s\":\"x\",\"n\":null}\n{\"s\":\"y\\\"z\\u00e9\",\"i\":-7,\"d\":3}\n"
                   "{}\n{\"d\":12345678901234567890,\"b\":false}\n{\"i\":null,\"extra\":[1,{\"q\":2}]}\n",
                   true},
        DecodeCase{"BlankLinesCrLfAndSpaces", "\r\n  {\"i\":1} \r\n\n\t\n{\"i\":2}", true},
        DecodeCase{"Empty", "", true},
        DecodeCase{"EscapesInKeysAndValues",
                   "{\"\\u0073\":\"\\ud83d\\ude00 \\/ \\t \\\\ \\u00e9\",\"d\":-0.5e-3}\n{\"i\":-0}\n", true},
        DecodeCase{"UnknownKeysOfAnyShape", "{\"x\":{\"y\":[1,2.5e3,\"z\",[],{}]},\"i\":4,\"w\":null}\n", true},
        DecodeCase{"LeadingZero", "{\"i\":01}\n", false},
        DecodeCase{"LoneSurrogate", "{\"s\":\"\\ud800\"}\n", false},
        DecodeCase{"BadValueUnderAnUnknownKey", "{\"x\":[1,}\n", false},
        DecodeCase{"IntegerColumnGivenADouble", "{\"i\":1.5}\n", false},
        DecodeCase{"TextColumnGivenANumber", "{\"s\":1}\n", false},
        DecodeCase{"BooleanColumnGivenText", "{\"b\":\"true\"}\n", false},
        DecodeCase{"NullColumnGivenAValue", "{\"n\":1}\n", false},
        DecodeCase{"KeyGivenTwice", "{\"i\":1,\"i\":2}\n", false},
        DecodeCase{"TwoObjectsOnALine", "{\"i\":1} {\"i\":2}\n", false},
        DecodeCase{"ObjectOverTwoLines", "{\"i\":1,\n\"d\":2}\n", false},
        DecodeCase{"NotAnObject", "[1]\n", false},
        DecodeCase{"Truncated", "{\"i\":1}\n{\"i\":", false},
        DecodeCase{"IntegerPastInt64", "{\"i\":9223372036854775808}\n", false},
        DecodeCase{"InvalidUtf8", "{\"s\":\"\xc3\x28\"}\n", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NdjsonDecode, NestedSchemasTakeTheArrowReader) {
  const auto schema = arrow::schema({arrow::field("l", arrow::list(arrow::int64()))});
  EXPECT_FALSE(fast_ndjson_decodable(*schema));
  auto rows = decode_ndjson(arrow::Buffer::FromString("{\"l\":[1,2]}\n"), schema, 10);
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  EXPECT_EQ(rows_of(*rows).size(), 1u);
}

TEST(NdjsonDecode, RowLimitStopsTheFastDecoder) {
  const std::string text = "{\"i\":1}\n{\"i\":2}\n{\"i\":3}\nnot json\n";
  const auto fast = decode_ndjson_fast(text, flat_schema(), 10, 2);
  ASSERT_TRUE(fast.has_value());
  EXPECT_EQ(rows_of(*fast).size(), 2u);
}

}  // namespace
}  // namespace zelk
