// What the one-case-per-process benchmark drivers (bench_peers,
// bench_csv_peers, bench_ndjson_peers, bench_sqlite_peers, bench_dta_peers)
// share: the command line (a case name, then `--flag value` options and bare
// switches), the timing of repetitions, the peak RSS, the JSON line each case
// prints, and the wait for the engine's background work between repetitions.
#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/thread.h"

namespace bench {

// The generated files' pseudo-random numbers (splitmix64).
inline uint64_t mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

namespace driver {

using Clock = std::chrono::steady_clock;

// The name in front of every error line; set once by `parse_command`.
inline std::string& program_name() {
  static std::string name = "bench";
  return name;
}

[[noreturn]] inline void fail(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", program_name().c_str(), what.c_str());
  std::exit(1);
}

inline double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

inline double minimum(const std::vector<double>& v) { return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end()); }

// The process's peak resident set in MiB: VmHWM of this process image.
// (ru_maxrss would do, but Linux keeps it across exec, so a driver started
// from a Python runner would report the runner's peak when that is larger.)
inline double peak_rss_mb() {
  if (std::FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    long kb = -1;
    while (std::fgets(line, sizeof line, f)) {
      if (std::sscanf(line, "VmHWM: %ld kB", &kb) == 1) break;
    }
    std::fclose(f);
    if (kb >= 0) return static_cast<double>(kb) / 1024.0;
  }
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

// `s` as a JSON string; control characters become spaces.
inline std::string json_text(const std::string& s) {
  std::string out = "\"";
  for (const char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (static_cast<unsigned char>(c) < 0x20) {
      out += ' ';
      continue;
    }
    out += c;
  }
  return out + "\"";
}

// `body` run `reps` times, each run's milliseconds.
template <class F>
std::vector<double> timed(int reps, F&& body) {
  std::vector<double> ms;
  for (int i = 0; i < reps; ++i) {
    const auto t0 = Clock::now();
    body();
    ms.push_back(ms_since(t0));
  }
  return ms;
}

// Prints the case's line {"case", "file" (when given), "reps", "ms" (median),
// "min_ms", "peak_rss_mb", ...}; `extra` is a list of ready JSON members.
inline void report(const std::string& name, const std::string& file, const std::vector<double>& ms,
                   const std::string& extra = "") {
  const std::string file_member = file.empty() ? "" : ",\"file\":" + json_text(file);
  std::printf("{\"case\":%s%s,\"reps\":%zu,\"ms\":%.3f,\"min_ms\":%.3f,\"peak_rss_mb\":%.1f%s%s}\n",
              json_text(name).c_str(), file_member.c_str(), ms.size(), median(ms), minimum(ms), peak_rss_mb(),
              extra.empty() ? "" : ",", extra.c_str());
}

// Lets the jobs of the previous repetition (a cancelled load, a row index)
// finish, so that they do not run into the next one.
inline void quiesce(std::chrono::seconds limit = std::chrono::seconds(120)) {
  if (!zelk::wait_for_background_threads(limit)) fail("background work did not stop");
}

// Every file oversized: no background load competes with what is timed.
inline void without_background_load() { setenv("WENDLE_MATERIALIZE_MAX_BYTES", "1", 1); }

// The command line: `program CASE [--flag value | --switch]...`.
class Command {
 public:
  std::string name;

  bool has(const std::string& flag) const { return values_.count(flag) != 0; }
  std::string text(const std::string& flag, std::string fallback = "") const {
    auto it = values_.find(flag);
    return it == values_.end() ? std::move(fallback) : it->second;
  }
  uint64_t u64(const std::string& flag, uint64_t fallback) const {
    auto it = values_.find(flag);
    if (it == values_.end()) return fallback;
    uint64_t v = 0;
    const std::string& s = it->second;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) fail("bad value for " + flag + ": " + s);
    return v;
  }
  double number(const std::string& flag, double fallback) const {
    auto it = values_.find(flag);
    if (it == values_.end()) return fallback;
    char* end = nullptr;
    const double v = std::strtod(it->second.c_str(), &end);
    if (it->second.empty() || end != it->second.c_str() + it->second.size()) {
      fail("bad value for " + flag + ": " + it->second);
    }
    return v;
  }
  // At least 1.
  int reps(int fallback = 5) const {
    return static_cast<int>(std::clamp<uint64_t>(u64("--reps", static_cast<uint64_t>(fallback)), 1, 1'000'000));
  }

 private:
  friend Command parse_command(int, char**, const char*, const char*, const std::set<std::string>&,
                               const std::set<std::string>&);
  std::map<std::string, std::string> values_;
};

// Reads the command line; an unknown flag, a flag without its value or no
// case at all ends the process with `usage`.
inline Command parse_command(int argc, char** argv, const char* program, const char* usage,
                             const std::set<std::string>& value_flags, const std::set<std::string>& switches = {}) {
  program_name() = program;
  if (argc < 2) fail(std::string("usage: ") + usage);
  Command c;
  c.name = argv[1];
  for (int i = 2; i < argc; ++i) {
    const std::string k = argv[i];
    if (switches.count(k) != 0) {
      c.values_[k] = "1";
    } else if (value_flags.count(k) != 0) {
      if (i + 1 >= argc) fail(k + " needs a value");
      c.values_[k] = argv[++i];
    } else {
      fail("unknown option " + k);
    }
  }
  return c;
}

// Runs the case called `name`; an unknown case or an exception ends the
// process with its text.
inline int run_case(const std::string& name, const std::map<std::string, std::function<void()>>& cases) {
  auto it = cases.find(name);
  if (it == cases.end()) fail("unknown case " + name);
  try {
    it->second();
  } catch (const std::exception& e) {
    fail(e.what());
  }
  std::fflush(stdout);
  return 0;
}

}  // namespace driver
}  // namespace bench
