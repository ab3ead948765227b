// What a tool call asks to do, as the permission policy sees it.
#pragma once

#include <string>
#include <string_view>

namespace kiv {

enum class ActionKind { read, edit, bash, mcp };

// "read", "edit", "bash" or "mcp".
std::string_view action_kind_name(ActionKind kind);

struct PermissionAction {
  std::string target;  // a path, a command line or "server:tool"
  ActionKind kind = ActionKind::read;
  std::string label;   // one line for display
  bool operator==(const PermissionAction&) const = default;
};

}  // namespace kiv
