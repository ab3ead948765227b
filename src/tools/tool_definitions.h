// The definitions of the seven built-in tools in chat-completions form.
#pragma once

#include <string>
#include <vector>

#include "base/json_fwd.h"

namespace kiv {

// The array of the seven tool definitions in chat-completions form, in the
// order read_file, edit, write, bash, grep, list_dir, todo_write.
json builtin_tool_definitions();

// {"properties": <properties>, "required": [<required>...], "type": "object"}.
json tool_parameters_schema(const json& properties, const std::vector<std::string>& required);

}  // namespace kiv
