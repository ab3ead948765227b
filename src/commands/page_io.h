// Small pieces the pages of the subcommands share: writing text, the yes/no
// question and showing a file's text safely.
#pragma once

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

namespace kiv::pages {

// Writes `text` to `stream` as it is.
void put(std::FILE* stream, std::string_view text);

// Prints `question` (it ends in " › "), flushes `out` and reads one line from
// `in`: true for "y", "yes" or "是" (trimmed, lower-cased); anything else and
// end of input are no. A failed flush or read throws Error.
bool ask_yes_no(std::string_view question, std::FILE* in, std::FILE* out);

// A multi-line text as it may be shown: line ends ("\n" and "\r\n") and tabs
// stay, every other control character is made visible by
// escape_control_chars.
std::string escape_keeping_lines(std::string_view text);

// Reads a whole file of at most `max_bytes`. Throws Error with the system's
// error, or "文件过大(超过 {} MiB)" for a longer one.
std::string read_file_capped(const std::filesystem::path& path, size_t max_bytes);

}  // namespace kiv::pages
