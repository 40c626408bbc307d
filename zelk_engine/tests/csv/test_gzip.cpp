// gzip-compressed CSV: the sample cut at a row boundary, files of several
// members, and the load that skips the preview's rows.
#include <zlib.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "csv/reader.h"
#include "support/csv_fixtures.h"

namespace zelk {
namespace {

using namespace csvfix;

// Compresses generated CSV text into gzip members in memory, writes them to a temporary file,
// opens it with open_csv_dataset and compares the finished store with rows built separately.
// rows_text and expected_rows must stay in step: one writes the text, the other states what
// parsing it gives. Each gzip call ends one complete member, so joined results form a valid file
// of several members. Store contents are checked only after wait_done, while the load may still be
// running before it.
std::string gzip(const std::string& text) {
  z_stream z{};
  // Adding 16 to the window bits of 15 makes zlib write a gzip header and trailer instead of its
  // own.
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, text.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  // A single Z_FINISH call returns Z_STREAM_END only when all the output fits, so the buffer is
  // sized from deflateBound.
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string rows_text(int first, int count, bool quoted) {
  std::string s;
  for (int i = first; i < first + count; ++i) {
    s += std::to_string(i) + ",";
    s += quoted ? "\"name, with comma " + std::to_string(i) + "\"" : "name" + std::to_string(i);
    s += "\n";
  }
  return s;
}

std::vector<TextRow> expected_rows(int count, bool quoted) {
  std::vector<TextRow> out;
  for (int i = 0; i < count; ++i) {
    out.push_back({std::to_string(i), quoted ? "name, with comma " + std::to_string(i) : "name" + std::to_string(i)});
  }
  return out;
}

TEST(CsvGzip, OpensAndLoadsEveryRowOnce) {
  struct Case {
    const char* label;
    int rows;
    int members;
    bool quoted;
    const char* preview;
  };
  const Case cases[] = {
      {"small", 10, 1, false, "2048"},
      {"sample cut mid-row", 20000, 1, false, "2048"},
      {"sample cut inside quotes", 20000, 1, true, "2048"},
      {"two members", 20000, 2, false, "2048"},
      {"preview of one row", 5000, 3, true, "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EnvGuard env;
    env.set("ZELK_CSV_PREVIEW_ROWS", c.preview);
    TempDir dir;
    std::string bytes;
    const int per = c.rows / c.members;
    for (int m = 0; m < c.members; ++m) {
      std::string text = m == 0 ? "id,name\n" : "";
      // The last member takes the remainder: 5000 rows in 3 members give 1666, 1666 and 1668.
      text += rows_text(m * per, m == c.members - 1 ? c.rows - m * per : per, c.quoted);
      bytes += gzip(text);
    }
    const fs::path path = dir.path() / "data.csv.gz";
    write_bytes(path, bytes);
    auto ds = open_csv_dataset(path, false, true);
    ASSERT_TRUE(ds.ok()) << ds.error().message();
    EXPECT_EQ(column_names(**ds), (std::vector<std::string>{"id", "name"}));
    EXPECT_FALSE((*ds)->oversized);
    EXPECT_FALSE(csv_row_index_ready(**ds));
    const auto diag = (*ds)->background->diagnostics_copy();
    EXPECT_EQ(diag.preview_kind, CsvPreviewKind::Streaming);
    EXPECT_EQ(diag.background_kind, CsvBackgroundKind::Streaming);
    ASSERT_TRUE(wait_done(*(*ds)->store));
    EXPECT_FALSE((*ds)->store->has_error()) << (*ds)->store->error_text().value_or("");
    // Comparing the rows in order catches one lost and another repeated where the preview hands
    // over to the load; the count alone would still match.
    EXPECT_EQ(store_rows(*(*ds)->store), expected_rows(c.rows, c.quoted));
    EXPECT_EQ((*ds)->store->total_rows(), static_cast<uint64_t>(c.rows));
  }
}

TEST(CsvGzip, DamagedStreamIsAnErrorNotAnEmptyTable) {
  TempDir dir;
  std::string bytes = gzip("id,name\n" + rows_text(0, 50000, false));
  // Half the bytes leave the member without its end or its trailer, whichever read gets that far.
  bytes.resize(bytes.size() / 2);
  const fs::path path = dir.path() / "cut.csv.gz";
  write_bytes(path, bytes);
  auto ds = open_csv_dataset(path, false, true);
  if (!ds.ok()) return;  // the head itself was damaged: a clear error
  ASSERT_TRUE(wait_done(*(*ds)->store));
  EXPECT_TRUE((*ds)->store->has_error());
}

TEST(CsvGzip, NotGzipAtAllIsAnError) {
  TempDir dir;
  const fs::path path = dir.path() / "plain.csv.gz";
  write_bytes(path, "id,name\n1,x\n");
  auto ds = open_csv_dataset(path, false, true);
  EXPECT_FALSE(ds.ok());
}

}  // namespace
}  // namespace zelk
