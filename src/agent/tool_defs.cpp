/*
 * Assembles the JSON tool list for one agent run: built-in tools first, then the agent's own
 * single-parameter tools, then the connected MCP tools. When more MCP tools are connected than the
 * agent's cap, the task text is split into words by query_words, each tool is rated by
 * mcp_tool_score, and choose_mcp_tools keeps the best-rated ones. Deciding which non-ASCII
 * characters count as word characters rests on utf8proc's general categories plus a sorted table
 * of extra code ranges searched by binary search.
 */
#include "agent/tool_defs.h"

#include <utf8proc.h>

#include <algorithm>
#include <iterator>

#include "agent/agent.h"
#include "base/json.h"
#include "base/utf8.h"
#include "tools/builtin_tools.h"
#include "tools/tool_definitions.h"

namespace kiv {

namespace {

// Every own tool has exactly one string parameter; its name is both the single property and the
// single entry of the list handed to tool_parameters_schema with it.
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

// Only these 62 characters build ASCII word runs in query_words; every other character, including
// non-ASCII letters, ends such a run.
bool is_ascii_alnum(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Characters with the Unicode Alphabetic property that are no letters by
// their general category (mostly combining vowel signs of Indic and other
// scripts, and circled or squared Latin letters), Unicode 15.0. Alphabetic is
// exactly these together with the L categories and Nl.
struct CodeRange {
  char32_t first;
  char32_t last;
};
// Must stay sorted by first with no overlapping ranges, because is_alphabetic_non_letter
// binary-searches it and only checks the one range before the search point.
constexpr CodeRange kAlphabeticNonLetters[] = {
    {0x0345, 0x0345}, {0x05B0, 0x05BD}, {0x05BF, 0x05BF}, {0x05C1, 0x05C2}, {0x05C4, 0x05C5},
    {0x05C7, 0x05C7}, {0x0610, 0x061A}, {0x064B, 0x0657}, {0x0659, 0x065F}, {0x0670, 0x0670},
    {0x06D6, 0x06DC}, {0x06E1, 0x06E4}, {0x06E7, 0x06E8}, {0x06ED, 0x06ED}, {0x0711, 0x0711},
    {0x0730, 0x073F}, {0x07A6, 0x07B0}, {0x0816, 0x0817}, {0x081B, 0x0823}, {0x0825, 0x0827},
    {0x0829, 0x082C}, {0x08D4, 0x08DF}, {0x08E3, 0x08E9}, {0x08F0, 0x0903}, {0x093A, 0x093B},
    {0x093E, 0x094C}, {0x094E, 0x094F}, {0x0955, 0x0957}, {0x0962, 0x0963}, {0x0981, 0x0983},
    {0x09BE, 0x09C4}, {0x09C7, 0x09C8}, {0x09CB, 0x09CC}, {0x09D7, 0x09D7}, {0x09E2, 0x09E3},
    {0x0A01, 0x0A03}, {0x0A3E, 0x0A42}, {0x0A47, 0x0A48}, {0x0A4B, 0x0A4C}, {0x0A51, 0x0A51},
    {0x0A70, 0x0A71}, {0x0A75, 0x0A75}, {0x0A81, 0x0A83}, {0x0ABE, 0x0AC5}, {0x0AC7, 0x0AC9},
    {0x0ACB, 0x0ACC}, {0x0AE2, 0x0AE3}, {0x0AFA, 0x0AFC}, {0x0B01, 0x0B03}, {0x0B3E, 0x0B44},
    {0x0B47, 0x0B48}, {0x0B4B, 0x0B4C}, {0x0B56, 0x0B57}, {0x0B62, 0x0B63}, {0x0B82, 0x0B82},
    {0x0BBE, 0x0BC2}, {0x0BC6, 0x0BC8}, {0x0BCA, 0x0BCC}, {0x0BD7, 0x0BD7}, {0x0C00, 0x0C04},
    {0x0C3E, 0x0C44}, {0x0C46, 0x0C48}, {0x0C4A, 0x0C4C}, {0x0C55, 0x0C56}, {0x0C62, 0x0C63},
    {0x0C81, 0x0C83}, {0x0CBE, 0x0CC4}, {0x0CC6, 0x0CC8}, {0x0CCA, 0x0CCC}, {0x0CD5, 0x0CD6},
    {0x0CE2, 0x0CE3}, {0x0CF3, 0x0CF3}, {0x0D00, 0x0D03}, {0x0D3E, 0x0D44}, {0x0D46, 0x0D48},
    {0x0D4A, 0x0D4C}, {0x0D57, 0x0D57}, {0x0D62, 0x0D63}, {0x0D81, 0x0D83}, {0x0DCF, 0x0DD4},
    {0x0DD6, 0x0DD6}, {0x0DD8, 0x0DDF}, {0x0DF2, 0x0DF3}, {0x0E31, 0x0E31}, {0x0E34, 0x0E3A},
    {0x0E4D, 0x0E4D}, {0x0EB1, 0x0EB1}, {0x0EB4, 0x0EB9}, {0x0EBB, 0x0EBC}, {0x0ECD, 0x0ECD},
    {0x0F71, 0x0F83}, {0x0F8D, 0x0F97}, {0x0F99, 0x0FBC}, {0x102B, 0x1036}, {0x1038, 0x1038},
    {0x103B, 0x103E}, {0x1056, 0x1059}, {0x105E, 0x1060}, {0x1062, 0x1064}, {0x1067, 0x106D},
    {0x1071, 0x1074}, {0x1082, 0x108D}, {0x108F, 0x108F}, {0x109A, 0x109D}, {0x1712, 0x1713},
    {0x1732, 0x1733}, {0x1752, 0x1753}, {0x1772, 0x1773}, {0x17B6, 0x17C8}, {0x1885, 0x1886},
    {0x18A9, 0x18A9}, {0x1920, 0x192B}, {0x1930, 0x1938}, {0x1A17, 0x1A1B}, {0x1A55, 0x1A5E},
    {0x1A61, 0x1A74}, {0x1ABF, 0x1AC0}, {0x1ACC, 0x1ACE}, {0x1B00, 0x1B04}, {0x1B35, 0x1B43},
    {0x1B80, 0x1B82}, {0x1BA1, 0x1BA9}, {0x1BAC, 0x1BAD}, {0x1BE7, 0x1BF1}, {0x1C24, 0x1C36},
    {0x1DE7, 0x1DF4}, {0x24B6, 0x24E9}, {0x2DE0, 0x2DFF}, {0xA674, 0xA67B}, {0xA69E, 0xA69F},
    {0xA802, 0xA802}, {0xA80B, 0xA80B}, {0xA823, 0xA827}, {0xA880, 0xA881}, {0xA8B4, 0xA8C3},
    {0xA8C5, 0xA8C5}, {0xA8FF, 0xA8FF}, {0xA926, 0xA92A}, {0xA947, 0xA952}, {0xA980, 0xA983},
    {0xA9B4, 0xA9BF}, {0xA9E5, 0xA9E5}, {0xAA29, 0xAA36}, {0xAA43, 0xAA43}, {0xAA4C, 0xAA4D},
    {0xAA7B, 0xAA7D}, {0xAAB0, 0xAAB0}, {0xAAB2, 0xAAB4}, {0xAAB7, 0xAAB8}, {0xAABE, 0xAABE},
    {0xAAEB, 0xAAEF}, {0xAAF5, 0xAAF5}, {0xABE3, 0xABEA}, {0xFB1E, 0xFB1E}, {0x10376, 0x1037A},
    {0x10A01, 0x10A03}, {0x10A05, 0x10A06}, {0x10A0C, 0x10A0F}, {0x10D24, 0x10D27},
    {0x10EAB, 0x10EAC}, {0x11000, 0x11002}, {0x11038, 0x11045}, {0x11073, 0x11074},
    {0x11080, 0x11082}, {0x110B0, 0x110B8}, {0x110C2, 0x110C2}, {0x11100, 0x11102},
    {0x11127, 0x11132}, {0x11145, 0x11146}, {0x11180, 0x11182}, {0x111B3, 0x111BF},
    {0x111CE, 0x111CF}, {0x1122C, 0x11234}, {0x11237, 0x11237}, {0x1123E, 0x1123E},
    {0x11241, 0x11241}, {0x112DF, 0x112E8}, {0x11300, 0x11303}, {0x1133E, 0x11344},
    {0x11347, 0x11348}, {0x1134B, 0x1134C}, {0x11357, 0x11357}, {0x11362, 0x11363},
    {0x11435, 0x11441}, {0x11443, 0x11445}, {0x114B0, 0x114C1}, {0x115AF, 0x115B5},
    {0x115B8, 0x115BE}, {0x115DC, 0x115DD}, {0x11630, 0x1163E}, {0x11640, 0x11640},
    {0x116AB, 0x116B5}, {0x1171D, 0x1172A}, {0x1182C, 0x11838}, {0x11930, 0x11935},
    {0x11937, 0x11938}, {0x1193B, 0x1193C}, {0x11940, 0x11940}, {0x11942, 0x11942},
    {0x119D1, 0x119D7}, {0x119DA, 0x119DF}, {0x119E4, 0x119E4}, {0x11A01, 0x11A0A},
    {0x11A35, 0x11A39}, {0x11A3B, 0x11A3E}, {0x11A51, 0x11A5B}, {0x11A8A, 0x11A97},
    {0x11C2F, 0x11C36}, {0x11C38, 0x11C3E}, {0x11C92, 0x11CA7}, {0x11CA9, 0x11CB6},
    {0x11D31, 0x11D36}, {0x11D3A, 0x11D3A}, {0x11D3C, 0x11D3D}, {0x11D3F, 0x11D41},
    {0x11D43, 0x11D43}, {0x11D47, 0x11D47}, {0x11D8A, 0x11D8E}, {0x11D90, 0x11D91},
    {0x11D93, 0x11D96}, {0x11EF3, 0x11EF6}, {0x11F00, 0x11F01}, {0x11F03, 0x11F03},
    {0x11F34, 0x11F3A}, {0x11F3E, 0x11F40}, {0x16F4F, 0x16F4F}, {0x16F51, 0x16F87},
    {0x16F8F, 0x16F92}, {0x16FF0, 0x16FF1}, {0x1BC9E, 0x1BC9E}, {0x1E000, 0x1E006},
    {0x1E008, 0x1E018}, {0x1E01B, 0x1E021}, {0x1E023, 0x1E024}, {0x1E026, 0x1E02A},
    {0x1E08F, 0x1E08F}, {0x1E947, 0x1E947}, {0x1F130, 0x1F149}, {0x1F150, 0x1F169},
    {0x1F170, 0x1F189},
};

bool is_alphabetic_non_letter(char32_t c) {
  // upper_bound returns the first range starting above c, so the range just before it is the only
  // one that can hold c; for c = 0x0346 it returns the second entry, the first ends at 0x0345, and
  // the result is false.
  const auto* it = std::upper_bound(std::begin(kAlphabeticNonLetters),
                                    std::end(kAlphabeticNonLetters), c,
                                    [](char32_t v, const CodeRange& r) { return v < r.first; });
  // When c lies below the first range's start, the search returns begin and there is no earlier
  // range to check.
  return it != std::begin(kAlphabeticNonLetters) && c <= (it - 1)->last;
}

// Alphabetic characters and numbers (Nd, Nl, No).
bool is_letter_or_digit(char32_t c) {
  // Checked before the category switch, because these code points fall outside the L and N
  // categories and the switch would reject them.
  if (is_alphabetic_non_letter(c)) return true;
  // Letters (Lu, Ll, Lt, Lm, Lo) and numbers (Nd, Nl, No) count; marks, punctuation, symbols,
  // separators and the rest do not.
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

// Offered only when there are skills: tool_definitions checks agent.skills and
// readonly_tool_definitions checks skill_count.
json skill_tool_definition() {
  return own_tool("skill",
                  "加载一个已声明技能的完整说明。当任务与 <skills> "
                  "中某技能相关时,先调用它拿到方法再执行。",
                  "name", "技能名");
}

// Offered in every full list, for sub-agents as well; plan mode's list leaves it out.
json remember_tool_definition() {
  return own_tool("remember",
                  "把一条【跨会话仍有用】的耐久要点写入项目记忆 "
                  "KIV.md(下次启动自动预载)。适合:构建/测试/运行命令、关键路径与约定、"
                  "踩过的坑与规避法。只记稳定事实,不记本次对话的临时步骤。",
                  "note", "一句话要点,简洁可复用");
}

// tool_definitions adds it only when the run is not a sub-agent.
json task_tool_definition() {
  return own_tool("task",
                  "把一个独立、可自洽完成的子任务交给子 agent "
                  "处理(拥有独立上下文,共享同样的权限约束)。适合探索性检索、可并行拆分的子问题。"
                  "description 要完整自包含。",
                  "description", "子任务的完整描述,子 agent 看不到主对话上下文");
}

// Lower-casing the query here, and the tool's fields in mcp_tool_score, makes matching
// case-insensitive; "Read GitHub PR 42 x" gives read, github, pr and 42, and the lone "x" is
// dropped.
std::vector<std::string> query_words(std::string_view query) {
  std::string lower = utf8::to_lower(query);
  std::vector<std::string> words;
  std::string run;
  // Collected across any gap: ASCII text, spaces or non-ASCII punctuation between two such
  // characters does not stop them from forming a pair later.
  std::vector<std::string> wide;  // the non-ASCII letters and digits, in order
  // Runs shorter than two characters are discarded, so single letters or digits never become
  // words.
  auto end_run = [&] {
    if (run.size() >= 2) words.push_back(run);
    run.clear();
  };
  size_t pos = 0;
  while (pos < lower.size()) {
    size_t start = pos;
    // decode advances pos past one character, so start to pos is that character's UTF-8 bytes,
    // kept whole at the emplace below.
    char32_t c = utf8::decode(lower, pos);
    // An ASCII letter or digit fits in one byte, so the narrowing cast keeps it unchanged.
    if (is_ascii_alnum(c)) {
      run += static_cast<char>(c);
      continue;
    }
    end_run();
    // The c >= 0x80 test keeps ASCII punctuation and spaces out; non-ASCII punctuation fails
    // is_letter_or_digit and is skipped without breaking the sequence.
    if (c >= 0x80 && is_letter_or_digit(c)) wide.emplace_back(lower.substr(start, pos - start));
  }
  // Flushes a run that reaches the end of the query.
  end_run();
  // Overlapping pairs: four wide characters A B C D give AB, BC and CD, while a single wide
  // character gives no word.
  for (size_t i = 1; i < wide.size(); ++i) words.push_back(wide[i - 1] + wide[i]);
  return words;
}

// Per word, a name hit scores 3, otherwise a description hit scores 1, and a server hit adds 2
// either way; a word in both name and server scores 5. Matching is by substring, so "pr" also
// matches "prompt", and a repeated word counts each time.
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
  // With no query, a cap of 0, or no more tools than the cap, every tool is offered in registry
  // order and nothing is scored.
  if (query.empty() || cap == 0 || tools.size() <= cap) return order;
  std::vector<std::string> words = query_words(query);
  std::vector<int64_t> scores(tools.size());
  for (size_t i = 0; i < tools.size(); ++i) scores[i] = mcp_tool_score(tools[i], words);
  // Stable, so tools with equal scores keep their registry order.
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return scores[a] > scores[b]; });
  // A top score of 0 means no word matched any tool; then every tool is returned in registry
  // order, with no cap applied.
  if (scores[order.front()] == 0) {
    std::sort(order.begin(), order.end());
    return order;
  }
  // Here cap is below tools.size(), so the cast cannot truncate and the resize only drops items;
  // with cap 2 and scores 0,3,1,3,0 the order 1,3,2,0,4 becomes 1,3.
  order.resize(static_cast<size_t>(cap));
  return order;
}

// Order of the list: built-ins, skill when the agent has skills, remember, task unless this is a
// sub-agent, then the chosen MCP tools under their full names.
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
                      {"parameters", t.schema()}}}});
  }
  return list;
}

// Keeps the three read-only built-ins in the order builtin_tool_definitions lists them, matched by
// function name.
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
