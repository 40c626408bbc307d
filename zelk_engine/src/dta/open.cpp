// The .dta open: the whole file copied into memory, its layout parsed and
// checked, the schema, and the row store with the oversized decision.
#include <fmt/format.h>

#include <cstdio>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "dta/reader.h"
#include "store/materialize.h"
#include "types/batch.h"
#include "util/mmap.h"
#include "util/num.h"
#include "util/thread.h"

namespace zelk {

namespace {

// Copies a large file in blocks on several threads: the copy is bound by
// the page faults of the mapping and of the new buffer, which the threads
// take at once.
void copy_bytes(uint8_t* to, const uint8_t* from, size_t size) {
  constexpr size_t kBlock = size_t{8} << 20;
  const size_t blocks = (size + kBlock - 1) / kBlock;
  if (blocks < 4) {
    if (size > 0) std::memcpy(to, from, size);
    return;
  }
  std::atomic<size_t> next{0};
  const size_t hw = std::max<size_t>(std::thread::hardware_concurrency(), 1);
  run_workers(std::min<size_t>({hw, blocks, 8}), [&] {
    for (size_t i = next.fetch_add(1); i < blocks; i = next.fetch_add(1)) {
      const size_t at = i * kBlock;
      std::memcpy(to + at, from + at, std::min(kBlock, size - at));
    }
  }, "dta file copy");
}

Result<DtaBytes> read_whole_file(const std::filesystem::path& path) {
  std::shared_ptr<const MappedBytes> mapped;
  ZELK_TRY_ASSIGN(mapped, MappedBytes::open(path));
  auto buffer = arrow::AllocateBuffer(static_cast<int64_t>(mapped->size()));
  if (!buffer.ok()) return arrow_error(buffer.status()).context("DTA: reading the file into memory");
  copy_bytes((*buffer)->mutable_data(), mapped->data(), mapped->size());
  // A file cut short while it was copied reads zeros past its new end.
  if (mapped->changed()) return file_changed_error();
  return DtaBytes(std::move(*buffer));
}

}  // namespace

Result<std::shared_ptr<DtaDataset>> open_dta_dataset(const std::filesystem::path& path) {
  DtaBytes bytes;
  ZELK_TRY_ASSIGN(bytes, read_whole_file(path));
  return open_dta_bytes(path, std::move(bytes));
}

Result<std::shared_ptr<DtaDataset>> open_dta_bytes(const std::filesystem::path& path, DtaBytes bytes) {
  const std::string_view file(reinterpret_cast<const char*>(bytes->data()), static_cast<size_t>(bytes->size()));
  DtaLayout parsed;
  ZELK_TRY_ASSIGN(parsed, parse_dta_layout(file));
  auto layout = std::make_shared<const DtaLayout>(std::move(parsed));

  auto ds = std::make_shared<DtaDataset>();
  ds->path = path;
  ds->schema = dta_schema(*layout);
  ds->columns.reserve(layout->var_types.size());
  for (const auto& field : ds->schema->fields()) ds->columns.push_back({field->name(), data_type_name(*field->type())});
  const std::string line =
      fmt::format("[dta] opened {}: {} rows, {} vars, record_len={}, data_offset=0x{:x}, {:.1f} MB\n", path.string(),
                  layout->obs_count, layout->var_count, layout->record_len, layout->data_start,
                  static_cast<double>(file.size()) / 1e6);
  std::fwrite(line.data(), 1, line.size(), stderr);

  ds->store = RowStore::create(ds->schema, layout->obs_count);
  const uint64_t budget = materialize_budget_bytes();
  if (sat_mul(2, sat_mul(layout->obs_count, layout->record_len)) > budget) {
    ds->oversized = true;
    ds->store->set_error(fmt::format(
        "DTA file too large to materialize ({}MB budget); source-backed tiles still work", budget >> 20));
  }
  ds->row_count.store(layout->obs_count, std::memory_order_release);
  ds->layout = std::move(layout);
  ds->file_bytes = std::move(bytes);
  return ds;
}

}  // namespace zelk
