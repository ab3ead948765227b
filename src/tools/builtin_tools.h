// The execution of the seven built-in tools in the project directory. Their
// definitions are in tools/tool_definitions.h, the typed calls parsed from the
// model's arguments in tools/tool_call.h.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/chat.h"
#include "tools/shell.h"
#include "tools/tool_call.h"

namespace kiv {

// The largest file `edit` reads and writes again.
inline constexpr size_t kMaxEditBytes = size_t{64} << 20;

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
