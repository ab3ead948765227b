// Reading the audit log's records and verifying their hash chain: the
// record, its hash input, the reader of one line and the chain check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/fd.h"

namespace kiv {

struct AuditEntry {
  uint8_t v = 1;  // 0 for a legacy record without the field
  uint64_t ts = 0;
  std::string cwd;
  std::string kind;
  std::string target;
  std::string decision;
  std::string reason;
  std::string tier;
  std::optional<int32_t> exit;
  std::string prev;
  std::string hash;
};

// The result of verifying the chain.
struct ChainStatus {
  bool intact = true;
  // Intact: every record; broken: the records before the first bad one,
  // which is therefore also the 0-based position of that record.
  uint64_t records = 0;
  // The file exists but could not be read (broken, with 0 records).
  bool unreadable = false;
  // 1-based number of the first bad record (broken only).
  uint64_t broken_number() const { return records + 1; }
};

// No record comes near this; a longer line is no record and is not held.
inline constexpr size_t kMaxAuditRecordBytes = 1 << 20;

// Whether a line of the log is empty or white space only (ignored by
// every reader).
bool is_blank_audit_line(std::string_view line);

// The hash of the record on `line`; "genesis" when there is no line or it
// is not one valid record in UTF-8.
std::string audit_head_of(const std::optional<std::string>& line);

// The last non-blank line of the open log, read backwards from its end so
// that it costs the same for a log of any length. Nothing when the file is
// not a regular file, cannot be read, holds only blank lines or ends in a
// line longer than any record.
std::optional<std::string> last_nonblank_audit_line(int fd);

// The text the record's hash covers, in the form its `v` selects.
std::string audit_hash_input(const AuditEntry& entry);

// Lower-case hex BLAKE3 of the hash input.
std::string audit_entry_hash(const AuditEntry& entry);

// Reads one line. Throws Error when it is not exactly one valid record.
AuditEntry parse_audit_entry(std::string_view line);

// Checks a log's chain from pieces of its text handed in order, holding
// no more than one line at a time.
class AuditChainReader {
 public:
  void feed(std::string_view piece);
  // Takes the text after the last line feed; call once, after the last piece.
  void finish();
  const ChainStatus& status() const { return status_; }
  // The hash of the record on the last non-blank line; "genesis" when there
  // is no such line, it is not a record, or the text is not all UTF-8.
  std::string head_hash() const;

 private:
  void take_line(std::string_view line, bool ended);
  void take_overlong_line();
  std::string carry_;
  bool carry_overlong_ = false;
  ChainStatus status_;
  bool broken_ = false;
  std::string prev_ = "genesis";
  bool all_utf8_ = true;
  std::string last_line_;
  bool last_overlong_ = false;
  AuditEntry entry_;  // the record being checked; its texts' storage is reused
};

// Checks the whole chain, reading the file in pieces. A missing file is
// intact with 0 records; a file that cannot be read (or is no regular file)
// is broken and `unreadable`; a line that is not UTF-8 is a bad record.
// Never fails.
ChainStatus verify_audit_chain(const std::filesystem::path& path);

// Opens the log for reading without waiting on a pipe or a device: the
// descriptor of a regular file, or an empty owner with errno set (EINVAL for
// a file of another kind).
UniqueFd open_audit_log_for_reading(const std::filesystem::path& path);

}  // namespace kiv
