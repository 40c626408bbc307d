// Shared helpers of the core's tests: temporary folders, Parquet files
// written at test time, captured standard error and answer texts.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <arrow/api.h>
#include <arrow/io/file.h>
#include <gtest/gtest.h>
#include <parquet/arrow/writer.h>
#include <simdjson.h>

#include "dataset_handle.h"
#include "zelk/engine.h"
#include "engine/dataset_kinds.h"
#include "vantrel_tabular.h"

namespace corefix {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = fs::temp_directory_path() / ("preview-core-test-" + std::to_string(::getpid()) + "-" +
                                         std::to_string(rd()));
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path file(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

inline void check(const arrow::Status& st) { ASSERT_TRUE(st.ok()) << st.ToString(); }

// id (i64, the row number), x (f64, id / 2), s (utf8 "row {id}"), b (bool,
// id is even), then `extra_columns` more i64 columns "c{k}" = id * k.
inline std::shared_ptr<arrow::Table> flat_table(int64_t rows, int extra_columns = 0) {
  arrow::Int64Builder id;
  arrow::DoubleBuilder x;
  arrow::StringBuilder s;
  arrow::BooleanBuilder b;
  std::vector<arrow::Int64Builder> extra(static_cast<size_t>(extra_columns));
  for (int64_t i = 0; i < rows; ++i) {
    (void)id.Append(i);
    (void)x.Append(static_cast<double>(i) / 2.0);
    (void)s.Append("row " + std::to_string(i));
    (void)b.Append(i % 2 == 0);
    for (int k = 0; k < extra_columns; ++k) (void)extra[static_cast<size_t>(k)].Append(i * (k + 1));
  }
  std::vector<std::shared_ptr<arrow::Field>> fields = {arrow::field("id", arrow::int64()),
                                                       arrow::field("x", arrow::float64()),
                                                       arrow::field("s", arrow::utf8()),
                                                       arrow::field("b", arrow::boolean())};
  std::vector<std::shared_ptr<arrow::Array>> arrays = {*id.Finish(), *x.Finish(), *s.Finish(), *b.Finish()};
  for (int k = 0; k < extra_columns; ++k) {
    fields.push_back(arrow::field("c" + std::to_string(k + 1), arrow::int64()));
    arrays.push_back(*extra[static_cast<size_t>(k)].Finish());
  }
  return arrow::Table::Make(arrow::schema(fields), arrays);
}

// `columns` i64 columns "c0".."c{n-1}" of `rows` rows.
inline std::shared_ptr<arrow::Table> wide_table(int64_t rows, int columns) {
  std::vector<std::shared_ptr<arrow::Field>> fields;
  std::vector<std::shared_ptr<arrow::Array>> arrays;
  for (int c = 0; c < columns; ++c) {
    arrow::Int64Builder bld;
    for (int64_t r = 0; r < rows; ++r) (void)bld.Append(r * 1000 + c);
    fields.push_back(arrow::field("c" + std::to_string(c), arrow::int64()));
    arrays.push_back(*bld.Finish());
  }
  return arrow::Table::Make(arrow::schema(fields), arrays);
}

// id (i64) and m (map<utf8, i32>): a column that cannot be sorted.
inline std::shared_ptr<arrow::Table> map_table(int64_t rows) {
  arrow::Int64Builder id;
  auto keys = std::make_shared<arrow::StringBuilder>();
  auto items = std::make_shared<arrow::Int32Builder>();
  arrow::MapBuilder m(arrow::default_memory_pool(), keys, items);
  for (int64_t i = 0; i < rows; ++i) {
    (void)id.Append(i);
    (void)m.Append();
    (void)keys->Append("k" + std::to_string(i % 3));
    (void)items->Append(static_cast<int32_t>(i));
  }
  auto schema = arrow::schema({arrow::field("id", arrow::int64()), arrow::field("m", arrow::map(arrow::utf8(), arrow::int32()))});
  return arrow::Table::Make(schema, {*id.Finish(), *m.Finish()});
}

inline void write_parquet(const fs::path& path, const std::shared_ptr<arrow::Table>& table,
                          int64_t row_group_rows = 1000) {
  auto out = arrow::io::FileOutputStream::Open(path.string());
  ASSERT_TRUE(out.ok()) << out.status().ToString();
  check(parquet::arrow::WriteTable(*table, arrow::default_memory_pool(), *out, row_group_rows));
  check((*out)->Close());
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Redirects file descriptor 2 into a file until `finish` (or destruction).
class StderrCapture {
 public:
  StderrCapture() {
    std::fflush(stderr);
    char name[] = "/tmp/preview-core-stderr-XXXXXX";
    fd_ = ::mkstemp(name);
    path_ = name;
    saved_ = ::dup(2);
    ::dup2(fd_, 2);
  }
  ~StderrCapture() { finish(); }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Restores standard error and answers everything written meanwhile.
  std::string finish() {
    if (saved_ >= 0) {
      std::fflush(stderr);
      ::dup2(saved_, 2);
      ::close(saved_);
      saved_ = -1;
      ::close(fd_);
      text_ = read_file(path_);
      std::remove(path_.c_str());
    }
    return text_;
  }

 private:
  int fd_ = -1;
  int saved_ = -1;
  std::string path_;
  std::string text_;
};

// Takes an answer of the core, copies its text and releases it.
inline std::string take(char* answer) {
  EXPECT_NE(answer, nullptr);
  if (answer == nullptr) return {};
  std::string text(answer);
  vantrel_tabular_preview_free(answer);
  return text;
}

// Parses a JSON text (test-side check that it is valid JSON).
inline simdjson::dom::element parse(simdjson::dom::parser& parser, const std::string& json) {
  auto doc = parser.parse(json);
  EXPECT_EQ(doc.error(), simdjson::SUCCESS) << json;
  return doc.value_unsafe();
}

// Scoped environment variable (tests set them before any thread starts).
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = std::string(old);
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvVar() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A dataset served from its row store alone (the DuckDB-backed kind), whose
// rows and expected total the test controls: nothing loads it behind the
// test's back, and a sort waits until the test marks the store done.
struct StoreBackedDataset {
  std::shared_ptr<arrow::Schema> schema =
      arrow::schema({arrow::field("id", arrow::int64()), arrow::field("s", arrow::utf8())});
  std::shared_ptr<zelk::DuckDbDataset> kind = std::make_shared<zelk::DuckDbDataset>();

  explicit StoreBackedDataset(uint64_t expected_total) {
    kind->path = "/virtual/sheet.xlsx";
    kind->columns = {{"id", "i64"}, {"s", "utf8"}};
    kind->schema = schema;
    kind->store = zelk::RowStore::create(schema, expected_total);
    kind->row_count = expected_total;
  }

  // Appends rows first..first+count-1 (id, "v{id}").
  void append(int64_t first, int64_t count) {
    arrow::Int64Builder id;
    arrow::StringBuilder s;
    for (int64_t i = first; i < first + count; ++i) {
      (void)id.Append(i);
      (void)s.Append("v" + std::to_string(i));
    }
    kind->store->push_batch(arrow::RecordBatch::Make(schema, count, {*id.Finish(), *s.Finish()}));
  }

  // An engine holding this dataset and a handle on it whose open-time row
  // count is `reported_rows`.
  std::unique_ptr<TabularDatasetHandle> handle(uint64_t reported_rows) const {
    auto h = std::make_unique<TabularDatasetHandle>();
    h->engine = zelk::Engine::create();
    h->engine->set_dataset(std::make_shared<const zelk::Dataset>(zelk::DatasetKind(kind)));
    h->path = kind->path.string();
    h->title = "sheet.xlsx";
    h->format = "excel";
    h->backend = "duckdb";
    h->columns = kind->columns;
    h->total_rows = reported_rows;
    return h;
  }
};

}  // namespace corefix
