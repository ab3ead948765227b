// What a jq filter may read besides the files on its command line: modules
// ("import", "include", found in folders outside the project), module
// metadata, the search list, and the names of the files it reads.
#pragma once

#include <string>
#include <string_view>

namespace kiv {

// Whether the filter text uses any of them (matched as plain text: a word
// in a string counts too).
bool jq_filter_reaches_beyond(std::string_view filter);

// The same for a filter read from a file (`path` absolute); true when the
// file cannot be read as a regular file of at most 1 MiB.
bool jq_filter_file_reaches_beyond(const std::string& path);

}  // namespace kiv
