#include "store/checkpoints.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/error.h"
#include "base/fd.h"
#include "base/hash.h"
#include "base/paths.h"
#include "base/utf8.h"
#include "git/runner.h"
#include "git/snapshot.h"
#include "store/file_lock.h"

namespace kiv {

namespace fs = std::filesystem;

namespace {

std::atomic<std::uint64_t> checkpoint_counter{0};
// Names of temporaries (a snapshot's private index) are drawn apart from
// checkpoint ids, so that ids follow each other without gaps.
std::atomic<std::uint64_t> temp_counter{0};

constexpr std::string_view kMessagePrefix = "kiv checkpoint: ";

// An id of kiv's form, "<milliseconds>-<counter>", as numbers.
struct IdParts {
  std::uint64_t ms = 0;
  std::uint64_t counter = 0;
  bool operator<(const IdParts& o) const { return ms != o.ms ? ms < o.ms : counter < o.counter; }
};

std::optional<std::uint64_t> number(std::string_view digits) {
  if (digits.empty() || digits.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::optional<IdParts> id_parts(std::string_view id) {
  size_t dash = id.find('-');
  if (dash == std::string_view::npos || dash < 13 || id.size() - dash - 1 < 3) return std::nullopt;
  auto ms = number(id.substr(0, dash));
  auto counter = number(id.substr(dash + 1));
  if (!ms || !counter) return std::nullopt;
  return IdParts{*ms, *counter};
}

std::string format_id(std::uint64_t ms, std::uint64_t counter) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%013llu-%03llu", static_cast<unsigned long long>(ms),
                static_cast<unsigned long long>(counter));
  return buf;
}

std::uint64_t now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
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
    out.emplace_back(line);
  }
  return out;
}

std::string temp_name_id() { return format_id(now_ms(), temp_counter.fetch_add(1)); }

// kiv's record of what it did in one repository: the checkpoints it made
// ("ckpt <id> <commit>") and the tasks that got none ("miss"), oldest
// first. It stays in kiv's folder, never in the repository, so what a
// repository ships under kiv's ref names never stands for kiv's own.
constexpr size_t kMaxRecorded = 64;          // lines per repository
constexpr size_t kMaxRecordedRepos = 256;    // repositories
constexpr std::uint64_t kMaxRecordBytes = 64 * 1024;
constexpr std::chrono::milliseconds kRecordLockWait{2000};

struct RecordLine {
  bool missed = false;
  std::string id, commit;
};

bool id_text(std::string_view id) {
  return !id.empty() && id.size() <= 64 &&
         std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || c == '-'; });
}

fs::path records_dir() { return kiv_dir() / "checkpoints"; }

// The record of the work tree of `repo` (a linked worktree and a
// submodule each have their own), keyed by where it and its git folder
// really are; none without a home.
std::optional<fs::path> record_path(const OwnRepository& repo) {
  if (!home_dir() || repo.layout.work_tree.empty()) return std::nullopt;
  std::error_code ec;
  fs::path top = fs::weakly_canonical(repo.layout.work_tree, ec);
  if (ec) return std::nullopt;
  fs::path git_dir = fs::weakly_canonical(repo.layout.git_dir, ec);
  if (ec) return std::nullopt;
  return records_dir() / (blake3_hex(top.native() + '\0' + git_dir.native()).substr(0, 32) + ".ids");
}

std::vector<RecordLine> read_record(const fs::path& path) {
  std::vector<RecordLine> out;
  std::string text;
  try {
    text = read_regular_file(path, kMaxRecordBytes);
  } catch (const Error&) {
    return out;
  }
  for (const std::string& line : lines_of(text)) {
    RecordLine r;
    if (line == "miss") {
      r.missed = true;
    } else if (line.starts_with("ckpt ")) {
      std::string_view rest = std::string_view(line).substr(5);
      size_t space = rest.find(' ');
      if (space == std::string_view::npos) continue;
      r.id = std::string(rest.substr(0, space));
      r.commit = std::string(rest.substr(space + 1));
      if (!id_text(r.id) || !is_hex_id(r.commit)) continue;
    } else {
      continue;
    }
    out.push_back(std::move(r));
  }
  if (out.size() > kMaxRecorded) out.erase(out.begin(), out.end() - kMaxRecorded);
  return out;
}

// Leaves at most kMaxRecordedRepos records, the most recently written.
void bound_records(const fs::path& dir) {
  std::vector<std::pair<std::int64_t, fs::path>> kept;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    if (it->path().extension() != ".ids" || ::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    kept.emplace_back(static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec, it->path());
    if (kept.size() > 10'000) break;
  }
  if (kept.size() <= kMaxRecordedRepos) return;
  std::sort(kept.begin(), kept.end());
  for (size_t i = 0; i + kMaxRecordedRepos < kept.size(); ++i) ::unlink(kept[i].second.c_str());
}

// Appends `line` to the record of `repo`, keeping the newest lines. Several
// kiv may write at once: each holds the folder's lock while it reads and
// replaces the file (a holder stopped past the wait is not waited for).
// Never fails: a record that cannot be written is not.
void append_record(const OwnRepository& repo, const RecordLine& line) {
  try {
    std::optional<fs::path> path = record_path(repo);
    if (!path) return;
    ensure_private_dir(kiv_dir());
    ensure_private_dir(records_dir());
    UniqueFd dir(::open(records_dir().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid()) return;
    if (lock_exclusive_within(dir.get(), kRecordLockWait).error != 0) return;
    std::vector<RecordLine> lines = read_record(*path);
    lines.push_back(line);
    if (lines.size() > kMaxRecorded) lines.erase(lines.begin(), lines.end() - kMaxRecorded);
    std::string text;
    for (const RecordLine& r : lines) text += r.missed ? std::string("miss\n") : "ckpt " + r.id + " " + r.commit + "\n";
    write_file_atomic(*path, text, 0600);
    bound_records(records_dir());
  } catch (const std::exception&) {
  }
}

// How many checkpoints a listing shows at most.
constexpr size_t kListed = 50;

// Details of the refs `names` (under "refs/kiv/ckpt/"): id, object, date
// and subject; only those refs are read. Where an object is missing the
// dates and subjects are left out.
struct RefDetail {
  CheckpointEntry entry;
  std::string object;
};
std::vector<RefDetail> ref_details(OwnGit& git, const std::vector<std::string>& names) {
  std::vector<RefDetail> out;
  if (names.empty()) return out;
  std::vector<std::string> args = {"for-each-ref",
                                   "--format=%(refname:strip=3)\t%(creatordate:relative)\t%(subject)\t%(objectname)"};
  std::vector<std::string> bare = {"for-each-ref", "--format=%(refname:strip=3)\t\t\t%(objectname)"};
  for (const std::string& name : names) {
    args.push_back(std::string(kCheckpointRefPrefix) + name);
    bare.push_back(std::string(kCheckpointRefPrefix) + name);
  }
  std::string text;
  try {
    text = git.run(args);
  } catch (const Error&) {
    text = git.run(bare);
  }
  for (const std::string& line : lines_of(text)) {
    size_t tab = line.rfind('\t');
    if (tab == std::string::npos) continue;
    out.push_back({parse_checkpoint_line(std::string_view(line).substr(0, tab)), line.substr(tab + 1)});
  }
  return out;
}

// The checkpoints kiv made in `repo` that are still there as it made them,
// newest first, and whether the newest task kiv recorded got none.
struct OwnCheckpoints {
  std::vector<CheckpointEntry> entries;
  bool last_missed = false;
};
OwnCheckpoints own_checkpoints(const OwnRepository& repo, OwnGit& git) {
  OwnCheckpoints own;
  std::optional<fs::path> path = record_path(repo);
  if (!path) return own;
  std::vector<RecordLine> lines = read_record(*path);
  own.last_missed = !lines.empty() && lines.back().missed;
  std::vector<std::string> names;
  for (const RecordLine& r : lines)
    if (!r.missed && std::find(names.begin(), names.end(), r.id) == names.end()) names.push_back(r.id);
  std::vector<RefDetail> found;
  try {
    found = ref_details(git, names);
  } catch (const Error&) {
    return own;
  }
  for (const RefDetail& d : found) {
    const bool made = std::any_of(lines.begin(), lines.end(), [&](const RecordLine& r) {
      return !r.missed && r.id == d.entry.id && r.commit == d.object;
    });
    if (made) own.entries.push_back(d.entry);
  }
  std::stable_sort(own.entries.begin(), own.entries.end(),
                   [](const CheckpointEntry& a, const CheckpointEntry& b) { return checkpoint_newer(a.id, b.id); });
  return own;
}


}  // namespace

std::string next_checkpoint_id() { return format_id(now_ms(), checkpoint_counter.fetch_add(1)); }

std::uint64_t checkpoint_counter_value() { return checkpoint_counter.load(); }

void raise_checkpoint_counter(std::uint64_t value) {
  std::uint64_t now = checkpoint_counter.load();
  while (now < value && !checkpoint_counter.compare_exchange_weak(now, value)) {
  }
}

std::string next_checkpoint_id_after(const std::vector<std::string>& existing) {
  const IdParts drawn{now_ms(), checkpoint_counter.fetch_add(1)};
  std::optional<IdParts> newest;
  for (const std::string& id : existing)
    if (auto parts = id_parts(id); parts && (!newest || *newest < *parts)) newest = parts;
  if (!newest || *newest < drawn) return format_id(drawn.ms, drawn.counter);
  // The newest one's time, with a counter after its own (and after every
  // counter this process drew).
  std::uint64_t counter = std::max(newest->counter + 1, drawn.counter);
  if (counter == 0) return format_id(newest->ms + 1, drawn.counter);  // the counter ran over
  return format_id(newest->ms, counter);
}

bool checkpoint_newer(std::string_view a, std::string_view b) {
  auto pa = id_parts(a), pb = id_parts(b);
  if (pa && pb) return *pb < *pa || (!(*pa < *pb) && a > b);
  if (pa != std::nullopt || pb != std::nullopt) return pa.has_value();
  return a > b;
}

std::string checkpoint_refusal(const std::optional<fs::path>& repo) {
  if (!repo) return {};
  return snapshot_refusal(own_repository(*repo));
}

std::string checkpoint_refusal(const std::optional<fs::path>& repo, const fs::path& project_dir) {
  return repo ? checkpoint_refusal(repo) : no_repository_cause(project_dir);
}

std::string checkpoint_unavailable(const std::optional<fs::path>& repo) {
  if (!repo) return {};
  const OwnRepository own = own_repository(*repo);
  if (std::string why = snapshot_refusal(own); !why.empty()) return why;
  auto writable = [](const fs::path& p) { return ::access(p.c_str(), W_OK | X_OK) == 0; };
  const fs::path& common = own.layout.common_dir;
  if (!writable(common / "objects")) return "无法写入仓库的对象文件夹";
  fs::path refs = common / "refs";
  for (const char* part : {"kiv", "ckpt"}) {
    if (::access((refs / part).c_str(), F_OK) != 0) break;
    refs /= part;
  }
  if (!writable(refs)) return "无法写入仓库的 refs 文件夹";
  std::error_code ec;
  if (!writable(fs::absolute(temp_dir(), ec))) return "无法写入临时目录";
  try {
    OwnGit git(own, {});
    git.run({"rev-parse", "--git-dir"});
  } catch (const Error& e) {
    return own_git_failure_text(e.full_text());
  }
  return {};
}

std::optional<std::string> working_tree_snapshot(const std::optional<fs::path>& repo) {
  if (!repo) return std::nullopt;
  return snapshot_tree_id(own_repository(*repo), temp_name_id);
}

std::optional<WorkingTreeSnapshot> working_tree_snapshot_with_submodules(const std::optional<fs::path>& repo) {
  if (!repo) return std::nullopt;
  const OwnRepository own = own_repository(*repo);
  std::optional<std::string> tree = snapshot_tree_id(own, temp_name_id);
  if (!tree) return std::nullopt;
  return WorkingTreeSnapshot{*tree, dirty_submodules(own, *tree, temp_name_id)};
}

CheckpointAttempt try_checkpoint(const std::optional<fs::path>& repo, std::string_view label) {
  CheckpointAttempt attempt;
  if (!repo) return attempt;
  std::optional<OwnRepository> own;
  try {
    own.emplace(own_repository(*repo));
    std::string message = std::string(kMessagePrefix) + std::string(utf8::trim(utf8::lossy(label)));
    // The new id follows every id kiv made here (also with the clock set
    // back); a name the repository already has moves on to the next one.
    std::vector<std::string> known;
    if (std::optional<fs::path> path = record_path(*own))
      for (RecordLine& r : read_record(*path))
        if (!r.missed) known.push_back(std::move(r.id));
    const CheckpointIds ids{temp_name_id, [&known](const std::vector<std::string>& taken) {
                              std::vector<std::string> all = known;
                              all.insert(all.end(), taken.begin(), taken.end());
                              return next_checkpoint_id_after(all);
                            }};
    SnapshotMade made = commit_snapshot(*own, message, kCheckpointRefPrefix, ids);
    attempt.id = made.id;
    attempt.missed = std::move(made.missed);
    append_record(*own, RecordLine{false, made.id, made.commit});
  } catch (const Error& e) {
    // A refusal is said as it is; a failed step by git's own complaint.
    attempt.cause = e.full_text().starts_with("git ") || e.full_text().starts_with("无法执行 git")
                        ? own_git_failure_text(e.full_text())
                        : e.full_text();
  } catch (const std::exception& e) {
    attempt.cause = e.what();
  }
  if (!attempt.id && own) append_record(*own, RecordLine{true, {}, {}});
  return attempt;
}

std::optional<std::string> create_checkpoint(const std::optional<fs::path>& repo, std::string_view label) {
  return try_checkpoint(repo, label).id;
}

void restore_checkpoint(const std::optional<fs::path>& repo, std::string_view id) {
  if (!repo) throw Error("当前不在 git 仓库,无 checkpoint");
  const OwnRepository own = own_repository(*repo);
  if (!own.ok()) throw Error(own.refusal + ",不回滚");
  if (std::string why = snapshot_refusal(own); !why.empty()) throw Error(why + ",kiv 不运行它,不回滚");
  const std::string ref = std::string(kCheckpointRefPrefix) + std::string(id);
  try {
    OwnGit git(own, {});
    git.run({"rev-parse", "--verify", "-q", ref});
  } catch (const Error&) {
    throw Error("找不到 checkpoint「" + std::string(id) + "」,用 `kiv checkpoint list` 查看");
  }
  std::vector<std::string> missed;
  try {
    missed = restore_snapshot(own, kCheckpointRefPrefix, std::string(id));
  } catch (const Error& e) {
    throw Error(e).context("回滚没有完成:工作区可能只还原了一部分,可以再次回滚");
  }
  if (!missed.empty()) {
    std::string names;
    for (const std::string& m : missed) names += (names.empty() ? "" : "、") + m;
    throw Error("工作区已回滚,但这些子模块没有回滚:" + names);
  }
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

CheckpointListing list_checkpoints(const std::optional<fs::path>& repo) {
  CheckpointListing out;
  if (!repo) return out;
  try {
    const OwnRepository own = own_repository(*repo);
    OwnGit git(own, {});
    // Only the names are sorted, which reads no object; the dates and
    // subjects are read for the newest few alone. kiv's own checkpoints
    // are listed whatever else the repository holds.
    std::vector<std::string> names;
    for (const std::string& line :
         lines_of(git.run({"for-each-ref", "--sort=-refname", "--count=" + std::to_string(kListed + 1),
                           "--format=%(refname:strip=3)", "refs/kiv/ckpt"})))
      if (!line.empty()) names.push_back(line);
    out.more = names.size() > kListed;
    if (out.more) names.resize(kListed);
    OwnCheckpoints mine = own_checkpoints(own, git);
    for (const CheckpointEntry& e : mine.entries)
      if (std::find(names.begin(), names.end(), e.id) == names.end()) names.push_back(e.id);
    for (const RefDetail& d : ref_details(git, names)) out.entries.push_back(d.entry);
  } catch (const Error&) {
    out = {};
    return out;
  }
  std::stable_sort(out.entries.begin(), out.entries.end(),
                   [](const CheckpointEntry& a, const CheckpointEntry& b) { return checkpoint_newer(a.id, b.id); });
  return out;
}

LatestCheckpoint latest_own_checkpoint(const std::optional<fs::path>& repo) {
  LatestCheckpoint out;
  if (!repo) return out;
  try {
    const OwnRepository own = own_repository(*repo);
    OwnGit git(own, {});
    OwnCheckpoints mine = own_checkpoints(own, git);
    if (!mine.entries.empty()) out.entry = mine.entries.front();
    out.last_task_missed = mine.last_missed;
  } catch (const Error&) {
  }
  return out;
}

std::optional<std::string> latest_checkpoint_ref(const std::optional<fs::path>& repo) {
  LatestCheckpoint latest = latest_own_checkpoint(repo);
  if (!latest.entry) return std::nullopt;
  return std::string(kCheckpointRefPrefix) + latest.entry->id;
}

}  // namespace kiv
