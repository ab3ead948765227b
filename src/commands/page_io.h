// Small output helpers of the subcommand pages.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace kiv {

// Writes the whole text to `out` (a short write is left to the stream's
// error state, as with every page).
inline void put(std::FILE* out, std::string_view text) { std::fwrite(text.data(), 1, text.size(), out); }

// `text` followed by spaces up to `width` characters; a longer text whole.
std::string pad_right(std::string_view text, size_t width);

// The decimal number right-aligned in a field of `width` characters.
std::string pad_left(std::string_view text, size_t width);

// The file-creation mask of the process, read without changing it for long.
unsigned current_umask();

}  // namespace kiv
