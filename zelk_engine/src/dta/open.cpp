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


Result<std::shared_ptr<DtaDataset>> open_dta_dataset(const std::filesystem::path& path) {
  // The file stays mapped, not copied: a file larger than memory opens like
  // any other, and a file that changes under the mapping answers "the file
  // changed since it was opened" (the mapping's fault handler and the
  // engine's checks around each tile).
  std::shared_ptr<arrow::Buffer> mapped;
  ZELK_TRY_ASSIGN(mapped, map_file_buffer(path));
  return open_dta_bytes(path, DtaBytes(std::move(mapped)));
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
