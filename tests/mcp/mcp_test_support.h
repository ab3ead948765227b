// Shared bits of the MCP tests: the scripted server and the pinned real ones.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "base/error.h"
#include "base/process.h"
#include "config/config.h"
#include "mcp/client.h"
#include "support/test_support.h"

namespace kiv::test {

inline fs::path mcp_fixtures() { return source_dir() / "tests" / "mcp" / "fixtures"; }

// The Python interpreter itself, found once: a wrapper script in front of it
// (a version manager's shim, say) can take seconds to start, far more than the
// short limits of these tests.
inline std::string python_interpreter() {
  static const std::string path = [] {
    std::string out = sh("python3 -c 'import sys; print(sys.executable)'");
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out.empty() ? std::string("python3") : out;
  }();
  return path;
}

// The scripted server in one of its modes (see the script's header).
inline McpServerConfig fake_server(const std::string& mode,
                                   std::map<std::string, std::string> env = {}) {
  return McpServerConfig{python_interpreter(),
                         {(mcp_fixtures() / "fake_mcp_server.py").string(), mode}, std::move(env)};
}

// The entry script of a pinned npm server; fails the test when the packages
// are not installed (scripts/setup.sh runs `npm ci` in fixtures/npm).
inline fs::path npm_server_script(const std::string& package) {
  fs::path script = mcp_fixtures() / "npm" / "node_modules" / "@modelcontextprotocol" / package /
                    "dist" / "index.js";
  EXPECT_TRUE(fs::exists(script)) << script << " is missing: run scripts/setup.sh";
  return script;
}

inline McpLimits limits_ms(long initialize, long response) {
  return McpLimits{std::chrono::milliseconds(initialize), std::chrono::milliseconds(response)};
}

// The scripted server, started and seen running before it is handed over:
// the limits of the connection then time only the exchange under test, not
// the interpreter's start-up. It is killed when the connection is dropped.
inline McpServer running_fake_server(const std::string& mode, McpLimits limits,
                                     std::map<std::string, std::string> env = {}) {
  SpawnOptions o;
  McpServerConfig config = fake_server(mode, std::move(env));
  o.argv.push_back(config.command);
  o.argv.insert(o.argv.end(), config.args.begin(), config.args.end());
  for (const auto& [key, value] : config.env) o.set_env.emplace_back(key, value);
  o.set_env.emplace_back("FAKE_MCP_READY", "1");
  o.in = Stdio::pipe;
  o.out = Stdio::pipe;
  o.err = Stdio::null;
  Child child = Child::spawn(o);
  // The server's first line ("ready") is a foreign line the client skips.
  struct pollfd p {child.stdout_fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, static_cast<int>(kGenerousMs)), 1) << mode << " server did not start";
  set_nonblocking(child.stdin_fd());
  set_nonblocking(child.stdout_fd());
  return McpServer("fake-" + mode, McpProcess(std::move(child)), limits);
}

// The full one-line text of the Error `f` throws ("" when it throws none).
inline std::string error_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.full_text();
  }
  return "";
}

// Writing to a server that went away must fail, not kill the test.
class McpTest : public ::testing::Test {
 protected:
  void SetUp() override { ignore_sigpipe(); }
};

}  // namespace kiv::test
