// The Stata .dta reader: releases 117, 118 and 119 (the XML-tagged format).
//
// The open copies the whole file into memory, parses the tagged header, the
// map, the variable types and names, and checks that the data section holds
// every record. Tiles and the background full load decode records straight
// from that copy, one variable at a time over a strided range of records,
// turning Stata's missing-value codes into nulls.
//
// Numbers are decoded in the file's own byte order: little-endian for "LSF"
// files and big-endian for "MSF" files.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <arrow/array.h>
#include <arrow/buffer.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>

#include "store/row_store.h"
#include "util/sync.h"
#include "zelk/result.h"
#include "zelk/types.h"

namespace zelk {

// The storage type of a variable.
enum class DtaVarType : uint8_t { Double = 0, Float = 1, Long = 2, Int = 3, Byte = 4, Str = 5, StrL = 6 };

struct DtaVar {
  DtaVarType type = DtaVarType::Double;
  uint32_t width = 8;  // bytes per value (the string width for Str)
};

// The storage type of a type code, or none for a code no release uses.
std::optional<DtaVar> dta_var_of_code(uint16_t code);

// The Arrow type a variable is shown as.
std::shared_ptr<arrow::DataType> dta_arrow_type(DtaVarType type);

// The parsed header of a file.
struct DtaLayout {
  uint16_t release = 0;
  bool lsf = true;          // the byte order is exactly "LSF"
  bool big_endian = false;  // the byte order is "MSF": numbers are read big-endian
  uint32_t var_count = 0;
  uint64_t obs_count = 0;
  uint64_t data_start = 0;  // offset of the first record
  uint64_t record_len = 0;  // bytes per record
  std::vector<DtaVar> var_types;
  std::vector<uint64_t> var_offsets;  // offset of each variable in a record
  std::vector<std::string> names;
  std::vector<std::string> labels;  // empty when the file has none
};

// The whole file, held in memory; shared by tiles and the full load.
using DtaBytes = std::shared_ptr<const arrow::Buffer>;

struct DtaDataset {
  std::filesystem::path path;
  std::vector<ColumnInfo> columns;
  std::shared_ptr<const DtaLayout> layout;
  SchemaPtr schema;
  RowStorePtr store;
  CancelFlag cancel = make_cancel_flag();
  std::shared_ptr<std::atomic<bool>> materialize_started = std::make_shared<std::atomic<bool>>(false);
  std::atomic<uint64_t> row_count{0};
  bool oversized = false;
  DtaBytes file_bytes;

  DtaDataset() = default;
  DtaDataset(const DtaDataset&) = delete;
  DtaDataset& operator=(const DtaDataset&) = delete;
  // Releasing a dataset stops its full load.
  ~DtaDataset() { zelk::cancel(cancel); }
};

// --- Format -------------------------------------------------------------------

// Position of the first occurrence of `needle` in `haystack`; none when it
// does not occur, when the needle is empty or longer than the haystack.
std::optional<size_t> find_bytes(std::string_view haystack, std::string_view needle);

// The bytes between "<name>" (its first occurrence) and the first "</name>"
// after it.
Result<std::string_view> read_dta_section(std::string_view bytes, std::string_view name);

// Parses the header, map, variable types, names and labels of a whole file
// and locates its data section (checked to hold every record).
Result<DtaLayout> parse_dta_layout(std::string_view file);

// The schema of a layout: one nullable field per variable.
SchemaPtr dta_schema(const DtaLayout& layout);

// --- Decoding -----------------------------------------------------------------

// One variable of `count` records, the first at `first_record`, `stride`
// bytes apart: the value of record i lies at first_record + i × stride +
// var_offset. Values whose bytes would end past the file read as null.
// `big_endian` reads numbers of an "MSF" file; `windows1252_fallback` reads text
// that is not UTF-8 as Windows-1252 (release 117) instead of replacing it.
struct DtaDecodeOptions {
  bool big_endian = false;
  bool windows1252_fallback = false;
};
Result<std::shared_ptr<arrow::Array>> decode_dta_columns(std::string_view file, uint64_t first_record,
                                                         uint64_t stride, uint64_t count, uint64_t var_offset,
                                                         DtaVar var, DtaDecodeOptions options = {});

// The variables [c0, c1) of records [r0, r0 + count) as one batch of `schema`
// (which holds exactly those variables).
Result<std::shared_ptr<arrow::RecordBatch>> decode_dta_batch(std::string_view file, const DtaLayout& layout,
                                                              const SchemaPtr& schema, size_t c0, size_t c1,
                                                              uint64_t r0, uint64_t count);

// Text of a name, label or string value: up to the first zero byte, bad
// UTF-8 replaced by U+FFFD (or read as Windows-1252 when asked).
std::string dta_text(std::string_view bytes, bool windows1252_fallback);

// --- Open, tiles, full load ------------------------------------------------------

Result<std::shared_ptr<DtaDataset>> open_dta_dataset(const std::filesystem::path& path);

// The open of bytes already in memory (the file at `path`).
Result<std::shared_ptr<DtaDataset>> open_dta_bytes(const std::filesystem::path& path, DtaBytes bytes);

Result<Tile> fetch_dta_tile(const DtaDataset& ds, const TileRequest& req);

// Rows per chunk of the full load.
inline constexpr uint64_t kDtaChunkRows = 8192;

// Loads every record into `store` (on the calling thread and its workers)
// and reports the outcome through the store. `workers` 0 chooses by the
// machine and the row count.
void materialize_dta(const RowStorePtr& store, const CancelFlag& cancel, const DtaBytes& file_bytes,
                     std::shared_ptr<const DtaLayout> layout, const SchemaPtr& schema, size_t workers = 0);

// A closure over shared handles to the dataset's parts (never the dataset
// itself) that runs `materialize_dta`.
std::function<void()> dta_full_load_job(const DtaDataset& ds);

}  // namespace zelk
