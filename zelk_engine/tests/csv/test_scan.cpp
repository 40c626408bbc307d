// Row boundaries of CSV text: the plain and quote-aware scans, the row index
// (sequential and split over threads) and the helpers that cut bodies into
// previews and chunks, against a reference scanner written record by record.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "csv/byte_blocks.h"
#include "csv/scan.h"

namespace zelk {
namespace {

// Runs `body` once with every byte-search kernel set this CPU can run
// (portable, SSE2, AVX2), the active set restored after each.
template <class Body>
void for_each_kernel_set(Body&& body) {
  using csv_blocks::KernelSet;
  for (const KernelSet set : {KernelSet::kPortable, KernelSet::kSse2, KernelSet::kAvx2}) {
    if (!csv_blocks::kernel_set_available(set)) continue;
    const KernelSet before = csv_blocks::use_kernel_set(set);
    SCOPED_TRACE(csv_blocks::kernels().name);
    body();
    csv_blocks::use_kernel_set(before);
  }
}

// The reference: walks body[first, size) byte by byte as records. A record
// ends at LF, CR LF or a lone CR (outside quotes in quoted mode, every quote
// toggling); a record with bytes is a row, one without is a blank line; the
// bytes after the last terminator are a row too.
struct Records {
  std::vector<uint64_t> rows;         // row starts
  std::vector<uint64_t> line_starts;  // first, then just past every terminator
  std::vector<uint64_t> ends;         // offset just past every terminator
};

Records reference_records(std::string_view body, uint64_t first, bool quoted) {
  Records r;
  bool inside = false;
  uint64_t line_start = first;
  r.line_starts.push_back(first);
  for (uint64_t i = first; i < body.size(); ++i) {
    const char c = body[i];
    if (quoted && c == '"') inside = !inside;
    if (inside || (c != '\n' && c != '\r')) continue;
    if (line_start < i) r.rows.push_back(line_start);
    if (c == '\r' && i + 1 < body.size() && body[i + 1] == '\n') ++i;
    line_start = i + 1;
    r.ends.push_back(line_start);
    if (line_start < body.size()) r.line_starts.push_back(line_start);
  }
  if (line_start < body.size()) r.rows.push_back(line_start);
  return r;
}

std::vector<uint64_t> reference_index(std::string_view body, uint64_t first, bool quoted) {
  std::vector<uint64_t> index = reference_records(body, first, quoted).rows;
  if (!index.empty()) index.push_back(body.size());
  return index;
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
      {"quote_mid_field", "ab\"c\nd\"\ne", true, {0, 8}},
      {"quoted_blank_lines_around", "\r\n\"x\ny\"\r\n\r\n\"z\"", true, {2, 11}},
      {"unclosed_quote", "a\n\"b\nc\n", true, {0, 2}},
      {"nul_bytes", "\0\n\0"s, false, {0, 2}},
  };
}

TEST(CsvScan, RowBoundariesTable) {
  for_each_kernel_set([&] {
    for (const auto& c : scan_cases()) {
      SCOPED_TRACE(c.name);
      const std::string_view body = c.body;
      const uint64_t size = body.size();
      const auto& rows = c.rows;
      const uint64_t n = rows.size();
      EXPECT_EQ(reference_records(body, 0, c.quoted).rows, rows);

      const uint64_t first = n > 0 ? rows[0] : size;
      EXPECT_EQ(skip_blank_lines(body, 0), first);
      EXPECT_EQ(first_data_row(body, false, c.quoted), first);
      EXPECT_EQ(first_data_row(body, true, c.quoted), n > 1 ? rows[1] : size);
      EXPECT_EQ(count_rows(body, 0, size, c.quoted), n);
      for (uint64_t i = 0; i < n; ++i) {
        EXPECT_EQ(next_row_start(body, rows[i], c.quoted), i + 1 < n ? rows[i + 1] : size) << "row " << i;
      }
      EXPECT_EQ(offset_after_rows(body, 0, 0, c.quoted), 0u);
      for (uint64_t k = 1; k <= n + 1; ++k) {
        EXPECT_EQ(offset_after_rows(body, 0, k, c.quoted), k < n ? rows[k] : size) << "k " << k;
      }
      // The index from the first row, and from the row after a header.
      const auto index = c.quoted ? index_csv_chunk(body, 0) : build_csv_row_index_parallel(body, 0);
      EXPECT_EQ(index, with_end(rows, size));
      const uint64_t after_header = first_data_row(body, true, c.quoted);
      const auto data_index =
          c.quoted ? index_csv_chunk(body, after_header) : build_csv_row_index_parallel(body, after_header);
      EXPECT_EQ(data_index, with_end(std::vector<uint64_t>(rows.begin() + (n > 0 ? 1 : 0), rows.end()), size));
      if (body.find('"') == std::string_view::npos) {
        EXPECT_EQ(index_csv_chunk(body, 0), index) << "the quote-aware scan of a body with no quote";
      }
    }
  });
}

TEST(CsvScan, HeaderAndOneRowWithoutLineFeed) {
  for_each_kernel_set([&] {
    const std::string_view body = "name,value\nx,1";
    const uint64_t first = first_data_row(body, true, false);
    EXPECT_EQ(first, 11u);
    EXPECT_EQ(build_csv_row_index_parallel(body, first), (std::vector<uint64_t>{11, 14}));
    EXPECT_EQ(index_csv_chunk(body, first), (std::vector<uint64_t>{11, 14}));
    EXPECT_EQ(count_rows(body, first, body.size(), false), 1u);
    // A header alone has no row after it.
    EXPECT_EQ(first_data_row("name,value", true, false), 10u);
    EXPECT_TRUE(build_csv_row_index_parallel("name,value", 10).empty());
    EXPECT_TRUE(build_csv_row_index_parallel("name,value\r\n", first_data_row("name,value\r\n", true, false)).empty());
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

// Bodies that mix every terminator, blank lines, quotes and (in quoted
// mode) quoted terminators and doubled quotes.
std::string random_body(std::mt19937_64& rng, size_t target, bool with_quoted_fields) {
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
      if (f > 0) out += ',';
      const uint64_t s = rng();
      if (with_quoted_fields && s % 4 == 0) {
        out += '"';
        const size_t len = (s >> 8) % 12;
        for (size_t i = 0; i < len; ++i) {
          const uint64_t t = rng() % 16;
          if (t == 0) out += "\"\"";
          else if (t == 1) out += kTerminators[rng() % 3];
          else out += static_cast<char>('a' + t);
        }
        out += '"';
      } else {
        const size_t len = (s >> 8) % 14;
        for (size_t i = 0; i < len; ++i) {
          char ch = kBytes[rng() % (sizeof(kBytes) - 1)];
          if (with_quoted_fields && ch == '"') ch = 'q';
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
      const auto reference = reference_index(body, first, false);
      ASSERT_GT(reference.size(), 100000u);
      EXPECT_EQ(parallel, reference);
      // The same rows found sequentially: the quote-aware scan of a body with
      // no quote, one worker's scan over the whole range.
      std::string unquoted = body;
      for (char& ch : unquoted) ch = ch == '"' ? 'q' : ch;
      EXPECT_EQ(index_csv_chunk(unquoted, first), parallel);
      std::vector<uint64_t> whole = scan_chunk_line_offsets(body, first, body.size());
      if (first < body.size() && body[first] != '\n' && body[first] != '\r') whole.insert(whole.begin(), first);
      EXPECT_EQ(with_end(whole, body.size()), parallel);
      EXPECT_EQ(count_rows(body, first, body.size(), false), parallel.size() - 1);
    }
  });
}

TEST(CsvScan, QuoteAwareIndexEqualsReferenceOnLargeBody) {
  for_each_kernel_set([&] {
    std::mt19937_64 rng(77);
    const std::string body = random_body(rng, 3u * 1024 * 1024, true);
    const auto reference = reference_index(body, 0, true);
    ASSERT_GT(reference.size(), 10000u);
    EXPECT_EQ(index_csv_chunk(body, 0), reference);
    EXPECT_EQ(count_rows(body, 0, body.size(), true), reference.size() - 1);
    EXPECT_NE(build_csv_row_index_parallel(body, 0), reference) << "the body holds quoted terminators";
    const uint64_t second = reference[1];
    EXPECT_EQ(first_data_row(body, true, true), second);
    EXPECT_EQ(index_csv_chunk(body, second), std::vector<uint64_t>(reference.begin() + 1, reference.end()));
    EXPECT_EQ(offset_after_rows(body, 0, 5000, true), reference[5000]);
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
      const std::string body = random_body(rng, 20 + rng() % 100, quoted);
      SCOPED_TRACE(testing::Message() << "round " << round << " body " << testing::PrintToString(body));
      const uint64_t size = body.size();
      const Records whole = reference_records(body, 0, quoted);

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
        const Records from = reference_records(body, begin, quoted);
        for (uint64_t end = begin; end <= size; ++end) {
          const auto slice = std::string_view(body).substr(begin, end - begin);
          ASSERT_EQ(count_rows(body, begin, end, quoted), reference_records(slice, 0, quoted).rows.size())
              << "slice " << begin << ".." << end;
        }
        const uint64_t n = from.rows.size();
        for (uint64_t k = 1; k <= n + 1; ++k) {
          ASSERT_EQ(offset_after_rows(body, begin, k, quoted), k < n ? from.rows[k] : size) << begin << " + " << k;
        }
        ASSERT_EQ(skip_blank_lines(body, begin), n > 0 ? from.rows[0] : size);
        const auto index = quoted ? index_csv_chunk(body, begin) : build_csv_row_index_parallel(body, begin);
        ASSERT_EQ(index, with_end(from.rows, size)) << "from " << begin;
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
            ASSERT_EQ(row_boundary_at_or_after(body, mark, 0, false), expected) << "mark " << mark;
          }
          if (quoted) {
            ASSERT_EQ(row_boundary_at_or_after(body, mark, begin, true), expected)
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
      for (const bool quoted : {false, true}) {
        for (uint64_t first = 0; first < 64; first += 7) {
          const auto reference = reference_index(body, first, quoted);
          const auto index = quoted ? index_csv_chunk(body, first) : build_csv_row_index_parallel(body, first);
          ASSERT_EQ(index, reference) << "round " << round << " first " << first << " quoted " << quoted;
          ASSERT_EQ(count_rows(body, first, size, quoted), reference.empty() ? 0 : reference.size() - 1);
        }
      }
      uint64_t quotes = 0;
      for (const char ch : body) quotes += ch == '"' ? 1 : 0;
      ASSERT_EQ(ends_outside_quotes(body, 0, size), quotes % 2 == 0);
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
        {"\"a\nb\"\nc\n", 3, 3, true, 8},  // a fresh state at `from` takes the closing quote for an opening one
        {"x\n\"a\r\nb\"\r\nc", 2, 0, true, 10},
        // A mark before `from` (a long row moved the previous boundary past
        // it) counts as `from`: scanning from the mark would take the quoted
        // line feed at 2 for a boundary.
        {"\"a\nb\"\nc\nd", 1, 6, true, 8},
        {"\"a\nb\"\nc\nd", 1, 6, false, 8},
        {"\"a\nb\"\nc\nd", 0, 9, true, 9},
    };
    for (const auto& c : cases) {
      EXPECT_EQ(row_boundary_at_or_after(c.body, c.mark, c.from, c.quoted), c.expected)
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
        {"\"a\"\"b\"", 0, 4, false},
        {"\"a\"\"b\"", 1, 6, false},
        {"x\"", 0, 50, false},
    };
    for (const auto& c : cases) {
      EXPECT_EQ(ends_outside_quotes(c.body, c.begin, c.end), c.expected) << c.body << " " << c.begin << ".." << c.end;
    }
    // Across many blocks.
    std::string body(1000, 'x');
    body[3] = '"';
    EXPECT_FALSE(ends_outside_quotes(body, 0, body.size()));
    body[999] = '"';
    EXPECT_TRUE(ends_outside_quotes(body, 0, body.size()));
    EXPECT_FALSE(ends_outside_quotes(body, 0, 999));
  });
}

}  // namespace
}  // namespace zelk
