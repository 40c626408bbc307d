// Holds sorted-copy builds at their first batch until released, so a test can
// act while a build is in flight, and lists the files of a cache folder.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "sort/oversized.h"

namespace zelk::testing {

class CopyBuildHold {
 public:
  ~CopyBuildHold() { release(); set_sorted_copy_batch_hook(nullptr); }

  // Every build whose temporary file's name holds `path_part` (every build
  // when empty) waits at its first batch.
  void hold(const std::string& path_part = "") {
    set_sorted_copy_batch_hook([this, path_part](const std::filesystem::path& temp, uint64_t) -> Status {
      if (!path_part.empty() && temp.filename().string().find(path_part) == std::string::npos) return ok_status();
      std::unique_lock<std::mutex> g(mu_);
      ++held_;
      cv_.notify_all();
      cv_.wait(g, [&] { return released_; });
      return ok_status();
    });
  }
  void wait_held() {
    std::unique_lock<std::mutex> g(mu_);
    ASSERT_TRUE(cv_.wait_for(g, std::chrono::seconds(60), [&] { return held_ > 0; }));
  }
  // Ready to hold the next builds after a release.
  void rearm() {
    std::lock_guard<std::mutex> g(mu_);
    released_ = false;
    held_ = 0;
  }
  void release() {
    std::lock_guard<std::mutex> g(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int held_ = 0;
  bool released_ = false;
};

// The files of `folder` with extension `ext` (".tmp", ".parquet").
inline std::vector<std::filesystem::path> files_with_extension(const std::filesystem::path& folder,
                                                              const std::string& ext) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    if (entry.path().extension() == ext) out.push_back(entry.path());
  }
  return out;
}

}  // namespace zelk::testing
