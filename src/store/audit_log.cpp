#include "store/audit_log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "base/io.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/utf8.h"
#include "store/audit_side.h"
#include "store/file_lock.h"

namespace kiv {

namespace {

constexpr size_t kMaxTargetBytes = 300;


std::optional<std::string> last_nonblank_line(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return std::nullopt;
  return last_nonblank_audit_line(fd.get());
}

// Whether a line is one whole record (never mind its place in the chain).
bool is_record(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (!utf8::is_valid(line)) return false;
  try {
    parse_audit_entry(line);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Mends a last line that has no line feed. When it is a whole record (the
// line feed alone was lost), the line feed is added and the chain goes on
// from it; otherwise it is the tail of a write that was cut off (a crash, a
// full disk) and is cut, so the chain continues from the last whole record.
// Returns the file's size afterwards, or -1 when it cannot be read.
off_t mend_torn_tail(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  off_t size = st.st_size;
  if (size == 0) return 0;
  char last = 0;
  if (read_at(fd, &last, 1, size - 1) != 1) return -1;
  if (last == '\n') return size;
  // Back to the last line feed, one block at a time.
  off_t end = size;
  char block[4096];
  while (end > 0) {
    off_t n = std::min<off_t>(end, sizeof block);
    if (read_at(fd, block, static_cast<size_t>(n), end - n) != n) return -1;
    std::string_view region(block, static_cast<size_t>(n));
    size_t nl = region.rfind('\n');
    if (nl != std::string_view::npos) {
      end = end - n + static_cast<off_t>(nl) + 1;
      break;
    }
    end -= n;
  }
  if (size - end <= static_cast<off_t>(kMaxAuditRecordBytes)) {
    std::string line(static_cast<size_t>(size - end), '\0');
    if (read_at(fd, line.data(), line.size(), end) != static_cast<ssize_t>(line.size())) return -1;
    if (is_record(line)) {
      if (write_all(fd, "\n") != 0) {
        (void)::ftruncate(fd, size);
        return -1;
      }
      return size + 1;
    }
  }
  if (::ftruncate(fd, end) != 0) return -1;
  return end;
}

std::string current_dir() {
  std::vector<char> buf(4096);
  for (;;) {
    if (::getcwd(buf.data(), buf.size())) return utf8::lossy(buf.data());
    if (errno != ERANGE || buf.size() > (1u << 20)) return {};
    buf.resize(buf.size() * 2);
  }
}

// Unix seconds; 0 when the clock reads before 1970.
uint64_t now_seconds() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  return secs < 0 ? 0 : static_cast<uint64_t>(secs);
}

// How long an append waits for the log's lock. Others hold it for as long
// as they append one line (or fold a few side files); a wait this long
// means the holder is stopped.
std::chrono::milliseconds& lock_wait() {
  static std::chrono::milliseconds wait{2000};
  return wait;
}
// A wait at least this long is told.
constexpr std::chrono::milliseconds kToldWait{1000};

// What this process's appends share: who is told, whether they were told,
// and whether the lock's holder was found stopped.
struct AppendState {
  std::function<void(const std::string&)> report;
  bool told_lost = false;
  bool told_wait = false;
  // The last wait for the lock ran out: later appends try once, without
  // waiting, until they take the lock again (going to the side file until
  // then).
  bool holder_stopped = false;
};

AppendState& append_state() {
  static AppendState state;
  return state;
}

// Tells the reporter, the first time in this process, that a record was
// not written.
void record_lost(const fs::path& path, int err) {
  AppendState& r = append_state();
  if (r.told_lost || !r.report) return;
  r.told_lost = true;
  std::string cause = err != 0 ? Error::from_errno(err).full_text() : std::string("写入不完整");
  r.report("⚠ 审计记录写入失败(" + utf8::lossy(path.native()) + ":" + cause + "),本次运行的操作可能未被记录");
}

// Tells the reporter, the first time in this process, that an append
// waited for the lock, and whether it gave up waiting.
void tell_wait(const fs::path& path, const LockWait& lock) {
  AppendState& r = append_state();
  if (r.told_wait || !r.report) return;
  r.told_wait = true;
  char secs[32];
  std::snprintf(secs, sizeof secs, "%.1f", static_cast<double>(lock.waited.count()) / 1000.0);
  const std::string where = utf8::lossy(path.native());
  if (lock.taken)
    r.report(std::string("⚠ 审计日志被另一个进程占用,记录等了 ") + secs + " 秒才写入(" + where + ")");
  else
    r.report(std::string("⚠ 审计日志被另一个进程锁住超过 ") + secs + " 秒(" + where +
             "),本次运行的记录先写入旁文件,取得锁后并入审计链");
}

}  // namespace

std::chrono::milliseconds audit_lock_wait() { return lock_wait(); }

void set_audit_lock_wait(std::chrono::milliseconds wait) { lock_wait() = wait; }

void set_audit_failure_reporter(std::function<void(const std::string& message)> report) {
  append_state() = AppendState{std::move(report)};
}

std::function<void(const std::string& message)> exchange_audit_failure_reporter(
    std::function<void(const std::string& message)> report) {
  return std::exchange(append_state().report, std::move(report));
}

fs::path audit_log_path() { return kiv_dir() / "audit.jsonl"; }

AuditLog open_audit_log() { return open_audit_log(audit_log_path()); }

AuditLog open_audit_log(const fs::path& path) {
  AuditLog log;
  log.path = path;
  // Only the last record decides, so only the end of the file is read.
  log.prev = audit_head_of(last_nonblank_line(path));
  return log;
}

std::string audit_target(std::string_view target) {
  std::string text = utf8::lossy(target);
  if (text.size() > kMaxTargetBytes) text.resize(utf8::floor_boundary(text, kMaxTargetBytes));
  return text;
}

namespace {

// A new record of the caller's fields, stamped now; its place in the chain
// (`prev`, `hash`) is set under the lock.
AuditEntry new_entry(std::string_view kind, std::string_view target, std::string_view decision,
                     std::string_view reason, std::string_view tier, std::optional<int32_t> exit) {
  AuditEntry e;
  e.v = 1;
  e.ts = now_seconds();
  e.cwd = current_dir();
  e.kind = utf8::lossy(kind);
  e.target = audit_target(target);
  e.decision = utf8::lossy(decision);
  e.reason = utf8::lossy(reason);
  e.tier = utf8::lossy(tier);
  e.exit = exit;
  return e;
}

}  // namespace

std::string audit_record_line(const AuditEntry& e) {
  ordered_json rec;
  rec["v"] = e.v;
  rec["ts"] = e.ts;
  rec["cwd"] = e.cwd;
  rec["kind"] = e.kind;
  rec["target"] = e.target;
  rec["decision"] = e.decision;
  rec["reason"] = e.reason;
  rec["tier"] = e.tier;
  rec["exit"] = e.exit ? ordered_json(*e.exit) : ordered_json(nullptr);
  rec["prev"] = e.prev;
  rec["hash"] = e.hash;
  std::string line = dump_compact(rec);
  line += '\n';
  return line;
}

namespace {

// The log opened for appending, its folder made first. The log holds
// commands and paths: owner-only from the start.
UniqueFd open_for_append(const fs::path& path) {
  fs::path parent = path.parent_path();
  if (!parent.empty()) {
    try {
      create_dirs(parent, 0700);
    } catch (const std::exception&) {
    }
  }
  return UniqueFd(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0600));
}

// Takes the log's lock, waiting a bounded time (not at all while its holder
// is known to be stopped), and tells a long wait.
LockWait lock_for_append(int fd, const fs::path& path) {
  AppendState& state = append_state();
  LockWait lock = lock_exclusive_within(fd, state.holder_stopped ? std::chrono::milliseconds(0) : lock_wait());
  if (lock.error != 0) return lock;
  if (!lock.taken && !state.holder_stopped) {
    state.holder_stopped = true;
    tell_wait(path, lock);
  } else if (lock.taken) {
    state.holder_stopped = false;
    if (lock.waited >= kToldWait) tell_wait(path, lock);
  }
  return lock;
}

// Writes the whole line; the system's error (ENOSPC for a write that wrote
// nothing) when it could not.
int write_line(int fd, std::string_view line) {
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : ENOSPC;
    done += static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace

void append_audit_entry(AuditLog& log, std::string_view kind, std::string_view target,
                        std::string_view decision, std::string_view reason, std::string_view tier,
                        std::optional<int32_t> exit) {
  try {
    AuditEntry e = new_entry(kind, target, decision, reason, tier, exit);
    UniqueFd fd = open_for_append(log.path);
    if (!fd.valid()) {
      record_lost(log.path, errno);
      return;
    }
    // Other kiv processes append to the same log: the head is what the file
    // ends with now, not what this process saw last.
    const LockWait lock = lock_for_append(fd.get(), log.path);
    if (lock.error != 0) {
      record_lost(log.path, lock.error);
      return;
    }
    if (!lock.taken) {
      // Never into the log without its lock: into this run's side file,
      // which the next append that holds the lock folds in.
      if (int err = append_audit_side_entry(log.path, e)) record_lost(log.path, err);
      return;
    }
    errno = 0;
    if (mend_torn_tail(fd.get()) < 0) {
      record_lost(log.path, errno);
      return;
    }
    // What runs that could not wait left goes first, in its order.
    fold_audit_side_files(fd.get(), log.path);
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) {
      record_lost(log.path, errno);
      return;
    }
    const off_t before = st.st_size;
    e.prev = before == 0 ? std::string("genesis") : audit_head_of(last_nonblank_audit_line(fd.get()));
    e.hash = audit_entry_hash(e);
    if (int err = write_line(fd.get(), audit_record_line(e))) {
      // A short write (a full disk, a size limit) would leave half a line
      // for the next record to be glued to: taken back under the lock.
      (void)::ftruncate(fd.get(), before);
      log.prev = e.prev;
      record_lost(log.path, err);
      return;
    }
    log.prev = e.hash;
  } catch (const std::exception&) {
    // Recording never fails the action it records.
  }
}

AuditFold fold_pending_audit_records(const fs::path& path) {
  AuditFold fold;
  fold.left = pending_audit_side_files(path);
  if (fold.left.files == 0) return fold;
  UniqueFd fd = open_for_append(path);
  if (!fd.valid()) return fold;
  if (!lock_exclusive_within(fd.get(), lock_wait()).taken) return fold;
  fold.locked = true;
  if (mend_torn_tail(fd.get()) < 0) return fold;
  fold.left = fold_audit_side_files(fd.get(), path);
  return fold;
}

}  // namespace kiv
