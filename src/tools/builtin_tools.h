// The seven built-in tools the model may call: their definitions, the typed
// calls parsed from the model's arguments, the permission action of a call and
// its execution in the project directory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/chat.h"
#include "base/json.h"
#include "tools/permission_action.h"
#include "tools/shell.h"

namespace kiv {

// The largest file `edit` reads and writes again.
inline constexpr size_t kMaxEditBytes = size_t{64} << 20;

// The array of the seven tool definitions in chat-completions form, in the
// order read_file, edit, write, bash, grep, list_dir, todo_write.
json builtin_tool_definitions();

// {"properties": <properties>, "required": [<required>...], "type": "object"}.
json tool_parameters_schema(const json& properties, const std::vector<std::string>& required);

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

// Runs an allowed call in `project_dir` and returns the text for the model:
// the output (capped by truncate_tool_output) or "错误: " and the error chain.
// todo_write replaces `todos`; nothing else touches it.
// With Containment::read_only the call may only do what the policy let it
// do without asking: read_file, list_dir, edit and write open their path
// beneath the project (a path leading out through a link or ".." fails at
// the open), and grep's program runs contained.
std::string execute_builtin_tool(BuiltinToolCall call, const std::filesystem::path& project_dir,
                                 std::vector<TodoItem>& todos, Containment how = Containment::none);

// Whether the path of a read_file, list_dir, edit or write call leads out of
// `project_dir` when opened beneath it (a link or ".." on the way); false for
// the other calls, for paths that lead nowhere yet, and where the system
// cannot open beneath a folder.
bool path_leads_out(const BuiltinToolCall& call, const std::filesystem::path& project_dir);

// "{n}. [x] text" lines joined by line feeds; "(待办为空)" for an empty list.
std::string render_todo_list(const std::vector<TodoItem>& items);

// The search program of the grep tool.
enum class SearchProgram { rg, grep };
// rg when it is on PATH (looked up anew each time), else grep.
SearchProgram choose_search_program();
// The grep tool with a given program: runs it in `project_dir` on `path`
// ("." when absent) and returns the trimmed, line-limited result or
// "(无匹配)". Throws Error when the program cannot be started.
std::string search_with(SearchProgram program, std::string_view pattern,
                        const std::optional<std::string>& path,
                        const std::filesystem::path& project_dir,
                        Containment how = Containment::none);

// Entry names of a directory, directories marked with a trailing "/",
// unsorted. Throws Error when the directory cannot be opened.
std::vector<std::string> list_dir_entries(const std::filesystem::path& dir);

// The first 200 lines of `text`, with "\n……(仅显示前 200 行)" when it had more.
std::string limit_output_lines(std::string_view text);

}  // namespace kiv
