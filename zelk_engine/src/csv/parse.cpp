// The CSV parser behind every read: Arrow's streaming CSV reader over
// zero-copy slices of the mapping (or over a decompressing stream), with the
// file's one configuration. Rows with fewer fields than columns are read with
// the missing fields null; fields past the last column are dropped.
#include <algorithm>
#include <string>

#include <arrow/array.h>
#include <arrow/csv/api.h>
#include <arrow/io/memory.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>

#include "csv/dialect.h"
#include "csv/reader.h"
#include "csv/scan.h"
#include "types/batch.h"

namespace zelk {

namespace {

// Generated names of the columns while parsing: the file's own names may be
// empty or repeated, which a projection by name cannot tell apart.
std::string generated_name(size_t i) { return "f" + std::to_string(i); }

arrow::csv::ParseOptions parse_options(const CsvFormat& format) {
  auto p = arrow::csv::ParseOptions::Defaults();
  p.delimiter = format.delimiter;
  p.quoting = true;
  p.quote_char = '"';
  p.double_quote = true;
  p.escaping = false;
  p.newlines_in_values = format.quoted;
  p.ignore_empty_lines = true;
  p.pad_short_rows = true;
  p.ignore_extra_columns = true;
  return p;
}

struct Options {
  arrow::csv::ReadOptions read = arrow::csv::ReadOptions::Defaults();
  arrow::csv::ParseOptions parse;
  arrow::csv::ConvertOptions convert = arrow::csv::ConvertOptions::Defaults();
};

Options make_options(const CsvReadSpec& spec) {
  Options o;
  o.read.use_threads = false;
  o.read.block_size = std::max<int32_t>(spec.block_size, 1);
  o.parse = parse_options(spec.format);
  if (!spec.names.empty()) o.read.column_names = spec.names;
  if (spec.types) {
    for (int i = 0; i < spec.types->num_fields(); ++i) {
      const std::string name = spec.names.empty() ? spec.types->field(i)->name() : spec.names[static_cast<size_t>(i)];
      o.convert.column_types[name] = spec.types->field(i)->type();
    }
  }
  if (!spec.columns.empty()) {
    for (int c : spec.columns) {
      o.convert.include_columns.push_back(spec.names.empty() ? spec.types->field(c)->name()
                                                             : spec.names[static_cast<size_t>(c)]);
    }
  }
  return o;
}

bool has_rows_and_columns(const arrow::RecordBatch& b) { return b.num_rows() > 0 && b.num_columns() > 0; }

}  // namespace

struct CsvBatchStream::Impl {
  std::shared_ptr<arrow::csv::StreamingReader> reader;
  bool ended = false;
};

CsvBatchStream::CsvBatchStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CsvBatchStream::~CsvBatchStream() = default;

Result<std::unique_ptr<CsvBatchStream>> CsvBatchStream::over_stream(std::shared_ptr<arrow::io::InputStream> input,
                                                                   const CsvReadSpec& spec) {
  Options o = make_options(spec);
  auto reader = arrow::csv::StreamingReader::Make(arrow::io::default_io_context(), std::move(input), o.read,
                                                  o.parse, o.convert);
  if (!reader.ok()) {
    // An input with no rows at all is an empty read, not an error.
    if (reader.status().message().find("Empty CSV file") != std::string::npos) {
      auto impl = std::make_unique<Impl>();
      impl->ended = true;
      return std::unique_ptr<CsvBatchStream>(new CsvBatchStream(std::move(impl)));
    }
    return arrow_error(reader.status());
  }
  auto impl = std::make_unique<Impl>();
  impl->reader = *std::move(reader);
  return std::unique_ptr<CsvBatchStream>(new CsvBatchStream(std::move(impl)));
}

Result<std::unique_ptr<CsvBatchStream>> CsvBatchStream::over_buffer(const std::shared_ptr<arrow::Buffer>& bytes,
                                                                   const CsvReadSpec& spec) {
  // The parser drops a byte-order mark at the start of its input. Past the
  // file's own start those bytes are data (a row that begins with them):
  // a blank line in front keeps them, and the parser skips the blank line.
  if (bytes && bytes->size() >= 3 && bytes->data()[0] == 0xEF && bytes->data()[1] == 0xBB &&
      bytes->data()[2] == 0xBF) {
    std::string copy;
    copy.reserve(static_cast<size_t>(bytes->size()) + 1);
    copy.push_back('\n');
    copy.append(reinterpret_cast<const char*>(bytes->data()), static_cast<size_t>(bytes->size()));
    std::shared_ptr<arrow::Buffer> owned = arrow::Buffer::FromString(std::move(copy));
    return over_stream(std::make_shared<arrow::io::BufferReader>(std::move(owned)), spec);
  }
  return over_stream(std::make_shared<arrow::io::BufferReader>(bytes), spec);
}

Result<BatchPtr> CsvBatchStream::next() {
  while (!impl_->ended) {
    std::shared_ptr<arrow::RecordBatch> batch;
    auto st = impl_->reader->ReadNext(&batch);
    if (!st.ok()) {
      impl_->ended = true;
      return arrow_error(st);
    }
    if (!batch) {
      impl_->ended = true;
      break;
    }
    if (has_rows_and_columns(*batch)) return BatchPtr(std::move(batch));
  }
  return BatchPtr();
}

Result<std::vector<BatchPtr>> parse_csv_buffer(const std::shared_ptr<arrow::Buffer>& bytes, const CsvReadSpec& spec) {
  std::vector<BatchPtr> out;
  if (!bytes || bytes->size() == 0) return out;
  ZELK_TRY_ASSIGN(auto stream, CsvBatchStream::over_buffer(bytes, spec));
  for (;;) {
    ZELK_TRY_ASSIGN(BatchPtr b, stream->next());
    if (!b) break;
    out.push_back(std::move(b));
  }
  return out;
}

CsvReadSpec body_read_spec(const CsvFormat& format, const SchemaPtr& schema) {
  CsvReadSpec spec;
  spec.format = format;
  spec.format.header = false;
  spec.types = schema;
  spec.names.reserve(static_cast<size_t>(schema->num_fields()));
  for (int i = 0; i < schema->num_fields(); ++i) spec.names.push_back(generated_name(static_cast<size_t>(i)));
  return spec;
}

Result<BatchPtr> with_schema_names(const BatchPtr& batch, const SchemaPtr& schema, const std::vector<int>& columns) {
  arrow::FieldVector fields;
  if (columns.empty()) {
    fields = schema->fields();
  } else {
    for (int c : columns) fields.push_back(schema->field(c));
  }
  if (static_cast<int>(fields.size()) != batch->num_columns()) {
    return Error("CSV read returned " + std::to_string(batch->num_columns()) + " columns, expected " +
                 std::to_string(fields.size()));
  }
  // The parser's arrays carry the types asked for; only the names differ.
  for (size_t i = 0; i < fields.size(); ++i) {
    if (!batch->column(static_cast<int>(i))->type()->Equals(*fields[i]->type())) {
      return Error("CSV read returned column " + fields[i]->name() + " as " +
                   batch->column(static_cast<int>(i))->type()->ToString());
    }
  }
  return arrow::RecordBatch::Make(arrow::schema(std::move(fields)), batch->num_rows(), batch->columns());
}

Result<SchemaPtr> infer_csv_schema(const std::shared_ptr<arrow::Buffer>& bytes, const CsvFormat& format) {
  if (!bytes || bytes->size() == 0) return arrow::schema({});
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), static_cast<size_t>(bytes->size()));
  // The first 1,000 records after the header decide the types.
  const uint64_t end = offset_after_rows(text, 0, 1000 + (format.header ? 1 : 0), format.row_rule());
  auto head = arrow::SliceBuffer(bytes, 0, static_cast<int64_t>(end));

  CsvReadSpec spec;
  spec.format = format;
  spec.block_size = static_cast<int32_t>(std::min<uint64_t>(std::max<uint64_t>(end + 1, 1), 1u << 30));
  Options o = make_options(spec);
  if (!format.header) o.read.autogenerate_column_names = true;
  auto reader = arrow::csv::StreamingReader::Make(arrow::io::default_io_context(),
                                                  std::make_shared<arrow::io::BufferReader>(head), o.read, o.parse,
                                                  o.convert);
  if (!reader.ok()) {
    if (reader.status().message().find("Empty CSV file") != std::string::npos) return arrow::schema({});
    return arrow_error(reader.status());
  }
  // The reader decides the types from its first block; reading the batches
  // checks the rest of the sample against them.
  std::shared_ptr<arrow::RecordBatch> batch;
  for (;;) {
    auto st = (*reader)->ReadNext(&batch);
    if (!st.ok()) return arrow_error(st);
    if (!batch) break;
  }
  SchemaPtr inferred = (*reader)->schema();
  arrow::FieldVector fields;
  const auto generic = csv_generic_column_names(static_cast<size_t>(inferred->num_fields()));
  for (int i = 0; i < inferred->num_fields(); ++i) {
    auto type = inferred->field(i)->type();
    // A column with no value in the sample reads as text: later rows may
    // hold anything.
    if (type->id() == arrow::Type::NA) type = arrow::utf8();
    const std::string name = format.header ? inferred->field(i)->name() : generic[static_cast<size_t>(i)];
    fields.push_back(arrow::field(name, type, true));
  }
  return arrow::schema(std::move(fields));
}

}  // namespace zelk
