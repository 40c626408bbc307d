// The Arrow IPC reader: open and block index, footer and trailer checks,
// tiles against a full read of the same file, the full load with its budget
// checks, and cancellation. Fixtures are written at test time with the Arrow
// IPC writer into a temporary folder.

#include "ipc/reader.h"
#include "ipc/writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <arrow/api.h>
#include <arrow/io/file.h>
#include <arrow/io/memory.h>
#include <arrow/ipc/feather.h>
#include <arrow/ipc/writer.h>
#include <arrow/util/compression.h>
#include <flatbuffers/flatbuffers.h>
#include <gtest/gtest.h>

#include "store/materialize.h"
#include "store/row_store.h"
#include "types/batch.h"
#include "util/thread.h"

namespace zelk {
namespace {

namespace fs = std::filesystem;

// On failure ASSERT_TRUE returns from the enclosing function, so the macro fits only functions
// that return void. Used in a helper such as write_ipc_with it leaves the helper alone, and the
// calling test goes on. The status is bound once, so the expression runs a single time, and the
// do/while wrapper lets the macro stand as the body of an unbraced for.
#define ARROW_OK(expr)                                     \
  do {                                                     \
    const ::arrow::Status st_ = (expr);                    \
    ASSERT_TRUE(st_.ok()) << st_.ToString();               \
  } while (0)

// A cell cap of 1 MiB. The longest text in the fixtures is 60 bytes, so tiles fetched with this
// cap come back uncut and can be compared cell by cell with the source rows.
constexpr uint64_t kAnyCell = uint64_t{1} << 20;

// ---------------------------------------------------------------- fixtures

std::string read_bytes(const fs::path& p) {
  // Binary mode keeps offsets equal to file positions. A file that cannot be opened reads as an
  // empty string, with no error raised here, and the footer helpers below need at least the ten
  // trailer bytes.
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The whole file is replaced. Several tests write one name again and again in a loop, and
// truncation keeps the tail of a longer earlier case from surviving behind a shorter one and
// posing as its trailer.
void write_bytes(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

template <class T>
T get_le(const std::string& bytes, size_t at) {
  // Copying through memcpy allows any offset, since the tests read fields at odd positions. The
  // bytes are taken in host order, which equals the file's little-endian order only on a
  // little-endian machine. The caller must keep at + sizeof(T) within the string, as nothing
  // checks it.
  T v;
  std::memcpy(&v, bytes.data() + at, sizeof(T));
  return v;
}

// Overwrites bytes in place and does not grow the string, so every other offset in the file stays
// valid after a patch. The range must already exist.
template <class T>
void put_le(std::string& bytes, size_t at, T v) {
  std::memcpy(bytes.data() + at, &v, sizeof(T));
}

// Footer position and length of a well-formed file's bytes.
struct FooterAt {
  size_t start = 0;
  size_t length = 0;
};
FooterAt footer_at(const std::string& bytes) {
  // The last ten bytes are a 4-byte footer length and the 6-byte magic. For a file of 1000 bytes
  // with a stored length of 200 this gives a start of 790. The length is not checked: a negative
  // or oversized value would wrap in the unsigned arithmetic, so only well-formed bytes may come
  // in.
  const auto len = get_le<int32_t>(bytes, bytes.size() - 10);
  return {bytes.size() - 10 - static_cast<size_t>(len), static_cast<size_t>(len)};
}

ipc_format::FooterInfo footer_info(const std::string& bytes) {
  const FooterAt f = footer_at(bytes);
  // Flatbuffers are read in place and need 8-byte alignment, which a position inside a string does
  // not promise. A vector of 64-bit words provides it; a footer of 201 bytes takes 26 words, 208
  // bytes. The words are freed on return, while the callers go on using the returned block lists.
  std::vector<uint64_t> aligned((f.length + 7) / 8);
  std::memcpy(aligned.data(), bytes.data() + f.start, f.length);
  return ipc_format::read_footer(reinterpret_cast<const uint8_t*>(aligned.data()), f.length);
}

// The bytes with the footer's version field set to `version` (the field
// must be present, as every writer stores it).
std::string with_footer_version(std::string bytes, int16_t version) {
  const FooterAt f = footer_at(bytes);
  // Walks the flatbuffer by hand. The first four bytes hold the offset of the root table, the
  // table opens with the signed distance back to its vtable, and the vtable starts with two 16-bit
  // sizes, which puts the entry of field 0 at byte 4. Two bytes change in the end, so the footer
  // length and its other offsets still hold.
  const size_t table = f.start + get_le<uint32_t>(bytes, f.start);
  const size_t vtable = table - static_cast<size_t>(get_le<int32_t>(bytes, table));
  const auto field = get_le<uint16_t>(bytes, vtable + 4);  // slot of field 0
  EXPECT_NE(field, 0u);
  // An entry of 0 means that the field is not stored. EXPECT_NE does not stop the function, and
  // without this guard the write would land on the table's own vtable distance.
  if (field != 0) put_le<int16_t>(bytes, table + field, version);
  return bytes;
}

// Column order is part of the contract: the tests pick columns by index (i 0, d 1, s 2, k 3) and
// count node and buffer numbers from it. The four cover fixed-width values, nulls, variable-length
// text and a dictionary. Each call builds a new schema object, so comparisons must go through
// Equals and not through pointers.
std::shared_ptr<arrow::Schema> wide_schema() {
  return arrow::schema({arrow::field("i", arrow::int64()), arrow::field("d", arrow::float64()),
                        arrow::field("s", arrow::utf8()),
                        arrow::field("k", arrow::dictionary(arrow::int32(), arrow::utf8()))});
}

std::string text_of_row(int64_t i) {
  // Rows 0, 13, 26 and so on get 60 bytes of two-byte characters. They show whether a byte cap
  // cuts between characters or through one; the other rows are plain ASCII.
  if (i % 13 == 0) {
    std::string s;
    for (int k = 0; k < 30; ++k) s += "\xC3\xA9";  // "é" × 30
    return s;
  }
  return "row-" + std::to_string(i);
}

// Rows [first, first + rows) of the wide schema; the dictionary of column
// "k" has `dict_size` entries, a prefix of every larger one, so that later
// batches are written as dictionary deltas.
std::shared_ptr<arrow::RecordBatch> wide_batch(int64_t first, int64_t rows, int32_t dict_size) {
  // Apart from the dictionary column, a cell depends on its row number alone, so a window over
  // several batches can be checked against the same rows built elsewhere. Column k holds r %
  // dict_size, which keeps indices inside the dictionary; dict_size must be above zero. With rows
  // = 0 the result is a valid batch of empty arrays.
  arrow::Int64Builder i;
  arrow::DoubleBuilder d;
  arrow::StringBuilder s;
  arrow::Int32Builder k;
  for (int64_t r = first; r < first + rows; ++r) {
    // EXPECT is used in place of ASSERT because the function returns a value and ASSERT would need
    // a void one.
    EXPECT_TRUE(i.Append(r).ok());
    // Nulls fall at rows 3, 10, 17 in column d and at rows 5, 16, 27 in column s. The different
    // periods make a mix-up of rows or columns show in the comparison.
    EXPECT_TRUE((r % 7 == 3 ? d.AppendNull() : d.Append(static_cast<double>(r) * 0.5)).ok());
    EXPECT_TRUE((r % 11 == 5 ? s.AppendNull() : s.Append(text_of_row(r))).ok());
    EXPECT_TRUE(k.Append(static_cast<int32_t>(r % dict_size)).ok());
  }
  arrow::StringBuilder dict;
  for (int32_t e = 0; e < dict_size; ++e) EXPECT_TRUE(dict.Append("k" + std::to_string(e)).ok());
  auto indices = k.Finish().ValueOrDie();
  auto values = dict.Finish().ValueOrDie();
  auto keys = arrow::DictionaryArray::FromArrays(arrow::dictionary(arrow::int32(), arrow::utf8()), indices, values)
                  .ValueOrDie();
  return arrow::RecordBatch::Make(wide_schema(), rows,
                                  {i.Finish().ValueOrDie(), d.Finish().ValueOrDie(), s.Finish().ValueOrDie(), keys});
}

// Batches of the given sizes, rows numbered on from batch to batch.
std::vector<std::shared_ptr<arrow::RecordBatch>> wide_batches(const std::vector<int64_t>& sizes) {
  std::vector<std::shared_ptr<arrow::RecordBatch>> out;
  int64_t first = 0;
  // The dictionary starts at two entries and gains one per batch, empty batches included. The
  // eight batches of kSizes thus carry 2 to 9 entries, each dictionary extending the one before,
  // which is the condition for writing it as a delta.
  int32_t dict = 2;
  for (const int64_t n : sizes) {
    out.push_back(wide_batch(first, n, dict));
    first += n;
    ++dict;
  }
  return out;
}

// Takes a schema of a single int64 column. With `zeros` set the row count stays the same but the
// values compress to almost nothing, which the budget tests need for a small file that decodes
// large.
std::shared_ptr<arrow::RecordBatch> int_batch(const std::shared_ptr<arrow::Schema>& schema, int64_t first,
                                              int64_t rows, bool zeros = false) {
  arrow::Int64Builder b;
  for (int64_t r = first; r < first + rows; ++r) EXPECT_TRUE(b.Append(zeros ? 0 : r).ok());
  return arrow::RecordBatch::Make(schema, rows, {b.Finish().ValueOrDie()});
}

// The name x is also the default column of FooterPlan, so blocks written with this schema can be
// put under a hand-built footer that describes the same column.
std::shared_ptr<arrow::Schema> int_schema() { return arrow::schema({arrow::field("x", arrow::int64())}); }

enum class Codec { None, Lz4 };

// Closing the writer is what emits the footer and the trailer, so it has to come before the stream
// is closed. A failure to open the file or create the writer aborts through ValueOrDie; a failed
// write or close is recorded and leaves this helper early, and the caller then meets an incomplete
// file.
void write_ipc_with(const fs::path& path, const std::shared_ptr<arrow::Schema>& schema,
                    const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches,
                    const arrow::ipc::IpcWriteOptions& options) {
  auto out = arrow::io::FileOutputStream::Open(path.string()).ValueOrDie();
  auto writer = arrow::ipc::MakeFileWriter(out, schema, options).ValueOrDie();
  for (const auto& b : batches) ARROW_OK(writer->WriteRecordBatch(*b));
  ARROW_OK(writer->Close());
  ARROW_OK(out->Close());
}

arrow::ipc::IpcWriteOptions write_options(Codec codec) {
  auto options = arrow::ipc::IpcWriteOptions::Defaults();
  // The Arrow file writer refuses a dictionary that changes between batches unless deltas are
  // switched on. The wide fixtures grow theirs with each batch, so without this option the second
  // batch would fail to write.
  options.emit_dictionary_deltas = true;
  if (codec == Codec::Lz4) {
    // The IPC format takes LZ4 in its frame form. Without a codec the buffers are written
    // uncompressed.
    options.codec = std::shared_ptr<arrow::util::Codec>(
        arrow::util::Codec::Create(arrow::Compression::LZ4_FRAME).ValueOrDie());
  }
  return options;
}

void write_ipc(const fs::path& path, const std::shared_ptr<arrow::Schema>& schema,
               const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches, Codec codec = Codec::None) {
  write_ipc_with(path, schema, batches, write_options(codec));
}

// The text of one cell; dictionary cells as their values.
std::string cell(const arrow::Array& array, int64_t row) {
  // Nulls are settled first because the index behind a null dictionary slot carries no meaning and
  // must not be looked up.
  if (array.IsNull(row)) return "<null>";
  // Comparing by value and not by index lets batches match even when their dictionaries differ in
  // size, as they do after a delta.
  if (array.type_id() == arrow::Type::DICTIONARY) {
    const auto& dict = static_cast<const arrow::DictionaryArray&>(array);
    return dict.dictionary()->GetScalar(dict.GetValueIndex(row)).ValueOrDie()->ToString();
  }
  return array.GetScalar(row).ValueOrDie()->ToString();
}

using Rows = std::vector<std::vector<std::string>>;

// Turns columns into rows of text. A batch with rows but no columns would yield that many empty
// rows, which is not the same as no rows at all; the tile test depends on that difference.
void append_rows(const arrow::RecordBatch& b, Rows& out) {
  for (int64_t r = 0; r < b.num_rows(); ++r) {
    std::vector<std::string> row;
    for (int c = 0; c < b.num_columns(); ++c) row.push_back(cell(*b.column(c), r));
    out.push_back(std::move(row));
  }
}

Rows rows_of(const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches) {
  Rows out;
  for (const auto& b : batches) append_rows(*b, out);
  return out;
}

Rows rows_of(const arrow::RecordBatch& b) {
  Rows out;
  append_rows(b, out);
  return out;
}

// The rows [r0, r1) and columns [c0, c1) of `all`.
Rows window(const Rows& all, size_t r0, size_t r1, size_t c0, size_t c1) {
  // The caller clamps first: r1 must not pass the number of rows and c1 not the number of columns,
  // as neither is checked. With r0 at or above r1 the result is empty. The casts give the signed
  // type that iterator arithmetic takes.
  Rows out;
  for (size_t r = r0; r < r1; ++r) out.emplace_back(all[r].begin() + static_cast<long>(c0), all[r].begin() + static_cast<long>(c1));
  return out;
}

// ------------------------------------------------ hand-built footers (test)

// Field slots are 4 + 2 × the field's id in its table.
constexpr flatbuffers::voffset_t slot(int id) { return static_cast<flatbuffers::voffset_t>(4 + 2 * id); }

// Mirrors the 24-byte Block struct of the footer. The builder copies these structs byte for byte,
// so the field order is the format itself, and the explicit padding member gives the four filler
// bytes between the 32-bit and the 64-bit field a defined value.
struct RawBlock {
  int64_t offset;
  int32_t metadata_length;
  int32_t padding;
  int64_t body_length;
};
static_assert(sizeof(RawBlock) == 24);

// The defaults describe a footer that opens: one nullable int64 column x and an empty batch list.
// A test changes one member at a time, so the error it gets can be traced to that member. The
// version is the enum value, one less than the number in the name.
struct FooterPlan {
  bool with_schema = true;
  bool big_endian = false;
  bool with_batches = true;
  int nesting = 0;  // extra struct levels around the int64 column
  std::string column = "x";
  bool dictionary_column = false;  // the column as dict<i32, utf8> with id 0 instead of int64
  std::vector<RawBlock> dictionaries = {};
  std::vector<RawBlock> batches = {};
  int16_t version = 4;  // V5
};

// Wraps the raw offset in an untyped one, so the helpers can build Arrow's tables by field id
// without its generated classes.
flatbuffers::Offset<void> end(flatbuffers::FlatBufferBuilder& fbb, flatbuffers::uoffset_t start) {
  return flatbuffers::Offset<void>(fbb.EndTable(start));
}

flatbuffers::Offset<void> int64_field(flatbuffers::FlatBufferBuilder& fbb, const std::string& name) {
  // A flatbuffer is built from the leaves up: strings, vectors and other tables cannot be created
  // while a table is open. Name, type and children are therefore finished before the field table
  // starts, and the field then stores only offsets to them.
  const auto n = fbb.CreateString(name);
  auto s = fbb.StartTable();
  // The last argument is the default value, and a value equal to it is not stored. Both 64 (the
  // width) and 1 (signed) differ from 0, so both are written.
  fbb.AddElement<int32_t>(slot(0), 64, 0);
  fbb.AddElement<uint8_t>(slot(1), 1, 0);
  const auto type = end(fbb, s);
  const auto children = fbb.CreateVector(std::vector<flatbuffers::Offset<void>>{});
  s = fbb.StartTable();
  fbb.AddOffset(slot(0), n);
  fbb.AddElement<uint8_t>(slot(1), 1, 0);
  fbb.AddElement<uint8_t>(slot(2), 2, 0);  // Type.Int
  fbb.AddOffset(slot(3), type);
  fbb.AddOffset(slot(5), children);
  return end(fbb, s);
}

// In the Arrow schema an encoded field carries the type of its values, here text, while the type
// of the indices sits in the separate encoding table. A reader that took the field's own type for
// the stored column would miss the int32 indices.
flatbuffers::Offset<void> dictionary_field(flatbuffers::FlatBufferBuilder& fbb, const std::string& name) {
  const auto n = fbb.CreateString(name);
  auto s = fbb.StartTable();
  // Utf8 has no parameters, but its table must still exist for the field to point at, hence an
  // open directly followed by an end.
  const auto utf8 = end(fbb, s);
  s = fbb.StartTable();
  fbb.AddElement<int32_t>(slot(0), 32, 0);
  fbb.AddElement<uint8_t>(slot(1), 1, 0);
  const auto index_type = end(fbb, s);
  s = fbb.StartTable();
  // The dictionary messages that a test places under this footer must carry the same id 0, or the
  // column would find no dictionary.
  fbb.AddOffset(slot(1), index_type);  // id 0 is the default
  const auto encoding = end(fbb, s);
  const auto children = fbb.CreateVector(std::vector<flatbuffers::Offset<void>>{});
  s = fbb.StartTable();
  fbb.AddOffset(slot(0), n);
  fbb.AddElement<uint8_t>(slot(1), 1, 0);
  fbb.AddElement<uint8_t>(slot(2), 5, 0);  // Type.Utf8
  fbb.AddOffset(slot(3), utf8);
  fbb.AddOffset(slot(4), encoding);
  fbb.AddOffset(slot(5), children);
  return end(fbb, s);
}

// Makes the given field the single child of a new struct field. The child is already finished when
// it comes in, so repeated calls nest from the inside out. The nullable flag is left at its
// default, false.
flatbuffers::Offset<void> struct_field(flatbuffers::FlatBufferBuilder& fbb, flatbuffers::Offset<void> child) {
  const auto n = fbb.CreateString("nest");
  auto s = fbb.StartTable();
  const auto type = end(fbb, s);
  const auto children = fbb.CreateVector(std::vector<flatbuffers::Offset<void>>{child});
  s = fbb.StartTable();
  fbb.AddOffset(slot(0), n);
  fbb.AddElement<uint8_t>(slot(2), 13, 0);  // Type.Struct_
  fbb.AddOffset(slot(3), type);
  fbb.AddOffset(slot(5), children);
  return end(fbb, s);
}

std::string build_footer(const FooterPlan& plan) {
  flatbuffers::FlatBufferBuilder fbb;
  // Stays a null offset when the schema is left out; the footer table then skips the field as
  // well, since AddOffset must not get a null offset to write.
  flatbuffers::Offset<void> schema;
  if (plan.with_schema) {
    auto field = plan.dictionary_column ? dictionary_field(fbb, plan.column) : int64_field(fbb, plan.column);
    for (int i = 0; i < plan.nesting; ++i) field = struct_field(fbb, field);
    const auto fields = fbb.CreateVector(std::vector<flatbuffers::Offset<void>>{field});
    const auto s = fbb.StartTable();
    // Little-endian is 0, the default, and is left unstored. The stored 1 declares big-endian.
    if (plan.big_endian) fbb.AddElement<int16_t>(slot(0), 1, 0);
    fbb.AddOffset(slot(1), fields);
    schema = end(fbb, s);
  }
  const auto dicts = fbb.CreateVectorOfStructs(plan.dictionaries.data(), plan.dictionaries.size());
  flatbuffers::Offset<flatbuffers::Vector<const RawBlock*>> batches;
  // An absent list and an empty one are different inputs. With an empty list the file opens with
  // zero rows, as in the nesting test; with the field left out the open fails with "ipc footer
  // missing record batches".
  if (plan.with_batches) batches = fbb.CreateVectorOfStructs(plan.batches.data(), plan.batches.size());
  const auto s = fbb.StartTable();
  fbb.AddElement<int16_t>(slot(0), plan.version, 0);
  if (plan.with_schema) fbb.AddOffset(slot(1), schema);
  fbb.AddOffset(slot(2), dicts);
  if (plan.with_batches) fbb.AddOffset(slot(3), batches);
  fbb.Finish(end(fbb, s));
  // The bytes are copied out, because the builder owns its buffer and is destroyed on return. The
  // explicit size matters too, as the footer contains zero bytes.
  return {reinterpret_cast<const char*>(fbb.GetBufferPointer()), fbb.GetSize()};
}

// `prefix` (8-byte aligned length), the footer, its length and the magic.
std::string with_footer(std::string prefix, const std::string& footer) {
  while (prefix.size() % 8 != 0) prefix.push_back('\0');
  // The padding before this point puts the footer on an 8-byte boundary of the file. Bytes are
  // added only behind the prefix, so block offsets that point into the prefix stay correct.
  prefix += footer;
  std::string len(4, '\0');
  put_le<int32_t>(len, 0, static_cast<int32_t>(footer.size()));
  // The length counts the footer alone, which is how footer_at finds its start again: 8 bytes of
  // prefix and a 200-byte footer make 218 bytes, and 218 - 10 - 200 gives 8.
  return prefix + len + "ARROW1";
}

// The length argument is needed, as a plain C string would stop at the first zero byte and leave
// six characters. With its two padding bytes the first message starts at offset 8, and the tests
// below count on that position.
const std::string kLeadingMagic("ARROW1\0\0", 8);

// ------------------------------------------------------------------ tests

class IpcReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X in place, hence the mutable string whose buffer is passed. Each
    // test gets a folder of its own, so cases that run at the same time may use equal file names.
    std::string pattern = (fs::temp_directory_path() / "zelk-ipc-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // With an error code a failed cleanup is ignored and does not throw out of TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  fs::path path(const std::string& name) const { return dir_ / name; }

  // Records a failure with the full error chain but does not stop the test, since a function that
  // returns a value cannot use ASSERT. Callers must check the result for null before they use it.
  std::shared_ptr<IpcDataset> open_ok(const fs::path& p) {
    auto ds = open_ipc_dataset(p);
    EXPECT_TRUE(ds.ok()) << (ds.ok() ? "" : ds.error().chain());
    return ds.ok() ? *ds : nullptr;
  }

  // Sets the process budget; false when it was fixed earlier in this
  // process (ctest runs each case alone, so only a direct run sees that).
  static bool use_budget(const char* value, uint64_t expected) {
    ::setenv("WENDLE_MATERIALIZE_MAX_BYTES", value, 1);
    // The variable has to be set before the first call that reads the budget. Comparing the result
    // with the expected number shows whether this process took the new value, and the caller skips
    // its test when it did not.
    return materialize_budget_bytes() == expected;
  }

  fs::path dir_;
};

// Sizes with empty batches between and at the end; they are not indexed.
const std::vector<int64_t> kSizes = {7, 0, 64, 1, 0, 300, 5, 0};

TEST_F(IpcReaderTest, OpenIndexesBlocksAndSkipsEmptyBatches) {
  const auto p = path("wide.arrow");
  const auto batches = wide_batches(kSizes);
  write_ipc(p, wide_schema(), batches);
  const auto ds = open_ok(p);
  ASSERT_NE(ds, nullptr);

  ASSERT_EQ(ds->blocks->size(), 5u);
  // Rows add up over the batches that have any: 0, 7, 7 + 64 = 71, 71 + 1 = 72, 72 + 300 = 372,
  // and 5 more make 377. The footer positions still count the empty batches, so the third indexed
  // block, with one row, has position 3.
  const std::vector<uint64_t> first_rows = {0, 7, 71, 72, 372};
  const std::vector<uint64_t> counts = {7, 64, 1, 300, 5};
  const std::vector<uint32_t> footer_positions = {0, 2, 3, 5, 6};
  for (size_t i = 0; i < ds->blocks->size(); ++i) {
    const IpcBlockEntry& e = (*ds->blocks)[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(e.first_row, first_rows[i]);
    EXPECT_EQ(e.row_count, counts[i]);
    EXPECT_EQ(e.footer_index, footer_positions[i]);
    EXPECT_EQ(e.length, static_cast<uint64_t>(e.metadata_length) + e.body_length);
    // The metadata length includes the 8-byte prefix of continuation marker and message length, so
    // a block with an actual message is longer than 8.
    EXPECT_GT(e.metadata_length, 8);
  }
  EXPECT_EQ(ds->total_rows, 377u);
  EXPECT_EQ(ds->version, 4);  // V5, as the writer stamps it
  EXPECT_EQ(ds->path, p);
  ASSERT_EQ(ds->columns.size(), 4u);
  for (int c = 0; c < 4; ++c) {
    EXPECT_EQ(ds->columns[c].name, wide_schema()->field(c)->name());
    EXPECT_EQ(ds->columns[c].dtype, data_type_name(*wide_schema()->field(c)->type()));
  }
  EXPECT_TRUE(ds->schema->Equals(*wide_schema()));
  // Opening sets up the store with the expected total but loads nothing. Rows reach it only when
  // the load job runs.
  EXPECT_EQ(ds->store->total_rows(), 377u);
  EXPECT_EQ(ds->store->loaded_rows(), 0u);
  EXPECT_FALSE(ds->store->is_done());
  EXPECT_FALSE(ds->cancel->load());
  EXPECT_FALSE(ds->materialize_started->load());
  EXPECT_EQ(static_cast<uint64_t>(ds->buffer->size()), fs::file_size(p));
  // The file was written with dictionary deltas: one block per change.
  EXPECT_GT(footer_info(read_bytes(p)).dictionaries.size(), 1u);
}

// A request as a caller might send it, including ranges that reach past the data. The expected
// result is clamped in the test and not in the table.
struct WindowCase {
  const char* name;
  uint64_t row_start, row_count, col_start, col_count;
};

// Windows over kSizes (blocks at rows 0, 7, 71, 72, 372; 377 rows; 4 columns).
const WindowCase kWindows[] = {
    {"inside first block", 2, 3, 0, 4},
    {"first block exactly", 0, 7, 0, 4},
    {"crossing two blocks", 5, 10, 0, 4},
    {"crossing blocks and a skipped empty batch", 6, 70, 1, 2},
    {"one-row block alone", 71, 1, 0, 4},
    {"from one-row block into the next", 71, 5, 2, 2},
    {"whole file", 0, 377, 0, 4},
    {"past the last row", 370, 100, 0, 4},
    {"last row", 376, 1, 3, 1},
    {"columns past the end", 10, 4, 2, 10},
    {"single middle column", 100, 20, 1, 1},
    {"rows start at the end", 377, 5, 0, 4},
    {"rows start beyond the end", 1000, 5, 0, 4},
    {"columns start at the end", 3, 5, 4, 2},
    {"columns start beyond the end", 3, 5, 9, 2},
    {"zero rows", 3, 0, 0, 4},
    {"zero columns", 3, 5, 1, 0},
};

TEST_F(IpcReaderTest, TileWindowsMatchTheFile) {
  const auto batches = wide_batches(kSizes);
  const Rows all = rows_of(batches);
  for (const Codec codec : {Codec::None, Codec::Lz4}) {
    const auto p = path(codec == Codec::None ? "plain.arrow" : "lz4.arrow");
    write_ipc(p, wide_schema(), batches, codec);
    const auto ds = open_ok(p);
    ASSERT_NE(ds, nullptr);
    for (const WindowCase& w : kWindows) {
      SCOPED_TRACE(std::string(w.name) + (codec == Codec::None ? " (plain)" : " (lz4)"));
      const auto tile = fetch_ipc_tile(*ds, {w.row_start, w.row_count, w.col_start, w.col_count, kAnyCell});
      ASSERT_TRUE(tile.ok()) << tile.error().chain();
      // Columns are clamped before the count is added. Columns from 2 with a count of 10 become
      // [2, 4), and a start at 9 becomes the empty range [4, 4).
      const size_t c0 = std::min<size_t>(w.col_start, 4);
      const size_t c1 = std::min<size_t>(c0 + w.col_count, 4);
      const size_t r0 = std::min<size_t>(w.row_start, 377);
      const size_t r1 = std::min<size_t>(w.row_start + w.row_count, 377);
      EXPECT_EQ(tile->total_rows, 377u);
      // The two starts come back differently: the row start is echoed as requested, even 1000 in a
      // file of 377 rows, while the column start is the clamped one, so 9 comes back as 4.
      EXPECT_EQ(tile->row_start, w.row_start);
      EXPECT_EQ(tile->col_start, c0);
      // An empty tile must carry the projected schema as well, so the caller can tell which
      // columns it asked for.
      EXPECT_TRUE(tile->batch->schema()->Equals(*project_schema_columns(wide_schema(), c0, c1)));
      // Zero columns count as empty too. For rows 3 to 7 with no columns, window() would return
      // five empty rows, while the tile has none, so the empty case is decided here and not left
      // to window().
      const bool empty = w.col_start >= c1 || w.row_start >= r1;
      EXPECT_EQ(rows_of(*tile->batch), empty ? Rows{} : window(all, r0, r1, c0, c1));
    }
  }
}

TEST_F(IpcReaderTest, TileCutsTextCellsToTheByteCap) {
  const auto p = path("wide.arrow");
  write_ipc(p, wide_schema(), wide_batches({40}));
  const auto ds = open_ok(p);
  ASSERT_NE(ds, nullptr);
  // Row 13 holds "é" × 30 (60 bytes); a cap of 5 bytes keeps two characters.
  const auto tile = fetch_ipc_tile(*ds, {13, 2, 2, 1, 5});
  ASSERT_TRUE(tile.ok()) << tile.error().chain();
  // Three of the two-byte characters would need 6 bytes, so the cut falls back to 4. The next row
  // shows the plain case: "row-14" has 6 bytes and loses its last one.
  EXPECT_EQ(rows_of(*tile->batch), (Rows{{"\xC3\xA9\xC3\xA9"}, {"row-1"}}));
}

TEST_F(IpcReaderTest, FullLoadFillsTheStoreWithEveryBlock) {
  for (const Codec codec : {Codec::None, Codec::Lz4}) {
    SCOPED_TRACE(codec == Codec::None ? "plain" : "lz4");
    const auto p = path(codec == Codec::None ? "full.arrow" : "full-lz4.arrow");
    const auto batches = wide_batches(kSizes);
    write_ipc(p, wide_schema(), batches, codec);
    const auto ds = open_ok(p);
    ASSERT_NE(ds, nullptr);
    // The job is called on the test's own thread, so the load has ended when the call returns and
    // the store can be checked without waiting.
    ipc_full_load_job(*ds)();

    const RowStore& store = *ds->store;
    EXPECT_TRUE(store.is_done());
    EXPECT_FALSE(store.has_error()) << store.error_text().value_or("");
    EXPECT_EQ(store.loaded_rows(), 377u);
    EXPECT_EQ(store.total_rows(), 377u);
    // Each batch is counted with its block's length.
    uint64_t lengths = 0;
    for (const auto& e : *ds->blocks) lengths += e.length;
    // This holds for the LZ4 file as well, so the figure counts block bytes as they lie in the
    // file and not the decompressed size.
    EXPECT_EQ(store.memory_bytes(), lengths);
    const auto snap = store.snapshot();
    ASSERT_TRUE(snap.ok());
    // The three empty batches are not in the store. The row comparison below still works against
    // the full list, since they add no rows.
    EXPECT_EQ(snap->batches.size(), 5u);
    EXPECT_EQ(snap->row_offsets, (std::vector<uint64_t>{0, 7, 71, 72, 372}));
    EXPECT_EQ(rows_of(snap->batches), rows_of(batches));
    // Rows 60 to 79 come from three batches: 60 to 70, the single row 71, and 72 to 79.
    const auto tile = store.fetch_tile({60, 20, 0, 4, kAnyCell});
    ASSERT_TRUE(tile.ok());
    EXPECT_EQ(rows_of(*tile->batch), window(rows_of(batches), 60, 80, 0, 4));
  }
}

TEST_F(IpcReaderTest, FileWithoutBatchesOpensEmpty) {
  const auto p = path("none.arrow");
  write_ipc(p, wide_schema(), {});
  const auto ds = open_ok(p);
  ASSERT_NE(ds, nullptr);
  EXPECT_EQ(ds->total_rows, 0u);
  EXPECT_TRUE(ds->blocks->empty());
  EXPECT_EQ(ds->columns.size(), 4u);
  // The two requested columns starting at 1 are still projected, although there is no batch to
  // take them from.
  const auto tile = fetch_ipc_tile(*ds, {0, 100, 1, 2, kAnyCell});
  ASSERT_TRUE(tile.ok()) << tile.error().chain();
  EXPECT_EQ(tile->batch->num_rows(), 0);
  EXPECT_TRUE(tile->batch->schema()->Equals(*project_schema_columns(wide_schema(), 1, 3)));
  EXPECT_EQ(tile->total_rows, 0u);
  EXPECT_EQ(tile->col_start, 1u);

  ipc_full_load_job(*ds)();
  // Nothing to load is a success: the store ends as done and without an error, and readers do not
  // wait for rows that will not come.
  EXPECT_TRUE(ds->store->is_done());
  EXPECT_FALSE(ds->store->has_error());
  EXPECT_EQ(ds->store->loaded_rows(), 0u);
}

TEST_F(IpcReaderTest, OnlyEmptyBatchesCountNoRows) {
  const auto p = path("zero-rows.arrow");
  write_ipc(p, wide_schema(), wide_batches({0, 0, 0}));
  const auto ds = open_ok(p);
  ASSERT_NE(ds, nullptr);
  EXPECT_EQ(ds->total_rows, 0u);
  EXPECT_TRUE(ds->blocks->empty());
  // Shows that the writer did store three batches, so the empty index comes from the reader
  // leaving them out.
  ASSERT_EQ(footer_info(read_bytes(p)).record_batches->size(), 3u);
  const auto tile = fetch_ipc_tile(*ds, {0, 10, 0, 4, kAnyCell});
  ASSERT_TRUE(tile.ok());
  EXPECT_EQ(tile->batch->num_rows(), 0);
}

TEST_F(IpcReaderTest, FeatherV2FilesAreIpcFiles) {
  const auto p = path("table.feather");
  const auto batches = wide_batches({100, 50});
  const auto table = arrow::Table::FromRecordBatches(wide_schema(), batches).ValueOrDie();
  // The Feather writer is deprecated in favour of the IPC file writer it
  // wraps; it is used here on purpose, as the producer of such files.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  auto props = arrow::ipc::feather::WriteProperties::Defaults();
  props.version = arrow::ipc::feather::kFeatherV2Version;
  // Chunks are cut within each batch of the table and do not run across its border at row 100,
  // which is why the third chunk has 20 rows and not 40.
  props.chunksize = 40;
  props.compression = arrow::Compression::LZ4_FRAME;
  {
    // The scope closes and releases the stream before the file is opened for reading.
    auto out = arrow::io::FileOutputStream::Open(p.string()).ValueOrDie();
    ARROW_OK(arrow::ipc::feather::WriteTable(*table, out.get(), props));
    ARROW_OK(out->Close());
  }
#pragma GCC diagnostic pop
  const auto ds = open_ok(p);
  ASSERT_NE(ds, nullptr);
  EXPECT_EQ(ds->total_rows, 150u);
  EXPECT_EQ(ds->blocks->size(), 5u);  // chunks of 40, 40, 20, 40 and 10 rows
  const Rows all = rows_of(batches);
  // Rows 30 to 119 touch four of the five chunks, with borders at 40, 80 and 100.
  const auto tile = fetch_ipc_tile(*ds, {30, 90, 0, 4, kAnyCell});
  ASSERT_TRUE(tile.ok()) << tile.error().chain();
  EXPECT_EQ(rows_of(*tile->batch), window(all, 30, 120, 0, 4));
  ipc_full_load_job(*ds)();
  EXPECT_FALSE(ds->store->has_error()) << ds->store->error_text().value_or("");
  EXPECT_EQ(ds->store->loaded_rows(), 150u);
}

TEST_F(IpcReaderTest, FilesOfOlderWritersRead) {
  // Messages framed without the continuation marker (writers before Arrow
  // 0.15) and metadata version V4 (before Arrow 1.0), alone and together.
  struct Case {
    const char* name;
    bool legacy_framing;
    arrow::ipc::MetadataVersion version;
    int16_t footer_version;
  };
  // The Arrow writer stamps its footer V5 whatever the messages say;
  // writers of the V4 era stamped it V4, as the footer is patched here.
  const Case cases[] = {
      {"legacy framing", true, arrow::ipc::MetadataVersion::V5, 4},
      {"metadata V4", false, arrow::ipc::MetadataVersion::V4, 3},
      {"legacy framing and V4", true, arrow::ipc::MetadataVersion::V4, 3},
  };
  const auto batches = wide_batches(kSizes);
  const Rows all = rows_of(batches);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = write_options(Codec::None);
    options.write_legacy_ipc_format = c.legacy_framing;
    options.metadata_version = c.version;
    // The same name serves all three cases. The dataset of the previous case goes out of scope at
    // the end of its iteration, so the file is not rewritten under one that is still open.
    const auto p = path("old.arrow");
    write_ipc_with(p, wide_schema(), batches, options);
    // Version numbers are one below the names, so 3 is V4. The patch touches the footer alone; the
    // messages were already written with the requested version through the options.
    if (c.footer_version != 4) write_bytes(p, with_footer_version(read_bytes(p), c.footer_version));
    const auto ds = open_ok(p);
    ASSERT_NE(ds, nullptr);
    EXPECT_EQ(ds->version, c.footer_version);
    EXPECT_EQ(ds->blocks->size(), 5u);
    EXPECT_EQ(ds->total_rows, 377u);
    // The first window takes rows 5 to 84 and so reads from the first four blocks. The second ends
    // exactly at row 377, so window() can be used without clamping.
    for (const WindowCase& w : {WindowCase{"crossing", 5, 80, 0, 4}, WindowCase{"tail", 300, 77, 2, 2}}) {
      SCOPED_TRACE(w.name);
      const auto tile = fetch_ipc_tile(*ds, {w.row_start, w.row_count, w.col_start, w.col_count, kAnyCell});
      ASSERT_TRUE(tile.ok()) << tile.error().chain();
      EXPECT_EQ(rows_of(*tile->batch),
                window(all, w.row_start, w.row_start + w.row_count, w.col_start, w.col_start + w.col_count));
    }
    ipc_full_load_job(*ds)();
    EXPECT_FALSE(ds->store->has_error()) << ds->store->error_text().value_or("");
    EXPECT_EQ(ds->store->loaded_rows(), 377u);
    const auto snap = ds->store->snapshot();
    ASSERT_TRUE(snap.ok());
    EXPECT_EQ(rows_of(snap->batches), all);
  }
}

TEST_F(IpcReaderTest, ReadsWhatTheCacheWriterWrites) {
  // Both switch settings: upper-case, padded "lz4" compresses, "zstd" does
  // not. The writer's default options take one dictionary for all batches.
  const std::vector<std::shared_ptr<arrow::RecordBatch>> batches = {wide_batch(0, 100, 4), wide_batch(100, 0, 4),
                                                                     wide_batch(100, 28, 4)};
  // The same path is written twice, once per setting, and the result has to read the same either
  // way.
  for (const char* setting : {" LZ4 ", "zstd"}) {
    SCOPED_TRACE(setting);
    ::setenv("ZELK_IPC_CACHE_COMPRESSION", setting, 1);
    const auto p = path("cache.arrow");
    const auto written = write_ipc_file(p, wide_schema(), batches);
    ASSERT_TRUE(written.ok()) << written.error().chain();
    const auto ds = open_ok(p);
    ASSERT_NE(ds, nullptr);
    EXPECT_EQ(ds->total_rows, 128u);
    // Rows 90 to 109 cross the border at row 100, where the empty batch lies between the two with
    // rows.
    const auto tile = fetch_ipc_tile(*ds, {90, 20, 0, 4, kAnyCell});
    ASSERT_TRUE(tile.ok()) << tile.error().chain();
    EXPECT_EQ(rows_of(*tile->batch), window(rows_of(batches), 90, 110, 0, 4));
  }
  ::unsetenv("ZELK_IPC_CACHE_COMPRESSION");
}

// ------------------------------------------------------------ open errors

struct OpenFailure {
  // A recipe takes the bytes of a well-formed file and returns the complete contents of the file
  // to open; some ignore the input and build their own. They are plain function pointers, so the
  // lambdas below cannot capture anything.
  const char* name;
  std::string (*make)(const std::string& good);  // bytes of the file to open
  const char* expected;                          // exact text, or prefix when ending in '*'
};

// Changes the stored length and leaves the magic whole, so the open gets as far as the length
// checks. For a file of N bytes a length of N - 9 would start one byte before the file and is out
// of bounds, while N - 10 starts at byte 0 and fails later, when the leading magic is read as a
// footer.
std::string trailer_length(const std::string& good, int32_t length) {
  std::string b = good;
  put_le<int32_t>(b, b.size() - 10, length);
  return b;
}

// The cases follow the order of the open's steps: size, magic, sign and range of the length,
// verification of the footer, then its contents. Each input passes the steps before the one it is
// meant to fail, so the expected texts also pin that order. Nine bytes is one short of the
// trailer.
const OpenFailure kOpenFailures[] = {
    {"empty file", [](const std::string&) { return std::string(); }, "ipc file too small"},
    {"nine bytes", [](const std::string& g) { return g.substr(g.size() - 9); }, "ipc file too small"},
    {"bad trailing magic",
     [](const std::string& g) {
       std::string b = g;
       b.back() = '2';
       return b;
     },
     "not an Arrow IPC file: the trailing ARROW1 magic is missing"},
    {"cut short", [](const std::string& g) { return g.substr(0, g.size() - 3); },
     "not an Arrow IPC file: the trailing ARROW1 magic is missing"},
    {"negative footer length", [](const std::string& g) { return trailer_length(g, -1); },
     "invalid ipc footer length -1"},
    {"footer length before the start",
     [](const std::string& g) { return trailer_length(g, static_cast<int32_t>(g.size() - 9)); },
     "ipc footer length out of bounds"},
    {"footer length far out", [](const std::string& g) { return trailer_length(g, INT32_MAX); },
     "ipc footer length out of bounds"},
    {"footer length reaching the start",
     [](const std::string& g) { return trailer_length(g, static_cast<int32_t>(g.size() - 10)); },
     "ipc footer verification failed*"},
    {"truncated footer",
     [](const std::string& g) { return trailer_length(g, static_cast<int32_t>(footer_at(g).length - 16)); },
     "ipc footer verification failed*"},
    {"root offset out of bounds",
     [](const std::string& g) {
       std::string b = g;
       // The root offset sits in the footer's first four bytes. The new value points far past the
       // footer, so the check fails before any table is reached.
       put_le<uint32_t>(b, footer_at(g).start, 0x7FFFFF00u);
       return b;
     },
     "ipc footer verification failed: root offset out of bounds (footer)"},
    {"vtable out of bounds",
     [](const std::string& g) {
       std::string b = g;
       const size_t table = footer_at(g).start + get_le<uint32_t>(g, footer_at(g).start);
       // The vtable lies at the table's position minus this value. Minus 0x100000 therefore places
       // it 1 MiB behind the table, beyond the end of this small file.
       put_le<int32_t>(b, table, -0x100000);
       return b;
     },
     "ipc footer verification failed: table out of bounds (Footer)"},
    {"corrupt bytes throughout",
     [](const std::string& g) {
       std::string b = g;
       const FooterAt f = footer_at(g);
       // The first four bytes are spared so that the root offset still leads to a table and the
       // verifier has to cope with damage further in. Which check fails first depends on the
       // layout, hence the prefix match.
       for (size_t i = f.start + 4; i < f.start + f.length; i += 3) b[i] = static_cast<char>(0xEE);
       return b;
     },
     "ipc footer verification failed*"},
    {"string without terminator",
     [](const std::string&) {
       std::string b = with_footer(kLeadingMagic, build_footer({.column = "colname"}));
       // The name is 7 bytes long and its terminating zero follows directly. The zero is replaced
       // while the stored string length still says 7.
       b[b.find("colname") + 7] = 'Z';
       return b;
     },
     "ipc footer verification failed: string without terminator (Field.name)"},
    {"tables nested too deep",
     [](const std::string&) { return with_footer(kLeadingMagic, build_footer({.nesting = 70})); },
     "ipc footer verification failed: tables nested deeper than 64 (Type)"},
    {"empty footer at an unaligned end",
     [](const std::string&) { return kLeadingMagic + "xyz" + std::string(4, '\0') + "ARROW1"; },
     "ipc footer verification failed*"},
    {"footer without schema",
     [](const std::string&) { return with_footer(kLeadingMagic, build_footer({.with_schema = false})); },
     "ipc missing schema"},
    {"big-endian schema",
     [](const std::string&) { return with_footer(kLeadingMagic, build_footer({.big_endian = true})); },
     "ipc endianness mismatch (source != target endianness)"},
    {"footer without record batches",
     [](const std::string&) { return with_footer(kLeadingMagic, build_footer({.with_batches = false})); },
     "ipc footer missing record batches"},
};

TEST_F(IpcReaderTest, OpenFailsWithTheStepsText) {
  const auto good_path = path("good.arrow");
  write_ipc(good_path, wide_schema(), wide_batches({10, 20}));
  const std::string good = read_bytes(good_path);
  for (const OpenFailure& f : kOpenFailures) {
    SCOPED_TRACE(f.name);
    const auto p = path("bad.arrow");
    write_bytes(p, f.make(good));
    const auto ds = open_ipc_dataset(p);
    ASSERT_FALSE(ds.ok());
    const std::string expected = f.expected;
    if (expected.back() == '*') {
      // rfind with position 0 can match only at the very beginning, so a result of 0 means "starts
      // with". The prefix checks in the tests below use the same form.
      EXPECT_EQ(ds.error().message().rfind(expected.substr(0, expected.size() - 1), 0), 0u) << ds.error().message();
    } else {
      EXPECT_EQ(ds.error().message(), expected);
    }
  }
}

TEST_F(IpcReaderTest, NestingWithinTheLimitVerifies) {
  // 31 struct levels: Footer, Schema, 32 Fields and the Int type stay at 35 tables deep.
  const auto p = path("nested.arrow");
  // The 31 structs and the int64 field inside them make the 32 Fields. Only the outermost one is a
  // column of the file, so the dataset reports a single column.
  write_bytes(p, with_footer(kLeadingMagic, build_footer({.nesting = 31})));
  const auto ds = open_ok(p);
  ASSERT_NE(ds, nullptr);
  EXPECT_EQ(ds->total_rows, 0u);
  EXPECT_EQ(ds->columns.size(), 1u);
}

TEST_F(IpcReaderTest, StreamFormatFailsAtTheTrailer) {
  const auto p = path("stream.arrows");
  {
    auto out = arrow::io::FileOutputStream::Open(p.string()).ValueOrDie();
    // A stream ends with an end marker and has neither footer nor trailer, so its last six bytes
    // are not the magic although its messages are well formed.
    auto writer = arrow::ipc::MakeStreamWriter(out, wide_schema()).ValueOrDie();
    for (const auto& b : wide_batches({10, 5})) ARROW_OK(writer->WriteRecordBatch(*b));
    ARROW_OK(writer->Close());
    ARROW_OK(out->Close());
  }
  const auto ds = open_ipc_dataset(p);
  ASSERT_FALSE(ds.ok());
  EXPECT_EQ(ds.error().message(), "not an Arrow IPC file: the trailing ARROW1 magic is missing");
}

TEST_F(IpcReaderTest, MissingFileFailsWithTheSystemText) {
  const auto ds = open_ipc_dataset(path("absent.arrow"));
  ASSERT_FALSE(ds.ok());
  // The message is exactly the system's text. The path does not appear in it.
  EXPECT_EQ(ds.error().message(), std::strerror(ENOENT));
}

// Turns a block read from a footer into the struct the footer builder copies, with the filler
// bytes set to zero.
RawBlock raw(const ipc_format::BlockRef& b) { return RawBlock{b.offset, b.metadata_length, 0, b.body_length}; }

TEST_F(IpcReaderTest, BlocksWithoutRowsAreLeftOut) {
  const auto src = path("src.arrow");
  write_ipc(src, int_schema(), {int_batch(int_schema(), 0, 3), int_batch(int_schema(), 3, 0),
                                int_batch(int_schema(), 3, 4)});
  const std::string good = read_bytes(src);
  const auto ds = open_ok(src);
  ASSERT_NE(ds, nullptr);
  ASSERT_EQ(footer_info(good).record_batches->size(), 3u);
  ASSERT_EQ(ds->blocks->size(), 2u);
  EXPECT_EQ((*ds->blocks)[0].footer_index, 0u);
  // The index keeps the place in the footer, 2, though this is the second entry. Error texts name
  // blocks by that place, so it must not be renumbered when empty blocks drop out.
  EXPECT_EQ((*ds->blocks)[1].footer_index, 2u);
  EXPECT_EQ((*ds->blocks)[1].first_row, 3u);
  EXPECT_EQ(ds->total_rows, 7u);
  const auto tile = fetch_ipc_tile(*ds, {1, 5, 0, 1, kAnyCell});
  ASSERT_TRUE(tile.ok()) << tile.error().chain();
  EXPECT_EQ(rows_of(*tile->batch), (Rows{{"1"}, {"2"}, {"3"}, {"4"}, {"5"}}));
}

TEST_F(IpcReaderTest, ABlockThatFailsItsChecksFailsTheOpenByName) {
  // Each bad block goes into a new footer between two good ones; the open
  // names it by its place in the footer's list.
  const auto src = path("src.arrow");
  write_ipc(src, int_schema(), {int_batch(int_schema(), 0, 3), int_batch(int_schema(), 3, 4)});
  const std::string good = read_bytes(src);
  const auto rb = *footer_info(good).record_batches;
  ASSERT_EQ(rb.size(), 2u);
  // Everything before the footer is kept unchanged. A new footer can then be added behind it, and
  // the offsets of the good blocks still point at their messages.
  const std::string prefix = good.substr(0, footer_at(good).start);
  const auto size = static_cast<int64_t>(prefix.size());
  // The first message starts at byte 8, behind the leading magic. Its continuation marker takes
  // bytes 8 to 11 and its length bytes 12 to 15. A block at offset 8 with a metadata length of
  // schema_len + 8 thus describes the schema message exactly.
  const auto schema_len = get_le<int32_t>(good, 12);
  // Used as an offset or as a body length, this value leaves no room in an int64 for adding
  // another positive length, so the bounds checks must reject it without overflowing.
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  const int32_t m = rb[0].metadata_length;
  struct Case {
    const char* name;
    RawBlock block;
    const char* error;  // after "record batch block 1: "; a prefix when ending in '*'
  };
  const Case cases[] = {
      {"metadata of 8 bytes", {rb[0].offset, 8, 0, rb[0].body_length}, "metadata length 8 is too short for a message"},
      {"negative metadata length", {rb[0].offset, -16, 0, rb[0].body_length},
       "metadata length -16 is too short for a message"},
      {"negative offset", {-8, 64, 0, 0}, "negative offset -8"},
      {"negative body length", {rb[0].offset, m, 0, -1}, "negative body length -1"},
      {"message runs past the end", {rb[1].offset, 1 << 30, 0, 0}, "its message at offset *"},
      {"message starts past the end", {size + 4096, 64, 0, 0}, "its message at offset *"},
      {"offset near 2^63", {kMax, m, 0, 0}, "its message at offset *"},
      {"body near 2^63", {rb[0].offset, m, 0, kMax}, "its body at offset *"},
      {"shorter than 4 flatbuffer bytes", {rb[0].offset, 11, 0, 0}, "its message length prefix says *"},
      {"batch body bytes, no message", {rb[0].offset + m, 24, 0, 0}, "its message length prefix says *"},
      {"a Schema message", {8, schema_len + 8, 0, 0}, "its message holds a schema where a record batch belongs"},
      {"body length other than the message's", {rb[0].offset, m, 0, rb[0].body_length - 8},
       "its message declares a body of *"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FooterPlan plan;
    // Block 0 is good and passes first, so the number 1 in the error shows that blocks are named
    // by position and that the check stops at the bad one.
    plan.batches = {raw(rb[0]), c.block, raw(rb[1])};
    const auto p = path("crafted.arrow");
    write_bytes(p, with_footer(prefix, build_footer(plan)));
    const auto ds = open_ipc_dataset(p);
    ASSERT_FALSE(ds.ok());
    const std::string expected = std::string("record batch block 1: ") + c.error;
    const std::string& got = ds.error().message();
    if (expected.back() == '*') {
      EXPECT_EQ(got.rfind(expected.substr(0, expected.size() - 1), 0), 0u) << got;
    } else {
      EXPECT_EQ(got, expected);
    }
  }

  // A dictionary block that fails is named the same way.
  FooterPlan plan;
  plan.dictionary_column = true;
  // The block is a well-formed record batch listed in the wrong place. The batch list stays empty,
  // which shows that dictionary blocks are checked at open even when no batch refers to them.
  plan.dictionaries = {raw(rb[0])};
  const auto p = path("crafted-dictionary.arrow");
  write_bytes(p, with_footer(prefix, build_footer(plan)));
  const auto ds = open_ipc_dataset(p);
  ASSERT_FALSE(ds.ok());
  EXPECT_EQ(ds.error().message(),
            "dictionary block 0: its message holds a record batch where a dictionary batch belongs");
}

// Where the fields that the tests patch lie in the file, for a block of
// well-formed bytes written with the continuation marker: the RecordBatch
// of a record-batch block or the data of a dictionary block.
struct BatchFields {
  size_t length_at = 0;   // RecordBatch.length, i64
  size_t nodes_at = 0;    // FieldNodes: length and null count, i64 each
  size_t buffers_at = 0;  // Buffers: offset and length in the body, i64 each
  size_t body_at = 0;

  // A node is a pair of 64-bit values, 16 bytes in all, with the null count in the second half.
  size_t node_length_at(size_t node) const { return nodes_at + 16 * node; }
  size_t node_nulls_at(size_t node) const { return nodes_at + 16 * node + 8; }
  // The file position of a body buffer, read from `bytes`.
  size_t buffer_at(const std::string& bytes, size_t buffer) const {
    // Buffer offsets are relative to the start of the body, so the body's file position is added.
    // The entry is read from the bytes passed in, which lets a patch work on a copy.
    return body_at + static_cast<size_t>(get_le<int64_t>(bytes, buffers_at + 16 * buffer));
  }
};

BatchFields batch_fields(const std::string& bytes, const ipc_format::BlockRef& block, bool dictionary = false) {
  // The first 8 bytes of the block are the marker and the message length; the flatbuffer starts
  // behind them. A block in the older framing, without the marker, would be read 4 bytes too late.
  const auto meta_at = static_cast<size_t>(block.offset) + 8;
  const auto meta_len = static_cast<size_t>(block.metadata_length) - 8;
  std::vector<uint64_t> aligned(meta_len / 8 + 1);
  std::memcpy(aligned.data(), bytes.data() + meta_at, meta_len);
  const auto* base = reinterpret_cast<const uint8_t*>(aligned.data());
  // Translates a pointer into the aligned copy back to its place in the file. The results are
  // plain offsets, so they stay valid after the copy is gone.
  const auto at = [&](const uint8_t* p) { return meta_at + static_cast<size_t>(p - base); };
  const auto* header = flatbuffers::GetRoot<flatbuffers::Table>(base)->GetPointer<const flatbuffers::Table*>(slot(2));
  // A dictionary message wraps its data in one more table: field 1 of the DictionaryBatch is the
  // RecordBatch with the values. A record-batch message has it directly as its header.
  const auto* batch = dictionary ? header->GetPointer<const flatbuffers::Table*>(slot(1)) : header;
  BatchFields out;
  const auto length_slot = batch->GetOptionalFieldOffset(slot(0));
  // A length of 0 is the default and would not be stored, leaving nothing to patch, so the block
  // must have at least one row.
  EXPECT_NE(length_slot, 0);
  out.length_at = at(reinterpret_cast<const uint8_t*>(batch) + length_slot);
  // A vector starts with its 4-byte count. The structs lie inline right behind it, so adding 4
  // gives the first element.
  out.nodes_at = at(batch->GetPointer<const uint8_t*>(slot(1)) + 4);
  out.buffers_at = at(batch->GetPointer<const uint8_t*>(slot(2)) + 4);
  out.body_at = static_cast<size_t>(block.offset) + static_cast<size_t>(block.metadata_length);
  return out;
}

TEST_F(IpcReaderTest, RowCountsAreCheckedBeforeTheyAreAdded) {
  const auto src = path("src.arrow");
  write_ipc(src, int_schema(), {int_batch(int_schema(), 0, 3), int_batch(int_schema(), 3, 4)});
  const std::string good = read_bytes(src);
  const auto rb = *footer_info(good).record_batches;
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    const char* name;
    int64_t first_length;  // patched into the first block; the second has 4 rows
    const char* error;     // null: opens
  };
  const Case cases[] = {
      {"negative row count", -5, "record batch block 0: negative row count -5"},
      {"total one past 2^63 - 1", kMax - 3,
       "record batch block 1: its 4 rows take the file past 9223372036854775807 rows"},
      {"first block alone at 2^63 - 1", kMax,
       "record batch block 1: its 4 rows take the file past 9223372036854775807 rows"},
      {"total exactly 2^63 - 1", kMax - 4, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = good;
    // Only the batch's own length changes; its nodes and buffers still describe three rows. The
    // open reads the length and nothing of the body, so a false count comes to light when the
    // batch is decoded.
    put_le<int64_t>(bytes, batch_fields(good, rb[0]).length_at, c.first_length);
    const auto p = path("rows.arrow");
    write_bytes(p, bytes);
    const auto ds = open_ipc_dataset(p);
    if (c.error != nullptr) {
      ASSERT_FALSE(ds.ok());
      EXPECT_EQ(ds.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(ds.ok()) << ds.error().message();
    // With kMax - 4 in the first block the second one's 4 rows bring the sum to exactly 2^63 - 1,
    // which is accepted. One row more, kMax - 3, is the first case that is refused.
    EXPECT_EQ((*ds)->total_rows, static_cast<uint64_t>(kMax));
    // The rows the first block claims are not there: its batch fails to
    // decode, and the second block still serves.
    const auto tile = fetch_ipc_tile(**ds, {0, 96, 0, 1, kAnyCell});
    ASSERT_FALSE(tile.ok());
    EXPECT_EQ(tile.error().message().rfind("record batch block 0: ", 0), 0u) << tile.error().message();
    // Row kMax - 4 is the first row of the second block. The requested 96 rows are cut to the 4
    // that exist, and the damaged first block is not needed for them.
    const auto last = fetch_ipc_tile(**ds, {static_cast<uint64_t>(kMax) - 4, 96, 0, 1, kAnyCell});
    ASSERT_TRUE(last.ok()) << last.error().message();
    EXPECT_EQ(rows_of(*last->batch), (Rows{{"3"}, {"4"}, {"5"}, {"6"}}));
    ipc_full_load_job(**ds)();
    // The store's text puts the failing step in front of the same block message that the tile
    // reports.
    EXPECT_EQ((*ds)->store->error_text().value_or("").rfind("ipc batch decode: record batch block 0: ", 0), 0u)
        << (*ds)->store->error_text().value_or("<none>");
  }
}

// The messages of an Arrow IPC stream, up to its end marker.
struct StreamMessage {
  // The offset counts from the start of the stream, not of a file, and the metadata length
  // includes the 8-byte prefix, as footer blocks have it.
  RawBlock block;
  uint8_t header = 0;
};
std::vector<StreamMessage> stream_messages(const std::string& s, size_t* end_of_messages) {
  std::vector<StreamMessage> out;
  size_t pos = 0;
  // The end marker is a message length of 0. The size test ends the loop as well when fewer than 8
  // bytes are left, so a stream without a marker does not read past its end.
  while (pos + 8 <= s.size() && get_le<int32_t>(s, pos + 4) != 0) {
    const auto len = static_cast<size_t>(get_le<int32_t>(s, pos + 4));
    std::vector<uint64_t> aligned(len / 8 + 1);
    std::memcpy(aligned.data(), s.data() + pos + 8, len);
    const auto m = ipc_format::read_message(reinterpret_cast<const uint8_t*>(aligned.data()), len);
    out.push_back({RawBlock{static_cast<int64_t>(pos), static_cast<int32_t>(len + 8), 0, m.body_length},
                   m.header_type});
    // The next message follows the prefix, the metadata and the body. A message without a body,
    // such as the schema, moves on by the first two alone.
    pos += 8 + len + static_cast<size_t>(m.body_length);
  }
  *end_of_messages = pos;
  return out;
}

std::shared_ptr<arrow::RecordBatch> dict_batch(const std::shared_ptr<arrow::Schema>& schema,
                                               const std::vector<std::string>& dictionary,
                                               const std::vector<int32_t>& indices) {
  arrow::StringBuilder values;
  for (const auto& v : dictionary) EXPECT_TRUE(values.Append(v).ok());
  arrow::Int32Builder idx;
  for (const int32_t i : indices) EXPECT_TRUE(idx.Append(i).ok());
  // The array takes its type from the schema's first field, which must be dictionary<int32, utf8>.
  // The indices must lie inside the dictionary given with them.
  auto array = arrow::DictionaryArray::FromArrays(schema->field(0)->type(), idx.Finish().ValueOrDie(),
                                                  values.Finish().ValueOrDie())
                   .ValueOrDie();
  return arrow::RecordBatch::Make(schema, static_cast<int64_t>(indices.size()), {array});
}

TEST_F(IpcReaderTest, DictionaryDeltasApplyAndReplacementsAreRefused) {
  // The stream format allows both; a file built around the stream's
  // messages must decode the delta and refuse the replacement.
  const auto schema = arrow::schema({arrow::field("x", arrow::dictionary(arrow::int32(), arrow::utf8()))});
  struct Case {
    const char* name;
    std::vector<std::string> second_dictionary;
    const char* tile_error;  // null: the rows below
  };
  const Case cases[] = {
      {"delta", {"a", "b", "c"}, nullptr},
      {"replacement", {"c", "d"}, "ipc file replaces a dictionary; the file format allows only deltas"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string stream;
    {
      auto sink = arrow::io::BufferOutputStream::Create().ValueOrDie();
      auto options = arrow::ipc::IpcWriteOptions::Defaults();
      options.emit_dictionary_deltas = true;
      auto writer = arrow::ipc::MakeStreamWriter(sink, schema, options).ValueOrDie();
      ARROW_OK(writer->WriteRecordBatch(*dict_batch(schema, {"a", "b"}, {0, 1})));
      // {a, b, c} begins with the first dictionary, so the writer sends just the new entry c as a
      // delta. {c, d} does not extend it, and the stream gets a complete replacement. Either way
      // two dictionary messages result.
      ARROW_OK(writer->WriteRecordBatch(*dict_batch(schema, c.second_dictionary, {1, 0, 1})));
      ARROW_OK(writer->Close());
      stream = sink->Finish().ValueOrDie()->ToString();
    }
    size_t end_of_messages = 0;
    const auto messages = stream_messages(stream, &end_of_messages);
    FooterPlan plan;
    plan.dictionary_column = true;
    for (const StreamMessage& m : messages) {
      RawBlock b = m.block;
      // The stream is placed behind the 8 bytes of leading magic, so each offset moves by 8 from
      // its stream position to its file position.
      b.offset += static_cast<int64_t>(kLeadingMagic.size());
      // The schema message is neither kind and is left out; the built footer carries its own
      // schema.
      if (m.header == ipc_format::kHeaderDictionaryBatch) plan.dictionaries.push_back(b);
      if (m.header == ipc_format::kHeaderRecordBatch) plan.batches.push_back(b);
    }
    ASSERT_EQ(plan.dictionaries.size(), 2u);
    ASSERT_EQ(plan.batches.size(), 2u);
    const auto p = path(std::string(c.name) + ".arrow");
    write_bytes(p, with_footer(kLeadingMagic + stream.substr(0, end_of_messages), build_footer(plan)));

    const auto ds = open_ok(p);
    ASSERT_NE(ds, nullptr);
    // The open succeeds in both cases. Whether a dictionary message is a delta or a replacement
    // matters only once the dictionaries are decoded.
    EXPECT_EQ(ds->total_rows, 5u);
    const auto tile = fetch_ipc_tile(*ds, {0, 5, 0, 1, kAnyCell});
    ipc_full_load_job(*ds)();
    if (c.tile_error == nullptr) {
      ASSERT_TRUE(tile.ok()) << tile.error().chain();
      // The first batch has indices 0, 1 and the second 1, 0, 1, read against a dictionary that
      // begins with a, b.
      EXPECT_EQ(rows_of(*tile->batch), (Rows{{"a"}, {"b"}, {"b"}, {"a"}, {"b"}}));
      EXPECT_FALSE(ds->store->has_error());
      EXPECT_EQ(ds->store->loaded_rows(), 5u);
    } else {
      ASSERT_FALSE(tile.ok());
      EXPECT_EQ(tile.error().message(), c.tile_error);
      // The tile reports the precise reason, while the store keeps the name of the step that
      // failed.
      EXPECT_EQ(ds->store->error_text(), "ipc dictionary decode failed");
    }
  }
}

// ------------------------------------------- decoding failures after open

// A dataset over other bytes than the ones it was opened from, as if the
// file had changed: the tile and the full load see only the buffer.
std::shared_ptr<IpcDataset> with_buffer(const IpcDataset& ds, const std::string& bytes) {
  auto out = std::make_shared<IpcDataset>();
  out->path = ds.path;
  out->columns = ds.columns;
  out->blocks = ds.blocks;
  out->schema = ds.schema;
  // Store, cancel flag and started flag are new for each copy, so an error or a load in one case
  // does not reach the next. Schema and block index are shared with the dataset that was opened,
  // and the checks of the open are not repeated on the new bytes.
  out->store = RowStore::create(ds.schema, ds.total_rows);
  out->buffer = arrow::Buffer::FromString(bytes);
  out->cancel = make_cancel_flag();
  out->total_rows = ds.total_rows;
  out->version = ds.version;
  out->materialize_started = std::make_shared<std::atomic<bool>>(false);
  return out;
}

struct LoadFailure {
  const char* name;
  std::string (*make)(const std::string& good);
  const char* load_error;  // exact, or prefix when ending in '*'
};

// One case per step of a load, in the order the steps run: trailer, footer, dictionaries, record
// batches. The test also picks the record-batch case by its index, 3, so a new entry belongs at
// the end unless that use is changed too.
const LoadFailure kLoadFailures[] = {
    {"trailer broken",
     [](const std::string& g) {
       std::string b = g;
       b.back() = 'X';
       return b;
     },
     "ipc footer read failed"},
    {"footer corrupt",
     [](const std::string& g) {
       std::string b = g;
       put_le<uint32_t>(b, footer_at(g).start, 0x7FFFFF00u);
       return b;
     },
     "ipc footer parse failed"},
    {"dictionary block corrupt",
     [](const std::string& g) {
       std::string b = g;
       // Overwrites the first four bytes of the message, where the continuation marker stands. The
       // footer and the block list stay whole, so the failure comes at the dictionary step and not
       // sooner.
       put_le<uint32_t>(b, static_cast<size_t>(footer_info(g).dictionaries[0].offset), 0x12345678u);
       return b;
     },
     "ipc dictionary decode failed"},
    {"record batch block corrupt",
     [](const std::string& g) {
       std::string b = g;
       // The second record batch is hit and the first left whole, which the closing part of the
       // test relies on.
       put_le<uint32_t>(b, static_cast<size_t>((*footer_info(g).record_batches)[1].offset), 0x12345678u);
       return b;
     },
     "ipc batch decode: *"},
};

TEST_F(IpcReaderTest, DecodingFailuresAfterOpen) {
  const auto p = path("good.arrow");
  write_ipc(p, wide_schema(), wide_batches({10, 20}));
  const std::string good = read_bytes(p);
  const auto ds = open_ok(p);
  ASSERT_NE(ds, nullptr);
  for (const LoadFailure& f : kLoadFailures) {
    SCOPED_TRACE(f.name);
    const auto bad = with_buffer(*ds, f.make(good));
    // A tile over both blocks fails with the failing step's own text.
    const auto tile = fetch_ipc_tile(*bad, {0, 30, 0, 4, kAnyCell});
    ASSERT_FALSE(tile.ok());
    EXPECT_FALSE(tile.error().message().empty());

    ipc_full_load_job(*bad)();
    EXPECT_TRUE(bad->store->is_done());
    const std::string expected = f.load_error;
    const std::string got = bad->store->error_text().value_or("<none>");
    if (expected.back() == '*') {
      EXPECT_EQ(got.rfind(expected.substr(0, expected.size() - 1), 0), 0u) << got;
      // The expected text still includes its '*', so the actual one must be at least two
      // characters longer than the prefix: a reason has to follow it.
      EXPECT_GT(got.size(), expected.size());
    } else {
      EXPECT_EQ(got, expected);
    }
  }
  // The first block still decodes when only the second is broken.
  const auto bad = with_buffer(*ds, kLoadFailures[3].make(good));
  // The request ends at row 10, exactly where the broken block begins.
  const auto tile = fetch_ipc_tile(*bad, {0, 10, 0, 4, kAnyCell});
  ASSERT_TRUE(tile.ok()) << tile.error().chain();
  EXPECT_EQ(tile->batch->num_rows(), 10);
}

// ------------------------------------------------ damaged data in a block

struct DamagedData {
  const char* name;
  // The positions come from the undamaged bytes and remain right because the patches replace
  // values without moving anything.
  void (*patch)(std::string& bytes, const BatchFields& f);  // of the second block (rows 40 to 99)
  // For most cases the window is rows 45 to 54, which are rows 5 to 14 of the second block. The
  // patched entry 10 belongs to row 50 and so lies inside it.
  TileRequest window;
  // In the case that does not fail, rows 49, 60, 71, 82 and 93 of column s are null, five in all,
  // while the patched count says 3.
  bool tile_fails;  // false: the damage lies outside what the window reads
};

// Block 1 of wide_batches({40, 60}): nodes i, d, s, k; buffers 0-1 i,
// 2-3 d, 4-6 s (validity, offsets, data), 7-8 k (validity, indices).
const DamagedData kDamagedData[] = {
    {"string offset past its data",
     [](std::string& b, const BatchFields& f) { put_le<int32_t>(b, f.buffer_at(b, 5) + 4 * 10, 0x7FFFFFF0); },
     {45, 10, 2, 1, kAnyCell}, true},
    {"string offsets running backwards",
     [](std::string& b, const BatchFields& f) { put_le<int32_t>(b, f.buffer_at(b, 5) + 4 * 10, 0); },
     {45, 10, 2, 1, kAnyCell}, true},
    {"dictionary index past its dictionary",
     [](std::string& b, const BatchFields& f) { put_le<int32_t>(b, f.buffer_at(b, 8) + 4 * 10, 1000); },
     {45, 10, 3, 1, kAnyCell}, true},
    {"null count above the length",
     [](std::string& b, const BatchFields& f) { put_le<int64_t>(b, f.node_nulls_at(2), 61); },
     {45, 10, 2, 1, kAnyCell}, true},
    {"lengths beyond the buffers",
     [](std::string& b, const BatchFields& f) {
       // The batch length and the four node lengths change together, so they agree with each other
       // and only the buffers, sized for 60 rows, are too short. The file then claims 6040 rows,
       // which puts the requested row 1000 inside this block.
       put_le<int64_t>(b, f.length_at, 6000);
       for (size_t node = 0; node < 4; ++node) put_le<int64_t>(b, f.node_length_at(node), 6000);
     },
     {1000, 10, 0, 4, kAnyCell}, true},
    // A window's null count comes from its bitmap; only the full load,
    // which keeps the whole batch, sees the wrong count.
    {"null count other than the bitmap's",
     [](std::string& b, const BatchFields& f) { put_le<int64_t>(b, f.node_nulls_at(2), 3); },
     {45, 10, 2, 1, kAnyCell}, false},
};

TEST_F(IpcReaderTest, DamagedDataFailsBeforeAnythingReadsIt) {
  const auto src = path("good.arrow");
  const auto batches = wide_batches({40, 60});
  write_ipc(src, wide_schema(), batches);
  const std::string good = read_bytes(src);
  const auto rb = *footer_info(good).record_batches;
  const Rows all = rows_of(batches);
  for (const DamagedData& c : kDamagedData) {
    SCOPED_TRACE(c.name);
    std::string bytes = good;
    c.patch(bytes, batch_fields(good, rb[1]));
    const auto p = path("damaged.arrow");
    write_bytes(p, bytes);
    // The open still succeeds, as it checks messages and not the values inside the bodies. The
    // damage is left for the decoding steps to find.
    const auto ds = open_ok(p);
    ASSERT_NE(ds, nullptr);

    const auto tile = fetch_ipc_tile(*ds, c.window);
    if (c.tile_fails) {
      ASSERT_FALSE(tile.ok());
      EXPECT_EQ(tile.error().message().rfind("record batch block 1: invalid data: ", 0), 0u) << tile.error().message();
    } else {
      ASSERT_TRUE(tile.ok()) << tile.error().message();
      // Fixed to the one window that is expected to succeed; another such case with a different
      // window would need its own expectation here.
      EXPECT_EQ(rows_of(*tile->batch), window(all, 45, 55, 2, 3));
    }
    // The undamaged block still serves.
    const auto first = fetch_ipc_tile(*ds, {0, 40, 0, 4, kAnyCell});
    ASSERT_TRUE(first.ok()) << first.error().message();
    EXPECT_EQ(rows_of(*first->batch), window(all, 0, 40, 0, 4));

    // The full load checks every batch before the store (and so the sort)
    // gets it.
    ipc_full_load_job(*ds)();
    EXPECT_TRUE(ds->store->is_done());
    const std::string error = ds->store->error_text().value_or("<none>");
    EXPECT_EQ(error.rfind("ipc batch decode: record batch block 1: invalid data: ", 0), 0u) << error;
    // The first block's 40 rows were handed over before the second one failed, and they stay in
    // the store.
    EXPECT_EQ(ds->store->loaded_rows(), 40u);
  }
}

TEST_F(IpcReaderTest, DamagedDictionaryFailsBeforeAnythingReadsIt) {
  // One dictionary for both batches; its third string's end offset points
  // far past its data. A dictionary is checked with the rows that use it.
  const auto src = path("good.arrow");
  write_ipc(src, wide_schema(), {wide_batch(0, 40, 4), wide_batch(40, 60, 4)});
  std::string bytes = read_bytes(src);
  const auto info = footer_info(bytes);
  // Both batches use the same four entries, so the writer emits one dictionary. Otherwise the
  // patch would reach only part of the rows.
  ASSERT_EQ(info.dictionaries.size(), 1u);
  const BatchFields f = batch_fields(bytes, info.dictionaries[0], /*dictionary=*/true);
  // Entry 3 of the offsets is the end of the third string and the start of the fourth. It is a
  // 4-byte value, hence the factor.
  put_le<int32_t>(bytes, f.buffer_at(bytes, 1) + 4 * 3, 0x7FFFFFF0);  // offsets: validity, offsets, data
  const auto p = path("damaged.arrow");
  write_bytes(p, bytes);
  const auto ds = open_ok(p);
  ASSERT_NE(ds, nullptr);
  const auto tile = fetch_ipc_tile(*ds, {30, 20, 3, 1, kAnyCell});
  ASSERT_FALSE(tile.ok());
  // Rows 30 to 49 lie in both batches. The error names the first batch because the shared
  // dictionary is checked along with the rows that use it.
  EXPECT_EQ(tile.error().message().rfind("record batch block 0: invalid data: ", 0), 0u) << tile.error().message();
  // Columns without the dictionary still serve.
  const auto plain = fetch_ipc_tile(*ds, {30, 20, 0, 3, kAnyCell});
  // The same rows load without column k, which shows that a tile checks just what its columns
  // need.
  ASSERT_TRUE(plain.ok()) << plain.error().message();
  EXPECT_EQ(plain->batch->num_rows(), 20);
  ipc_full_load_job(*ds)();
  const std::string error = ds->store->error_text().value_or("<none>");
  EXPECT_EQ(error.rfind("ipc batch decode: record batch block 0: invalid data: ", 0), 0u) << error;
  // The load takes whole batches, so the damaged dictionary already fails the first one and no row
  // gets in.
  EXPECT_EQ(ds->store->loaded_rows(), 0u);
}

// The full load checks many blocks side by side and takes the verdicts in
// block order: a file of many blocks loads in file order, and of two
// damaged blocks the earlier one ends the load, with the rows before it in
// the store.
TEST_F(IpcReaderTest, FullLoadOfManyBlocksKeepsTheFileOrder) {
  // Forty blocks of 25 rows make 1000 rows, enough for several checks to be under way at once.
  const std::vector<int64_t> sizes(40, 25);
  const auto batches = wide_batches(sizes);
  const Rows all = rows_of(batches);
  const auto src = path("many.arrow");
  write_ipc(src, wide_schema(), batches);
  {
    const auto ds = open_ok(src);
    ASSERT_NE(ds, nullptr);
    ipc_full_load_job(*ds)();
    ASSERT_TRUE(ds->store->is_done());
    ASSERT_FALSE(ds->store->has_error()) << *ds->store->error_text();
    const auto snap = ds->store->snapshot();
    ASSERT_TRUE(snap.ok());
    ASSERT_EQ(snap->batches.size(), sizes.size());
    for (size_t i = 0; i < sizes.size(); ++i) EXPECT_EQ(snap->row_offsets[i], 25 * i);
    EXPECT_EQ(rows_of(snap->batches), all);
  }
  const std::string good = read_bytes(src);
  const auto rb = *footer_info(good).record_batches;
  std::string bytes = good;
  // The later block is damaged too, so a load that took the first verdict to arrive might report
  // block 30. Block 9 must win whatever the timing.
  for (const size_t block : {size_t{30}, size_t{9}}) {
    // String offsets running backwards.
    put_le<int32_t>(bytes, batch_fields(good, rb[block]).buffer_at(bytes, 5) + 4 * 10, 0);
  }
  const auto p = path("damaged.arrow");
  write_bytes(p, bytes);
  const auto ds = open_ok(p);
  ASSERT_NE(ds, nullptr);
  ipc_full_load_job(*ds)();
  ASSERT_TRUE(ds->store->is_done());
  const std::string error = ds->store->error_text().value_or("<none>");
  EXPECT_EQ(error.rfind("ipc batch decode: record batch block 9: invalid data: ", 0), 0u) << error;
  // Blocks 0 to 8 come before the damaged one: 9 × 25 = 225 rows. Good blocks behind it are not
  // added, so the store holds an unbroken run from row 0.
  EXPECT_EQ(ds->store->loaded_rows(), 9u * 25u);
  const auto snap = ds->store->snapshot();
  ASSERT_TRUE(snap.ok());
  EXPECT_EQ(rows_of(snap->batches), window(all, 0, 225, 0, 4));
}

// While a tile is in flight the full load decodes and checks nothing; once
// the tile ends it goes on and completes. (The wait's limit is an hour
// here, so nothing but the tile's end lets it go on.)
TEST_F(IpcReaderTest, FullLoadGivesWayWhileATileIsInFlight) {
  set_tile_yield_limit(std::chrono::hours(1));
  const auto p = path("wide.arrow");
  const auto batches = wide_batches(kSizes);
  write_ipc(p, wide_schema(), batches);
  const auto ds = open_ok(p);
  ASSERT_NE(ds, nullptr);
  // The guard exists before the loader starts, so the load cannot slip in a block first. It is
  // held by a pointer because the test has to end it at a chosen moment, before the scope closes.
  auto tile = std::make_unique<TileInFlight>();
  std::thread loader(ipc_full_load_job(*ds));
  // Bounds the wait: if the load does not give way, the test fails after a minute instead of
  // hanging.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (threads_yielding_to_tiles() == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // These checks must stay non-fatal. An ASSERT would return while the thread is still joinable,
  // and destroying such a std::thread ends the process.
  EXPECT_GE(threads_yielding_to_tiles(), 1u);
  EXPECT_EQ(ds->store->loaded_rows(), 0u);
  EXPECT_FALSE(ds->store->is_done());
  // The tile must end before the join; in the other order the join would wait for the loader's
  // one-hour limit.
  tile.reset();
  loader.join();
  EXPECT_TRUE(ds->store->is_done());
  EXPECT_FALSE(ds->store->has_error());
  EXPECT_EQ(ds->store->loaded_rows(), 377u);
  const auto snap = ds->store->snapshot();
  ASSERT_TRUE(snap.ok());
  EXPECT_EQ(rows_of(snap->batches), rows_of(batches));
}

// An endless tile slows the load down but never stops it.
TEST_F(IpcReaderTest, AnEndlessTileSlowsTheFullLoadButNeverStopsIt) {
  set_tile_yield_limit(std::chrono::milliseconds(1));
  // Lives until the end of the test, so the whole load runs with a tile in flight and can progress
  // only by letting the 1 ms limit run out.
  const TileInFlight endless;
  const auto p = path("wide.arrow");
  write_ipc(p, wide_schema(), wide_batches(kSizes));
  const auto ds = open_ok(p);
  ASSERT_NE(ds, nullptr);
  ipc_full_load_job(*ds)();
  EXPECT_TRUE(ds->store->is_done());
  EXPECT_FALSE(ds->store->has_error());
  EXPECT_EQ(ds->store->loaded_rows(), 377u);
}

// ------------------------------------------------------------ cancellation

TEST_F(IpcReaderTest, ReleasingTheDatasetCancelsItsLoad) {
  const auto p = path("wide.arrow");
  write_ipc(p, wide_schema(), wide_batches(kSizes));
  auto ds = open_ok(p);
  ASSERT_NE(ds, nullptr);
  const auto job = ipc_full_load_job(*ds);
  // Holding the store on its own keeps it readable after the dataset is gone without keeping the
  // dataset alive.
  const auto store = ds->store;
  const std::weak_ptr<IpcDataset> weak = ds;
  ds.reset();
  EXPECT_TRUE(weak.expired());  // the job holds the fields, not the dataset
  job();
  // The job starts after the release and finds its load cancelled, so it adds no rows and does not
  // report an end.
  EXPECT_FALSE(store->is_done());
  EXPECT_EQ(store->loaded_rows(), 0u);
}

TEST_F(IpcReaderTest, CancelledLoadStopsWithoutMarkingDone) {
  const auto p = path("wide.arrow");
  write_ipc(p, wide_schema(), wide_batches(kSizes));
  const auto ds = open_ok(p);
  ASSERT_NE(ds, nullptr);
  cancel(ds->cancel);
  materialize_ipc(ds->store, ds->buffer, ds->schema, ds->blocks, ds->version, ds->cancel);
  // Cancellation differs from failure: a failed load marks the store as done and sets an error
  // text, while a cancelled one does neither.
  EXPECT_FALSE(ds->store->is_done());
  EXPECT_FALSE(ds->store->has_error());
  EXPECT_EQ(ds->store->loaded_rows(), 0u);
  // Tiles keep coming from the file.
  const auto tile = fetch_ipc_tile(*ds, {0, 10, 0, 4, kAnyCell});
  ASSERT_TRUE(tile.ok());
  EXPECT_EQ(tile->batch->num_rows(), 10);
}

TEST_F(IpcReaderTest, TilesWhileTheFullLoadRuns) {
  const auto p = path("wide.arrow");
  const auto batches = wide_batches(kSizes);
  write_ipc(p, wide_schema(), batches, Codec::Lz4);
  const auto ds = open_ok(p);
  ASSERT_NE(ds, nullptr);
  const Rows all = rows_of(batches);
  std::thread loader(ipc_full_load_job(*ds));
  // Tiles of 40 rows at a step of 29 overlap by 11, so block borders fall at changing places in
  // them. There are 13 tiles; the last starts at row 348 and is cut at 377.
  for (uint64_t start = 0; start < 377; start += 29) {
    const auto tile = fetch_ipc_tile(*ds, {start, 40, 0, 4, kAnyCell});
    ASSERT_TRUE(tile.ok()) << tile.error().chain();
    EXPECT_EQ(rows_of(*tile->batch), window(all, start, std::min<size_t>(start + 40, 377), 0, 4));
  }
  loader.join();
  EXPECT_TRUE(ds->store->is_done());
  EXPECT_EQ(ds->store->loaded_rows(), 377u);
}

// ------------------------------------------------ the format handling alone

TEST(IpcFormatTest, FooterLengthReader) {
  // Builds exactly the ten bytes that the length reader takes: four of length and six of magic.
  const auto trailer = [](int32_t len, const char* magic) {
    std::string b(4, '\0');
    put_le<int32_t>(b, 0, len);
    return b + magic;
  };
  struct Case {
    std::string bytes;
    std::optional<uint32_t> length;
  };
  // The function judges the trailer alone. A length of 0 or INT32_MAX passes here, because whether
  // it fits the file is decided where the file size is known. The magic is compared with its case.
  const Case cases[] = {
      {trailer(0, "ARROW1"), 0u},
      {trailer(1234, "ARROW1"), 1234u},
      {trailer(INT32_MAX, "ARROW1"), static_cast<uint32_t>(INT32_MAX)},
      {trailer(-1, "ARROW1"), std::nullopt},
      {trailer(16, "ARROW2"), std::nullopt},
      {trailer(16, "arrow1"), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes.substr(4));
    const auto got = ipc_format::read_footer_length(reinterpret_cast<const uint8_t*>(c.bytes.data()));
    // Must be fatal: reading the value of a failed result in the lines below would not be valid.
    ASSERT_EQ(got.ok(), c.length.has_value());
    if (c.length) {
      EXPECT_EQ(*got, *c.length);
    }
  }
}

TEST(IpcFormatTest, VerifierRejectsShortAndGarbageBuffers) {
  // An empty buffer, one too short for a table, offsets with all bits set, and zeros, where the
  // root offset points at itself.
  const std::string cases[] = {std::string(), std::string(7, '\0'), std::string(64, '\xFF'),
                               std::string(64, '\0')};
  for (const std::string& bytes : cases) {
    // The extra word gives even the empty case a real, aligned address, so the verifiers are
    // tested on the length and not on a null pointer.
    std::vector<uint64_t> aligned(bytes.size() / 8 + 1);
    std::memcpy(aligned.data(), bytes.data(), bytes.size());
    const auto* data = reinterpret_cast<const uint8_t*>(aligned.data());
    EXPECT_FALSE(ipc_format::verify_footer(data, bytes.size()).ok());
    EXPECT_FALSE(ipc_format::verify_message(data, bytes.size()).ok());
  }
}

// ----------------------------------------------------------------- budget
// Each of these sets the process budget first; ctest runs every case in a
// process of its own.

TEST_F(IpcReaderTest, FullLoadRefusesAFileAboveHalfTheBudget) {
  if (!use_budget("1073741824", 1073741824)) {
    GTEST_SKIP() << "budget already fixed in this process";
  }
  // 600,000,000 bytes: the blocks of a small file, a hole, then its footer.
  const auto src = path("src.arrow");
  write_ipc(src, int_schema(), {int_batch(int_schema(), 0, 50), int_batch(int_schema(), 50, 50)});
  const std::string good = read_bytes(src);
  const FooterAt f = footer_at(good);
  const auto p = path("big.arrow");
  {
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // Half the budget is 536,870,912 bytes, so this size lies above half but below the whole. The
    // refusal therefore shows that the limit is the half.
    const uint64_t size = 600'000'000;
    const std::string tail = good.substr(f.start);
    // The blocks keep their positions at the front and the footer with its trailer goes to the
    // very end. The gap between is not written and reads as zeros, so the file has its full size
    // without taking the space. No block points into the gap.
    ASSERT_EQ(::pwrite(fd, good.data(), f.start, 0), static_cast<ssize_t>(f.start));
    ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(size - tail.size())),
              static_cast<ssize_t>(tail.size()));
    ::close(fd);
    ASSERT_EQ(fs::file_size(p), size);
  }
  const auto ds = open_ok(p);
  ASSERT_NE(ds, nullptr);
  EXPECT_EQ(ds->total_rows, 100u);
  ipc_full_load_job(*ds)();
  EXPECT_TRUE(ds->store->is_done());
  // 600,000,000 / 1,048,576 is 572.2, shown without its fraction.
  EXPECT_EQ(ds->store->error_text(), "IPC file too large to materialize (572MB file, 1024MB budget)");
  EXPECT_EQ(ds->store->loaded_rows(), 0u);
  // Still served from the file.
  const auto tile = fetch_ipc_tile(*ds, {45, 10, 0, 1, kAnyCell});
  ASSERT_TRUE(tile.ok()) << tile.error().chain();
  // One batch of rows 0 to 99 stands for the two batches of 50 in the file, since the comparison
  // is by rows.
  EXPECT_EQ(rows_of(*tile->batch), window(rows_of({int_batch(int_schema(), 0, 100)}), 45, 55, 0, 1));
}

TEST_F(IpcReaderTest, FullLoadHoldsDecodedBatchesToTheBudget) {
  // 8 MiB budget. The LZ4 file is far below half of it, but its batches
  // decode to 16 MiB of zeros: the load stops before passing 4 MiB.
  if (!use_budget("8388608", 8388608)) {
    GTEST_SKIP() << "budget already fixed in this process";
  }
  const auto p = path("zeros.arrow");
  std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
  // Each batch decodes to 65,536 × 8 = 524,288 bytes. At most eight of the 32 fit into 4 MiB, so
  // the load has to stop partway.
  for (int i = 0; i < 32; ++i) batches.push_back(int_batch(int_schema(), 0, 65'536, /*zeros=*/true));
  write_ipc(p, int_schema(), batches, Codec::Lz4);
  // Makes sure that the check on the file size lets this file through, so the refusal below comes
  // from the decoded size.
  ASSERT_LT(2 * fs::file_size(p), 8388608u);
  const auto ds = open_ok(p);
  ASSERT_NE(ds, nullptr);
  ipc_full_load_job(*ds)();
  EXPECT_TRUE(ds->store->is_done());
  EXPECT_EQ(ds->store->error_text(), "IPC file too large to materialize (4MB decoded, 8MB budget)");
  const auto snap = ds->store->snapshot();
  ASSERT_TRUE(snap.ok());
  uint64_t held = 0;
  // What was loaded before the stop stays in the store. It has to be more than nothing, at most
  // half the budget, and fewer rows than the file has.
  for (const auto& b : snap->batches) held += batch_memory_size(*b);
  EXPECT_LE(2 * held, 8388608u);
  EXPECT_GT(held, 0u);
  EXPECT_LT(ds->store->loaded_rows(), ds->total_rows);

  // The same data uncompressed is refused up front by the file size.
  const auto plain = path("zeros-plain.arrow");
  write_ipc(plain, int_schema(), batches);
  const auto ds2 = open_ok(plain);
  ASSERT_NE(ds2, nullptr);
  ipc_full_load_job(*ds2)();
  EXPECT_EQ(ds2->store->error_text().value_or("").rfind("IPC file too large to materialize (16MB file", 0), 0u);
  EXPECT_EQ(ds2->store->loaded_rows(), 0u);
}

TEST_F(IpcReaderTest, TilesHoldDeclaredDecompressedSizesToTheBudget) {
  // 8 MiB budget. One LZ4 block of 2 Mi rows of zeros: the int64 column
  // declares 16 MiB once decompressed, the int8 column 2 MiB; the file
  // itself is a few KB.
  if (!use_budget("8388608", 8388608)) {
    GTEST_SKIP() << "budget already fixed in this process";
  }
  const auto schema = arrow::schema({arrow::field("big", arrow::int64()), arrow::field("small", arrow::int8())});
  // 2^21 rows are 2,097,152 bytes as int8 and 16,777,216 as int64, together the 18,874,368 of the
  // last case. Only the small column fits the budget of 8,388,608.
  constexpr int64_t kRows = int64_t{1} << 21;
  arrow::Int64Builder big;
  arrow::Int8Builder small;
  ARROW_OK(big.AppendEmptyValues(kRows));
  ARROW_OK(small.AppendEmptyValues(kRows));
  const auto batch = arrow::RecordBatch::Make(schema, kRows, {big.Finish().ValueOrDie(), small.Finish().ValueOrDie()});
  const auto p = path("zeros.arrow");
  write_ipc(p, schema, {batch}, Codec::Lz4);
  // Rules out the file's own size as the reason for a refusal; the limit has to act on what the
  // buffers declare.
  ASSERT_LT(fs::file_size(p), 1u << 20);
  const auto ds = open_ok(p);
  ASSERT_NE(ds, nullptr);

  struct Case {
    uint64_t col_start, col_count;
    const char* error;  // null: the tile is served
  };
  const Case cases[] = {
      {1, 1, nullptr},
      {0, 1,
       "record batch block 0: its compressed buffers declare 16777216 bytes once decompressed (16777216 with the "
       "blocks decoded before it), above the 8388608 bytes that the materialisation budget allows"},
      {0, 2,
       "record batch block 0: its compressed buffers declare 18874368 bytes once decompressed (18874368 with the "
       "blocks decoded before it), above the 8388608 bytes that the materialisation budget allows"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.col_start * 10 + c.col_count);
    // Just 96 rows are requested, but a compressed buffer can only be decompressed whole, so the
    // declared size of the entire column counts.
    const auto tile = fetch_ipc_tile(*ds, {100, 96, c.col_start, c.col_count, kAnyCell});
    if (c.error == nullptr) {
      ASSERT_TRUE(tile.ok()) << tile.error().message();
      EXPECT_EQ(tile->batch->num_rows(), 96);
    } else {
      ASSERT_FALSE(tile.ok());
      EXPECT_EQ(tile.error().message(), c.error);
    }
  }
  // The full load holds what it decompresses to half the budget.
  ipc_full_load_job(*ds)();
  // A tile may use the whole budget, the full load half of it, 4 MiB. The single block declares
  // more than that, so it is refused before anything was decoded and the text says 0MB.
  EXPECT_EQ(ds->store->error_text(), "IPC file too large to materialize (0MB decoded, 8MB budget)");
  EXPECT_EQ(ds->store->loaded_rows(), 0u);
}

TEST_F(IpcReaderTest, DeclaredSizesAreCheckedBeforeDecompressing) {
  // Small LZ4 files whose buffers then declare 1.5 GiB of uncompressed
  // data: refused before any allocation, with the block named.
  if (!use_budget("8388608", 8388608)) {
    GTEST_SKIP() << "budget already fixed in this process";
  }
  // 3 × 2^29 is 1,610,612,736 bytes, the 1.5 GiB named above.
  constexpr int64_t kDeclared = int64_t{3} << 29;
  struct Case {
    const char* name;
    bool dictionary;  // patch the first dictionary block, else the first record batch
    const char* block;
    const char* load_error;
  };
  const Case cases[] = {
      {"record batch", false, "record batch block 0", "IPC file too large to materialize (0MB decoded, 8MB budget)"},
      {"dictionary", true, "dictionary block 0",
       "IPC file too large to materialize (dictionaries above 4MB decompressed, 8MB budget)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto src = path("src.arrow");
    write_ipc(src, wide_schema(), wide_batches({40, 60}), Codec::Lz4);
    std::string bytes = read_bytes(src);
    const auto info = footer_info(bytes);
    const auto block = c.dictionary ? info.dictionaries[0] : (*info.record_batches)[0];
    // The data buffer: of the "i" column, or of the dictionary's strings.
    const BatchFields f = batch_fields(bytes, block, c.dictionary);
    // Buffers are counted from the validity bitmap. Column i has its values in buffer 1; the
    // dictionary's strings have offsets in 1 and their data in 2.
    const size_t at = f.buffer_at(bytes, c.dictionary ? 2 : 1);
    // A compressed buffer begins with its uncompressed size as a 64-bit value, and -1 there marks
    // one stored as it is. A positive value shows that the patch hits a real size field.
    ASSERT_GT(get_le<int64_t>(bytes, at), 0);  // compressed, with its size
    put_le<int64_t>(bytes, at, kDeclared);
    const auto p = path("declared.arrow");
    write_bytes(p, bytes);
    const auto ds = open_ok(p);
    ASSERT_NE(ds, nullptr);
    const auto tile = fetch_ipc_tile(*ds, {0, 96, 0, 4, kAnyCell});
    ASSERT_FALSE(tile.ok());
    // The patched buffer and the block's other buffers.
    const std::string& error = tile.error().message();
    const std::string head = std::string(c.block) + ": its compressed buffers declare ";
    // Fatal, because the next check parses the number that follows this prefix and would throw on
    // a different text.
    ASSERT_EQ(error.rfind(head, 0), 0u) << error;
    // The sum has to exceed the patched size, since the block's other buffers are counted with it.
    // Parsing stops at the space behind the number.
    EXPECT_GT(std::stoll(error.substr(head.size())), kDeclared) << error;
    EXPECT_NE(error.find("above the 8388608 bytes that the materialisation budget allows"), std::string::npos) << error;
    // Only the buffers a tile decodes count: without column "i", the
    // record batch serves the other three.
    const auto others = fetch_ipc_tile(*ds, {0, 40, 1, 3, kAnyCell});
    // Columns 1 to 3 include k, so the patched dictionary is still needed and its case fails. In
    // the record-batch case the patched buffer belongs to column 0, which is not read.
    EXPECT_EQ(others.ok(), !c.dictionary) << (others.ok() ? "" : others.error().message());
    ipc_full_load_job(*ds)();
    EXPECT_EQ(ds->store->error_text(), c.load_error);
    EXPECT_EQ(ds->store->loaded_rows(), 0u);
  }
}

// A schema whose type parameters Arrow refuses (a fixed-size list of a
// negative size) fails the open by column instead of serving columns that
// no batch can fill.
TEST_F(IpcReaderTest, SchemaTypesThatArrowRefusesFailTheOpen) {
  // A list size that is easy to find in the bytes. The file is first written with this valid size
  // and then patched to the negative one that the test needs.
  constexpr int32_t kMarker = 7777;
  const auto schema = arrow::schema({arrow::field("id", arrow::int64()),
                                     arrow::field("pairs", arrow::fixed_size_list(arrow::int16(), kMarker))});
  const auto p = path("negative.arrow");
  write_ipc(p, schema, {});
  std::string bytes = read_bytes(p);
  size_t patched = 0;
  // Steps by single bytes and patches every match, because the schema is stored twice, in the
  // leading schema message and in the footer. The replacement has the same width, so no offset
  // moves.
  for (size_t at = 0; at + 4 <= bytes.size(); ++at) {
    if (get_le<int32_t>(bytes, at) == kMarker) {
      put_le<int32_t>(bytes, at, -56);
      ++patched;
    }
  }
  ASSERT_GE(patched, 1u);
  write_bytes(p, bytes);
  const auto ds = open_ipc_dataset(p);
  ASSERT_FALSE(ds.ok());
  // The column is named by index and name. The text is searched for anywhere in the message, as
  // other parts may surround it.
  EXPECT_NE(ds.error().message().find("ipc schema: column 1 (pairs)"), std::string::npos) << ds.error().message();
}

}  // namespace
}  // namespace zelk
