#include "agent/tool_defs.h"

#include <utf8proc.h>

#include <algorithm>

#include "agent/agent.h"
#include "base/utf8.h"
#include "tools/builtin_tools.h"

namespace kiv {

namespace {

json own_tool(std::string_view name, std::string_view description, std::string_view param,
              std::string_view param_description) {
  json properties = json::object();
  properties[std::string(param)] = {{"type", "string"}, {"description", param_description}};
  return {{"type", "function"},
          {"function",
           {{"name", name},
            {"description", description},
            {"parameters", tool_parameters_schema(properties, {std::string(param)})}}}};
}

bool is_ascii_alnum(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Letters (every L category) and numbers (Nd, Nl, No).
bool is_letter_or_digit(char32_t c) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

}  // namespace

json skill_tool_definition() {
  return own_tool("skill",
                  "加载一个已声明技能的完整说明。当任务与 <skills> "
                  "中某技能相关时,先调用它拿到方法再执行。",
                  "name", "技能名");
}

json remember_tool_definition() {
  return own_tool("remember",
                  "把一条【跨会话仍有用】的耐久要点写入项目记忆 "
                  "KIV.md(下次启动自动预载)。适合:构建/测试/运行命令、关键路径与约定、"
                  "踩过的坑与规避法。只记稳定事实,不记本次对话的临时步骤。",
                  "note", "一句话要点,简洁可复用");
}

json task_tool_definition() {
  return own_tool("task",
                  "把一个独立、可自洽完成的子任务交给子 agent "
                  "处理(拥有独立上下文,共享同样的权限约束)。适合探索性检索、可并行拆分的子问题。"
                  "description 要完整自包含。",
                  "description", "子任务的完整描述,子 agent 看不到主对话上下文");
}

std::vector<std::string> query_words(std::string_view query) {
  std::string lower = utf8::to_lower(query);
  std::vector<std::string> words;
  std::string run;
  std::vector<std::string> wide;  // the non-ASCII letters and digits, in order
  auto end_run = [&] {
    if (run.size() >= 2) words.push_back(run);
    run.clear();
  };
  size_t pos = 0;
  while (pos < lower.size()) {
    size_t start = pos;
    char32_t c = utf8::decode(lower, pos);
    if (is_ascii_alnum(c)) {
      run += static_cast<char>(c);
      continue;
    }
    end_run();
    if (c >= 0x80 && is_letter_or_digit(c)) wide.emplace_back(lower.substr(start, pos - start));
  }
  end_run();
  for (size_t i = 1; i < wide.size(); ++i) words.push_back(wide[i - 1] + wide[i]);
  return words;
}

int64_t mcp_tool_score(const McpTool& tool, const std::vector<std::string>& words) {
  std::string name = utf8::to_lower(tool.name);
  std::string description = utf8::to_lower(tool.description);
  std::string server = utf8::to_lower(tool.server);
  int64_t score = 0;
  for (const std::string& w : words) {
    if (name.find(w) != std::string::npos)
      score += 3;
    else if (description.find(w) != std::string::npos)
      score += 1;
    if (server.find(w) != std::string::npos) score += 2;
  }
  return score;
}

std::vector<size_t> choose_mcp_tools(const std::vector<McpTool>& tools, uint64_t cap,
                                     std::string_view query) {
  std::vector<size_t> order(tools.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  if (query.empty() || cap == 0 || tools.size() <= cap) return order;
  std::vector<std::string> words = query_words(query);
  std::vector<int64_t> scores(tools.size());
  for (size_t i = 0; i < tools.size(); ++i) scores[i] = mcp_tool_score(tools[i], words);
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return scores[a] > scores[b]; });
  if (scores[order.front()] == 0) {
    std::sort(order.begin(), order.end());
    return order;
  }
  order.resize(static_cast<size_t>(cap));
  return order;
}

json tool_definitions(const Agent& agent, bool is_subagent, std::string_view query) {
  json list = builtin_tool_definitions();
  if (!agent.skills.empty()) list.push_back(skill_tool_definition());
  list.push_back(remember_tool_definition());
  if (!is_subagent) list.push_back(task_tool_definition());
  const std::vector<McpTool>& tools = agent.mcp.tools;
  for (size_t i : choose_mcp_tools(tools, agent.mcp_max_active_tools, query)) {
    const McpTool& t = tools[i];
    list.push_back({{"type", "function"},
                    {"function",
                     {{"name", t.full_name()},
                      {"description", t.description},
                      {"parameters", t.input_schema}}}});
  }
  return list;
}

json readonly_tool_definitions(size_t skill_count) {
  json list = json::array();
  for (const json& def : builtin_tool_definitions()) {
    const std::string& name = def["function"]["name"].get_ref<const std::string&>();
    if (name == "read_file" || name == "grep" || name == "list_dir") list.push_back(def);
  }
  if (skill_count != 0) list.push_back(skill_tool_definition());
  return list;
}

}  // namespace kiv
