#include "base/line_reader.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "base/io.h"

namespace kiv {

InputLine read_input_line(std::FILE* in) {
  InputLine result;
  std::clearerr(in);
  bool any = false;
  for (;;) {
    errno = 0;
    int c = std::fgetc(in);
    if (c == EOF) {
      if (std::ferror(in)) {
        if (errno == EINTR) {
          std::clearerr(in);
          continue;
        }
        result.status = InputLine::Status::error;
        result.error = errno;
        std::clearerr(in);
        return result;
      }
      // Forget the end of input: a terminal may have more to say later.
      std::clearerr(in);
      result.status = any ? InputLine::Status::line : InputLine::Status::end;
      // Ctrl-D left the cursor behind the question (or the text typed).
      if (::isatty(::fileno(in)) == 1 && ::isatty(STDOUT_FILENO) == 1) {
        write_all(stdout, "\n");
        std::fflush(stdout);
      }
      return result;
    }
    any = true;
    if (c == '\n') {
      if (::isatty(::fileno(in)) == 1) note_stdout_line_ended();
      result.status = InputLine::Status::line;
      return result;
    }
    result.text.push_back(static_cast<char>(c));
  }
}

namespace {

// Whether the descriptor of `in` has something to read (or its end, or an
// error the read will report). A terminal hands over one line per read, so
// nothing typed waits in the stream's own buffer at a prompt.
bool input_waiting(std::FILE* in) {
  int fd = ::fileno(in);
  if (fd < 0) return true;
  pollfd p{fd, POLLIN, 0};
  int ready = 0;
  do {
    ready = ::poll(&p, 1, 0);
  } while (ready < 0 && errno == EINTR);
  return ready != 0;
}

}  // namespace

InputLine read_input_line(std::FILE* in, const std::function<void()>& while_idle) {
  if (while_idle && !input_waiting(in)) while_idle();
  return read_input_line(in);
}

void discard_typed_ahead(std::FILE* in) {
  int fd = ::fileno(in);
  if (fd >= 0 && ::isatty(fd) == 1) ::tcflush(fd, TCIFLUSH);
}

std::optional<std::string> read_line(std::FILE* in) {
  InputLine got = read_input_line(in);
  if (got.status == InputLine::Status::error) return std::nullopt;
  return std::move(got.text);
}

}  // namespace kiv
