#include "git/runner.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/error.h"
#include "base/poll_alongside.h"
#include "base/text.h"
#include "base/utf8.h"
#include "git/config.h"
#include "git/grants.h"
#include "sandbox/sandbox.h"

namespace kiv {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::milliseconds kTimeLimit{60'000};
std::optional<std::chrono::milliseconds> time_limit_override;

// Output kept of one child: git's answers to kiv are ids, short listings and
// the names of tracked files; stderr is only shown in a message.
constexpr size_t kMaxOut = size_t{64} << 20;
constexpr size_t kMaxErr = size_t{64} << 10;

std::string arg_list(const std::vector<std::string>& args) {
  std::string out = "[";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out += ", ";
    out += debug_quote(args[i]);
  }
  out += "]";
  return out;
}

std::string trimmed(std::string_view s) { return std::string(utf8::trim(s)); }

}  // namespace

std::chrono::milliseconds own_git_time_limit() { return time_limit_override.value_or(kTimeLimit); }

void override_own_git_time_limit(std::optional<std::chrono::milliseconds> limit) { time_limit_override = limit; }

OwnGitConfinement prepare_own_git_containment(const fs::path& work_tree, const std::vector<fs::path>& write) {
  try {
    // A git the containment cannot start is run as it is: the checkpoint
    // then treats the repository as it does where nothing can be contained.
    std::optional<std::string> git = find_own_program("git");
    if (!git || !sandbox::can_start(*git, work_tree)) return nullptr;
    // What the user's own configuration makes git read (a file it includes,
    // say) is read as by a contained git line; without it git stops at the
    // first include it may not read.
    GitConfigCache cache;
    sandbox::Grants grants = user_git_grants(work_tree, user_git_config_facts(cache));
    for (const auto& w : write) add_grant(grants.write, w);
    sandbox::Confinement confinement = sandbox::prepare_confinement(work_tree, sandbox::Reach::work_tree, grants);
    if (!confinement) return nullptr;
    return [confinement](SpawnOptions& options) { return confinement.apply(options); };
  } catch (const std::exception&) {
    return nullptr;
  }
}

bool contain_own_git(SpawnOptions& options, const fs::path& work_tree, const std::vector<fs::path>& write) {
  OwnGitConfinement confinement = prepare_own_git_containment(work_tree, write);
  return confinement && confinement(options);
}

SpawnOptions own_git_options(const fs::path& dir, const std::vector<std::string>& args,
                             const std::optional<std::pair<std::string, std::string>>& env) {
  SpawnOptions opts;
  // Settings given on the command line win over every configuration file:
  // no hook, no file-system monitor, no automatic housekeeping (which would
  // start further programs), no pager.
  opts.argv = {"git",       "--no-pager", "-c",   "core.hooksPath=/dev/null", "-c", "core.fsmonitor=false",
               "-c",        "gc.auto=0",  "-c",   "maintenance.auto=false",   "-C", dir.string()};
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  if (env) opts.set_env.push_back(*env);
  opts.in = Stdio::null;
  return opts;
}

GitChild start_own_git(std::vector<std::string> args, const SpawnOptions& options) {
  try {
    return GitChild{std::move(args), Child::spawn(options)};
  } catch (const Error& e) {
    throw Error("无法执行 git: " + e.full_text());
  }
}

std::string finish_own_git(GitChild& git, std::chrono::steady_clock::time_point deadline) {
  std::string out, err;
  struct pollfd fds[3] = {{git.child.stdout_fd(), POLLIN, 0}, {git.child.stderr_fd(), POLLIN, 0},
                          {git.child.supervisor_fd(), POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  const size_t caps[2] = {kMaxOut, kMaxErr};
  bool too_much = false;
  char buf[65536];
  auto fail = [&](const std::string& why) {
    git.child.kill();
    git.child.wait();
    throw Error("git " + arg_list(git.args) + " " + why);
  };
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) fail("超时");
    fds[2].fd = git.child.supervisor_fd();
    int ready = poll_alongside(fds, 3, static_cast<int>(std::min<long long>(left.count() + 1, 60'000)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      fail(Error::from_errno(errno).full_text());
    }
    if (fds[2].fd >= 0 && fds[2].revents) git.child.supervise();
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        fds[i].fd = -1;  // poll skips negative descriptors
        continue;
      }
      if (sinks[i]->size() + static_cast<size_t>(n) > caps[i]) {
        if (i == 0) too_much = true;
        continue;  // read on to the end, keep nothing more
      }
      sinks[i]->append(buf, static_cast<size_t>(n));
    }
  }
  // Both streams ended; the child ends with them or soon after: it is
  // looked at again after short pauses, growing to a millisecond.
  for (useconds_t pause = 50;; pause = std::min<useconds_t>(pause * 2, 1000)) {
    if (std::optional<ExitStatus> status = git.child.try_wait()) {
      if (!status->success()) throw Error("git " + arg_list(git.args) + " 失败: " + trimmed(utf8::lossy(err)));
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) fail("超时");
    git.child.pause_supervising(std::chrono::microseconds(pause));
  }
  if (too_much) throw Error("git " + arg_list(git.args) + " 失败: 输出过长");
  return utf8::lossy(out);
}

std::string run_git(const fs::path& dir, const std::vector<std::string>& args,
                    const std::optional<std::pair<std::string, std::string>>& env) {
  GitChild git = start_own_git(args, own_git_options(dir, args, env));
  return finish_own_git(git, std::chrono::steady_clock::now() + own_git_time_limit());
}

bool inside_git_work_tree(const fs::path& dir) {
  std::error_code ec;
  fs::path at = fs::absolute(dir, ec).lexically_normal();
  if (ec) return false;
  if (!at.has_filename()) at = at.parent_path();
  for (;;) {
    struct stat st {};
    if (::lstat((at / ".git").c_str(), &st) == 0) return true;
    if (at == at.parent_path() || at.empty()) return false;
    at = at.parent_path();
  }
}

std::optional<fs::path> git_toplevel(const fs::path& dir, const std::function<void()>& meanwhile) {
  std::optional<GitChild> git;
  try {
    const std::vector<std::string> args = {"rev-parse", "--show-toplevel"};
    git = start_own_git(args, own_git_options(dir, args));
  } catch (const Error&) {
  }
  if (meanwhile) meanwhile();
  if (!git) return std::nullopt;
  try {
    return fs::path(trimmed(finish_own_git(*git, std::chrono::steady_clock::now() + own_git_time_limit())));
  } catch (const Error&) {
    return std::nullopt;
  }
}

}  // namespace kiv
