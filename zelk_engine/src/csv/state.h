// State that a CSV dataset shares with the background threads its open
// starts (row index, background load, IPC cache writer).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "zelk/csv_diagnostics.h"

namespace zelk {

// Created by the open and shared with every thread it starts.
struct CsvBackgroundState {
  // Most recent background failure text.
  mutable std::mutex last_error_mu;
  std::optional<std::string> last_error;

  mutable std::mutex diagnostics_mu;
  CsvOpenDiagnostics diagnostics;

  // Set when the dataset is released; read with acquire ordering.
  std::atomic<bool> cancelled{false};

  // Set once the row index of a memory-mapped body will not change any more
  // in the background: published (or skipped) with nothing to check, or
  // its check ended. Tests wait for it.
  std::atomic<bool> row_index_settled{false};

  void cancel() { cancelled.store(true, std::memory_order_release); }
  bool is_cancelled() const { return cancelled.load(std::memory_order_acquire); }

  void set_last_error(std::string text) {
    std::lock_guard<std::mutex> g(last_error_mu);
    last_error = std::move(text);
  }
  std::optional<std::string> last_error_text() const {
    std::lock_guard<std::mutex> g(last_error_mu);
    return last_error;
  }

  CsvOpenDiagnostics diagnostics_copy() const {
    std::lock_guard<std::mutex> g(diagnostics_mu);
    return diagnostics;
  }
};

}  // namespace zelk
