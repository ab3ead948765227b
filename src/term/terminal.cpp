#include "term/terminal.h"

#include <unistd.h>

#include <cerrno>

#include <string>

#include "base/escape.h"
#include "base/io.h"

namespace kiv::term {

namespace {

// Streamed text on a terminal whose last fragment ended in "\r": whether it
// begins a line end ("\r\n") is told by the next fragment. [0] stdout,
// [1] stderr.
bool cr_waits[2] = {false, false};

}  // namespace

void write_stream_text(bool to_stderr, std::string_view text) {
  std::FILE* stream = to_stderr ? stderr : stdout;
  if (::isatty(::fileno(stream)) == 1) {
    // "\r\n" is a line end and passes; a lone "\r" is made visible like
    // every other control character, so that it cannot return the cursor
    // and paint over what was shown.
    bool& waits = cr_waits[to_stderr ? 1 : 0];
    std::string shown;
    if (waits && !text.empty()) {
      waits = false;
      shown += text.front() == '\n' ? "\r" : "\\x0d";
    }
    if (text.ends_with('\r')) {
      waits = true;
      text.remove_suffix(1);
    }
    for (size_t at; (at = text.find("\r\n")) != std::string_view::npos;) {
      shown += escape_control_chars(text.substr(0, at), LineBreaks::keep);
      shown += "\r\n";
      text.remove_prefix(at + 2);
    }
    shown += escape_control_chars(text, LineBreaks::keep);
    write_all(stream, shown);
  } else {
    write_all(stream, text);
  }
  if (!to_stderr) std::fflush(stdout);
}

void write_notice(std::FILE* stream, std::string_view message, std::string_view style) {
  // After streamed text that left its line open, the notice starts a new one.
  if (::isatty(::fileno(stream)) == 1) {
    // A "\r" that ended the answer so far was a lone one after all.
    if (cr_waits[0] && ::isatty(STDOUT_FILENO) == 1) write_all(stdout, "\\x0d");
    cr_waits[0] = false;
    end_open_stdout_line();
  }
  std::string line;
  line.reserve(message.size() + 16);
  line += style;
  line += escape_control_chars(message, LineBreaks::keep);
  if (!style.empty()) line += "\x1b[0m";
  line += '\n';
  write_all(stream, line);
}

void warn(std::string_view message, std::string_view style) { write_notice(stderr, message, style); }

}  // namespace kiv::term
