// Row boundaries of CSV text: the plain and quote-aware scans, the row index
// (sequential and split over threads, plain and quote-aware) and the helpers
// that cut bodies into previews and chunks, against a reference scanner
// written record by record (row_reference.h).
#include <gtest/gtest.h>

#include "support/csv_fixtures.h"

#include <atomic>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "csv/byte_blocks.h"
#include "csv/scan.h"
#include "row_reference.h"

namespace zelk {
namespace {

using csvfix::for_each_kernel_set;

using rowref::Records;

Records reference_records(std::string_view body, uint64_t first, CsvRowRule rule) {
  return rowref::records(body, first, rule);
}

std::vector<uint64_t> reference_index(std::string_view body, uint64_t first, CsvRowRule rule) {
  return rowref::index(body, first, rule);
}

// The index of the mode: plain (split over threads from 4 MiB) or the
// one-pass quote-aware scan.
std::vector<uint64_t> index_of(std::string_view body, uint64_t first, CsvRowRule rule) {
  return rule.quoted ? index_csv_chunk(body, first, rule.delimiter) : build_csv_row_index_parallel(body, first);
}

// The quote-aware index split into `ranges` ranges from any size on, each
// scanned in slices of about `slice` bytes.
std::vector<uint64_t> split_quoted_index(std::string_view body, uint64_t first, char delimiter, uint64_t ranges,
                                         uint64_t slice) {
  auto index = build_csv_row_index_quoted(body, first, delimiter, nullptr, QuotedIndexSplit{ranges, 0, slice});
  EXPECT_TRUE(index.has_value());
  return index.value_or(std::vector<uint64_t>{});
}

std::vector<uint64_t> with_end(std::vector<uint64_t> rows, uint64_t size) {
  if (!rows.empty()) rows.push_back(size);
  return rows;
}

struct ScanCase {
  const char* name;
  std::string body;
  bool quoted;
  std::vector<uint64_t> rows;  // row starts of the whole body
  char delimiter = ',';
  CsvRowRule rule() const { return CsvRowRule{quoted, delimiter}; }
};

std::vector<ScanCase> scan_cases() {
  using namespace std::string_literals;
  return {
      {"lf", "a,b\n1,2\n3,4\n", false, {0, 4, 8}},
      {"no_final_terminator", "a,b\n1,2", false, {0, 4}},
      {"crlf", "a\r\nb\r\nc\r\n", false, {0, 3, 6}},
      {"cr_only", "a\rb\rc", false, {0, 2, 4}},
      {"cr_at_end", "a\r", false, {0}},
      {"blank_lines_at_start", "\n\r\n\ra\nb", false, {4, 6}},
      {"blank_lines_in_middle", "a\n\n\r\n\rb\n", false, {0, 6}},
      {"blank_lines_at_end", "a\nb\n\n\r\n\r", false, {0, 2}},
      {"only_blank_lines", "\n\r\n\r\r", false, {}},
      {"empty", "", false, {}},
      {"lone_cr_then_crlf", "a\r\r\nb", false, {0, 4}},
      {"spaces_are_a_row", "a\n \nb", false, {0, 2, 4}},
      {"plain_ignores_quotes", "a,\"x\ny\"\nb\n", false, {0, 5, 8}},
      {"quoted_lf", "a,\"x\ny\"\nb\n", true, {0, 8}},
      {"quoted_cr", "\"a\rb\"\rc", true, {0, 6}},
      {"quoted_crlf", "\"a\r\n\"\r\nb", true, {0, 7}},
      {"quoted_blank_lines", "\"\n\n\"\nx", true, {0, 5}},
      {"doubled_quotes", "\"a\"\"\nb\"\nc", true, {0, 8}},
      {"doubled_quotes_closed", "\"a\"\"b\"\nc\n", true, {0, 7}},
      // A quote inside an unquoted field is an ordinary byte.
      {"quote_mid_field", "ab\"c\nd\"\ne", true, {0, 5, 8}},
      {"quoted_blank_lines_around", "\r\n\"x\ny\"\r\n\r\n\"z\"", true, {2, 11}},
      {"unclosed_quote", "a\n\"b\nc\n", true, {0, 2}},
      {"nul_bytes", "\0\n\0"s, false, {0, 2}},
      // What the parser does with quotes (measured with the same Arrow).
      {"inch_mark", "1,12\" pipe\n2,z\n", true, {0, 11}},
      {"inch_marks_in_every_row", "1,12\"\n2,3\"\n3,4\"\n", true, {0, 6, 11}},
      {"field_goes_on_after_close", "1,\"ab\"cd\n2\n", true, {0, 9}},
      {"quote_after_close_is_a_byte", "1,\"ab\"c\"d\n2,\"e\n\"\n", true, {0, 10}},
      {"quoted_line_feed_after_delimiter", "1,\"x\ny\"\n2\n", true, {0, 8}},
      {"doubled_quote_keeps_the_field_open", "1,\"a\"\"\nb\"\n2\n", true, {0, 10}},
      {"unterminated_at_the_end", "1,\"unterminated\n", true, {0}},
      {"unterminated_swallows_the_rest", "1,\"x\n2\n3\n", true, {0}},
      {"quoted_cr_and_crlf", "1,\"a\rb\r\nc\"\r\n2\r3", true, {0, 12, 14}},
      {"blank_quoted_field_then_line_feed", "\"\"\n\"\"\"\"\n", true, {0, 3}},
      {"space_before_quote_is_a_byte", "a, \"x\ny\"\nb", true, {0, 6, 9}},
      {"quote_at_row_start_after_cr", "a\r\"b\rc\"\rd", true, {0, 2, 8}},
      // The delimiter decides where fields start.
      {"semicolon_delimiter", "a;\"x\ny\"\nb", true, {0, 8}, ';'},
      {"semicolon_is_no_delimiter_for_commas", "a;\"x\ny\"\nb", true, {0, 5, 8}},
      {"tab_delimiter", "a\t\"x\ny\"\nb", true, {0, 8}, '\t'},
      {"pipe_delimiter", "a|\"x\ry\"\r\nb", true, {0, 9}, '|'},
  };
}

TEST(CsvScan, RowBoundariesTable) {
  for_each_kernel_set([&] {
    for (const auto& c : scan_cases()) {
      SCOPED_TRACE(c.name);
      const std::string_view body = c.body;
      const uint64_t size = body.size();
      const CsvRowRule rule = c.rule();
      const auto& rows = c.rows;
      const uint64_t n = rows.size();
      EXPECT_EQ(reference_records(body, 0, rule).rows, rows);

      const uint64_t first = n > 0 ? rows[0] : size;
      EXPECT_EQ(skip_blank_lines(body, 0), first);
      EXPECT_EQ(first_data_row(body, false, rule), first);
      EXPECT_EQ(first_data_row(body, true, rule), n > 1 ? rows[1] : size);
      EXPECT_EQ(count_rows(body, 0, size, rule), n);
      for (uint64_t i = 0; i < n; ++i) {
        EXPECT_EQ(next_row_start(body, rows[i], rule), i + 1 < n ? rows[i + 1] : size) << "row " << i;
      }
      EXPECT_EQ(offset_after_rows(body, 0, 0, rule), 0u);
      for (uint64_t k = 1; k <= n + 1; ++k) {
        EXPECT_EQ(offset_after_rows(body, 0, k, rule), k < n ? rows[k] : size) << "k " << k;
      }
      // The index from the first row, and from the row after a header.
      const auto index = index_of(body, 0, rule);
      EXPECT_EQ(index, with_end(rows, size));
      const uint64_t after_header = first_data_row(body, true, rule);
      const auto data_index = index_of(body, after_header, rule);
      EXPECT_EQ(data_index, with_end(std::vector<uint64_t>(rows.begin() + (n > 0 ? 1 : 0), rows.end()), size));
      if (c.quoted) {
        // Split into ranges of a few bytes, and whole.
        for (const uint64_t ranges : {uint64_t{1}, uint64_t{2}, uint64_t{5}, uint64_t{64}}) {
          EXPECT_EQ(split_quoted_index(body, 0, c.delimiter, ranges, 1), index) << ranges << " ranges";
        }
        EXPECT_EQ(build_csv_row_index_quoted(body, 0, c.delimiter), index);
      }
      if (body.find('"') == std::string_view::npos) {
        EXPECT_EQ(index_csv_chunk(body, 0, c.delimiter), index) << "the quote-aware scan of a body with no quote";
      }
    }
  });
}

TEST(CsvScan, HeaderAndOneRowWithoutLineFeed) {
  for_each_kernel_set([&] {
    const std::string_view body = "name,value\nx,1";
    const uint64_t first = first_data_row(body, true, kPlainRows);
    EXPECT_EQ(first, 11u);
    EXPECT_EQ(build_csv_row_index_parallel(body, first), (std::vector<uint64_t>{11, 14}));
    EXPECT_EQ(index_csv_chunk(body, first, ','), (std::vector<uint64_t>{11, 14}));
    EXPECT_EQ(build_csv_row_index_quoted(body, first, ','), (std::vector<uint64_t>{11, 14}));
    EXPECT_EQ(count_rows(body, first, body.size(), kPlainRows), 1u);
    // A header alone has no row after it.
    EXPECT_EQ(first_data_row("name,value", true, kPlainRows), 10u);
    EXPECT_TRUE(build_csv_row_index_parallel("name,value", 10).empty());
    EXPECT_TRUE(
        build_csv_row_index_parallel("name,value\r\n", first_data_row("name,value\r\n", true, kPlainRows)).empty());
    EXPECT_TRUE(build_csv_row_index_quoted("name,value", 10, ',').empty());
  });
}

TEST(CsvScan, ChunkOffsetsLookPastTheirEnd) {
  for_each_kernel_set([&] {
    // A CR at a range's last byte: the LF after it belongs to the next range,
    // which records the row start after it; a terminator at end - 1 records
    // the row start at end.
    const std::string_view body = "ab\r\ncd\ne";
    EXPECT_TRUE(scan_chunk_line_offsets(body, 0, 3).empty());
    EXPECT_EQ(scan_chunk_line_offsets(body, 3, 7), (std::vector<uint64_t>{4, 7}));
    EXPECT_EQ(scan_chunk_line_offsets(body, 0, body.size()), (std::vector<uint64_t>{4, 7}));
    EXPECT_EQ(scan_chunk_line_offsets(body, 6, 7), (std::vector<uint64_t>{7}));
    EXPECT_TRUE(scan_chunk_line_offsets(body, 5, 5).empty());
    EXPECT_TRUE(scan_chunk_line_offsets(body, 7, 100).empty());
  });
}

// Bodies that mix every terminator, blank lines and quotes. With
// `with_quoted_fields`, a quarter of the fields are quoted, with doubled
// quotes, delimiters and every terminator inside, and some go on after their
// closing quote; quotes also stand inside unquoted fields (inch marks), where
// they are ordinary bytes. Without it, quotes appear as bytes of unquoted
// fields only, quoted fields never.
std::string random_body(std::mt19937_64& rng, size_t target, bool with_quoted_fields, char delimiter = ',') {
  static const char* kTerminators[] = {"\n", "\r\n", "\r"};
  static const char kBytes[] = "abc,;|\t0123456789 xyz\"";
  std::string out;
  out.reserve(target + 256);
  while (out.size() < target) {
    const uint64_t r = rng();
    if (r % 9 == 0) {
      out += kTerminators[(r >> 8) % 3];  // a blank line
      continue;
    }
    const size_t fields = 1 + (r >> 12) % 6;
    for (size_t f = 0; f < fields; ++f) {
      if (f > 0) out += delimiter;
      const uint64_t s = rng();
      if (with_quoted_fields && s % 4 == 0) {
        out += '"';
        const size_t len = (s >> 8) % 12;
        for (size_t i = 0; i < len; ++i) {
          const uint64_t t = rng() % 16;
          if (t == 0) out += "\"\"";
          else if (t == 1) out += kTerminators[rng() % 3];
          else if (t == 2) out += delimiter;
          else out += static_cast<char>('a' + t);
        }
        out += '"';
        if ((s >> 40) % 8 == 0) out += (s >> 44) % 2 == 0 ? "cm" : "x\"y";  // goes on unquoted
      } else {
        const size_t len = (s >> 8) % 14;
        for (size_t i = 0; i < len; ++i) {
          char ch = kBytes[rng() % (sizeof(kBytes) - 1)];
          // A quote first in an unquoted field would open a quoted one.
          if (ch == '"' && i == 0) ch = 'q';
          if (ch == delimiter) ch = 'd';
          out += ch;
        }
      }
    }
    out += kTerminators[(r >> 20) % 3];
  }
  if (rng() % 2 == 0) {
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  }
  return out;
}

TEST(CsvScan, ParallelIndexEqualsReferenceOnLargeBody) {
  for_each_kernel_set([&] {
    std::mt19937_64 rng(20240607);
    std::string body = random_body(rng, 10u * 1024 * 1024, false);
    // The build splits [first, size) into T ranges of (size - first) / T
    // bytes: put a CR at the last byte of every range with the LF right after,
    // and a lone CR at the last byte of one range.
    const unsigned hw = std::thread::hardware_concurrency();
    const uint64_t threads = std::min<unsigned>(hw == 0 ? 4 : hw, 16);
    for (const uint64_t first : {uint64_t{0}, uint64_t{1}}) {
      SCOPED_TRACE(first);
      const uint64_t step = (body.size() - first) / threads;
      for (uint64_t i = 1; i < threads; ++i) {
        const uint64_t split = first + i * step;
        body[split - 2] = 'x';
        body[split - 1] = '\r';
        body[split] = i == 1 ? 'y' : '\n';
        body[split + 1] = 'z';
      }
      const auto parallel = build_csv_row_index_parallel(body, first);
      const auto reference = reference_index(body, first, kPlainRows);
      ASSERT_GT(reference.size(), 100000u);
      EXPECT_EQ(parallel, reference);
      // The same rows found sequentially: the quote-aware scan of a body with
      // no quote, one worker's scan over the whole range.
      std::string unquoted = body;
      for (char& ch : unquoted) ch = ch == '"' ? 'q' : ch;
      EXPECT_EQ(index_csv_chunk(unquoted, first, ','), parallel);
      EXPECT_EQ(build_csv_row_index_quoted(unquoted, first, ','), parallel);
      std::vector<uint64_t> whole = scan_chunk_line_offsets(body, first, body.size());
      if (first < body.size() && body[first] != '\n' && body[first] != '\r') whole.insert(whole.begin(), first);
      EXPECT_EQ(with_end(whole, body.size()), parallel);
      EXPECT_EQ(count_rows(body, first, body.size(), kPlainRows), parallel.size() - 1);
    }
  });
}

TEST(CsvScan, QuoteAwareIndexEqualsReferenceOnLargeBody) {
  for_each_kernel_set([&] {
    std::mt19937_64 rng(77);
    const std::string body = random_body(rng, 3u * 1024 * 1024, true);
    const CsvRowRule rule = quoted_rows(',');
    const auto reference = reference_index(body, 0, rule);
    ASSERT_GT(reference.size(), 10000u);
    EXPECT_EQ(index_csv_chunk(body, 0, ','), reference);
    EXPECT_EQ(count_rows(body, 0, body.size(), rule), reference.size() - 1);
    EXPECT_NE(build_csv_row_index_parallel(body, 0), reference) << "the body holds quoted terminators";
    const uint64_t second = reference[1];
    EXPECT_EQ(first_data_row(body, true, rule), second);
    EXPECT_EQ(index_csv_chunk(body, second, ','), std::vector<uint64_t>(reference.begin() + 1, reference.end()));
    EXPECT_EQ(offset_after_rows(body, 0, 5000, rule), reference[5000]);
  });
}

// Every way of cutting small random bodies: chunk scans concatenate to the
// whole scan, counts and row skips agree with the reference on every slice
// that starts at a line start, and chunk boundaries land after record ends.
TEST(CsvScan, EverySliceOfSmallBodies) {
  for_each_kernel_set([&] {
    std::mt19937_64 rng(5);
    for (int round = 0; round < 60; ++round) {
      const bool quoted = round % 2 == 1;
      const char delimiter = round % 6 == 5 ? ';' : ',';
      const CsvRowRule rule{quoted, delimiter};
      const std::string body = random_body(rng, 20 + rng() % 100, quoted, delimiter);
      SCOPED_TRACE(testing::Message() << "round " << round << " body " << testing::PrintToString(body));
      const uint64_t size = body.size();
      const Records whole = reference_records(body, 0, rule);

      if (!quoted) {
        const auto all = scan_chunk_line_offsets(body, 0, size);
        for (uint64_t a = 0; a <= size; ++a) {
          for (uint64_t b = a; b <= size; ++b) {
            auto parts = scan_chunk_line_offsets(body, 0, a);
            const auto mid = scan_chunk_line_offsets(body, a, b);
            const auto tail = scan_chunk_line_offsets(body, b, size);
            parts.insert(parts.end(), mid.begin(), mid.end());
            parts.insert(parts.end(), tail.begin(), tail.end());
            ASSERT_EQ(parts, all) << "cut at " << a << " and " << b;
          }
        }
      }

      for (const uint64_t begin : whole.line_starts) {
        const Records from = reference_records(body, begin, rule);
        for (uint64_t end = begin; end <= size; ++end) {
          const auto slice = std::string_view(body).substr(begin, end - begin);
          const Records sliced = reference_records(slice, 0, rule);
          ASSERT_EQ(count_rows(body, begin, end, rule), sliced.rows.size()) << "slice " << begin << ".." << end;
          if (quoted) {
            ASSERT_EQ(ends_outside_quotes(body, begin, end, delimiter), !sliced.ends_inside)
                << "slice " << begin << ".." << end;
          }
        }
        const uint64_t n = from.rows.size();
        for (uint64_t k = 1; k <= n + 1; ++k) {
          ASSERT_EQ(offset_after_rows(body, begin, k, rule), k < n ? from.rows[k] : size) << begin << " + " << k;
        }
        ASSERT_EQ(skip_blank_lines(body, begin), n > 0 ? from.rows[0] : size);
        const auto index = index_of(body, begin, rule);
        ASSERT_EQ(index, with_end(from.rows, size)) << "from " << begin;
        if (quoted) {
          // Split at every line feed, and in slices of a few bytes.
          for (const uint64_t slice : {uint64_t{1}, uint64_t{7}, uint64_t{1000}}) {
            for (const uint64_t ranges : {uint64_t{2}, uint64_t{3}, uint64_t{200}}) {
              ASSERT_EQ(split_quoted_index(body, begin, delimiter, ranges, slice), index)
                  << "from " << begin << ", " << ranges << " ranges, slices of " << slice;
            }
          }
        }
        // Boundaries: just past the first record end at or after the mark.
        for (uint64_t mark = begin; mark <= size; ++mark) {
          uint64_t expected = size;
          for (const uint64_t e : from.ends) {
            if (e > mark) {  // the terminator's last byte is at or after the mark
              expected = e;
              break;
            }
          }
          if (!quoted && begin == 0) {
            ASSERT_EQ(row_boundary_at_or_after(body, mark, 0, rule), expected) << "mark " << mark;
          }
          if (quoted) {
            ASSERT_EQ(row_boundary_at_or_after(body, mark, begin, rule), expected)
                << "mark " << mark << " from " << begin;
          }
        }
      }
    }
  });
}

// Every byte value, the searched ones frequent, in bodies long enough for
// whole blocks and a partial last one, from every start offset modulo 64.
TEST(CsvScan, ArbitraryBytesAgreeWithReference) {
  for_each_kernel_set([&] {
    std::mt19937_64 rng(11);
    for (int round = 0; round < 40; ++round) {
      std::string body(200 + rng() % 600, '\0');
      for (char& ch : body) {
        const uint64_t r = rng();
        ch = r % 5 == 0 ? "\n\r\"\x8A\x0D\x22\xA2\x0A"[(r >> 8) % 8] : static_cast<char>(r >> 16);
      }
      const uint64_t size = body.size();
      // The delimiter: a common byte of the body (so that quotes often stand
      // at field starts), or a comma.
      const char delimiter = round % 2 == 0 ? '\xA2' : ',';
      for (const bool quoted : {false, true}) {
        const CsvRowRule rule{quoted, delimiter};
        for (uint64_t first = 0; first < 64; first += 7) {
          const auto reference = reference_index(body, first, rule);
          const auto index = index_of(body, first, rule);
          ASSERT_EQ(index, reference) << "round " << round << " first " << first << " quoted " << quoted;
          ASSERT_EQ(count_rows(body, first, size, rule), reference.empty() ? 0 : reference.size() - 1);
          if (quoted) {
            ASSERT_EQ(split_quoted_index(body, first, delimiter, 9, 5), reference) << "round " << round;
          }
        }
      }
      ASSERT_EQ(ends_outside_quotes(body, 0, size, delimiter),
                !reference_records(body, 0, quoted_rows(delimiter)).ends_inside);
    }
  });
}

TEST(CsvScan, RowBoundaryTable) {
  for_each_kernel_set([&] {
    struct Case {
      const char* body;
      uint64_t mark;
      uint64_t from;
      bool quoted;
      uint64_t expected;
    };
    const Case cases[] = {
        {"ab\ncd\n", 0, 0, false, 3},
        {"ab\ncd\n", 2, 0, false, 3},     // the mark on the line feed
        {"ab\ncd\n", 3, 0, false, 6},     // a line start is not its own answer
        {"ab\r\ncd", 2, 0, false, 4},     // the CR of a CR LF
        {"ab\r\ncd", 3, 0, false, 4},     // the LF of a CR LF
        {"ab\rcd\n", 1, 0, false, 3},     // a lone CR
        {"ab\ncd", 3, 0, false, 5},       // no terminator after the mark
        {"ab\ncd", 9, 0, false, 5},       // past the end
        {"\"a\nb\"\nc\n", 1, 0, false, 3},
        {"\"a\nb\"\nc\n", 1, 0, true, 6},  // inside quotes from `from`
        // A fresh state at `from`: the quote after b is an ordinary byte.
        {"\"a\nb\"\nc\n", 3, 3, true, 6},
        {"x,\"a\nb\"\nc", 2, 0, true, 8},   // a quoted field after the delimiter
        {"x;\"a\nb\"\nc", 2, 0, true, 5},   // ';' is no delimiter here: the quote is a byte
        {"1,12\" x\n2\n", 0, 0, true, 8},   // an inch mark opens nothing
        {"x\n\"a\r\nb\"\r\nc", 2, 0, true, 10},
        // A mark before `from` (a long row moved the previous boundary past
        // it) counts as `from`: scanning from the mark would take the quoted
        // line feed at 2 for a boundary.
        {"\"a\nb\"\nc\nd", 1, 6, true, 8},
        {"\"a\nb\"\nc\nd", 1, 6, false, 8},
        {"\"a\nb\"\nc\nd", 0, 9, true, 9},
    };
    for (const auto& c : cases) {
      EXPECT_EQ(row_boundary_at_or_after(c.body, c.mark, c.from, CsvRowRule{c.quoted, ','}), c.expected)
          << testing::PrintToString(std::string(c.body)) << " mark " << c.mark << " quoted " << c.quoted;
    }
  });
}

TEST(CsvScan, EndsOutsideQuotes) {
  for_each_kernel_set([&] {
    struct Case {
      const char* body;
      uint64_t begin, end;
      bool expected;
    };
    const Case cases[] = {
        {"", 0, 0, true},
        {"a,b\n", 0, 4, true},
        {"\"a\nb\"\n", 0, 3, false},
        {"\"a\nb\"\n", 0, 6, true},
        {"\"a\"\"b\"", 0, 6, true},
        {"\"a\"\"b\"", 0, 4, false},  // the doubled quote keeps the field open
        {"\"a\"\"b\"", 0, 3, true},   // a closing quote at the range's end closes
        {"\"a\"\"b\"", 1, 6, true},   // from 1 every quote stands inside an unquoted field
        {"x\"", 0, 50, true},
        {"x,\"", 0, 50, false},
        {"x,\"a\"b\"c", 0, 50, true},  // after the close the field goes on unquoted
    };
    for (const auto& c : cases) {
      EXPECT_EQ(ends_outside_quotes(c.body, c.begin, c.end, ','), c.expected)
          << c.body << " " << c.begin << ".." << c.end;
    }
    // Across many blocks.
    std::string body(1000, 'x');
    body[3] = '"';
    EXPECT_TRUE(ends_outside_quotes(body, 0, body.size(), ',')) << "a quote inside a field";
    body[3] = 'x';
    body[0] = '"';
    EXPECT_FALSE(ends_outside_quotes(body, 0, body.size(), ','));
    body[999] = '"';
    EXPECT_TRUE(ends_outside_quotes(body, 0, body.size(), ','));
    EXPECT_FALSE(ends_outside_quotes(body, 0, 999, ','));
  });
}

// The ranges the quoted build cuts: just past the first line feed at or
// after first + i * (size - first) / T, T = one a core (at most 16).
std::vector<uint64_t> quoted_cuts(std::string_view body, uint64_t first) {
  const unsigned hw = std::thread::hardware_concurrency();
  const uint64_t threads = std::min<unsigned>(hw == 0 ? 4 : hw, 16);
  const uint64_t step = (body.size() - first) / threads;
  std::vector<uint64_t> cuts;
  for (uint64_t i = 1; i < threads; ++i) {
    const size_t lf = body.find('\n', std::max<uint64_t>(first + i * step, cuts.empty() ? first : cuts.back()));
    if (lf == std::string_view::npos || lf + 1 >= body.size()) break;
    if (cuts.empty() || lf + 1 > cuts.back()) cuts.push_back(lf + 1);
  }
  return cuts;
}

// Bodies of 6 MiB (split over threads) with stray quotes, quoted CR and LF
// and doubled quotes, and at the range edges: a line feed inside a quoted
// field just before a cut, a quoted field opening at a range's first byte,
// a doubled quote right after a cut inside a field, and a field that stays
// open over two whole ranges. The split build equals the one-pass scan and
// the reference.
TEST(CsvScan, QuotedParallelIndexEqualsOnePass) {
  for_each_kernel_set([&] {
    for (const char delimiter : {',', '\t'}) {
      SCOPED_TRACE(delimiter == ',' ? "comma" : "tab");
      std::mt19937_64 rng(delimiter == ',' ? 91 : 92);
      std::string body = random_body(rng, 6u * 1024 * 1024, true, delimiter);
      const uint64_t first = 0;
      const std::vector<uint64_t> cuts = quoted_cuts(body, first);
      ASSERT_GE(cuts.size(), 3u) << "the body is split";
      const std::string open_field = std::string(1, delimiter) + "\"";
      for (size_t i = 0; i < cuts.size(); ++i) {
        const uint64_t cut = cuts[i];
        switch (i % 4) {
          case 0:  // the cut's line feed inside a quoted field
            body.replace(cut - 4, 3, open_field + "a");
            body.replace(cut, 3, "b\"" + std::string(1, delimiter));
            break;
          case 1:  // a quoted field opens at the range's first byte
            body.replace(cut, 6, "\"x\ny\"" + std::string(1, delimiter));
            break;
          case 2:  // a doubled quote right after the cut, inside a field
            body.replace(cut - 6, 5, open_field + "a\"\"");
            body.replace(cut, 4, "\"\"b\"");
            break;
          case 3:  // open over the next two ranges: no quote up to two cuts on
            if (i + 2 < cuts.size()) {
              body.replace(cut - 3, 2, open_field);
              for (uint64_t j = cut; j < cuts[i + 2] + 10; ++j) {
                if (body[j] == '"') body[j] = 'q';
              }
            }
            break;
        }
      }
      ASSERT_EQ(quoted_cuts(body, first), cuts) << "the edits kept the cuts";
      const auto reference = reference_index(body, first, quoted_rows(delimiter));
      ASSERT_GT(reference.size(), 50000u);
      EXPECT_EQ(index_csv_chunk(body, first, delimiter), reference);
      EXPECT_EQ(build_csv_row_index_quoted(body, first, delimiter), reference);
      // From the second row, and split into many more ranges.
      const uint64_t second = reference[1];
      EXPECT_EQ(build_csv_row_index_quoted(body, second, delimiter),
                std::vector<uint64_t>(reference.begin() + 1, reference.end()));
      EXPECT_EQ(split_quoted_index(body, first, delimiter, 61, 4096), reference);
      EXPECT_EQ(count_rows(body, first, body.size(), quoted_rows(delimiter)), reference.size() - 1);
    }
  });
}

TEST(CsvScan, QuotedIndexStopsAtTheFlag) {
  std::mt19937_64 rng(3);
  const std::string body = random_body(rng, 5u * 1024 * 1024, true);
  std::atomic<bool> stop{false};
  const auto built = build_csv_row_index_quoted(body, 0, ',', &stop);
  ASSERT_TRUE(built.has_value());
  EXPECT_EQ(*built, index_csv_chunk(body, 0, ','));
  stop.store(true);
  EXPECT_FALSE(build_csv_row_index_quoted(body, 0, ',', &stop).has_value());
  EXPECT_FALSE(build_csv_row_index_quoted(body, 0, ',', &stop, QuotedIndexSplit{1, 0, 1 << 20}).has_value());
  EXPECT_FALSE(build_csv_row_index_quoted(body.substr(0, 1000), 0, ',', &stop).has_value())
      << "the one-range build stops too";
}

// The plain build notes where the last quote lies, split over threads or not.
TEST(CsvScan, PlainIndexNotesTheLastQuote) {
  for_each_kernel_set([&] {
    std::mt19937_64 rng(8);
    std::string big = random_body(rng, 5u * 1024 * 1024, false);
    for (char& ch : big) ch = ch == '"' ? 'q' : ch;
    const std::string small = "a,b\n1,\"x\"\n2,y\n";
    struct Case {
      std::string body;
      uint64_t first;
    };
    std::vector<Case> cases = {{small, 0}, {small, 4}, {small, 10}, {"a\nb\n", 0}, {"", 0}, {big, 0}, {big, 3}};
    std::string quote_late = big;
    quote_late[quote_late.size() - 2] = '"';
    std::string quote_early = big;
    quote_early[100] = '"';
    cases.push_back({quote_late, 0});
    cases.push_back({quote_early, 0});
    cases.push_back({quote_early, 200});
    for (const auto& c : cases) {
      const PlainRowIndex index = build_csv_row_index_noting_quotes(c.body, c.first);
      EXPECT_EQ(index.offsets, build_csv_row_index_parallel(c.body, c.first));
      const size_t last = c.body.rfind('"');
      const std::optional<uint64_t> expected =
          last == std::string::npos || last < c.first ? std::nullopt : std::optional<uint64_t>(last);
      EXPECT_EQ(index.last_quote, expected) << c.body.size() << " bytes from " << c.first;
    }
  });
}

}  // namespace
}  // namespace zelk
