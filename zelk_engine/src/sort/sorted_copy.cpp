// The sorted copy of an oversized sort: opening and checking it, and tiles
// read from it by row group, rows and columns of the window only.
#include <algorithm>
#include <exception>

#include <arrow/compute/cast.h>
#include <arrow/io/memory.h>
#include <arrow/record_batch.h>
#include <arrow/table.h>
#include <parquet/arrow/reader.h>
#include <parquet/arrow/schema.h>
#include <parquet/exception.h>
#include <parquet/file_reader.h>
#include <parquet/metadata.h>

#include "duckdb/query.h"
#include "sort/oversized.h"
#include "types/batch.h"
#include "util/mmap.h"
#include "zelk/compute.h"

namespace zelk {

namespace fs = std::filesystem;

namespace {

// Parquet numbers its leaf columns, not the top-level fields, so a nested field stands for
// several: a struct of two integers adds two indexes, a plain column one. The walk is depth first
// and appends to `out`.
void collect_leaves(const parquet::arrow::SchemaField& field, std::vector<int>& out) {
  if (field.is_leaf()) {
    out.push_back(field.column_index);
    return;
  }
  for (const auto& child : field.children) collect_leaves(child, out);
}

// A reader over the mapped copy with its footer already parsed.
Result<std::unique_ptr<parquet::arrow::FileReader>> copy_file_reader(const std::shared_ptr<arrow::Buffer>& bytes,
                                                                     const std::shared_ptr<parquet::FileMetaData>& meta,
                                                                     int64_t batch_size) {
  // Parquet's reader reports failures by throwing, while callers expect a Result, so exceptions
  // are turned into errors here.
  try {
    auto source = std::make_shared<arrow::io::BufferReader>(bytes);
    // Handing over the metadata spares each tile from parsing the footer again; it must come from
    // these same bytes.
    std::unique_ptr<parquet::ParquetFileReader> file =
        parquet::ParquetFileReader::Open(source, parquet::default_reader_properties(), meta);
    parquet::ArrowReaderProperties props;
    // A batch size of zero would make no progress, so at least one row is asked for.
    props.set_batch_size(std::max<int64_t>(batch_size, 1));
    // Columns are decoded on the calling thread, without Arrow's thread pool.
    props.set_use_threads(false);
    auto made = parquet::arrow::FileReader::Make(arrow::default_memory_pool(), std::move(file), props);
    if (!made.ok()) return arrow_error(made.status());
    return *std::move(made);
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

}  // namespace

// Fills the reader step by step and hands it out as const only once each check has passed; after a
// failure the caller gets an error and never a half-filled reader. The tile functions rely on
// `leaves` and `group_starts` as they are built here.
Result<std::shared_ptr<const SortedCopyReader>> open_sorted_copy(const fs::path& path, const SchemaPtr& schema) {
  ensure_compute_initialized();
  auto out = std::make_shared<SortedCopyReader>();
  out->path = path;
  ZELK_TRY_ASSIGN(out->bytes, map_file_buffer(path));
  try {
    auto source = std::make_shared<arrow::io::BufferReader>(out->bytes);
    std::unique_ptr<parquet::ParquetFileReader> file = parquet::ParquetFileReader::Open(source);
    // Kept so that later readers over the same mapping can skip the footer.
    out->metadata = file->metadata();
    ZELK_TRY_ASSIGN(auto reader, copy_file_reader(out->bytes, out->metadata, 1024));
    std::shared_ptr<arrow::Schema> copy_schema;
    if (auto st = reader->GetSchema(&copy_schema); !st.ok()) return arrow_error(st);
    out->schema = copy_schema;
    const auto& manifest = reader->manifest();
    // Without a wanted schema the copy is compared with its own, so the type checks below pass
    // trivially and only the leaves are gathered.
    const SchemaPtr& want = schema ? schema : copy_schema;
    // Columns are matched by position, not by name. The manifest is counted too, because the loop
    // below indexes it with the same i.
    if (copy_schema->num_fields() != want->num_fields() ||
        static_cast<int>(manifest.schema_fields.size()) != want->num_fields()) {
      return Error("the copy has " + std::to_string(copy_schema->num_fields()) + " columns, the dataset " +
                   std::to_string(want->num_fields()));
    }
    for (int i = 0; i < want->num_fields(); ++i) {
      const auto& from = copy_schema->field(i)->type();
      const auto& to = want->field(i)->type();
      // Only asks whether such a cast exists between the types; a single value may still fail when
      // conform_to_schema casts it for a tile.
      if (!from->Equals(*to) && !arrow::compute::CanCast(*from, *to)) {
        return Error("column " + std::to_string(i) + " of the copy is " + from->ToString() + ", not " + to->ToString());
      }
      std::vector<int> leaves;
      collect_leaves(manifest.schema_fields[static_cast<size_t>(i)], leaves);
      out->leaves.push_back(std::move(leaves));
    }
    const int groups = out->metadata->num_row_groups();
    // One entry more than there are groups: group g covers the rows from group_starts[g] up to
    // group_starts[g + 1]. Groups of 100, 0 and 50 rows give {0, 100, 100, 150}.
    out->group_starts.reserve(static_cast<size_t>(groups) + 1);
    uint64_t total = 0;
    for (int g = 0; g < groups; ++g) {
      out->group_starts.push_back(total);
      // A negative count in the footer is taken as zero, so the starts never fall, which the early
      // break in fetch_sorted_copy_tile depends on.
      total += static_cast<uint64_t>(std::max<int64_t>(out->metadata->RowGroup(g)->num_rows(), 0));
    }
    out->group_starts.push_back(total);
    out->total_rows = total;
  } catch (const std::exception& e) {
    return Error(e.what());
  }
  return std::shared_ptr<const SortedCopyReader>(std::move(out));
}

// Takes the first columns of the batch by position, casts those whose type differs and gives them
// the projected names. Further columns are ignored; too few are an error, as is any value that
// cannot be cast.
Result<BatchPtr> conform_to_schema(const BatchPtr& batch, const SchemaPtr& projected) {
  ensure_compute_initialized();
  const int n = projected->num_fields();
  if (batch->num_columns() < n) return Error("the query answered fewer columns than asked for");
  std::vector<std::shared_ptr<arrow::Array>> arrays;
  arrays.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    std::shared_ptr<arrow::Array> a = batch->column(i);
    const auto& want = projected->field(i)->type();
    if (!a->type()->Equals(*want)) {
      auto cast = arrow::compute::Cast(*a, want);
      if (!cast.ok()) return arrow_error(cast.status());
      a = *std::move(cast);
    }
    arrays.push_back(std::move(a));
  }
  auto made = arrow::RecordBatch::Make(projected, batch->num_rows(), std::move(arrays));
  // RecordBatch::Make checks nothing itself; this confirms that lengths and types agree with the
  // schema, without going through the values.
  if (auto st = made->Validate(); !st.ok()) return arrow_error(st);
  return made;
}

// The window is counted in sorted rows, which is simply the row order of the copy. `schema` must
// have the columns the copy was opened with, since its column numbers index copy.leaves.
Result<Tile> fetch_sorted_copy_tile(const SortedCopyReader& copy, const SchemaPtr& schema, const TileRequest& req) {
  const uint64_t total = copy.total_rows;
  const TileWindow w = tile_window(schema, total, req.row_start, req.row_count, req.col_start, req.col_count);
  const auto empty_tile = [&]() -> Result<Tile> {
    ZELK_TRY_ASSIGN(BatchPtr empty, empty_batch_of(w.schema));
    return Tile{std::move(empty), total, req.row_start, w.c0};
  };
  if (w.empty) return empty_tile();

  // Row groups that hold rows of the window.
  std::vector<int> groups;
  const size_t g_count = copy.group_starts.empty() ? 0 : copy.group_starts.size() - 1;
  for (size_t g = 0; g < g_count; ++g) {
    const uint64_t first = copy.group_starts[g];
    const uint64_t end = copy.group_starts[g + 1];
    // Starts never fall, so no later group can reach into the window.
    if (first >= w.r1) break;
    // Groups without rows are passed over. With starts {0, 100, 100, 150} and a window from 120 to
    // 130 only group 2 is chosen.
    if (end > w.r0 && end > first) groups.push_back(static_cast<int>(g));
  }
  if (groups.empty()) return empty_tile();
  // Reading begins at the first chosen group, not at the window: in that example 20 rows have to
  // be skipped before the 10 wanted ones.
  const uint64_t skip = w.r0 - copy.group_starts[static_cast<size_t>(groups.front())];
  const uint64_t want = w.r1 - w.r0;

  std::vector<int> leaves;
  for (uint64_t c = w.c0; c < w.c1; ++c) {
    const auto& l = copy.leaves[static_cast<size_t>(c)];
    leaves.insert(leaves.end(), l.begin(), l.end());
  }
  std::vector<BatchPtr> slices;
  try {
    // Each tile gets its own reader over the shared mapping. Batches are no larger than the
    // window, or 1024 rows, which limits what is decoded beyond it.
    ZELK_TRY_ASSIGN(auto reader, copy_file_reader(copy.bytes, copy.metadata,
                                                  static_cast<int64_t>(std::min<uint64_t>(want, 1024))));
    auto made = reader->GetRecordBatchReader(groups, leaves);
    if (!made.ok()) return arrow_error(made.status());
    std::unique_ptr<arrow::RecordBatchReader> batches = *std::move(made);
    uint64_t seen = 0;  // rows of the chosen groups passed so far
    uint64_t taken = 0;
    while (taken < want) {
      std::shared_ptr<arrow::RecordBatch> b;
      if (auto st = batches->ReadNext(&b); !st.ok()) return arrow_error(st);
      // The stream ended before the window was full; the tile then holds the rows found so far.
      if (!b) break;
      const auto rows = static_cast<uint64_t>(b->num_rows());
      const uint64_t begin = seen;
      seen += rows;
      // This batch ends before the window begins, so it is dropped and only counted.
      if (seen <= skip) continue;
      // Example with skip 25, want 10 and batches of 10: the first two are dropped, the third
      // begins at 20 and gives 5 rows from its row 5, and the fourth gives the last 5 from its row
      // 0.
      const uint64_t from = skip > begin ? skip - begin : 0;
      const uint64_t len = std::min(rows - from, want - taken);
      BatchPtr part = b->Slice(static_cast<int64_t>(from), static_cast<int64_t>(len));
      // A copy lives in the cache folder, where anything may have changed
      // it: every value the grid will read is checked (a few thousand at
      // most), offsets and decimal precisions included.
      if (auto valid = part->ValidateFull(); !valid.ok()) return arrow_error(valid);
      // Comes after the full check, because a cast would already read through the offsets and
      // values. Casting each slice first also gives the join below pieces of one schema.
      ZELK_TRY_ASSIGN(BatchPtr conformed, conform_to_schema(part, w.schema));
      slices.push_back(std::move(conformed));
      taken += len;
    }
  } catch (const std::exception& e) {
    return Error(e.what());
  }
  BatchPtr joined;
  ZELK_TRY_ASSIGN(joined, join_slices(w.schema, slices));
  ZELK_TRY_ASSIGN(BatchPtr cut, truncate_utf8_cells(joined, req.max_cell_bytes));
  return Tile{std::move(cut), total, req.row_start, w.c0};
}

SortedFetch::SortedFetch() = default;
SortedFetch::~SortedFetch() = default;

// The lock is needed because `copy` can change while tiles are being served. Any state other than
// an installed reader counts as slow.
std::string SortedFetch::mode() const {
  std::lock_guard<std::mutex> g(copy_mu);
  return std::holds_alternative<std::shared_ptr<const SortedCopyReader>>(copy) ? "streaming_cache" : "streaming_slow";
}

// Mirrors the choice in fetch_sorted_fetch_tile, and the two must change together. Live queries
// can take any request; without them a copy must be installed and the cell limit must not exceed
// kSortedCopyCellBytes.
bool SortedFetch::answers(const TileRequest& req) const {
  if (live_queries) return true;
  if (req.max_cell_bytes > kSortedCopyCellBytes) return false;
  std::lock_guard<std::mutex> g(copy_mu);
  return std::holds_alternative<std::shared_ptr<const SortedCopyReader>>(copy);
}

Result<Tile> fetch_sorted_fetch_tile(const SortedFetch& fetch, const TileRequest& req) {
  if (req.row_count == 0 || req.col_count == 0) return Error("row_count and col_count must be > 0");
  // The copy is preferred even where live queries are available. Once it is chosen its result is
  // final: an error from it is returned, not retried as a query.
  if (req.max_cell_bytes <= kSortedCopyCellBytes) {
    // Reads of one copy are serialised; the copy stays installed meanwhile.
    std::lock_guard<std::mutex> g(fetch.copy_mu);
    if (const auto* reader = std::get_if<std::shared_ptr<const SortedCopyReader>>(&fetch.copy)) {
      return fetch_sorted_copy_tile(**reader, fetch.schema(), req);
    }
  }
  // The lock has been released by now, so a live query does not hold up tiles that read the copy.
  if (!fetch.live_queries) return Error("the sorted copy cannot answer this tile");
  return fetch_live_sorted_tile(fetch, req);
}

}  // namespace zelk
