// Record-batch helpers shared by the readers and the tile path: schema
// projection onto a column range, the display names of Arrow data types, a
// probe for a file's first significant byte and the cutting of text cells to
// a byte limit.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <arrow/record_batch.h>
#include <arrow/status.h>
#include <arrow/type.h>

#include "zelk/types.h"
#include "zelk/compute.h"
#include "zelk/result.h"
#include "zelk/utf8.h"

namespace zelk {

// An Arrow status as an engine error; the message is the status's own text.
Error arrow_error(const arrow::Status& status);

// The fields [first, end) of `schema`, sharing the field handles. The range
// 0..num_fields answers `schema` itself (metadata kept); any other range a
// new schema without schema-level metadata. Callers clamp first <= end <=
// num_fields.
std::shared_ptr<arrow::Schema> project_schema_columns(const std::shared_ptr<arrow::Schema>& schema,
                                                      size_t first, size_t end);

// The short display name of a data type ("i64", "list<utf8>", "dict<utf8>",
// "decimal128(38,10)", ...): the `dtype` of every column the engine reports.
std::string data_type_name(const arrow::DataType& type);

// One `ColumnInfo` a field of `schema`: its name and `data_type_name`.
std::vector<ColumnInfo> column_infos(const arrow::Schema& schema);

// The first byte of the file's first read (at most 64 bytes) that is not a
// space, tab, line feed, form feed or carriage return. None for an empty or
// blank start and for a file that cannot be opened or read.
std::optional<uint8_t> file_has_content(const std::filesystem::path& path);

// Cuts every Utf8, LargeUtf8 and Utf8View cell longer than `max_bytes` to its
// longest prefix of at most `max_bytes` bytes ending at a character boundary
// (`utf8_prefix_len`).
// Columns that need no cut are kept as they are; when none needs one, the
// batch itself comes back. A limit of 0 is an error.
Result<std::shared_ptr<arrow::RecordBatch>> truncate_utf8_cells(
    const std::shared_ptr<arrow::RecordBatch>& batch, uint64_t max_bytes);

}  // namespace zelk

namespace zelk {

// The window of a tile request over a source of `schema` with `total` rows:
// columns c0..c1 and rows r0..r1 (both ends clamped), the projected schema,
// and whether the window is empty (first column or first row at or past the
// end).
struct TileWindow {
  uint64_t c0 = 0, c1 = 0, r0 = 0, r1 = 0;
  std::shared_ptr<arrow::Schema> schema;
  bool empty = true;
};
TileWindow tile_window(const std::shared_ptr<arrow::Schema>& schema, uint64_t total, uint64_t row_start,
                       uint64_t row_count, uint64_t col_start, uint64_t col_count);

// A batch with no rows of `schema`.
Result<std::shared_ptr<arrow::RecordBatch>> empty_batch_of(const std::shared_ptr<arrow::Schema>& schema);

// The slices of one tile as one batch: none gives an empty batch of
// `schema`, one is used as it is, several are concatenated.
Result<std::shared_ptr<arrow::RecordBatch>> join_slices(const std::shared_ptr<arrow::Schema>& schema,
                                                         std::vector<std::shared_ptr<arrow::RecordBatch>> slices);

}  // namespace zelk
