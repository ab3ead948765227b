// Small helpers of the shell: the "!" escape of a typed line and the label
// of a directory entry in a listing.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::shell {

// The text after a leading "!" byte; nothing for any other line.
std::optional<std::string> strip_shell_escape(std::string_view line);

// The label of one result of reading a directory: nothing for a failure
// (`entry` null); otherwise the file name (invalid UTF-8 replaced) with "/"
// when the entry itself, not following a link, is a directory.
std::optional<std::string> dir_entry_label(const std::filesystem::directory_entry* entry);

// The labels of a directory's entries in the order the reading yields them;
// a failed read ends the listing with the entries read before it.
std::vector<std::string> list_dir_entries(const std::filesystem::path& dir);

}  // namespace kiv::shell
