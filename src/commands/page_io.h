// Small pieces the subcommand pages share: writing text, padding, the
// yes/no question, showing a file's text safely.
#pragma once

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

namespace kiv {

// Writes the whole text to `out` (a short write is left to the stream's
// error state, as with every page).
inline void put(std::FILE* out, std::string_view text) {
  if (!text.empty()) std::fwrite(text.data(), 1, text.size(), out);
}

// `text` followed by spaces up to `width` characters; a longer text whole.
std::string pad_right(std::string_view text, size_t width);

// The decimal number right-aligned in a field of `width` characters.
std::string pad_left(std::string_view text, size_t width);

// The file-creation mask of the process, read without changing it for long.
unsigned current_umask();

// Prints `question` (it ends in " › "), flushes `out` and reads one line from
// `in`: true for "y", "yes" or "是" (trimmed, lower-cased); anything else and
// end of input are no. A failed flush or read throws Error.
bool ask_yes_no(std::string_view question, std::FILE* in, std::FILE* out);

// A multi-line text as it may be shown: line ends ("\n" and "\r\n") and tabs
// stay, every other control character is made visible by
// escape_control_chars.
std::string escape_keeping_lines(std::string_view text);

}  // namespace kiv
