// "kiv doctor" end to end: a temporary HOME, a project folder and a scripted
// gateway on loopback.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "base/escape.h"
#include "base/process.h"
#include "commands/doctor.h"
#include "commands/update_site.h"
#include "config/config.h"
#include "gateway/gateway.h"
#include "sandbox/sandbox.h"
#include "support/test_gateway.h"
#include "support/test_support.h"
#include "store/audit_log.h"

namespace {

namespace fs = std::filesystem;
using kiv::test::EnvGuard;
using kiv::test::Reply;
using kiv::test::SseBuilder;
using kiv::test::TempDir;
using kiv::test::TempHome;
using kiv::test::TestGateway;

using namespace std::chrono_literals;

const std::vector<std::string> kKivEnv = {"KIV_API_BASE",   "KIV_API_KEY",       "KIV_MODEL",
                                          "KIV_CONTEXT_WINDOW", "KIV_MODEL_TIER", "KIV_VERIFY_CMD",
                                          "KIV_MCP_MAX_TOOLS",  "KIV_NO_UPDATE_CHECK"};

const std::string kTick = "\x1b[32m✓\x1b[0m";
const std::string kCross = "\x1b[31m✗\x1b[0m";
const std::string kSkip = "\x1b[33m!\x1b[0m";

struct Doctor {
  int status = -1;
  std::string out;
  std::string err;

  bool has_line(const std::string& line) const { return out.find("\n" + line + "\n") != std::string::npos; }
  // The line that starts with `prefix`, or "".
  std::string line_starting(const std::string& prefix) const {
    size_t at = out.find("\n" + prefix);
    if (at == std::string::npos) return "";
    size_t end = out.find('\n', at + 1);
    return out.substr(at + 1, end - at - 1);
  }
};

// Runs the built kiv with only the given KIV_ variables.
Doctor run_doctor(const fs::path& home, const fs::path& cwd,
                  std::vector<std::pair<std::string, std::string>> env = {},
                  std::vector<std::string> args = {"doctor"}) {
  kiv::SpawnOptions o;
  o.argv = {KIV_BINARY};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.cwd = cwd.string();
  o.in = kiv::Stdio::null;
  o.unset_env = kKivEnv;
  env.emplace_back("HOME", home.string());
  o.set_env = std::move(env);
  kiv::RunResult r = kiv::run_process(o, std::chrono::minutes(2));
  return {r.status.exited ? r.status.code : 128 + r.status.signal, r.out, r.err};
}

// Every entry under `dir`, relative.
std::set<std::string> tree(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.insert(fs::relative(e.path(), dir).string());
  return out;
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
}

class DoctorTest : public ::testing::Test {
 protected:
  DoctorTest() { fs::create_directories(home_.path()); }
  TempDir home_;
  TempDir project_;
  TestGateway gw_;
};

TEST_F(DoctorTest, GoldenPageWithoutConfigurationWritesNothing) {
  Doctor d = run_doctor(home_.path(), project_.path());
  EXPECT_EQ(d.status, 0);
  EXPECT_EQ(d.err, "");
  std::string want = kiv::test::read_file(fs::path(KIV_SOURCE_DIR) / "tests/commands/golden/doctor_no_config.txt");
  replace_all(want, "\\e", "\x1b");
  replace_all(want, "{exe}", fs::canonical(KIV_BINARY).string());
  replace_all(want, "{home}", home_.path().string());
  replace_all(want, "{api_base}", kiv::default_api_base());
  replace_all(want, "{host}", kiv::url_host(kiv::built_in_update_site().base));
  // Whether children are contained depends on the kernel; the page says
  // which.
  replace_all(want, "{containment}",
              kiv::sandbox::in_force()
                  ? "  \x1b[32m✓\x1b[0m 只读隔离:生效(Landlock ABI " + std::to_string(kiv::sandbox::landlock_abi()) +
                        ",seccomp)"
                  : "  \x1b[31m✗\x1b[0m 只读隔离:未生效(" + kiv::sandbox::why_not_in_force() + ")");
  // And what the kernel leaves open, where it does.
  if (std::string open = kiv::sandbox::left_open(); !open.empty())
    replace_all(want, ",seccomp)\n", ",seccomp)\n    " + open + "\n");
  EXPECT_EQ(d.out, want);
  EXPECT_EQ(tree(home_.path()), std::set<std::string>{});
  EXPECT_EQ(tree(project_.path()), std::set<std::string>{});
  EXPECT_EQ(gw_.request_count(), 0u);
}

// The launcher the tests use for a kernel without Landlock: kiv run
// through it finds nothing to contain with, and says so. Where Landlock is
// offered but cannot be applied (a container's seccomp profile refuses
// landlock_restrict_self), the doctor tries the rules before it answers
// and names what failed.
TEST_F(DoctorTest, UnderTheNoLandlockLauncherContainmentIsOff) {
  struct Case {
    std::vector<std::string> launcher;
    const char* line;
  } cases[] = {
      {{kiv::test::no_landlock()}, "✗\x1b[0m 只读隔离:未生效(内核未提供 Landlock)\n"},
      {{kiv::test::no_landlock(), "--refuse-restrict"},
       "✗\x1b[0m 只读隔离:未生效(内核提供 Landlock,但无法施加(landlock_restrict_self: Operation not permitted))\n"},
  };
  for (const auto& c : cases) {
    kiv::SpawnOptions o;
    o.argv = c.launcher;
    o.argv.insert(o.argv.end(), {KIV_BINARY, "doctor"});
    o.cwd = project_.path().string();
    o.in = kiv::Stdio::null;
    o.unset_env = kKivEnv;
    o.set_env = {{"HOME", home_.path().string()}};
    kiv::RunResult r = kiv::run_process(o, std::chrono::minutes(2));
    EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out << r.err;
    EXPECT_EQ(r.out.find("只读隔离:生效"), std::string::npos) << r.out;
  }
}

TEST_F(DoctorTest, HealthyGatewayGetsOneMinimalRequestWithTheConfiguredModel) {
  gw_.add_rule("hi", Reply::text("你好"), true);
  const std::string key = "sk-test-0123456789abcdef";
  // The model option of the main path does not reach the doctor.
  for (auto args : std::vector<std::vector<std::string>>{{"doctor"}, {"--model", "x", "doctor"}}) {
    size_t before = gw_.request_count();
    Doctor d = run_doctor(home_.path(), project_.path(),
                          {{"KIV_API_BASE", gw_.base_url()}, {"KIV_API_KEY", key}, {"KIV_MODEL", "m-test"}}, args);
    EXPECT_EQ(d.status, 0);
    EXPECT_EQ(d.err, "");
    EXPECT_TRUE(d.has_line("  " + kTick + " API Key:sk-tes…cdef")) << d.out;
    EXPECT_TRUE(d.has_line("    模型:m-test · 端点:" + gw_.base_url())) << d.out;
    EXPECT_TRUE(d.has_line("  " + kTick + " 模型端点连通")) << d.out;
    EXPECT_EQ(d.out.find(key), std::string::npos);
    ASSERT_EQ(gw_.request_count(), before + 1);
    const auto request = gw_.requests().back();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/v1/chat/completions");
    EXPECT_EQ(request.header("authorization"), "Bearer " + key);
    EXPECT_EQ(request.json(), nlohmann::json::parse(R"({"messages":[{"role":"user","content":"hi"}],
      "model":"m-test","stream":true,"stream_options":{"include_usage":true}})"));
  }
  EXPECT_EQ(tree(home_.path()), std::set<std::string>{});
}

TEST_F(DoctorTest, RejectedKeyShowsTheFirstLineMaskedAndTheStatusStaysZero) {
  const std::string key = "sk-live-abcdefghijklmnop";
  gw_.enqueue(Reply::error(401, "invalid key " + key + "\r\nsecond line " + key));
  Doctor d = run_doctor(home_.path(), project_.path(), {{"KIV_API_BASE", gw_.base_url()}, {"KIV_API_KEY", key}});
  EXPECT_EQ(d.status, 0);
  EXPECT_TRUE(d.has_line("  " + kCross + " 模型端点不通:网关返回 401 Unauthorized" +
                         std::string(kiv::status_hint(401)) + ": invalid key " + kiv::mask_secret(key)))
      << d.out;
  EXPECT_EQ(d.out.find("second line"), std::string::npos);
  EXPECT_EQ((d.out + d.err).find(key), std::string::npos);
  EXPECT_EQ(gw_.request_count(), 1u);
}

TEST_F(DoctorTest, WithoutKeyNothingIsSent) {
  Doctor d = run_doctor(home_.path(), project_.path(), {{"KIV_API_BASE", gw_.base_url()}});
  EXPECT_EQ(d.status, 0);
  EXPECT_TRUE(d.has_line("  " + kCross + " API Key:未配置(设 KIV_API_KEY 或写入配置)")) << d.out;
  EXPECT_TRUE(d.has_line("  " + kSkip + " 未配 Key,跳过连通性检查")) << d.out;
  EXPECT_EQ(gw_.request_count(), 0u);
}

TEST_F(DoctorTest, AnEmptyKeyCountsAsConfigured) {
  fs::create_directories(home_ / ".kiv");
  kiv::test::write_file(home_ / ".kiv/config.toml",
                        "api_base = \"" + gw_.base_url() + "\"\napi_key = \"\"\nmodel = \"m-file\"\n");
  gw_.enqueue(Reply::text("ok"));
  Doctor d = run_doctor(home_.path(), project_.path());
  EXPECT_EQ(d.status, 0);
  EXPECT_TRUE(d.has_line("  " + kTick + " 配置文件:" + (home_ / ".kiv/config.toml").string())) << d.out;
  EXPECT_TRUE(d.has_line("  " + kTick + " API Key:***")) << d.out;
  EXPECT_TRUE(d.has_line("  " + kTick + " 模型端点连通")) << d.out;
  ASSERT_EQ(gw_.request_count(), 1u);
  auto auth = gw_.requests()[0].header("authorization");
  ASSERT_TRUE(auth);
  EXPECT_EQ(auth->substr(0, 6), "Bearer");
  EXPECT_EQ(auth->find_first_not_of(' ', 6), std::string::npos);
  EXPECT_EQ(gw_.requests()[0].json()["model"], "m-file");
}

// A global file that does not read has dropped every setting in it, the
// deny rules too: a cross and the reason, not a tick for being there.
TEST_F(DoctorTest, AGlobalFileThatDoesNotReadIsACross) {
  fs::create_directories(home_ / ".kiv");
  kiv::test::write_file(home_ / ".kiv/config.toml", "[permissions]\ndeny = [\"Bash(rm:*)\"]\n[permissions]\n");
  Doctor d = run_doctor(home_.path(), project_.path());
  EXPECT_EQ(d.status, 0);
  EXPECT_TRUE(d.has_line("  " + kCross + " 配置文件:" + (home_ / ".kiv/config.toml").string() +
                         "\n    已按空文件处理:不是可读取的配置(第 3 行不是有效的 TOML 1.0);"
                         "其中的权限规则、Key 与 MCP 服务器均未生效"))
      << d.out;
}

TEST_F(DoctorTest, AnyReadable2xxBodyCountsAsConnected) {
  gw_.enqueue(Reply::plain("{\"not\":\"a stream\"}", 200, "application/json"));
  Doctor d = run_doctor(home_.path(), project_.path(), {{"KIV_API_BASE", gw_.base_url()}, {"KIV_API_KEY", "k"}});
  EXPECT_TRUE(d.has_line("  " + kTick + " 模型端点连通")) << d.out;
}

// The bound on the probe, shown with a short one: a stream that never ends
// is reported and the page goes on to its end.
TEST_F(DoctorTest, AStreamThatNeverEndsIsCutAtTheBound) {
  TempHome home;
  EnvGuard base("KIV_API_BASE", gw_.base_url());
  EnvGuard key("KIV_API_KEY", "k-held");
  EnvGuard model("KIV_MODEL", std::nullopt);
  Reply held = Reply::sse(SseBuilder().text("partial").str());
  held.hold_open = true;
  gw_.enqueue(held);
  char* buf = nullptr;
  size_t size = 0;
  std::FILE* out = open_memstream(&buf, &size);
  kiv::write_doctor_page(project_.path(), out, 300ms);
  std::fclose(out);
  std::string page(buf, size);
  std::free(buf);
  EXPECT_NE(page.find("  " + kCross + " 模型端点不通:"), std::string::npos) << page;
  EXPECT_TRUE(page.ends_with("无遥测、无用量上报、无代码上传;审计链与会话只落本机\n")) << page;
}

TEST_F(DoctorTest, ABrokenAuditChainIsALineNotAFailure) {
  const fs::path log_path = home_ / ".kiv/audit.jsonl";
  fs::create_directories(log_path.parent_path());
  kiv::AuditLog log = kiv::open_audit_log(log_path);
  for (const char* target : {"t1", "t2", "t3"}) kiv::append_audit_entry(log, "bash", target, "allow", "r", "", 0);

  Doctor intact = run_doctor(home_.path(), project_.path());
  EXPECT_TRUE(intact.has_line("  " + kTick + " 完整:3 条记录,哈希链校验通过")) << intact.out;
  EXPECT_TRUE(intact.has_line("    位置:" + log_path.string() + "(只在本机)")) << intact.out;

  std::string text = kiv::test::read_file(log_path);
  size_t at = text.find("\"t2\"");
  ASSERT_NE(at, std::string::npos);
  text.replace(at, 4, "\"tX\"");
  kiv::test::write_file(log_path, text);
  Doctor broken = run_doctor(home_.path(), project_.path());
  EXPECT_EQ(broken.status, 0);
  EXPECT_TRUE(broken.has_line("  " + kCross + " 第 2 条断链(被篡改或损坏)")) << broken.out;
  EXPECT_TRUE(broken.has_line("    位置:" + log_path.string() + "(只在本机)")) << broken.out;
}

TEST_F(DoctorTest, AnUnreadableAuditLogIsNotCalledTampered) {
  const fs::path log_path = home_ / ".kiv/audit.jsonl";
  fs::create_directories(log_path.parent_path());
  // A FIFO in the log's place must neither hang the page nor read as a
  // broken chain; a folder the same.
  ASSERT_EQ(::mkfifo(log_path.c_str(), 0600), 0);
  for (int round = 0; round < 2; ++round) {
    Doctor d = run_doctor(home_.path(), project_.path());
    EXPECT_EQ(d.status, 0);
    EXPECT_TRUE(d.has_line("  " + kCross + " 审计日志无法读取,无法校验")) << d.out;
    EXPECT_EQ(d.out.find("断链"), std::string::npos) << d.out;
    fs::remove(log_path);
    fs::create_directory(log_path);
  }
}

TEST_F(DoctorTest, McpServersAreMergedAndOutsideTextIsShownEscaped) {
  fs::create_directories(home_ / ".kiv");
  kiv::test::write_file(home_ / ".kiv/config.toml",
                        "[mcp.servers.alpha]\ncommand = \"alpha-cmd\"\nargs = [\"--secret-arg\"]\n"
                        "[mcp.servers.shared]\ncommand = \"global-cmd\"\n");
  kiv::test::write_file(project_ / "kiv.toml",
                        "[mcp.servers.shared]\ncommand = \"project-cmd\"\n"
                        "[mcp.servers.\"evil\\u001b[2J\"]\ncommand = \"run\\u001b]0;title\\u0007\"\n");
  Doctor d = run_doctor(home_.path(), project_.path(),
                        {{"KIV_MODEL", "m\x1b[31m"}, {"KIV_API_BASE", "http://user:pa55@127.0.0.1:9/v1\x1b[2J"}});
  EXPECT_EQ(d.status, 0);
  std::multiset<std::string> mcp;
  for (size_t at = 0; (at = d.out.find("  · MCP", at)) != std::string::npos; ++at)
    mcp.insert(d.out.substr(at, d.out.find('\n', at) - at));
  EXPECT_EQ(mcp, (std::multiset<std::string>{"  · MCP「alpha」→ 本地子进程:alpha-cmd",
                                             "  · MCP「shared」→ 本地子进程:project-cmd",
                                             "  · MCP「evil\\x1b[2J」→ 本地子进程:run\\x1b]0;title\\x07"}));
  EXPECT_TRUE(d.has_line("    模型:m\\x1b[31m · 端点:http://user:***@127.0.0.1:9/v1\\x1b[2J")) << d.out;
  EXPECT_TRUE(d.has_line("  · 模型请求 → http://user:***@127.0.0.1:9/v1\\x1b[2J(你配置的端点)")) << d.out;
  EXPECT_EQ(d.out.find("pa55"), std::string::npos);
  // Only our own colours remain.
  std::string plain = d.out;
  for (const char* mark : {"\x1b[32m", "\x1b[31m", "\x1b[33m", "\x1b[1m", "\x1b[0m"}) replace_all(plain, mark, "");
  EXPECT_EQ(plain.find('\x1b'), std::string::npos);
  EXPECT_EQ(plain.find('\x07'), std::string::npos);
}

TEST_F(DoctorTest, ProjectLinesFollowTheMemoryFileOrderAndGit) {
  struct Case {
    std::vector<std::string> files;
    bool git;
    std::string memory;  // "" for no line
  };
  const std::vector<Case> cases = {
      {{}, false, ""},
      {{"AGENTS.md"}, true, "AGENTS.md"},
      {{"AGENTS.md", "KIV.md"}, false, "KIV.md"},
      {{"AGENTS.md", "CLAUDE.md"}, false, "CLAUDE.md"},
      {{"CLAUDE.md/"}, false, "CLAUDE.md"},  // a folder is an entry too
  };
  for (const auto& c : cases) {
    TempDir project;
    for (const auto& f : c.files) {
      if (f.ends_with("/"))
        fs::create_directories(project / f);
      else
        kiv::test::write_file(project / f, "x");
    }
    if (c.git) kiv::test::sh("git init -q .", project.path());
    Doctor d = run_doctor(home_.path(), project.path());
    const std::string memory = d.line_starting("  " + kTick + " 项目记忆:");
    EXPECT_EQ(memory, c.memory.empty() ? "" : "  " + kTick + " 项目记忆:" + c.memory) << d.out;
    EXPECT_TRUE(d.has_line(c.git ? "  " + kTick + " 检查点:可用(git 仓库)" : "  " + kCross + " 检查点:不可用(非 git 目录)"))
        << d.out;
    EXPECT_TRUE(d.has_line("  " + kTick + " 技能:0 个")) << d.out;
  }
}

// The checkpoint line is green only where a checkpoint can be made (also
// without any git identity), and otherwise says why not.
TEST_F(DoctorTest, TheCheckpointLineSaysWhetherOneCanBeMade) {
  struct Case {
    std::string name;
    std::string setup;  // shell commands run in the project after `git init`
    std::string line;
  };
  const std::vector<Case> cases = {
      {"a repository, no git identity", "", "  " + kTick + " 检查点:可用(git 仓库)"},
      {"core.worktree naming another folder", "mkdir ../elsewhere && printf '[core] worktree = ../../elsewhere\\n' >> .git/config",
       "  " + kCross + " 检查点:不可用(不是本项目的仓库(core.worktree))"},
      {"a filter program of the repository", "git config filter.crypt.clean ./enc.sh",
       "  " + kCross + " 检查点:不可用(仓库配置了过滤程序 crypt)"},
      {"objects linked into another repository",
       "git init -q ../other && rm -rf .git/objects && ln -s ../../other/.git/objects .git/objects",
       "  " + kCross + " 检查点:不可用(不是本项目的仓库(link: objects))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::create_directories(dir / "proj");
    kiv::test::sh("git init -q . && " + (c.setup.empty() ? std::string("true") : c.setup), dir / "proj");
    Doctor d = run_doctor(home_.path(), dir / "proj");
    EXPECT_TRUE(d.has_line(c.line)) << d.out;
  }
}

}  // namespace
