// The git children kiv starts on its own (the repository lookup,
// checkpoints, their list and restore, diff and undo, the shell's pages),
// built in this one place and nowhere else. Every one of them:
// - acts on the repository the layout reader finds where kiv was started
//   (its git and work-tree folders named on git's command line, so that
//   git's own search and core.worktree never lead it elsewhere);
// - runs with hooks, the file-system monitor, automatic housekeeping, the
//   pager, external diff and text conversion off;
// - never fetches: no transport is allowed, so a partial clone's missing
//   object fails instead of being fetched by a program of the repository;
// - never runs a filter program the repository's own configuration names
//   (a filter the user's own configuration names, such as git-lfs, is the
//   user's choice);
// - starts contained where the system allows it (reading the work tree,
//   writing only what the step writes), ends with kiv, and stops at a time
//   limit.
// Where containment cannot be applied the same rules decide what runs. The
// commit flow the user starts is not one of these: its hooks are the
// user's intent.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/git_layout.h"
#include "base/process.h"
#include "sandbox/sandbox.h"

namespace kiv {

// How long one of kiv's own git children (or the chain of a checkpoint's
// children together) may run before it is ended: 60 seconds.
std::chrono::milliseconds own_git_time_limit();

// Tests only: sets that limit; nullopt restores it.
void override_own_git_time_limit(std::optional<std::chrono::milliseconds> limit);

// The identity kiv's checkpoint commits carry: they are kiv's private
// records, made also where the user has no git identity.
inline constexpr std::string_view kOwnGitName = "kiv";
inline constexpr std::string_view kOwnGitEmail = "kiv@checkpoint.invalid";

using GitEnv = std::vector<std::pair<std::string, std::string>>;

// The repository kiv's own git acts on, and what it may do there.
struct OwnRepository {
  GitLayout layout;
  // Why kiv's own git does nothing here, in a few words for the user
  // ("不是本项目的仓库"); empty when it may act.
  std::string refusal;
  // The filter drivers the repository's own configuration gives a program:
  // they are turned off for every child, so what needs them (a snapshot,
  // a restore) is not done.
  std::vector<std::string> filters;
  bool ok() const { return refusal.empty(); }
};

// The repository whose work tree's top is `root`, as the layout reader
// finds it: refused when its git folders are another repository's (a
// ".git" file, "commondir", core.worktree naming another folder, a git
// folder that is a link leading out of the repository), when git's answer
// at the lookup differed, or when its top is HOME. git's answer to a
// deferred lookup is read first.
OwnRepository own_repository(const std::filesystem::path& root);

// The same without reading git's answer to a deferred lookup: what the
// start shows before its first prompt. kiv's own git acts only on what
// own_repository gives.
OwnRepository own_repository_as_found(const std::filesystem::path& root);

// Why kiv's own git cannot act for the project in `dir` when the lookup
// found no repository: the ".git" there belongs to another repository, a
// file of its git folders is refused, git could not start ("无法执行 git:
// …"), could not be contained, or cannot read it; empty when `dir` lies in
// no repository at all.
std::string no_repository_cause(const std::filesystem::path& dir);

// The short text of an own git failure for a line the user reads: git's
// first line of complaint, or what kept it from running.
std::string own_git_failure_text(const std::string& error);

// A git child started and not yet waited for.
struct GitChild {
  std::vector<std::string> args;
  Child child;
};

// How one child ended: its status and what it wrote.
struct GitOutcome {
  ExitStatus status;
  std::string out;
  std::string err;
};

// A chain of kiv's own git children in one repository: one time limit for
// all of them and one containment, prepared once.
class OwnGit {
 public:
  // The children of `repo` (which must be ok()) run in `dir` (the top of
  // its work tree when empty) and may write only the folders `write`.
  // Throws Error when containment is in force but cannot be applied to
  // them: they never run uncontained then.
  OwnGit(const OwnRepository& repo, std::vector<std::filesystem::path> write, const std::filesystem::path& dir = {});

  // How a child's streams are set.
  enum class Io {
    piped,     // stdin from the null device, stdout and stderr piped
    input,     // as piped, with stdin a pipe kiv writes to
  };

  // Starts "git <args>" with `env` on top of kiv's environment; throws
  // Error "无法执行 git: {}" when it cannot start.
  GitChild start(const std::vector<std::string>& args, const GitEnv& env = {}, Io io = Io::piped);
  // Reads the child's output to its end and waits for it. Returns stdout;
  // throws Error "git [\"arg\", ...] 失败: {stderr}" when git fails and
  // "git [...] 超时" at the chain's time limit.
  std::string finish(GitChild& git);
  // The same for a child whose failure is not an error.
  GitOutcome outcome(GitChild& git);
  // start and finish in one.
  std::string run(const std::vector<std::string>& args, const GitEnv& env = {});

  const OwnRepository& repository() const { return repo_; }
  // Whether the children start contained.
  bool contained() const { return static_cast<bool>(confinement_); }

 private:
  OwnRepository repo_;
  std::filesystem::path dir_;
  std::chrono::steady_clock::time_point deadline_;
  sandbox::Confinement confinement_;
};

// When git's own answer to the repository lookup is read: while the
// lookup waits, or before kiv's own git first acts on the repository.
enum class GitLookup { now, deferred };

// The root of the repository that contains `dir` (the top of its work tree
// as the layout reader finds it), or none when git finds none or cannot
// read it, or cannot start, and when the layout reader refuses one of its
// files (git is not started then; no_repository_cause says why). Where git's answer differs from the layout reader's, kiv's own
// git refuses the repository. `meanwhile`, when given, runs once while git
// looks (loading what comes next, say), so that both overlap without
// threads. Deferred, a root the layout reader finds is taken at once (a
// start that shows a prompt first) and git's answer is read by
// settle_git_lookups() or before kiv's own git first acts on it; should git
// then answer none, kiv's own git refuses the root.
std::optional<std::filesystem::path> git_toplevel(const std::filesystem::path& dir,
                                                  const std::function<void()>& meanwhile = nullptr,
                                                  GitLookup lookup = GitLookup::now);

// Reads git's answers to the deferred lookups not read yet.
void settle_git_lookups();

// Whether `dir` lies in a git work tree by what is on disk: a ".git" entry
// in it or in a folder above it, whether or not git can read it. A task
// there that gets no checkpoint says so.
bool inside_git_work_tree(const std::filesystem::path& dir);

}  // namespace kiv
