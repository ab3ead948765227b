#include "store/checkpoints.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdint>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <system_error>

#include "base/error.h"
#include "base/fd.h"
#include "base/git_layout.h"
#include "base/io.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/temp_folder.h"
#include "base/utf8.h"
#include "store/session_format.h"
#include "store/own_git.h"
#include "store/stale_temps.h"

namespace kiv {

namespace fs = std::filesystem;

namespace {

std::atomic<std::uint64_t> checkpoint_counter{0};

constexpr std::string_view kMessagePrefix = "kiv checkpoint: ";

// How often a checkpoint moves on to a further id when the one it drew was
// taken by another process, and when it failed for a reason not seen.
constexpr int kTakenIds = 50;
constexpr int kUnexplainedFailures = 3;

std::string trimmed(std::string_view s) { return std::string(utf8::trim(s)); }

constexpr std::string_view kTempDirPrefix = "kiv-ckpt-";

// A private folder under the temporary directory that holds the temporary
// index (and git's lock file beside it); removed with its contents. Its name
// carries the process id, and the process holds a lock on it while it lives,
// so that a folder left by a process that was killed can be told apart and
// removed by a later run.
class PrivateTempDir {
 public:
  PrivateTempDir() {
    // git runs in the repository root and would read a relative index path
    // from there, so the folder is named absolutely.
    std::error_code ec;
    fs::path base = fs::absolute(temp_dir(), ec);
    if (ec) return;
    remove_stale_temps(base, owner_of);
    folder_ = TempFolder(base, std::string(kTempDirPrefix) + std::to_string(::getpid()) + "-");
    if (!folder_.ok()) return;
    lock_.reset(::open(folder_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    if (lock_.valid()) (void)::flock(lock_.get(), LOCK_EX | LOCK_NB);
  }
  bool ok() const { return folder_.ok(); }
  const fs::path& path() const { return folder_.path(); }

  // "kiv-ckpt-<pid>-XXXXXX" gives the pid.
  static std::optional<pid_t> owner_of(std::string_view name) {
    if (!name.starts_with(kTempDirPrefix)) return std::nullopt;
    name.remove_prefix(kTempDirPrefix.size());
    size_t dash = name.find('-');
    if (dash == std::string_view::npos || name.size() - dash != 7) return std::nullopt;
    return parse_pid(name.substr(0, dash));
  }

 private:
  // Declared first so that the lock outlives the folder's removal.
  UniqueFd lock_;
  TempFolder folder_;
};

std::uint32_t be32(std::string_view d, size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(d[at])) << 24 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(d[at + 1])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(d[at + 2])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(d[at + 3]));
}

std::uint16_t be16(std::string_view d, size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(d[at]) << 8 | static_cast<unsigned char>(d[at + 1]));
}

// Whether the last part of `path` matches the pattern kReplacementTempExclusion
// leaves out, ".*.kivtmp.[0-9]*.??????", byte by byte as git matches it:
// "." + anything + ".kivtmp." + a digit + anything + "." + six bytes.
bool named_like_replacement_temp(std::string_view path) {
  const size_t slash = path.rfind('/');
  std::string_view leaf = slash == std::string_view::npos ? path : path.substr(slash + 1);
  constexpr std::string_view kMark = ".kivtmp.";
  if (leaf.size() < 17 || leaf.front() != '.' || leaf[leaf.size() - 7] != '.') return false;
  std::string_view middle = leaf.substr(1, leaf.size() - 8);
  for (size_t at = middle.find(kMark); at != std::string_view::npos; at = middle.find(kMark, at + 1))
    if (at + kMark.size() < middle.size() && middle[at + kMark.size()] >= '0' && middle[at + kMark.size()] <= '9')
      return true;
  return false;
}

// Git's varint of index version 4 at `pos`, moved past it; none when it
// runs past `end` or overflows.
std::optional<std::uint64_t> index_varint(std::string_view d, size_t& pos, size_t end) {
  if (pos >= end) return std::nullopt;
  unsigned char c = static_cast<unsigned char>(d[pos++]);
  std::uint64_t value = c & 127;
  while (c & 128) {
    if (pos >= end || value >= (std::uint64_t{1} << 56)) return std::nullopt;
    c = static_cast<unsigned char>(d[pos++]);
    value = ((value + 1) << 7) + (c & 127);
  }
  return value;
}

// Whether `git add -A` on a copy of this index (SHA-1 object names) sees the
// working tree exactly as it would starting from an empty index. Entries
// marked assume-unchanged or skip-worktree are not re-read by git, so their
// working-tree content would be missed; a split index keeps entries (and
// their marks) in a second file, and a sparse index folds whole folders. Any
// of these, or an index this reader does not understand, answers false.
// `temp_named`, when given, receives the entries whose names look like
// kiv's temporaries (named_like_replacement_temp).
bool index_can_seed(std::string_view d, std::vector<std::string>* temp_named = nullptr) {
  constexpr size_t kHash = 20;
  // Bounds for what a repository's index may make this reader keep: longer
  // names, or more of them named like temporaries, and git is asked.
  constexpr size_t kMaxName = 4096, kMaxTempNamed = 10'000;
  if (d.size() < 12 + kHash || d.substr(0, 4) != "DIRC") return false;
  std::uint32_t version = be32(d, 4), count = be32(d, 8);
  if (version < 2 || version > 4) return false;
  const size_t end = d.size() - kHash;  // the trailing checksum
  size_t pos = 12;
  std::string previous;  // version 4 stores each name as a change of the one before
  for (std::uint32_t n = 0; n < count; ++n) {
    // Stat data (40 bytes), object name, flags.
    size_t name = pos + 40 + kHash + 2;
    if (name > end) return false;
    std::uint16_t flags = be16(d, name - 2);
    if (flags & 0x8000) return false;  // assume-unchanged
    if (flags & 0x4000) {
      if (version < 3 || name + 2 > end) return false;
      if (be16(d, name) & 0x4000) return false;  // skip-worktree
      name += 2;
    }
    if (version == 4) {
      // A varint (bytes to drop from the end of the previous name), then the
      // rest of the name ending in NUL, without padding.
      std::optional<std::uint64_t> drop = index_varint(d, name, end);
      if (!drop || *drop > previous.size()) return false;
      size_t nul = d.find('\0', name);
      if (nul == std::string_view::npos || nul >= end) return false;
      if (previous.size() - *drop + (nul - name) > kMaxName) return false;
      previous.resize(previous.size() - *drop);
      previous.append(d.substr(name, nul - name));
      if (temp_named && named_like_replacement_temp(previous)) temp_named->push_back(previous);
      if (temp_named && temp_named->size() > kMaxTempNamed) return false;
      pos = nul + 1;
    } else {
      // The name ends in NUL and the entry is padded to a multiple of 8.
      size_t nul = d.find('\0', name);
      if (nul == std::string_view::npos || nul >= end) return false;
      std::string_view path = d.substr(name, nul - name);
      if (temp_named && named_like_replacement_temp(path)) temp_named->emplace_back(path);
      if (temp_named && temp_named->size() > kMaxTempNamed) return false;
      pos += (name - pos + (nul - name) + 8) & ~size_t{7};
      if (pos > end) return false;
    }
  }
  while (end - pos >= 8) {
    std::string_view sig = d.substr(pos, 4);
    if (sig == "link" || sig == "sdir") return false;
    std::uint32_t size = be32(d, pos + 4);
    pos += 8;
    if (size > end - pos) return false;
    pos += size;
  }
  return pos == end;
}

// Whether the repository names its objects with something other than SHA-1.
bool other_object_format(const fs::path& root) {
  std::string config;
  try {
    config = read_regular_file(root / ".git" / "config", 1 << 20);
  } catch (const Error&) {
    return true;
  }
  for (char& c : config) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return config.find("objectformat") != std::string::npos;
}

// Starts the temporary index as a copy of the repository's own index, with
// its modification time kept so that git judges recently changed entries as
// it would in the original. git then re-reads only the files whose stat data
// changed instead of hashing the whole tree. The original is only read. When
// there is no plain ".git/index" (a linked worktree, a fresh repository), or
// the copy would let git skip files it must look at, the temporary index
// starts empty. Answers whether the copy was made; then `temp_named`
// holds the tracked files whose names look like kiv's temporaries.
bool seed_index(const fs::path& root, const fs::path& index, std::vector<std::string>& temp_named) {
  // The repository may hold anything at that name: a FIFO or a device is
  // never waited on or read, and a copy too large to be worth it is not made.
  constexpr uint64_t kMaxIndex = uint64_t{256} << 20;
  struct stat st {};
  std::string data;
  bool ok = true;
  try {
    int fd = open_regular_file(root / ".git" / "index", O_RDONLY | O_NOFOLLOW);
    if (::fstat(fd, &st) != 0) {
      ::close(fd);
      return false;
    }
    if (st.st_size > 0 && static_cast<uint64_t>(st.st_size) <= kMaxIndex) data.reserve(static_cast<size_t>(st.st_size));
    read_regular_fd_blocks(fd, kMaxIndex, [&](std::string_view block) {
      data.append(block);
      return true;
    });
  } catch (const Error&) {
    return false;
  }
  temp_named.clear();
  if (!ok || !index_can_seed(data, &temp_named) || other_object_format(root)) return false;
  UniqueFd out(::open(index.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!out.valid()) return false;
  ok = write_all(out.get(), data) == 0;
  if (ok) {
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    ok = ::futimens(out.get(), times) == 0;
  }
  if (out.close() != 0) ok = false;
  if (!ok) ::unlink(index.c_str());
  return ok;
}

}  // namespace

std::string next_checkpoint_id() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  if (ms < 0) ms = 0;
  std::uint64_t n = checkpoint_counter.fetch_add(1);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%013lld-%03llu", ms, static_cast<unsigned long long>(n));
  return buf;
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

namespace {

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
std::string snapshot_tree(SnapshotGit& git, const fs::path& repo, const fs::path& tmp) {
  for (int attempt = 1;; ++attempt) {
    fs::path index = tmp / ("kiv-ckpt-index-" + next_checkpoint_id());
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

std::optional<std::string> working_tree_snapshot(const std::optional<fs::path>& repo) {
  if (!repo) return std::nullopt;
  try {
    // The index lives in a folder only we can open, so no other user can
    // plant or read it; the folder goes away on every path.
    PrivateTempDir tmp;
    if (!tmp.ok()) return std::nullopt;
    SnapshotGit git(*repo, tmp.path());
    return snapshot_tree(git, *repo, tmp.path());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> create_checkpoint(const std::optional<fs::path>& repo, std::string_view label) {
  if (!repo) return std::nullopt;
  try {
    PrivateTempDir tmp;
    if (!tmp.ok()) return std::nullopt;
    SnapshotGit git(*repo, tmp.path());
    // The step that creates the ref starts now and is told the commit once
    // it exists, so that its start costs the chain nothing.
    std::optional<GitChild> ref_step;
    try {
      ref_step = git.start({"-c", "core.logAllRefUpdates=false", "update-ref", "--stdin"}, std::nullopt, true);
    } catch (const Error&) {
    }
    std::string tree = snapshot_tree(git, *repo, tmp.path());
    std::string message = std::string(kMessagePrefix) + trimmed(utf8::lossy(label));
    // The parent is HEAD's commit; where HEAD names none (a repository
    // without commits) the checkpoint has no parent.
    std::string commit;
    try {
      commit = trimmed(git.run({"commit-tree", tree, "-m", message, "-p", "HEAD"}));
    } catch (const Error&) {
      commit = trimmed(git.run({"commit-tree", tree, "-m", message}));
    }
    if (ref_step && is_hex_id(commit)) {
      // "create" fails when a ref of that name exists: the loop below then
      // moves on as it does for a name taken meanwhile. Only an object id
      // goes into the step's input, one command a line.
      std::string id = next_checkpoint_id();
      std::string line = "create " + std::string(kCheckpointRefPrefix) + id + " " + commit + "\n";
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
      std::string id = next_checkpoint_id();
      std::string ref = std::string(kCheckpointRefPrefix) + id;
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
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void restore_checkpoint(const std::optional<fs::path>& repo, std::string_view id) {
  if (!repo) throw Error("当前不在 git 仓库,无 checkpoint");
  std::string ref = std::string(kCheckpointRefPrefix) + std::string(id);
  try {
    run_git(*repo, {"rev-parse", "--verify", "-q", ref});
  } catch (const Error&) {
    throw Error("找不到 checkpoint「" + std::string(id) + "」,用 `kiv checkpoint list` 查看");
  }
  // The checkpoint's files are written back; files it does not hold stay,
  // whether git tracks them or not (overlay). The repository's filters run
  // contained, writing only the work tree and the work tree's own git
  // folder (git locks the index there, which for a linked worktree or a
  // submodule lies outside the work tree), where containment is in force.
  std::vector<std::string> args = {"restore", "--overlay", "--source", ref, "--worktree", "--", ":/"};
  SpawnOptions options = own_git_options(*repo, args);
  std::vector<fs::path> write = {*repo};
  if (const GitLayout layout = find_git_layout(*repo);
      layout.standing == GitStanding::own && !path_within(layout.git_dir, *repo))
    write.push_back(layout.git_dir);
  (void)contain_own_git(options, *repo, write);
  GitChild git = start_own_git(args, options);
  finish_own_git(git, std::chrono::steady_clock::now() + own_git_time_limit());
}

CheckpointEntry parse_checkpoint_line(std::string_view line) {
  CheckpointEntry e;
  size_t t1 = line.find('\t');
  if (t1 == std::string_view::npos) {
    e.id = std::string(line);
    return e;
  }
  e.id = std::string(line.substr(0, t1));
  std::string_view rest = line.substr(t1 + 1);
  size_t t2 = rest.find('\t');
  if (t2 == std::string_view::npos) {
    e.when = std::string(rest);
    return e;
  }
  e.when = std::string(rest.substr(0, t2));
  std::string_view subject = rest.substr(t2 + 1);
  if (subject.size() >= kMessagePrefix.size() && subject.substr(0, kMessagePrefix.size()) == kMessagePrefix) {
    e.subject = std::string(subject.substr(kMessagePrefix.size()));
  }
  return e;
}

std::vector<CheckpointEntry> list_checkpoints(const std::optional<fs::path>& repo) {
  std::vector<CheckpointEntry> out;
  if (!repo) return out;
  std::string text;
  try {
    text = run_git(*repo, {"for-each-ref", "--sort=-refname",
                           "--format=%(refname:strip=3)\t%(creatordate:relative)\t%(subject)",
                           "refs/kiv/ckpt"});
  } catch (const Error&) {
    return out;
  }
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line;
    if (nl == std::string::npos) {
      line = std::string_view(text).substr(pos);
      pos = text.size();
    } else {
      line = std::string_view(text).substr(pos, nl - pos);
      pos = nl + 1;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    }
    out.push_back(parse_checkpoint_line(line));
  }
  return out;
}

std::optional<std::string> latest_checkpoint_ref(const std::optional<fs::path>& repo) {
  auto all = list_checkpoints(repo);
  if (all.empty()) return std::nullopt;
  return "refs/kiv/ckpt/" + all.front().id;
}

}  // namespace kiv
