// Import of servers from the MCP JSON files of other clients.
#include <gtest/gtest.h>

#include "base/error.h"
#include "config/mcp_import.h"

namespace kiv {
namespace {

// Flattens an import result to one string, with each imported server as "+name [command]" plus its
// args and env pairs, then each skipped one as "-name reason". The brackets make leading and
// trailing spaces of a command visible.
std::string outcome(const McpImport& got) {
  std::string out;
  for (const auto& s : got.imported) {
    out += "+" + s.name + " [" + s.command + "]";
    for (const auto& a : s.args) out += " " + a;
    for (const auto& [k, v] : s.env) out += " " + k + "=" + v;
    out += ";";
  }
  for (const auto& s : got.skipped) out += "-" + s.name + " " + s.reason + ";";
  return out;
}

// Returns the outcome or, when the import throws Error, "error: " plus its full text, so failing
// inputs sit in the same case table.
std::string run(const std::string& text) {
  try {
    return outcome(import_mcp_servers_json(text));
  } catch (const Error& e) {
    return "error: " + e.full_text();
  }
}

// A non-empty mcpServers wins over servers, while an empty one gives way. An object with neither
// key is read as the server table itself. Entries with a url, even a null one, or with a non-stdio
// type compared regardless of case, are skipped. Args keep only strings and env keeps only string
// values, listed by key. Of duplicate keys the last counts.
TEST(McpImportJson, ServersObjectChoiceAndEntryRules) {
  const std::string not_stdio = std::string("非 stdio 型(sse/http),砚码目前只支持 stdio");
  const std::string no_command = std::string("缺 command 字段或为空");
  struct Case {
    const char* json;
    std::string want;
  };
  const Case cases[] = {
      {R"({"mcpServers": {}, "servers": {"fs": {"command": "npx", "args": ["-y", "fs"]}}})",
       "+fs [npx] -y fs;"},
      {R"({"mcpServers": {"a": {"command": "x"}}, "servers": {"b": {"command": "y"}}})", "+a [x];"},
      {R"({"mcpServers": {}})", "error: 没有找到任何 MCP server"},
      {R"({"mcpServers": []})", "error: 找不到 mcpServers / servers 对象(不是标准 MCP 配置?)"},
      {R"({"mcpServers": [], "servers": {}})", "error: 找不到 mcpServers / servers 对象(不是标准 MCP 配置?)"},
      {R"([{"command": "x"}])", "error: 找不到 mcpServers / servers 对象(不是标准 MCP 配置?)"},
      {R"("text")", "error: 找不到 mcpServers / servers 对象(不是标准 MCP 配置?)"},
      {R"({})", "error: 没有找到任何 MCP server"},
      {R"({"git": {"command": "git-mcp"}, "note": "hello"})", "+git [git-mcp];-note " + no_command + ";"},
      {R"({"servers": {"both": {"url": "http://x", "command": "y"}, "caps": {"type": "SSE", "command": "c"},
          "http": {"type": "http", "command": "c"}, "stream": {"type": "streamable-http"},
          "nullurl": {"url": null}, "stdio": {"type": "stdio", "command": "s"}}})",
       "+caps [c];+stdio [s];-both " + not_stdio + ";-http " + not_stdio + ";-nullurl " + not_stdio +
           ";-stream " + not_stdio + ";"},
      {R"({"mcpServers": {"blank": {"command": "  \t "}, "padded": {"command": " node "},
          "num": {"command": 5}, "none": {}}})",
       "+padded [ node ];-blank " + no_command + ";-none " + no_command + ";-num " + no_command + ";"},
      {R"({"mcpServers": {"a": {"command": "c", "args": [1, "s", null, ["x"], {"y": 1}, true]},
          "b": {"command": "c", "args": "single"}}})",
       "+a [c] s;+b [c];"},
      {R"({"mcpServers": {"e": {"command": "c", "env": {"B": "2", "A": "1", "C": 3}},
          "f": {"command": "c", "env": ["A=1"]}}})",
       "+e [c] A=1 B=2;+f [c];"},
      {R"({"mcpServers": {"x": {"url": "u"}, "y": "plain"}})",
       "-x " + not_stdio + ";-y " + no_command + ";"},
      {R"({"mcpServers": {"d": {"command": "first"}, "d": {"command": "last"}}})", "+d [last];"},
      {"{\"mcpServers\": {\"z\": {\"command\": \"c\"}}} \r\n\t ", "+z [c];"},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.json), c.want) << c.json;
}

// Trailing text, an empty string, a cut-off document, or two values in a row each fail with the
// JSON parse error prefix, and the message mentions a line.
TEST(McpImportJson, TextThatIsNotOneJsonValueFails) {
  for (const char* text : {R"({"mcpServers": {}} x)", "", R"({"mcpServers": )", "{} {}"}) {
    std::string got = run(text);
    EXPECT_EQ(got.rfind("error: JSON 解析失败:", 0), 0u) << text << " -> " << got;
    EXPECT_NE(got.find("line"), std::string::npos) << got;
  }
}

}  // namespace
}  // namespace kiv
