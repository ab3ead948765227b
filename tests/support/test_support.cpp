/*
 * Test helpers: scoped guards that undo process-wide changes when they go out of scope (temporary
 * directory, environment variables, a signal action, the working directory), file and text
 * helpers, process inspection through /proc, ways to run a program with captured output or an
 * unusual stdout, startup of the gateway program, and fork-based drivers for concurrent and crash
 * tests. The /proc readers take a snapshot and tolerate processes that end while they look.
 * Failures in setup are recorded with ADD_FAILURE or EXPECT and the helper returns an empty result
 * instead of throwing, except for the file helpers and guards, which throw.
 */
#include "support/test_support.h"

#include <algorithm>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "base/error.h"
#include "base/process.h"

namespace kiv::test {

// mkdtemp fills in the XXXXXX in place, so it needs a writable NUL-terminated copy; path_ then
// holds the canonical path, with any symlinks in the temp directory's path resolved.
TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "kiv-test-XXXXXX").string();
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = fs::canonical(buf.data());
}

// Errors go to `ec` and are ignored, so the destructor never throws; the walk stops at the first
// error and remove_all still runs.
TempDir::~TempDir() {
  std::error_code ec;
  // Make everything removable first (tests may drop write bits).
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Gives each real directory owner rwx again so remove_all can list and delete its entries;
    // symlinks are skipped because chmod would follow them to their targets.
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
  }
  fs::remove_all(path_, ec);
}

// Records whether the variable existed and its old value before changing it; a nullopt `value`
// unsets it.
EnvGuard::EnvGuard(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  if (const char* v = std::getenv(name_.c_str())) old_ = v;
  if (value)
    ::setenv(name_.c_str(), value->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

// A variable absent before the guard is removed again, not left set to an empty string.
EnvGuard::~EnvGuard() {
  if (old_)
    ::setenv(name_.c_str(), old_->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

// sa_flags stays zero, so there is no SA_RESTART: a blocking call interrupted by this signal fails
// with EINTR. The previous action is saved in old_ for the destructor.
SignalGuard::SignalGuard(int sig, sighandler_t handler) : sig_(sig) {
  struct sigaction act {};
  act.sa_handler = handler;
  ::sigemptyset(&act.sa_mask);
  ::sigaction(sig_, &act, &old_);
}

SignalGuard::~SignalGuard() { ::sigaction(sig_, &old_, nullptr); }

// dir_ is read here, so it must be constructed before guard_, which means it must be declared
// first.
TempHome::TempHome() : guard_("HOME", dir_.path().string()) {}

// Unsets the variables that point git at other config files and sets GIT_CONFIG_NOSYSTEM, so git
// skips the system-wide file and looks for the user's file only in its default places.
NoMachineGitConfig::NoMachineGitConfig()
    : xdg_("XDG_CONFIG_HOME", std::nullopt),
      global_("GIT_CONFIG_GLOBAL", std::nullopt),
      system_("GIT_CONFIG_SYSTEM", std::nullopt),
      no_system_("GIT_CONFIG_NOSYSTEM", "1") {}

// Throws if `dir` cannot be entered, leaving the old directory in place; the destructor's return
// is best-effort and silent.
CwdGuard::CwdGuard(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
CwdGuard::~CwdGuard() {
  std::error_code ec;
  fs::current_path(old_, ec);
}

// Creates missing parent directories and truncates an existing file; a failed open also shows up
// in the `!f` check after the write.
void write_file(const fs::path& path, std::string_view data) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!f) throw std::runtime_error("cannot write " + path.string());
}

// Splits on '\n' only: "a\n\nb\n" gives {"a", "", "b"} with no empty last element, and a '\r'
// stays at the end of its line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

std::string read_file(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Permission bits plus setuid, setgid and sticky, following symlinks; 0 when stat fails.
unsigned file_mode(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A non-zero exit records a test failure with the command and its stderr, but the stdout is still
// returned.
std::string sh(const std::string& command, const std::optional<fs::path>& cwd) {
  Run r = run({"sh", "-c", command}, {}, cwd);
  EXPECT_EQ(r.status, 0) << command << "\n" << r.err;
  return r.out;
}

// Reads state, parent pid and process group, the three fields after the command name; nullopt when
// the process is gone or the text does not parse.
std::optional<ProcessStat> process_stat(pid_t pid) {
  // Plain read(2): a process that ends between open and read makes the read
  // fail with ESRCH, which the stream classes throw for.
  int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[1024];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  std::string text(buf, static_cast<size_t>(n));
  // The command name sits in parentheses and may itself hold ')' or spaces, so fields are counted
  // from the last ')': for "42 (a) b) S 1 42 ..." the rest is " S 1 42 ...".
  size_t paren = text.rfind(')');
  if (paren == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(paren + 1));
  ProcessStat s;
  if (!(rest >> s.state >> s.parent >> s.group)) return std::nullopt;
  return s;
}

// A zombie has ended but is not yet reaped, so it counts as ended, as does a pid with no /proc
// entry.
bool process_ended(pid_t pid) {
  auto s = process_stat(pid);
  return !s || s->state == 'Z';
}

namespace {

// Calls `each` with the pid of every process /proc lists.
template <class F>
void for_each_process(F each) {
  // Only all-digit entries are pids; names like "self" or "sys" are skipped.
  DIR* d = ::opendir("/proc");
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos) continue;
    each(static_cast<pid_t>(std::stol(std::string(name))));
  }
  ::closedir(d);
}

}  // namespace

// Takes one snapshot of live (non-zombie) processes and their parents, then walks it
// breadth-first: each round collects the children of the previous round. For 10 with child 11 and
// grandchild 12, the rounds give {11}, {12}, {}, so the result is {11, 12}, without `pid` itself.
std::vector<pid_t> descendants(pid_t pid) {
  std::vector<std::pair<pid_t, pid_t>> parents;
  for_each_process([&](pid_t p) {
    auto s = process_stat(p);
    if (s && s->state != 'Z') parents.emplace_back(p, s->parent);
  });
  std::vector<pid_t> out;
  std::vector<pid_t> level = {pid};
  while (!level.empty()) {
    std::vector<pid_t> next;
    for (const auto& [child, parent] : parents)
      if (std::find(level.begin(), level.end(), parent) != level.end()) next.push_back(child);
    out.insert(out.end(), next.begin(), next.end());
    level = std::move(next);
  }
  return out;
}

// Counts live members of the process group; zombies still in the group are not counted.
int live_group_members(pid_t group) {
  int n = 0;
  for_each_process([&](pid_t pid) {
    auto s = process_stat(pid);
    if (s && s->group == group && s->state != 'Z') ++n;
  });
  return n;
}

// Polls every 10 ms. `done` is checked before the deadline, so a condition already true returns
// true even with a zero cap.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds cap) {
  auto deadline = std::chrono::steady_clock::now() + cap;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    ::usleep(10 * 1000);
  }
  return true;
}

// /proc/PID/comm holds the command name followed by a newline, so `name` is compared with that
// newline added; the scan stops checking once a match is found.
bool group_runs(pid_t group, std::string_view name) {
  bool found = false;
  for_each_process([&](pid_t pid) {
    auto s = process_stat(pid);
    if (found || !s || s->group != group || s->state == 'Z') return;
    int fd = ::open(("/proc/" + std::to_string(pid) + "/comm").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    char buf[64];
    ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    found = n > 0 && std::string_view(buf, static_cast<size_t>(n)) == std::string(name) + "\n";
  });
  return found;
}

namespace {

// Returns the text of the kiv Error that `f` throws, or "(no error)" when `f` returns normally;
// exceptions of other types pass through to the caller.
std::string said_by_error(const std::function<void()>& f, std::string (*text)(const Error&)) {
  try {
    f();
  } catch (const Error& e) {
    return text(e);
  }
  return "(no error)";
}

}  // namespace

std::string error_text(const std::function<void()>& f) {
  return said_by_error(f, [](const Error& e) { return e.full_text(); });
}

std::string error_message(const std::function<void()>& f) {
  return said_by_error(f, [](const Error& e) { return e.message(); });
}

// cmdline holds the arguments separated by NUL bytes, so a process matches only when one whole
// argument equals `word`; unreadable entries yield an empty stream and are skipped.
std::vector<pid_t> processes_running(const std::string& word) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "cmdline", std::ios::binary);
    std::string arg;
    while (std::getline(in, arg, '\0'))
      if (arg == word) {
        out.push_back(static_cast<pid_t>(std::stol(name)));
        break;
      }
  }
  return out;
}

// Runs `f` in a forked child, so its effects stay out of this process, and returns the string it
// produced through a pipe; a short write makes the child exit 1, and any non-zero or signalled end
// appends a note to the text.
std::string text_from_child(const std::function<std::string()>& f) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return "no pipe";
  pid_t pid = ::fork();
  if (pid < 0) return "no fork";
  if (pid == 0) {
    std::string out = f();
    ssize_t n = ::write(report[1], out.data(), out.size());
    ::_exit(n == static_cast<ssize_t>(out.size()) ? 0 : 1);
  }
  ::close(report[1]);
  std::string got;
  char buf[512];
  // The loop ends at EOF, which comes only once the child exits, because the parent closed its own
  // write end above; EINTR is retried and any other error stops reading.
  for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) != 0;) {
    if (n > 0) {
      got.append(buf, static_cast<size_t>(n));
    } else if (errno != EINTR) {
      break;
    }
  }
  ::close(report[0]);
  int status = 0;
  // Retried on EINTR so the child is always reaped and its status is read.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) got += " (the test's child failed)";
  return got;
}

// Binding port 0 lets the kernel pick a free port, which getsockname reads back into `port`; the
// socket is non-blocking and close-on-exec.
int listen_loopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ADD_FAILURE() << "loopback listener: " << std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}

// bind fails if a file already exists at `path`.
int listen_unix(const fs::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_un u{};
  u.sun_family = AF_UNIX;
  std::snprintf(u.sun_path, sizeof u.sun_path, "%s", path.c_str());
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&u), sizeof u) != 0 || ::listen(fd, 64) != 0) {
    ADD_FAILURE() << "UNIX listener at " << path << ": " << std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// The build may define these paths; the fallbacks rely on PATH or on the current directory.
std::string kiv_binary() {
#ifdef KIV_BINARY
  return KIV_BINARY;
#else
  return "kiv";
#endif
}

std::string no_landlock() {
#ifdef KIV_NO_LANDLOCK
  return KIV_NO_LANDLOCK;
#else
  return "kiv_no_landlock";
#endif
}

fs::path source_dir() {
#ifdef KIV_SOURCE_DIR
  return KIV_SOURCE_DIR;
#else
  return fs::current_path();
#endif
}

std::string golden(const fs::path& relative) { return read_file(source_dir() / "tests" / relative); }

// stdin is /dev/null when `input` is empty, otherwise a pipe fed with it. The status follows the
// shell convention: the exit code, or 128 plus the signal, so a SIGKILL gives 137.
Run run(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env,
        const std::optional<fs::path>& cwd, std::string_view input) {
  SpawnOptions o;
  o.argv = argv;
  o.set_env = env;
  if (cwd) o.cwd = cwd->string();
  o.in = input.empty() ? Stdio::null : Stdio::pipe;
  RunResult r = run_process(o, std::chrono::minutes(5), input);
  Run out;
  out.out = std::move(r.out);
  out.err = std::move(r.err);
  out.status = r.status.exited ? r.status.code : 128 + r.status.signal;
  return out;
}

// Runs a program with stdin from /dev/null, stderr into `stderr_file` and stdout as `kind` asks:
// /dev/full (writes fail with ENOSPC), a pipe with no reader (writes get EPIPE or SIGPIPE), a
// closed descriptor, or a raw terminal whose output is captured. execve does not search PATH, so
// argv[0] must be a path.
Run run_with_stdout(StdoutKind kind, const std::vector<std::string>& argv,
                    const std::vector<std::pair<std::string, std::string>>& env, const fs::path& cwd,
                    const fs::path& stderr_file) {
  std::map<std::string, std::string> vars;
  // The child gets an explicit environment: the current one with `env` laid over it, later entries
  // winning.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    size_t eq = entry.find('=');
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [k, v] : env) vars[k] = v;
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : vars) env_strings.push_back(k + "=" + v);
  std::vector<std::string> args = argv;
  std::vector<char*> envp, cargv;
  // Pointers into env_strings and args, so those vectors must not change after this; all of it is
  // built before fork, so the child does nothing but dup2, close, chdir and execve.
  for (std::string& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (std::string& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  int err_fd = ::open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int out_fd = -1;
  if (kind == StdoutKind::full_device) out_fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (kind == StdoutKind::reader_gone) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) == 0) {
      ::close(p[0]);  // the reader is gone before anything is written
      out_fd = p[1];
    }
  }
  Run result;
  bool needs_fd = kind == StdoutKind::full_device || kind == StdoutKind::reader_gone;
  if (err_fd < 0 || null_fd < 0 || (needs_fd && out_fd < 0)) {
    ADD_FAILURE() << "cannot open the descriptors";
    return result;
  }
  pid_t pid = -1;
  int master = -1;
  if (kind == StdoutKind::terminal) {
    // Raw mode turns off echo and newline translation, so the captured output holds exactly the
    // bytes the program wrote.
    struct termios mode {};
    ::cfmakeraw(&mode);
    pid = ::forkpty(&master, nullptr, &mode, nullptr);
  } else {
    pid = ::fork();
  }
  if (pid == 0) {
    ::dup2(null_fd, STDIN_FILENO);
    ::dup2(err_fd, STDERR_FILENO);
    // With the descriptor closed, the program's writes to stdout fail with EBADF.
    if (kind == StdoutKind::closed) ::close(STDOUT_FILENO);
    if (out_fd >= 0) ::dup2(out_fd, STDOUT_FILENO);
    // A failed chdir or execve ends the child with 127, the shell's "cannot run" code.
    if (::chdir(cwd.c_str()) == 0) ::execve(cargv[0], cargv.data(), envp.data());
    ::_exit(127);
  }
  ::close(err_fd);
  ::close(null_fd);
  if (out_fd >= 0) ::close(out_fd);
  if (pid < 0) {
    ADD_FAILURE() << "fork failed";
    if (master >= 0) ::close(master);
    return result;
  }
  // On Linux, reading the terminal's master side fails with EIO once every descriptor of the far
  // side is closed, which ends the loop.
  if (master >= 0) {
    // Read until the terminal's far side is closed (EIO).
    char buf[4096];
    for (;;) {
      struct pollfd p {master, POLLIN, 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) break;
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n > 0) {
        result.out.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
    ::close(master);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // stderr is read only after the child was reaped, so it holds everything the child wrote there.
  result.err = read_file(stderr_file);
  return result;
}

// Starts the gateway program and reads its first stdout line, the port it printed. If the program
// ends before printing, the loop stops at EOF and base_url is left empty. The caller owns the
// returned child.
kiv::Child start_test_gateway(const std::string& program, const fs::path& script,
                              const std::optional<fs::path>& record, int lifetime_secs, std::string& base_url) {
  kiv::SpawnOptions o;
  o.argv = {program, "--script", script.string()};
  if (record) o.argv.insert(o.argv.end(), {"--record", record->string()});
  o.argv.insert(o.argv.end(), {"--lifetime", std::to_string(lifetime_secs)});
  o.in = kiv::Stdio::null;
  o.err = kiv::Stdio::inherit;
  kiv::Child child = kiv::Child::spawn(o);
  std::string port;
  char c;
  while (::read(child.stdout_fd(), &c, 1) == 1 && c != '\n') port += c;
  base_url = port.empty() ? std::string() : "http://127.0.0.1:" + port + "/v1";
  return child;
}

namespace {

// Reads one byte; false at the end of the pipe (the writer died).
bool read_byte(int fd) {
  char c;
  for (;;) {
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    return n == 1;
  }
}

}  // namespace

// Each round forks `at_once` processes, releases them together, and at the first finished step
// SIGKILLs them all, counting the deaths by SIGKILL; for example, 3 processes over 10 rounds that
// all die that way give 30. There are at least `min_rounds` rounds and at most `max_rounds`.
int kill_while_repeating(int min_rounds, int max_rounds, std::chrono::seconds budget, int at_once,
                         const std::function<void()>& step) {
  int kills = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int round = 0; round < max_rounds; ++round) {
    // The time budget applies only from round `min_rounds` on: with 5 and one second, rounds 0 to
    // 4 always run.
    if (round >= min_rounds && std::chrono::steady_clock::now() - start > budget) break;
    int go[2], done[2];
    if (::pipe(go) != 0 || ::pipe(done) != 0) ADD_FAILURE() << "pipe";
    std::vector<pid_t> pids;
    for (int p = 0; p < at_once; ++p) {
      pid_t pid = ::fork();
      // The child closes its inherited copy of go's write end; otherwise the pipe would never
      // reach EOF and the read below would never return.
      if (pid == 0) {
        ::close(go[1]);
        ::close(done[0]);
        read_byte(go[0]);  // released by the pipe closing
        step();
        (void)!::write(done[1], "x", 1);
        // Keeps stepping until killed, so every process ends by SIGKILL; one that returned would
        // be reported as a failure below.
        for (;;) step();
      }
      pids.push_back(pid);
    }
    ::close(go[0]);
    ::close(done[1]);
    ::close(go[1]);
    // The first to finish a step ends the round: the others are killed
    // wherever they are (waiting for a lock, halfway through writing), none
    // kept waiting behind the others.
    read_byte(done[0]);
    // The process that reported is killed too; all are reaped before the next round starts.
    for (pid_t pid : pids) ::kill(pid, SIGKILL);
    for (pid_t pid : pids) {
      int status = 0;
      ::waitpid(pid, &status, 0);
      if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        ++kills;
      else
        ADD_FAILURE() << "a process of the crash loop ended on its own, status " << status;
    }
    // Closed only now: a process that finishes a step after the first one
    // must not die of a broken pipe before it is killed.
    ::close(done[0]);
  }
  return kills;
}

// Forks `count` processes that each run `body(i, start)`; calling `start` blocks until every fork
// is done, so the code after it runs in all the processes at once. The body's return value is the
// exit code; `_exit` skips exit handlers and leaves stdio buffers copied from the parent
// unflushed.
void run_forked_together(int count, const std::function<int(int index, const std::function<void()>& start)>& body) {
  int go[2];
  if (::pipe(go) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return;
  }
  std::vector<pid_t> pids;
  for (int i = 0; i < count; ++i) {
    pid_t pid = ::fork();
    // As in the crash loop, the child drops its copy of the write end so the parent's close
    // reaches it as EOF.
    if (pid == 0) {
      ::close(go[1]);
      int code = 125;  // what escaped the body as an exception
      try {
        code = body(i, [&] { read_byte(go[0]); });  // released by the pipe closing
      } catch (...) {
      }
      ::_exit(code);
    }
    // A failed fork is recorded and the loop goes on; the processes already forked are still
    // released and checked.
    if (pid < 0) {
      ADD_FAILURE() << "fork: " << std::strerror(errno);
    } else {
      pids.push_back(pid);
    }
  }
  ::close(go[0]);
  ::close(go[1]);
  // Each process must exit normally with 0; a non-zero exit, a death by signal or an escaped
  // exception (125) fails the test.
  for (pid_t pid : pids) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "process " << pid << ": status " << status;
  }
}

}  // namespace kiv::test
