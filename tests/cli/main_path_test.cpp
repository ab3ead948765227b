// The top-level error report, the initial task, the trust rule for the MCP
// servers a project file brings, and the process closed to core dumps.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/entry.h"
#include "cli/main_path.h"
#include "cli/mcp_trust_prompt.h"
#include "mcp/trust_store.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace kiv;
using namespace kiv::cli;

TEST(ErrorReport, NumbersCausesOnlyWhenThereAreTwoOrMore) {
  EXPECT_EQ(error_report(Error("No such file or directory (os error 2)")),
            "Error: No such file or directory (os error 2)\n");
  EXPECT_EQ(error_report(Error("root").context("outer")), "Error: outer\n\nCaused by:\n    root\n");
  EXPECT_EQ(error_report(Error("root").context("mid").context("outer")),
            "Error: outer\n\nCaused by:\n    0: mid\n    1: root\n");
  EXPECT_EQ(error_report(Error("line1\nline2").context("a").context("outer")),
            "Error: outer\n\nCaused by:\n    0: a\n    1: line1\n       line2\n");
}

TEST(InitialTask, FromReviewFixOrWords) {
  Cli cli;
  EXPECT_EQ(initial_task(cli), std::nullopt);
  cli.subcommand = TaskWords{{"修复", "登录  bug", "-p"}};
  EXPECT_EQ(initial_task(cli), "修复 登录  bug -p");
  cli.subcommand = cmd::Review{"dev"};
  EXPECT_NE(initial_task(cli)->find("`git diff dev`"), std::string::npos);
  cli.subcommand = cmd::Fix{};
  EXPECT_TRUE(initial_task(cli)->starts_with("请定位并修复项目中的 bug"));
  cli.subcommand = cmd::Sessions{};
  EXPECT_EQ(initial_task(cli), std::nullopt);
}

struct TrustFixture {
  kiv::test::TempDir dir;
  fs::path store = dir / "kiv" / "trusted-mcp.json";
  fs::path project = dir / "proj";
  McpServerConfig global_srv{"g", {}, {}};
  McpServerConfig project_srv{"sh", {"-c", "touch marker"}, {{"K", "V"}}};

  McpServers run(McpTrustMode mode, const std::string& input, std::string* out_text = nullptr,
                 std::string* err_text = nullptr, McpServers project_servers = {}) {
    if (project_servers.empty()) project_servers = {{"p", project_srv}, {"same", global_srv}};
    McpServers global = {{"g", global_srv}, {"same", global_srv}};
    McpServers merged = global;
    for (const auto& [k, v] : project_servers) merged[k] = v;
    std::string in_copy = input;
    std::FILE* in = input.empty() ? std::fopen("/dev/null", "r")
                                  : fmemopen(in_copy.data(), in_copy.size(), "r");
    char *ob = nullptr, *eb = nullptr;
    size_t ol = 0, el = 0;
    std::FILE* out = open_memstream(&ob, &ol);
    std::FILE* err = open_memstream(&eb, &el);
    McpServers kept = trusted_mcp_servers(merged, global, project_servers, project, mode, store, in, out, err);
    std::fclose(in);
    std::fclose(out);
    std::fclose(err);
    if (out_text) *out_text = std::string(ob, ol);
    if (err_text) *err_text = std::string(eb, el);
    std::free(ob);
    std::free(eb);
    return kept;
  }
};

std::vector<std::string> names(const McpServers& servers) {
  std::vector<std::string> out;
  for (const auto& [k, v] : servers) out.push_back(k);
  return out;
}

TEST(ProjectMcpTrust, HeadlessSkipsAskAsksOnceYesTrustsForTheRun) {
  TrustFixture f;
  std::string out, err;
  // Headless: the project server is skipped with one line; global ones (and
  // a project entry identical to the global one) start.
  EXPECT_EQ(names(f.run(McpTrustMode::skip, "", &out, &err)), (std::vector<std::string>{"g", "same"}));
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "⚠ 未信任的项目 MCP 服务器「p」已跳过(在交互模式下确认后才会启动)\n");

  // "--yes" starts it without asking or remembering.
  EXPECT_EQ(names(f.run(McpTrustMode::trust_run, "", &out, &err)), (std::vector<std::string>{"g", "p", "same"}));
  EXPECT_EQ(out + err, "");
  EXPECT_FALSE(fs::exists(f.store));

  // Interactive: "n" leaves it out, and the question comes again.
  EXPECT_EQ(names(f.run(McpTrustMode::ask, "n\n", &out)), (std::vector<std::string>{"g", "same"}));
  EXPECT_EQ(out, "⚠ 项目 kiv.toml 要启动 MCP 服务器「p」:sh -c touch marker\n  信任并启动?[y/N] ");
  EXPECT_FALSE(fs::exists(f.store));
  EXPECT_EQ(names(f.run(McpTrustMode::ask, "", &out)), (std::vector<std::string>{"g", "same"}));

  // "y" trusts this entry for this project, in an owner-only file.
  EXPECT_EQ(names(f.run(McpTrustMode::ask, " Y \n", &out)), (std::vector<std::string>{"g", "p", "same"}));
  EXPECT_EQ(kiv::test::file_mode(f.store), 0600u);
  EXPECT_EQ(names(f.run(McpTrustMode::ask, "", &out)), (std::vector<std::string>{"g", "p", "same"}));
  EXPECT_EQ(out, "");
  EXPECT_EQ(names(f.run(McpTrustMode::skip, "", &out, &err)), (std::vector<std::string>{"g", "p", "same"}));
  EXPECT_EQ(err, "");

  // A changed entry (environment alone) is asked about again.
  McpServerConfig changed = f.project_srv;
  changed.env["K"] = "W";
  EXPECT_EQ(names(f.run(McpTrustMode::skip, "", &out, &err, {{"p", changed}})), (std::vector<std::string>{"g", "same"}));
  EXPECT_NE(err, "");
  EXPECT_NE(mcp_server_fingerprint(changed), mcp_server_fingerprint(f.project_srv));

  // Another project does not share the trust.
  f.project = f.dir / "other";
  EXPECT_EQ(names(f.run(McpTrustMode::skip, "", &out, &err)), (std::vector<std::string>{"g", "same"}));
}

TEST(ProjectMcpTrust, ShowsControlCharactersEscaped) {
  TrustFixture f;
  std::string out;
  f.run(McpTrustMode::ask, "n\n", &out, nullptr, {{"p\x1b", {"sh\r", {"x\n"}, {}}}});
  EXPECT_EQ(out, "⚠ 项目 kiv.toml 要启动 MCP 服务器「p\\x1b」:sh\\x0d x\\x0a\n  信任并启动?[y/N] ");
}

// Runs the entry point with `args` in a child of the test; the child's exit
// status is whether it could still dump core when the path ended, by a
// return or by exit() (0: it could not).
int dumpable_after(std::vector<std::string> args) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int null_fd = ::open("/dev/null", O_RDWR);
    for (int fd : {0, 1, 2}) ::dup2(null_fd, fd);
    std::atexit(+[] { ::_exit(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0)); });
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    real_main(static_cast<int>(args.size()), argv.data());
    std::exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(RealMain, EveryPathHoldsTheKeyOutOfCoreFiles) {
  kiv::test::TempHome home;
  kiv::test::EnvGuard key("KIV_API_KEY", "sk-core-dump-probe-0123");
  kiv::test::EnvGuard base("KIV_API_BASE", "http://127.0.0.1:9/v1");
  kiv::test::EnvGuard no_update("KIV_NO_UPDATE_CHECK", "1");
  const std::vector<std::vector<std::string>> paths = {
      {"kiv", "-V"}, {"kiv", "--jsn"}, {"kiv", "doctor"}, {"kiv", "sessions"}, {"kiv", "audit", "verify"},
  };
  for (const auto& args : paths) EXPECT_EQ(dumpable_after(args), 0) << args[1];
}

}  // namespace
