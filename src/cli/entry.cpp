#include "cli/entry.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "base/platform.h"
#include "base/process.h"
#include "cli/main_path.h"
#include "term/terminal.h"
#include "store/audit_log.h"

namespace kiv::cli {

using term::warn;

namespace {

// Writes `text` with every line after the first indented by `indent`.
void append_indented(std::string& out, const std::string& text, const std::string& indent) {
  for (char c : text) {
    out += c;
    if (c == '\n') out += indent;
  }
}

// The report of the error that ends the run, on stderr through the one
// warning writer: its causes may quote a server's or a model's text.
void report_error(const Error& error) {
  std::fflush(stdout);
  std::string text = error_report(error);
  if (text.ends_with('\n')) text.pop_back();
  warn(text);
}

// A standard descriptor that was closed at start is taken at once, on
// /dev/null opened for reading: no file the run opens can become its
// stdout, and a write to it fails as on a closed descriptor.
void hold_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int opened = ::open("/dev/null", O_RDONLY);
    if (opened > fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

}  // namespace

std::string error_report(const Error& error) {
  std::string out = "Error: " + error.message();
  std::vector<std::string> causes = error.causes();
  if (!causes.empty()) {
    out += "\n\nCaused by:";
    bool numbered = causes.size() >= 2;
    for (size_t i = 0; i < causes.size(); ++i) {
      out += "\n";
      if (numbered) {
        std::string number = std::to_string(i);
        out += std::string(number.size() < 5 ? 5 - number.size() : 0, ' ') + number + ": ";
        append_indented(out, causes[i], std::string(7, ' '));
      } else {
        out += "    ";
        append_indented(out, causes[i], std::string(4, ' '));
      }
    }
  }
  out += "\n";
  return out;
}

int real_main(int argc, char** argv) {
  // Before anything is read: the API key must never end up in a core file
  // or be read from our memory once we hold it. A key given in the
  // environment was open to the user's processes until this point.
  deny_memory_inspection();
  hold_standard_descriptors();
  // Programs we start by name are never the project's own.
  note_project_folder();
  ignore_sigpipe();
  ignore_file_size_signal();
  // A record that cannot be written is said once, not at every action.
  set_audit_failure_reporter([](const std::string& message) { warn(message, term::kYellow); });
  try {
    return run_main(argc, argv);
  } catch (const Error& e) {
    report_error(e);
  } catch (const std::exception& e) {
    report_error(Error(e.what()));
  }
  return 1;
}

}  // namespace kiv::cli
