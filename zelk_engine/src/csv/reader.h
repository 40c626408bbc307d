// The CSV and TSV reader: the open (memory-mapped, or streaming for gzip
// input), the preview, the row index that serves any window of a file far
// larger than memory, and the background loads that fill the row store.
//
// Every read of one file uses the same parser configuration, decided once by
// the open from the file's head (csv/dialect.h), and the same row rule
// (csv/scan.h): blank lines are no rows anywhere, so a tile's rows, the full
// load's rows and the row count agree.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <arrow/buffer.h>
#include <arrow/csv/options.h>
#include <arrow/io/interfaces.h>

#include "csv/dialect.h"
#include "csv/scan.h"
#include "csv/state.h"
#include "store/row_store.h"
#include "util/sync.h"
#include "zelk/result.h"
#include "zelk/types.h"

namespace zelk {

class MappedBytes;

// The parser configuration of one file.
struct CsvFormat {
  char delimiter = ',';
  // Whether a read that starts at the body's start reads the header first.
  // Reads that start after the header (index, tiles, loads) never do.
  bool header = true;
  // Whether the body may hold line feeds inside quotes (the parser then finds
  // block ends with quote tracking).
  bool quoted = false;

  // How the scans find this format's rows (csv/scan.h).
  CsvRowRule row_rule() const { return CsvRowRule{quoted, delimiter}; }
};

// The file from the dialect's data_start to its end, as a slice of the
// mapping; every slice of it keeps the mapping alive.
struct CsvBody {
  std::shared_ptr<arrow::Buffer> buffer;  // null: no body (streaming input)
  std::shared_ptr<const MappedBytes> mapping;
  uint64_t size() const { return buffer ? static_cast<uint64_t>(buffer->size()) : 0; }
  std::string_view view() const {
    return buffer ? std::string_view(reinterpret_cast<const char*>(buffer->data()), buffer->size())
                  : std::string_view();
  }
  explicit operator bool() const { return buffer != nullptr; }
};

// Byte offsets (relative to the body) of the start of every indexed data row,
// then the body length as end entry.
struct RowIndex {
  std::vector<uint64_t> offsets;
  CsvFormat format;  // header false
  CsvBody body;
  uint64_t rows = 0;
  bool quote_aware = false;
  // Given when the index is stored in a slot, unique in the process: a
  // background job replaces the index it checked only while the slot still
  // holds that one.
  uint64_t generation = 0;
};

using RowIndexSlot = RwLock<std::optional<RowIndex>>;

struct CsvDataset {
  std::filesystem::path path;
  std::vector<ColumnInfo> columns;
  SchemaPtr schema;
  RowStorePtr store;
  std::shared_ptr<CsvBackgroundState> background = std::make_shared<CsvBackgroundState>();
  std::shared_ptr<RowIndexSlot> row_index_slot = std::make_shared<RowIndexSlot>();
  bool oversized = false;
  CsvFormat format;
  CsvBody body;  // null for gzip input and a failed memory-mapped preview
  // What the open reported: the index's rows or the estimate.
  std::atomic<uint64_t> row_count{0};
  // Unused by CSV (its load starts with the open); kept for the engine's
  // uniform dispatch.
  CancelFlag cancel = make_cancel_flag();
  std::shared_ptr<std::atomic<bool>> materialize_started = std::make_shared<std::atomic<bool>>(true);

  ~CsvDataset() {
    background->cancel();
    zelk::cancel(cancel);
  }
  // Whether the mapped file changed under the dataset.
  bool file_changed() const;
};

// --- the open ------------------------------------------------------------------

// Opens a CSV or TSV file; a ".gz" name goes to `open_csv_streaming`.
Result<std::shared_ptr<CsvDataset>> open_csv_dataset(const std::filesystem::path& path, bool write_ipc_cache,
                                                     bool allow_parallel_parse);
// Opens gzip-compressed CSV text (several members joined are one text).
Result<std::shared_ptr<CsvDataset>> open_csv_streaming(const std::filesystem::path& path, bool write_ipc_cache);

// --- row index and tiles -------------------------------------------------------

// Stores the index in the slot unless its rows are too wide (more than
// 32 KiB a row on average, unless `force`); answers the generation it was
// stored under (0: not stored).
uint64_t publish_csv_row_index(RowIndexSlot& slot, RowIndex index, bool force);
// Stores `fresh` in place of the index of `generation`, and answers true,
// while the slot still holds that index (not cleared, not replaced).
bool replace_csv_row_index(RowIndexSlot& slot, uint64_t generation, RowIndex fresh);
bool csv_row_index_ready(const CsvDataset& ds);
void clear_csv_row_index(RowIndexSlot& slot);
// Rows of the published index, if there is one.
std::optional<uint64_t> csv_row_index_rows(const CsvDataset& ds);
// After the published index was replaced by one of `rows` rows: the
// store's total follows it where the store does not hold the file's rows
// itself (an oversized file, or a load that ended with an error). A load
// that completed keeps its own count, the rows it holds.
void store_total_after_index_change(RowStore& store, bool oversized, uint64_t rows);

// A plain index counts on the open's probe, which reads the first 16 MiB: a
// quoted line feed past them shifts every later row. After publishing a
// plain index of a longer body that holds a quote, the open starts this
// check on a background thread. When a quote lies past the window, or the
// window ends inside a quoted field, it builds the quote-aware index (split
// over threads) and, when its offsets differ, puts it in place of the plain
// one (only while the slot still holds that one) and corrects the store's
// total with store_total_after_index_change. It stops when the dataset is
// released, and sets the state's row_index_settled when it ends.
struct PlainIndexCheck {
  CsvBody body;
  CsvFormat format;
  std::shared_ptr<RowIndexSlot> slot;
  RowStorePtr store;
  std::shared_ptr<CsvBackgroundState> state;
  bool oversized = false;
  uint64_t generation = 0;  // of the plain index
  uint64_t last_quote = 0;  // the body's last double quote
};
void check_plain_csv_row_index(const PlainIndexCheck& check);

// Reads one window of rows and columns through the index.
Result<Tile> fetch_csv_tile(const CsvDataset& ds, const TileRequest& req);

// --- parsing (csv/parse.cpp) ---------------------------------------------------

// Parser options for a read of `format`; `names` are the names the reader
// gives the columns (the header's are read by the parser itself when
// `format.header`), `types` the explicit column types (none: inferred).
struct CsvReadSpec {
  CsvFormat format;
  std::vector<std::string> names;  // empty: from the header (or generated)
  SchemaPtr types;                 // null: inferred
  std::vector<int> columns;        // empty: all
  int32_t block_size = 8 << 20;
};

// Parses bytes (zero-copy slice of a buffer) into batches, one a block.
Result<std::vector<BatchPtr>> parse_csv_buffer(const std::shared_ptr<arrow::Buffer>& bytes, const CsvReadSpec& spec);

// A stream of batches over a buffer or any input stream.
class CsvBatchStream {
 public:
  static Result<std::unique_ptr<CsvBatchStream>> over_buffer(const std::shared_ptr<arrow::Buffer>& bytes,
                                                            const CsvReadSpec& spec);
  static Result<std::unique_ptr<CsvBatchStream>> over_stream(std::shared_ptr<arrow::io::InputStream> input,
                                                            const CsvReadSpec& spec);
  ~CsvBatchStream();
  // Next batch; null at the end.
  Result<BatchPtr> next();

 private:
  struct Impl;
  explicit CsvBatchStream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The schema of the first 1,000 records of `bytes` (after the header when
// `format.header`): header names (or column_1 …), inferred types, columns
// of no value at all typed as text.
Result<SchemaPtr> infer_csv_schema(const std::shared_ptr<arrow::Buffer>& bytes, const CsvFormat& format);

// The read spec for every read after the header: generated names, the
// schema's types, header false.
CsvReadSpec body_read_spec(const CsvFormat& format, const SchemaPtr& schema);

// Renames a batch read with generated names to the schema's names (and
// fields), for the columns `columns` of `schema` (all when empty).
Result<BatchPtr> with_schema_names(const BatchPtr& batch, const SchemaPtr& schema, const std::vector<int>& columns);

// --- background loads (csv/load.cpp) -------------------------------------------

struct CsvLoadInputs {
  RowStorePtr store;
  std::shared_ptr<CsvBackgroundState> state;
  std::filesystem::path path;
  SchemaPtr schema;
  CsvFormat format;
  CsvBody body;
  uint64_t data_start = 0;
  uint64_t file_length = 0;
};

// After a memory-mapped preview that ended at `preview_end` of the body.
void load_csv_background_thread(CsvLoadInputs in, uint64_t preview_end, bool allow_parallel);
// After the preview of a body that holds line feeds inside quotes.
void load_csv_full_thread(CsvLoadInputs in, uint64_t preview_end, bool allow_parallel);
// How a parallel load cuts the body: chunks of about `chunk_bytes` (0: a
// size from the rest and the number of workers), parsed by `workers`
// threads (0: from the file size and the cores) in file order.
struct CsvChunkTuning {
  uint64_t chunk_bytes = 0;
  uint64_t workers = 0;
};
// Parallel chunk load of the body from `start`.
void load_csv_background(const CsvLoadInputs& in, uint64_t start, bool quoted, CsvChunkTuning tuning = {});
// Sequential load of the body from `start`.
void load_csv_sequential(const CsvLoadInputs& in, uint64_t start);
// gzip input: decompresses again from the start, skips `skip_bytes` of text
// (byte-order mark, blank lines and header) and then the `skip_rows` rows
// that the preview holds.
void materialize_csv_streaming(CsvLoadInputs in, uint64_t skip_bytes, uint64_t skip_rows);

// The decompressed text of a gzip file (members joined one after another).
Result<std::shared_ptr<arrow::io::InputStream>> open_gzip(const std::filesystem::path& path);
// Its head: at least 32 KiB (or all of it), cut after its last complete row.
Result<std::string> read_gzip_sample(const std::filesystem::path& path);

// The number of parsing threads of a parallel load of a file of
// `file_length` bytes with `parallelism` cores (0: unknown).
uint64_t csv_chunk_count(uint64_t file_length, uint64_t parallelism);

}  // namespace zelk
