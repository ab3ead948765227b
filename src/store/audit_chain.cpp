#include "store/audit_chain.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>
#include <set>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "base/json.h"
#include "base/utf8.h"
#include "blake3.h"

namespace kiv {

namespace {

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

bool is_blank_audit_line(std::string_view line) { return utf8::trim(line).empty(); }

std::optional<std::string> last_nonblank_audit_line(int fd) {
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
      if (!is_blank_audit_line(line)) return std::string(line);
      if (nl == std::string_view::npos) return std::nullopt;
      line_end = start + static_cast<off_t>(nl);
      continue;
    }
    // A line longer than any record is none, and is not held.
    if (line_end - start > static_cast<off_t>(kMaxAuditRecordBytes)) return std::nullopt;
    // The line reaches further back: read as much again as is held (at
    // least one block), so a long line costs linear time.
    off_t n = std::min(start, std::max(kFirstRead, size - start));
    std::string more(static_cast<size_t>(n), '\0');
    if (read_at(fd, more.data(), more.size(), start - n) != static_cast<ssize_t>(more.size())) return std::nullopt;
    more += buf;
    buf = std::move(more);
    start -= n;
  }
}


std::string audit_head_of(const std::optional<std::string>& line) {
  try {
    if (line && utf8::is_valid(*line)) return parse_audit_entry(*line).hash;
  } catch (const std::exception&) {
  }
  return "genesis";
}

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
  if (valid && is_blank_audit_line(line)) return;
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
      if (carry_.size() + part.size() > kMaxAuditRecordBytes) {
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
  return audit_head_of(last_line_);
}

UniqueFd open_audit_log_for_reading(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return fd;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    fd.reset();
    errno = EINVAL;
  }
  return fd;
}

ChainStatus verify_audit_chain(const std::filesystem::path& path) {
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
