// The CSV row rule written out byte by byte, as the parser's state machine
// reads a body (quoting on, doubled quotes, no escape character, blank lines
// skipped): the reference the vectorised scans are tested against.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

#include "csv/scan.h"

namespace zelk::rowref {

// What one walk over body[first, size) finds.
struct Records {
  std::vector<uint64_t> rows;         // row starts
  std::vector<uint64_t> line_starts;  // first, then just past every terminator (before the end)
  std::vector<uint64_t> ends;         // just past every terminator
  bool ends_inside = false;           // the walk ended inside a quoted field
  // Record terminators inside quoted fields, in order.
  std::vector<uint64_t> quoted_terminators;
};

// A record ends at LF, CR LF or a lone CR (outside quoted fields in quoted
// mode); one with bytes is a row, one without a blank line; the bytes after
// the last terminator are a row too. In quoted mode a quote opens a field
// only at a field start; inside, "" is a literal quote and a single quote
// closes; after the close the field goes on unquoted. `start_inside`: the
// walk starts inside a quoted field.
inline Records records(std::string_view body, uint64_t first, CsvRowRule rule, bool start_inside = false) {
  enum class State { kFieldStart, kUnquoted, kQuoted, kQuoteInQuoted };
  Records r;
  State state = rule.quoted && start_inside ? State::kQuoted : State::kFieldStart;
  uint64_t line_start = first;
  r.line_starts.push_back(first);
  for (uint64_t i = first; i < body.size(); ++i) {
    const char c = body[i];
    const bool terminator = c == '\n' || c == '\r';
    if (rule.quoted) {
      if (state == State::kQuoted) {
        if (c == '"') state = State::kQuoteInQuoted;
        if (terminator) r.quoted_terminators.push_back(i);
        continue;
      }
      if (state == State::kQuoteInQuoted) {
        if (c == '"') {
          state = State::kQuoted;  // a doubled quote: one literal quote, still inside
          continue;
        }
        state = State::kUnquoted;  // closed; this byte is read as unquoted
      } else if (state == State::kFieldStart && c == '"') {
        state = State::kQuoted;
        continue;
      }
      if (c == rule.delimiter) {
        state = State::kFieldStart;
        continue;
      }
      if (!terminator) {
        state = State::kUnquoted;
        continue;
      }
      state = State::kFieldStart;
    } else if (!terminator) {
      continue;
    }
    if (line_start < i) r.rows.push_back(line_start);
    if (c == '\r' && i + 1 < body.size() && body[i + 1] == '\n') ++i;
    line_start = i + 1;
    r.ends.push_back(line_start);
    if (line_start < body.size()) r.line_starts.push_back(line_start);
  }
  if (line_start < body.size()) r.rows.push_back(line_start);
  r.ends_inside = state == State::kQuoted;
  return r;
}

// The row index of body[first, size): the row starts, then the size.
inline std::vector<uint64_t> index(std::string_view body, uint64_t first, CsvRowRule rule) {
  std::vector<uint64_t> out = records(body, first, rule).rows;
  if (!out.empty()) out.push_back(body.size());
  return out;
}

// The quoted-terminator probe over the first `window` bytes.
inline bool quoted_terminator(std::string_view bytes, bool carriage_returns, char delimiter, uint64_t window) {
  const Records r = records(bytes.substr(0, std::min<uint64_t>(bytes.size(), window)), 0, quoted_rows(delimiter));
  for (const uint64_t t : r.quoted_terminators) {
    if (bytes[t] == '\n' || carriage_returns) return true;
  }
  return false;
}

}  // namespace zelk::rowref
