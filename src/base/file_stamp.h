// Whether the entries an answer was read from changed since: an answer
// worked out from the file system is kept while none of them did.
//
// Each entry is watched by the kernel (inotify: one descriptor for the
// process, read without blocking once per check): a write to a file, a
// change of its status, a name made, removed or renamed in a folder, the
// entry itself moved or removed, and any loss of events mark what depends
// on it as changed. Where the kernel does not see every change (network,
// FUSE and layered file systems, a watch that could not be added, past a
// bound of watches) the entry is compared by its stamp instead (lstat:
// device, inode, type, size, modification and change times to the
// nanosecond). A name made, removed or replaced in a folder changes the
// folder's times; a file written changes its own.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kiv {

struct WatchCounts;

struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  mode_t mode = 0;
  off_t size = 0;
  int64_t mtime_ns = 0, ctime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// The stamp of `path` itself (a link is not followed); nothing when it is
// not there (looked at once in a StampRound).
std::optional<FileStamp> file_stamp(const std::string& path);

// Whether what was read of a file or folder with this status may be kept:
// it was last changed more than a second ago. A change within the same
// tick of the clock does not show in the times; one made later does.
bool stamp_settled(const struct stat& st);

// The entries an answer depends on. An answer may be kept only when every
// entry was last changed more than a second before it was looked at (a
// change within the same tick of the clock does not show in the times,
// and one made between the read and the watch reaches no watch); a
// watched folder on the way to an entry depends only on that entry's name,
// and need not be settled while the entry is there. A name found missing
// in a watched folder is not watched itself (making it is a change of the
// folder). A forked child counts every watch of its parent as changed.
class WatchedEntries {
 public:
  // Looks at `path` now and watches it from here on; gives up on a
  // symbolic link (what it leads to is not watched).
  void add(const std::string& path);
  // Watches how the absolute `path` resolves: each folder on the way, each
  // link met and the way it leads (gives up on a relative path or a loop).
  void add_path(const std::string& path);
  // Watches what `other` watches (or gives up with it).
  void add_all(const WatchedEntries& other);
  // Keeps the answer from being kept (it depends on what is not watched).
  void give_up() { usable_ = false; }
  bool usable() const { return usable_; }
  // Whether every entry still looks as it did when added.
  bool unchanged() const;

 private:
  struct Entry {
    std::string path;
    std::optional<FileStamp> stamp;
    // A folder on the way to another entry depends only on the names of
    // that entry (below); one looked at itself on all of its names.
    bool whole = true;
    // Watched by the kernel: where the watch's changes are counted, and the
    // counts when added; compared by stamp when null.
    WatchCounts* counts = nullptr;
    std::uint64_t instance = 0;  // which descriptor the watch was added on
    std::uint64_t self_seen = 0, names_seen = 0;
    std::vector<std::pair<std::string, std::uint64_t>> named_seen;
  };
  // `name`: the entry is a folder on the way to this name in it.
  void add_entry(const std::string& path, bool link_followed, const std::string* name = nullptr);
  void add_path(const std::string& path, int links);
  Entry* find(const std::string& path);
  void merge(const Entry& e);

  std::vector<Entry> entries_;
  bool usable_ = true;
};

// While one is open, watch_path() and watch_all() add to its entries: what
// an answer kept across calls depends on is gathered where it is read, also
// below kept answers it is built from. When it closes, the scope it was
// opened in takes what it gathered.
class WatchScope {
 public:
  explicit WatchScope(WatchedEntries& entries);
  ~WatchScope();
  WatchScope(const WatchScope&) = delete;
  WatchScope& operator=(const WatchScope&) = delete;

 private:
  WatchedEntries& entries_;
  WatchedEntries* outer_;
};

// While one is open, each entry's stamp is looked at once: what one
// synchronous piece of work (a decision) checks again and again is as
// current as the first look, taken within the same piece of work.
class StampRound {
 public:
  StampRound();
  ~StampRound();
  StampRound(const StampRound&) = delete;
  StampRound& operator=(const StampRound&) = delete;

 private:
  bool outermost_;
};

// For tests: every entry added from here on is compared by its stamp
// (true), or watched where the kernel can (false, the default). Entries
// watched before the switch count as changed.
void force_file_stamps(bool on);

// Adds to the open scope, if any: how `path` resolves (add_path), or every
// entry of `entries`.
void watch_path(const std::string& path);
void watch_all(const WatchedEntries& entries);
// Keeps the open scope's answer from being kept.
void watch_give_up();

// Answers by key, each kept while nothing it was read from changed; at
// most `max` of them (all dropped past it).
template <class T>
class KeptAnswers {
 public:
  explicit KeptAnswers(size_t max) : max_(max) {}

  // The kept answer for `key`, or `read()` worked out afresh, in a scope of
  // its own (kept unless it gave up). Either way the open scope, if any,
  // takes what the answer depends on.
  template <class Read>
  T get(const std::string& key, Read&& read) {
    if (auto it = kept_.find(key); it != kept_.end()) {
      if (it->second.read_from.unchanged()) {
        watch_all(it->second.read_from);
        return it->second.answer;
      }
      kept_.erase(it);
    }
    Kept entry;
    {
      WatchScope scope(entry.read_from);
      entry.answer = read();
    }
    if (!entry.read_from.usable()) return entry.answer;
    if (kept_.size() >= max_) kept_.clear();
    return kept_.insert_or_assign(key, std::move(entry)).first->second.answer;
  }

 private:
  struct Kept {
    WatchedEntries read_from;
    T answer;
  };
  std::map<std::string, Kept> kept_;
  size_t max_;
};

}  // namespace kiv
