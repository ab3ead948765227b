/*
 * Checks how the agent builds the function definitions it offers: the pinned texts of its own
 * skill, remember and task tools, the order in which built-in, own and MCP tools are joined, the
 * read-only list, and how MCP tools are chosen when there are more than a cap allows. The helpers
 * build MCP tools with a bare object schema, and agents with at most one skill, so each table row
 * changes only what it checks. query_words splits a query into words and mcp_tool_score weighs
 * each tool against them. choose_mcp_tools turns those scores into indices, and the tools at those
 * indices become the mcp__server__name entries that tool_definitions appends last.
 */
#include "agent/tool_defs.h"

#include <gtest/gtest.h>

#include "agent/agent.h"
#include "base/json.h"
#include "support/test_support.h"

namespace kiv {
namespace {

// Takes function.name from each definition in list order, so a comparison checks both which tools
// are offered and their order.
std::vector<std::string> names_of(const json& list) {
  std::vector<std::string> out;
  for (const auto& d : list) out.push_back(d["function"]["name"].get<std::string>());
  return out;
}

// Every tool shares the same schema {"type":"object"} through a pointer to const json; the last
// check in CompositionBySkillsAndSubagent expects that schema to appear unchanged as the
// definition's parameters.
McpTool tool(std::string server, std::string name, std::string description = "") {
  return {std::move(server), std::move(name), std::move(description),
          std::make_shared<const json>(json{{"type", "object"}})};
}

// One skill with placeholder fields is enough to make the skill tool appear. The default cap of 20
// is above the number of tools most callers pass, so no selection happens unless a test asks for
// it.
Agent make_agent(bool with_skill, std::vector<McpTool> tools, uint64_t cap = 20) {
  Agent a;
  if (with_skill) a.skills.push_back({"s", "d", "", {}, {}});
  a.mcp.tools = std::move(tools);
  a.mcp_max_active_tools = cap;
  return a;
}

TEST(OwnToolDefinitions, PinnedTexts) {
  // The golden file "agent/golden/tool-<name>.txt" holds the description,
  // a line "--- <param>", then the parameter's description.
  struct Row {
    json def;
    const char* name;
    const char* param;
  } rows[] = {
      {skill_tool_definition(), "skill", "name"},
      {remember_tool_definition(), "remember", "note"},
      {task_tool_definition(), "task", "description"},
  };
  // SCOPED_TRACE names the tool, so a failure reports which of the three rows it came from.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.def["type"], "function");
    const json& f = r.def["function"];
    EXPECT_EQ(f["name"], r.name);
    const json& p = f["parameters"];
    EXPECT_EQ(p["type"], "object");
    // Each own tool takes exactly one parameter, which is required and is a string.
    EXPECT_EQ(p["required"], json::array({r.param}));
    EXPECT_EQ(p["properties"][r.param]["type"], "string");
    // Joins the description, the separator line and the parameter's description, ending with a
    // newline, so that one golden file pins both texts byte for byte.
    std::string texts = f["description"].get<std::string>() + "\n--- " + r.param + "\n" +
                        p["properties"][r.param]["description"].get<std::string>() + "\n";
    EXPECT_EQ(texts, test::golden(std::string("agent/golden/tool-") + r.name + ".txt"));
  }
}

// Skills add "skill" before remember and task. A subagent (sub true) is not offered task. The
// seven built-ins always come first, and the single MCP tool comes last, as mcp__<server>__<name>.
TEST(ToolDefinitions, CompositionBySkillsAndSubagent) {
  const std::vector<std::string> builtin = {"read_file", "edit",     "write",     "bash",
                                            "grep",      "list_dir", "todo_write"};
  struct Row {
    bool skills;
    bool sub;
    std::vector<std::string> own;
  } rows[] = {
      {false, false, {"remember", "task"}},
      {true, false, {"skill", "remember", "task"}},
      {false, true, {"remember"}},
      {true, true, {"skill", "remember"}},
  };
  for (const auto& r : rows) {
    Agent a = make_agent(r.skills, {tool("gh", "issues", "list issues")});
    std::vector<std::string> want = builtin;
    want.insert(want.end(), r.own.begin(), r.own.end());
    want.push_back("mcp__gh__issues");
    // With one MCP tool and the default cap of 20, the tool is listed even though the query
    // "anything" matches nothing.
    json list = tool_definitions(a, r.sub, "anything");
    EXPECT_EQ(names_of(list), want) << r.skills << r.sub;
  }
  // An empty query still lists the tool, and its full definition carries the tool's description
  // and schema through unchanged.
  json last = tool_definitions(make_agent(false, {tool("gh", "issues", "list issues")}), false, "")
                  .back();
  EXPECT_EQ(last, json::parse(R"({"type":"function","function":{"name":"mcp__gh__issues",
      "description":"list issues","parameters":{"type":"object"}}})"));
}

// An argument of 0 leaves out skill; an argument of 3 appends skill after the three read-only
// tools.
TEST(ToolDefinitions, ReadOnlyList) {
  EXPECT_EQ(names_of(readonly_tool_definitions(0)),
            (std::vector<std::string>{"read_file", "grep", "list_dir"}));
  EXPECT_EQ(names_of(readonly_tool_definitions(3)),
            (std::vector<std::string>{"read_file", "grep", "list_dir", "skill"}));
}

// By these rows, text is lower-cased, and ASCII words shorter than two characters ("a", "X") are
// dropped while repeats are kept. Other letters form overlapping pairs that run across spaces and
// ASCII text, e.g. "查 文件" gives two pairs and "中a文" gives one. A lone letter gives no pair, and
// digits such as circled numbers count along with letters.
TEST(McpSelection, QueryWords) {
  const std::pair<const char*, std::vector<std::string>> rows[] = {
      {"查 文件", {"查文", "文件"}},
      {"查", {}},
      {"a b7 md X", {"b7", "md"}},
      {"Read README.md read", {"read", "readme", "md", "read"}},
      {"GitHub 的PR", {"github", "pr"}},  // one CJK letter: no pair
      {"中a文", {"中文"}},                       // pairs run across ASCII text
      {"Ärger über", {"rger", "ber", "äü"}},     // lower-cased before splitting
      {"①②", {"①②"}},                           // No counts as a digit
      {"खोज", {"खो", "ोज"}},                     // a vowel sign (Mc) is alphabetic
      {"Ⓐⓑ", {"ⓐⓑ"}},                           // so are circled letters (So)
      {"e\u0301\u0301", {}},                     // a mere combining accent is not
      {"—…", {}},
  };
  // The query is streamed on failure, so a broken row is easy to identify.
  for (const auto& [q, want] : rows) EXPECT_EQ(query_words(q), want) << q;
}

// The rows fit this rule: each query word adds 2 when it matches the server, plus 3 when it
// matches the tool name, or else 1 when only the description matches. For example,
// reader/read_file with "read" scores 2+3=5, while srv/read_file scores 3 because its description
// match is not added. Matching ignores case, and a repeated word counts again: "read read" scores
// 3+3=6.
TEST(McpSelection, Scores) {
  struct Row {
    McpTool t;
    const char* query;
    int64_t want;
  } rows[] = {
      {tool("srv", "read_file", "read a file"), "read", 3},  // name beats description
      {tool("reader", "read_file", "read a file"), "read", 5},
      {tool("reader", "open", "read a file"), "read", 3},
      {tool("srv", "read_file", ""), "read read", 6},
      {tool("github", "issues", ""), "GitHub", 2},
      {tool("srv", "LIST_Repos", "Lists"), "repos", 3},
      {tool("srv", "x", "y"), "nothing", 0},
  };
  for (const auto& r : rows)
    EXPECT_EQ(mcp_tool_score(r.t, query_words(r.query)), r.want) << r.query << " " << r.t.name;
}

// Tools tool0 to tool<n-1> on server srv with empty descriptions, so ordinary query words score
// nothing against them.
std::vector<McpTool> numbered_tools(size_t n) {
  std::vector<McpTool> tools;
  for (size_t i = 0; i < n; ++i) tools.push_back(tool("srv", "tool" + std::to_string(i)));
  return tools;
}

// Half-open range [from, to), e.g. range(0, 3) is {0, 1, 2}.
std::vector<size_t> range(size_t from, size_t to) {
  std::vector<size_t> out;
  for (size_t i = from; i < to; ++i) out.push_back(i);
  return out;
}

// Index 17 scores 3 for "weather" by name, or 1 for "forecast" by description. Index 25 scores 2
// for "GitHub" through its server, and index 5 scores 1 for "weather" in its description.
TEST(McpSelection, ChoiceTable) {
  std::vector<McpTool> thirty = numbered_tools(30);
  thirty[17] = tool("srv", "weather", "forecast");
  thirty[25] = tool("github", "issues", "");
  thirty[5] = tool("srv", "x", "the weather today");

  // For "forecast" under cap 20, only index 17 scores, so it comes first. The other 19 places go
  // to unmatched tools in position order: 0..19 without 17.
  std::vector<size_t> one_match = {17};
  // range(0, 20) with index 17 erased leaves 19 indices, which with 17 in front fill the cap of
  // 20.
  auto first19 = range(0, 20);
  first19.erase(first19.begin() + 17);
  one_match.insert(one_match.end(), first19.begin(), first19.end());

  struct Row {
    const char* label;
    std::vector<McpTool> tools;
    uint64_t cap;
    const char* query;
    std::vector<size_t> want;
  } rows[] = {
      {"at the cap", numbered_tools(20), 20, "anything", range(0, 20)},
      {"no cap", numbered_tools(100), 0, "tool5", range(0, 100)},
      {"no query", numbered_tools(30), 20, "", range(0, 30)},
      {"no word matches", numbered_tools(30), 20, "zebra 斑马", range(0, 30)},
      {"one match first", thirty, 20, "forecast", one_match},
      {"higher score first, ties by position", thirty, 3, "weather GitHub", {17, 25, 5}},
  };
  // By the rows, a cap of 0 keeps all 100 tools, and so does an empty query or one no tool
  // matches, even above the cap. Otherwise tools are ordered by score (3, 2, 1 gives 17, 25, 5)
  // and cut at the cap.
  for (const auto& r : rows)
    EXPECT_EQ(choose_mcp_tools(r.tools, r.cap, r.query), r.want) << r.label;

  // With cap 2 and a query in capitals, the two highest scorers, weather (3) and the github tool
  // (2), end the subagent's list in score order, and index 5 is cut.
  Agent a = make_agent(false, thirty, 2);
  std::vector<std::string> names = names_of(tool_definitions(a, true, "GITHUB weather"));
  EXPECT_EQ(std::vector<std::string>(names.end() - 2, names.end()),
            (std::vector<std::string>{"mcp__srv__weather", "mcp__github__issues"}));
}

}  // namespace
}  // namespace kiv
