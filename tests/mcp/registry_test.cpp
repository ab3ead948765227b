// The server table, the tool catalogue and tool calls: scripted and real
// servers.
#include <gtest/gtest.h>
#include <signal.h>

#include <iterator>
#include <thread>

#include "base/json.h"
#include "mcp/merge.h"
#include "mcp/registry.h"
#include "mcp_test_support.h"

namespace kiv::test {
namespace {

// Maps tools to their full names in order, so a catalogue can be compared as one vector.
std::vector<std::string> full_names(const std::vector<McpTool>& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(t.full_name());
  return out;
}

// A project kiv.toml entry with the same name replaces the global one whole, so the global args
// and env are not merged in; new names are added. Once the project file no longer parses, the
// result equals the global servers alone.
TEST(McpMerge, ProjectServerReplacesGlobalOneWholeAndBrokenProjectFileAddsNothing) {
  Config config;
  config.mcp_servers["fs"] = {"global-fs", {"--root", "/"}, {{"TOKEN", "g"}}};
  config.mcp_servers["git"] = {"global-git", {}, {}};
  TempDir project;

  write_file(project / "kiv.toml",
             "[mcp.servers.fs]\ncommand = \"project-fs\"\n\n[mcp.servers.web]\ncommand = \"web\"\n");
  McpServers merged = merge_mcp_servers(config, project.path());
  ASSERT_EQ(merged.size(), 3u);
  EXPECT_EQ(merged["fs"], (McpServerConfig{"project-fs", {}, {}}));
  EXPECT_EQ(merged["git"].command, "global-git");
  EXPECT_EQ(merged["web"].command, "web");

  write_file(project / "kiv.toml", "[mcp.servers.fs\ncommand = ");
  EXPECT_EQ(merge_mcp_servers(config, project.path()), config.mcp_servers);
}

TEST(McpCatalogue, ToolElementsAndListResults) {
  json list = json::parse(R"({"tools": [
      {"name": "full", "description": "d", "inputSchema": {"type": "object", "properties": {}}},
      {"description": "no name"},
      {"name": 5},
      "not an object",
      {"name": "bare"},
      {"name": "nulls", "description": 3, "inputSchema": null}
    ], "nextCursor": "ignored"})");
  // Only three of the six elements are kept, because non-objects and entries without a string name
  // are dropped. A missing inputSchema becomes {"type":"object"}, an explicit null stays null, a
  // non-string description becomes empty, and nextCursor is not followed.
  std::vector<McpTool> tools = parse_tools_list("srv", list);
  ASSERT_EQ(tools.size(), 3u);
  EXPECT_EQ(tools[0].full_name(), "mcp__srv__full");
  EXPECT_EQ(tools[0].description, "d");
  EXPECT_EQ(tools[0].schema(), json::parse(R"({"type":"object","properties":{}})"));
  EXPECT_EQ(tools[1].name, "bare");
  EXPECT_EQ(tools[1].description, "");
  EXPECT_EQ(tools[1].schema(), json::parse(R"({"type":"object"})"));
  EXPECT_EQ(tools[2].description, "");
  EXPECT_TRUE(tools[2].schema().is_null());

  // A null result, an empty object, a tools value that is not an array, or a bare array each give
  // an empty list.
  for (const char* result : {"null", "{}", R"({"tools": {}})", "[]"})
    EXPECT_TRUE(parse_tools_list("srv", json::parse(result)).empty()) << result;
}

// Full names are compared as bytes, so "Z" (0x5A) sorts before "a" (0x61), and "mcp__a__…" comes
// before "mcp__a_b__c" because '_' (0x5F) is below 'b'. The two a/a tools keep their input order,
// which the descriptions show.
TEST(McpCatalogue, SortIsByFullNameBytesAndStable) {
  auto tool = [](std::string server, std::string name, std::string description = "") {
    return McpTool{std::move(server), std::move(name), std::move(description),
                   std::make_shared<const json>(json::object())};
  };
  std::vector<McpTool> tools = {tool("git", "status"), tool("git", "log"), tool("fs", "read_file"),
                                tool("a_b", "c"),      tool("a", "c"),     tool("a", "a"),
                                tool("a", "Z"),        tool("a", "a", "second"),
                                tool("a", "\xE4\xB8\xAD")};
  sort_mcp_tools(tools);
  EXPECT_EQ(full_names(tools),
            (std::vector<std::string>{"mcp__a__Z", "mcp__a__a", "mcp__a__a", "mcp__a__c",
                                      "mcp__a__\xE4\xB8\xAD", "mcp__a_b__c", "mcp__fs__read_file",
                                      "mcp__git__log", "mcp__git__status"}));
  EXPECT_EQ(tools[1].description, "");
  EXPECT_EQ(tools[2].description, "second");
}

// Text parts are joined with newlines and other parts are skipped. Only a boolean isError of true
// adds the error marker. When there is no usable text part (only images, empty content, a
// non-string text, content that is not an array, or null), the whole result is returned as compact
// JSON with sorted keys.
TEST(McpCatalogue, CallResultText) {
  struct Case {
    const char* result;
    const char* text;
  };
  const Case cases[] = {
      {R"({"content":[{"type":"text","text":"a"},{"type":"image","data":"AAAA"},{"type":"text","text":"b"}]})",
       "a\nb"},
      {R"({"content":[{"type":"text","text":"boom"}],"isError":true})", "[工具报告错误] boom"},
      {R"({"content":[{"type":"text","text":"ok"}],"isError":false})", "ok"},
      {R"({"content":[{"type":"text","text":"ok"}],"isError":"true"})", "ok"},
      {R"({"content":[{"text":"no type"}]})", "no type"},
      {R"({"content":[{"type":"image","data":"AAAA","mimeType":"image/png"}]})",
       R"({"content":[{"data":"AAAA","mimeType":"image/png","type":"image"}]})"},
      {R"({"isError":true,"content":[]})", R"({"content":[],"isError":true})"},
      {R"({"content":[{"type":"text","text":5}]})", R"({"content":[{"text":5,"type":"text"}]})"},
      {R"({"content":"text"})", R"({"content":"text"})"},
      {"null", "null"},
      {R"({"content":[{"type":"text","text":""}]})", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_tools_call_result(json::parse(c.result)), c.text) << c.result;
}

class McpRegistryTest : public McpTest {};

// Of four servers only "good" connects, with its three tools. A process that exits, a command that
// cannot start, and a tools/list that returns an error each cost one "name: message" line in
// failures, in name order.
TEST_F(McpRegistryTest, FailedServersCostOneLineEachAndTheOthersConnect) {
  // Every failure here comes without waiting for a limit (time-outs are the
  // client's tests): the default limits leave a slow start room.
  McpServers servers;
  servers["good"] = fake_server("good");
  servers["dead"] = fake_server("exit");
  servers["missing"] = McpServerConfig{"/nonexistent/mcp-server", {}, {}};
  servers["refusing"] = fake_server("list_error");
  McpConnectResult got = connect_mcp_servers(servers);

  ASSERT_EQ(got.registry.servers.size(), 1u);
  EXPECT_EQ(got.registry.servers[0].name, "good");
  EXPECT_EQ(full_names(got.registry.tools),
            (std::vector<std::string>{"mcp__good__echo", "mcp__good__env", "mcp__good__slow"}));
  ASSERT_EQ(got.failures.size(), 3u);
  // A server that exits can show up either as the exit or as a failed write of the request,
  // depending on which the client meets first.
  EXPECT_TRUE(got.failures[0] == "dead: MCP server「dead」已退出" ||
              got.failures[0].rfind("dead: 写 MCP stdin 失败: ", 0) == 0)
      << got.failures[0];
  EXPECT_EQ(got.failures[1],
            "missing: 无法启动 MCP server「missing」(/nonexistent/mcp-server): No such file or "
            "directory (os error 2)");
  EXPECT_EQ(got.failures[2],
            R"(refusing: MCP「refusing」tools/list 报错: {"code":-32601,"message":"no tools here"})");

  // Echo returns its arguments as JSON text, and server lookup is exact, so "Good" is not found.
  EXPECT_EQ(mcp_call_tool(got.registry, "good", "echo", json{{"k", "v"}}), R"({"k": "v"})");
  EXPECT_EQ(error_text([&] { mcp_call_tool(got.registry, "Good", "echo", json::object()); }),
            "未找到 MCP server「Good」");
}

// Two threads call the slow tool on one server at once; the server's log must show request 3 and
// its reply complete before request 4 is sent.
TEST_F(McpRegistryTest, CallsOnOneServerNeverInterleave) {
  TempDir dir;
  fs::path log = dir / "log";
  McpServers servers;
  servers["s"] = fake_server("good", {{"FAKE_MCP_LOG", log.string()}});
  McpConnectResult got = connect_mcp_servers(servers);
  ASSERT_TRUE(got.failures.empty());

  // The program itself is single-threaded; two threads are the harshest way
  // to show the per-server lock keeps each request with its reply.
  std::string a, b;
  std::thread t1([&] { a = mcp_call_tool(got.registry, "s", "slow", json::object()); });
  std::thread t2([&] { b = mcp_call_tool(got.registry, "s", "slow", json::object()); });
  t1.join();
  t2.join();
  EXPECT_EQ(a, "slow done");
  EXPECT_EQ(b, "slow done");
  std::string text = read_file(log);
  size_t third = text.find("\"id\":3");
  size_t reply3 = text.find("reply 3");
  size_t fourth = text.find("\"id\":4");
  size_t reply4 = text.find("reply 4");
  ASSERT_NE(fourth, std::string::npos) << text;
  EXPECT_LT(third, reply3);
  EXPECT_LT(reply3, fourth);
  EXPECT_LT(fourth, reply4);
}

// Killing the server process leaves its entry in the table; the next call fails with an exit or
// broken-pipe error, and the table still holds one server.
TEST_F(McpRegistryTest, ServerThatDiedStaysAndItsCallsFail) {
  McpServers servers;
  servers["s"] = fake_server("good");
  McpConnectResult got = connect_mcp_servers(servers);
  ASSERT_EQ(got.registry.servers.size(), 1u);
  pid_t pid = got.registry.servers[0].server->server.pid();
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // Gone once the process is a zombie (nobody reaps a server) or no more.
  ASSERT_TRUE(wait_until([&] { return process_ended(pid); }));
  std::string text = error_text([&] { mcp_call_tool(got.registry, "s", "echo", json::object()); });
  EXPECT_TRUE(text == "MCP server「s」已退出" || text.rfind("写 MCP stdin 失败: Broken pipe", 0) == 0)
      << text;
  EXPECT_EQ(got.registry.servers.size(), 1u);
}

// The pinned servers from the npm registry, run with node.
TEST_F(McpRegistryTest, RealServersEverythingAndFilesystem) {
  TempDir files;
  write_file(files / "hello.txt", "你好, MCP\n");
  // The path is canonical, so the same resolved root is used both to start the filesystem server
  // and to name hello.txt.
  fs::path root = fs::canonical(files.path());
  McpServers servers;
  servers["everything"] = {"node", {npm_server_script("server-everything").string(), "stdio"}, {}};
  servers["fs"] = {"node", {npm_server_script("server-filesystem").string(), root.string()}, {}};
  McpConnectResult got = connect_mcp_servers(servers);
  ASSERT_TRUE(got.failures.empty()) << got.failures[0];
  ASSERT_EQ(got.registry.servers.size(), 2u);

  std::vector<std::string> names = full_names(got.registry.tools);
  // The catalogue gathered from both servers comes back sorted by full name.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  for (const char* want : {"mcp__everything__echo", "mcp__everything__get-tiny-image",
                           "mcp__fs__read_text_file", "mcp__fs__list_directory"})
    EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;
  auto echo = std::find_if(got.registry.tools.begin(), got.registry.tools.end(),
                           [](const McpTool& t) { return t.full_name() == "mcp__everything__echo"; });
  EXPECT_EQ(echo->schema()["type"], "object");
  EXPECT_FALSE(echo->description.empty());

  EXPECT_EQ(mcp_call_tool(got.registry, "everything", "echo", json{{"message", "你好"}}), "Echo: 你好");
  // The image part of this result is dropped, and its two text parts are joined by a newline.
  EXPECT_EQ(mcp_call_tool(got.registry, "everything", "get-tiny-image", json::object()),
            "Here's the image you requested:\nThe image above is the MCP logo.");
  // An unknown tool, like a path outside the served root below, comes back as tool-reported error
  // text, not as a thrown error.
  std::string unknown = mcp_call_tool(got.registry, "everything", "no-such-tool", json::object());
  EXPECT_EQ(unknown.rfind("[工具报告错误] ", 0), 0u) << unknown;
  EXPECT_NE(unknown.find("no-such-tool"), std::string::npos) << unknown;

  EXPECT_EQ(mcp_call_tool(got.registry, "fs", "read_text_file",
                          json{{"path", (root / "hello.txt").string()}}),
            "你好, MCP\n");
  std::string outside = mcp_call_tool(got.registry, "fs", "read_text_file", json{{"path", "/etc/hostname"}});
  EXPECT_EQ(outside.rfind("[工具报告错误] ", 0), 0u) << outside;
}

}  // namespace
}  // namespace kiv::test
