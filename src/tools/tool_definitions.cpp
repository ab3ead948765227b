/*
 * Builds the JSON list of tool definitions sent to the model. Each tool becomes {"type":
 * "function", "function": {description, name, parameters}}, and its parameters are an object
 * schema that tool_parameters_schema assembles from a property map and the required names. The two
 * prop forms and tool only assemble JSON. builtin_tool_definitions calls them in a fixed order and
 * returns a new array on each call.
 */
#include "tools/tool_definitions.h"

#include "base/json.h"

namespace kiv {

namespace {

// A property schema holding only its JSON type: prop("integer") gives {"type": "integer"}.
json prop(const char* type) { return json{{"type", type}}; }

json prop(const char* type, const char* description) {
  return json{{"description", description}, {"type", type}};
}

json tool(const char* name, const char* description, json parameters) {
  return json{{"function", json{{"description", description}, {"name", name}, {"parameters", std::move(parameters)}}},
              {"type", "function"}};
}

}  // namespace

// Copies the required names into a JSON array in the order given. An empty list gives "required":
// [], which list_dir uses so that its path may be left out.
json tool_parameters_schema(const json& properties, const std::vector<std::string>& required) {
  json names = json::array();
  for (const auto& r : required) names.push_back(r);
  return json{{"properties", properties}, {"required", std::move(names)}, {"type", "object"}};
}

json builtin_tool_definitions() {
  json tools = json::array();
  tools.push_back(tool("read_file",
                       "读取文本文件,带行号返回。大文件可用 offset(起始行,0基)/limit(行数)分段读。",
                       tool_parameters_schema({{"path", prop("string", "文件路径,相对项目根或绝对路径")},
                                               {"offset", prop("integer")},
                                               {"limit", prop("integer")}},
                                              {"path"})));
  tools.push_back(tool("edit",
                       "精确字符串替换编辑文件。old_string 必须与文件内容逐字符一致且唯一;不唯一时给更多上下文或设 "
                       "replace_all。",
                       tool_parameters_schema({{"path", prop("string")},
                                               {"old_string", prop("string")},
                                               {"new_string", prop("string")},
                                               {"replace_all", prop("boolean")}},
                                              {"path", "old_string", "new_string"})));
  tools.push_back(tool("write", "创建新文件或整体覆盖已有文件。已有文件做局部修改时应优先用 edit。",
                       tool_parameters_schema({{"path", prop("string")}, {"content", prop("string")}},
                                              {"path", "content"})));
  tools.push_back(tool("bash", "在项目目录执行 shell 命令,返回 stdout/stderr。敏感命令会先请求用户批准。",
                       tool_parameters_schema({{"command", prop("string")},
                                               {"timeout_secs", prop("integer", "超时秒数,默认120")}},
                                              {"command"})));
  tools.push_back(tool("grep", "按正则在文件中搜索,返回 文件:行号:内容。",
                       tool_parameters_schema({{"pattern", prop("string")}, {"path", prop("string")}},
                                              {"pattern"})));
  tools.push_back(tool("list_dir", "列出目录内容,目录名以 / 结尾。",
                       tool_parameters_schema({{"path", prop("string")}}, {})));
  json item = tool_parameters_schema({{"text", prop("string")}, {"done", prop("boolean")}}, {"text"});
  tools.push_back(tool("todo_write", "维护本次任务的待办列表(整表替换)。多步任务应先列计划,完成一项勾掉一项。",
                       tool_parameters_schema({{"items", json{{"items", std::move(item)}, {"type", "array"}}}},
                                              {"items"})));
  return tools;
}

}  // namespace kiv
