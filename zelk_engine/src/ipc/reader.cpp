#include "ipc/reader.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

#include <arrow/array.h>
#include <arrow/array/validate.h>
#include <arrow/buffer.h>
#include <arrow/extension_type.h>
#include <arrow/ipc/dictionary.h>
#include <arrow/ipc/message.h>
#include <arrow/ipc/reader.h>
#include <arrow/record_batch.h>
#include <arrow/util/int_util.h>
#include <fmt/format.h>

#include "store/materialize.h"
#include "types/batch.h"
#include "util/mmap.h"
#include "util/num.h"
#include "util/thread.h"

namespace zelk {

namespace {

using ipc_format::BlockRef;
using ipc_format::FooterInfo;

constexpr uint64_t kMiB = uint64_t{1} << 20;
// The full load raises the store's expected total when it gets this close...
constexpr uint64_t kTotalSlack = 65'536;
// ...to at least this far past the rows loaded.
constexpr uint64_t kTotalStep = 524'288;

uint64_t file_size(const arrow::Buffer& file) { return static_cast<uint64_t>(file.size()); }

// Flatbuffer bytes at an 8-byte aligned address: the mapping itself when it
// already is (every file the Arrow writers produce), else a private copy.
class AlignedBytes {
 public:
  AlignedBytes(const uint8_t* data, size_t size) : size_(size) {
    if (size == 0 || reinterpret_cast<uintptr_t>(data) % alignof(uint64_t) == 0) {
      data_ = data;
    } else {
      copy_.resize((size + 7) / 8);
      std::memcpy(copy_.data(), data, size);
      data_ = reinterpret_cast<const uint8_t*>(copy_.data());
    }
  }
  AlignedBytes(AlignedBytes&&) noexcept = default;
  AlignedBytes& operator=(AlignedBytes&&) noexcept = default;

  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  std::vector<uint64_t> copy_;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// Where the footer lies: checks the length, the trailer and the bounds.
struct FooterSpan {
  uint64_t start = 0;
  uint64_t size = 0;
};

Result<FooterSpan> locate_footer(const arrow::Buffer& file) {
  const uint64_t len = file_size(file);
  if (len < ipc_format::kTrailerBytes) return Error("ipc file too small");
  ZELK_TRY_ASSIGN(const uint32_t footer_len,
                  ipc_format::read_footer_length(file.data() + len - ipc_format::kTrailerBytes));
  if (len - ipc_format::kTrailerBytes < footer_len) return Error("ipc footer length out of bounds");
  return FooterSpan{len - ipc_format::kTrailerBytes - footer_len, footer_len};
}

struct Footer {
  AlignedBytes bytes;
  FooterInfo info;
};

// Verifies the footer and reads what the reader needs from it.
Result<Footer> parse_footer(const arrow::Buffer& file, const FooterSpan& span) {
  AlignedBytes bytes(file.data() + span.start, static_cast<size_t>(span.size));
  ZELK_TRY(ipc_format::verify_footer(bytes.data(), bytes.size()));
  FooterInfo info = ipc_format::read_footer(bytes.data(), bytes.size());
  return Footer{std::move(bytes), std::move(info)};
}

// Row totals stay within Arrow's signed 64-bit lengths.
constexpr uint64_t kMaxRows = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

const char* header_name(uint8_t header) {
  switch (header) {
    case ipc_format::kHeaderSchema: return "schema";
    case ipc_format::kHeaderDictionaryBatch: return "dictionary batch";
    case ipc_format::kHeaderRecordBatch: return "record batch";
    case 4: return "tensor";
    case 5: return "sparse tensor";
    default: return "message of an unknown kind";
  }
}

// A footer block that passed `check_block`, with its message.
struct CheckedBlock {
  uint64_t offset = 0;
  uint64_t metadata = 0;  // metaDataLength: prefix, flatbuffer and padding
  uint64_t body = 0;
  ipc_format::MessageInfo message;
};

// The checks every footer block passes before any of its bytes are used:
// its numbers lie inside the file (each sum is formed only after the bounds
// check shows it stays below the file's length), its length prefix matches
// its metadata length, its message verifies, holds a `header` and declares
// the footer's body length. The error says what failed, not which block.
Result<CheckedBlock> check_block(const arrow::Buffer& file, const BlockRef& block, uint8_t header) {
  const uint64_t len = file_size(file);
  if (block.offset < 0) return Error(fmt::format("negative offset {}", block.offset));
  // The prefix and at least 4 bytes of flatbuffer.
  if (block.metadata_length <= 8) {
    return Error(fmt::format("metadata length {} is too short for a message", block.metadata_length));
  }
  if (block.body_length < 0) return Error(fmt::format("negative body length {}", block.body_length));
  const auto offset = static_cast<uint64_t>(block.offset);
  const auto meta = static_cast<uint64_t>(block.metadata_length);
  const auto body = static_cast<uint64_t>(block.body_length);
  if (offset > len || meta > len - offset) {
    return Error(fmt::format("its message at offset {} ({} bytes) runs past the end of the file ({} bytes)", offset,
                             meta, len));
  }
  if (body > len - offset - meta) {
    return Error(fmt::format("its body at offset {} ({} bytes) runs past the end of the file ({} bytes)",
                             offset + meta, body, len));
  }
  ZELK_TRY_ASSIGN(const size_t prefix, ipc_format::read_message_prefix(file.data() + offset, block.metadata_length));
  const AlignedBytes bytes(file.data() + offset + prefix, static_cast<size_t>(meta - prefix));
  ZELK_TRY(ipc_format::verify_message(bytes.data(), bytes.size()));
  ipc_format::MessageInfo message = ipc_format::read_message(bytes.data(), bytes.size());
  if (!message.has_header) return Error("its message has no header");
  if (message.header_type != header) {
    return Error(fmt::format("its message holds a {} where a {} belongs", header_name(message.header_type),
                             header_name(header)));
  }
  if (message.body_length != block.body_length) {
    return Error(fmt::format("its message declares a body of {} bytes where the footer says {}",
                             message.body_length, block.body_length));
  }
  return CheckedBlock{offset, meta, body, std::move(message)};
}

std::string block_name(uint8_t header, size_t index) {
  return fmt::format("{} block {}", header == ipc_format::kHeaderDictionaryBatch ? "dictionary" : "record batch",
                     index);
}

// Field nodes and body buffers that one field takes in a RecordBatch,
// its children included, as the IPC writers lay them out: the validity
// buffer (absent for null, for unions from V5 on and for run-end encoded
// arrays), the type's own buffers, the variadic data buffers of view
// types, then the children depth first.
struct BodySpan {
  size_t nodes = 0;
  size_t buffers = 0;
};

bool add_field_span(const arrow::DataType& declared, const ipc_format::MessageInfo& message, int16_t version,
                    size_t& next_variadic, BodySpan& span, int depth) {
  if (depth > 64) return false;
  const arrow::DataType* type = &declared;
  while (type->id() == arrow::Type::EXTENSION) {
    type = static_cast<const arrow::ExtensionType*>(type)->storage_type().get();
  }
  const arrow::Type::type id = type->id();
  const bool bufferless_from_v5 =
      id == arrow::Type::SPARSE_UNION || id == arrow::Type::DENSE_UNION || id == arrow::Type::RUN_END_ENCODED;
  const bool no_validity = id == arrow::Type::NA || (version >= ipc_format::kVersionV5 && bufferless_from_v5);
  const size_t layout_buffers = type->layout().buffers.size();
  if (no_validity && layout_buffers == 0) return false;
  span.nodes += 1;
  span.buffers += layout_buffers - (no_validity ? 1 : 0);
  if (id == arrow::Type::STRING_VIEW || id == arrow::Type::BINARY_VIEW) {
    if (next_variadic >= message.variadic_counts.size()) return false;
    const int64_t count = message.variadic_counts[next_variadic++];
    if (count < 0 || static_cast<uint64_t>(count) > message.buffers.size()) return false;
    span.buffers += static_cast<size_t>(count);
  }
  for (const auto& child : type->fields()) {
    if (!add_field_span(*child->type(), message, version, next_variadic, span, depth + 1)) return false;
  }
  return true;
}

// The buffers of a record batch that decoding the `included` top-level
// fields reads (all fields when empty), as ranges of its buffer list. All
// buffers when the message's layout does not add up to the schema's, so
// that a count is never too low.
std::vector<std::pair<size_t, size_t>> decoded_buffer_ranges(const arrow::Schema& schema,
                                                             const ipc_format::MessageInfo& message,
                                                             const std::vector<int>& included) {
  const std::vector<std::pair<size_t, size_t>> all = {{0, message.buffers.size()}};
  if (included.empty()) return all;
  std::vector<std::pair<size_t, size_t>> per_field;
  BodySpan total;
  size_t next_variadic = 0;
  for (const auto& field : schema.fields()) {
    const size_t first = total.buffers;
    if (!add_field_span(*field->type(), message, message.version, next_variadic, total, 0)) return all;
    per_field.emplace_back(first, total.buffers);
  }
  if (total.nodes != message.node_count || total.buffers != message.buffers.size() ||
      next_variadic != message.variadic_counts.size()) {
    return all;
  }
  std::vector<std::pair<size_t, size_t>> out;
  for (const int f : included) {
    if (f >= 0 && static_cast<size_t>(f) < per_field.size()) out.push_back(per_field[static_cast<size_t>(f)]);
  }
  return out;
}

// The bytes that decompressing the given buffers allocates, as each
// buffer's own length prefix declares it; 0 for an uncompressed body.
// Buffers that do not lie inside the body are left to the decoder, which
// refuses them.
uint64_t declared_decompressed_bytes(const arrow::Buffer& file, const CheckedBlock& block,
                                     const std::vector<std::pair<size_t, size_t>>& ranges) {
  if (!block.message.compressed) return 0;
  const uint8_t* body = file.data() + block.offset + block.metadata;
  uint64_t total = 0;
  for (const auto& [first, end] : ranges) {
    for (size_t i = first; i < end && i < block.message.buffers.size(); ++i) {
      const ipc_format::BufferRef& b = block.message.buffers[i];
      if (b.offset < 0 || b.length < static_cast<int64_t>(sizeof(int64_t))) continue;
      const auto at = static_cast<uint64_t>(b.offset);
      if (block.body < sizeof(int64_t) || at > block.body - sizeof(int64_t)) continue;
      int64_t declared = 0;
      std::memcpy(&declared, body + at, sizeof(declared));
      if (declared > 0) total = sat_add(total, static_cast<uint64_t>(declared));
    }
  }
  return total;
}

// Record batches as the Arrow stream decoder hands them over.
class CollectBatches final : public arrow::ipc::Listener {
 public:
  arrow::Status OnRecordBatchDecoded(std::shared_ptr<arrow::RecordBatch> batch) override {
    batches.push_back(std::move(batch));
    return arrow::Status::OK();
  }
  std::vector<BatchPtr> batches;
};

// Decodes dictionary and record-batch blocks of one file with the Arrow IPC
// library. The decoder is primed with a Schema message made from the
// footer's own schema table, so dictionary ids match the file's; blocks are
// then fed one at a time, each exactly one encapsulated message, as slices
// of the mapping (no copy), after `check_block`.
//
// Decompression allocates what a compressed buffer's length prefix
// declares, so the declared sizes of the buffers about to be decoded are
// added up before each block and held to `max_decompressed` over the
// decoder's life.
class BlockDecoder {
 public:
  static Result<std::unique_ptr<BlockDecoder>> create(const Footer& footer, int16_t version,
                                                      std::shared_ptr<arrow::Schema> schema,
                                                      std::vector<int> included_fields, uint64_t max_decompressed) {
    ZELK_TRY_ASSIGN(auto schema_message, ipc_format::footer_schema_message(footer.bytes.data(), footer.bytes.size(),
                                                                          footer.info, version));
    auto options = arrow::ipc::IpcReadOptions::Defaults();
    options.included_fields = std::move(included_fields);
    auto decoder = std::unique_ptr<BlockDecoder>(new BlockDecoder(options, std::move(schema), max_decompressed));
    if (const auto st = decoder->decoder_.Consume(std::move(schema_message)); !st.ok()) return arrow_error(st);
    decoder->idle_ = decoder->decoder_.next_required_size();
    return decoder;
  }

  // Every dictionary block, in footer order. The file format allows deltas
  // but no replacement: all dictionaries are read before any batch, so a
  // replaced one would silently change the values of earlier batches.
  Status decode_dictionaries(const IpcBuffer& file, const std::vector<BlockRef>& blocks) {
    for (size_t i = 0; i < blocks.size(); ++i) {
      ZELK_TRY(feed(file, blocks[i], ipc_format::kHeaderDictionaryBatch, i));
      listener_->batches.clear();
    }
    if (decoder_.stats().num_replaced_dictionaries > 0) {
      return Error("ipc file replaces a dictionary; the file format allows only deltas");
    }
    return ok_status();
  }

  // The record batch of one block; null when the block holds none. Its
  // structure is checked (column lengths, buffer sizes against lengths and
  // offsets, null counts), which is what slicing it relies on; its values
  // (offsets inside, dictionary indices, text) are not: a caller checks
  // the rows it uses with `validate_rows` before reading them.
  Result<BatchPtr> decode(const IpcBuffer& file, const IpcBlockEntry& entry) {
    listener_->batches.clear();
    ZELK_TRY(feed(file,
                  BlockRef{static_cast<int64_t>(entry.offset), entry.metadata_length,
                           static_cast<int64_t>(entry.body_length)},
                  ipc_format::kHeaderRecordBatch, entry.footer_index));
    BatchPtr batch = listener_->batches.empty() ? nullptr : std::move(listener_->batches.back());
    listener_->batches.clear();
    if (batch != nullptr) {
      if (const auto st = batch->Validate(); !st.ok()) {
        return Error(fmt::format("{}: invalid data: {}", block_name(ipc_format::kHeaderRecordBatch, entry.footer_index),
                                 st.ToString()));
      }
    }
    return batch;
  }

  // Whether the last failure was the limit on decompressed bytes.
  bool over_budget() const { return over_budget_; }

 private:
  BlockDecoder(const arrow::ipc::IpcReadOptions& options, std::shared_ptr<arrow::Schema> schema,
               uint64_t max_decompressed)
      : listener_(std::make_shared<CollectBatches>()),
        decoder_(listener_, options),
        schema_(std::move(schema)),
        included_(options.included_fields),
        max_decompressed_(max_decompressed) {}

  Status feed(const IpcBuffer& file, const BlockRef& block, uint8_t header, size_t index) {
    auto checked = check_block(*file, block, header);
    if (!checked.ok()) return Error(block_name(header, index) + ": " + checked.error().message());
    // A dictionary batch decodes all of its one column.
    const auto ranges = header == ipc_format::kHeaderRecordBatch && schema_ != nullptr
                            ? decoded_buffer_ranges(*schema_, checked->message, included_)
                            : std::vector<std::pair<size_t, size_t>>{{0, checked->message.buffers.size()}};
    const uint64_t declared = declared_decompressed_bytes(*file, *checked, ranges);
    if (declared > max_decompressed_ - std::min(decompressed_, max_decompressed_)) {
      over_budget_ = true;
      return Error(fmt::format(
          "{}: its compressed buffers declare {} bytes once decompressed ({} with the blocks decoded before it), "
          "above the {} bytes that the materialisation budget allows",
          block_name(header, index), declared, sat_add(decompressed_, declared), max_decompressed_));
    }
    decompressed_ += declared;
    // One encapsulated message whose body is exactly the block's body, so
    // the decoder never carries bytes over into the next block.
    const auto slice = arrow::SliceBuffer(file, static_cast<int64_t>(checked->offset),
                                          static_cast<int64_t>(checked->metadata + checked->body));
    if (const auto st = decoder_.Consume(slice); !st.ok()) {
      return Error(block_name(header, index) + ": " + st.ToString());
    }
    if (decoder_.next_required_size() != idle_) {
      return Error(fmt::format("{}: the block ended inside a message", block_name(header, index)));
    }
    return ok_status();
  }

  std::shared_ptr<CollectBatches> listener_;
  arrow::ipc::StreamDecoder decoder_;
  std::shared_ptr<arrow::Schema> schema_;
  std::vector<int> included_;
  int64_t idle_ = 0;
  uint64_t max_decompressed_ = 0;
  uint64_t decompressed_ = 0;
  bool over_budget_ = false;
};

// Dictionaries checked in full, by identity, with their verdicts: a tile or
// a load checks each once, however many of its batches share it. Safe to
// share between threads; a thread that needs a verdict being made waits
// for it.
class CheckedDictionaries {
 public:
  arrow::Status check(const std::shared_ptr<arrow::ArrayData>& d) {
    std::lock_guard<std::mutex> lock(mu_);
    if (const auto it = verdicts_.find(d.get()); it != verdicts_.end()) return it->second;
    arrow::Status verdict = arrow::internal::ValidateArrayFull(*d);
    verdicts_.emplace(d.get(), verdict);
    keep_.push_back(d);  // so that no address is reused while listed
    return verdict;
  }

 private:
  std::mutex mu_;
  std::unordered_map<const arrow::ArrayData*, arrow::Status> verdicts_;
  std::vector<std::shared_ptr<arrow::ArrayData>> keep_;
};

// The full check of one column; a dictionary column as its indices (values
// and bounds) and its dictionary, once.
arrow::Status validate_column(const std::shared_ptr<arrow::ArrayData>& data, CheckedDictionaries& checked) {
  if (data->type->id() != arrow::Type::DICTIONARY || data->dictionary == nullptr) {
    return arrow::internal::ValidateArrayFull(*data);
  }
  auto indices = data->Copy();
  indices->type = static_cast<const arrow::DictionaryType&>(*data->type).index_type();
  indices->dictionary = nullptr;
  ARROW_RETURN_NOT_OK(arrow::internal::ValidateArrayFull(*indices));
  ARROW_RETURN_NOT_OK(
      arrow::internal::CheckIndexBounds(arrow::ArraySpan(*indices), static_cast<uint64_t>(data->dictionary->length)));
  return checked.check(data->dictionary);
}

// Checks the full contents of the rows of a decoded batch that a caller is
// about to read, as `RecordBatch::ValidateFull` does: its structure, then
// offsets inside their buffers and increasing, dictionary indices inside
// their dictionaries, text valid UTF-8, null counts.
Status validate_rows(const arrow::RecordBatch& rows, const IpcBlockEntry& entry, CheckedDictionaries& checked) {
  arrow::Status st = rows.Validate();
  for (int c = 0; st.ok() && c < rows.num_columns(); ++c) st = validate_column(rows.column_data(c), checked);
  if (!st.ok()) {
    return Error(fmt::format("{}: invalid data: {}", block_name(ipc_format::kHeaderRecordBatch, entry.footer_index),
                             st.ToString()));
  }
  return ok_status();
}

// Numbers the record-batch blocks with their first rows. A block that fails
// `check_block` or declares a negative row count fails the open; blocks
// without rows are left out.
Result<std::shared_ptr<IpcBlockIndex>> index_blocks(const arrow::Buffer& file, const std::vector<BlockRef>& blocks) {
  auto index = std::make_shared<IpcBlockIndex>();
  index->reserve(blocks.size());
  uint64_t rows = 0;
  for (size_t i = 0; i < blocks.size(); ++i) {
    const auto name = [i] { return block_name(ipc_format::kHeaderRecordBatch, i); };
    auto checked = check_block(file, blocks[i], ipc_format::kHeaderRecordBatch);
    if (!checked.ok()) return Error(name() + ": " + checked.error().message());
    const int64_t length = checked->message.batch_length;
    if (length < 0) return Error(fmt::format("{}: negative row count {}", name(), length));
    if (length == 0) continue;
    const auto count = static_cast<uint64_t>(length);
    if (count > kMaxRows - rows) {
      return Error(fmt::format("{}: its {} rows take the file past {} rows", name(), count, kMaxRows));
    }
    index->push_back(IpcBlockEntry{checked->offset, checked->metadata + checked->body, checked->body, rows, count,
                                   blocks[i].metadata_length, static_cast<uint32_t>(i)});
    rows += count;
  }
  return index;
}

// The dictionary blocks pass the same checks at the open, so that a damaged
// one fails the open instead of every tile.
Status check_dictionary_blocks(const arrow::Buffer& file, const std::vector<BlockRef>& blocks) {
  for (size_t i = 0; i < blocks.size(); ++i) {
    auto checked = check_block(file, blocks[i], ipc_format::kHeaderDictionaryBatch);
    if (!checked.ok()) {
      return Error(block_name(ipc_format::kHeaderDictionaryBatch, i) + ": " + checked.error().message());
    }
  }
  return ok_status();
}

// The footer's schema converted by the Arrow IPC library.
Result<std::shared_ptr<arrow::Schema>> convert_schema(const Footer& footer) {
  ZELK_TRY_ASSIGN(auto buffer,
                  ipc_format::footer_schema_message(footer.bytes.data(), footer.bytes.size(), footer.info,
                                                    footer.info.version));
  // Past the continuation marker and the length: the flatbuffer itself.
  auto message = arrow::ipc::Message::Open(arrow::SliceBuffer(buffer, 8), nullptr);
  if (!message.ok()) return arrow_error(message.status());
  arrow::ipc::DictionaryMemo memo;
  auto schema = arrow::ipc::ReadSchema(**message, &memo);
  if (!schema.ok()) return arrow_error(schema.status());
  // The conversion takes type parameters as the file states them (a fixed
  // size list of -56 items converts); an empty array of each column's type
  // must pass Arrow's own checks, or no batch of that column ever will.
  const auto& fields = (*schema)->fields();
  for (size_t i = 0; i < fields.size(); ++i) {
    auto empty = arrow::MakeEmptyArray(fields[i]->type());
    arrow::Status st = empty.ok() ? (*empty)->ValidateFull() : empty.status();
    if (!st.ok()) return Error(fmt::format("ipc schema: column {} ({}): {}", i, fields[i]->name(), st.message()));
  }
  return std::move(schema).ValueUnsafe();
}

// --- The full load's checks on worker threads --------------------------------------

constexpr size_t kMaxLoadWorkers = 8;
// Blocks decoded ahead of the one to append, per worker.
constexpr size_t kBlocksPerWorker = 4;

size_t ipc_load_workers(size_t blocks) {
  const unsigned hw = std::thread::hardware_concurrency();
  const size_t parallelism = hw == 0 ? 4 : hw;
  return std::max<size_t>(1, std::min({parallelism, kMaxLoadWorkers, blocks}));
}

// Checks record batches in full (`validate_rows`) on a few worker threads;
// the caller hands them in and takes each verdict back by its number.
// Workers give way to tiles between two batches.
class RowChecks {
 public:
  RowChecks(size_t workers, CheckedDictionaries& dictionaries) : dictionaries_(dictionaries), workers_(workers) {
    threads_.reserve(workers);
    for (size_t w = 0; w < workers; ++w) {
      threads_.emplace_back([this] { run_guarded([this] { work(); }, "IPC load worker"); });
    }
  }
  ~RowChecks() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
      queue_.clear();
    }
    work_cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  RowChecks(const RowChecks&) = delete;
  RowChecks& operator=(const RowChecks&) = delete;

  // Batches a caller keeps in flight.
  size_t window() const { return workers_ * kBlocksPerWorker; }

  size_t submit(BatchPtr batch, const IpcBlockEntry& entry) {
    size_t id;
    {
      std::lock_guard<std::mutex> lock(mu_);
      id = next_id_++;
      queue_.push_back(Job{id, std::move(batch), &entry});
    }
    work_cv_.notify_one();
    return id;
  }

  Status verdict(size_t id) {
    std::unique_lock<std::mutex> lock(mu_);
    done_cv_.wait(lock, [&] { return done_.count(id) != 0; });
    auto it = done_.find(id);
    Status st = std::move(it->second);
    done_.erase(it);
    return st;
  }

 private:
  struct Job {
    size_t id = 0;
    BatchPtr batch;
    const IpcBlockEntry* entry = nullptr;
  };

  void work() {
    for (;;) {
      Job job;
      {
        std::unique_lock<std::mutex> lock(mu_);
        work_cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      yield_to_tiles();
      // Every number handed in gets its verdict, or the caller would wait
      // for it for ever.
      Status st = ok_status();
      try {
        st = validate_rows(*job.batch, *job.entry, dictionaries_);
      } catch (const std::exception& e) {
        st = Error(e.what());
      }
      {
        std::lock_guard<std::mutex> lock(mu_);
        done_.emplace(job.id, std::move(st));
      }
      done_cv_.notify_all();
    }
  }

  CheckedDictionaries& dictionaries_;
  const size_t workers_;
  std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable done_cv_;
  std::deque<Job> queue_;
  std::map<size_t, Status> done_;
  size_t next_id_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// One block of the full load, decoded, with its check under way.
struct DecodedBlock {
  const IpcBlockEntry* entry = nullptr;
  BatchPtr batch;
  std::optional<size_t> check;        // its number with `RowChecks`
  std::optional<std::string> error;   // the decoder's
  bool over_budget = false;           // the decoder refused the declared sizes
};

}  // namespace

IpcDataset::~IpcDataset() { zelk::cancel(cancel); }

Result<std::shared_ptr<IpcDataset>> open_ipc_dataset(const std::filesystem::path& path) {
  ZELK_TRY_ASSIGN(IpcBuffer buffer, map_file_buffer(path));
  ZELK_TRY_ASSIGN(const FooterSpan span, locate_footer(*buffer));
  ZELK_TRY_ASSIGN(Footer footer, parse_footer(*buffer, span));
  if (!footer.info.schema_position) return Error("ipc missing schema");
  if (footer.info.big_endian) return Error("ipc endianness mismatch (source != target endianness)");
  ZELK_TRY_ASSIGN(std::shared_ptr<arrow::Schema> schema, convert_schema(footer));
  if (!footer.info.record_batches) return Error("ipc footer missing record batches");

  ZELK_TRY(check_dictionary_blocks(*buffer, footer.info.dictionaries));
  ZELK_TRY_ASSIGN(std::shared_ptr<IpcBlockIndex> blocks, index_blocks(*buffer, *footer.info.record_batches));
  // Below 2^63 by the index's own check.
  const uint64_t total = blocks->empty() ? 0 : blocks->back().first_row + blocks->back().row_count;

  auto ds = std::make_shared<IpcDataset>();
  ds->path = path;
  ds->columns = column_infos(*schema);
  ds->blocks = std::move(blocks);
  ds->schema = schema;
  ds->store = RowStore::create(schema, total);
  ds->buffer = std::move(buffer);
  ds->cancel = make_cancel_flag();
  ds->total_rows = total;
  ds->version = footer.info.version;
  ds->materialize_started = std::make_shared<std::atomic<bool>>(false);
  return ds;
}

Result<Tile> fetch_ipc_tile(const IpcDataset& ds, const TileRequest& req) {
  const uint64_t total = ds.total_rows;
  const TileWindow w = tile_window(ds.schema, total, req.row_start, req.row_count, req.col_start, req.col_count);
  const uint64_t c0 = w.c0, c1 = w.c1, lo = w.r0, hi = w.r1;
  const auto& tile_schema = w.schema;
  const uint64_t wanted = hi - lo;

  Tile tile;
  tile.total_rows = total;
  tile.row_start = req.row_start;
  tile.col_start = c0;
  if (w.empty) {
    ZELK_TRY_ASSIGN(tile.batch, empty_batch_of(tile_schema));
    return tile;
  }

  const IpcBlockIndex& blocks = *ds.blocks;
  auto it = std::partition_point(blocks.begin(), blocks.end(),
                                 [lo](const IpcBlockEntry& e) { return sat_add(e.first_row, e.row_count) <= lo; });

  // Only the window's columns are decoded.
  std::vector<int> included;
  if (c1 - c0 < static_cast<uint64_t>(ds.schema->num_fields())) {
    for (uint64_t c = c0; c < c1; ++c) included.push_back(static_cast<int>(c));
  }
  const int width = static_cast<int>(c1 - c0);

  ZELK_TRY_ASSIGN(const FooterSpan span, locate_footer(*ds.buffer));
  ZELK_TRY_ASSIGN(const Footer footer, parse_footer(*ds.buffer, span));
  // What a tile decompresses is held to the whole budget: a tile is small
  // unless a file declares otherwise.
  ZELK_TRY_ASSIGN(auto decoder, BlockDecoder::create(footer, ds.version, ds.schema, std::move(included),
                                                     materialize_budget_bytes()));
  ZELK_TRY(decoder->decode_dictionaries(ds.buffer, footer.info.dictionaries));

  arrow::RecordBatchVector slices;
  CheckedDictionaries dictionaries;
  uint64_t collected = 0;
  for (; it != blocks.end() && collected < wanted && it->first_row < hi; ++it) {
    ZELK_TRY_ASSIGN(const BatchPtr batch, decoder->decode(ds.buffer, *it));
    if (batch == nullptr) continue;
    if (batch->num_columns() != width) {
      return Error(fmt::format("ipc batch has {} columns where {} were expected", batch->num_columns(), width));
    }
    const uint64_t start = lo > it->first_row ? lo - it->first_row : 0;
    const auto rows = static_cast<uint64_t>(batch->num_rows());
    if (start >= rows) continue;
    const uint64_t take = std::min(wanted - collected, rows - start);
    arrow::ArrayVector columns;
    columns.reserve(static_cast<size_t>(width));
    for (int c = 0; c < width; ++c) {
      columns.push_back(batch->column(c)->Slice(static_cast<int64_t>(start), static_cast<int64_t>(take)));
    }
    auto rows_used = arrow::RecordBatch::Make(tile_schema, static_cast<int64_t>(take), std::move(columns));
    // Only the rows and columns of the window are checked in full.
    ZELK_TRY(validate_rows(*rows_used, *it, dictionaries));
    slices.push_back(std::move(rows_used));
    collected += take;
  }

  BatchPtr out;
  ZELK_TRY_ASSIGN(out, join_slices(tile_schema, std::move(slices)));
  ZELK_TRY_ASSIGN(tile.batch, truncate_utf8_cells(out, req.max_cell_bytes));
  return tile;
}

void materialize_ipc(const RowStorePtr& store, const IpcBuffer& buffer, const std::shared_ptr<arrow::Schema>& schema,
                     const std::shared_ptr<const IpcBlockIndex>& blocks, int16_t version, const CancelFlag& cancel) {
  // A load that starts while a tile is read starts once it is served.
  yield_to_tiles();
  const auto span = locate_footer(*buffer);
  if (!span.ok()) {
    store->set_error("ipc footer read failed");
    return;
  }
  auto footer = parse_footer(*buffer, *span);
  if (!footer.ok()) {
    store->set_error("ipc footer parse failed");
    return;
  }
  // Everything the load decompresses stays in the store: the half-budget
  // rule holds for the sizes the buffers declare, checked before each block
  // is decoded.
  const uint64_t budget = materialize_budget_bytes();
  auto decoder = BlockDecoder::create(*footer, version, schema, {}, budget / 2);
  if (!decoder.ok()) {
    store->set_error("ipc dictionary decode failed");
    return;
  }
  if (!(*decoder)->decode_dictionaries(buffer, footer->info.dictionaries).ok()) {
    store->set_error((*decoder)->over_budget()
                         ? fmt::format("IPC file too large to materialize (dictionaries above {}MB decompressed, "
                                       "{}MB budget)",
                                       budget / 2 / kMiB, budget / kMiB)
                         : std::string("ipc dictionary decode failed"));
    return;
  }

  const uint64_t len = file_size(*buffer);
  if (budget < sat_mul(2, len)) {
    store->set_error(fmt::format("IPC file too large to materialize ({}MB file, {}MB budget)", len / kMiB,
                                 budget / kMiB));
    return;
  }

  // The check above sees only the file's length, and blocks may be
  // compressed: an LZ4 file can decode to many times its size. So the
  // decoder refuses a block whose declared sizes would pass half the
  // budget, and the decoded batches are held to the same rule as well, each
  // measured as the row store measures a batch (`batch_memory_size`); the
  // load stops before the batch that would pass it. The store itself still
  // counts every batch by its block's length.
  //
  // Decoding a block only slices the mapping; checking its rows in full
  // (offsets, text, dictionary indices) is the work. So this thread decodes
  // the blocks in order, workers check a window of them side by side, and
  // this thread takes the verdicts back in block order: the first failure
  // in file order ends the load, as if the blocks were done one by one.
  uint64_t decoded = 0;
  CheckedDictionaries dictionaries;
  const auto too_large = [&] {
    store->set_error(fmt::format("IPC file too large to materialize ({}MB decoded, {}MB budget)", decoded / kMiB,
                                 budget / kMiB));
  };
  RowChecks checks(ipc_load_workers(blocks->size()), dictionaries);
  std::deque<DecodedBlock> window;
  size_t next = 0;
  bool decoding = true;
  for (;;) {
    while (decoding && next < blocks->size() && window.size() < checks.window()) {
      if (is_cancelled(cancel)) return;
      yield_to_tiles();
      DecodedBlock block;
      block.entry = &(*blocks)[next++];
      auto batch = (*decoder)->decode(buffer, *block.entry);
      if (!batch.ok()) {
        // Nothing is decoded past a block that fails.
        block.error = batch.error().message();
        block.over_budget = (*decoder)->over_budget();
        decoding = false;
      } else {
        block.batch = std::move(batch).value();
        if (block.batch != nullptr && block.batch->num_rows() > 0 && block.batch->num_columns() > 0) {
          block.check = checks.submit(block.batch, *block.entry);
        }
      }
      window.push_back(std::move(block));
    }
    if (window.empty()) break;
    DecodedBlock block = std::move(window.front());
    window.pop_front();
    if (is_cancelled(cancel)) return;
    if (block.error) {
      if (block.over_budget) {
        too_large();
      } else {
        store->set_error("ipc batch decode: " + *block.error);
      }
      return;
    }
    if (!block.check) continue;  // no batch, or one without rows or columns
    // The store's batches feed tiles, kernels and the sort: each is checked
    // in full before it goes in.
    if (const auto valid = checks.verdict(*block.check); !valid.ok()) {
      store->set_error("ipc batch decode: " + valid.error().message());
      return;
    }
    const uint64_t size = batch_memory_size(*block.batch);
    if (budget < sat_mul(2, sat_add(decoded, size))) {
      decoded = sat_add(decoded, size);
      too_large();
      return;
    }
    decoded += size;
    store->push_batch_sized(block.batch, block.entry->length);

    const uint64_t loaded = store->loaded_rows();
    const uint64_t expected = store->total_rows();
    if (sat_add(loaded, kTotalSlack) > expected) {
      const uint64_t doubled = expected > std::numeric_limits<uint64_t>::max() / 2
                                   ? std::numeric_limits<uint64_t>::max()
                                   : 2 * expected;
      store->set_total_rows(std::max(sat_add(loaded, kTotalStep), doubled));
    }
  }
  store->mark_done();
}

std::function<void()> ipc_full_load_job(const IpcDataset& ds) {
  return [store = ds.store, buffer = ds.buffer, schema = ds.schema, blocks = ds.blocks, version = ds.version,
          cancel = ds.cancel] { materialize_ipc(store, buffer, schema, blocks, version, cancel); };
}

}  // namespace zelk
