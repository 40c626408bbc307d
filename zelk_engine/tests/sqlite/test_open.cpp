// The SQLite open: table choice, columns and declared types, order keys,
// counts, awkward names and paths, damaged and hostile databases, and the
// proof that nothing is written beside the database.
#include <fstream>

#include "sqlite/fixtures.h"

namespace zelk {
namespace {

using namespace sqlitetest;
namespace fs = std::filesystem;

// Each pair is a table name and its row count, and tables are created in list order. A count of 0
// leaves the table empty. Names are quoted because callers may pass any text.
void make_tables(const fs::path& path, const std::vector<std::pair<std::string, int>>& tables) {
  DbWriter w(path);
  // Names that begin with "sqlite_" are SQLite's own; a writable schema
  // lets a fixture use them all the same.
  w.exec("PRAGMA writable_schema = ON");
  for (const auto& [name, rows] : tables) {
    w.exec("CREATE TABLE " + quote_identifier(name) + " (v INTEGER)");
    // The inserts give no rowid, so SQLite numbers them from 1: a count of 3 stores 0, 1, 2 at
    // rowids 1, 2, 3, and the largest rowid equals the row count.
    for (int i = 0; i < rows; ++i) w.exec("INSERT INTO " + quote_identifier(name) + " VALUES (" + std::to_string(i) + ")");
  }
}

TEST(SqliteOpen, ChoosesTheLargestTable) {
  TempDir dir;
  struct Case {
    std::vector<std::pair<std::string, int>> tables;
    const char* want;
  };
  const Case cases[] = {
      {{{"a", 10}, {"b", 20}, {"c", 20}}, "b"},     // first of the largest
      {{{"z", 0}, {"m", 0}}, "m"},                  // all empty: first by name
      {{{"only", 0}}, "only"},                      // one table
      {{{"sqlite_x", 50}, {"SQLiteData", 40}, {"s", 1}}, "s"},  // sqlite_% (LIKE: any case, _ any char)
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // A new file for each case, since tables left from an earlier case would compete for the
    // largest.
    const auto path = dir.file("db" + std::to_string(n++) + ".sqlite");
    make_tables(path, c.tables);
    auto ds = open_ok(path);
    ASSERT_NE(ds, nullptr);
    EXPECT_EQ(ds->table, c.want);
  }
}

TEST(SqliteOpen, NamedTableViewsAndNoTables) {
  TempDir dir;
  const auto path = dir.file("v.db");
  {
    DbWriter w(path);
    w.exec("CREATE TABLE big (a INTEGER, b TEXT)");
    w.exec("INSERT INTO big VALUES (1,'x'),(2,'y'),(3,'z')");
    w.exec("CREATE TABLE small (a INTEGER)");
    w.exec("CREATE VIEW vv AS SELECT a * 10 AS a10, b FROM big WHERE a > 1");
  }
  // "small" is empty while "big" has 3 rows, so a choice by size would give "big". Getting "small"
  // proves that the given name decides.
  auto named = open_ok(path, std::string("small"));
  ASSERT_NE(named, nullptr);
  EXPECT_EQ(named->table, "small");
  auto view = open_ok(path, std::string("vv"));
  ASSERT_NE(view, nullptr);
  // A view has no rowid and no primary key, so there is nothing to order it by.
  EXPECT_EQ(view->order_key, std::nullopt);
  // The filter a > 1 leaves rows 2 and 3 of "big". The count is read without a wait, so for a view
  // it must be exact by the time the open returns.
  EXPECT_EQ(view->rows->load(), 2u);
  // A name bound as a parameter: quotes in it find nothing, break nothing.
  for (const char* missing : {"nope", "big' OR '1'='1", "big\" --"}) {
    auto r = open_sqlite_dataset(path, std::string(missing));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), std::string("table or view '") + missing + "' not found");
  }

  const auto only_view = dir.file("onlyview.db");
  {
    DbWriter w(only_view);
    w.exec("CREATE VIEW w AS SELECT 1 AS one UNION ALL SELECT 2");
  }
  // With no table in the file, the choice made without a name falls to the view.
  auto ov = open_ok(only_view);
  ASSERT_NE(ov, nullptr);
  EXPECT_EQ(ov->table, "w");
  EXPECT_EQ(ov->rows->load(), 2u);

  const auto empty = dir.file("empty.db");
  {
    DbWriter w(empty);
    // Setting user_version makes SQLite write the file header, which gives a valid database with
    // an empty schema. A file of zero bytes would test something else.
    w.exec("PRAGMA user_version = 1");
  }
  auto r = open_sqlite_dataset(empty, std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "no tables or views found in database");
}

TEST(SqliteOpen, ColumnsKindsAndDtypes) {
  TempDir dir;
  const auto path = dir.file("types.db");
  {
    DbWriter w(path);
    w.exec("CREATE TABLE t (a BIGINT, b POINT, c BOOLEAN, d NUMERIC, e, f BLOB, g VARCHAR(3), h DOUBLE PRECISION)");
  }
  auto ds = open_ok(path);
  ASSERT_NE(ds, nullptr);
  // Declared types are kept as written, length and all. Column e has none and gives an empty
  // string.
  const std::vector<ColumnInfo> want = {{"a", "BIGINT"}, {"b", "POINT"}, {"c", "BOOLEAN"},    {"d", "NUMERIC"},
                                        {"e", ""},       {"f", "BLOB"},  {"g", "VARCHAR(3)"}, {"h", "DOUBLE PRECISION"}};
  EXPECT_EQ(ds->columns, want);
  // POINT counts as Integer because it contains INT, as in SQLite's own affinity rule. BOOLEAN has
  // a kind of its own, NUMERIC is read as Real, and a column with no declared type is Text.
  const std::vector<ColumnKind> kinds = {ColumnKind::Integer, ColumnKind::Integer, ColumnKind::Boolean,
                                         ColumnKind::Real,    ColumnKind::Text,    ColumnKind::Blob,
                                         ColumnKind::Text,    ColumnKind::Real};
  EXPECT_EQ(ds->kinds, kinds);
  ASSERT_EQ(ds->schema->num_fields(), 8);
  EXPECT_TRUE(ds->schema->field(2)->type()->Equals(arrow::boolean()));
  // A Blob column keeps its own kind, yet its Arrow field is utf8, so kind and field type must not
  // be taken for one another.
  EXPECT_TRUE(ds->schema->field(5)->type()->Equals(arrow::utf8()));
  EXPECT_EQ(ds->order_key, std::optional<std::string>("rowid"));
  EXPECT_EQ(ds->rows->load(), 0u);
  // The dense flag is final only after the count thread has ended; a read before that could still
  // see the earlier value.
  wait_for_count_thread(*ds);
  EXPECT_TRUE(ds->dense->load());  // empty: 0 = 0
}

TEST(SqliteOpen, WithoutRowidOrdersByPrimaryKeyInKeyOrder) {
  TempDir dir;
  const auto path = dir.file("wr.db");
  {
    DbWriter w(path);
    // The key names its columns in the reverse of table order, one name contains a quote, and the
    // clause is in lower case. The order key must follow the key, not the table, and must double
    // the quote again.
    w.exec("CREATE TABLE k (a TEXT, \"b\"\"q\" INTEGER, c REAL, PRIMARY KEY (\"b\"\"q\", a)) without rowid");
    w.exec("INSERT INTO k VALUES ('x', 2, 0.5), ('y', 1, 1.5), ('a', 2, 2.5)");
  }
  auto ds = open_ok(path);
  ASSERT_NE(ds, nullptr);
  EXPECT_EQ(ds->order_key, std::optional<std::string>("\"b\"\"q\", \"a\""));
  EXPECT_EQ(ds->rows->load(), 3u);
  // There is no rowid to take a maximum of, so max_rowid is the row count here.
  EXPECT_EQ(ds->max_rowid, 3u);
  // No count thread holds the pool.
  EXPECT_EQ(ds->pool.use_count(), 1);
}

TEST(SqliteOpen, GapsSettleToTheExactCount) {
  TempDir dir;
  const auto path = dir.file("gaps.db");
  {
    DbWriter w(path);
    w.exec("CREATE TABLE g (v TEXT)");
    w.exec("INSERT INTO g(rowid, v) VALUES (1,'a'),(2,'b'),(5,'e')");
  }
  auto ds = open_ok(path);
  ASSERT_NE(ds, nullptr);
  // The largest rowid is 5 but only 3 rows exist, so max_rowid cannot serve as the row count.
  EXPECT_EQ(ds->max_rowid, 5u);
  wait_for_rows(*ds, 3);
  // The right row count alone does not show that the thread is done, so the thread is waited for
  // as well before the dense flag is read.
  wait_for_count_thread(*ds);
  // Dense would mean that row n has rowid n + 1. Here the third row has rowid 5, not 3.
  EXPECT_FALSE(ds->dense->load());
  EXPECT_EQ(ds->rows->load(), 3u);
}

TEST(SqliteOpen, RowidsBelowOneAreNotDense) {
  // Rowids -1 and 2: as many rows as the largest rowid, but a rowid range
  // from 1 would miss the row -1.
  TempDir dir;
  const auto path = dir.file("neg.db");
  {
    DbWriter w(path);
    w.exec("CREATE TABLE n (v TEXT)");
    w.exec("INSERT INTO n(rowid, v) VALUES (-1,'neg'),(2,'two')");
  }
  auto ds = open_ok(path);
  ASSERT_NE(ds, nullptr);
  wait_for_count_thread(*ds);
  EXPECT_EQ(ds->rows->load(), 2u);
  EXPECT_FALSE(ds->dense->load());
}

// Before the exact count proves the rowids dense, tiles go by LIMIT/OFFSET:
// a table with gaps (rowids 1, 2, 1000000) never shows blank or shifted rows,
// and the row count follows the exact count once it comes.
TEST(SqliteOpen, SparseRowidsShowEveryRowBeforeAndAfterTheCount) {
  TempDir dir;
  const auto path = dir.file("sparse.db");
  {
    DbWriter w(path);
    w.exec("CREATE TABLE s (v TEXT)");
    w.exec("INSERT INTO s(rowid, v) VALUES (1,'a'),(2,'b'),(1000000,'z')");
  }
  auto ds = open_ok(path);
  ASSERT_NE(ds, nullptr);
  // Reads the first three rows as text. A null becomes "<null>", so a blank row can be told from a
  // row that is absent.
  const auto texts = [&] {
    std::vector<std::string> out;
    auto tile = fetch_sqlite_tile(*ds, {0, 3, 0, 1, 64});
    EXPECT_TRUE(tile.ok()) << tile.error().message();
    // ASSERT macros return void and cannot be used in a lambda that returns a value, so a failed
    // tile is recorded above and gives an empty list.
    if (!tile.ok()) return out;
    const auto& col = static_cast<const arrow::StringArray&>(*tile->batch->column(0));
    for (int64_t i = 0; i < col.length(); ++i) out.push_back(col.IsNull(i) ? "<null>" : col.GetString(i));
    return out;
  };
  // This runs without waiting for the count. A tile taken by rowid range would ask for rowids 1 to
  // 3 and find only "a" and "b"; rowid 1000000 must still come third.
  EXPECT_EQ(texts(), (std::vector<std::string>{"a", "b", "z"}));
  wait_for_count_thread(*ds);
  EXPECT_EQ(ds->rows->load(), 3u);
  EXPECT_FALSE(ds->dense->load());
  EXPECT_EQ(texts(), (std::vector<std::string>{"a", "b", "z"}));
}

TEST(SqliteOpen, AwkwardNamesInFileTableAndColumns) {
  TempDir dir;
  // Characters such as %, ? and # have a meaning in a URI, and the last name is not valid UTF-8. A
  // path changed on its way to SQLite would open the wrong file or none.
  const std::vector<std::string> files = {"a b.db", "50%.db", "what?.db", "x#y.sqlite", "ünï cødé.db",
                                          std::string("bad\xFF\xFEutf8.db")};
  const std::string table = "ta\"ble [1] ü";
  for (const auto& name : files) {
    SCOPED_TRACE(name);
    const auto path = dir.file(name);
    {
      DbWriter w(path);
      w.exec("CREATE TABLE " + quote_identifier(table) + " (" + quote_identifier("co\"l [x]") + " INTEGER, " +
             quote_identifier("é t") + " TEXT)");
      w.exec("INSERT INTO " + quote_identifier(table) + " VALUES (7, 'seven'), (8, 'eight')");
    }
    // Listed after the writer's block has ended, so that what its connection did to the folder is
    // already in the list.
    const auto before = folder_names(dir.path());
    auto ds = open_ok(path);
    ASSERT_NE(ds, nullptr);
    EXPECT_EQ(ds->table, table);
    EXPECT_EQ(ds->columns[0].name, "co\"l [x]");
    // The request is for 10 rows and 10 columns of a table that has 2 of each; the tile is cut to
    // what exists and is not an error.
    auto tile = fetch_sqlite_tile(*ds, {0, 10, 0, 10, 100});
    ASSERT_TRUE(tile.ok()) << tile.error().message();
    EXPECT_EQ(tile->batch->num_rows(), 2);
    EXPECT_EQ(tile->batch->column(1)->GetScalar(1).ValueOrDie()->ToString(), "eight");
    auto named = open_ok(path, table);
    ASSERT_NE(named, nullptr);
    // Both count threads must end before the folder is compared, or their work on the database
    // could still be going on.
    wait_for_count_thread(*ds);
    wait_for_count_thread(*named);
    EXPECT_EQ(folder_names(dir.path()), before);
  }
}

TEST(SqliteOpen, DamagedFilesFailWithAnError) {
  TempDir dir;
  const auto good = dir.file("good.db");
  make_numbers(good, 2000);
  std::string bytes;
  {
    std::ifstream in(good, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  // The offsets below need this size: moving an iterator 4096 bytes into a shorter string would be
  // undefined.
  ASSERT_GT(bytes.size(), 8192u);
  struct Case {
    const char* name;
    std::string content;
  };
  std::string garbage_header = bytes;
  // A SQLite header is 100 bytes and starts with a 16-byte signature. Only bytes 16 to 99 are
  // changed, so the file still looks like a database but its settings make no sense.
  for (size_t i = 16; i < 100; ++i) garbage_header[i] = static_cast<char>(0xA5 ^ i);
  std::string zeroed_pages = bytes;
  // The first 4096 bytes stay whole, so the header reads well and the damage shows up only further
  // in.
  std::fill(zeroed_pages.begin() + 4096, zeroed_pages.end(), '\x7F');
  const Case cases[] = {
      {"empty.db", ""},
      {"short.db", "SQLite format 3"},
      {"header_only.db", bytes.substr(0, 100)},
      {"truncated.db", bytes.substr(0, bytes.size() / 2)},
      {"garbage_header.db", garbage_header},
      {"text.db", "hello, this is not a database at all\n"},
      {"damaged_pages.db", zeroed_pages},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir.file(c.name);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the open reads it.
    std::ofstream(path, std::ios::binary) << c.content;
    auto r = open_sqlite_dataset(path, std::nullopt);
    // Either result is accepted, as SQLite may notice some damage only when it reads the page. A
    // failed open must carry a message.
    if (!r.ok()) {
      EXPECT_FALSE(r.error().message().empty());
      continue;
    }
    // What opens answers tiles and loads with rows or errors, never a crash.
    auto ds = *r;
    (void)fetch_sqlite_tile(*ds, {0, 100, 0, 10, 64});
    (void)fetch_sqlite_tile(*ds, {1000, 100, 0, 10, 64});
    materialize_sqlite(ds->store, ds->cancel, ds->pool, ds->table, ds->columns, ds->kinds, ds->schema, ds->order_key,
                       ds->max_rowid);
    // Nothing cancels this load, so it has to settle the store one way or the other.
    EXPECT_TRUE(ds->store->is_done() || ds->store->has_error());
  }
  // A missing file must be an error; SQLite's default open mode would create it.
  EXPECT_FALSE(open_sqlite_dataset(dir.file("missing.db"), std::nullopt).ok());
}

TEST(SqliteOpen, EndlessViewIsInterrupted) {
  // Set before the first open, because the open itself counts the view's rows and this count would
  // not end by itself.
  set_sqlite_query_time_limit(std::chrono::milliseconds(300));
  TempDir dir;
  const auto path = dir.file("endless.db");
  {
    DbWriter w(path);
    // This view gives 1, 2, 3 and so on without end, so a query with a LIMIT can finish. The next
    // one looks for x < 0, finds no row at all, and its LIMIT 1 is never reached.
    w.exec("CREATE VIEW forever AS WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
           "SELECT x FROM c");
    w.exec("CREATE VIEW never AS WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
           "SELECT x FROM c WHERE x < 0 LIMIT 1");
  }
  // The count is interrupted and counts as 0.
  auto ds = open_ok(path, std::string("forever"));
  ASSERT_NE(ds, nullptr);
  EXPECT_EQ(ds->rows->load(), 0u);
  // A tile that finds no row in its time ends with an error.
  ds->rows->store(10);
  auto tile = fetch_sqlite_tile(*ds, {0, 5, 0, 1, 64});
  ASSERT_TRUE(tile.ok()) << tile.error().message();  // LIMIT ends it
  EXPECT_EQ(tile->batch->num_rows(), 5);
  auto none = open_ok(path, std::string("never"));
  ASSERT_NE(none, nullptr);
  // The interrupted count left 0 rows, which would put the request past the end. The made-up 10
  // lets the query really run.
  none->rows->store(10);
  auto stuck = fetch_sqlite_tile(*none, {0, 5, 0, 1, 64});
  ASSERT_FALSE(stuck.ok());
  EXPECT_EQ(stuck.error().message(), "interrupted");
  // A load stops on its cancel flag even while no row comes.
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel(none->cancel);
  });
  materialize_sqlite(none->store, none->cancel, none->pool, none->table, none->columns, none->kinds, none->schema,
                     none->order_key, none->max_rowid);
  // A std::thread destroyed while still joinable ends the program, and this one uses locals by
  // reference.
  canceller.join();
  EXPECT_FALSE(none->store->is_done());
}

TEST(SqliteOpen, ViewThatErrors) {
  TempDir dir;
  const auto path = dir.file("broken.db");
  {
    DbWriter w(path);
    w.exec("CREATE TABLE base (a INTEGER)");
    w.exec("CREATE VIEW broken AS SELECT a FROM base");
    // SQLite drops the table without checking the views that use it, so "broken" stays as the only
    // entry and is the one the open chooses.
    w.exec("DROP TABLE base");
  }
  auto r = open_sqlite_dataset(path, std::nullopt);
  ASSERT_FALSE(r.ok());
  // Only part of the message is compared, because SQLite adds the name of the table to it.
  EXPECT_NE(r.error().message().find("no such table"), std::string::npos) << r.error().message();
}

TEST(SqliteOpen, FileTruncatedWhileOpenGivesErrorsNotACrash) {
  // Another program may cut the file short while it is open: reads past
  // its new end end in errors (no memory map whose pages vanish).
  TempDir dir;
  const auto path = dir.file("cut.db");
  make_numbers(path, 200000);
  auto ds = open_ok(path);
  ASSERT_NE(ds, nullptr);
  // The count finishes on the whole file, so the reads after the cut are the ones made below.
  wait_for_count_thread(*ds);
  ASSERT_TRUE(fetch_sqlite_tile(*ds, {0, 100, 0, 3, 64}).ok());
  ASSERT_TRUE(fetch_sqlite_tile(*ds, {150000, 100, 0, 3, 64}).ok());
  fs::resize_file(path, fs::file_size(path) / 3);
  // The rows run from the start of the table to near its end, on both sides of the cut. Results
  // are ignored, since pages that remain or are cached may still give rows; the sorted tiles have
  // to look at the whole table.
  for (uint64_t row : {0ull, 100000ull, 150000ull, 199000ull}) {
    (void)fetch_sqlite_tile(*ds, {row, 100, 0, 3, 64});
    (void)fetch_sqlite_sorted_tile(*ds, 1, SortOrder::Descending, {row, 100, 0, 3, 64});
  }
  materialize_sqlite(ds->store, ds->cancel, ds->pool, ds->table, ds->columns, ds->kinds, ds->schema, ds->order_key,
                     ds->max_rowid);
  EXPECT_TRUE(ds->store->is_done() || ds->store->has_error());
}

TEST(SqliteOpen, ReadOnlyLeavesTheFolderAsItWas) {
  TempDir dir;
  // WAL is the harder mode: a reader of such a database normally makes -wal and -shm files beside
  // it.
  const std::pair<const char*, const char*> journals[] = {{"delete.db", "DELETE"}, {"wal.db", "WAL"}};
  for (const auto& [name, mode] : journals) {
    SCOPED_TRACE(name);
    const auto path = dir.file(name);
    {
      DbWriter w(path);
      // WAL mode is stored in the database file, so it outlasts this connection and holds for the
      // opens that follow.
      w.exec(std::string("PRAGMA journal_mode = ") + mode);
    }
    make_numbers(path, 70000);
    const auto before = folder_names(dir.path());
    const auto size = fs::file_size(path);
    // The time catches a rewrite that leaves the size as it was.
    const auto mtime = fs::last_write_time(path);
    {
      // The inner block releases the dataset at its end. The folder is compared inside it and
      // again after it, because closing a SQLite connection can also add or remove files.
      auto ds = open_ok(path);
      ASSERT_NE(ds, nullptr);
      wait_for_count_thread(*ds);
      ASSERT_TRUE(fetch_sqlite_tile(*ds, {100, 50, 0, 3, 64}).ok());
      ASSERT_TRUE(fetch_sqlite_sorted_tile(*ds, 2, SortOrder::Descending, {100, 50, 0, 3, 64}).ok());
      materialize_sqlite(ds->store, ds->cancel, ds->pool, ds->table, ds->columns, ds->kinds, ds->schema,
                         ds->order_key, ds->max_rowid);
      EXPECT_TRUE(ds->store->is_done());
      EXPECT_EQ(list_sqlite_tables(path).size(), 1u);
      EXPECT_EQ(folder_names(dir.path()), before);
    }
    EXPECT_EQ(folder_names(dir.path()), before);
    EXPECT_EQ(fs::file_size(path), size);
    EXPECT_EQ(fs::last_write_time(path), mtime);
  }
}

TEST(SqliteOpen, ListsTablesAndViews) {
  TempDir dir;
  const auto path = dir.file("list.db");
  {
    DbWriter w(path);
    w.exec("CREATE TABLE b (a INTEGER)");
    w.exec("INSERT INTO b VALUES (1),(2)");
    w.exec("PRAGMA writable_schema = ON");
    // The reserved prefix must keep this table out of the list, which is why two entries are
    // expected from three objects.
    w.exec("CREATE TABLE sqlite_like (a)");
    w.exec("CREATE VIEW a_view AS SELECT a FROM b");
  }
  const auto list = list_sqlite_tables(path);
  ASSERT_EQ(list.size(), 2u);
  // The list goes by name, not by creation or type: "a_view" comes before "b" although it was made
  // later.
  EXPECT_EQ(list[0].name, "a_view");
  EXPECT_EQ(list[0].type, "view");
  EXPECT_EQ(list[0].rows, 2u);
  EXPECT_EQ(list[1].name, "b");
  EXPECT_EQ(list[1].type, "table");
  EXPECT_EQ(list[1].rows, 2u);
  // The list has no error to return, so a file that cannot be opened gives an empty one.
  EXPECT_TRUE(list_sqlite_tables(dir.file("missing.db")).empty());
}

}  // namespace
}  // namespace zelk
