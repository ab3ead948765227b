/*
 * Copies text to the clipboard by trying clipboard programs in turn, and falls back to an escape
 * sequence written to the terminal. clipboard_programs picks candidates from the environment.
 * copy_to_clipboard skips any that program_on_path does not find, feeds the text to the program's
 * standard input, and returns at the first zero exit.
 */
#include "shell/clipboard.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/error.h"
#include "base/process.h"

namespace kiv::shell {

namespace {

// The programs tried in order, each with its arguments.
std::vector<std::vector<std::string>> clipboard_programs() {
  std::vector<std::vector<std::string>> out = {{"pbcopy"}};
  if (env_value("WAYLAND_DISPLAY")) out.push_back({"wl-copy"});
  if (env_value("DISPLAY")) {
    out.push_back({"xclip", "-selection", "clipboard"});
    out.push_back({"xsel", "--clipboard", "--input"});
  }
  return out;
}

}  // namespace

std::string copy_to_clipboard(std::string_view text) {
  for (const std::vector<std::string>& argv : clipboard_programs()) {
    if (!program_on_path(argv.front())) continue;
    try {
      SpawnOptions o;
      o.argv = argv;
      o.in = Stdio::pipe;
      o.out = Stdio::inherit;
      o.err = Stdio::inherit;
      RunResult r = run_process(o, std::nullopt, text);
      // A nonzero exit also moves on to the next program.
      if (r.status.success()) return argv.front();
    } catch (const Error&) {
      // Not startable: try the next way.
    }
  }
  std::string seq = "\x1b]52;c;" + base64_encode(text) + "\x07";
  // Flushing first keeps earlier buffered output ahead of the sequence. The errno left by a failed
  // write or flush becomes the Error, or EIO when errno is zero.
  std::fflush(stdout);
  if (std::fwrite(seq.data(), 1, seq.size(), stdout) != seq.size() || std::fflush(stdout) != 0) {
    int err = errno;
    throw Error::from_errno(err != 0 ? err : EIO);
  }
  return "OSC-52";
}

}  // namespace kiv::shell
