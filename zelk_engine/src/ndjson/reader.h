// The newline-delimited JSON reader: one JSON object a line, its keys the
// columns. The open maps the file, infers the schema from the first 1,024
// lines, decodes a preview into the row store and estimates the row count;
// the row index (the byte offsets at which rows start, csv/reader.h's
// `RowIndex` over the whole file) is built during the open for files up to a
// configurable size, else on a background thread. Tiles are decoded from the
// mapping through the index; the full load decodes the file in chunks of
// 8,192 rows, in parallel and appended in file order, within the budget.
//
// Row rule (the index, the preview, tiles and the load share it): the first
// byte of the file that is not a space, TAB, LF, FF or CR starts a row, and so
// does every byte that follows a line feed and can begin a JSON value (`{`,
// `[`, `"`, `-`, a digit, `t`, `f`, `n`). A line that begins with anything
// else (blank, a space, a CR, a stray byte) belongs to the row before it, and
// a row is the first JSON value of its bytes (`decode_ndjson_rows`).
//
// Type rules: those of the Arrow JSON reader's inference (integers, doubles,
// booleans, text, lists, structs; a key never given a value is of type null),
// except that text which looks like a timestamp stays text: a file's later
// lines must decode with the schema of its first ones, and a column of dates
// with one free-text value among them would not.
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

#include "csv/reader.h"
#include "store/row_store.h"
#include "util/sync.h"
#include "zelk/result.h"
#include "zelk/types.h"

namespace zelk {

struct NdjsonDataset {
  std::filesystem::path path;
  std::vector<ColumnInfo> columns;
  SchemaPtr schema;
  RowStorePtr store;
  // Empty until the index is published; emptied again once the store holds
  // the whole file (never for an oversized file).
  std::shared_ptr<RowIndexSlot> row_index_slot = std::make_shared<RowIndexSlot>();
  CancelFlag cancel = make_cancel_flag();
  // The file's size is larger than the materialisation budget.
  bool oversized = false;
  std::shared_ptr<std::atomic<bool>> materialize_started = std::make_shared<std::atomic<bool>>(false);
  // The whole file, mapped.
  std::shared_ptr<arrow::Buffer> bytes;
  // The bytes the open's preview decoded into the store (its lines and
  // those joined to its last row): the full load appends the rows after them.
  uint64_t preview_end = 0;
  // What the open reported: the index's rows, or the estimate.
  std::atomic<uint64_t> row_count{0};

  ~NdjsonDataset() { zelk::cancel(cancel); }
  // Whether the mapped file changed under the dataset.
  bool file_changed() const;
};

// --- settings ------------------------------------------------------------------

// ZELK_NDJSON_PREVIEW_ROWS: 2,048 unless a valid unsigned decimal; 0 becomes 1.
uint64_t ndjson_preview_rows_setting();
// ZELK_NDJSON_SYNC_ROW_INDEX_MAX_BYTES: 536,870,912 unless a valid unsigned
// decimal.
uint64_t ndjson_sync_row_index_max_bytes_setting();

// --- decoding (ndjson/decode.cpp) ---------------------------------------------------

inline constexpr int64_t kNdjsonBatchRows = 8192;
inline constexpr uint64_t kNdjsonSampleLines = 1024;

// Whether a byte can begin a JSON value (and so a row after a line feed).
bool is_ndjson_row_start_byte(uint8_t b);
// Space, TAB, LF, FF or CR.
bool is_ndjson_blank_byte(uint8_t b);

// The offset just past the `lines`-th line feed of `bytes`; its length when
// it has fewer.
uint64_t ndjson_prefix_end(std::string_view bytes, uint64_t lines);

// The first row start (row rule) at or after `pos`, which is a line start;
// the length of `bytes` when there is none.
uint64_t ndjson_row_end(std::string_view bytes, uint64_t pos);

// The schema of the JSON objects in `bytes` (the sample), by the type rules
// above; the reader's text when a line is not a JSON object.
Result<SchemaPtr> infer_ndjson_schema(const std::shared_ptr<arrow::Buffer>& bytes);

// The JSON objects of `bytes` decoded with `schema` (keys it lacks are
// ignored, keys a line lacks are null), in batches of at most `batch_rows`
// rows, and no more than `max_rows` rows (0: all). Text that is not UTF-8 is
// an error, as is a value of another type than its column's.
//
// Flat schemas (int64, double, boolean, text and null columns) are decoded
// a line at a time by the fast decoder when every non-blank line is one object whose
// values fit their columns; anything else goes to the Arrow reader, whose
// result or error stands (ndjson/fast_decode.h).
Result<std::vector<BatchPtr>> decode_ndjson(const std::shared_ptr<arrow::Buffer>& bytes, const SchemaPtr& schema,
                                            int64_t batch_rows, uint64_t max_rows = 0);
// Rows `first` up to `last` of an index over `bytes` (`offsets` as in
// `RowIndex`), one row each: a row's first JSON value. The lines the row rule
// joins to a row are read with it but give no row of their own, so the
// preview, the full load and the tiles all count the rows the index counts.
Result<std::vector<BatchPtr>> decode_ndjson_rows(const std::shared_ptr<arrow::Buffer>& bytes,
                                                 const std::vector<uint64_t>& offsets, uint64_t first, uint64_t last,
                                                 const SchemaPtr& schema, int64_t batch_rows);
// The same with the Arrow reader alone.
Result<std::vector<BatchPtr>> decode_ndjson_with_arrow_reader(const std::shared_ptr<arrow::Buffer>& bytes,
                                                              const SchemaPtr& schema, int64_t batch_rows,
                                                              uint64_t max_rows = 0);

// --- the open (ndjson/open.cpp) --------------------------------------------------

Result<std::shared_ptr<NdjsonDataset>> open_ndjson_dataset(const std::filesystem::path& path);

// --- row index and tiles (ndjson/index.cpp, ndjson/tile.cpp) -----------------------

// The index over the whole of `bytes` by the row rule; `bytes` kept in it.
RowIndex build_ndjson_row_index(const std::shared_ptr<arrow::Buffer>& bytes);

// What the background index thread needs.
struct NdjsonIndexJob {
  std::shared_ptr<arrow::Buffer> bytes;
  RowStorePtr store;
  std::shared_ptr<RowIndexSlot> slot;
  uint64_t loaded = 0;  // preview rows
  bool oversized = false;
};
// Builds the index and publishes it (total raised to its rows; an oversized
// file's store marked done).
void index_ndjson_rows_background(const NdjsonIndexJob& job);

bool ndjson_row_index_ready(const NdjsonDataset& ds);
// Empties the slot once the store holds the whole file (complete, no error,
// not oversized); otherwise does nothing.
void reset_ndjson_row_index(const NdjsonDataset& ds);
// Rows of the published index, if there is one.
std::optional<uint64_t> ndjson_row_index_rows(const NdjsonDataset& ds);
LoadState ndjson_load_state(const NdjsonDataset& ds);
// One window of rows and columns, decoded from the file through the index.
Result<Tile> fetch_ndjson_tile(const NdjsonDataset& ds, const TileRequest& req);

// --- the full load (ndjson/load.cpp) ----------------------------------------------

struct NdjsonLoadJob {
  std::shared_ptr<RowIndexSlot> slot;
  CancelFlag cancel;
  RowStorePtr store;
  SchemaPtr schema;
  // Where the rows not yet in the store begin (the preview's end, a row
  // start or the file's end).
  uint64_t start_byte = 0;
  // Chunks decoded at once (0: from the cores); tests set it.
  uint64_t workers = 0;
};
// Waits for the index, then decodes every row from `start_byte` on into the
// store in chunks of 8,192 rows; stops at the budget, on a decode error and
// when cancelled.
void materialize_ndjson(const NdjsonLoadJob& job);

}  // namespace zelk
