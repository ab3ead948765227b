// The typed calls of the seven built-in tools, parsed from the model's
// arguments, and the permission action of a call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/chat.h"
#include "base/json_fwd.h"
#include "trust/permission_action.h"

namespace kiv {

struct ReadFileCall {
  std::string path;
  std::optional<std::uint64_t> offset;
  std::optional<std::uint64_t> limit;
  bool operator==(const ReadFileCall&) const = default;
};
struct EditCall {
  std::string path;
  std::string old_string;
  std::string new_string;
  bool replace_all = false;
  bool operator==(const EditCall&) const = default;
};
struct WriteCall {
  std::string path;
  std::string content;
  bool operator==(const WriteCall&) const = default;
};
struct BashCall {
  std::string command;
  std::optional<std::uint64_t> timeout_secs;
  bool operator==(const BashCall&) const = default;
};
struct GrepCall {
  std::string pattern;
  std::optional<std::string> path;
  bool operator==(const GrepCall&) const = default;
};
struct ListDirCall {
  std::string path = ".";
  bool operator==(const ListDirCall&) const = default;
};
struct TodoWriteCall {
  std::vector<TodoItem> items;
  bool operator==(const TodoWriteCall&) const = default;
};

using BuiltinToolCall =
    std::variant<ReadFileCall, EditCall, WriteCall, BashCall, GrepCall, ListDirCall, TodoWriteCall>;

// Parses a call of a built-in tool from its name and argument text. Throws
// Error whose message is the text for the model: "参数不是合法 JSON: {}",
// "未知工具 {}", "缺少参数 {}" or "items 解析失败: {}".
BuiltinToolCall parse_tool_call(std::string_view name, std::string_view arguments);

// The text under `key` of an argument object, or Error "缺少参数 {key}".
std::string required_string_arg(const json& args, std::string_view key);
// The "path" argument when it is a JSON text.
std::optional<std::string> optional_path_arg(const json& args);

// What the call asks to do, for the permission policy, the audit log and the
// approval prompt. Paths and commands are copied as the model sent them.
PermissionAction tool_call_action(const BuiltinToolCall& call);

}  // namespace kiv
