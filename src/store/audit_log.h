// The audit log: one JSON record per line in ~/.kiv/audit.jsonl, each
// chained to the one before it by a BLAKE3 hash. Appending; reading and
// verifying the chain is audit_chain.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "store/audit_chain.h"
#include "store/audit_side.h"

namespace kiv {

struct AuditLog {
  std::filesystem::path path;
  std::string prev = "genesis";  // hash of the last record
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
// write) first, the side files of runs that could not wait for the lock are
// folded in next (audit_side.h), and a write that fails halfway is taken
// back. The lock is waited for (audit_lock_wait) at most: a holder that is
// stopped costs one wait per run, after which the run's records go to its
// side file, never into the log, until it takes the lock again. Best
// effort: never fails; the first record of the process that could not be
// written, and the first wait of a second or more, go to the failure
// reporter.
void append_audit_entry(AuditLog& log, std::string_view kind, std::string_view target,
                        std::string_view decision, std::string_view reason, std::string_view tier,
                        std::optional<int32_t> exit);

// The record as its line: compact JSON, keys in field order, a line feed.
std::string audit_record_line(const AuditEntry& entry);

// How long an append waits for the log's lock: 2 seconds. Tests shorten it
// with set_audit_lock_wait.
std::chrono::milliseconds audit_lock_wait();
void set_audit_lock_wait(std::chrono::milliseconds wait);

// What folding the side files left.
struct AuditFold {
  // The log's lock was taken (waited for as an append waits).
  bool locked = false;
  PendingAudit left;
};

// Folds the side files of the log at `path` into it under its lock, as
// `kiv audit verify` does before it checks the chain. Creates the log only
// when there is a side file to fold. Never fails.
AuditFold fold_pending_audit_records(const std::filesystem::path& path);

// Who is told, once per process, that a record could not be written (the
// log cannot be opened or locked, or a write failed: a full disk, a file
// size limit), with the log's path and the system's error; and, once per
// process too, that an append waited for the log's lock (or gave up
// waiting). Appending stays best effort; this only keeps the failure, or
// the pause, from passing without a word.
void set_audit_failure_reporter(std::function<void(const std::string& message)> report);

// Puts `report` in the place of who is told and gives back the one it
// replaces, keeping what this process was told already: output that is
// held back holds these messages with it, in their place.
std::function<void(const std::string& message)> exchange_audit_failure_reporter(
    std::function<void(const std::string& message)> report);

}  // namespace kiv
