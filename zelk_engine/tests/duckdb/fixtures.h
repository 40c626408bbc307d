// What the DuckDB-backed source's tests share: files made at test time
// (JSON arrays, NDJSON, CSV, workbooks through the venv's openpyxl), a
// capture of standard error, and waits for a load to end.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <arrow/api.h>
#include <gtest/gtest.h>

#include "store/row_store.h"
#include "support/cache_fixtures.h"

namespace zelk {
// Readable columns in test failures.
inline void PrintTo(const ColumnInfo& c, std::ostream* os) { *os << "{" << c.name << ", " << c.dtype << "}"; }
}  // namespace zelk

namespace zelk::duckfix {

namespace fs = std::filesystem;
using cachefix::EnvGuard;
using cachefix::read_bytes;
using cachefix::TempDir;
using cachefix::write_bytes;

// A JSON array of `rows` objects {"id": i, "name": "n<i>", "tag": tag}.
inline std::string json_array(int64_t rows, const std::string& tag = "t") {
  std::string out = "[";
  for (int64_t i = 0; i < rows; ++i) {
    if (i > 0) out += ",\n";
    out += "{\"id\": " + std::to_string(i) + ", \"name\": \"n" + std::to_string(i) + "\", \"tag\": \"" + tag + "\"}";
  }
  return out + "]\n";
}

// Waits until the store's load has ended (complete or failed); false after
// `limit`, which only a hung load reaches.
inline bool wait_done(const RowStore& store, std::chrono::seconds limit = std::chrono::seconds(120)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!store.is_done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The cells of column `col` of the store's rows as display texts.
inline std::vector<std::string> column_texts(const RowStore& store, int col) {
  std::vector<std::string> out;
  auto snap = store.snapshot();
  EXPECT_TRUE(snap.ok());
  if (!snap.ok()) return out;
  for (const auto& batch : snap->batches) {
    const auto& array = batch->column(col);
    for (int64_t i = 0; i < array->length(); ++i) {
      auto scalar = array->GetScalar(i);
      out.push_back(scalar.ok() ? (*scalar)->ToString() : "?");
    }
  }
  return out;
}

// Standard error written while it lives (by any thread), as text.
class StderrCapture {
 public:
  StderrCapture() {
    std::fflush(stderr);
    char name[] = "/tmp/zelk-duckdb-stderr-XXXXXX";
    fd_ = ::mkstemp(name);
    path_ = name;
    saved_ = ::dup(2);
    ::dup2(fd_, 2);
  }
  ~StderrCapture() { finish(); }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  std::string finish() {
    if (saved_ >= 0) {
      std::fflush(stderr);
      ::dup2(saved_, 2);
      ::close(saved_);
      saved_ = -1;
      ::close(fd_);
      text_ = read_bytes(path_);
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

// The venv's Python (set up by scripts/setup.sh), if there is one.
inline std::optional<fs::path> venv_python() {
  const char* root = std::getenv("ZELK_SOURCE_DIR");
  const fs::path python = fs::path(root != nullptr ? root : ".") / ".deps/venv/bin/python";
  if (::access(python.c_str(), X_OK) != 0) return std::nullopt;
  return python;
}

// Runs `argv` without a shell; true when it exits with 0.
inline bool run_program(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Writes a workbook with openpyxl: a header row (id, name, score) and
// `rows` rows (i, "r<i>", i / 2). False when the venv is missing or the
// script fails.
inline bool write_xlsx(const fs::path& path, int rows) {
  const auto python = venv_python();
  if (!python) return false;
  const std::string script =
      "import sys, openpyxl\n"
      "wb = openpyxl.Workbook()\n"
      "ws = wb.active\n"
      "ws.append(['id', 'name', 'score'])\n"
      "for i in range(int(sys.argv[2])):\n"
      "    ws.append([i, 'r%d' % i, i / 2])\n"
      "wb.save(sys.argv[1])\n";
  return run_program({python->string(), "-c", script, path.string(), std::to_string(rows)});
}

// Whether the excel extension is where the engine loads it from.
inline bool excel_extension_present(const std::optional<fs::path>& dir) {
  if (!dir) return false;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(*dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename() == "excel.duckdb_extension") return true;
  }
  return false;
}

}  // namespace zelk::duckfix
