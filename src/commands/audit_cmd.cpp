#include "commands/audit_cmd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/escape.h"
#include "base/io.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/utf8.h"
#include "commands/local_time.h"
#include "commands/named_output.h"
#include "commands/page_io.h"
#include "store/audit_log.h"

namespace kiv {

namespace fs = std::filesystem;

namespace {

// The tail of the log for the list: the number of lines that count and
// the last `last` of them. Read in pieces, so that a long log costs neither
// its size in memory nor the pages of one big buffer.
struct LogTail {
  uint64_t total = 0;
  std::deque<std::string> lines;
};

// Nothing when the log cannot be read or is not UTF-8.
std::optional<LogTail> read_log_tail(const fs::path& path, uint64_t last) {
  UniqueFd log_fd = open_audit_log_for_reading(path);
  const int fd = log_fd.get();
  if (fd < 0) return std::nullopt;
  LogTail tail;
  bool valid = true;
  auto take = [&](std::string_view line) {
    // A line end never falls inside a character, so the text is UTF-8
    // exactly when each of its lines is.
    if (!utf8::is_valid(line)) {
      valid = false;
      return;
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (utf8::trim(line).empty()) return;
    ++tail.total;
    if (last == 0) return;
    if (tail.lines.size() == last) tail.lines.pop_front();
    tail.lines.emplace_back(line);
  };
  std::string carry;
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    std::string_view chunk(buf.data(), static_cast<size_t>(n));
    for (;;) {
      size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        carry.append(chunk);
        break;
      }
      if (carry.empty()) {
        take(chunk.substr(0, nl));
      } else {
        carry.append(chunk.substr(0, nl));
        take(carry);
        carry.clear();
      }
      chunk.remove_prefix(nl + 1);
    }
    if (!valid) return std::nullopt;
  }
  if (!carry.empty()) take(carry);
  if (!valid) return std::nullopt;
  return tail;
}

void list_records(uint64_t last) {
  std::optional<LogTail> tail = read_log_tail(audit_log_path(), last);
  if (!tail) {
    put(stdout, "(暂无审计记录)\n");
    return;
  }
  uint64_t total = tail->total;
  uint64_t shown = std::min(last, total);
  std::string page;
  for (const std::string& line : tail->lines) {
    AuditEntry e;
    try {
      e = parse_audit_entry(line);
    } catch (const std::exception&) {
      continue;
    }
    std::string_view colour = "\x1b[33m", mark = "?";
    if (e.decision == "deny" || e.decision == "rejected") {
      colour = "\x1b[31m";
      mark = "✗";
    } else if (e.decision == "allow") {
      colour = "\x1b[32m";
      mark = "✓";
    }
    page += colour;
    page += mark;
    page += ' ';
    page += pad_right(escape_control_chars(e.decision), 8);
    page += "\x1b[0m ";
    page += format_local_time(e.ts);
    page += "  \x1b[2m";
    page += escape_control_chars(e.kind);
    page += "  ";
    page += escape_control_chars(e.target);
    page += "\x1b[0m\n";
  }
  page += "\n共 " + std::to_string(total) + " 条,显示最近 " + std::to_string(shown) +
          "。`kiv audit verify` 校验完整性。\n";
  put(stdout, page);
}

// What the side files of runs that could not wait for the log's lock still
// hold after the fold; whether one of them is broken.
bool report_pending(const AuditFold& fold) {
  const PendingAudit& left = fold.left;
  if (left.files > left.broken) {
    put(stdout, "⚠ 另有 " + std::to_string(left.records) + " 条记录暂存在 " +
                    std::to_string(left.files - left.broken) + " 个旁文件中,尚未并入审计链(" +
                    (fold.locked ? "其写入进程仍在写" : "审计日志被另一个进程锁住") + "),稍后再校验。\n");
  }
  if (left.broken > 0) {
    put(stdout, "✗ " + std::to_string(left.broken) + " 个旁文件不是完整的记录链(被改动或损坏),未并入审计链。\n");
  }
  return left.broken > 0;
}

int verify_records() {
  fs::path log = audit_log_path();
  // Records that waited beside the log join it first, under its lock.
  const AuditFold fold = fold_pending_audit_records(log);
  ChainStatus status = verify_audit_chain(log);
  if (status.unreadable) {
    put(stdout, "✗ 审计日志无法读取(" + escape_control_chars(log.string()) + "),无法校验。\n");
    report_pending(fold);
    std::fflush(stdout);
    return 1;
  }
  if (status.intact) {
    put(stdout, "✓ 审计链完整:" + std::to_string(status.records) + " 条记录,哈希链逐条验证通过。\n");
    if (!report_pending(fold)) return 0;
    std::fflush(stdout);
    return 1;
  }
  put(stdout, "✗ 审计链在第 " + std::to_string(status.broken_number()) +
                  " 条断链——该条或其之前的记录被篡改/损坏。\n");
  report_pending(fold);
  std::fflush(stdout);
  return 1;
}

// Whether `path` names the file `st` describes after following links (a
// hard link too).
bool is_same_file(const fs::path& path, const struct stat& st) {
  struct stat other {};
  if (::stat(path.c_str(), &other) != 0) return false;
  return other.st_dev == st.st_dev && other.st_ino == st.st_ino;
}

std::string manifest_text(const ChainStatus& status, const std::string& head) {
  json manifest = json::object();
  manifest["algorithm"] = "blake3";
  manifest["breach_line"] = status.intact ? json(nullptr) : json(status.broken_number());
  manifest["encoding"] = "字段以 '|' 连接后取 blake3 十六进制;链首 prev=\"genesis\"";
  manifest["entries"] = status.records;
  manifest["formulas"] = {{"v0", "blake3(ts|cwd|kind|target|decision|reason|prev)"},
                          {"v1", "blake3(v{v}|ts|cwd|kind|target|decision|reason|tier|exit|prev);exit 为 None 时置空串"}};
  manifest["head_hash"] = head;
  manifest["intact"] = status.intact;
  manifest["note"] = "每条记录按其自身 v 字段(缺省 0)选公式重算,逐条比对 hash 且 prev 链接到上一条 hash。";
  manifest["tool"] = "kiv audit export --verifiable";
  return manifest.dump(2, ' ', false, json::error_handler_t::replace);
}

void export_records(const actions::AuditExport& action) {
  fs::path log = audit_log_path();
  fs::path target(action.path);
  std::string manifest_path = action.path + ".manifest.json";
  UniqueFd log_fd = open_audit_log_for_reading(log);
  const int fd = log_fd.get();
  if (fd < 0) throw Error::from_errno(errno).context("审计日志无法读取(" + escape_control_chars(log.string()) + ")");
  struct stat log_st {};
  if (::fstat(fd, &log_st) != 0) throw Error::from_errno(errno);
  // Neither file written may be the log itself: refused before anything is
  // written.
  if (is_same_file(target, log_st)) {
    throw Error("导出目标就是审计日志本身(" + escape_control_chars(action.path) + "),拒绝导出");
  }
  if (action.verifiable && is_same_file(manifest_path, log_st)) {
    throw Error("导出目标就是审计日志本身(" + escape_control_chars(manifest_path) + "),拒绝导出");
  }
  // The manifest is written beside the copy: that needs the copy to be a
  // file, not a stream or a device (whose folder is no place for it).
  if (struct stat st {}; action.verifiable && ::stat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    throw Error("--verifiable 只能导出到普通文件或新路径,「" + escape_control_chars(action.path) + "」不是,拒绝导出");
  }
  // One pass over the log: the copy, its counts and its head hash all
  // describe the same bytes, even while another kiv appends. The copy keeps
  // the log's permissions.
  AuditChainReader reader;
  // The copy may go to the terminal's own stream (`/dev/stdout`): what was
  // printed before comes first.
  std::fflush(stdout);
  write_named_output(
      target,
      [&](int out) {
        std::vector<char> buf(1 << 16);
        for (;;) {
          ssize_t n = ::read(fd, buf.data(), buf.size());
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) return errno;
          if (n == 0) return 0;
          std::string_view piece(buf.data(), static_cast<size_t>(n));
          reader.feed(piece);
          if (int err = write_all(out, piece)) return err;
        }
      },
      log_st.st_mode & 07777);
  reader.finish();
  const ChainStatus& status = reader.status();
  std::string shown_path = escape_control_chars(action.path);
  put(stdout, "已导出 " + std::to_string(status.records) + " 条审计记录到 " + shown_path + "(JSONL,含哈希链)。\n");
  if (!status.intact) {
    put(stdout, "⚠ 注意:该链在第 " + std::to_string(status.broken_number()) + " 条存在断链,导出文件保留了断链证据。\n");
  }
  if (!action.verifiable) return;
  std::string head = reader.head_hash();
  unsigned mode = 0666 & ~current_umask();
  std::fflush(stdout);
  std::string manifest = manifest_text(status, head);
  write_named_output(fs::path(manifest_path), [&](int out) { return write_all(out, manifest); }, mode);
  std::string head_shown = escape_control_chars(utf8::take_chars(utf8::lossy(head), 12));
  put(stdout, "已写出校验清单 " + escape_control_chars(manifest_path) + "(头哈希 " + head_shown + "… · " +
                  std::to_string(status.records) + " 条 · v0/v1 公式)。\n");
}

}  // namespace

int cmd_audit(const std::optional<actions::AuditAction>& action) {
  if (!action) {
    list_records(20);
    return 0;
  }
  if (const auto* list = std::get_if<actions::AuditList>(&*action)) {
    list_records(list->last);
  } else if (std::holds_alternative<actions::AuditVerify>(*action)) {
    return verify_records();
  } else if (const auto* exp = std::get_if<actions::AuditExport>(&*action)) {
    export_records(*exp);
  }
  return 0;
}

}  // namespace kiv
