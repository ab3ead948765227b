#include "config/toml_guard.h"

namespace kiv {

namespace {

// Length of the run of `c` starting at `i`.
size_t run_of(std::string_view t, size_t i, char c) {
  size_t n = 0;
  while (i + n < t.size() && t[i + n] == c) ++n;
  return n;
}

// The first control character TOML allows nowhere (a tab, a line feed and a
// carriage return before a line feed aside).
std::optional<size_t> first_control_byte(std::string_view t) {
  for (size_t i = 0; i < t.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(t[i]);
    if (b == '\t' || b == '\n') continue;
    if (b == '\r' && i + 1 < t.size() && t[i + 1] == '\n') continue;
    if (b < 0x20 || b == 0x7f) return i;
  }
  return std::nullopt;
}

}  // namespace

std::optional<size_t> non_ascii_outside_strings(std::string_view t) {
  // A byte-order mark may open the document.
  size_t i = t.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
  if (auto at = first_control_byte(t)) return at;
  while (i < t.size()) {
    char c = t[i];
    if (static_cast<unsigned char>(c) >= 0x80) return i;
    if (c == '#') {
      while (i < t.size() && t[i] != '\n') ++i;
      continue;
    }
    if (c != '"' && c != '\'') {
      ++i;
      continue;
    }
    const bool basic = c == '"';
    if (run_of(t, i, c) >= 3) {
      // Multi-line string: ends at three quotes; up to two more right after
      // them still belong to its content.
      i += 3;
      while (i < t.size()) {
        if (basic && t[i] == '\\') {
          i += 2;
          continue;
        }
        size_t n = run_of(t, i, c);
        if (n >= 3) {
          i += n <= 5 ? n : 3;
          break;
        }
        i += n ? n : 1;
      }
      continue;
    }
    // Single-line string: ends at its quote; one that reaches the end of
    // the line or of the text is never valid.
    const size_t open = i;
    ++i;
    bool closed = false;
    while (i < t.size() && t[i] != '\n') {
      if (basic && t[i] == '\\') {
        i += 2;
        continue;
      }
      if (t[i] == c) {
        ++i;
        closed = true;
        break;
      }
      ++i;
    }
    if (!closed) return open;
  }
  return std::nullopt;
}

}  // namespace kiv
