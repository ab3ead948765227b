/*
 * Writes text to a stream, and when that stream is a terminal first makes its control characters
 * visible while leaving newlines and tabs as they are; put_dim wraps a line in the dim and reset
 * escape sequences.
 */
#include "cli/shell_output.h"

#include <unistd.h>

#include "base/escape.h"

namespace kiv::cli {

std::string visible_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t start = 0;
  // The condition is start <= size so the part after the last newline or tab is still escaped,
  // even when empty: "a\n" gives "a", then '\n', then "" at start 2.
  while (start <= text.size()) {
    size_t end = text.find_first_of("\n\t", start);
    if (end == std::string_view::npos) {
      out += escape_control_chars(text.substr(start));
      break;
    }
    out += escape_control_chars(text.substr(start, end - start));
    out += text[end];
    start = end + 1;
  }
  return out;
}

void put_text(std::FILE* stream, std::string_view text) {
  if (!text.empty()) std::fwrite(text.data(), 1, text.size(), stream);
}

void put_answer(std::FILE* stream, std::string_view text) {
  if (::isatty(::fileno(stream)) == 1) {
    put_text(stream, visible_text(text));
  } else {
    put_text(stream, text);
  }
}

void put_dim(std::FILE* stream, std::string_view text) {
  put_text(stream, "\x1b[2m" + std::string(text) + "\x1b[0m\n");
}

}  // namespace kiv::cli
