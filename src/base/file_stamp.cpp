#include "base/file_stamp.h"

#include <errno.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <unordered_map>

namespace kiv {

// What the kernel reported of one watch.
struct WatchCounts {
  std::uint64_t self = 0;   // the entry itself changed, or events were lost
  std::uint64_t names = 0;  // a name in the folder made, removed or renamed
  // The same, per name an entry depends on (registered, never erased).
  std::unordered_map<std::string, std::uint64_t> named;
};

namespace {

int64_t nanos(const timespec& t) { return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

}  // namespace

bool stamp_settled(const struct stat& st) {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const int64_t settled = (int64_t{now.tv_sec} - 1) * 1'000'000'000;
  return nanos(st.st_mtim) < settled && nanos(st.st_ctim) < settled;
}

namespace {

// Whether `now` is the same file or folder as `then`, whatever its times
// and size: a folder on the way is compared so.
bool same_entry(const std::optional<FileStamp>& now, const std::optional<FileStamp>& then) {
  return now && then && now->dev == then->dev && now->ino == then->ino && now->mode == then->mode;
}

std::optional<FileStamp> stamp_and_status(const std::string& path, struct stat& st) {
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return FileStamp{st.st_dev, st.st_ino, st.st_mode, st.st_size, nanos(st.st_mtim), nanos(st.st_ctim)};
}

// The stamps looked at in the open round; nothing when none is open.
std::unordered_map<std::string, std::optional<FileStamp>>* round_stamps = nullptr;

// The kernel's watch of the entries answers depend on. The descriptor is
// made on first use; a forked child closes its copy (reading it would take
// the parent's events), and every watch made on it counts as changed there.
struct ChangeWatch {
  int fd = -1;
  bool failed = false;  // could not be made, or stopped answering
  bool forced_stamps = false;
  // Bumped each time the descriptor is made or dropped: a watch counts only
  // on the descriptor it was added on.
  std::uint64_t instance = 1;
  // Per watch. Never erased: entries point at their counts.
  std::unordered_map<int, WatchCounts> changes;
  size_t live = 0;  // watches the kernel holds for us
  // Per device: whether the kernel sees every change made there.
  std::unordered_map<dev_t, bool> sees_all;
  bool drained_in_round = false;
};

// A bound well below the user's limit, which other programs share.
constexpr size_t kMaxWatches = 1024;

ChangeWatch& change_watch() {
  static auto* w = new ChangeWatch;
  return *w;
}

void drop_watch() {
  ChangeWatch& w = change_watch();
  if (w.fd >= 0) ::close(w.fd);
  w.fd = -1;
  w.live = 0;
  ++w.instance;
}

void drop_watch_in_child() {
  drop_watch();
  change_watch().failed = false;
}

bool open_watch() {
  ChangeWatch& w = change_watch();
  if (w.fd >= 0) return true;
  if (w.failed || w.forced_stamps) return false;
  static const bool registered = ::pthread_atfork(nullptr, nullptr, drop_watch_in_child) == 0;
  if (!registered) {
    w.failed = true;
    return false;
  }
  w.fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (w.fd < 0) {
    w.failed = true;
    return false;
  }
  ++w.instance;
  return true;
}

// Every watch counts as changed: events may have been lost.
void all_changed(ChangeWatch& w) {
  for (auto& [wd, counts] : w.changes) ++counts.self;
}

// Takes what the kernel reported since the last look (once per round,
// unless `now`).
void drain_watch(bool now = false) {
  ChangeWatch& w = change_watch();
  if (w.fd < 0) return;
  if (round_stamps && !now) {
    if (w.drained_in_round) return;
    w.drained_in_round = true;
  }
  alignas(struct inotify_event) char buf[8192];
  for (;;) {
    const ssize_t n = ::read(w.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0 || errno != EAGAIN) {
        // The descriptor no longer answers: nothing watched can be trusted.
        drop_watch();
        w.failed = true;
      }
      return;
    }
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(struct inotify_event)) <= n;) {
      struct inotify_event ev;
      std::memcpy(&ev, buf + at, sizeof ev);
      at += static_cast<ssize_t>(sizeof ev) + ev.len;
      if (ev.mask & IN_Q_OVERFLOW) {
        all_changed(w);
        continue;
      }
      // A folder's watch also tells of its files' contents and status,
      // which its answers do not depend on (each such file is watched
      // itself); a name made, removed or renamed is a change of the folder.
      if (ev.len > 0 && (ev.mask & ~(IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_ISDIR)) == 0) continue;
      auto it = w.changes.find(ev.wd);
      if (it == w.changes.end()) continue;
      WatchCounts& counts = it->second;
      if (ev.len == 0) {
        ++counts.self;
      } else {
        ++counts.names;
        if (auto named = counts.named.find(buf + at - ev.len); named != counts.named.end()) ++named->second;
      }
      if ((ev.mask & IN_IGNORED) && w.live > 0) --w.live;
    }
  }
}

// Whether the kernel sees every change of the file system holding an entry
// (looked at on `path`; for a link, on its folder).
bool sees_every_change(const std::string& path, const struct stat& st) {
  ChangeWatch& w = change_watch();
  if (auto it = w.sees_all.find(st.st_dev); it != w.sees_all.end()) return it->second;
  std::string at = path;
  if (S_ISLNK(st.st_mode)) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return false;
    at = slash == 0 ? "/" : path.substr(0, slash);
  }
  struct statfs sf {};
  if (::statfs(at.c_str(), &sf) != 0) return false;
  // Changes made on another machine, by a user-space server or below a
  // layer reach no watch here.
  static constexpr unsigned long kBlind[] = {
      0x6969,      // NFS
      0x517B,      // SMB
      0xFF534D42,  // CIFS
      0xFE534D42,  // SMB2
      0x65735546,  // FUSE
      0x01021997,  // 9p
      0x794C7630,  // overlay
      0x2FC12FC1,  // ZFS
      0x00C36400,  // Ceph
      0x5346414F,  // AFS
      0x6B414653,  // kAFS
      0x01161970,  // GFS2
      0x7461636F,  // OCFS2
      0x0BD00BD0,  // Lustre
      0x73757245,  // Coda
      0x564C,      // NCP
      0x786F4256,  // vboxsf
      0x9FA0,      // proc
      0x62656572,  // sysfs
  };
  const auto type = static_cast<unsigned long>(sf.f_type) & 0xFFFFFFFFul;
  const bool sees = std::find(std::begin(kBlind), std::end(kBlind), type) == std::end(kBlind);
  w.sees_all.emplace(st.st_dev, sees);
  return sees;
}

}  // namespace

StampRound::StampRound() : outermost_(round_stamps == nullptr) {
  if (!outermost_) return;
  round_stamps = new std::unordered_map<std::string, std::optional<FileStamp>>;
  change_watch().drained_in_round = false;
}

StampRound::~StampRound() {
  if (!outermost_) return;
  delete round_stamps;
  round_stamps = nullptr;
}

void force_file_stamps(bool on) {
  ChangeWatch& w = change_watch();
  w.forced_stamps = on;
  if (on) drop_watch();
}

std::optional<FileStamp> file_stamp(const std::string& path) {
  struct stat st {};
  if (!round_stamps) return stamp_and_status(path, st);
  auto [it, fresh] = round_stamps->try_emplace(path);
  if (fresh) it->second = stamp_and_status(path, st);
  return it->second;
}

void WatchedEntries::add(const std::string& path) { add_entry(path, false); }

WatchedEntries::Entry* WatchedEntries::find(const std::string& path) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.path == path; });
  return it == entries_.end() ? nullptr : &*it;
}

void WatchedEntries::merge(const Entry& e) {
  Entry* mine = find(e.path);
  if (!mine) {
    entries_.push_back(e);
    return;
  }
  if (mine->counts != e.counts || mine->instance != e.instance || mine->stamp != e.stamp) {
    entries_.push_back(e);
    return;
  }
  if (!mine->counts) {
    mine->whole = mine->whole || e.whole;
    return;
  }
  // The earlier of two looks at the same watch.
  mine->self_seen = std::min(mine->self_seen, e.self_seen);
  if (e.whole && !mine->whole) mine->names_seen = e.names_seen;
  else if (e.whole) mine->names_seen = std::min(mine->names_seen, e.names_seen);
  mine->whole = mine->whole || e.whole;
  for (const auto& theirs : e.named_seen) {
    auto it = std::find_if(mine->named_seen.begin(), mine->named_seen.end(),
                           [&](const auto& n) { return n.first == theirs.first; });
    if (it == mine->named_seen.end()) mine->named_seen.push_back(theirs);
    else it->second = std::min(it->second, theirs.second);
  }
}

void WatchedEntries::add_all(const WatchedEntries& other) {
  if (!other.usable_) usable_ = false;
  if (!usable_) return;
  for (const auto& e : other.entries_) merge(e);
}

void WatchedEntries::add_path(const std::string& path) { add_path(path, 0); }

void WatchedEntries::add_path(const std::string& path, int links) {
  if (!usable_) return;
  if (path.empty() || path[0] != '/' || links > 40) {
    usable_ = false;
    return;
  }
  // `done`: the part resolved so far, free of links.
  std::string done;
  for (size_t pos = 1; pos <= path.size();) {
    size_t end = path.find('/', pos);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      done.resize(done.empty() ? 0 : done.rfind('/'));
      continue;
    }
    const std::string here = done + "/" + part;
    // The name looked up in this folder next, if any: the folder depends
    // only on it. The last component is looked at whole.
    size_t next = pos;
    while (next < path.size() && path[next] == '/') ++next;
    const std::string next_part = next < path.size() ? path.substr(next, path.find('/', next) - next) : "";
    const bool through = !next_part.empty() && next_part != "." && next_part != "..";
    add_entry(here, true, through ? &next_part : nullptr);
    if (!usable_) return;
    struct stat st {};
    if (::lstat(here.c_str(), &st) != 0) return;  // nothing further is there
    if (S_ISLNK(st.st_mode)) {
      char target[4096];
      const ssize_t n = ::readlink(here.c_str(), target, sizeof target);
      if (n <= 0 || static_cast<size_t>(n) >= sizeof target) {
        usable_ = false;
        return;
      }
      std::string led(target, static_cast<size_t>(n));
      if (led[0] != '/') led = (done.empty() ? "" : done) + "/" + led;
      if (pos <= path.size()) led += "/" + path.substr(pos);
      add_path(led, links + 1);
      return;
    }
    done = here;
  }
}

void WatchedEntries::add_entry(const std::string& path, bool link_followed, const std::string* name) {
  if (!usable_) return;
  // Counts taken below are from now: what happened before is not counted
  // against them later.
  drain_watch(true);
  if (Entry* e = find(path)) {
    if (!e->counts && e->stamp && !e->whole && !name) {
      // A stamped folder on the way, looked at whole from now on: its
      // times count from here, as when first added.
      struct stat st {};
      std::optional<FileStamp> now = stamp_and_status(path, st);
      if (!same_entry(now, e->stamp) || !stamp_settled(st)) {
        usable_ = false;
        return;
      }
      e->stamp = now;
      e->whole = true;
      return;
    }
    if (!e->counts || !e->stamp || !S_ISDIR(e->stamp->mode)) return;
    WatchCounts& counts = *e->counts;
    if (!name && !e->whole) {
      // Looked at whole from now on: as when first added, what changed
      // within the last tick is not kept.
      struct stat st {};
      if (!stamp_and_status(path, st) || st.st_dev != e->stamp->dev || st.st_ino != e->stamp->ino ||
          !stamp_settled(st)) {
        usable_ = false;
        return;
      }
      e->whole = true;
      e->names_seen = counts.names;
    } else if (name && !e->whole &&
               std::none_of(e->named_seen.begin(), e->named_seen.end(),
                            [&](const auto& n) { return n.first == *name; })) {
      e->named_seen.emplace_back(*name, counts.named[*name]);
    }
    return;
  }
  struct stat st {};
  std::optional<FileStamp> stamp = stamp_and_status(path, st);
  if (!stamp) {
    // A name made in a watched folder is a change of the folder.
    const size_t slash = path.rfind('/');
    const std::string parent = slash == 0 ? "/" : path.substr(0, slash);
    const Entry* p = slash == std::string::npos ? nullptr : find(parent);
    // (A stamped folder is compared by what it is only: the missing name
    // is an entry of its own below.)
    if (p && p->counts && p->stamp && S_ISDIR(p->stamp->mode)) {
      // Its removal, before the folder was watched, shows in the folder's
      // times only.
      struct stat folder {};
      if (!stamp_and_status(parent, folder) || !stamp_settled(folder)) {
        usable_ = false;
        return;
      }
      const std::string leaf = path.substr(slash + 1);
      add_entry(parent, true, &leaf);
      return;
    }
    Entry missing;
    missing.path = path;
    entries_.push_back(std::move(missing));
    return;
  }
  if (S_ISLNK(st.st_mode) && !link_followed) {
    usable_ = false;
    return;
  }
  Entry entry;
  entry.path = path;
  entry.stamp = stamp;
  ChangeWatch& w = change_watch();
  if (w.live < kMaxWatches && sees_every_change(path, st) && open_watch()) {
    // A folder is watched for its names; a file for its contents and status.
    const uint32_t mask = S_ISDIR(st.st_mode) ? IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB |
                                                    IN_DELETE_SELF | IN_MOVE_SELF
                                              : IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
    const int wd = ::inotify_add_watch(w.fd, path.c_str(), mask | IN_DONT_FOLLOW | IN_MASK_ADD);
    if (wd >= 0) {
      auto [it, fresh] = w.changes.try_emplace(wd);
      if (fresh) ++w.live;
      // Watched from here on: the entry must still be the one looked at (a
      // folder on the way, the same folder: names made beside the one
      // looked up in it change its times, not what it is).
      struct stat again {};
      const std::optional<FileStamp> now = stamp_and_status(path, again);
      const bool on_the_way = name && S_ISDIR(st.st_mode);
      if (on_the_way ? !same_entry(now, stamp) : now != stamp) {
        usable_ = false;
        return;
      }
      WatchCounts& counts = it->second;
      entry.counts = &counts;
      entry.instance = w.instance;
      entry.self_seen = counts.self;
      entry.names_seen = counts.names;
      if (name && S_ISDIR(st.st_mode)) {
        entry.whole = false;
        entry.named_seen.emplace_back(*name, counts.named[*name]);
      }
    } else if (errno == ENOSPC) {
      w.live = kMaxWatches;  // the user's limit: stamps from here on
    }
  }
  // A stamped folder on the way is compared by what it is (device, inode,
  // type and mode), not by its times: the names looked up in it are
  // entries of their own, so names made or removed beside them change
  // nothing here.
  if (!entry.counts && name && S_ISDIR(st.st_mode)) entry.whole = false;
  // What was read before the entry was watched may have changed since: it
  // is kept only when last changed a clock tick or more before. A watched
  // folder on the way depends on one name only: the entry of that name
  // shows its arrival in its own times, and its removal is checked when
  // it is found missing.
  if (!stamp_settled(st) && entry.whole) {
    usable_ = false;
    return;
  }
  entries_.push_back(std::move(entry));
}

bool WatchedEntries::unchanged() const {
  if (!usable_) return false;
  const ChangeWatch& w = change_watch();
  drain_watch();
  for (const Entry& e : entries_) {
    if (!e.counts) {
      const std::optional<FileStamp> now = file_stamp(e.path);
      if (e.whole ? now != e.stamp : !same_entry(now, e.stamp)) return false;
      continue;
    }
    if (w.fd < 0 || e.instance != w.instance || e.counts->self != e.self_seen) return false;
    if (e.whole) {
      if (e.counts->names != e.names_seen) return false;
      continue;
    }
    for (const auto& [name, seen] : e.named_seen)
      if (e.counts->named.at(name) != seen) return false;
  }
  return true;
}

namespace {

WatchedEntries* open_scope = nullptr;

}  // namespace

WatchScope::WatchScope(WatchedEntries& entries) : entries_(entries), outer_(open_scope) { open_scope = &entries_; }

WatchScope::~WatchScope() {
  open_scope = outer_;
  if (outer_) outer_->add_all(entries_);
}

void watch_path(const std::string& path) {
  if (open_scope) open_scope->add_path(path);
}

void watch_all(const WatchedEntries& entries) {
  if (open_scope) open_scope->add_all(entries);
}

void watch_give_up() {
  if (open_scope) open_scope->give_up();
}

}  // namespace kiv
