// The connection and its JSON-RPC transport, against the scripted server.
#include <gtest/gtest.h>

#include <chrono>

#include "base/json.h"
#include "mcp/client.h"
#include "mcp/registry.h"
#include "mcp_test_support.h"

namespace kiv::test {
namespace {

class McpClientTest : public McpTest {};

TEST_F(McpClientTest, HandshakeIsWrittenByteForByteAndCallsCountOnFromThree) {
  TempDir dir;
  fs::path log = dir / "log";
  McpConnection conn = connect_mcp_server("rec", fake_server("good", {{"FAKE_MCP_LOG", log.string()}}));
  ASSERT_TRUE(conn.tools_list->is_object());
  json result = mcp_request(conn.server, "tools/call", json{{"name", "echo"}, {"arguments", {{"b", 1}, {"a", 2}}}});
  EXPECT_EQ(parse_tools_call_result(result), R"({"a": 2, "b": 1})");

  std::vector<std::string> expected = {
      R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},"clientInfo":{"name":"kiv","version":"0.4.1"},"protocolVersion":"2025-06-18"}})",
      "reply 1",
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
      R"({"id":2,"jsonrpc":"2.0","method":"tools/list","params":{}})",
      "reply 2",
      R"({"id":3,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"a":2,"b":1},"name":"echo"}})",
      "reply 3",
  };
  EXPECT_EQ(lines_of(read_file(log)), expected);
}

TEST_F(McpClientTest, ForeignLinesBeforeTheReplyAreSkipped) {
  // Non-JSON text, blank lines, a notification, replies with the id as a
  // text, as 1.0 and as another number, a JSON array, and finally the reply
  // padded with blanks and ended by CR LF.
  McpConnection conn = connect_mcp_server("noisy", fake_server("noisy"));
  EXPECT_EQ((*conn.tools_list)["tools"][0]["name"], "echo");
  json result = mcp_request(conn.server, "tools/call", json{{"name", "echo"}, {"arguments", {{"x", "y"}}}});
  EXPECT_EQ(parse_tools_call_result(result), R"({"x": "y"})");
}

// Only the limit under test is short; wherever the outcome does not depend on
// time the limits are generous, so a slow start on a loaded machine changes
// nothing. Each text tells by itself which limit ran out.
TEST_F(McpClientTest, FailuresReadAsTheUserSeesThem) {
  struct Case {
    std::string name, mode, command;
    McpLimits limits;
    std::vector<std::string> accepted;  // any of these full texts
  };
  const McpLimits generous = limits_ms(kGenerousMs, kGenerousMs);
  const std::vector<Case> cases = {
      {"s", "silent", "", limits_ms(400, kGenerousMs), {"initialize 超时"}},
      {"s", "no_read", "", limits_ms(400, kGenerousMs), {"initialize 超时"}},
      {"w", "wrong_id", "", limits_ms(kGenerousMs, 500), {"MCP server「w」响应超时"}},
      {"e", "exit", "", generous, {"MCP server「e」已退出", "写 MCP stdin 失败: Broken pipe (os error 32)"}},
      {"c", "closes_input", "", generous, {"写 MCP stdin 失败: Broken pipe (os error 32)"}},
      {"fs", "list_error", "", generous, {R"(MCP「fs」tools/list 报错: {"code":-32601,"message":"no tools here"})"}},
      {"u", "bad_utf8", "", generous, {"MCP server 的输出不是有效的 UTF-8 文本"}},
      {"gone", "", "/nonexistent/mcp-server", generous,
       {"无法启动 MCP server「gone」(/nonexistent/mcp-server): No such file or directory (os error 2)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.mode);
    McpServerConfig config = c.command.empty() ? fake_server(c.mode) : McpServerConfig{c.command, {}, {}};
    std::string text = error_text([&] { connect_mcp_server(c.name, config, c.limits); });
    EXPECT_NE(std::find(c.accepted.begin(), c.accepted.end(), text), c.accepted.end()) << text;
  }
}

TEST_F(McpClientTest, ReplyWithoutResultOrErrorYieldsNull) {
  McpConnection conn = connect_mcp_server("n", fake_server("no_result"));
  EXPECT_TRUE(conn.tools_list->is_null());
  EXPECT_TRUE(parse_tools_list("n", *conn.tools_list).empty());
}

TEST_F(McpClientTest, EveryForeignLineRestartsTheLineLimit) {
  // Sixteen progress lines 0.25 s apart before the tools/list reply: 4 s in
  // all, longer than the 3 s line limit, yet no single wait comes near it.
  // The server is running before the limit applies.
  McpServer server =
      running_fake_server("drip", limits_ms(kGenerousMs, 3000), {{"DRIP", "0.25"}, {"DRIP_COUNT", "16"}});
  json tools = mcp_request(server, "tools/list", json::object());
  EXPECT_EQ(tools["tools"][0]["name"], "echo");
}

TEST_F(McpClientTest, ServerThatStopsReadingCannotBlockARequestWrite) {
  McpServer server = running_fake_server("stop_reading", limits_ms(kGenerousMs, 5000));
  EXPECT_TRUE(mcp_request(server, "tools/list", json::object()).is_object());
  // The server reads no more: the write fills the pipe and waits no longer
  // than the line limit for room.
  json big = json{{"name", "echo"}, {"arguments", {{"blob", std::string(4 << 20, 'x')}}}};
  std::string text = error_text([&] { mcp_request(server, "tools/call", big); });
  EXPECT_EQ(text, "写 MCP stdin 失败: 写入超时,MCP server 未读取其 stdin");
}

TEST_F(McpClientTest, LinesAreCappedButResultsUnderTheCapPassWhole) {
  McpLimits limits = limits_ms(kGenerousMs, kGenerousMs);
  limits.max_line = size_t{1} << 20;
  McpConnection conn = connect_mcp_server("f", fake_server("good"), limits);
  auto call = [&](const std::string& tool, size_t size) {
    return parse_tools_call_result(
        mcp_request(conn.server, "tools/call", json{{"name", tool}, {"arguments", {{"size", size}}}}));
  };
  // A reply whose line is just under the cap (its envelope included).
  const size_t big = limits.max_line - 200;
  EXPECT_EQ(call("big", big), std::string(big, 'b'));
  // A foreign line at the cap exactly is read and skipped.
  EXPECT_EQ(call("flood", limits.max_line), "flood done");
  // One byte more fails the request; the rest of that line and the stale
  // reply after it do not disturb the next request.
  EXPECT_EQ(error_text([&] { call("flood", limits.max_line + 1); }), "MCP server「f」的消息超过 1 MiB");
  EXPECT_EQ(error_text([&] { call("flood", limits.max_line * 8); }), "MCP server「f」的消息超过 1 MiB");
  EXPECT_EQ(call("echo", 7), R"({"size": 7})");
}

TEST_F(McpClientTest, ServerGetsOurEnvironmentWithItsPairsButNotOurKey) {
  EnvGuard key("KIV_API_KEY", "sk-secret-value");
  EnvGuard inherited("FAKE_INHERITED", "ours");
  EnvGuard kept("FAKE_KEPT", "kept");
  McpConnection conn = connect_mcp_server(
      "env", fake_server("good", {{"FAKE_INHERITED", "configured"}, {"FAKE_NEW", "new"}}));
  auto value_of = [&](const std::string& name) {
    return parse_tools_call_result(mcp_request(
        conn.server, "tools/call", json{{"name", "env"}, {"arguments", {{"name", name}}}}));
  };
  EXPECT_EQ(value_of("FAKE_INHERITED"), "configured");
  EXPECT_EQ(value_of("FAKE_NEW"), "new");
  EXPECT_EQ(value_of("FAKE_KEPT"), "kept");
  EXPECT_EQ(value_of("KIV_API_KEY"), "<unset>");
}

}  // namespace
}  // namespace kiv::test
