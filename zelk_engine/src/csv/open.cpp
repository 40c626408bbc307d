// The CSV open: dialect, schema, row-count estimate and a preview of the
// first rows in the row store before the open returns; then the row index
// and the background load on their own threads.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include <arrow/buffer.h>
#include <arrow/io/compressed.h>
#include <arrow/io/file.h>
#include <arrow/util/compression.h>
#include <fmt/format.h>

#include "cache/cache.h"
#include "csv/cache_writer.h"
#include "csv/dialect.h"
#include "csv/reader.h"
#include "csv/scan.h"
#include "store/materialize.h"
#include "types/batch.h"
#include "util/mmap.h"
#include "util/thread.h"
#include "zelk/text.h"
#include "zelk/utf8.h"

namespace zelk {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kMaxPreviewBatchRows = 65536;
constexpr uint64_t kGzipSampleBytes = 32768;
// A first row longer than this ends the gzip sample where it stands.
constexpr uint64_t kGzipSampleMaxBytes = 16u << 20;

void log_text(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stderr); }

std::string latin1_or_parser_error(std::string_view file, uint8_t bom_len, const std::string& parser_text) {
  if (bom_len < file.size()) {
    const std::string_view window = file.substr(bom_len, kCsvSampleBytes);
    if (!is_valid_utf8(window)) {
      return "CSV appears to use Latin-1/Windows-1252 encoding. Please convert to UTF-8 (e.g., iconv -f "
             "WINDOWS-1252 -t UTF-8). Original error: " +
             parser_text;
    }
  }
  return parser_text;
}

// The parser reads text that is not UTF-8 as bytes; in a text file that is
// an encoding to convert, not data to show as bytes.
std::optional<int> first_binary_column(const arrow::Schema& schema) {
  for (int i = 0; i < schema.num_fields(); ++i) {
    if (schema.field(i)->type()->id() == arrow::Type::BINARY) return i;
  }
  return std::nullopt;
}

std::string invalid_utf8_text(int column) {
  return "CSV conversion error: column " + std::to_string(column + 1) + " holds invalid UTF-8 data";
}

void start_ipc_cache_writer(const fs::path& path, const std::shared_ptr<CsvDataset>& ds) {
  const std::string key = source_cache_key(path);
  auto cache = csv_ipc_cache_path(path, key);
  if (!cache.ok()) return;
  std::error_code ec;
  const bool exists = fs::exists(*cache, ec) && !ec;
  if (exists && cache_meta_valid(path, *cache)) return;
  spawn_background([path, state = ds->background, store = ds->store, schema = ds->schema] {
    write_ipc_cache_background(path, state, store, schema);
  });
}

void set_diagnostics(CsvBackgroundState& state, const CsvOpenDiagnostics& d) {
  std::lock_guard<std::mutex> g(state.diagnostics_mu);
  state.diagnostics = d;
}

double elapsed_ms(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

uint64_t avg_kb_per_row(uint64_t body_len, uint64_t rows) { return rows == 0 ? 0 : body_len / rows / 1024; }

void settle_row_index(CsvBackgroundState& state) { state.row_index_settled.store(true, std::memory_order_release); }

// Builds the row index of the body and publishes it; `sync` only names the
// route in the log line. A plain index that a quote past the probe's window
// may have made wrong is checked on a background thread.
void build_and_publish_index(const std::shared_ptr<CsvDataset>& ds, bool quote_aware, bool sync) {
  const auto start = std::chrono::steady_clock::now();
  const std::string_view body = ds->body.view();
  const char delimiter = ds->format.delimiter;
  RowIndex index;
  index.format = ds->format;
  index.format.header = false;
  index.body = ds->body;
  index.quote_aware = quote_aware;
  std::optional<uint64_t> last_quote;
  if (quote_aware) {
    index.offsets = build_csv_row_index_quoted(body, first_data_row(body, ds->format.header, quoted_rows(delimiter)),
                                               delimiter);
  } else {
    PlainRowIndex plain = build_csv_row_index_noting_quotes(body, first_data_row(body, ds->format.header, kPlainRows));
    index.offsets = std::move(plain.offsets);
    last_quote = plain.last_quote;
  }
  index.rows = index.offsets.empty() ? 0 : index.offsets.size() - 1;
  if (quote_aware && index.rows == 0) {
    settle_row_index(*ds->background);
    return;
  }
  log_text(fmt::format("[csv-index] built row index: {} rows, {} offsets in {:.1f}ms ({}{}, avg {}KB/row)\n",
                       index.rows, index.offsets.size(), elapsed_ms(start), quote_aware ? "quote-aware" : "parallel",
                       sync ? ", sync" : "", avg_kb_per_row(body.size(), index.rows)));
  ds->store->set_total_rows(sync ? std::max<uint64_t>(index.rows, 1) : index.rows);
  if (ds->oversized) ds->store->mark_done();
  const uint64_t generation = publish_csv_row_index(*ds->row_index_slot, std::move(index), ds->oversized);
  // The probe read the first 16 MiB: a shorter body, or one with no quote
  // at all, has no quoted terminator that the plain index missed.
  if (generation == 0 || !last_quote || body.size() <= kCsvQuoteProbeBytes) {
    settle_row_index(*ds->background);
    return;
  }
  PlainIndexCheck check;
  check.body = ds->body;
  check.format = ds->format;
  check.slot = ds->row_index_slot;
  check.store = ds->store;
  check.state = ds->background;
  check.oversized = ds->oversized;
  check.generation = generation;
  check.last_quote = *last_quote;
  spawn_background([check = std::move(check)] { check_plain_csv_row_index(check); });
}

CsvLoadInputs load_inputs(const std::shared_ptr<CsvDataset>& ds, uint64_t data_start, uint64_t file_length) {
  CsvLoadInputs in;
  in.store = ds->store;
  in.state = ds->background;
  in.path = ds->path;
  in.schema = ds->schema;
  in.format = ds->format;
  in.body = ds->body;
  in.data_start = data_start;
  in.file_length = file_length;
  return in;
}

}  // namespace

bool CsvDataset::file_changed() const { return body.mapping && body.mapping->changed(); }

void check_plain_csv_row_index(const PlainIndexCheck& check) {
  struct Settle {
    CsvBackgroundState& state;
    ~Settle() { settle_row_index(state); }
  } settle{*check.state};
  const std::string_view body = check.body.view();
  const char delimiter = check.format.delimiter;
  // The probe found no record terminator inside a quoted field in its
  // window: the plain rows are right unless a quote lies past the window or
  // a quoted field is still open at its end.
  const uint64_t window = std::min<uint64_t>(body.size(), kCsvQuoteProbeBytes);
  if (check.last_quote < window && ends_outside_quotes(body, 0, window, delimiter)) return;
  if (check.state->is_cancelled()) return;
  const uint64_t first = first_data_row(body, check.format.header, quoted_rows(delimiter));
  auto offsets = build_csv_row_index_quoted(body, first, delimiter, &check.state->cancelled);
  if (!offsets || check.state->is_cancelled()) return;
  {
    auto slot = check.slot->read();
    if (!slot->has_value() || (*slot)->generation != check.generation || (*slot)->offsets == *offsets) return;
  }
  RowIndex fresh;
  fresh.format = check.format;
  fresh.format.header = false;
  fresh.body = check.body;
  fresh.quote_aware = true;
  fresh.rows = offsets->empty() ? 0 : offsets->size() - 1;
  fresh.offsets = std::move(*offsets);
  const uint64_t rows = fresh.rows;
  if (!replace_csv_row_index(*check.slot, check.generation, std::move(fresh))) return;
  log_text(fmt::format(
      "[csv-index] rebuilt quote-aware row index: {} rows (line feeds inside quotes past the first 16 MiB)\n", rows));
  store_total_after_index_change(*check.store, check.oversized, rows);
}

Result<std::shared_ptr<CsvDataset>> open_csv_dataset(const fs::path& path, bool write_ipc_cache,
                                                     bool allow_parallel_parse) {
  if (auto ext = path_extension_raw(path); ext && ascii_lowercase(*ext) == "gz") {
    return open_csv_streaming(path, write_ipc_cache);
  }
  ZELK_TRY_ASSIGN(std::shared_ptr<arrow::Buffer> file_buffer, map_file_buffer(path));
  const MappedBytes* mapping = mapping_of(*file_buffer);
  const std::string_view file(reinterpret_cast<const char*>(file_buffer->data()),
                              static_cast<size_t>(file_buffer->size()));
  const uint64_t file_length = file.size();

  const CsvDialect dialect = detect_csv_dialect_mapped(file, path);
  auto ds = std::make_shared<CsvDataset>();
  ds->path = path;
  ds->format.delimiter = dialect.delimiter;
  ds->format.header = dialect.has_header;
  ds->body.buffer = arrow::SliceBuffer(file_buffer, static_cast<int64_t>(dialect.data_start));
  if (mapping != nullptr) {
    // The body's slice keeps the mapping alive; the handle only asks it
    // whether the file changed.
    ds->body.mapping = std::shared_ptr<const MappedBytes>(file_buffer, mapping);
  }
  const std::string_view body = ds->body.view();

  // Rows can be found by line feeds alone unless the head holds a record
  // terminator inside a quoted field; the parser then tracks quotes when it
  // splits blocks.
  const bool quoted = csv_has_quoted_record_terminator(body, ds->format.delimiter);
  ds->format.quoted = quoted;
  const CsvRowRule rule = ds->format.row_rule();

  auto schema = infer_csv_schema(ds->body.buffer, ds->format);
  if (!schema.ok()) return Error(latin1_or_parser_error(file, dialect.bom_len, schema.error().message()));
  if (auto bad = first_binary_column(**schema)) {
    return Error(latin1_or_parser_error(file, dialect.bom_len, invalid_utf8_text(*bad)));
  }
  ds->schema = *schema;
  ds->columns = column_infos(*ds->schema);

  const uint64_t estimate = estimate_csv_rows(file);
  const uint64_t preview_rows = csv_preview_rows_setting();
  ds->store = RowStore::create(ds->schema, estimate);

  // The preview: the first P rows after the header (P + 1 rows without one,
  // the extra row standing in for the header line).
  const uint64_t preview_end = body.empty() ? 0 : offset_after_rows(body, 0, preview_rows + 1, rule);
  if (preview_end > 0 && ds->schema->num_fields() > 0) {
    const uint64_t data_row = std::min(first_data_row(body, ds->format.header, rule), preview_end);
    auto bytes = arrow::SliceBuffer(ds->body.buffer, static_cast<int64_t>(data_row),
                                    static_cast<int64_t>(preview_end - data_row));
    auto batches = parse_csv_buffer(bytes, body_read_spec(ds->format, ds->schema));
    if (!batches.ok()) return Error(latin1_or_parser_error(file, dialect.bom_len, batches.error().message()));
    for (const auto& b : *batches) {
      ZELK_TRY_ASSIGN(BatchPtr named, with_schema_names(b, ds->schema, {}));
      ds->store->push_batch_sized(named, batch_memory_size(*named));
    }
  }
  const uint64_t loaded = ds->store->loaded_rows();
  ds->store->set_total_rows(std::max(estimate, loaded));

  CsvOpenDiagnostics diag;
  diag.preview_rows_requested = preview_rows;
  diag.preview_rows_loaded = loaded;
  diag.preview_end_offset = quoted ? 0 : preview_end;
  diag.parallel_chunk_count = 0;
  diag.background_kind = preview_end < body.size() ? CsvBackgroundKind::Pending : CsvBackgroundKind::None;
  if (quoted) diag.quoted_newline = allow_parallel_parse ? std::optional<bool>(true) : std::nullopt;
  diag.preview_kind = quoted ? CsvPreviewKind::Streaming : CsvPreviewKind::Mmap;
  diag.parallel_allowed = allow_parallel_parse;
  diag.fell_back_to_sequential = false;
  set_diagnostics(*ds->background, diag);

  ds->oversized = file_length > materialize_budget_bytes() / 4;

  // The row index: built now for files up to the synchronous limit (a quoted
  // body always), else on its own thread.
  if (body.empty()) {
    settle_row_index(*ds->background);
  } else if (quoted || file_length <= csv_sync_row_index_max_bytes()) {
    build_and_publish_index(ds, quoted, true);
  } else {
    std::weak_ptr<CsvDataset> weak = ds;
    spawn_background([weak, state = ds->background] {
      if (state->is_cancelled()) return settle_row_index(*state);
      auto owner = weak.lock();
      if (!owner) return settle_row_index(*state);
      if (!owner->oversized && owner->store->is_done()) return settle_row_index(*state);
      build_and_publish_index(owner, false, false);
    });
  }

  CsvLoadInputs in = load_inputs(ds, dialect.data_start, file_length);
  if (!ds->oversized) {
    if (quoted) {
      spawn_background([in, preview_end, allow_parallel_parse] {
        load_csv_full_thread(in, preview_end, allow_parallel_parse);
      });
    } else {
      spawn_background([in, preview_end, allow_parallel_parse] {
        load_csv_background_thread(in, preview_end, allow_parallel_parse);
      });
    }
    if (write_ipc_cache) start_ipc_cache_writer(path, ds);
  }

  if (auto rows = csv_row_index_rows(*ds)) {
    ds->row_count.store(*rows, std::memory_order_release);
  } else {
    ds->row_count.store(ds->store->total_rows(), std::memory_order_release);
  }
  return ds;
}

// --- gzip input -----------------------------------------------------------------

Result<std::shared_ptr<arrow::io::InputStream>> open_gzip(const fs::path& path) {
  auto file = arrow::io::ReadableFile::Open(path.string());
  if (!file.ok()) return arrow_error(file.status());
  auto codec = arrow::util::Codec::Create(arrow::Compression::GZIP);
  if (!codec.ok()) return arrow_error(codec.status());
  auto stream = arrow::io::CompressedInputStream::Make(codec->get(), *file);
  if (!stream.ok()) return arrow_error(stream.status());
  // The codec must outlive the stream.
  struct Holder {
    std::unique_ptr<arrow::util::Codec> codec;
    std::shared_ptr<arrow::io::CompressedInputStream> stream;
  };
  auto holder = std::make_shared<Holder>(Holder{std::move(*codec), *stream});
  return std::shared_ptr<arrow::io::InputStream>(holder, holder->stream.get());
}

namespace {

// Just past the last record terminator outside quoted fields; 0 when none
// (or when only blank lines come before the last, unfinished row).
uint64_t last_row_boundary(std::string_view text, char delimiter) {
  if (text.empty()) return 0;
  const bool ends_with_terminator = text.back() == '\n' || text.back() == '\r';
  if (ends_with_terminator && ends_outside_quotes(text, 0, text.size(), delimiter)) return text.size();
  // The last row is unfinished: the boundary is its start.
  const CsvRowRule rule = quoted_rows(delimiter);
  const uint64_t rows = count_rows(text, 0, text.size(), rule);
  return rows <= 1 ? 0 : offset_after_rows(text, 0, rows - 1, rule);
}

}  // namespace

// The decompressed head of a gzip file: at least 32 KiB (or all of it),
// ending at a row boundary.
Result<std::string> read_gzip_sample(const fs::path& path) {
  ZELK_TRY_ASSIGN(auto stream, open_gzip(path));
  std::string sample;
  bool at_end = false;
  while (!at_end) {
    const uint64_t want = sample.size() < kGzipSampleBytes ? kGzipSampleBytes - sample.size() : kGzipSampleBytes;
    auto buf = stream->Read(static_cast<int64_t>(want));
    if (!buf.ok()) return arrow_error(buf.status());
    if ((*buf)->size() == 0) at_end = true;
    sample.append(reinterpret_cast<const char*>((*buf)->data()), static_cast<size_t>((*buf)->size()));
    if (at_end || sample.size() < kGzipSampleBytes) continue;
    // Cut after the last complete row, unless no row ends yet; quoted
    // fields are read with the delimiter the head shows.
    const uint64_t last = last_row_boundary(sample, detect_csv_dialect_sample(sample).delimiter);
    if (last > 0) {
      sample.resize(last);
      break;
    }
    if (sample.size() >= kGzipSampleMaxBytes) break;
  }
  return sample;
}

Result<std::shared_ptr<CsvDataset>> open_csv_streaming(const fs::path& path, bool write_ipc_cache) {
  ZELK_TRY_ASSIGN(std::string sample, read_gzip_sample(path));
  const CsvDialect dialect = detect_csv_dialect_sample(sample);
  const uint8_t bom = csv_bom_len_sample(sample);
  auto text = std::make_shared<arrow::Buffer>(std::move(sample));
  auto after_bom = arrow::SliceBuffer(text, bom);
  const std::string_view view(reinterpret_cast<const char*>(after_bom->data()), static_cast<size_t>(after_bom->size()));

  auto ds = std::make_shared<CsvDataset>();
  ds->path = path;
  ds->format.delimiter = dialect.delimiter;
  ds->format.header = dialect.has_header;
  ds->format.quoted = true;
  ZELK_TRY_ASSIGN(ds->schema, infer_csv_schema(after_bom, ds->format));
  if (auto bad = first_binary_column(*ds->schema)) {
    return Error(latin1_or_parser_error(
        std::string_view(reinterpret_cast<const char*>(text->data()), static_cast<size_t>(text->size())), bom,
        invalid_utf8_text(*bad)));
  }
  ds->columns = column_infos(*ds->schema);
  const uint64_t preview_rows = csv_preview_rows_setting();
  ds->store = RowStore::create(ds->schema, 0);

  const CsvRowRule rule = ds->format.row_rule();
  const uint64_t data_row = first_data_row(view, ds->format.header, rule);
  uint64_t loaded = 0;
  if (ds->schema->num_fields() > 0) {
    const uint64_t rows = std::min(preview_rows, kMaxPreviewBatchRows);
    const uint64_t end = offset_after_rows(view, data_row, rows, rule);
    auto bytes = arrow::SliceBuffer(after_bom, static_cast<int64_t>(data_row), static_cast<int64_t>(end - data_row));
    ZELK_TRY_ASSIGN(auto batches, parse_csv_buffer(bytes, body_read_spec(ds->format, ds->schema)));
    for (const auto& b : batches) {
      ZELK_TRY_ASSIGN(BatchPtr named, with_schema_names(b, ds->schema, {}));
      ds->store->push_batch_sized(named, batch_memory_size(*named));
    }
    loaded = ds->store->loaded_rows();
  }

  CsvOpenDiagnostics diag;
  diag.preview_rows_requested = preview_rows;
  diag.preview_rows_loaded = loaded;
  diag.background_kind = CsvBackgroundKind::Streaming;
  diag.preview_kind = CsvPreviewKind::Streaming;
  diag.parallel_allowed = false;
  set_diagnostics(*ds->background, diag);

  // The rows known so far are the preview's: the first screen shows them
  // while the rest of the text is decompressed.
  ds->store->set_total_rows(loaded);
  ds->row_count.store(loaded, std::memory_order_release);

  CsvLoadInputs in = load_inputs(ds, 0, 0);
  // The load skips the mark, the header and the preview's rows.
  const uint64_t skip_bytes = bom + data_row;
  spawn_background([in, skip_bytes, loaded] { materialize_csv_streaming(in, skip_bytes, loaded); });
  if (write_ipc_cache) start_ipc_cache_writer(path, ds);
  return ds;
}

}  // namespace zelk
