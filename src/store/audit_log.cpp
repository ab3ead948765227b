#include "store/audit_log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <limits>
#include <set>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "base/io.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/utf8.h"
#include "blake3.h"
#include "store/file_lock.h"

namespace kiv {

namespace {

constexpr size_t kMaxTargetBytes = 300;

// No record comes near this; a longer line is no record and is not held.
constexpr size_t kMaxRecordBytes = 1 << 20;

bool is_blank(std::string_view line) { return utf8::trim(line).empty(); }


// Reads exactly `n` bytes at `offset`; false on an error or a file that
// ended early.
bool read_at(int fd, char* out, size_t n, off_t offset) {
  while (n > 0) {
    ssize_t got = ::pread(fd, out, n, offset);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    n -= static_cast<size_t>(got);
    offset += got;
  }
  return true;
}

// The last non-blank line of the open log, read backwards from its end so
// that it costs the same for a log of any length. Nothing when the file is
// not a regular file, cannot be read, holds only blank lines or ends in a
// line longer than any record.
std::optional<std::string> last_nonblank_line(int fd) {
  constexpr off_t kFirstRead = 16384;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const off_t size = st.st_size;

  // `buf` holds the file's bytes from `start` to its end; the lines after
  // `line_end` have been looked at and were blank.
  std::string buf;
  off_t start = size;
  off_t line_end = size;
  for (;;) {
    std::string_view region(buf.data(), static_cast<size_t>(line_end - start));
    size_t nl = region.rfind('\n');
    if (nl != std::string_view::npos || start == 0) {
      size_t begin = nl == std::string_view::npos ? 0 : nl + 1;
      std::string_view line = region.substr(begin);
      if (line_end < size && !line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (!is_blank(line)) return std::string(line);
      if (nl == std::string_view::npos) return std::nullopt;
      line_end = start + static_cast<off_t>(nl);
      continue;
    }
    // A line longer than any record is none, and is not held.
    if (line_end - start > static_cast<off_t>(kMaxRecordBytes)) return std::nullopt;
    // The line reaches further back: read as much again as is held (at
    // least one block), so a long line costs linear time.
    off_t n = std::min(start, std::max(kFirstRead, size - start));
    std::string more(static_cast<size_t>(n), '\0');
    if (!read_at(fd, more.data(), more.size(), start - n)) return std::nullopt;
    more += buf;
    buf = std::move(more);
    start -= n;
  }
}

std::optional<std::string> last_nonblank_line(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  UniqueFd closer(fd);
  return last_nonblank_line(fd);
}

// The chain head the log's last line gives: its hash, or "genesis" when it
// is missing or unreadable.
std::string head_of(std::optional<std::string> line) {
  try {
    if (line && utf8::is_valid(*line)) return parse_audit_entry(*line).hash;
  } catch (const std::exception&) {
  }
  return "genesis";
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
  if (!read_at(fd, &last, 1, size - 1)) return -1;
  if (last == '\n') return size;
  // Back to the last line feed, one block at a time.
  off_t end = size;
  char block[4096];
  while (end > 0) {
    off_t n = std::min<off_t>(end, sizeof block);
    if (!read_at(fd, block, static_cast<size_t>(n), end - n)) return -1;
    std::string_view region(block, static_cast<size_t>(n));
    size_t nl = region.rfind('\n');
    if (nl != std::string_view::npos) {
      end = end - n + static_cast<off_t>(nl) + 1;
      break;
    }
    end -= n;
  }
  if (size - end <= static_cast<off_t>(kMaxRecordBytes)) {
    std::string line(static_cast<size_t>(size - end), '\0');
    if (!read_at(fd, line.data(), line.size(), end)) return -1;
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

std::string to_hex(const uint8_t* bytes, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 0xf];
  }
  return out;
}

const std::string& text_field(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) throw Error(std::string("missing field `") + key + "`");
  if (!it->is_string()) throw Error(std::string("invalid type for `") + key + "`, expected a string");
  return it->get_ref<const std::string&>();
}

// How long an append waits for the log's lock. Others hold it for as long
// as they append one line; a wait this long means the holder is stopped.
constexpr std::chrono::milliseconds kLockWait{2000};
// A wait at least this long is told.
constexpr std::chrono::milliseconds kToldWait{1000};

// What this process's appends share: who is told, whether they were told,
// and whether the lock's holder was found stopped.
struct AppendState {
  std::function<void(const std::string&)> report;
  bool told_lost = false;
  bool told_wait = false;
  // The last wait for the lock ran out: later appends try once, without
  // waiting, until they take the lock again.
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
             "),本次运行的记录不再等锁,直接追加");
}

}  // namespace

void set_audit_failure_reporter(std::function<void(const std::string& message)> report) {
  append_state() = AppendState{std::move(report)};
}

fs::path audit_log_path() { return kiv_dir() / "audit.jsonl"; }

AuditLog open_audit_log() { return open_audit_log(audit_log_path()); }

AuditLog open_audit_log(const fs::path& path) {
  AuditLog log;
  log.path = path;
  // Only the last record decides, so only the end of the file is read.
  log.prev = head_of(last_nonblank_line(path));
  return log;
}

namespace {

// Hands the hash input to `put` piece by piece, so that it is hashed without
// being copied into one text first.
template <typename Put>
void hash_input_pieces(const AuditEntry& e, Put&& put) {
  auto field = [&put](std::string_view s) {
    put(s);
    put("|");
  };
  char number[24];
  auto decimal = [&number](auto n) {
    auto [end, ec] = std::to_chars(number, number + sizeof number, n);
    (void)ec;
    return std::string_view(number, static_cast<size_t>(end - number));
  };
  // A versioned entry is marked and adds its tier and exit status.
  if (e.v != 0) {
    put("v");
    field(decimal(static_cast<unsigned>(e.v)));
  }
  field(decimal(e.ts));
  field(e.cwd);
  field(e.kind);
  field(e.target);
  field(e.decision);
  field(e.reason);
  if (e.v != 0) {
    field(e.tier);
    field(e.exit ? decimal(*e.exit) : std::string_view());
  }
  put(e.prev);
}

// Whether `hex` is the lower-case hex BLAKE3 of the entry's hash input.
bool hash_matches(const AuditEntry& e, std::string_view hex) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  hash_input_pieces(e, [&](std::string_view s) { blake3_hasher_update(&hasher, s.data(), s.size()); });
  uint8_t out[BLAKE3_OUT_LEN];
  blake3_hasher_finalize(&hasher, out, BLAKE3_OUT_LEN);
  static const char digits[] = "0123456789abcdef";
  if (hex.size() != 2 * BLAKE3_OUT_LEN) return false;
  for (size_t i = 0; i < BLAKE3_OUT_LEN; ++i) {
    if (hex[2 * i] != digits[out[i] >> 4] || hex[2 * i + 1] != digits[out[i] & 0xf]) return false;
  }
  return true;
}

}  // namespace

std::string audit_hash_input(const AuditEntry& e) {
  std::string out;
  hash_input_pieces(e, [&out](std::string_view s) { out += s; });
  return out;
}

std::string audit_entry_hash(const AuditEntry& entry) {
  const std::string input = audit_hash_input(entry);
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, input.data(), input.size());
  uint8_t out[BLAKE3_OUT_LEN];
  blake3_hasher_finalize(&hasher, out, BLAKE3_OUT_LEN);
  return to_hex(out, BLAKE3_OUT_LEN);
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

// The record as its line: compact JSON, keys in field order, a line feed.
std::string record_line(const AuditEntry& e) {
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
  LockWait lock = lock_exclusive_within(fd, state.holder_stopped ? std::chrono::milliseconds(0) : kLockWait);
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

// Without the lock, the holder may be halfway through its line: nothing is
// cut, and a line feed goes first when the file does not end in one, so the
// record stands on a line of its own. The size before, or -1.
off_t end_unlocked(int fd, bool& feed_first) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  char last = '\n';
  if (st.st_size > 0 && !read_at(fd, &last, 1, st.st_size - 1)) return -1;
  feed_first = last != '\n';
  return st.st_size;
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
    bool feed_first = false;
    errno = 0;
    const off_t before = lock.taken ? mend_torn_tail(fd.get()) : end_unlocked(fd.get(), feed_first);
    if (before < 0) {
      record_lost(log.path, errno);
      return;
    }
    e.prev = before == 0 ? std::string("genesis") : head_of(last_nonblank_line(fd.get()));
    e.hash = audit_entry_hash(e);
    const std::string line = (feed_first ? "\n" : "") + record_line(e);
    if (int err = write_line(fd.get(), line)) {
      // A short write (a full disk, a size limit) would leave half a line
      // for the next record to be glued to: taken back under the lock (the
      // next locked append cuts it otherwise).
      if (lock.taken) (void)::ftruncate(fd.get(), before);
      log.prev = e.prev;
      record_lost(log.path, err);
      return;
    }
    log.prev = e.hash;
  } catch (const std::exception&) {
    // Recording never fails the action it records.
  }
}

namespace {

// Reads a record in the form the writer gives it (compact, only the known
// keys, each once, no "\\u" escape, plain integers) without the general
// JSON reader, which takes every byte one at a time. Whatever it does not
// take (any other form, and every error) returns false and is left to the
// general reader, so that both read a line alike.
class PlainRecordReader {
 public:
  explicit PlainRecordReader(std::string_view line) : p_(line.data()), end_(line.data() + line.size()) {}

  bool read(AuditEntry& e) {
    if (!take('{')) return false;
    unsigned seen = 0;
    bool have_v = false;
    bool have_tier = false;
    for (;;) {
      std::string_view key;
      if (!key_name(key)) return false;
      int index = key_index(key);
      if (index < 0 || (seen & (1u << index)) != 0) return false;
      seen |= 1u << index;
      bool ok = false;
      switch (index) {
        case 0: {
          uint64_t v = 0;
          ok = unsigned_number(v) && v <= 255;
          e.v = static_cast<uint8_t>(v);
          have_v = true;
          break;
        }
        case 1: ok = unsigned_number(e.ts); break;
        case 2: ok = text(e.cwd); break;
        case 3: ok = text(e.kind); break;
        case 4: ok = text(e.target); break;
        case 5: ok = text(e.decision); break;
        case 6: ok = text(e.reason); break;
        case 7: ok = text(e.tier); have_tier = true; break;
        case 8: ok = exit_status(e.exit); break;
        case 9: ok = text(e.prev); break;
        case 10: ok = text(e.hash); break;
      }
      if (!ok) return false;
      if (take(',')) continue;
      if (!take('}')) return false;
      break;
    }
    if (p_ != end_) return false;
    constexpr unsigned kRequired = 0x7feu & ~(1u << 7) & ~(1u << 8);  // all but v, tier, exit
    if ((seen & kRequired) != kRequired) return false;
    if (!have_v) e.v = 0;
    if (!have_tier) e.tier.clear();
    if ((seen & (1u << 8)) == 0) e.exit.reset();
    return true;
  }

 private:
  bool take(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }

  static int key_index(std::string_view key) {
    static constexpr std::string_view kKeys[] = {"v",        "ts",     "cwd",  "kind", "target", "decision",
                                                 "reason",   "tier",   "exit", "prev", "hash"};
    for (int i = 0; i < 11; ++i)
      if (kKeys[i] == key) return i;
    return -1;
  }

  bool key_name(std::string_view& key) {
    if (!take('"')) return false;
    const char* start = p_;
    while (p_ != end_ && *p_ >= 'a' && *p_ <= 'z') ++p_;
    key = std::string_view(start, static_cast<size_t>(p_ - start));
    return take('"') && take(':');
  }

  // Digits without a sign, a leading zero (other than "0" itself), a
  // fraction or an exponent, at most 19 of them so that they fit.
  bool digits(uint64_t& out) {
    const char* start = p_;
    uint64_t n = 0;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') n = n * 10 + static_cast<uint64_t>(*p_++ - '0');
    size_t len = static_cast<size_t>(p_ - start);
    if (len == 0 || len > 19 || (len > 1 && *start == '0')) return false;
    if (p_ != end_ && *p_ != ',' && *p_ != '}') return false;
    out = n;
    return true;
  }

  bool unsigned_number(uint64_t& out) { return digits(out); }

  bool exit_status(std::optional<int32_t>& out) {
    if (end_ - p_ >= 4 && std::string_view(p_, 4) == "null") {
      p_ += 4;
      out.reset();
      return p_ == end_ || *p_ == ',' || *p_ == '}';
    }
    bool negative = take('-');
    if (negative && (p_ == end_ || *p_ == '0')) return false;
    uint64_t n = 0;
    if (!digits(n)) return false;
    if (negative) {
      if (n > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()) + 1) return false;
      out = static_cast<int32_t>(-static_cast<int64_t>(n));
    } else {
      if (n > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return false;
      out = static_cast<int32_t>(n);
    }
    return true;
  }

  // A JSON string: runs of plain bytes are copied whole; the short escapes
  // are decoded; "\\u", a raw control character or bytes that are not UTF-8
  // are left to the general reader.
  bool text(std::string& out) {
    out.clear();
    if (!take('"')) return false;
    for (;;) {
      const char* start = p_;
      bool high = false;
      while (p_ != end_) {
        unsigned char c = static_cast<unsigned char>(*p_);
        if (c == '"' || c == '\\' || c < 0x20) break;
        high |= c >= 0x80;
        ++p_;
      }
      std::string_view run(start, static_cast<size_t>(p_ - start));
      if (high && !utf8::is_valid(run)) return false;
      out.append(run);
      if (p_ == end_) return false;
      char c = *p_++;
      if (c == '"') return true;
      if (c != '\\' || p_ == end_) return false;
      char simple = json_escaped_char(*p_++);
      if (!simple) return false;
      out += simple;
    }
  }

  const char* p_;
  const char* end_;
};

// Reads one line into `e`, reusing its texts' storage; throws as
// parse_audit_entry does.
void read_audit_entry(std::string_view line, AuditEntry& e) {
  if (PlainRecordReader(line).read(e)) return;
  e = parse_audit_entry(line);
}

}  // namespace

AuditEntry parse_audit_entry(std::string_view line) {
  {
    AuditEntry e;
    if (PlainRecordReader(line).read(e)) return e;
  }
  static const std::set<std::string> known = {"v",        "ts",     "cwd",  "kind",
                                              "target",   "decision", "reason", "tier",
                                              "exit",     "prev",   "hash"};
  std::set<std::string> seen;
  bool repeated = false;
  json obj;
  try {
    obj = parse_json(line, [&](int depth, json::parse_event_t event, json& parsed) {
      if (depth == 1 && event == json::parse_event_t::key) {
        const auto& k = parsed.get_ref<const std::string&>();
        if (known.count(k) && !seen.insert(k).second) repeated = true;
      }
      return true;
    });
  } catch (const json::exception& e) {
    throw Error(e.what());
  }
  if (!obj.is_object()) throw Error("an audit record must be a JSON object");
  if (repeated) throw Error("duplicate field in audit record");

  AuditEntry e;
  auto v = obj.find("v");
  if (v == obj.end()) {
    e.v = 0;
  } else {
    if (!v->is_number_unsigned() || v->get<uint64_t>() > 255) throw Error("invalid value for `v`");
    e.v = static_cast<uint8_t>(v->get<uint64_t>());
  }
  auto ts = obj.find("ts");
  if (ts == obj.end()) throw Error("missing field `ts`");
  if (!ts->is_number_unsigned()) throw Error("invalid value for `ts`");
  e.ts = ts->get<uint64_t>();
  e.cwd = text_field(obj, "cwd");
  e.kind = text_field(obj, "kind");
  e.target = text_field(obj, "target");
  e.decision = text_field(obj, "decision");
  e.reason = text_field(obj, "reason");
  if (obj.contains("tier")) e.tier = text_field(obj, "tier");
  auto ex = obj.find("exit");
  if (ex != obj.end() && !ex->is_null()) {
    if (ex->is_number_unsigned()) {
      uint64_t n = ex->get<uint64_t>();
      if (n > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) throw Error("invalid value for `exit`");
      e.exit = static_cast<int32_t>(n);
    } else if (ex->is_number_integer()) {
      int64_t n = ex->get<int64_t>();
      if (n < std::numeric_limits<int32_t>::min() || n > std::numeric_limits<int32_t>::max())
        throw Error("invalid value for `exit`");
      e.exit = static_cast<int32_t>(n);
    } else {
      throw Error("invalid value for `exit`");
    }
  }
  e.prev = text_field(obj, "prev");
  e.hash = text_field(obj, "hash");
  return e;
}

void AuditChainReader::take_line(std::string_view line, bool ended) {
  // A line end never falls inside a character, so the text is UTF-8 exactly
  // when each of its lines is.
  const bool valid = utf8::is_valid(line);
  if (!valid) all_utf8_ = false;
  if (ended && !line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (valid && is_blank(line)) return;
  last_overlong_ = false;
  last_line_.assign(line);
  if (!ended && !last_line_.empty() && last_line_.back() == '\r') last_line_.pop_back();
  if (broken_) return;
  // A line that is not UTF-8 is no record: the chain is broken there.
  if (!valid) {
    broken_ = true;
    status_.intact = false;
    return;
  }
  try {
    AuditEntry& e = entry_;
    read_audit_entry(line, e);
    if (e.prev != prev_ || !hash_matches(e, e.hash)) {
      broken_ = true;
      status_.intact = false;
      return;
    }
    prev_.swap(e.hash);
  } catch (const std::exception&) {
    broken_ = true;
    status_.intact = false;
    return;
  }
  ++status_.records;
}

void AuditChainReader::feed(std::string_view piece) {
  for (;;) {
    size_t nl = piece.find('\n');
    std::string_view part = nl == std::string_view::npos ? piece : piece.substr(0, nl);
    if (!carry_overlong_) {
      if (carry_.size() + part.size() > kMaxRecordBytes) {
        carry_overlong_ = true;
        carry_.clear();
      } else if (nl == std::string_view::npos || !carry_.empty()) {
        carry_.append(part);
      }
    }
    if (nl == std::string_view::npos) return;
    if (carry_overlong_) {
      take_overlong_line();
    } else if (carry_.empty()) {
      take_line(part, true);
    } else {
      take_line(carry_, true);
    }
    carry_.clear();
    carry_overlong_ = false;
    piece.remove_prefix(nl + 1);
  }
}

void AuditChainReader::take_overlong_line() {
  // Longer than any record: not held, not a record, and its bytes count as
  // unchecked text.
  all_utf8_ = false;
  last_overlong_ = true;
  last_line_.clear();
  if (!broken_) {
    broken_ = true;
    status_.intact = false;
  }
}

void AuditChainReader::finish() {
  // The text after the last line feed is a line of its own (blank when
  // empty).
  if (carry_overlong_)
    take_overlong_line();
  else
    take_line(carry_, false);
  carry_.clear();
  carry_overlong_ = false;
}

std::string AuditChainReader::head_hash() const {
  if (!all_utf8_ || last_overlong_) return "genesis";
  return head_of(last_line_);
}

UniqueFd open_audit_log_for_reading(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return fd;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    fd.reset();
    errno = EINVAL;
  }
  return fd;
}

ChainStatus verify_audit_chain(const fs::path& path) {
  ChainStatus unreadable;
  unreadable.intact = false;
  unreadable.unreadable = true;
  UniqueFd log_fd = open_audit_log_for_reading(path);
  const int fd = log_fd.get();
  if (fd < 0) {
    if (errno == ENOENT) return ChainStatus{};  // no log yet
    return unreadable;
  }
  AuditChainReader reader;
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return unreadable;
    if (n == 0) break;
    reader.feed(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  reader.finish();
  return reader.status();
}

}  // namespace kiv
