#include "engine/dataset_stubs.h"

namespace zelk {

namespace {
Error not_yet(const char* what) { return Error(std::string(what) + " are not supported yet"); }
}  // namespace

Result<std::shared_ptr<SqliteDataset>> open_sqlite_dataset(const std::filesystem::path&,
                                                           const std::optional<std::string>&) {
  return not_yet("SQLite databases");
}
Result<Tile> fetch_sqlite_tile(const SqliteDataset&, const TileRequest&) { return not_yet("SQLite tiles"); }

}  // namespace zelk
