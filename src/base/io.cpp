/*
 * Descriptor helpers loop over write and pread until all is done or an error ends them; the stream
 * write_all also records, for a terminal stdout, whether its text left a line open, which
 * end_open_stdout_line reads and the line reader clears.
 */
#include "base/io.h"

#include <unistd.h>

#include <cerrno>

namespace kiv {

int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A descriptor that takes nothing would loop for ever.
    if (n == 0) return EIO;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

ssize_t read_at(int fd, char* out, size_t n, off_t offset) {
  size_t done = 0;
  while (done < n) {
    ssize_t got = ::pread(fd, out + done, n - done, offset + static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    // A zero read is the end of the file: the count so far is returned, short of n.
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return static_cast<ssize_t>(done);
}

namespace {

// Whether the terminal's line that stdout last wrote to is still open.
bool stdout_line_open = false;

}  // namespace

void write_all(std::FILE* stream, std::string_view text) {
  if (text.empty()) return;
  std::fwrite(text.data(), 1, text.size(), stream);
  // Only a terminal stdout is followed; an empty text has returned above and changes nothing.
  if (stream == stdout && ::isatty(STDOUT_FILENO) == 1) stdout_line_open = text.back() != '\n';
}

void end_open_stdout_line() {
  if (!stdout_line_open || ::isatty(STDOUT_FILENO) != 1) return;
  write_all(stdout, "\n");
  std::fflush(stdout);
}

void note_stdout_line_ended() { stdout_line_open = false; }

}  // namespace kiv
