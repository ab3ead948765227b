#include "base/file_stamp.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <unordered_map>

namespace kiv {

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

std::optional<FileStamp> stamp_and_status(const std::string& path, struct stat& st) {
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return FileStamp{st.st_dev, st.st_ino, st.st_mode, st.st_size, nanos(st.st_mtim), nanos(st.st_ctim)};
}

// The stamps looked at in the open round; nothing when none is open.
std::unordered_map<std::string, std::optional<FileStamp>>* round_stamps = nullptr;

}  // namespace

StampRound::StampRound() : outermost_(round_stamps == nullptr) {
  if (outermost_) round_stamps = new std::unordered_map<std::string, std::optional<FileStamp>>;
}

StampRound::~StampRound() {
  if (!outermost_) return;
  delete round_stamps;
  round_stamps = nullptr;
}

std::optional<FileStamp> file_stamp(const std::string& path) {
  struct stat st {};
  if (!round_stamps) return stamp_and_status(path, st);
  auto [it, fresh] = round_stamps->try_emplace(path);
  if (fresh) it->second = stamp_and_status(path, st);
  return it->second;
}

void WatchedEntries::add(const std::string& path) { add_entry(path, false); }

void WatchedEntries::add_all(const WatchedEntries& other) {
  if (!other.usable_) usable_ = false;
  if (!usable_) return;
  for (const auto& e : other.entries_)
    if (std::none_of(entries_.begin(), entries_.end(), [&](const auto& mine) { return mine.first == e.first; }))
      entries_.push_back(e);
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
    add_entry(here, true);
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

void WatchedEntries::add_entry(const std::string& path, bool link_followed) {
  if (!usable_) return;
  if (std::any_of(entries_.begin(), entries_.end(), [&](const auto& e) { return e.first == path; })) return;
  struct stat st {};
  std::optional<FileStamp> stamp = stamp_and_status(path, st);
  if (!stamp) {
    // A name made in a watched folder changes the folder's times.
    const size_t slash = path.rfind('/');
    const std::string parent = slash == 0 ? "/" : path.substr(0, slash);
    if (slash != std::string::npos &&
        std::any_of(entries_.begin(), entries_.end(), [&](const auto& e) { return e.first == parent && e.second; }))
      return;
  } else if ((S_ISLNK(st.st_mode) && !link_followed) || !stamp_settled(st)) {
    usable_ = false;
    return;
  }
  entries_.emplace_back(path, stamp);
}

bool WatchedEntries::unchanged() const {
  if (!usable_) return false;
  for (const auto& [path, stamp] : entries_)
    if (file_stamp(path) != stamp) return false;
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
