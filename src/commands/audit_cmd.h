// "kiv audit": the audit log's list, verification and export.
#pragma once

#include <optional>

#include "commands/actions.h"

namespace kiv {

// An absent action lists the last 20 records. Returns the exit status: 1
// when `verify` finds the log unreadable or its chain broken.
int cmd_audit(const std::optional<actions::AuditAction>& action);

}  // namespace kiv
