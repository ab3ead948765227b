#include "git/snapshot.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <memory>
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

// How many submodules a snapshot takes in at each level, and how deep.
constexpr size_t kMaxSubmodules = 64;
constexpr int kMaxSubmoduleDepth = 4;

// How often the snapshot is tried: a file that vanishes while git reads the
// tree (an editor's temporary file, a build, another run writing) fails
// `git add`, and the next try no longer meets it.
constexpr int kSnapshotAttempts = 6;
// The files seen vanishing under `git add` that later tries leave out, at
// most: a build that keeps making and removing the same few files would
// otherwise fail every try.
constexpr size_t kMaxVanished = 64;

// The file a failed `git add` could not stat because it vanished, from its
// complaint (git speaks C to this child): "unable to stat '<path>': No
// such file or directory".
std::optional<std::string> vanished_file(std::string_view complaint) {
  constexpr std::string_view kHead = "unable to stat '", kTail = "': No such file or directory";
  size_t head = complaint.find(kHead);
  if (head == std::string_view::npos) return std::nullopt;
  size_t from = head + kHead.size();
  size_t tail = complaint.find(kTail, from);
  if (tail == std::string_view::npos || tail == from) return std::nullopt;
  return std::string(complaint.substr(from, tail - from));
}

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

// The git children of one snapshot, checkpoint or restore in one
// repository: one time limit for all of them and contained, writing only
// what the steps write: the object folder, the private index's folder,
// the folder of kiv's checkpoint refs and git-lfs's own folder for a
// snapshot; the work tree, the private index's folder and git-lfs's folder
// for a restore.
class SnapshotGit {
 public:
  // What the chain writes: a tree (its objects), a checkpoint (its objects
  // and its ref), or the work tree.
  enum class Writes { tree, snapshot, restore };
  SnapshotGit(const OwnRepository& repo, const fs::path& private_dir, Writes writes)
      : git_(repo, write_folders(repo, private_dir, writes)) {
    struct stat st {};
    const fs::path index = repo.layout.git_dir / "index";
    user_index_readable_ = ::stat(index.c_str(), &st) == 0 ? S_ISREG(st.st_mode) : errno == ENOENT;
  }

  GitChild start(const std::vector<std::string>& args, const GitEnv& env = {},
                 OwnGit::Io io = OwnGit::Io::piped) {
    return git_.start(args, env, io);
  }
  std::string finish(GitChild& git) { return git_.finish(git); }
  std::string run(const std::vector<std::string>& args, const GitEnv& env = {}) { return git_.run(args, env); }
  // Whether git may be asked about the user's own index: it is a regular
  // file or there is none (git would wait on a FIFO there).
  bool user_index_readable() const { return user_index_readable_; }
  const OwnRepository& repository() const { return git_.repository(); }
  const fs::path& top() const { return git_.repository().layout.work_tree; }

 private:
  static std::vector<fs::path> write_folders(const OwnRepository& repo, const fs::path& private_dir, Writes writes) {
    std::vector<fs::path> write;
    const fs::path& common = repo.layout.common_dir;
    if (writes != Writes::restore) {
      if (is_plain_folder(common / "objects")) write.push_back(common / "objects");
      if (writes == Writes::snapshot && make_plain_folders(common, fs::path("refs") / "kiv" / "ckpt"))
        write.push_back(common / "refs" / "kiv" / "ckpt");
    } else {
      write.push_back(repo.layout.work_tree);
    }
    // git-lfs keeps its objects under the common folder; it is made for a
    // work tree whose attributes hand files to it.
    std::optional<std::string> attributes = small_regular_file(repo.layout.work_tree / ".gitattributes");
    if (is_plain_folder(common / "lfs") ||
        (attributes && attributes->find("filter=lfs") != std::string::npos && make_plain_folders(common, "lfs")))
      write.push_back(common / "lfs");
    write.push_back(private_dir);
    return write;
  }

  OwnGit git_;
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
void add_by_name(SnapshotGit& git, const std::vector<std::string>& names, const GitEnv& index_env) {
  constexpr size_t kPerRun = 256;
  for (size_t at = 0; at < names.size(); at += kPerRun) {
    std::vector<std::string> args = {"add", "-A", "-f", "--"};
    for (size_t i = at; i < names.size() && i < at + kPerRun; ++i) args.push_back(":(literal)" + names[i]);
    git.run(args, index_env);
  }
}

// Has git read whole the entries of the seed `index` that it cannot trust
// by their stat data (racily clean), comparing only, and write the index
// anew, with its own time; that copy is kept for the next snapshot of the
// same user's index, which then hashes only files that changed. A failure
// leaves the seed to `git add`, which reads them itself.
void refresh_seed(SnapshotGit& git, const fs::path& index, const RefreshedIndexSlot& slot, const GitEnv& index_env) {
  try {
    git.run({"update-index", "-q", "--refresh", "--force-write-index"}, index_env);
  } catch (const Error&) {
    return;
  }
  keep_refreshed_index(index, slot);
}

// The pathspec that takes in what kReplacementTempExclusion leaves out.
std::string replacement_temp_pathspec() {
  std::string_view exclusion = kReplacementTempExclusion;
  return ":(glob)" + std::string(exclusion.substr(exclusion.find(')') + 1));
}

// A tree written from the working tree, and the gitlinks (submodules) its
// index listed where that index could be read here.
struct TreeMade {
  std::string tree;
  std::optional<std::vector<std::string>> gitlinks;
};

// Writes the working tree as a tree object through a temporary index of its
// own in `tmp` and returns the tree id. Throws Error when the last try fails.
TreeMade snapshot_tree(SnapshotGit& git, const fs::path& tmp, const std::function<std::string()>& draw) {
  const fs::path& repo = git.top();
  std::vector<std::string> vanished;
  for (int attempt = 1;; ++attempt) {
    fs::path index = tmp / ("kiv-ckpt-index-" + draw());
    // Every second try starts from an empty index, so that a copy this git
    // cannot use never costs the checkpoint.
    std::vector<std::string> names;
    std::optional<RefreshedIndexSlot> refresh;
    const bool seeded = attempt % 2 == 1 && seed_index(git.repository().layout, index, names, &refresh);
    if (!seeded) names.clear();
    const GitEnv index_env = {{"GIT_INDEX_FILE", index.native()}};
    try {
      if (seeded && refresh) refresh_seed(git, index, *refresh, index_env);
      // Untracked files named as kiv's writes in progress name their
      // temporaries are left out; tracked files of such names are the
      // user's and are taken in by name (the user's own index says which:
      // the copy read them already, else git is asked).
      std::vector<std::string> add_args = {"add", "-A", "--", ".", std::string(kReplacementTempExclusion)};
      for (const std::string& name : vanished) add_args.push_back(":(exclude,literal)" + name);
      GitEnv add_env = index_env;
      add_env.emplace_back("LC_ALL", "C");
      GitChild add = git.start(add_args, add_env);
      std::optional<GitChild> tracked_temps;
      if (!seeded && git.user_index_readable())
        tracked_temps = git.start({"ls-files", "-z", "-c", "--", replacement_temp_pathspec()});
      try {
        git.finish(add);
      } catch (const Error& e) {
        std::optional<std::string> gone = vanished_file(e.full_text());
        if (gone && vanished.size() < kMaxVanished && std::find(vanished.begin(), vanished.end(), *gone) == vanished.end())
          vanished.push_back(std::move(*gone));
        throw;
      }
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
      TreeMade made{trimmed(git.run({"write-tree"}, index_env)), std::nullopt};
      // The tree's gitlinks are the index's: read here, no git child asked.
      std::vector<std::string> gitlinks;
      if (index_gitlinks(git.repository().layout, index, gitlinks)) made.gitlinks = std::move(gitlinks);
      return made;
    } catch (const Error&) {
      std::error_code ec;
      fs::remove(index, ec);
      if (attempt >= kSnapshotAttempts) throw;
    }
  }
}

// The paths of the gitlinks (submodules) of the tree `tree`, a bounded
// number of them; `known` where the index the tree was written from told.
std::vector<std::string> gitlinks_of(SnapshotGit& git, const std::string& tree,
                                     const std::optional<std::vector<std::string>>& known = std::nullopt) {
  if (known) return std::vector<std::string>(known->begin(), known->begin() + std::min(known->size(), kMaxSubmodules));
  std::vector<std::string> out;
  for (const std::string& entry : split_names(git.run({"ls-tree", "-r", "-z", "--full-tree", tree}))) {
    // "<mode> <type> <id>\t<path>"
    if (!entry.starts_with("160000 commit ")) continue;
    size_t tab = entry.find('\t');
    if (tab == std::string::npos) continue;
    out.push_back(entry.substr(tab + 1));
    if (out.size() >= kMaxSubmodules) break;
  }
  return out;
}

// Whether a submodule's folder holds nothing git could hold: it is not
// initialized (missing, or an empty folder).
bool uninitialized(const fs::path& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return true;
  if (!S_ISDIR(st.st_mode)) return false;
  std::error_code ec;
  return fs::is_empty(folder, ec) && !ec;
}

// One snapshot's commit not yet under a ref, with those of its submodules.
struct PendingCommit;
struct PendingSubmodule {
  std::string path;  // from the top of the superproject's work tree
  std::unique_ptr<PendingCommit> commit;
};
using PendingSubmodules = std::vector<PendingSubmodule>;
struct PendingCommit {
  std::unique_ptr<PidTempFolder> tmp;
  std::unique_ptr<SnapshotGit> git;
  std::string commit;
  PendingSubmodules submodules;
};

// The description "path(why)" of a submodule that is not in a checkpoint
// or was not written back.
std::string missed_text(const std::string& path, const std::string& why) { return path + "(" + why + ")"; }

// The commit of the tree `tree`: its parent HEAD's commit where HEAD names
// one (none in a repository without commits); kiv's record, with kiv's
// identity and never signed. Only an object id is returned.
std::string commit_tree(SnapshotGit& git, const std::string& tree, std::string_view message) {
  const GitEnv identity = {{"GIT_AUTHOR_NAME", std::string(kOwnGitName)},
                           {"GIT_AUTHOR_EMAIL", std::string(kOwnGitEmail)},
                           {"GIT_COMMITTER_NAME", std::string(kOwnGitName)},
                           {"GIT_COMMITTER_EMAIL", std::string(kOwnGitEmail)}};
  std::string commit;
  try {
    commit = trimmed(git.run({"commit-tree", "--no-gpg-sign", tree, "-m", std::string(message), "-p", "HEAD"}, identity));
  } catch (const Error&) {
    commit = trimmed(git.run({"commit-tree", "--no-gpg-sign", tree, "-m", std::string(message)}, identity));
  }
  if (!is_hex_id(commit)) throw Error("git commit-tree 的回答不是对象名");
  return commit;
}

// Calls `each` with the path, repository and shown name of every
// initialized submodule of the tree or commit `tree` that kiv's own git may
// act on, as long as the nesting allows; the others, and those `each`
// fails for, are named in `missed`. A repository inside the work tree that
// .gitmodules does not list (a clone beside the code) is a gitlink too and
// is taken the same way.
template <typename Each>
void for_each_submodule(SnapshotGit& git, const std::string& tree, int depth, std::vector<std::string>& missed,
                        const std::string& prefix, const Each& each,
                        const std::optional<std::vector<std::string>>& known = std::nullopt) {
  for (const std::string& path : gitlinks_of(git, tree, known)) {
    const fs::path folder = git.top() / path;
    if (uninitialized(folder)) continue;
    const std::string shown = prefix + path;
    OwnRepository sub = own_repository(folder);
    if (std::string why = snapshot_refusal(sub); !why.empty()) {
      missed.push_back(missed_text(shown, why));
      continue;
    }
    if (depth >= kMaxSubmoduleDepth) {
      missed.push_back(missed_text(shown, "嵌套过深"));
      continue;
    }
    try {
      each(path, sub, shown);
    } catch (const Error& e) {
      missed.push_back(missed_text(shown, own_git_failure_text(e.full_text())));
    }
  }
}

PendingCommit commit_pending(const OwnRepository& repo, std::string_view message, const CheckpointIds& ids, int depth,
                             std::vector<std::string>& missed, const std::string& prefix);

// The initialized submodules of the tree `tree` snapshot as commits of
// their own, each in its own git folder; those that cannot be are named in
// `missed`.
PendingSubmodules commit_submodules(SnapshotGit& git, const TreeMade& tree, std::string_view message,
                                    const CheckpointIds& ids, int depth, std::vector<std::string>& missed,
                                    const std::string& prefix) {
  PendingSubmodules out;
  for_each_submodule(
      git, tree.tree, depth, missed, prefix,
      [&](const std::string& path, const OwnRepository& sub, const std::string& shown) {
        out.push_back(
            {path, std::make_unique<PendingCommit>(commit_pending(sub, message, ids, depth + 1, missed, shown + "/"))});
      },
      tree.gitlinks);
  return out;
}

PendingCommit commit_pending(const OwnRepository& repo, std::string_view message, const CheckpointIds& ids, int depth,
                             std::vector<std::string>& missed, const std::string& prefix) {
  if (std::string why = snapshot_refusal(repo); !why.empty()) throw Error(why);
  PendingCommit pending;
  pending.tmp = std::make_unique<PidTempFolder>(kTempDirPrefix);
  if (!pending.tmp->ok()) throw Error("无法建立临时文件夹");
  pending.git = std::make_unique<SnapshotGit>(repo, pending.tmp->path(), SnapshotGit::Writes::snapshot);
  TreeMade tree = snapshot_tree(*pending.git, pending.tmp->path(), ids.draw);
  pending.submodules = commit_submodules(*pending.git, tree, message, ids, depth, missed, prefix);
  pending.commit = commit_tree(*pending.git, tree.tree, message);
  return pending;
}

// Creates the refs of the submodules' commits, the name `ref` each, where
// no ref of that name exists; those that fail are named in `missed`.
void create_submodule_refs(PendingSubmodules& submodules, const std::string& ref, std::vector<std::string>& missed,
                           const std::string& prefix) {
  for (PendingSubmodule& sub : submodules) {
    try {
      sub.commit->git->run({"-c", "core.logAllRefUpdates=false", "update-ref", ref, sub.commit->commit, ""});
      create_submodule_refs(sub.commit->submodules, ref, missed, prefix + sub.path + "/");
    } catch (const Error& e) {
      missed.push_back(missed_text(prefix + sub.path, own_git_failure_text(e.full_text())));
    }
  }
}

}  // namespace

std::string snapshot_refusal(const OwnRepository& repo) {
  if (!repo.ok()) return repo.refusal;
  if (repo.filters.empty()) return {};
  std::string names;
  for (const std::string& name : repo.filters) names += (names.empty() ? "" : "、") + name;
  return "仓库配置了过滤程序 " + names;
}

std::optional<std::string> snapshot_tree_id(const OwnRepository& repo, const std::function<std::string()>& draw) {
  try {
    if (!snapshot_refusal(repo).empty()) return std::nullopt;
    PidTempFolder tmp(kTempDirPrefix);
    if (!tmp.ok()) return std::nullopt;
    SnapshotGit git(repo, tmp.path(), SnapshotGit::Writes::tree);
    return snapshot_tree(git, tmp.path(), draw).tree;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::vector<std::string> dirty_submodules(const OwnRepository& repo, const std::string& tree,
                                          const std::function<std::string()>& draw) {
  std::vector<std::string> dirty;
  try {
    if (!snapshot_refusal(repo).empty()) return dirty;
    PidTempFolder tmp(kTempDirPrefix);
    if (!tmp.ok()) return dirty;
    SnapshotGit git(repo, tmp.path(), SnapshotGit::Writes::tree);
    std::vector<std::string> missed;
    for_each_submodule(git, tree, 0, missed, "", [&](const std::string&, const OwnRepository& sub,
                                                     const std::string& shown) {
      PidTempFolder sub_tmp(kTempDirPrefix);
      if (!sub_tmp.ok()) throw Error("无法建立临时文件夹");
      SnapshotGit sub_git(sub, sub_tmp.path(), SnapshotGit::Writes::tree);
      const std::string now = snapshot_tree(sub_git, sub_tmp.path(), draw).tree;
      std::string head;
      try {
        head = trimmed(sub_git.run({"rev-parse", "--verify", "-q", "HEAD^{tree}"}));
      } catch (const Error&) {
        // no commit yet: any file is a change
      }
      if (now != head) dirty.push_back(shown);
    });
  } catch (const std::exception&) {
  }
  return dirty;
}

SnapshotMade commit_snapshot(const OwnRepository& repo, std::string_view message, std::string_view ref_prefix,
                             const CheckpointIds& ids) {
  if (std::string why = snapshot_refusal(repo); !why.empty()) throw Error(why);
  PidTempFolder tmp(kTempDirPrefix);
  if (!tmp.ok()) throw Error("无法建立临时文件夹");
  SnapshotGit git(repo, tmp.path(), SnapshotGit::Writes::snapshot);
  // The step that creates the ref starts now and is told the commit once
  // it exists, so that its start costs the chain nothing.
  std::optional<GitChild> ref_step;
  try {
    ref_step = git.start({"-c", "core.logAllRefUpdates=false", "update-ref", "--stdin"}, {}, OwnGit::Io::input);
  } catch (const Error&) {
  }
  const std::string prefix_text(ref_prefix);
  SnapshotMade made;
  TreeMade tree = snapshot_tree(git, tmp.path(), ids.draw);
  PendingSubmodules submodules = commit_submodules(git, tree, message, ids, 0, made.missed, "");
  const std::string commit = commit_tree(git, tree.tree, message);
  // The ids found taken here; the caller's draw knows the others.
  std::vector<std::string> existing;
  auto finish_refs = [&](const std::string& id) {
    create_submodule_refs(submodules, prefix_text + id, made.missed, "");
    made.id = id;
    made.commit = commit;
    return made;
  };
  if (ref_step) {
    // "create" fails when a ref of that name exists: the loop below then
    // moves on as it does for a name taken meanwhile. Only an object id
    // goes into the step's input, one command a line.
    std::string id = ids.draw_after(existing);
    std::string line = "create " + prefix_text + id + " " + commit + "\n";
    const bool sent = write_all(ref_step->child.stdin_fd(), line) == 0;
    ref_step->child.close_stdin();
    try {
      git.finish(*ref_step);
      if (sent) return finish_refs(id);
    } catch (const Error&) {
    }
    existing.push_back(id);
  }
  // Other kiv processes in the same repository draw ids from counters of
  // their own: the ref is only created when no ref of that name exists
  // (the empty old value), and a name taken meanwhile moves on to the next
  // id. A failure while the name is not there (yet) may be another run
  // holding the ref's lock for the same name: a few of those are retried
  // too, then the failure is taken as git's own.
  int taken = 0, unexplained = 0;
  for (;;) {
    std::string id = ids.draw_after(existing);
    std::string ref = prefix_text + id;
    try {
      // No reflog: the ref's folder is all the step may write.
      git.run({"-c", "core.logAllRefUpdates=false", "update-ref", ref, commit, ""});
      return finish_refs(id);
    } catch (const Error&) {
      bool exists = true;
      try {
        git.run({"rev-parse", "--verify", "-q", ref});
      } catch (const Error&) {
        exists = false;
      }
      if (exists ? ++taken > kTakenIds : ++unexplained > kUnexplainedFailures) throw;
      existing.push_back(id);
    }
  }
}

namespace {

void restore_into(const OwnRepository& repo, std::string_view ref_prefix, const std::string& id, int depth,
                  std::vector<std::string>& missed, const std::string& prefix) {
  if (std::string why = snapshot_refusal(repo); !why.empty()) throw Error(why);
  PidTempFolder tmp(kTempDirPrefix);
  if (!tmp.ok()) throw Error("无法建立临时文件夹");
  SnapshotGit git(repo, tmp.path(), SnapshotGit::Writes::restore);
  const std::string ref = std::string(ref_prefix) + id;
  // The checkpoint's files are written back; files it does not hold stay,
  // whether git tracks them or not (overlay). git locks and writes the
  // index it works with: a private one, so that a restore ended midway
  // leaves no lock in the repository and the user's index as it was. It
  // starts as a refreshed copy of the user's index, as a snapshot's does:
  // git then writes only the files whose content differs from the
  // checkpoint's, and every other file keeps its inode and times (an
  // empty index, with no stat data, has git write every file). Where no
  // copy can be made, git starts from an empty one and writes them all.
  const fs::path index = tmp.path() / "kiv-restore-index";
  const GitEnv index_env = {{"GIT_INDEX_FILE", index.native()}};
  std::vector<std::string> temp_named;
  std::optional<RefreshedIndexSlot> refresh;
  if (seed_index(repo.layout, index, temp_named, &refresh) && refresh) refresh_seed(git, index, *refresh, index_env);
  git.run({"restore", "--overlay", "--source", ref, "--worktree", "--", ":/"}, index_env);
  for_each_submodule(git, ref, depth, missed, prefix, [&](const std::string&, const OwnRepository& sub,
                                                         const std::string& shown) {
    try {
      OwnGit probe(sub, {});
      probe.run({"rev-parse", "--verify", "-q", ref + "^{commit}"});
    } catch (const Error&) {
      missed.push_back(missed_text(shown, "没有它的检查点"));
      return;
    }
    restore_into(sub, ref_prefix, id, depth + 1, missed, shown + "/");
  });
}

}  // namespace

std::vector<std::string> restore_snapshot(const OwnRepository& repo, std::string_view ref_prefix, const std::string& id) {
  std::vector<std::string> missed;
  restore_into(repo, ref_prefix, id, 0, missed, "");
  return missed;
}

}  // namespace kiv
