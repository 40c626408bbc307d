// The Arrow IPC file reader (also the layout of Feather v2 files).
//
// The open maps the file, checks the trailer and verifies the footer
// flatbuffer, converts the footer's schema and indexes the record-batch
// blocks with their first rows, so the exact row count is known at once.
// Tiles decode only the blocks they overlap, straight from the mapping; the
// full load decodes every indexed block into the row store.
//
// The IPC cache writer lives in ipc_impl_writer.h.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <arrow/buffer.h>
#include <arrow/type.h>

#include "store/row_store.h"
#include "zelk/types.h"
#include "zelk/result.h"
#include "util/sync.h"

namespace zelk {

// One indexed record-batch block.
struct IpcBlockEntry {
  uint64_t offset = 0;       // file offset of the block (the footer Block's offset)
  uint64_t length = 0;       // metadata length + body length: message and body
  uint64_t body_length = 0;  // the footer Block's bodyLength
  uint64_t first_row = 0;    // rows of all earlier indexed blocks
  uint64_t row_count = 0;    // the record batch's length from its message; never 0
  int32_t metadata_length = 0;
  uint32_t footer_index = 0;  // position in the footer's record-batch list
};

// The indexed blocks in footer order; first rows increase strictly.
using IpcBlockIndex = std::vector<IpcBlockEntry>;

// The whole file, mapped read-only. Decoded arrays are slices of it and keep
// the mapping alive for as long as they live.
using IpcBuffer = std::shared_ptr<arrow::Buffer>;

struct IpcDataset {
  std::filesystem::path path;
  std::vector<ColumnInfo> columns;
  std::shared_ptr<const IpcBlockIndex> blocks;
  std::shared_ptr<arrow::Schema> schema;
  RowStorePtr store;
  IpcBuffer buffer;
  CancelFlag cancel;
  uint64_t total_rows = 0;
  // The footer's metadata version (0 when the field is absent).
  int16_t version = 0;
  std::shared_ptr<std::atomic<bool>> materialize_started;

  IpcDataset() = default;
  IpcDataset(const IpcDataset&) = delete;
  IpcDataset& operator=(const IpcDataset&) = delete;
  // Sets `cancel` first: releasing a dataset stops its background work.
  ~IpcDataset();
};

// Opens an Arrow IPC file. Errors: the system's text when the file cannot be
// mapped, "ipc file too small", the trailer reader's text, "ipc footer length
// out of bounds", the verifier's text, "ipc missing schema", "ipc endianness
// mismatch (source != target endianness)", the Arrow library's text for the
// schema conversion, "ipc footer missing record batches", and for a footer
// block that fails its checks (bounds, length prefix, message verification,
// header kind, body length, row count) "dictionary block N: ..." or "record
// batch block N: ...", N its 0-based place in the footer's list. Record
// batches without rows are left out of the index.
Result<std::shared_ptr<IpcDataset>> open_ipc_dataset(const std::filesystem::path& path);

// A window of the file, decoded from the blocks it overlaps. A request with
// no rows or no columns gives an empty batch with the window's fields.
// Before decoding, the decompressed sizes that the blocks' buffers declare
// are held to the materialisation budget; the window's rows are checked in
// full before anything reads them. Either failure names the block.
Result<Tile> fetch_ipc_tile(const IpcDataset& ds, const TileRequest& req);

// The full load: decodes every indexed block into `store` on the calling
// thread and reports through the store (rows, `set_error`, `mark_done`).
// Declared decompressed sizes and decoded batches are held to half the
// budget; every batch is checked in full before the store gets it, the
// checks of several blocks side by side on worker threads, their verdicts
// taken in block order. A set `cancel` stops it between blocks without
// marking the store done. It gives way while a tile is in flight.
void materialize_ipc(const RowStorePtr& store, const IpcBuffer& buffer,
                     const std::shared_ptr<arrow::Schema>& schema,
                     const std::shared_ptr<const IpcBlockIndex>& blocks, int16_t version,
                     const CancelFlag& cancel);

// `materialize_ipc` over shared handles to the dataset's own fields (never
// the dataset itself), to run on a background thread or inline.
std::function<void()> ipc_full_load_job(const IpcDataset& ds);

// What of the IPC file format the reader handles itself: the
// trailer, the flatbuffer verifier and the footer and message tables. Kept
// here so they can be exercised on their own.
namespace ipc_format {

// Trailer: a little-endian i32 footer length and the magic "ARROW1".
inline constexpr size_t kTrailerBytes = 10;

// Every block starts with its message's length prefix: the continuation
// marker 0xFFFFFFFF and an i32 length (8 bytes), or, as writers before
// Arrow 0.15 framed it, the i32 length alone (4 bytes). The length counts
// the flatbuffer and its padding: the block's metaDataLength less the prefix.
inline constexpr uint32_t kContinuation = 0xFFFFFFFFu;
inline constexpr size_t kPrefixBytes = 8;
inline constexpr size_t kLegacyPrefixBytes = 4;

// MetadataVersion values that change the body layout.
inline constexpr int16_t kVersionV5 = 4;

// Limits of the flatbuffer verifier, for footers and messages alike.
inline constexpr uint32_t kMaxDepth = 64;
inline constexpr uint32_t kMaxTables = 1'000'000;
inline constexpr uint64_t kMaxApparentSize = uint64_t{1} << 31;

// MessageHeader union tags.
inline constexpr uint8_t kHeaderSchema = 1;
inline constexpr uint8_t kHeaderDictionaryBatch = 2;
inline constexpr uint8_t kHeaderRecordBatch = 3;

// The footer length from the file's last 10 bytes; fails unless they end
// with the magic and the length is not negative.
Result<uint32_t> read_footer_length(const uint8_t* trailer);

// Verifies `size` bytes as a flatbuffer whose root is a Footer, or a
// Message, with the limits above.
Status verify_footer(const uint8_t* data, size_t size);
Status verify_message(const uint8_t* data, size_t size);

// A Block struct of the footer.
struct BlockRef {
  int64_t offset = 0;
  int32_t metadata_length = 0;
  int64_t body_length = 0;
};

// What the reader needs from a verified footer.
struct FooterInfo {
  int16_t version = 0;
  // Position of the Schema table inside the footer bytes, when present.
  std::optional<size_t> schema_position;
  bool big_endian = false;
  std::vector<BlockRef> dictionaries;
  // None when the footer has no record-batch vector.
  std::optional<std::vector<BlockRef>> record_batches;
};
FooterInfo read_footer(const uint8_t* data, size_t size);

// The prefix of the `metadata_length` bytes at `block` (more than 8): its
// size, 8 or 4. Fails when the length it holds is not the rest of the
// metadata.
Result<size_t> read_message_prefix(const uint8_t* block, int32_t metadata_length);

// A Buffer struct of a RecordBatch: a range of the message body.
struct BufferRef {
  int64_t offset = 0;
  int64_t length = 0;
};

// What the reader needs from a verified message.
struct MessageInfo {
  int16_t version = 0;
  uint8_t header_type = 0;
  bool has_header = false;
  int64_t body_length = 0;
  int64_t batch_length = 0;  // RecordBatch.length; 0 for other headers
  // The RecordBatch of a record-batch header, or the data of a dictionary
  // batch: its field-node count, its buffers and variadic buffer counts, and
  // whether its buffers are compressed (each then starts with its
  // uncompressed length as a little-endian i64, -1 when stored as is).
  size_t node_count = 0;
  std::vector<BufferRef> buffers;
  std::vector<int64_t> variadic_counts;
  bool compressed = false;
};
MessageInfo read_message(const uint8_t* data, size_t size);

// An encapsulated Schema message (continuation marker, length, flatbuffer,
// padding) whose header is the footer's own Schema table, so that the Arrow
// IPC library converts it with the footer's dictionary ids. `footer` must be
// verified and carry a schema.
Result<std::shared_ptr<arrow::Buffer>> footer_schema_message(const uint8_t* footer, size_t size,
                                                            const FooterInfo& info, int16_t version);

}  // namespace ipc_format

}  // namespace zelk
