// The audit log: one JSON record per line in ~/.kiv/audit.jsonl, each
// chained to the one before it by a BLAKE3 hash. Appending; reading and
// verifying the chain is audit_chain.h.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "store/audit_chain.h"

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

// Puts `report` in the place of who is told and gives back the one it
// replaces, keeping what this process was told already: output that is
// held back holds these messages with it, in their place.
std::function<void(const std::string& message)> exchange_audit_failure_reporter(
    std::function<void(const std::string& message)> report);

}  // namespace kiv
