// The .dta open: the header, the map, types, names and labels, the data
// section's checks, and every way a damaged or hostile file is refused.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <limits>

#include "dta/dta_checks.h"
#include "support/cache_fixtures.h"

namespace zelk {
namespace {

using namespace dtatest;
namespace fs = std::filesystem;

// The small valid file that most damage cases start from: two variables of 2 and 8 bytes, so a
// record is 10 bytes and the two rows take 20. Changing either type changes the lengths and type
// codes that RefusedFiles spells out by hand.
std::string two_vars(uint16_t release = 118) {
  return dtafix::dta_bytes({{"x", dtafix::kInt, {I(1), I(2)}, ""}, {"y", dtafix::kDouble, {D(0.5), D(1.5)}, ""}}, 2,
                           dtafix::Options{}.with_release(release));
}

// Opens straight from memory, so a damaged file needs no disk. The name is only a label, and the
// Result is handed back unchecked because half of the callers expect a failure.
Result<std::shared_ptr<DtaDataset>> open_bytes(const std::string& bytes) {
  return open_dta_bytes("mem.dta", to_buffer(bytes));
}

// An empty needle answers nullopt, unlike std::string::find, which answers 0. A needle longer than
// the text must also end in nullopt rather than in a length that wraps below zero.
TEST(DtaFormat, FindBytes) {
  EXPECT_EQ(find_bytes("abcabc", "ca"), 2u);
  EXPECT_EQ(find_bytes("abc", "abc"), 0u);
  EXPECT_EQ(find_bytes("abc", ""), std::nullopt);
  EXPECT_EQ(find_bytes("abc", "abcd"), std::nullopt);
  EXPECT_EQ(find_bytes("abc", "x"), std::nullopt);
  EXPECT_EQ(find_bytes("", "x"), std::nullopt);
}

TEST(DtaFormat, Sections) {
  // With two sections of the same name the first one wins.
  EXPECT_EQ(read_dta_section("xx<a>1</a><a>2</a>", "a").value(), "1");
  // An empty section is a success with empty content; only a missing tag is an error.
  EXPECT_EQ(read_dta_section("<a></a>", "a").value(), "");
  // The closing tag is looked for after the opening one.
  EXPECT_EQ(read_dta_section("</a><a>in</a>", "a").value(), "in");
  EXPECT_EQ(read_dta_section("<b>1</b>", "a").error().message(), "DTA: missing <a> tag");
  // The opening tag is found here, so the error names the closing one. That lets a truncated
  // section be told apart from an absent one.
  EXPECT_EQ(read_dta_section("<a>1", "a").error().message(), "DTA: missing </a> tag");
}

// Codes 1 to 2045 are fixed-width strings whose code is their width; the named types sit at 32768
// and 65526 to 65530. The table takes the ends of these ranges and the values just outside them,
// such as 0, 2046, 32767, 65525 and 65531, where an off-by-one would show.
TEST(DtaFormat, TypeCodes) {
  struct Case {
    uint16_t code;
    std::optional<DtaVarType> type;
    uint32_t width;
  };
  const Case cases[] = {
      {65526, DtaVarType::Double, 8}, {65527, DtaVarType::Float, 4}, {65528, DtaVarType::Long, 4},
      {65529, DtaVarType::Int, 2},    {65530, DtaVarType::Byte, 1},  {32768, DtaVarType::StrL, 8},
      {1, DtaVarType::Str, 1},        {2045, DtaVarType::Str, 2045}, {0, std::nullopt, 0},
      {2046, std::nullopt, 0},        {65525, std::nullopt, 0},      {65531, std::nullopt, 0},
      {32767, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    const auto var = dta_var_of_code(c.code);
    // Stops the test when only one side has a value, so the dereference of c.type below happens
    // only when both have one.
    ASSERT_EQ(var.has_value(), c.type.has_value());
    if (var) {
      EXPECT_EQ(var->type, *c.type);
      EXPECT_EQ(var->width, c.width);
    }
  }
}

// Every release opens natively with its own field sizes; each layout is
// checked against what the writer put there.
TEST(DtaOpen, ReleasesAndByteOrders) {
  for (const uint16_t release : {117, 118, 119}) {
    for (const bool be : {false, true}) {
      SCOPED_TRACE(fmt::format("release {} {}", release, be ? "MSF" : "LSF"));
      const std::string bytes = dtafix::dta_bytes(every_type(), 2, dtafix::Options{}.with_release(release).with_big_endian(be));
      auto ds = open_bytes(bytes);
      // The streamed message is evaluated only when the assertion fails, so error() is not asked
      // of a successful result.
      ASSERT_TRUE(ds.ok()) << ds.error().message();
      const DtaLayout& l = *(*ds)->layout;
      EXPECT_EQ(l.release, release);
      EXPECT_EQ(l.lsf, !be);
      EXPECT_EQ(l.big_endian, be);
      EXPECT_EQ(l.var_count, 7u);
      EXPECT_EQ(l.obs_count, 2u);
      // The widths in column order, 32 bytes in all. The str5 takes its 5 bytes without padding,
      // and the strL takes 8 whatever the length of its text.
      EXPECT_EQ(l.record_len, 1u + 2 + 4 + 4 + 8 + 5 + 8);
      // Each offset is the sum of the widths before it: the double starts at 11 and ends at 19,
      // where the str5 starts, and the strL follows at 19 + 5 = 24.
      EXPECT_EQ(l.var_offsets, (std::vector<uint64_t>{0, 1, 3, 7, 11, 19, 24}));
      EXPECT_EQ(l.names, (std::vector<std::string>{"b", "i", "l", "f", "d", "s", "t"}));
      EXPECT_EQ(l.labels[0], "a byte");
      EXPECT_EQ(l.labels[6], "a strL");
      // The data starts after the six characters of the tag, not at the tag itself.
      EXPECT_EQ(l.data_start, bytes.find("<data>") + 6);
      EXPECT_EQ((*ds)->row_count.load(), 2u);
      EXPECT_FALSE((*ds)->oversized);
      // Both string kinds, str5 and strL, come out as utf8, so the column type alone does not tell
      // them apart.
      const std::vector<ColumnInfo> want = {{"b", "i8"},  {"i", "i16"},  {"l", "i32"},  {"f", "f32"},
                                            {"d", "f64"}, {"s", "utf8"}, {"t", "utf8"}};
      EXPECT_EQ((*ds)->columns, want);
      EXPECT_EQ((*ds)->schema->num_fields(), 7);
      // Even an integer column must be nullable, because missing values such as the byte column's
      // .a are read as nulls.
      EXPECT_TRUE((*ds)->schema->field(0)->nullable());
    }
  }
}

TEST(DtaOpen, WithoutVariableLabelsAllLabelsAreEmpty) {
  auto ds = open_bytes(dtafix::dta_bytes(every_type(), 2, dtafix::Options{}.without_variable_labels()));
  ASSERT_TRUE(ds.ok()) << ds.error().message();
  // Seven empty strings, not an empty vector: labels keeps one entry per variable, so it can be
  // indexed like names even when the section is absent.
  EXPECT_EQ((*ds)->layout->labels, std::vector<std::string>(7));
}

TEST(DtaOpen, ShortLabelsSectionLeavesTheRestEmpty) {
  // One whole 321-byte slot and the start of another.
  const std::string bytes = replace_section(two_vars(), "variable_labels", "first" + std::string(316, '\0') + "sec");
  // The new content is 5 + 316 = 321 bytes plus 3, shorter than the two full slots, so the data
  // section moves. replace_section rewrites the map's data offset; without that the open would
  // fail at the data tag before the labels could be checked.
  auto ds = open_bytes(bytes);
  ASSERT_TRUE(ds.ok()) << ds.error().message();
  // The three bytes of the partial slot are dropped, not read as the label "sec".
  EXPECT_EQ((*ds)->layout->labels, (std::vector<std::string>{"first", ""}));
}

// A dataset label is free text: tags in it are not the file's sections.
TEST(DtaOpen, TagsInsideTheDatasetLabelAreNotSections) {
  // The label sits in the header, ahead of the real sections, so a search from the start of the
  // file would meet these empty ones first and find no types or names in them.
  const std::string label = "<map></map><variable_types></variable_types><varnames><data>";
  auto ds = open_bytes(dtafix::dta_bytes(every_type(), 2, dtafix::Options{}.with_data_label(label)));
  ASSERT_TRUE(ds.ok()) << ds.error().message();
  EXPECT_EQ((*ds)->layout->names[0], "b");
  EXPECT_EQ((*ds)->layout->var_count, 7u);
}

TEST(DtaOpen, NamesAndLabelsAreText) {
  std::vector<Column> cols = {{std::string("caf\xC3\xA9"), dtafix::kByte, {I(1)}, "bad \xFF label"}};
  // With the default release 118 the valid two-byte é is kept, while the lone 0xFF becomes the
  // replacement character U+FFFD instead of failing the open.
  auto ds = open_bytes(dtafix::dta_bytes(cols, 1));
  ASSERT_TRUE(ds.ok());
  EXPECT_EQ((*ds)->layout->names[0], "caf\xC3\xA9");
  EXPECT_EQ((*ds)->layout->labels[0], "bad \xEF\xBF\xBD label");
  // Release 117 files are not UTF-8 as a rule: bytes that are not UTF-8
  // read as Windows-1252 there.
  cols[0].name = "caf\xE9";
  // The label still holds the same 0xFF byte, but under release 117 it reads as ÿ, and the single
  // byte 0xE9 in the name reads as é. Both are stored as UTF-8.
  ds = open_bytes(dtafix::dta_bytes(cols, 1, dtafix::Options{}.with_release(117)));
  ASSERT_TRUE(ds.ok());
  EXPECT_EQ((*ds)->layout->names[0], "caf\xC3\xA9");
  EXPECT_EQ((*ds)->layout->labels[0], "bad \xC3\xBF label");
}

TEST(DtaOpen, EmptyDatasetAndNoVariables) {
  // Zero rows still give all seven columns.
  auto empty = open_bytes(dtafix::dta_bytes(every_type(), 0));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ((*empty)->row_count.load(), 0u);
  EXPECT_EQ((*empty)->columns.size(), 7u);

  // No variables is accepted as long as there are no observations either; the record length is
  // then 0, so code that divides by it must expect that.
  auto none = open_bytes(dtafix::dta_bytes({}, 0));
  ASSERT_TRUE(none.ok()) << none.error().message();
  EXPECT_EQ((*none)->row_count.load(), 0u);
  EXPECT_EQ((*none)->layout->record_len, 0u);
  // Observations without variables: see DtaLoad.RecordsWithoutVariablesAreRefusedAtTheOpen.
}

TEST(DtaOpen, ManyVariables) {
  // More variables than 117 and 118 can count (119's K is 4 bytes).
  std::vector<Column> cols;
  // The remainder keeps the values within 0 to 99, since a .dta byte above 100 stands for a
  // missing value.
  for (int i = 0; i < 70000; ++i) cols.push_back({"v" + std::to_string(i), dtafix::kByte, {I(i % 100)}, ""});
  auto ds = open_bytes(dtafix::dta_bytes(cols, 1, dtafix::Options{}.with_release(119)));
  ASSERT_TRUE(ds.ok()) << ds.error().message();
  // 70,000 does not fit in 16 bits; a count cut to two bytes would give 4,464.
  EXPECT_EQ((*ds)->layout->var_count, 70000u);
  EXPECT_EQ((*ds)->columns[69999].name, "v69999");
  // Each variable is one byte wide, so the offset of the last one equals its index.
  EXPECT_EQ((*ds)->layout->var_offsets[69999], 69999u);
}

// Each damaged or hostile file fails its open with the message of the step
// that found it.
TEST(DtaOpen, RefusedFiles) {
  const std::string good = two_vars();
  const std::string data_tag = "<data>";
  const size_t data_start = good.find(data_tag) + data_tag.size();
  const uint64_t record_len = 2 + 8;
  // One whole record and 3 bytes of the second: 13 of the 20 bytes that two rows need.
  const std::string truncated = good.substr(0, data_start + record_len + 3);
  // Writes the low n bytes of v, lowest first, to match the byte order of the files being patched:
  // le(2046, 2) gives FE 07.
  const auto le = [](uint64_t v, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return s;
  };
  // Just past the data tag of a file without variables.
  const uint64_t tail_offset = dtafix::dta_bytes({}, 0).find("<data>") + 2;
  struct Case {
    const char* what;
    std::string bytes;
    std::string error;
  };
  // Each case breaks one thing and leaves what is checked earlier intact, so the message shows
  // which step refused it. Lengths miss by as little as one byte: 257 for two 129-byte names, 111
  // for the map. With N at 2^64-1 the needed size overflows and is reported as the largest 64-bit
  // value instead of wrapping to a small one that would pass. A data offset of 2^64-1 plus the
  // six-byte tag would wrap to 5, so the bounds check must hold there too.
  const std::vector<Case> cases = {
      {"empty file", "", "DTA file too small"},
      {"19 bytes", good.substr(0, 19), "DTA file too small"},
      {"not a dta file", std::string(40, 'x'), "not a DTA v118 file (missing <stata_dta> header)"},
      {"old binary dta", "\x72\x01\x01" + std::string(40, '\0'), "not a DTA v118 file (missing <stata_dta> header)"},
      {"no header tag", replace_all(good, "<header>", "<headr>"), "DTA: missing <header> tag"},
      {"no header end", replace_all(good, "</header>", "</headr>"), "DTA: missing </header> tag"},
      {"release 116", replace_section(good, "release", "116"), "unsupported DTA release: 116 (expected 117-119)"},
      {"release 120", replace_section(good, "release", "120"), "unsupported DTA release: 120 (expected 117-119)"},
      {"release text", replace_section(good, "release", "11x"), "DTA: invalid release number"},
      {"release too big", replace_section(good, "release", "65536"), "DTA: invalid release number"},
      {"release empty", replace_section(good, "release", " "), "DTA: invalid release number"},
      {"release not utf8", replace_section(good, "release", "\xFF"), "DTA: release not UTF-8"},
      {"no byteorder", replace_all(good, "<byteorder>", "<byteordr>"), "DTA: missing <byteorder> tag"},
      {"no K", replace_all(good, "<K>", "<J>"), "DTA: missing <K> tag"},
      {"short K", replace_section(good, "K", "\x02"), "DTA: K field too short"},
      {"short K 119", replace_section(two_vars(119), "K", le(2, 2)), "DTA v119: K field too short"},
      {"short N", replace_section(good, "N", le(2, 4)), "DTA: N field too short"},
      {"short N 117", replace_section(two_vars(117), "N", le(2, 3)), "DTA: N field too short"},
      {"no map", replace_all(good, "<map>", "<mop>"), "DTA: missing <map> tag"},
      {"no map end", replace_all(good, "</map>", "</mop>"), "DTA: missing </map> tag"},
      {"short map", replace_section(good, "map", std::string(111, '\0')), "DTA: map section too short"},
      {"no types", replace_all(good, "<variable_types>", "<variable_typos>"), "DTA: missing <variable_types> tag"},
      {"K beyond types", replace_section(good, "K", le(0xFFFF, 2)), "DTA: variable_types section too short"},
      {"K 2^32-1", replace_section(two_vars(119), "K", le(0xFFFFFFFF, 4)), "DTA: variable_types section too short"},
      {"type code 0", replace_section(good, "variable_types", le(0, 2) + le(65526, 2)),
       "unknown DTA variable type code: 0"},
      {"type code 2046", replace_section(good, "variable_types", le(65529, 2) + le(2046, 2)),
       "unknown DTA variable type code: 2046"},
      {"no varnames", replace_all(good, "<varnames>", "<varnomes>"), "DTA: missing <varnames> tag"},
      {"short varnames", replace_section(good, "varnames", std::string(129 + 128, 'n')),
       "DTA: varnames section too short"},
      {"short varnames 117", replace_section(two_vars(117), "varnames", std::string(33 + 32, 'n')),
       "DTA: varnames section too short"},
      {"data cut short", truncated,
       fmt::format("DTA: data section too small (need {} bytes, file is {} bytes)", data_start + 2 * record_len,
                   truncated.size())},
      {"N 2^64-1", replace_section(good, "N", le(std::numeric_limits<uint64_t>::max(), 8)),
       fmt::format("DTA: data section too small (need {} bytes, file is {} bytes)",
                   std::numeric_limits<uint64_t>::max(), good.size())},
      {"N 2^40", replace_section(good, "N", le(uint64_t{1} << 40, 8)),
       fmt::format("DTA: data section too small (need {} bytes, file is {} bytes)",
                   data_start + (uint64_t{1} << 40) * record_len, good.size())},
      {"no data tag", replace_all(good, "<data>", "<dota>"), "DTA: missing <data> tag at expected offset"},
      {"data offset past the end", dtafix::dta_bytes({}, 0, dtafix::Options{}.with_data_offset(uint64_t{1} << 62)),
       "DTA: missing <data> tag at expected offset"},
      {"data offset 2^64-1", dtafix::dta_bytes({}, 0, dtafix::Options{}.with_data_offset(~uint64_t{0})),
       "DTA: missing <data> tag at expected offset"},
      {"data offset after the data", dtafix::dta_bytes({}, 0, dtafix::Options{}.with_data_offset(tail_offset)),
       "DTA: missing <data> tag at expected offset"},
  };
  for (const auto& c : cases) {
    // Names the case in a failure, since all of them share the assertions below.
    SCOPED_TRACE(c.what);
    auto ds = open_bytes(c.bytes);
    ASSERT_FALSE(ds.ok());
    EXPECT_EQ(ds.error().message(), c.error);
  }
}

TEST(DtaOpen, ReleaseWithPlusSignAndBlanks) {
  // Blanks around the number and a leading plus are accepted, whereas "11x" and a lone blank are
  // refused in RefusedFiles.
  auto ds = open_bytes(replace_section(two_vars(), "release", " +118\n"));
  ASSERT_TRUE(ds.ok()) << ds.error().message();
  EXPECT_EQ((*ds)->layout->release, 118);
}

TEST(DtaOpen, FromAFileLogsItsLayout) {
  cachefix::TempDir dir;
  const fs::path p = dir.path() / "a.dta";
  const std::string bytes = two_vars();
  cachefix::write_bytes(p, bytes);
  // Capturing starts just before the open and ends right after it, so the text holds what the open
  // alone wrote.
  testing::internal::CaptureStderr();
  auto ds = open_dta_dataset(p);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ds.ok()) << ds.error().message();
  // Compares the whole output, so one extra line on stderr fails the test. The record length is 2
  // + 8, the offset is printed in hexadecimal, and MB here means 1,000,000 bytes.
  EXPECT_EQ(err, fmt::format("[dta] opened {}: 2 rows, 2 vars, record_len=10, data_offset=0x{:x}, {:.1f} MB\n",
                             p.string(), bytes.find("<data>") + 6, bytes.size() / 1e6));
  EXPECT_EQ((*ds)->path, p);
  // The dataset holds the entire file, not just its data section, which is why data_start counts
  // from the start of the file.
  EXPECT_EQ((*ds)->file_bytes->size(), static_cast<int64_t>(bytes.size()));
  // A path that does not exist comes back as an error result, not as an exception.
  EXPECT_FALSE(open_dta_dataset(dir.path() / "missing.dta").ok());
}

}  // namespace
}  // namespace zelk
