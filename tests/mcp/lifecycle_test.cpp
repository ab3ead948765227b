// MCP servers end with us, together with everything they forked: after end
// of input, their process group gets SIGTERM, then SIGKILL; also when kiv
// dies by Ctrl-C or SIGKILL.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <sstream>

#include "mcp/registry.h"
#include "mcp_test_support.h"
#include "support/test_gateway.h"

namespace kiv::test {
namespace {

// What the forking fixture wrote: its pid, its child's and its group.
struct Pids {
  pid_t server = -1, child = -1, group = -1;
};

Pids read_pids(const fs::path& path) {
  Pids p;
  std::istringstream in(read_file(path));
  in >> p.server >> p.child >> p.group;
  return p;
}

bool all_gone(const Pids& p) {
  return process_ended(p.server) && process_ended(p.child) && live_group_members(p.group) == 0;
}

class McpLifecycleTest : public McpTest {};

TEST_F(McpLifecycleTest, DroppingTheServersEndsTheirWholeGroups) {
  // The child goes at SIGTERM, or only at SIGKILL, also from a session of
  // its own; the server itself ends at end of input, before either. A
  // server that stays and ignores SIGTERM still has its child, in its
  // group but not the keeper's child, get SIGTERM.
  for (int how : {0, 1, 2, 3}) {
    const bool stubborn = how == 1 || how == 2, own_session = how == 2, server_stays = how == 3;
    SCOPED_TRACE(server_stays  ? "server ignores SIGTERM, child ends at it"
                 : own_session ? "child in its own session ignores SIGTERM"
                 : stubborn    ? "child ignores SIGTERM"
                               : "child ends at SIGTERM");
    TempDir dir;
    std::map<std::string, std::string> env = {{"FAKE_MCP_PIDS", (dir / "pids").string()},
                                              {"FAKE_MCP_LOG", (dir / "log").string()}};
    if (stubborn) env["FAKE_MCP_CHILD_IGNORES_TERM"] = "1";
    if (own_session) env["FAKE_MCP_CHILD_SETSID"] = "1";
    if (server_stays) env["FAKE_MCP_SERVER_IGNORES_TERM"] = "1";
    McpServers servers;
    servers["a"] = fake_server("forks", env);
    servers["b"] = fake_server("good");
    McpConnectResult got = connect_mcp_servers(servers);
    ASSERT_TRUE(got.failures.empty()) << got.failures[0];
    ASSERT_EQ(got.registry.servers.size(), 2u);
    const McpServer& a = got.registry.servers[0].server->server;
    const McpServer& b = got.registry.servers[1].server->server;
    Pids pids = read_pids(dir / "pids");
    EXPECT_EQ(pids.server, a.pid());
    EXPECT_EQ(pids.group, a.group());
    if (!own_session) {
      EXPECT_EQ(::getpgid(pids.child), a.group());
    }
    EXPECT_NE(a.group(), ::getpgrp());
    EXPECT_NE(a.group(), b.group());
    pid_t b_group = b.group();

    got.registry.end_servers();
    EXPECT_NE(read_file(dir / "log").find("\neof\n"), std::string::npos);
    EXPECT_TRUE(wait_until([&] { return all_gone(pids) && live_group_members(b_group) == 0; }));
    if (server_stays) {
      EXPECT_NE(read_file(dir / "log").find("\nchild term\n"), std::string::npos) << read_file(dir / "log");
    }
  }
}

TEST_F(McpLifecycleTest, AServerThatCannotStartLeavesNothing) {
  McpServers servers;
  servers["missing"] = {"kiv-no-such-mcp-server", {}, {}};
  servers["denied"] = {(mcp_fixtures() / "fake_mcp_server.py").string() + "/x", {}, {}};
  McpConnectResult got = connect_mcp_servers(servers);
  ASSERT_EQ(got.failures.size(), 2u);
  EXPECT_EQ(got.failures[1],
            "missing: 无法启动 MCP server「missing」(kiv-no-such-mcp-server): No such file or directory (os error 2)");
  EXPECT_NE(got.failures[0].find("Not a directory"), std::string::npos) << got.failures[0];
  // Every keeper was reaped: we have no child left.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// The kiv binary with one forking server configured, a headless task, and
// the three ways a run ends.
TEST_F(McpLifecycleTest, ServersEndWhenKivEndsHowever) {
  // A test run started in the background inherits Ctrl-C ignored; kiv must
  // meet it as a terminal's foreground job does.
  SignalGuard ctrl_c(SIGINT, SIG_DFL);

  for (int how : {0, SIGINT, SIGKILL}) {
    SCOPED_TRACE(how == 0 ? "normal end" : how == SIGINT ? "Ctrl-C" : "SIGKILL");
    TempDir home, project;
    fs::path pids_file = home / "pids";
    fs::create_directories(home / ".kiv");
    write_file(home / ".kiv" / "config.toml",
               "[mcp.servers.f]\ncommand = " + json(python_interpreter()).dump() + "\nargs = [" +
                   json((mcp_fixtures() / "fake_mcp_server.py").string()).dump() +
                   ", \"forks\"]\n\n[mcp.servers.f.env]\nFAKE_MCP_PIDS = " + json(pids_file.string()).dump() +
                   "\nFAKE_MCP_CHILD_IGNORES_TERM = \"1\"\nFAKE_MCP_CHILD_SETSID = \"1\"\n");
    TestGateway gw;
    Reply answer = Reply::text("好");
    if (how != 0) answer.hang = true;
    gw.enqueue(answer);
    SpawnOptions o;
    o.argv = {KIV_BINARY, "-p", "--yes", "任务"};
    o.cwd = project.path().string();
    o.set_env = {{"HOME", home.path().string()},
                 {"KIV_API_BASE", gw.base_url()},
                 {"KIV_MODEL", "m"},
                 {"KIV_NO_UPDATE_CHECK", "1"}};
    o.in = Stdio::null;
    o.out = Stdio::null;
    o.err = Stdio::null;
    Child kiv = Child::spawn(o);
    if (how != 0) {
      // kiv waits for the answer with the server connected.
      ASSERT_TRUE(gw.wait_for_requests(1, std::chrono::milliseconds(kGenerousMs)));
      ASSERT_EQ(::kill(kiv.pid(), how), 0);
    }
    ExitStatus st = kiv.wait();
    if (how == 0) {
      EXPECT_TRUE(st.success());
    } else {
      EXPECT_EQ(st.signal, how);
    }
    Pids pids = read_pids(pids_file);
    ASSERT_GT(pids.group, 1);
    EXPECT_TRUE(wait_until([&] { return all_gone(pids); }));
    gw.stop();
  }
}

// A server that ends after initialize while a child in a session of its
// own still holds its output: the keeper sees the server end and ends the
// child, so the next request learns at once that the server is gone.
TEST_F(McpLifecycleTest, AServerThatEndsIsSeenToEndWhileItsChildHoldsItsOutput) {
  TempDir dir;
  McpServerConfig config = fake_server("forks_then_exits", {{"FAKE_MCP_PIDS", (dir / "pids").string()},
                                                             {"FAKE_MCP_CHILD_SETSID", "1"},
                                                             {"FAKE_MCP_CHILD_IGNORES_TERM", "1"}});
  // The wait for tools/list is longer than any test may take: only the end
  // of the output can end it.
  const McpLimits limits = limits_ms(kGenerousMs, 3600 * 1000);
  std::string text = error_text([&] { connect_mcp_server("x", config, limits); });
  EXPECT_TRUE(text == "MCP server「x」已退出" || text.starts_with("写 MCP stdin 失败")) << text;
  Pids pids = read_pids(dir / "pids");
  EXPECT_TRUE(wait_until([&] { return process_ended(pids.server) && process_ended(pids.child); }));
}

}  // namespace
}  // namespace kiv::test
