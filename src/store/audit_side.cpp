#include "store/audit_side.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "base/fd.h"
#include "base/io.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/utf8.h"
#include "store/audit_log.h"
#include "store/file_lock.h"

namespace kiv {

namespace {

constexpr std::string_view kSideMark = ".pending-";
// The side files one fold takes, and the folder entries read to find them.
constexpr size_t kMaxSideFiles = 64;
constexpr size_t kMaxFolderEntries = 100000;
// A note is short; a longer line is no note.
constexpr size_t kMaxNoteBytes = 512;

fs::path folder_of(const fs::path& log_path) {
  fs::path parent = log_path.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

std::function<void(size_t, bool)>& fold_hook() {
  static std::function<void(size_t, bool)> hook;
  return hook;
}

// Reads `n` bytes at `offset`, fewer when the file ends first; nothing on
// an error.
std::optional<std::string> read_span(int fd, uint64_t offset, uint64_t n) {
  std::string out(static_cast<size_t>(n), '\0');
  ssize_t got = read_at(fd, out.data(), out.size(), static_cast<off_t>(offset));
  if (got < 0) return std::nullopt;
  out.resize(static_cast<size_t>(got));
  return out;
}

// What a fold notes in the side file before it writes to the log: the
// log's size and head where it starts, and how many of the side file's
// records earlier folds put into the log.
struct FoldNote {
  uint64_t at = 0;
  std::string after;
  uint64_t done = 0;
};

std::string note_line(const FoldNote& note) {
  ordered_json j;
  j["fold_at"] = note.at;
  j["fold_after"] = note.after;
  j["fold_done"] = note.done;
  return dump_compact(j) + "\n";
}

std::optional<FoldNote> read_note(std::string_view line) {
  if (!line.starts_with("{\"fold_") || line.size() > kMaxNoteBytes) return std::nullopt;
  try {
    json j = parse_json(line);
    if (!j.is_object() || j.size() != 3) return std::nullopt;
    auto at = j.find("fold_at");
    auto after = j.find("fold_after");
    auto done = j.find("fold_done");
    if (at == j.end() || after == j.end() || done == j.end() || !at->is_number_unsigned() ||
        !after->is_string() || !done->is_number_unsigned())
      return std::nullopt;
    return FoldNote{at->get<uint64_t>(), after->get<std::string>(), done->get<uint64_t>()};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// One side file as read.
struct SideFile {
  fs::path path;
  UniqueFd fd;
  std::vector<AuditEntry> records;
  // The last note, and how many records come before it.
  std::optional<FoldNote> note;
  size_t before_note = 0;
  // Where the next line goes: the end of the last whole line (a torn write
  // after it is cut first), and whether a line feed goes first (the last
  // record lost only its line feed).
  uint64_t end = 0;
  bool feed_first = false;
  uint64_t size = 0;
  bool broken = false;
};

// Reads the side file's text: records chained among themselves from
// "genesis", notes of folds and blank lines. A last line without a line
// feed that is no whole record is a write that was cut off, and is left
// out. Anything else makes the file broken.
void read_side(std::string_view text, SideFile& side) {
  std::string prev = "genesis";
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t nl = text.find('\n', pos);
    const bool ended = nl != std::string_view::npos;
    std::string_view line = text.substr(pos, (ended ? nl : text.size()) - pos);
    pos = ended ? nl + 1 : text.size();
    if (!utf8::is_valid(line)) {
      if (!ended) break;
      side.broken = true;
      return;
    }
    if (is_blank_audit_line(line)) {
      if (ended) side.end = pos;
      continue;
    }
    if (std::optional<FoldNote> note = read_note(line)) {
      if (!ended) break;
      if (note->done > side.records.size()) {
        side.broken = true;
        return;
      }
      side.note = std::move(note);
      side.before_note = side.records.size();
      side.end = pos;
      continue;
    }
    AuditEntry e;
    try {
      e = parse_audit_entry(line);
    } catch (const std::exception&) {
      if (!ended) break;
      side.broken = true;
      return;
    }
    if (e.prev != prev || audit_entry_hash(e) != e.hash) {
      side.broken = true;
      return;
    }
    prev = e.hash;
    side.records.push_back(std::move(e));
    side.end = pos;
    side.feed_first = !ended;
  }
}

// Reads an open side file whole; false when it cannot be read or is
// larger than any side file kiv writes (then it is broken).
bool load_side(SideFile& side) {
  struct stat st;
  if (::fstat(side.fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) > kMaxAuditSideBytes) {
    side.broken = true;
    return false;
  }
  side.size = static_cast<uint64_t>(st.st_size);
  std::optional<std::string> text = read_span(side.fd.get(), 0, side.size);
  if (!text) {
    side.broken = true;
    return false;
  }
  read_side(*text, side);
  return !side.broken;
}

// The names of the log's side files, sorted, at most kMaxSideFiles of
// them; the others are counted in `left`.
std::vector<std::string> side_names(const fs::path& log_path, PendingAudit& left) {
  std::vector<std::string> names;
  UniqueDir dir(::opendir(folder_of(log_path).c_str()));
  if (!dir) return names;
  const std::string log_name = log_path.filename().native();
  size_t seen = 0;
  while (const dirent* entry = ::readdir(dir.get())) {
    if (++seen > kMaxFolderEntries) break;
    if (!is_audit_side_name(log_name, entry->d_name)) continue;
    if (names.size() < kMaxSideFiles)
      names.emplace_back(entry->d_name);
    else
      ++left.files;
  }
  std::sort(names.begin(), names.end());
  return names;
}

// How many of the records before the side file's note the fold that wrote
// the note put into the log: they follow the note's offset in the log, one
// line each, chained from its head.
size_t already_folded(int log_fd, const SideFile& side) {
  const FoldNote& note = *side.note;
  size_t done = static_cast<size_t>(note.done);
  struct stat st;
  if (::fstat(log_fd, &st) != 0 || static_cast<uint64_t>(st.st_size) <= note.at) return done;
  // Each line the fold wrote is its record's line in the side file with
  // another `prev`: no longer than that line and a hash.
  const uint64_t cap = std::min<uint64_t>(static_cast<uint64_t>(st.st_size) - note.at,
                                          side.size + (side.before_note + 1) * 128);
  std::optional<std::string> text = read_span(log_fd, note.at, cap);
  if (!text) return done;
  std::string prev = note.after;
  size_t pos = 0;
  for (size_t i = done; i < side.before_note; ++i) {
    const size_t nl = text->find('\n', pos);
    if (nl == std::string::npos) break;
    AuditEntry e = side.records[i];
    e.prev = prev;
    e.hash = audit_entry_hash(e);
    if (audit_head_of(text->substr(pos, nl - pos)) != e.hash) break;
    pos = nl + 1;
    prev = std::move(e.hash);
    done = i + 1;
  }
  return done;
}

// Folds one locked side file into the log; false when it stays (what it
// holds could not be written).
bool fold_side(int log_fd, SideFile& side) {
  size_t start = side.note ? already_folded(log_fd, side) : 0;
  const size_t n = side.records.size();
  if (start < n) {
    struct stat st;
    if (::fstat(log_fd, &st) != 0) return false;
    FoldNote note;
    note.at = static_cast<uint64_t>(st.st_size);
    note.after = st.st_size == 0 ? std::string("genesis") : audit_head_of(last_nonblank_audit_line(log_fd));
    note.done = start;
    // The note reaches the disk before any record reaches the log.
    if (side.end < side.size && ::ftruncate(side.fd.get(), static_cast<off_t>(side.end)) != 0) return false;
    const std::string text = (side.feed_first ? "\n" : "") + note_line(note);
    if (write_all(side.fd.get(), text) != 0 || ::fsync(side.fd.get()) != 0) {
      (void)::ftruncate(side.fd.get(), static_cast<off_t>(side.end));
      return false;
    }
    std::string prev = note.after;
    for (size_t i = start; i < n; ++i) {
      AuditEntry e = side.records[i];
      e.prev = prev;
      e.hash = audit_entry_hash(e);
      if (write_all(log_fd, audit_record_line(e)) != 0) {
        // Taken back whole; the note tells the next fold nothing reached
        // the log.
        (void)::ftruncate(log_fd, static_cast<off_t>(note.at));
        return false;
      }
      prev = std::move(e.hash);
      if (fold_hook()) fold_hook()(i - start + 1, false);
    }
    if (::fsync(log_fd) != 0) return false;
    if (fold_hook()) fold_hook()(n - start, true);
  }
  // The side file goes, when its name still names it.
  struct stat open_st, named_st;
  if (::fstat(side.fd.get(), &open_st) == 0 && ::lstat(side.path.c_str(), &named_st) == 0 &&
      open_st.st_dev == named_st.st_dev && open_st.st_ino == named_st.st_ino)
    (void)::unlink(side.path.c_str());
  return true;
}

// Counts what a side file holds that is not folded yet, as far as it can
// be told without the log.
void count_side(SideFile& side, PendingAudit& left) {
  ++left.files;
  if (side.broken || !load_side(side)) {
    ++left.broken;
    return;
  }
  left.records += side.records.size() - (side.note ? side.note->done : 0);
}

// This process's side file.
struct SideWriter {
  pid_t pid = -1;
  fs::path log;
  fs::path path;
  std::string prev = "genesis";
};

SideWriter& side_writer() {
  static SideWriter writer;
  return writer;
}

std::string new_side_name(const std::string& log_name) {
  static const char digits[] = "0123456789abcdef";
  std::random_device device;
  uint64_t bits = (static_cast<uint64_t>(device()) << 32) ^ device();
  std::string suffix;
  for (int i = 0; i < 16; ++i, bits >>= 4) suffix += digits[bits & 0xf];
  return log_name + std::string(kSideMark) + std::to_string(::getpid()) + "-" + suffix;
}

}  // namespace

bool is_audit_side_name(std::string_view log_name, std::string_view name) {
  if (!name.starts_with(log_name)) return false;
  name.remove_prefix(log_name.size());
  if (!name.starts_with(kSideMark)) return false;
  name.remove_prefix(kSideMark.size());
  if (name.empty() || name.size() > 40) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-'; });
}

int append_audit_side_entry(const fs::path& log_path, AuditEntry& entry) {
  SideWriter& w = side_writer();
  if (w.pid != ::getpid() || w.log != log_path) w = SideWriter{::getpid(), log_path, {}, "genesis"};
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (w.path.empty()) {
      w.path = folder_of(log_path) / new_side_name(log_path.filename().native());
      w.prev = "genesis";
    }
    UniqueFd fd(::open(w.path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!fd.valid()) return errno;
    // A fold holds it only while it folds.
    const LockWait lock = lock_exclusive_within(fd.get(), audit_lock_wait());
    if (lock.error != 0) return lock.error;
    struct stat st;
    if (!lock.taken || ::fstat(fd.get(), &st) != 0 || st.st_nlink == 0 || !S_ISREG(st.st_mode)) {
      // Folded meanwhile, or a fold that stopped holds it: a new one.
      w.path.clear();
      continue;
    }
    if (st.st_size == 0) w.prev = "genesis";
    entry.prev = w.prev;
    entry.hash = audit_entry_hash(entry);
    const std::string line = audit_record_line(entry);
    if (static_cast<uint64_t>(st.st_size) + line.size() > kMaxAuditSideBytes) return EFBIG;
    if (int err = write_all(fd.get(), line)) {
      (void)::ftruncate(fd.get(), st.st_size);
      return err;
    }
    w.prev = entry.hash;
    return 0;
  }
  return EAGAIN;
}

PendingAudit fold_audit_side_files(int log_fd, const fs::path& log_path) {
  PendingAudit left;
  std::vector<SideFile> sides;
  for (const std::string& name : side_names(log_path, left)) {
    SideFile side;
    side.path = folder_of(log_path) / name;
    side.fd = UniqueFd(::open(side.path.c_str(), O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!side.fd.valid()) {
      // Gone meanwhile (folded), or no file kiv can take.
      if (errno != ENOENT) {
        ++left.files;
        ++left.broken;
      }
      continue;
    }
    struct stat st;
    if (::fstat(side.fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
      side.broken = true;
      count_side(side, left);
      continue;
    }
    if (::flock(side.fd.get(), LOCK_EX | LOCK_NB) != 0) {
      // Its writer is appending to it right now: left for a later fold.
      count_side(side, left);
      continue;
    }
    if (::fstat(side.fd.get(), &st) != 0 || st.st_nlink == 0) continue;  // folded meanwhile
    if (!load_side(side)) {
      ++left.files;
      ++left.broken;
      continue;
    }
    sides.push_back(std::move(side));
  }
  // In the order they began.
  std::stable_sort(sides.begin(), sides.end(), [](const SideFile& a, const SideFile& b) {
    uint64_t ta = a.records.empty() ? 0 : a.records.front().ts;
    uint64_t tb = b.records.empty() ? 0 : b.records.front().ts;
    return ta < tb;
  });
  for (SideFile& side : sides) {
    if (fold_side(log_fd, side)) continue;
    ++left.files;
    left.records += side.records.size() - (side.note ? side.note->done : 0);
  }
  return left;
}

PendingAudit pending_audit_side_files(const fs::path& log_path) {
  PendingAudit left;
  for (const std::string& name : side_names(log_path, left)) {
    SideFile side;
    side.path = folder_of(log_path) / name;
    side.fd = UniqueFd(::open(side.path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!side.fd.valid() && errno == ENOENT) continue;
    if (!side.fd.valid()) side.broken = true;
    count_side(side, left);
  }
  return left;
}

void set_audit_fold_hook(std::function<void(size_t written, bool synced)> hook) {
  fold_hook() = std::move(hook);
}

}  // namespace kiv
