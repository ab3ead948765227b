#include "git/snapshot.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <system_error>

#include "base/error.h"
#include "base/git_layout.h"
#include "base/io.h"
#include "base/own_temp.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/temp_folder.h"
#include "base/utf8.h"
#include "git/index.h"
#include "git/runner.h"

namespace kiv {

namespace fs = std::filesystem;

namespace {

std::string trimmed(std::string_view s) { return std::string(utf8::trim(s)); }

// How often a checkpoint moves on to a further id when the one it drew was
// taken by another process, and when it failed for a reason not seen.
constexpr int kTakenIds = 50;
constexpr int kUnexplainedFailures = 3;

// The private folder of one snapshot: it holds the temporary index (and
// git's lock file beside it), only we can open it, so no other user can
// plant or read the index, and it goes away on every path.
constexpr std::string_view kTempDirPrefix = "kiv-ckpt-";

// How often the snapshot is tried: a file that vanishes while git reads the
// tree (an editor's temporary file, a build, another run writing) fails
// `git add`, and the next try no longer meets it.
constexpr int kSnapshotAttempts = 6;

// The bytes of a small regular file of the repository, opened without
// waiting on it; none for anything else.
std::optional<std::string> small_regular_file(const fs::path& path) {
  try {
    return read_regular_file(path, 64 * 1024);
  } catch (const Error&) {
    return std::nullopt;
  }
}

bool is_plain_folder(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The folder `path` beneath the existing plain folder `base`, made where it
// is missing; every step must be a plain folder (a link is never followed).
bool make_plain_folders(const fs::path& base, const fs::path& relative) {
  if (!is_plain_folder(base)) return false;
  fs::path at = base;
  for (const fs::path& part : relative) {
    at /= part;
    if (::mkdir(at.c_str(), 0777) != 0 && errno != EEXIST) return false;
    if (!is_plain_folder(at)) return false;
  }
  return true;
}

// Whether the repository's own configuration (its config files and what
// they include) names a filter program.
bool configures_filter_program(const fs::path& repo) {
  std::string listed = run_git(repo, {"config", "-z", "--list", "--show-scope", "--includes"});
  // Entries: scope NUL key LF value NUL.
  size_t pos = 0;
  while (pos < listed.size()) {
    size_t scope_end = listed.find('\0', pos);
    if (scope_end == std::string::npos) break;
    size_t entry_end = listed.find('\0', scope_end + 1);
    if (entry_end == std::string::npos) entry_end = listed.size();
    std::string_view scope(listed.data() + pos, scope_end - pos);
    std::string_view entry(listed.data() + scope_end + 1, entry_end - scope_end - 1);
    std::string_view key = entry.substr(0, entry.find('\n'));
    pos = entry_end + 1;
    if (scope != "local" && scope != "worktree") continue;
    std::string lower;
    for (char c : key) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.starts_with("filter.") &&
        (lower.ends_with(".clean") || lower.ends_with(".smudge") || lower.ends_with(".process")))
      return true;
  }
  return false;
}

// The git children of one snapshot and checkpoint: hooks and the file-system
// monitor off, one time limit for all of them, and contained: they read the
// work tree and write only the object folder, the private index's folder,
// the folder of kiv's checkpoint refs and git-lfs's own folder. Where
// containment cannot be applied, a repository whose configuration names a
// filter program gets no snapshot at all.
class SnapshotGit {
 public:
  SnapshotGit(const fs::path& repo, const fs::path& private_dir)
      : repo_(repo), deadline_(std::chrono::steady_clock::now() + own_git_time_limit()) {
    // Only a repository whose git folders belong to this work tree gets a
    // snapshot: not one a ".git" file borrows, nor one whose top is HOME.
    const GitLayout layout = find_git_layout(repo);
    if (layout.standing != GitStanding::own) throw Error("仓库的 git 文件夹不属于此工作区");
    struct stat st {};
    user_index_readable_ =
        ::stat((layout.git_dir / "index").c_str(), &st) == 0 ? S_ISREG(st.st_mode) : errno == ENOENT;
    const fs::path& common = layout.common_dir;
    if (is_plain_folder(common / "objects")) write_.push_back(common / "objects");
    if (make_plain_folders(common, fs::path("refs") / "kiv" / "ckpt")) write_.push_back(common / "refs" / "kiv" / "ckpt");
    // git-lfs keeps its objects under the common folder; it is made for a
    // work tree whose attributes hand files to it.
    std::optional<std::string> attributes = small_regular_file(repo / ".gitattributes");
    if (is_plain_folder(common / "lfs") ||
        (attributes && attributes->find("filter=lfs") != std::string::npos && make_plain_folders(common, "lfs")))
      write_.push_back(common / "lfs");
    write_.push_back(private_dir);
    // Prepared once for every child of the chain.
    confinement_ = prepare_own_git_containment(repo_, write_);
    if (!confinement_ && configures_filter_program(repo_))
      throw Error("仓库配置了过滤程序,无法隔离运行");
  }

  // `stdin_pipe`: the child's standard input is a pipe kiv writes to.
  GitChild start(const std::vector<std::string>& args,
                 const std::optional<std::pair<std::string, std::string>>& env = std::nullopt,
                 bool stdin_pipe = false) {
    SpawnOptions options = own_git_options(repo_, args, env);
    if (stdin_pipe) options.in = Stdio::pipe;
    if (confinement_ && !confinement_(options)) throw Error("无法隔离运行 git");
    return start_own_git(args, options);
  }
  std::string finish(GitChild& git) { return finish_own_git(git, deadline_); }
  // Whether git may be asked about the user's own index: it is a regular
  // file or there is none (git would wait on a FIFO there).
  bool user_index_readable() const { return user_index_readable_; }
  std::string run(const std::vector<std::string>& args,
                  const std::optional<std::pair<std::string, std::string>>& env = std::nullopt) {
    GitChild git = start(args, env);
    return finish(git);
  }

 private:
  fs::path repo_;
  std::chrono::steady_clock::time_point deadline_;
  std::vector<fs::path> write_;
  OwnGitConfinement confinement_;
  bool user_index_readable_ = false;
};

// NUL-separated names, the empty ones left out.
std::vector<std::string> split_names(std::string_view listed) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < listed.size()) {
    size_t end = listed.find('\0', pos);
    if (end == std::string::npos) end = listed.size();
    if (end > pos) out.emplace_back(listed.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

// Adds the named files to the index as they are on disk (or gone), a batch
// at a time, whatever the ignore rules say.
void add_by_name(SnapshotGit& git, const std::vector<std::string>& names,
                 const std::pair<std::string, std::string>& index_env) {
  constexpr size_t kPerRun = 256;
  for (size_t at = 0; at < names.size(); at += kPerRun) {
    std::vector<std::string> args = {"add", "-A", "-f", "--"};
    for (size_t i = at; i < names.size() && i < at + kPerRun; ++i) args.push_back(":(literal)" + names[i]);
    git.run(args, index_env);
  }
}

// The pathspec that takes in what kReplacementTempExclusion leaves out.
std::string replacement_temp_pathspec() {
  std::string_view exclusion = kReplacementTempExclusion;
  return ":(glob)" + std::string(exclusion.substr(exclusion.find(')') + 1));
}

// Writes the working tree as a tree object through a temporary index of its
// own in `tmp` and returns the tree id. Throws Error when the last try fails.
std::string snapshot_tree(SnapshotGit& git, const fs::path& repo, const fs::path& tmp, const DrawId& draw_id) {
  for (int attempt = 1;; ++attempt) {
    fs::path index = tmp / ("kiv-ckpt-index-" + draw_id());
    // Every second try starts from an empty index, so that a copy this git
    // cannot use never costs the checkpoint.
    std::vector<std::string> names;
    const bool seeded = attempt % 2 == 1 && seed_index(repo, index, names);
    if (!seeded) names.clear();
    std::pair<std::string, std::string> index_env{"GIT_INDEX_FILE", index.native()};
    try {
      // Untracked files named as kiv's writes in progress name their
      // temporaries are left out; tracked files of such names are the
      // user's and are taken in by name (the user's own index says which:
      // the copy read them already, else git is asked).
      GitChild add = git.start({"add", "-A", "--", ".", std::string(kReplacementTempExclusion)}, index_env);
      std::optional<GitChild> tracked_temps;
      if (!seeded && git.user_index_readable())
        tracked_temps = git.start({"ls-files", "-z", "-c", "--", replacement_temp_pathspec()});
      git.finish(add);
      try {
        if (tracked_temps) names = split_names(git.finish(*tracked_temps));
      } catch (const Error&) {
        // an index git cannot read names no tracked file
      }
      if (!seeded && git.user_index_readable()) {
        // Files that git tracks although the ignore rules match them are
        // left out by `git add -A` into an index that started empty.
        try {
          for (std::string& name : split_names(git.run({"ls-files", "-z", "-c", "-i", "--exclude-standard"})))
            names.push_back(std::move(name));
        } catch (const Error&) {
        }
      }
      // A name an index that started empty lacks can only be added when the
      // file is on disk.
      std::erase_if(names, [&](const std::string& name) {
        struct stat st {};
        return !seeded && ::lstat((repo / name).c_str(), &st) != 0;
      });
      add_by_name(git, names, index_env);
      return trimmed(git.run({"write-tree"}, index_env));
    } catch (const Error&) {
      std::error_code ec;
      fs::remove(index, ec);
      if (attempt >= kSnapshotAttempts) throw;
    }
  }
}

}  // namespace

std::optional<std::string> snapshot_tree_id(const fs::path& repo, const DrawId& draw_id) {
  try {
    PidTempFolder tmp(kTempDirPrefix);
    if (!tmp.ok()) return std::nullopt;
    SnapshotGit git(repo, tmp.path());
    return snapshot_tree(git, repo, tmp.path(), draw_id);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string commit_snapshot(const fs::path& repo, std::string_view message, std::string_view ref_prefix,
                            const DrawId& draw_id) {
  PidTempFolder tmp(kTempDirPrefix);
  if (!tmp.ok()) throw Error("无法建立临时文件夹");
  SnapshotGit git(repo, tmp.path());
  // The step that creates the ref starts now and is told the commit once
  // it exists, so that its start costs the chain nothing.
  std::optional<GitChild> ref_step;
  try {
    ref_step = git.start({"-c", "core.logAllRefUpdates=false", "update-ref", "--stdin"}, std::nullopt, true);
  } catch (const Error&) {
  }
  std::string tree = snapshot_tree(git, repo, tmp.path(), draw_id);
  // The parent is HEAD's commit; where HEAD names none (a repository
  // without commits) the checkpoint has no parent.
  std::string commit;
  try {
    commit = trimmed(git.run({"commit-tree", tree, "-m", std::string(message), "-p", "HEAD"}));
  } catch (const Error&) {
    commit = trimmed(git.run({"commit-tree", tree, "-m", std::string(message)}));
  }
  if (ref_step && is_hex_id(commit)) {
    // "create" fails when a ref of that name exists: the loop below then
    // moves on as it does for a name taken meanwhile. Only an object id
    // goes into the step's input, one command a line.
    std::string id = draw_id();
    std::string line = "create " + std::string(ref_prefix) + id + " " + commit + "\n";
    const bool sent = write_all(ref_step->child.stdin_fd(), line) == 0;
    ref_step->child.close_stdin();
    try {
      git.finish(*ref_step);
      if (sent) return id;
    } catch (const Error&) {
    }
  }
  // Other kiv processes in the same repository draw ids from counters of
  // their own: the ref is only created when no ref of that name exists
  // (the empty old value), and a name taken meanwhile moves on to the next
  // id. A failure while the name is not there (yet) may be another run
  // holding the ref's lock for the same name: a few of those are retried
  // too, then the failure is taken as git's own.
  int taken = 0, unexplained = 0;
  for (;;) {
    std::string id = draw_id();
    std::string ref = std::string(ref_prefix) + id;
    try {
      // No reflog: the ref's folder is all the step may write.
      git.run({"-c", "core.logAllRefUpdates=false", "update-ref", ref, commit, ""});
      return id;
    } catch (const Error&) {
      bool exists = true;
      try {
        git.run({"rev-parse", "--verify", "-q", ref});
      } catch (const Error&) {
        exists = false;
      }
      if (exists ? ++taken > kTakenIds : ++unexplained > kUnexplainedFailures) throw;
    }
  }
}

void restore_worktree(const fs::path& repo, const std::string& ref) {
  // The checkpoint's files are written back; files it does not hold stay,
  // whether git tracks them or not (overlay). The repository's filters run
  // contained, writing only the work tree and the work tree's own git
  // folder (git locks the index there, which for a linked worktree or a
  // submodule lies outside the work tree), where containment is in force.
  std::vector<std::string> args = {"restore", "--overlay", "--source", ref, "--worktree", "--", ":/"};
  SpawnOptions options = own_git_options(repo, args);
  std::vector<fs::path> write = {repo};
  if (const GitLayout layout = find_git_layout(repo);
      layout.standing == GitStanding::own && !path_within(layout.git_dir, repo))
    write.push_back(layout.git_dir);
  (void)contain_own_git(options, repo, write);
  GitChild git = start_own_git(args, options);
  finish_own_git(git, std::chrono::steady_clock::now() + own_git_time_limit());
}

}  // namespace kiv
