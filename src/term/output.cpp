/*
 * Writes text to stdio streams, with answers shown byte-exact to pipes and files but with control
 * characters made visible on a terminal.
 */
#include "term/output.h"

#include <unistd.h>

#include "base/io.h"

namespace kiv::term {

void put_text(std::FILE* stream, std::string_view text) {
  write_all(stream, text);
}

void put_answer(std::FILE* stream, std::string_view text) {
  if (::isatty(::fileno(stream)) == 1) {
    put_text(stream, visible_text(text));
  } else {
    put_text(stream, text);
  }
}

void put_dim(std::FILE* stream, std::string_view text) {
  // The text itself goes unescaped; only the dim and reset codes wrap it.
  put_text(stream, "\x1b[2m" + std::string(text) + "\x1b[0m\n");
}

}  // namespace kiv::term
