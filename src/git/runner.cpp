#include "git/runner.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>

#include "base/error.h"
#include "base/paths.h"
#include "base/poll_alongside.h"
#include "base/text.h"
#include "base/utf8.h"
#include "git/config.h"
#include "git/grants.h"

namespace kiv {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::milliseconds kTimeLimit{60'000};
std::optional<std::chrono::milliseconds> time_limit_override;

// Output kept of one child: git's answers to kiv are ids, short listings and
// the names of tracked files; stderr is only shown in a message.
constexpr size_t kMaxOut = size_t{64} << 20;
constexpr size_t kMaxErr = size_t{64} << 10;

// A protocol no transport has: with it as the only one allowed, every
// fetch (a partial clone's lazy one among them) fails before it starts a
// program or opens a connection, whatever the configuration allows.
constexpr const char* kNoProtocol = "kiv-none";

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

std::optional<fs::path> real(const fs::path& p) {
  std::error_code ec;
  fs::path r = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return r;
}

// The roots whose repository git answered differently at the lookup than
// the layout reader, or not at all, with the refusal's text: kiv's own git
// refuses them for the rest of the run.
std::map<fs::path, std::string>& disagreements() {
  static std::map<fs::path, std::string> roots;
  return roots;
}

// Reads git's answer to a deferred lookup of the root `root`, if any waits.
// `root` is taken by value: the lookup's entry, which may hold the caller's
// path, is removed before it is read.
void settle_unchecked(fs::path root);

// Settings given on the command line win over every configuration file: no
// hook, no file-system monitor, no automatic housekeeping (which would
// start further programs), no signing, no submodule recursion, no pager,
// no split index (whose shared part git writes into the git folder), and
// the repository's own filter programs turned off.
std::vector<std::string> own_argv(const std::vector<std::string>& filters) {
  std::vector<std::string> argv = {"git",
                                   "--no-pager",
                                   "-c", "core.hooksPath=/dev/null",
                                   "-c", "core.fsmonitor=false",
                                   "-c", "gc.auto=0",
                                   "-c", "maintenance.auto=false",
                                   "-c", "core.splitIndex=false",
                                   "-c", "submodule.recurse=false",
                                   "-c", "commit.gpgSign=false",
                                   "-c", "diff.external=",
                                   "-c", "core.alternateRefsCommand="};
  for (const std::string& name : filters)
    for (const char* key : {"clean=", "smudge=", "process=", "required=false"}) {
      argv.emplace_back("-c");
      argv.push_back("filter." + name + "." + key);
    }
  return argv;
}

// The PATH of a child acting on the repository `layout`: the folders kiv
// finds its own programs in (absolute, outside the project, its work tree
// and git folders), less any that lies in this repository's work tree or
// git folders. git looks up git-lfs, gpg, ssh and the programs of the
// user's filters through it: never the repository's own.
std::string child_path(const GitLayout& layout) {
  static std::string seen_folders, seen_top, path;
  const std::string& folders = own_program_path();
  if (folders == seen_folders && layout.work_tree.native() == seen_top) return path;
  seen_folders = folders;
  seen_top = layout.work_tree.native();
  path.clear();
  for (const std::string& dir : own_program_folders()) {
    std::optional<fs::path> where = real(dir);
    if (!where) continue;
    bool inside = false;
    for (const fs::path& folder : {layout.work_tree, layout.git_dir, layout.common_dir})
      inside = inside || (folder.is_absolute() && path_within(*where, folder));
    if (inside) continue;
    if (!path.empty()) path += ':';
    path += dir;
  }
  // Nothing left: a PATH that finds nothing (an empty one would be the
  // working folder to sh).
  if (path.empty()) path = "/nonexistent";
  return path;
}

// The environment every own child gets on top of kiv's: the PATH above, no
// fetch, no question on a terminal, no optional lock.
void add_own_env(SpawnOptions& o, const GitLayout& layout) {
  o.set_env.emplace_back("PATH", child_path(layout));
  o.set_env.emplace_back("GIT_ALLOW_PROTOCOL", kNoProtocol);
  o.set_env.emplace_back("GIT_NO_LAZY_FETCH", "1");
  o.set_env.emplace_back("GIT_TERMINAL_PROMPT", "0");
  o.set_env.emplace_back("GIT_OPTIONAL_LOCKS", "0");
  o.parent_death_signal = SIGKILL;
}

// Whether a filter name can be given on git's command line as written.
bool plain_filter_name(const std::string& name) {
  return !name.empty() && name.size() <= 200 && name.find_first_of("=\n\r\"\\") == std::string::npos;
}

// The first link in `folder`'s own entries (not below them) leading out
// of `inside`; empty when there is none. Bounded.
std::string link_out_of(const fs::path& folder, const std::vector<fs::path>& inside) {
  DIR* d = ::opendir(folder.c_str());
  if (!d) return {};
  std::string found;
  int seen = 0;
  while (dirent* e = ::readdir(d)) {
    if (++seen > 4096) break;
    if (e->d_type != DT_LNK && e->d_type != DT_UNKNOWN) continue;
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::lstat((folder / name).c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;
    auto target = real(folder / name);
    bool ok = false;
    if (target)
      for (const auto& root : inside) ok = ok || path_within(*target, root);
    if (!ok) {
      found = name;
      break;
    }
  }
  ::closedir(d);
  return found;
}

// Starts git; what kept it from starting is named: the containment that
// could not be applied in the child, or the system's error (git missing,
// no descriptor left).
GitChild spawn_git(std::vector<std::string> args, const SpawnOptions& options) {
  try {
    return GitChild{std::move(args), Child::spawn(options)};
  } catch (const BeforeExecFailed& e) {
    throw Error("无法隔离运行 git: " + e.full_text());
  } catch (const Error& e) {
    throw Error("无法执行 git: " + e.full_text());
  }
}

// Attaches `confinement` to the child `o` describes; throws when it cannot:
// for want of descriptors that is said as such, else as the containment
// that failed.
void contain(const sandbox::Confinement& confinement, SpawnOptions& o) {
  errno = 0;
  if (confinement.apply(o)) return;
  if (errno == EMFILE || errno == ENFILE) throw Error("无法执行 git: " + Error::from_errno(errno).full_text());
  throw Error("无法隔离运行 git");
}

// Reads both streams to their end and waits for the child, until `deadline`.
GitOutcome collect(GitChild& git, std::chrono::steady_clock::time_point deadline) {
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
  GitOutcome outcome;
  for (useconds_t pause = 50;; pause = std::min<useconds_t>(pause * 2, 1000)) {
    if (std::optional<ExitStatus> status = git.child.try_wait()) {
      outcome.status = *status;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) fail("超时");
    git.child.pause_supervising(std::chrono::microseconds(pause));
  }
  if (too_much) throw Error("git " + arg_list(git.args) + " 失败: 输出过长");
  outcome.out = utf8::lossy(out);
  outcome.err = utf8::lossy(err);
  return outcome;
}

std::string checked(const GitChild& git, GitOutcome outcome) {
  if (!outcome.status.success()) throw Error("git " + arg_list(git.args) + " 失败: " + trimmed(outcome.err));
  return std::move(outcome.out);
}

// A containment for git run in the work tree `work_tree` that writes only
// `write`: what a contained git line reads (the user's git files among
// them) and the programs the user's own git configuration names.
sandbox::Confinement prepare(const fs::path& work_tree, const std::vector<fs::path>& write, bool& required) {
  required = false;
  if (!sandbox::in_force()) return {};
  std::optional<std::string> git = find_own_program("git");
  // A git the containment cannot start (one outside the system's folders)
  // runs as where nothing can be contained: under the same rules.
  if (!git || !sandbox::can_start(*git, work_tree)) return {};
  required = true;
  try {
    GitConfigCache cache;
    sandbox::Grants grants = user_git_grants(work_tree, user_git_config_facts(cache));
    for (const auto& w : write) add_grant(grants.write, w);
    return sandbox::prepare_confinement(work_tree, sandbox::Reach::work_tree, grants);
  } catch (const std::exception&) {
    return {};
  }
}

// The variable of the environment that points git at another repository,
// work tree or object store than the layout reader finds; empty when none.
std::string environment_choosing_repository() {
  for (const char* v : {"GIT_DIR", "GIT_WORK_TREE", "GIT_COMMON_DIR", "GIT_OBJECT_DIRECTORY"})
    if (std::getenv(v)) return v;
  return {};
}

}  // namespace

std::chrono::milliseconds own_git_time_limit() { return time_limit_override.value_or(kTimeLimit); }

void override_own_git_time_limit(std::optional<std::chrono::milliseconds> limit) { time_limit_override = limit; }

OwnRepository own_repository(const fs::path& root) {
  if (std::optional<fs::path> top = real(root)) settle_unchecked(*top);
  return own_repository_as_found(root);
}

OwnRepository own_repository_as_found(const fs::path& root) {
  OwnRepository repo;
  repo.layout = find_git_layout(root);
  const GitLayout& layout = repo.layout;
  auto top = real(root);
  if (!layout.refusal.empty() && top && layout.work_tree == *top) {
    repo.refusal = layout.refusal;
    return repo;
  }
  if (layout.standing == GitStanding::none || !top || layout.work_tree != *top) {
    repo.refusal = "不是本项目的仓库";
    return repo;
  }
  if (layout.standing == GitStanding::foreign) {
    repo.refusal = "不是本项目的仓库(" + layout.why + ")";
    return repo;
  }
  if (layout.standing == GitStanding::home) {
    repo.refusal = "仓库的工作区是主目录";
    return repo;
  }
  if (std::string v = environment_choosing_repository(); !v.empty()) {
    repo.refusal = "不是本项目的仓库(" + v + ")";
    return repo;
  }
  if (auto it = disagreements().find(*top); it != disagreements().end()) {
    repo.refusal = it->second;
    return repo;
  }
  // What kiv's own git writes: loose objects beneath the object folder's
  // fan-out and refs beneath refs/kiv. A link there leading out of the
  // repository would write into another one.
  const std::vector<fs::path> inside = {layout.git_dir, layout.common_dir};
  for (const fs::path& folder : {layout.common_dir / "objects", layout.common_dir / "refs",
                                 layout.common_dir / "refs" / "kiv", layout.common_dir / "refs" / "kiv" / "ckpt"}) {
    if (std::string link = link_out_of(folder, inside); !link.empty()) {
      repo.refusal = "不是本项目的仓库(link: " + fs::relative(folder / link, layout.common_dir).string() + ")";
      return repo;
    }
  }
  // Read again on every call, each file only when it changed.
  static GitConfigCache cache;
  GitConfigFacts facts = git_config_facts(layout.work_tree.string(), cache);
  if (facts.repository_unread) {
    repo.refusal = "仓库配置无法完整读取";
    // Left unread because the process has run out of descriptors: that is
    // the cause, not the repository.
    int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (probe >= 0) ::close(probe);
    else if (errno == EMFILE || errno == ENFILE)
      repo.refusal = "无法读取仓库文件 " + (layout.common_dir / "config").string() + ":" +
                     Error::from_errno(errno).full_text();
    return repo;
  }
  for (const std::string& name : facts.repository_filters) {
    if (!plain_filter_name(name)) {
      repo.refusal = "仓库配置的过滤程序无法关闭";
      return repo;
    }
    if (std::find(repo.filters.begin(), repo.filters.end(), name) == repo.filters.end()) repo.filters.push_back(name);
  }
  return repo;
}

std::string no_repository_cause(const fs::path& dir) {
  const GitLayout layout = find_git_layout(dir);
  if (!layout.refusal.empty()) return layout.refusal;
  if (std::string v = environment_choosing_repository(); !v.empty() && inside_git_work_tree(dir))
    return "不是本项目的仓库(" + v + ")";
  if (layout.standing == GitStanding::foreign) return "不是本项目的仓库(" + layout.why + ")";
  if (layout.standing == GitStanding::home) return "仓库的工作区是主目录";
  if (layout.standing == GitStanding::own) {
    // What kept git from answering the lookup, where it did not start.
    if (auto it = disagreements().find(layout.work_tree); it != disagreements().end()) return it->second;
    return "git 无法读取此仓库";
  }
  return inside_git_work_tree(dir) ? "git 无法读取此仓库" : "";
}

std::string own_git_failure_text(const std::string& error) {
  // git did not start: what kept it from starting is the cause.
  for (std::string_view own : {"无法执行 git", "无法隔离运行 git"})
    if (error.starts_with(own)) {
      std::string line = error.substr(0, error.find('\n'));
      return utf8::char_count(line) > 120 ? std::string(utf8::take_chars(line, 120)) + "…" : line;
    }
  std::string_view text = error;
  if (size_t at = text.find(" 失败: "); at != std::string_view::npos) text.remove_prefix(at + std::string_view(" 失败: ").size());
  // git's first line that is not a hint or a warning says what went
  // wrong first.
  std::string_view line;
  for (std::string_view rest = text; !rest.empty() && line.empty();) {
    size_t nl = rest.find('\n');
    std::string_view l = utf8::trim(rest.substr(0, nl));
    if (!l.starts_with("hint:") && !l.starts_with("warning:")) line = l;
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
  }
  for (std::string_view prefix : {"fatal: ", "error: "})
    if (line.starts_with(prefix)) line.remove_prefix(prefix.size());
  std::string out(line);
  if (utf8::char_count(out) > 80) out = std::string(utf8::take_chars(out, 80)) + "…";
  return "git 出错:" + out;
}

OwnGit::OwnGit(const OwnRepository& repo, std::vector<fs::path> write, const fs::path& dir)
    : repo_(repo), dir_(dir.empty() ? repo.layout.work_tree : dir),
      deadline_(std::chrono::steady_clock::now() + own_git_time_limit()) {
  if (!repo_.ok()) throw Error(repo_.refusal);
  bool required = false;
  confinement_ = prepare(repo_.layout.work_tree, write, required);
  if (required && !confinement_) throw Error("无法隔离运行 git");
}

GitChild OwnGit::start(const std::vector<std::string>& args, const GitEnv& env, Io io) {
  SpawnOptions o;
  o.argv = own_argv(repo_.filters);
  // The repository is the one the layout reader found, named to git: its
  // search and core.worktree play no part.
  for (std::string arg : {"--git-dir=" + repo_.layout.git_dir.string(),
                          "--work-tree=" + repo_.layout.work_tree.string(), std::string("-C"), dir_.string()})
    o.argv.push_back(std::move(arg));
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  // Nothing of kiv's environment points git at another repository, object
  // store or index.
  o.unset_env = {"GIT_DIR",        "GIT_WORK_TREE", "GIT_COMMON_DIR",       "GIT_OBJECT_DIRECTORY",
                 "GIT_INDEX_FILE", "GIT_NAMESPACE", "GIT_ALTERNATE_OBJECT_DIRECTORIES", "GIT_EXTERNAL_DIFF",
                 "GIT_SHALLOW_FILE", "GIT_GRAFT_FILE", "GIT_REPLACE_REF_BASE"};
  add_own_env(o, repo_.layout);
  for (const auto& pair : env) o.set_env.push_back(pair);
  switch (io) {
    case Io::piped: o.in = Stdio::null; break;
    case Io::input: o.in = Stdio::pipe; break;
  }
  if (confinement_) contain(confinement_, o);
  return spawn_git(args, o);
}

GitOutcome OwnGit::outcome(GitChild& git) { return collect(git, deadline_); }

std::string OwnGit::finish(GitChild& git) { return checked(git, collect(git, deadline_)); }

std::string OwnGit::run(const std::vector<std::string>& args, const GitEnv& env) {
  GitChild git = start(args, env);
  return finish(git);
}

namespace {

// A child that finds the repository from `dir` (whose layout the layout
// reader found as `layout`) as git does, reading only.
GitChild start_finding(const fs::path& dir, const GitLayout& layout, const std::vector<std::string>& args,
                       const GitEnv& env) {
  SpawnOptions o;
  o.argv = own_argv({});
  o.argv.push_back("-C");
  o.argv.push_back(dir.string());
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  add_own_env(o, layout);
  for (const auto& pair : env) o.set_env.push_back(pair);
  o.in = Stdio::null;
  // Read only; the work tree is what the project's own lines may read.
  if (sandbox::in_force()) {
    std::optional<std::string> git = find_own_program("git");
    if (git && sandbox::can_start(*git, dir)) {
      GitConfigCache cache;
      sandbox::Grants grants = user_git_grants(dir, user_git_config_facts(cache));
      contain(sandbox::prepare_confinement(dir, sandbox::Reach::work_tree, grants), o);
    }
  }
  return spawn_git(args, o);
}

}  // namespace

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

namespace {

// The lookups whose root came from the layout reader alone, by root: the
// folder git is to look from. git's own answer is read before kiv's own git
// first acts on the root.
std::map<fs::path, fs::path>& unchecked_lookups() {
  static std::map<fs::path, fs::path> roots;
  return roots;
}

// Reads git's answer to the lookup started in `git` from `dir`; `layout` is
// the layout reader's. The root git names when the layout reader finds no
// repository; the layout reader's otherwise, refused for kiv's own git
// where git answers differently or not at all.
std::optional<fs::path> settle_lookup(GitChild& git, const fs::path& dir, const GitLayout& layout) {
  std::string answer;
  bool answered = true;
  try {
    answer = checked(git, collect(git, std::chrono::steady_clock::now() + own_git_time_limit()));
  } catch (const Error&) {
    answered = false;
  }
  std::vector<std::string> lines;
  for (std::string_view rest = answer; !rest.empty() && lines.size() < 3;) {
    size_t nl = rest.find('\n');
    lines.emplace_back(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
  }
  if (!answered || lines.empty() || lines[0].empty()) {
    if (layout.standing == GitStanding::none) return std::nullopt;
    disagreements()[layout.work_tree] = "git 无法读取此仓库";
    return std::nullopt;
  }
  fs::path git_top(lines[0]);
  if (layout.standing == GitStanding::none) return git_top;
  // git's answer, its folders taken as it names them (the common folder
  // relative to `dir`), against the layout reader's.
  auto named = [&](size_t i) -> std::optional<fs::path> {
    if (i >= lines.size() || lines[i].empty()) return std::nullopt;
    fs::path p(lines[i]);
    return real(p.is_absolute() ? p : dir / p);
  };
  const fs::path root = layout.work_tree;
  const bool same = named(0) == root && named(1) == layout.git_dir && named(2) == layout.common_dir;
  if (same) disagreements().erase(root);
  else disagreements()[root] = "不是本项目的仓库(git 另有答案)";
  return root;
}

// The lookup's child, or what kept it from starting: git missing, the
// containment not applied, no descriptor left.
struct LookupStart {
  std::optional<GitChild> git;
  std::string cause;
};

LookupStart start_lookup(const fs::path& dir, const GitLayout& layout) {
  LookupStart started;
  try {
    started.git =
        start_finding(dir, layout, {"rev-parse", "--show-toplevel", "--absolute-git-dir", "--git-common-dir"}, {});
  } catch (const Error& e) {
    started.cause = e.full_text();
  }
  return started;
}

// The lookup for a layout the layout reader refuses before git starts (a
// git file git would wait on or read without end): kiv's own git refuses
// the root for the rest of the run, and git is not started.
bool refused_before_git(const GitLayout& layout) {
  if (layout.refusal.empty()) return false;
  if (!layout.work_tree.empty()) disagreements()[layout.work_tree] = layout.refusal;
  return true;
}

// git's answer for the root `root` when it has not been read yet.
void settle_unchecked(fs::path root) {
  auto it = unchecked_lookups().find(root);
  if (it == unchecked_lookups().end()) return;
  const fs::path dir = it->second;
  unchecked_lookups().erase(it);
  const GitLayout layout = find_git_layout(dir);
  if (refused_before_git(layout)) return;
  LookupStart started = start_lookup(dir, layout);
  if (!started.git) {
    disagreements()[root] = started.cause;
    return;
  }
  settle_lookup(*started.git, dir, layout);
}

}  // namespace

void settle_git_lookups() {
  while (!unchecked_lookups().empty()) settle_unchecked(unchecked_lookups().begin()->first);
}

std::optional<fs::path> git_toplevel(const fs::path& dir, const std::function<void()>& meanwhile,
                                     GitLookup lookup) {
  // The layout reader's answer comes first: what it refuses, git never
  // reads, and no root is found (no_repository_cause says why).
  const GitLayout layout = find_git_layout(dir);
  if (refused_before_git(layout)) {
    if (meanwhile) meanwhile();
    return std::nullopt;
  }
  if (lookup == GitLookup::deferred && layout.standing != GitStanding::none) {
    unchecked_lookups()[layout.work_tree] = dir;
    if (meanwhile) meanwhile();
    return layout.work_tree;
  }
  LookupStart started = start_lookup(dir, layout);
  if (meanwhile) meanwhile();
  if (!started.git) {
    // Why kiv's own git cannot act is what kept git from starting, not
    // the repository.
    if (layout.standing != GitStanding::none) disagreements()[layout.work_tree] = started.cause;
    return std::nullopt;
  }
  return settle_lookup(*started.git, dir, layout);
}

}  // namespace kiv
