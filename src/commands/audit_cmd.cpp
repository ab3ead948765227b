#include "commands/audit_cmd.h"

#include "commands/not_built.h"

namespace kiv {

void cmd_audit(const std::optional<actions::AuditAction>&) { not_built(); }

}  // namespace kiv
