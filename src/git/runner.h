// The git children kiv starts on its own (the repository lookup,
// checkpoints, their restore, diff and undo), built in this one place. They
// run with the repository's hooks and file-system monitor off, never run an
// external diff or text conversion, stop at a time limit, and start
// contained where the system allows: they read the work tree and write only
// what they are given. The commit flow the user starts is not one of them:
// its hooks are the user's intent.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/process.h"

namespace kiv {

// How long one of kiv's own git children (or the chain of a checkpoint's
// children together) may run before it is ended: 60 seconds.
std::chrono::milliseconds own_git_time_limit();

// Tests only: sets that limit; nullopt restores it.
void override_own_git_time_limit(std::optional<std::chrono::milliseconds> limit);

// A containment prepared for git children: applied to a child's options,
// it makes the child start contained, or answers false and leaves them as
// they were.
using OwnGitConfinement = std::function<bool(SpawnOptions& options)>;

// Prepares the containment of git children that read what a contained git
// line of the work tree whose top is `work_tree` reads (the files the
// user's own git configuration includes among them) and write only the
// folders in `write`; an empty function when containment cannot be
// applied. Preparing is the costly part: a chain of children prepares once.
OwnGitConfinement prepare_own_git_containment(const std::filesystem::path& work_tree,
                                              const std::vector<std::filesystem::path>& write);

// Prepares and applies it to one child; false when it cannot be applied.
bool contain_own_git(SpawnOptions& options, const std::filesystem::path& work_tree,
                     const std::vector<std::filesystem::path>& write);

// The spawn options of "git <args...>" run in `dir` as one of kiv's own git
// children (stdin from the null device, stdout and stderr piped).
SpawnOptions own_git_options(const std::filesystem::path& dir, const std::vector<std::string>& args,
                             const std::optional<std::pair<std::string, std::string>>& env = std::nullopt);

// A git child started and not yet waited for.
struct GitChild {
  std::vector<std::string> args;
  Child child;
};

// Starts the child `options` describes (made by own_git_options); throws
// Error "无法执行 git: {}" when git cannot start.
GitChild start_own_git(std::vector<std::string> args, const SpawnOptions& options);

// Reads the child's output to its end and waits for it, until `deadline`,
// when the child is ended. Returns stdout; throws Error "git [\"arg\", ...]
// 失败: {stderr}" when git fails and "git [...] 超时" at the deadline.
std::string finish_own_git(GitChild& git, std::chrono::steady_clock::time_point deadline);

// Runs "git -C <dir> <args...>" as one of kiv's own git children with stdin
// from the null device and returns its stdout. Throws Error "无法执行 git: {}"
// when git cannot start and "git [\"arg\", ...] 失败: {stderr}" when it does
// not succeed.
std::string run_git(const std::filesystem::path& dir, const std::vector<std::string>& args,
                    const std::optional<std::pair<std::string, std::string>>& env = std::nullopt);

// The root of the repository that contains `dir`, or none. `meanwhile`,
// when given, runs once while git looks (loading what comes next, say), so
// that both overlap without threads.
std::optional<std::filesystem::path> git_toplevel(const std::filesystem::path& dir,
                                                  const std::function<void()>& meanwhile = nullptr);

// Whether `dir` lies in a git work tree by what is on disk: a ".git" entry
// in it or in a folder above it, whether or not git can read it. A task
// there that gets no checkpoint says so.
bool inside_git_work_tree(const std::filesystem::path& dir);

}  // namespace kiv
