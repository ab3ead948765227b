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
#include "base/io.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/temp_folder.h"
#include "base/utf8.h"
#include "store/session_format.h"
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

std::string arg_list(const std::vector<std::string>& args) {
  std::string out = "[";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out += ", ";
    out += debug_quote(args[i]);
  }
  out += "]";
  return out;
}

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

// Whether `git add -A` on a copy of this index (SHA-1 object names) sees the
// working tree exactly as it would starting from an empty index. Entries
// marked assume-unchanged or skip-worktree are not re-read by git, so their
// working-tree content would be missed; a split index keeps entries (and
// their marks) in a second file, and a sparse index folds whole folders. Any
// of these, or an index this reader does not understand, answers false.
bool index_can_seed(std::string_view d) {
  constexpr size_t kHash = 20;
  if (d.size() < 12 + kHash || d.substr(0, 4) != "DIRC") return false;
  std::uint32_t version = be32(d, 4), count = be32(d, 8);
  if (version < 2 || version > 4) return false;
  const size_t end = d.size() - kHash;  // the trailing checksum
  size_t pos = 12;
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
      // A varint (bytes to drop from the previous name), then the rest of the
      // name ending in NUL, without padding.
      while (name < end && (static_cast<unsigned char>(d[name]) & 0x80)) ++name;
      if (name >= end) return false;
      size_t nul = d.find('\0', name + 1);
      if (nul == std::string_view::npos || nul >= end) return false;
      pos = nul + 1;
    } else {
      // The name ends in NUL and the entry is padded to a multiple of 8.
      size_t nul = d.find('\0', name);
      if (nul == std::string_view::npos || nul >= end) return false;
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
    config = read_file(root / ".git" / "config");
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
// starts empty. Answers whether the copy was made.
bool seed_index(const fs::path& root, const fs::path& index) {
  UniqueFd in(::open((root / ".git" / "index").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!in.valid()) return false;
  struct stat st {};
  std::string data;
  bool ok = ::fstat(in.get(), &st) == 0 && S_ISREG(st.st_mode);
  char buf[1 << 16];
  while (ok) {
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    data.append(buf, static_cast<size_t>(n));
  }
  in.reset();
  if (!ok || !index_can_seed(data) || other_object_format(root)) return false;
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
  SpawnOptions opts;
  opts.argv = {"git", "-C", dir.string()};
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  if (env) opts.set_env.push_back(*env);
  opts.in = Stdio::null;
  RunResult r;
  try {
    r = run_process(opts);
  } catch (const Error& e) {
    throw Error("无法执行 git: " + e.full_text());
  }
  if (!r.status.success()) {
    throw Error("git " + arg_list(args) + " 失败: " + trimmed(utf8::lossy(r.err)));
  }
  return utf8::lossy(r.out);
}

std::optional<fs::path> git_toplevel(const fs::path& dir) {
  try {
    return fs::path(trimmed(run_git(dir, {"rev-parse", "--show-toplevel"})));
  } catch (const Error&) {
    return std::nullopt;
  }
}

namespace {

// A step to run while the next checkpoint's git children work.
std::function<void()> checkpoint_companion;

// A git child started and not yet waited for.
struct GitChild {
  std::vector<std::string> args;
  Child child;
};

GitChild start_git(const fs::path& dir, const std::vector<std::string>& args,
                   const std::optional<std::pair<std::string, std::string>>& env = std::nullopt) {
  SpawnOptions opts;
  opts.argv = {"git", "-C", dir.string()};
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  if (env) opts.set_env.push_back(*env);
  opts.in = Stdio::null;
  try {
    return GitChild{args, Child::spawn(opts)};
  } catch (const Error& e) {
    throw Error("无法执行 git: " + e.full_text());
  }
}

// Reads the child's output to its end and waits for it; the result and the
// errors of run_git.
std::string finish_git(GitChild& git) {
  std::string out, err;
  struct pollfd fds[2] = {{git.child.stdout_fd(), POLLIN, 0}, {git.child.stderr_fd(), POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  char buf[8192];
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      throw Error::from_errno(errno);
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        fds[i].fd = -1;  // poll skips negative descriptors
        continue;
      }
      sinks[i]->append(buf, static_cast<size_t>(n));
    }
  }
  if (!git.child.wait().success())
    throw Error("git " + arg_list(git.args) + " 失败: " + trimmed(utf8::lossy(err)));
  return utf8::lossy(out);
}

// Runs the companion step, once, while a git child works. Whatever it
// throws is its own business: the checkpoint goes on.
void run_companion(std::function<void()>& step) {
  if (!step) return;
  std::function<void()> taken = std::exchange(step, nullptr);
  try {
    taken();
  } catch (...) {
  }
}

// How often the snapshot is tried: a file that vanishes while git reads the
// tree (an editor's temporary file, a build, another run writing) fails
// `git add`, and the next try no longer meets it.
constexpr int kSnapshotAttempts = 6;

// Files that git tracks although the ignore rules match them are left out by
// `git add -A` into an index that started empty: they are added by name, so
// that the snapshot holds every tracked file that is on disk.
void add_tracked_ignored(const fs::path& repo, const std::pair<std::string, std::string>& index_env) {
  std::string listed;
  try {
    listed = run_git(repo, {"ls-files", "-z", "-c", "-i", "--exclude-standard"});
  } catch (const Error&) {
    return;  // an index git cannot read names no tracked file
  }
  constexpr size_t kPerRun = 256;
  std::vector<std::string> args;
  auto flush = [&] {
    if (args.empty()) return;
    args.insert(args.begin(), {"add", "-f", "--"});
    run_git(repo, args, index_env);
    args.clear();
  };
  size_t pos = 0;
  while (pos < listed.size()) {
    size_t end = listed.find('\0', pos);
    if (end == std::string::npos) end = listed.size();
    std::string name = listed.substr(pos, end - pos);
    pos = end + 1;
    struct stat st {};
    if (name.empty() || ::lstat((repo / name).c_str(), &st) != 0) continue;
    if (replacement_temp_owner(fs::path(name).filename().native())) continue;
    args.push_back(":(literal)" + name);
    if (args.size() >= kPerRun) flush();
  }
  flush();
}

// Writes the working tree as a tree object through a temporary index of its
// own and returns the tree id. `meanwhile` runs while the first git child
// reads the tree. Throws Error when the last try fails.
std::string snapshot_tree(const fs::path& repo, std::function<void()>& meanwhile) {
  // The index lives in a folder only we can open, so no other user can plant
  // or read it; the folder goes away on every path.
  PrivateTempDir tmp;
  if (!tmp.ok()) throw Error::from_errno(errno);
  for (int attempt = 1;; ++attempt) {
    fs::path index = tmp.path() / ("kiv-ckpt-index-" + next_checkpoint_id());
    // Every second try starts from an empty index, so that a copy this git
    // cannot use never costs the checkpoint.
    const bool seeded = attempt % 2 == 1 && seed_index(repo, index);
    std::pair<std::string, std::string> index_env{"GIT_INDEX_FILE", index.native()};
    try {
      // Temporary files of writes in progress (or left by a run that was
      // killed) are never part of a snapshot.
      GitChild add = start_git(repo, {"add", "-A", "--", ".", std::string(kReplacementTempExclusion)}, index_env);
      run_companion(meanwhile);
      finish_git(add);
      if (!seeded) add_tracked_ignored(repo, index_env);
      return trimmed(run_git(repo, {"write-tree"}, index_env));
    } catch (const Error&) {
      std::error_code ec;
      fs::remove(index, ec);
      if (attempt >= kSnapshotAttempts) throw;
    }
  }
}

}  // namespace

void set_checkpoint_companion(std::function<void()> step) { checkpoint_companion = std::move(step); }

std::optional<std::string> working_tree_snapshot(const std::optional<fs::path>& repo) {
  if (!repo) return std::nullopt;
  try {
    std::function<void()> none;
    return snapshot_tree(*repo, none);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> create_checkpoint(const std::optional<fs::path>& repo, std::string_view label) {
  if (!repo) return std::nullopt;
  try {
    // The parent does not depend on the snapshot: git is asked for it while
    // the snapshot is made.
    GitChild head = start_git(*repo, {"rev-parse", "--verify", "-q", "HEAD"});
    std::string tree = snapshot_tree(*repo, checkpoint_companion);
    std::string message = std::string(kMessagePrefix) + trimmed(utf8::lossy(label));
    std::optional<std::string> parent;
    try {
      parent = trimmed(finish_git(head));
    } catch (const Error&) {
    }
    std::vector<std::string> args = {"commit-tree", tree, "-m", message};
    if (parent) {
      args.push_back("-p");
      args.push_back(*parent);
    }
    std::string commit = trimmed(run_git(*repo, args));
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
        run_git(*repo, {"update-ref", ref, commit, ""});
        return id;
      } catch (const Error&) {
        bool exists = true;
        try {
          run_git(*repo, {"rev-parse", "--verify", "-q", ref});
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
  // Files in the index that the checkpoint does not hold are removed; files
  // that git does not track stay.
  run_git(*repo, {"restore", "--source", ref, "--worktree", "--", ":/"});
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
