#include "commands/page_io.h"

#include <sys/stat.h>

#include "base/utf8.h"

namespace kiv {

std::string pad_right(std::string_view text, size_t width) {
  std::string out(text);
  size_t n = utf8::char_count(utf8::lossy(text));
  if (n < width) out.append(width - n, ' ');
  return out;
}

std::string pad_left(std::string_view text, size_t width) {
  size_t n = utf8::char_count(utf8::lossy(text));
  std::string out;
  if (n < width) out.append(width - n, ' ');
  out += text;
  return out;
}

unsigned current_umask() {
  mode_t mask = ::umask(022);
  ::umask(mask);
  return static_cast<unsigned>(mask);
}

}  // namespace kiv
