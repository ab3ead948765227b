/*
 * Checks a jq filter, as text or read from a file, for any of a fixed list of words naming
 * modules, search paths or input file names.
 */
#include "trust/jq_filter.h"

#include <array>

#include "base/error.h"
#include "base/paths.h"

namespace kiv {

bool jq_filter_reaches_beyond(std::string_view filter) {
  static constexpr std::array<std::string_view, 7> kWords = {
      "import", "include", "modulemeta", "get_search_list", "$__loc__", "input_filename", "$__prog"};
  for (auto w : kWords)
    if (filter.find(w) != std::string_view::npos) return true;
  return false;
}

bool jq_filter_file_reaches_beyond(const std::string& path) {
  try {
    return jq_filter_reaches_beyond(read_regular_file(path, 1 << 20));
  } catch (const Error&) {
    // Any Error from the read, not only a missing file, yields true.
    return true;
  }
}

}  // namespace kiv
