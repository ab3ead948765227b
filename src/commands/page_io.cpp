/*
 * Helpers the subcommand pages share: padding by character count, reading the umask, a yes/no
 * question on given streams, and escaping file text while keeping its line ends.
 */
#include "commands/page_io.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/error.h"
#include "base/escape.h"
#include "base/line_reader.h"
#include "base/paths.h"
#include "base/utf8.h"
#include "trust/approval.h"

namespace kiv {

std::string pad_right(std::string_view text, size_t width) {
  std::string out(text);
  // Width counts code points of the lossy UTF-8 form, not bytes: pad_right("中", 3) appends two
  // spaces although the character is three bytes.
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
  // The mask can only be read by setting it, so it is restored at once; a file created elsewhere
  // in between gets 022.
  mode_t mask = ::umask(022);
  ::umask(mask);
  return static_cast<unsigned>(mask);
}

bool ask_yes_no(std::string_view question, std::FILE* in, std::FILE* out) {
  put(out, question);
  if (std::fflush(out) != 0) throw_errno("写出提问失败", errno);
  InputLine line = read_input_line(in);
  if (line.status == InputLine::Status::error) throw_errno("读取回答失败", line.error);
  // A read error throws; end of input or any other answer returns false.
  return line.is_line() && is_yes_answer(line.text);
}

std::string escape_keeping_lines(std::string_view text) {
  // Unlike escape_control_chars with LineBreaks::keep, the "\r" of a "\r\n"
  // stays too, so that files with such line ends are shown as they are.
  std::string out;
  out.reserve(text.size());
  for (;;) {
    // Each piece between "\r\n" pairs is escaped on its own and the pair is put back as it is, so
    // a lone "\r" is still made visible.
    size_t end = text.find("\r\n");
    out += escape_control_chars(text.substr(0, end), LineBreaks::keep);
    if (end == std::string_view::npos) break;
    out += "\r\n";
    text.remove_prefix(end + 2);
  }
  return out;
}

}  // namespace kiv
