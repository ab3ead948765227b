/*
 * Gives each ActionKind its lowercase name.
 */
#include "trust/permission_action.h"

namespace kiv {

std::string_view action_kind_name(ActionKind kind) {
  switch (kind) {
    case ActionKind::read: return "read";
    case ActionKind::edit: return "edit";
    case ActionKind::bash: return "bash";
    case ActionKind::mcp: return "mcp";
  }
  // A value outside the four enumerators falls through the switch and is named "read".
  return "read";
}

}  // namespace kiv
