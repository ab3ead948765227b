// The audit log: one JSON record per line in ~/.kiv/audit.jsonl, each
// chained to the one before it by a BLAKE3 hash.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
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

struct AuditLog {
  std::filesystem::path path;
  std::string prev = "genesis";  // hash of the last record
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

// "~/.kiv/audit.jsonl", or ".kiv/audit.jsonl" without a home directory.
std::filesystem::path audit_log_path();

// The log with the hash of its last record as head ("genesis" when the log
// is missing or empty, or its last record is not UTF-8 or unreadable). Only
// the end of the file is read, so opening stays cheap however long the log
// grows. Never fails.
AuditLog open_audit_log();
AuditLog open_audit_log(const std::filesystem::path& path);

// The target as a record keeps it: valid UTF-8, cut at a character
// boundary to at most 300 bytes. Also what a refusal line quotes.
std::string audit_target(std::string_view target);

// Appends one record and advances the head. The file is locked for the
// append, and the record links to the last record the file holds then (so
// processes appending at once keep one chain). A last line without a line
// feed is ended when it is a whole record and cut off otherwise (a torn
// write) first, and a write that fails halfway is taken back. The lock is
// waited for 2 seconds at most: a holder that is stopped costs one wait per
// run, after which records are appended without the lock (nothing is cut
// then) until it is free again. Best effort: never fails; the first record
// of the process that could not be written, and the first wait of a second
// or more, go to the failure reporter.
void append_audit_entry(AuditLog& log, std::string_view kind, std::string_view target,
                        std::string_view decision, std::string_view reason, std::string_view tier,
                        std::optional<int32_t> exit);

// Who is told, once per process, that a record could not be written (the
// log cannot be opened or locked, or a write failed: a full disk, a file
// size limit), with the log's path and the system's error; and, once per
// process too, that an append waited for the log's lock (or gave up
// waiting). Appending stays best effort; this only keeps the failure, or
// the pause, from passing without a word.
void set_audit_failure_reporter(std::function<void(const std::string& message)> report);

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
