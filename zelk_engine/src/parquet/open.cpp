// Parquet reader: the open, the footer and page-index metadata, flattening
// of nested structs and the extraction of leaf columns.
#include "parquet/reader.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <string>
#include <unordered_map>
#include <utility>

#include <arrow/array.h>
#include <arrow/io/memory.h>
#include <arrow/memory_pool.h>
#include <arrow/util/bitmap_ops.h>
#include <fmt/format.h>
#include <parquet/arrow/schema.h>
#include <parquet/file_reader.h>
#include <parquet/metadata.h>
#include <parquet/page_index.h>
#include <parquet/schema.h>

#include "store/materialize.h"
#include "types/batch.h"
#include "util/mmap.h"
#include "util/num.h"
#include "zelk/text.h"
#include "util/thread.h"

namespace zelk {

namespace {

constexpr uint64_t kDictionaryCacheBytes = 64ull << 20;
constexpr uint64_t kMinTileMemory = 256ull << 20;

// Counts in the file are signed and may be damaged. A plain cast would turn -1 into 2^64-1, so a
// negative count becomes 0 instead.
uint64_t non_negative(int64_t v) { return v < 0 ? 0 : static_cast<uint64_t>(v); }

// Pages must start at row 0, never go back in rows and move forward in the
// file; anything else is not trusted for skipping.
bool plausible_pages(const ParquetPageLocations& pages, int64_t rows) {
  const auto& r = pages.first_rows;
  // The equal sizes checked here let the loop below index both vectors with the same i.
  if (r.empty() || r.front() != 0 || pages.offsets.size() != r.size()) return false;
  for (size_t i = 1; i < r.size(); ++i) {
    // Equal first rows pass, but file offsets must strictly grow. With 250 rows, starts 0, 100,
    // 100 are accepted and 0, 120, 100 are not.
    if (r[i] < r[i - 1] || r[i] > rows || pages.offsets[i] <= pages.offsets[i - 1]) return false;
  }
  return true;
}

// Tells whether buffer 0 of this type can hold a validity bitmap. descend_struct_path asks before
// it folds parent nulls in, since null and union arrays have no place for them.
bool has_validity_slot(const arrow::DataType& type) {
  return arrow::internal::may_have_validity_bitmap(type.id()) && type.id() != arrow::Type::NA;
}

}  // namespace

// --- Shared reader settings ------------------------------------------------------

parquet::ReaderProperties parquet_reader_properties(arrow::MemoryPool* pool) {
  parquet::ReaderProperties props(pool);
  props.disable_buffered_stream();
  return props;
}

parquet::ArrowReaderProperties parquet_arrow_properties(int64_t batch_size) {
  parquet::ArrowReaderProperties props(/*use_threads=*/false);
  // Reads come from mapped memory; pre-buffering would only copy.
  props.set_pre_buffer(false);
  props.set_batch_size(batch_size);
  return props;
}

// --- Metadata cell -----------------------------------------------------------------

ParquetMetadataPtr ParquetMetadataCell::get() const {
  // The flag lets callers skip the mutex while nothing has been offered. A null result means "not
  // loaded yet", and parquet_read_metadata then falls back to the plain metadata.
  if (!set_.load(std::memory_order_acquire)) return nullptr;
  std::lock_guard<std::mutex> g(mu_);
  return value_;
}

// The first non-null value wins and stays. Later offers and null ones return false and change
// nothing, so every successful get() yields the same metadata.
bool ParquetMetadataCell::offer(ParquetMetadataPtr value) {
  std::lock_guard<std::mutex> g(mu_);
  if (value_ != nullptr || value == nullptr) return false;
  value_ = std::move(value);
  // Set after value_, with release order, so a reader that sees true in get() also finds the value
  // in place.
  set_.store(true, std::memory_order_release);
  return true;
}

// The qualifier is needed: inside the class the plain name finds the member passed as the
// argument, not the function.
ParquetDataset::~ParquetDataset() { zelk::cancel(cancel); }

// --- Read memory --------------------------------------------------------------------

std::shared_ptr<ParquetReadPool> ParquetReadPool::make(uint64_t limit, arrow::MemoryPool* base, bool yields_to_tiles) {
  // The counters are signed 64-bit, so a larger limit is cut to the highest value they can hold.
  const auto capped = static_cast<int64_t>(std::min<uint64_t>(limit, std::numeric_limits<int64_t>::max()));
  auto* pool = new ParquetReadPool(capped, base != nullptr ? base : arrow::default_memory_pool(), yields_to_tiles);
  // The deleter drops one reference instead of deleting. Each live allocation holds another, so
  // the pool outlasts this pointer until the last buffer has been freed.
  return std::shared_ptr<ParquetReadPool>(pool, [](ParquetReadPool* p) { p->unref(); });
}

// Claims bytes against the limit before any memory is taken, so parallel callers cannot pass the
// limit together. Success must be matched by a later subtraction from bytes_, as Free and the
// failure paths do.
bool ParquetReadPool::reserve(int64_t size) {
  int64_t now = bytes_.load(std::memory_order_relaxed);
  do {
    // Written as a subtraction because now + size could overflow. With a limit of 100 and 70 in
    // use, a request for 40 fails as 40 > 30.
    if (size > limit_ - now) {
      refused_.store(true, std::memory_order_release);
      return false;
    }
  } while (!bytes_.compare_exchange_weak(now, now + size, std::memory_order_relaxed));
  const int64_t after = now + size;
  int64_t peak = peak_.load(std::memory_order_relaxed);
  // Raises the peak unless another thread has already stored a higher one; a failed exchange
  // reloads peak and the test repeats.
  while (after > peak && !peak_.compare_exchange_weak(peak, after, std::memory_order_relaxed)) {
  }
  return true;
}

void ParquetReadPool::unref() {
  // The acquire-release order makes the other threads' work on the pool visible to the thread that
  // drops the last reference and deletes it.
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

// Every allocation holds the pool, empty ones too: Arrow's buffers hand
// back whatever they took, even nothing.
arrow::Status ParquetReadPool::Allocate(int64_t size, int64_t alignment, uint8_t** out) {
  if (size < 0) return arrow::Status::Invalid("negative allocation size");
  // Yielding comes before reserve, so a read that waits here does not hold claimed bytes
  // meanwhile.
  if (yields_) yield_to_tiles();
  if (!reserve(size)) {
    return arrow::Status::OutOfMemory(fmt::format("Parquet read needs more than {} bytes", limit_));
  }
  const arrow::Status st = base_->Allocate(size, alignment, out);
  if (!st.ok()) {
    // The base pool gave nothing, so the claim is returned. No reference has been taken yet, as no
    // Free will follow.
    bytes_.fetch_sub(size, std::memory_order_relaxed);
    return st;
  }
  // Pairs with the unref in Free. Reallocate leaves the count alone because the buffer is still
  // one allocation.
  refs_.fetch_add(1, std::memory_order_relaxed);
  total_.fetch_add(size, std::memory_order_relaxed);
  count_.fetch_add(1, std::memory_order_relaxed);
  return st;
}

arrow::Status ParquetReadPool::Reallocate(int64_t old_size, int64_t new_size, int64_t alignment, uint8_t** ptr) {
  if (old_size < 0 || new_size < 0) return arrow::Status::Invalid("negative allocation size");
  // Only growth is claimed up front. Going from 100 to 160 bytes reserves 60 first; going from 160
  // to 100 gives 60 back, but not until the base pool has succeeded.
  const int64_t grow = new_size > old_size ? new_size - old_size : 0;
  if (yields_ && grow > 0) yield_to_tiles();
  if (grow > 0 && !reserve(grow)) {
    return arrow::Status::OutOfMemory(fmt::format("Parquet read needs more than {} bytes", limit_));
  }
  const arrow::Status st = base_->Reallocate(old_size, new_size, alignment, ptr);
  if (!st.ok()) {
    // On failure the old block is still held at its old size, so just the growth is undone; for a
    // shrink this subtracts 0.
    bytes_.fetch_sub(grow, std::memory_order_relaxed);
    return st;
  }
  if (new_size < old_size) bytes_.fetch_sub(old_size - new_size, std::memory_order_relaxed);
  total_.fetch_add(grow, std::memory_order_relaxed);
  return st;
}

void ParquetReadPool::Free(uint8_t* buffer, int64_t size, int64_t alignment) {
  base_->Free(buffer, size, alignment);
  bytes_.fetch_sub(size, std::memory_order_relaxed);
  // Must come last: it may delete this pool, after which no member can be touched.
  unref();
}

// --- Checks of what was read -------------------------------------------------------

namespace {

// Looks through nested types too, so a dictionary inside a list or struct is found.
bool holds_dictionary(const arrow::DataType& type) {
  if (type.id() == arrow::Type::DICTIONARY) return true;
  for (const auto& child : type.fields()) {
    if (holds_dictionary(*child->type())) return true;
  }
  return false;
}

}  // namespace

Status check_read_array(const arrow::Array& array) {
  // Validate does not look at the dictionary indices, while ValidateFull checks that each one lies
  // inside its dictionary. The full check walks the data, so it is kept for types that hold a
  // dictionary.
  const arrow::Status st = holds_dictionary(*array.type()) ? array.ValidateFull() : array.Validate();
  if (!st.ok()) return arrow_error(st);
  return ok_status();
}

// --- Declared sizes -------------------------------------------------------------------

namespace {

// Thrift compact protocol, as much as a page header needs: field headers,
// zigzag varints, and skipping whatever else a header carries.
class CompactReader {
 public:
  CompactReader(const uint8_t* data, int64_t size) : data_(data), size_(size) {}
  int64_t pos() const { return pos_; }

  bool byte(uint8_t& out) {
    // Reads go through here or through advance, both of which check the end first, so pos_ stays
    // within 0 and size_.
    if (pos_ >= size_) return false;
    out = data_[pos_++];
    return true;
  }
  bool varint(uint64_t& out) {
    out = 0;
    // Seven bits per byte, lowest first, with the top bit meaning "more follows". Bytes AC 02 give
    // 44 + (2 << 7) = 300. A tenth byte that still asks for more fails.
    for (int shift = 0; shift < 64; shift += 7) {
      uint8_t b;
      if (!byte(b)) return false;
      out |= static_cast<uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) return true;
    }
    return false;
  }
  bool zigzag(int64_t& out) {
    uint64_t u;
    if (!varint(u)) return false;
    // Undoes the folding of signs into the low bit: 0, 1, 2, 3 become 0, -1, 1, -2. For 3, u >> 1
    // is 1, and 1 ^ -1 is -2.
    out = static_cast<int64_t>(u >> 1) ^ -static_cast<int64_t>(u & 1);
    return true;
  }
  bool advance(uint64_t n) {
    // Compared with the bytes left rather than added to pos_, so a huge length from a damaged file
    // cannot wrap around.
    if (n > static_cast<uint64_t>(size_ - pos_)) return false;
    pos_ += static_cast<int64_t>(n);
    return true;
  }
  // Reads a field header; type 0 is the end of the struct.
  bool field(int& type, int64_t& id, int64_t& last) {
    uint8_t b;
    if (!byte(b)) return false;
    // The low four bits are the type, the high four the step from the previous field id. Byte 15
    // (hex) after id 0 means type 5, id 1.
    type = b & 0x0f;
    if (b == 0) return true;
    const int delta = b >> 4;
    // A zero step means the id did not fit in four bits and follows in full as a zigzag varint.
    if (delta != 0) {
      id = last + delta;
    } else if (!zigzag(id)) {
      return false;
    }
    last = id;
    return true;
  }
  bool skip(int type, int depth) {
    // Nesting comes from the file, so the depth is capped to keep damaged input from exhausting
    // the stack.
    if (depth > 16) return false;
    uint64_t n;
    int64_t ignored;
    switch (type) {
      case 1:
      case 2:  // a boolean field holds its value in its type
        return true;
      case 3:
        return advance(1);
      case 4:
      case 5:
      case 6:
        return zigzag(ignored);
      case 7:
        return advance(8);
      case 8:
        // A length, then that many bytes. The && order matters, as n is not known until varint has
        // succeeded.
        return varint(n) && advance(n);
      case 9:
      case 10: {
        uint8_t h;
        if (!byte(h)) return false;
        // Short lists keep their size in the high four bits; 15 there means that the real size
        // follows as a varint. Header 35 (hex) is three elements of type 5.
        n = h >> 4;
        if (n == 15 && !varint(n)) return false;
        const int elem = h & 0x0f;
        // Every element takes at least a byte: a count past the bytes left
        // is damage, and must not spin through elements that read nothing.
        if (n > remaining()) return false;
        for (uint64_t i = 0; i < n; ++i) {
          if (!skip_element(elem, depth + 1)) return false;
        }
        return true;
      }
      case 11: {
        if (!varint(n)) return false;
        // An empty map is a single zero byte with no byte for the key and value types, so reading
        // on would eat the next field.
        if (n == 0) return true;
        uint8_t kv;
        if (!byte(kv)) return false;
        if (n > remaining()) return false;
        for (uint64_t i = 0; i < n; ++i) {
          if (!skip_element(kv >> 4, depth + 1) || !skip_element(kv & 0x0f, depth + 1)) return false;
        }
        return true;
      }
      case 12:
        return skip_struct(depth + 1);
      default:
        return false;
    }
  }
  // Inside lists and maps a boolean takes a byte of its own.
  bool skip_element(int type, int depth) { return type == 1 || type == 2 ? advance(1) : skip(type, depth); }
  uint64_t remaining() const { return static_cast<uint64_t>(size_ - pos_); }
  bool skip_struct(int depth) {
    // Field ids are steps from the previous one within the same struct, so each nested struct
    // starts again at 0.
    int64_t last = 0;
    for (;;) {
      int type;
      int64_t id = 0;
      if (!field(type, id, last)) return false;
      if (type == 0) return true;
      if (!skip(type, depth)) return false;
    }
  }

 private:
  const uint8_t* data_;
  int64_t size_;
  int64_t pos_ = 0;
};

}  // namespace

// Reads the page type and the two sizes and skips everything else. Any damage, cut-off header or
// missing field gives nullopt, so a returned header is complete.
std::optional<ParquetPageHeader> parse_parquet_page_header(const uint8_t* data, int64_t size) {
  if (data == nullptr || size <= 0) return std::nullopt;
  CompactReader in(data, size);
  // Indexed directly by field id 1 to 3, hence four slots.
  std::optional<int64_t> fields[4];
  int64_t last = 0;
  for (;;) {
    int type;
    int64_t id = 0;
    if (!in.field(type, id, last)) return std::nullopt;
    if (type == 0) break;
    // One of these ids with another type is skipped like an unknown field. Its slot stays empty
    // and the check after the loop rejects the header.
    if (id >= 1 && id <= 3 && type == 5) {
      int64_t v;
      if (!in.zigzag(v)) return std::nullopt;
      fields[id] = v;
    } else if (!in.skip(type, 1)) {
      return std::nullopt;
    }
  }
  constexpr int64_t kMaxI32 = std::numeric_limits<int32_t>::max();
  for (int f = 1; f <= 3; ++f) {
    // Besides rejecting negative sizes, this bound keeps the position sum in
    // check_parquet_chunk_pages from overflowing.
    if (!fields[f].has_value() || *fields[f] < 0 || *fields[f] > kMaxI32) return std::nullopt;
  }
  ParquetPageHeader header;
  header.type = static_cast<int>(*fields[1]);
  header.uncompressed = *fields[2];
  header.compressed = *fields[3];
  // The position just after the stop byte, which is where the page's compressed data begins.
  header.header_bytes = in.pos();
  return header;
}

ParquetReadLimit parquet_tile_limit() {
  // The materialize budget applies unless it is below 256MB; a smaller budget does not lower the
  // limit further.
  return {std::max(materialize_budget_bytes(), kMinTileMemory), "tile memory limit"};
}

std::string parquet_page_size_error(int64_t uncompressed, const ParquetReadLimit& limit) {
  return fmt::format("Parquet page declares {} bytes uncompressed, more than the {}MB {}", uncompressed,
                     limit.bytes / 1048576, limit.name);
}

std::optional<ParquetChunkRange> parquet_chunk_range(const parquet::ColumnChunkMetaData& chunk, int64_t file_size) {
  const int64_t data = chunk.data_page_offset();
  int64_t start = data;
  if (chunk.has_dictionary_page()) {
    const int64_t dict = chunk.dictionary_page_offset();
    // The dictionary page counts as the start only if it has a real offset ahead of the data
    // pages; otherwise the chunk begins at the first data page.
    if (dict > 0 && dict < data) start = dict;
  }
  const int64_t length = chunk.total_compressed_size();
  // Every number is checked against the file before any of them is added.
  if (start <= 0 || length <= 0 || start >= file_size || length > file_size - start) return std::nullopt;
  ParquetChunkRange range{start, start + length, data};
  // The first data page must lie inside the chunk. A dictionary at 100, data at 300 and a length
  // of 150 give the range 100 to 250, which is refused.
  if (data >= range.end) return std::nullopt;
  return range;
}

Status check_parquet_chunk_pages(const ParquetBytes& bytes, const parquet::ColumnChunkMetaData& chunk,
                                 const ParquetReadLimit& limit) {
  // Encrypted chunks do not have page headers that can be read as plain Thrift.
  if (chunk.crypto_metadata() != nullptr) return ok_status();
  const auto range = parquet_chunk_range(chunk, bytes->size());
  if (!range.has_value()) return ok_status();
  int64_t pos = range->start;
  while (pos < range->end) {
    const auto header = parse_parquet_page_header(bytes->data() + pos, range->end - pos);
    // This check reports oversized pages and nothing else. A header that cannot be read ends the
    // walk with success, as does a page that runs past the chunk.
    if (!header.has_value()) return ok_status();
    if (static_cast<uint64_t>(header->uncompressed) > limit.bytes) {
      return Error(parquet_page_size_error(header->uncompressed, limit));
    }
    // Both terms are below 2^31 and pos is below the file size.
    const int64_t next = pos + header->header_bytes + header->compressed;
    if (next > range->end) return ok_status();
    // A parsed header takes at least its stop byte, so pos grows each round and the loop ends even
    // with empty pages.
    pos = next;
  }
  return ok_status();
}

// --- Metadata --------------------------------------------------------------------

Result<ParquetMetadataPtr> parse_parquet_metadata(const ParquetBytes& bytes) {
  // The Parquet library reports bad files by throwing; the catch turns that into an Error for
  // callers that expect a Result.
  try {
    auto source = std::make_shared<arrow::io::BufferReader>(bytes);
    auto reader = parquet::ParquetFileReader::Open(source, parquet_reader_properties());
    auto meta = std::make_shared<ParquetMetadata>();
    meta->file = reader->metadata();
    const auto arrow_props = parquet_arrow_properties(parquet::kArrowDefaultBatchSize);
    auto manifest = std::make_shared<parquet::arrow::SchemaManifest>();
    arrow::Status st = parquet::arrow::SchemaManifest::Make(meta->file->schema(), meta->file->key_value_metadata(),
                                                            arrow_props, manifest.get());
    if (!st.ok()) return arrow_error(st);
    st = parquet::arrow::FromParquetSchema(meta->file->schema(), arrow_props, meta->file->key_value_metadata(),
                                           &meta->arrow_schema);
    if (!st.ok()) return arrow_error(st);
    // FlatColumn::root is a position among the Arrow schema's fields. The manifest has to have as
    // many fields for that position to work in both.
    if (static_cast<size_t>(meta->arrow_schema->num_fields()) != manifest->schema_fields.size()) {
      return Error("Parquet schema and its Arrow form disagree on the number of fields");
    }
    meta->manifest = std::move(manifest);
    return ParquetMetadataPtr(std::move(meta));
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

Result<ParquetMetadataPtr> load_parquet_page_index(const ParquetBytes& bytes, const ParquetMetadataPtr& plain) {
  try {
    auto source = std::make_shared<arrow::io::BufferReader>(bytes);
    // Passing the parsed footer in saves reading and parsing it again.
    auto reader = parquet::ParquetFileReader::Open(source, parquet_reader_properties(), plain->file);
    auto index = reader->GetPageIndexReader();
    if (index == nullptr) return Error("file has no page index");
    const int groups = plain->file->num_row_groups();
    const int leaves = plain->file->num_columns();
    // Works on a copy, because other threads may be reading the plain metadata while this loads.
    auto meta = std::make_shared<ParquetMetadata>(*plain);
    // Sized for every group and leaf up front, so any pair can be looked up. An empty entry means
    // the chunk has no usable page list.
    meta->page_locations.assign(static_cast<size_t>(groups),
                                std::vector<ParquetPageLocations>(static_cast<size_t>(leaves)));
    bool any = false;
    for (int g = 0; g < groups; ++g) {
      auto group = index->RowGroup(g);
      if (group == nullptr) continue;
      const int64_t rows = plain->file->RowGroup(g)->num_rows();
      for (int c = 0; c < leaves; ++c) {
        auto offsets = group->GetOffsetIndex(c);
        if (offsets == nullptr) continue;
        ParquetPageLocations pages;
        pages.first_rows.reserve(offsets->page_locations().size());
        pages.offsets.reserve(offsets->page_locations().size());
        for (const auto& page : offsets->page_locations()) {
          pages.first_rows.push_back(page.first_row_index);
          pages.offsets.push_back(page.offset);
        }
        // Drops the page list of this chunk alone; the other chunks keep theirs.
        if (!plausible_pages(pages, rows)) continue;
        meta->page_locations[static_cast<size_t>(g)][static_cast<size_t>(c)] = std::move(pages);
        any = true;
      }
    }
    if (!any) return Error("file has no page index");
    meta->has_page_index = true;
    return ParquetMetadataPtr(std::move(meta));
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

void load_parquet_metadata_background(ParquetBytes bytes, ParquetMetadataPtr metadata,
                                      std::shared_ptr<ParquetMetadataCell> cell) {
  // The closure owns everything it uses, so the load can finish even if the dataset is dropped
  // first. It is mutable so that its members can be moved from and reset.
  spawn_background([bytes = std::move(bytes), metadata = std::move(metadata), cell = std::move(cell)]() mutable {
    auto loaded = load_parquet_page_index(bytes, metadata);
    // A failed load offers the plain metadata, so the cell is filled either way and reads stop
    // falling through to the start check.
    cell->offer(loaded.ok() ? std::move(loaded).value() : metadata);
    bytes.reset();
  });
}

bool parquet_page_index_disabled() {
  return env_flag("WENDLE_DISABLE_PARQUET_PAGE_INDEX") || env_flag("WENDLE_DISABLE_OVERSIZED_PARQUET_PAGE_INDEX");
}

// Does not wait for the page index: it returns the indexed metadata if ready, else the plain one.
// Two calls on one dataset may therefore return different objects.
ParquetMetadataPtr parquet_read_metadata(const ParquetDataset& ds) {
  if (parquet_page_index_disabled()) return ds.metadata;
  if (auto loaded = ds.page_index->get()) return loaded;
  bool expected = false;
  // The exchange lets a single caller start the load. open_parquet_dataset sets the same flag when
  // it starts one, so reads do not repeat it.
  if (!ds.page_index_started->compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
    return ds.metadata;
  }
  load_parquet_metadata_background(ds.bytes, ds.metadata, ds.page_index);
  return ds.metadata;
}

// --- Flattening --------------------------------------------------------------------

void flatten_parquet_columns(const arrow::Field& field, const std::string& name, size_t root,
                             std::vector<int>& path, bool inherited_nullable, std::vector<FlatColumn>& out) {
  // A null struct makes its children null as well, so a required field b inside a nullable a
  // becomes a nullable column a.b.
  const bool nullable = inherited_nullable || field.nullable();
  // Only structs are opened up. A list stays one column even when its elements are structs, and a
  // struct without children adds no column.
  if (field.type()->id() == arrow::Type::STRUCT) {
    const auto& children = field.type()->fields();
    for (size_t k = 0; k < children.size(); ++k) {
      const auto& child = children[k];
      const std::string child_name = name.empty() ? child->name() : fmt::format("{}.{}", name, child->name());
      // One path vector is shared by the whole recursion and must be restored after each child.
      // For a with children b and c, where c holds d, a.b gets path [0] and a.c.d gets [1, 0].
      path.push_back(static_cast<int>(k));
      flatten_parquet_columns(*child, child_name, root, path, nullable, out);
      path.pop_back();
    }
    return;
  }
  FlatColumn col;
  col.name = name;
  col.data_type = field.type();
  col.nullable = nullable;
  col.root = root;
  col.path = path;
  out.push_back(std::move(col));
}

std::shared_ptr<const FlatSchema> build_flat_schema(const ParquetMetadata& metadata) {
  auto flat = std::make_shared<FlatSchema>();
  const auto& fields = metadata.arrow_schema->fields();
  for (size_t i = 0; i < fields.size(); ++i) {
    const auto& field = *fields[i];
    if (field.type()->id() == arrow::Type::STRUCT) {
      flat->nested = true;
      std::vector<int> path;
      flatten_parquet_columns(field, field.name(), i, path, false, flat->columns);
    } else {
      FlatColumn col;
      col.name = field.name();
      col.data_type = field.type();
      col.nullable = field.nullable();
      col.root = i;
      flat->columns.push_back(std::move(col));
    }
  }
  flat->root_count = fields.size();

  std::unordered_map<std::string, int> leaf_by_path;
  const parquet::SchemaDescriptor* descr = metadata.file->schema();
  for (int c = 0; c < descr->num_columns(); ++c) {
    // If two leaves share a dotted path, the later one wins.
    leaf_by_path[descr->Column(c)->path()->ToDotString()] = c;
  }
  arrow::FieldVector flat_fields;
  flat_fields.reserve(flat->columns.size());
  for (auto& col : flat->columns) {
    // Matches by full dotted name. A list's leaf has extra path parts below the column name, so
    // such a column usually finds no match and keeps its initial leaf value.
    if (auto it = leaf_by_path.find(col.name); it != leaf_by_path.end()) col.leaf = it->second;
    // Fields are added in column order, so position i means the same column in flat->schema and
    // flat->columns. extract_leaf_columns relies on this when it cuts both by one range.
    flat_fields.push_back(arrow::field(col.name, col.data_type, col.nullable));
  }
  flat->schema = arrow::schema(std::move(flat_fields));
  return flat;
}

// --- Leaf extraction ----------------------------------------------------------------

Result<std::shared_ptr<arrow::Array>> descend_struct_path(const std::shared_ptr<arrow::Array>& array,
                                                          const std::vector<int>& path) {
  arrow::MemoryPool* pool = arrow::default_memory_pool();
  const int64_t length = array->length();
  std::shared_ptr<arrow::Buffer> parents;  // bit i set: every enclosing struct valid at row i
  std::shared_ptr<arrow::Array> current = array;
  for (const int k : path) {
    if (current->type_id() != arrow::Type::STRUCT) return Error("expected StructArray during leaf extraction");
    const auto& st = static_cast<const arrow::StructArray&>(*current);
    if (k < 0 || k >= st.num_fields()) return Error("expected StructArray during leaf extraction");
    // A struct's child array does not carry the struct's own nulls, so they are collected on the
    // way down. A struct without a bitmap has none to add.
    if (const uint8_t* bits = st.null_bitmap_data(); bits != nullptr) {
      auto merged = parents == nullptr
                        ? arrow::internal::CopyBitmap(pool, bits, st.offset(), length)
                        : arrow::internal::BitmapAnd(pool, parents->data(), 0, bits, st.offset(), length, 0);
      if (!merged.ok()) return arrow_error(merged.status());
      parents = std::move(merged).ValueUnsafe();
    }
    current = st.field(k);
  }
  // With no parent bitmap, or a leaf type that cannot hold one, the array goes back as it is. An
  // empty path also ends here.
  if (parents == nullptr || !has_validity_slot(*current->type())) return current;

  // Fold the parents' validity into the leaf's own.
  const int64_t offset = current->offset();
  std::shared_ptr<arrow::Buffer> combined;
  if (const uint8_t* own = current->null_bitmap_data(); own != nullptr) {
    auto merged = arrow::internal::BitmapAnd(pool, parents->data(), 0, own, offset, length, offset);
    if (!merged.ok()) return arrow_error(merged.status());
    combined = std::move(merged).ValueUnsafe();
  } else {
    auto bitmap = arrow::AllocateEmptyBitmap(offset + length, pool);
    if (!bitmap.ok()) return arrow_error(bitmap.status());
    combined = std::move(bitmap).ValueUnsafe();
    arrow::internal::CopyBitmap(parents->data(), 0, length, combined->mutable_data(), offset);
  }
  const int64_t nulls = length - arrow::internal::CountSetBits(combined->data(), offset, length);
  // Combining can only add nulls, so an equal count means the same rows are null and no rebuild is
  // needed.
  if (nulls == current->null_count()) return current;  // no parent null where the leaf is valid
  // A shallow copy: the value buffers are shared, while the bitmap and null count are replaced
  // without touching the input array.
  auto data = current->data()->Copy();
  data->buffers[0] = std::move(combined);
  data->null_count = nulls;
  auto rebuilt = arrow::MakeArray(data);
  const arrow::Status valid = rebuilt->Validate();
  if (!valid.ok()) return arrow_error(valid);
  return rebuilt;
}

Result<std::shared_ptr<arrow::RecordBatch>> extract_leaf_columns(
    const std::shared_ptr<arrow::RecordBatch>& batch, const FlatSchema& flat,
    const std::vector<std::optional<size_t>>& root_positions, size_t root_count, size_t first, size_t end) {
  arrow::ArrayVector arrays;
  // The sizes are unsigned, so end - first would wrap to a huge number if end were smaller.
  arrays.reserve(end > first ? end - first : 0);
  for (size_t c = first; c < end; ++c) {
    if (c >= flat.columns.size()) return Error("flat column index out of range");
    const FlatColumn& col = flat.columns[c];
    // root_positions maps a root field to its column in the batch, empty if it was not read. With
    // {none, 0}, root 1 is batch column 0. Each bound is tested before the value is used as an
    // index.
    const bool placed = col.root < root_count && col.root < root_positions.size() &&
                        root_positions[col.root].has_value() &&
                        *root_positions[col.root] < static_cast<size_t>(batch->num_columns());
    if (!placed) return Error(fmt::format("root {} not in projected batch", col.root));
    std::shared_ptr<arrow::Array> leaf;
    ZELK_TRY_ASSIGN(leaf, descend_struct_path(batch->column(static_cast<int>(*root_positions[col.root])), col.path));
    arrays.push_back(std::move(leaf));
  }
  return arrow::RecordBatch::Make(project_schema_columns(flat.schema, first, end), batch->num_rows(),
                                  std::move(arrays));
}

// --- Open --------------------------------------------------------------------------

Result<std::shared_ptr<ParquetDataset>> open_parquet_dataset(const std::filesystem::path& path) {
  ParquetBytes bytes;
  ZELK_TRY_ASSIGN(bytes, map_file_buffer(path));
  ParquetMetadataPtr meta;
  ZELK_TRY_ASSIGN(meta, parse_parquet_metadata(bytes));

  auto ds = std::make_shared<ParquetDataset>();
  ds->path = path;
  ds->bytes = bytes;
  ds->metadata = meta;

  const int groups = meta->file->num_row_groups();
  auto starts = std::make_shared<std::vector<uint64_t>>();
  starts->reserve(static_cast<size_t>(groups) + 1);
  // One more entry than there are groups: group g covers rows starts[g] up to, not including,
  // starts[g + 1]. Groups of 100 and 50 rows give 0, 100, 150.
  starts->push_back(0);
  uint64_t declared_bytes = 0;
  try {
    for (int g = 0; g < groups; ++g) {
      const auto group = meta->file->RowGroup(g);
      // Clamping and saturating keep the starts from ever going down, which the binary searches in
      // choose_parquet_row_groups depend on.
      starts->push_back(sat_add(starts->back(), non_negative(group->num_rows())));
      declared_bytes = sat_add(declared_bytes, non_negative(group->total_byte_size()));
    }
  } catch (const std::exception& e) {
    return Error(e.what());
  }
  // The rows are the row groups' rows: they are what reads can give, even
  // where the file's own total says otherwise.
  ds->total_rows = std::min<uint64_t>(starts->back(), std::numeric_limits<int64_t>::max());
  ds->row_group_starts = std::move(starts);

  ds->flat = build_flat_schema(*meta);
  ds->columns.reserve(ds->flat->columns.size());
  for (const auto& col : ds->flat->columns) ds->columns.push_back({col.name, data_type_name(*col.data_type)});
  ds->store = RowStore::create(ds->flat->schema, ds->total_rows);
  ds->dictionaries = std::make_shared<ParquetDictionaryCache>(kDictionaryCacheBytes);

  const uint64_t budget = materialize_budget_bytes();
  ds->oversized = parquet_is_oversized(static_cast<uint64_t>(bytes->size()), declared_bytes, budget);

  if (!parquet_page_index_disabled()) {
    // Set before the dataset is handed out, so a read that comes before the load finishes does not
    // start another.
    ds->page_index_started->store(true, std::memory_order_release);
    load_parquet_metadata_background(bytes, meta, ds->page_index);
  }
  return ds;
}

// --- Row-group choice ----------------------------------------------------------------

std::optional<ParquetRowGroupSpan> choose_parquet_row_groups(const std::vector<uint64_t>& starts, uint64_t lo,
                                                             uint64_t hi, uint64_t row_start) {
  // Needs at least one group, and a row_start that lies before hi.
  if (starts.size() < 2 || row_start >= hi) return std::nullopt;
  const size_t groups = starts.size() - 1;
  const auto lo_it = std::lower_bound(starts.begin(), starts.end(), lo);
  const auto lo_at = static_cast<size_t>(lo_it - starts.begin());
  size_t first;
  // lower_bound finds the first of equal starts, so empty groups at lo are taken in too. The min
  // covers lo equal to the total row count, where the match is the closing entry and not a group.
  if (lo_it != starts.end() && *lo_it == lo) {
    first = std::min(lo_at, groups - 1);
  } else {
    first = lo_at - 1;  // starts[0] is 0, so lo_at >= 1 here
  }
  // hi is exclusive. With starts 0, 100, 150, 300, lo 120 and hi 200, first is 1 and end is 3;
  // with hi 150, end is 2 and the third group is left out.
  const auto hi_at = static_cast<size_t>(std::lower_bound(starts.begin(), starts.end(), hi) - starts.begin());
  // Takes at least one group even if hi is not above lo, and stops at the last group when hi lies
  // past the final row.
  const size_t end = std::min(std::max(hi_at, first + 1), groups);
  // Reached when lo is past the last row: first then equals the number of groups.
  if (first >= end) return std::nullopt;
  // The last value is how many rows lie between the start of the first chosen group and lo. For lo
  // 120 in the group starting at 100 it is 20.
  return ParquetRowGroupSpan{first, end, lo - starts[first]};
}

}  // namespace zelk
