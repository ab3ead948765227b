/*
 * Small shell helpers: the "!" escape test, a directory entry's display label, and a listing that
 * turns an Error from the list_dir tool's function into an empty result.
 */
#include "shell/helpers.h"

#include <system_error>

#include "base/error.h"
#include "base/utf8.h"
#include "tools/builtin_tools.h"

namespace kiv::shell {

namespace fs = std::filesystem;

std::optional<std::string> strip_shell_escape(std::string_view line) {
  if (line.empty() || line.front() != '!') return std::nullopt;
  // "!" alone yields an empty string rather than nothing; the rest is not trimmed here.
  return std::string(line.substr(1));
}

std::optional<std::string> dir_entry_label(const fs::directory_entry* entry) {
  if (entry == nullptr) return std::nullopt;
  std::string label = utf8::lossy(entry->path().filename().native());
  std::error_code ec;
  fs::file_status st = entry->symlink_status(ec);
  // If the status cannot be read, the label stays without "/".
  if (!ec && st.type() == fs::file_type::directory) label += "/";
  return label;
}

std::vector<std::string> list_dir_entries(const fs::path& dir) {
  // The list_dir tool's listing, without its error: a folder that cannot be
  // read lists nothing.
  try {
    return kiv::list_dir_entries(dir);
  } catch (const Error&) {
    return {};
  }
}

}  // namespace kiv::shell
