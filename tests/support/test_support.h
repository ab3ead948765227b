// Helpers shared by the tests: temporary folders, a temporary HOME, files.
#pragma once

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/process.h"

namespace kiv::test {

namespace fs = std::filesystem;

// A fresh folder under the temporary directory, removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(std::string_view name) const { return path_ / name; }

 private:
  fs::path path_;
};

// Sets an environment variable for the scope (unsets it for nullopt) and
// restores the old value afterwards.
class EnvGuard {
 public:
  EnvGuard(std::string name, std::optional<std::string> value);
  ~EnvGuard();
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Sets what signal `sig` does (SIG_DFL, SIG_IGN) for the scope and restores
// the old disposition afterwards.
class SignalGuard {
 public:
  SignalGuard(int sig, sighandler_t handler);
  ~SignalGuard();
  SignalGuard(const SignalGuard&) = delete;
  SignalGuard& operator=(const SignalGuard&) = delete;

 private:
  int sig_;
  struct sigaction old_ {};
};

// A temporary HOME for the scope.
class TempHome {
 public:
  TempHome();
  const fs::path& path() const { return dir_.path(); }
  fs::path kiv_dir() const { return dir_.path() / ".kiv"; }

 private:
  TempDir dir_;
  EnvGuard guard_;
};

// Git configuration of the machine and the user kept away for the scope:
// HOME is a temporary folder, the system file is not read and nothing names
// another. A filter that a system-wide git-lfs installs, say, changes what
// git reads may start.
class NoMachineGitConfig {
 public:
  NoMachineGitConfig();
  const fs::path& home() const { return home_.path(); }

 private:
  TempHome home_;
  EnvGuard xdg_, global_, system_, no_system_;
};

// A crash loop: in each round `at_once` forked processes start `step`
// together and repeat it; as soon as one of them has finished a step, all
// are killed with SIGKILL wherever they are. At least `min_rounds` rounds
// run, then more up to `max_rounds` while the time spent is within `budget`
// (a loaded machine runs fewer). `step` must not end the process. Returns
// the number of processes that ended by the kill.
int kill_while_repeating(int min_rounds, int max_rounds, std::chrono::seconds budget, int at_once,
                         const std::function<void()>& step);

// Forks `count` processes, each running `body(index, start)` and ending
// with its result as exit code; `start()` returns once all of them are
// forked, so that what follows it runs in all at once. Waits for them all;
// one that does not end with 0 fails the test.
void run_forked_together(int count, const std::function<int(int index, const std::function<void()>& start)>& body);

// Changes the current directory for the scope.
class CwdGuard {
 public:
  explicit CwdGuard(const fs::path& dir);
  ~CwdGuard();
  CwdGuard(const CwdGuard&) = delete;
  CwdGuard& operator=(const CwdGuard&) = delete;

 private:
  fs::path old_;
};

void write_file(const fs::path& path, std::string_view data);
std::string read_file(const fs::path& path);
unsigned file_mode(const fs::path& path);  // permission bits

// The lines of `text` without their line ends; a last line without one
// counts too.
std::vector<std::string> lines_of(const std::string& text);
bool contains(std::string_view haystack, std::string_view needle);

// Runs a command through sh and returns its stdout; fails the test when the
// command fails.
std::string sh(const std::string& command, const std::optional<fs::path>& cwd = std::nullopt);

// State and process group of a process as /proc shows them; nullopt once
// the process is gone, also when it goes while being read.
struct ProcessStat {
  char state = '?';  // 'Z' for a zombie
  pid_t group = -1;
  pid_t parent = -1;
};
std::optional<ProcessStat> process_stat(pid_t pid);

// Whether the process has ended: no more, or a zombie nobody reaped yet.
bool process_ended(pid_t pid);

// The processes below `pid` (its children, theirs and so on) that have not
// ended.
std::vector<pid_t> descendants(pid_t pid);

// The processes of the group that have not ended.
int live_group_members(pid_t group);

// A limit that only a broken run reaches, for waits whose outcome does not
// depend on time: a loaded machine may take seconds to start an interpreter.
inline constexpr long kGenerousMs = 60'000;

// Waits until `done` holds, looking every 10 ms, at most `cap`. Returns
// whether it held.
bool wait_until(const std::function<bool()>& done,
                std::chrono::milliseconds cap = std::chrono::milliseconds(kGenerousMs));

// Whether a process of the group runs the program `name` (as /proc's comm
// shows it).
bool group_runs(pid_t group, std::string_view name);

// A non-blocking listening socket on the loopback at a port the kernel
// picks (set in `port`), or at a UNIX socket made at `path`; -1 when it
// cannot be made (the test has failed then).
int listen_loopback(int& port);
int listen_unix(const fs::path& path);

// The processes whose command line holds the argument `word`.
std::vector<pid_t> processes_running(const std::string& word);

// What the kiv::Error that `f` throws says: its whole text with the
// causes, or only its message; "(no error)" when `f` returns.
std::string error_text(const std::function<void()>& f);
std::string error_message(const std::function<void()>& f);

// Runs `f` in a forked child of the test and returns the text it gave,
// with " (the test's child failed)" added when the child did not end
// normally; for calls made under a filter the test itself must not carry.
std::string text_from_child(const std::function<std::string()>& f);

// Path of the built kiv binary and of the source tree.
std::string kiv_binary();
// The launcher that runs a program as on a kernel without Landlock:
// {no_landlock(), kiv_binary(), ...} runs kiv where nothing is contained.
std::string no_landlock();
fs::path source_dir();

// The text of a golden file, `relative` to the tests folder of the source
// tree. Compare with EXPECT_EQ: a mismatch is shown as a line diff.
std::string golden(const fs::path& relative);

// The output of one run of a program.
struct Run {
  int status = -1;  // exit code, or 128 + signal
  std::string out;
  std::string err;
};

// Runs argv with extra environment pairs and optional stdin text.
Run run(const std::vector<std::string>& argv,
        const std::vector<std::pair<std::string, std::string>>& env = {},
        const std::optional<fs::path>& cwd = std::nullopt, std::string_view input = {});

// How run_with_stdout gives a program its stdout.
enum class StdoutKind { closed, full_device, reader_gone, terminal };

// Runs argv in `cwd` with stdin on /dev/null, stderr into `stderr_file` and
// stdout as `kind` says: a closed descriptor, /dev/full, a pipe whose reader
// is gone before anything is written, or a pseudo-terminal (output
// processing off, so the bytes read are the bytes written; `out` is what
// it received). The environment is this process's with `env` on top.
Run run_with_stdout(StdoutKind kind, const std::vector<std::string>& argv,
                    const std::vector<std::pair<std::string, std::string>>& env, const fs::path& cwd,
                    const fs::path& stderr_file);

// Starts the gateway program `program` (KIV_TEST_GATEWAY in the tests) with
// the script file `script`, recording requests to `record` when given; it
// ends with this process, or after `lifetime_secs` without a request. Sets `base_url` to "http://127.0.0.1:{port}/v1" from
// the port it prints, or to "" when it printed none.
kiv::Child start_test_gateway(const std::string& program, const fs::path& script,
                              const std::optional<fs::path>& record, int lifetime_secs, std::string& base_url);

}  // namespace kiv::test
