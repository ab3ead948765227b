// Side files of the audit log. A record that could not wait for the log's
// lock (its holder is stopped) never goes into the log unlocked: it goes to
// a side file of its run beside the log, "<log>.pending-<pid>-<random>",
// mode 0600, whose records are chained among themselves from "genesis". The
// next append that holds the log's lock, or `kiv audit verify`, folds the
// side files into the log: their records, in their order and with their
// contents, are chained on to the log's head, and the side file goes.
//
// A fold that is cut short (a crash, a kill) neither loses nor repeats a
// record: before it writes to the log it notes in the side file where it
// starts (the log's size and head, and how many records were folded
// before), and the log is synced before the side file goes. The next fold
// finds what of it reached the log (the chained hashes are known from the
// note) and folds only the rest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "store/audit_chain.h"

namespace kiv {

// What side files hold that is not in the log.
struct PendingAudit {
  uint64_t files = 0;
  uint64_t records = 0;
  // Side files that do not read as a chain of their own (changed, or not
  // kiv's): never folded, left for the user to look at.
  uint64_t broken = 0;
};

// Largest side file written or read.
inline constexpr uint64_t kMaxAuditSideBytes = uint64_t{4} << 20;

// Whether `name` is a side file's name of the log named `log_name`.
bool is_audit_side_name(std::string_view log_name, std::string_view name);

// Appends `entry` (its `prev` and `hash` set here) to this process's side
// file of the log at `log_path`, creating it when there is none (or it was
// folded meanwhile). Returns 0, or the system's error when it could not be
// written (nothing of it is left then).
int append_audit_side_entry(const std::filesystem::path& log_path, AuditEntry& entry);

// Folds every side file of the log that can be folded now. The caller holds
// the lock of the log, open for appending on `log_fd`, whose last line ends
// in a line feed. A side file its writer is appending to at the moment is
// left for a later fold. Returns what is left. Never fails.
PendingAudit fold_audit_side_files(int log_fd, const std::filesystem::path& log_path);

// What the side files of the log hold, without folding them.
PendingAudit pending_audit_side_files(const std::filesystem::path& log_path);

// For tests: called after each folded record is written to the log
// (`synced` false), and once more when the log was synced, before the side
// file goes (`synced` true), with the number of records written.
void set_audit_fold_hook(std::function<void(size_t written, bool synced)> hook);

}  // namespace kiv
