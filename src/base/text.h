// Small text helpers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kiv {

// The parts with `sep` between each two of them (empty parts included).
std::string join(const std::vector<std::string>& parts, std::string_view sep);

// Equal to `word`, or `word` followed by one space.
bool starts_with_word(std::string_view text, std::string_view word);

// The parts of `text` between the `sep` characters (empty parts included).
std::vector<std::string> split_on(std::string_view text, char sep);

// A text quoted the way the session reader's messages and git's argument
// lists show it: in double quotes, with quotation marks, backslashes and
// control characters escaped.
std::string debug_quote(std::string_view text);

// The last part of a path: what follows its last slash.
inline std::string_view strip_dir(std::string_view w) {
  size_t slash = w.rfind('/');
  return slash == std::string_view::npos ? w : w.substr(slash + 1);
}

}  // namespace kiv
