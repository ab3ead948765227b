// kiv config and kiv permissions: golden pages, secrets masked, text from
// the files made visible rather than sent to the terminal.
#include <gtest/gtest.h>

#include "base/escape.h"
#include "commands/config_pages.h"
#include "pages_support.h"

namespace {

namespace fs = std::filesystem;
using kiv::test::KivProject;
using kiv::test::KivRun;
using kiv::test::write_file;

TEST(MaskUrlPassword, HidesOnlyThePassword) {
  EXPECT_EQ(kiv::mask_url_password("https://user:pw@host/v1"), "https://user:***@host/v1");
  EXPECT_EQ(kiv::mask_url_password("https://user@host/v1"), "https://user@host/v1");
  EXPECT_EQ(kiv::mask_url_password("https://host/v1?a=b:c@d"), "https://host/v1?a=b:c@d");
  EXPECT_EQ(kiv::mask_url_password("https://u:p@ss@host"), "https://u:***@host");
}

const char* const kGlobalConfig =
    "# mine\n"
    "api_base = \"https://user:pa55word@gw.example/v1/\"\n"
    "api_key = \"sk-0123456789abcdefXYZW\"\n"
    "model = \"file-model\"\n"
    "[permissions]\n"
    "mode = \"YOLO\"\n"
    "allow = [\"Read(src/**)\", \"Bash(git status:*)\"]\n"
    "ask = []\n"
    "deny = [\"Bash(rm\\u001b[2J:*)\"]\n"
    "[mcp.servers.demo]\n"
    "command = \"node\"\n"
    "env = { TOKEN = \"env-secret-value-123\" }\n";

TEST(ConfigPage, ShowsTheEffectiveValuesWithSecretsMasked) {
  KivProject p;
  fs::create_directories(p.kiv_dir());
  write_file(p.config_path(), kGlobalConfig);
  write_file(p.dir() / "kiv.toml", "[permissions]\ndeny = [\"Edit(x)\"]\n");
  KivRun r = p.run({"config"}, {}, {{"KIV_MODEL", "env-model"}, {"KIV_API_BASE", ""}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "配置文件:" + p.config_path().string() +
                       "\n"
                       "\n生效配置(环境变量 > 配置文件 > 默认):\n"
                       "  api_base = https://user:***@gw.example/v1\n"
                       "  api_key  = sk-012…XYZW\n"
                       "  model    = env-model\n"
                       "  权限模式 = YOLO\n"
                       "  allow    = Read(src/**), Bash(git status:*)\n"
                       "  deny     = Bash(rm\\x1b[2J:*)\n"
                       "\n项目级 kiv.toml 只能收紧(ask/deny),不能放宽全局。\n");
  for (const char* secret : {"pa55word", "sk-0123456789abcdefXYZW", "env-secret-value-123"})
    EXPECT_EQ(r.out.find(secret), std::string::npos) << secret;

  // The environment's key wins, and --yes or --model change nothing here.
  KivRun env = p.run({"--yes", "--model", "cli-model", "config"}, {}, {{"KIV_API_KEY", "短密钥"}});
  EXPECT_NE(env.out.find("  api_key  = ***\n  model    = file-model\n  权限模式 = YOLO\n"), std::string::npos)
      << env.out;
}

TEST(ConfigPage, MissingAndBrokenFiles) {
  const std::string defaults =
      "\n生效配置(环境变量 > 配置文件 > 默认):\n"
      "  api_base = " +
      kiv::default_api_base() +
      "\n"
      "  api_key  = (未配置)\n"
      "  model    = gemini-2.5-flash\n"
      "  权限模式 = default\n"
      "\n项目级 kiv.toml 只能收紧(ask/deny),不能放宽全局。\n";
  KivProject p;
  KivRun missing = p.run({"config"});
  EXPECT_EQ(missing.out, "配置文件:" + p.config_path().string() + "(不存在,用默认值)\n" + defaults);
  EXPECT_FALSE(fs::exists(p.config_path()));  // no template is written

  // A file that does not read is said to count as empty, with the line
  // where it stops being TOML or with the kind of fault.
  fs::create_directories(p.kiv_dir());
  const struct {
    std::string text, reason;
  } broken_files[] = {
      {"[permissions]\ndeny = [\"Bash(rm:*)\"]\n\n[permissions]\n", "第 4 行不是有效的 TOML 1.0"},
      {"[mcp.servers.示例]\ncommand = \"npx\"\n", "第 1 行不是有效的 TOML 1.0"},
      {"api_key = 42\n", "键的值类型有误,或 MCP 服务器缺少 command"},
  };
  for (const auto& [text, reason] : broken_files) {
    SCOPED_TRACE(text);
    write_file(p.config_path(), text);
    KivRun broken = p.run({"config"});
    EXPECT_EQ(broken.status, 0);
    EXPECT_EQ(broken.out, "配置文件:" + p.config_path().string() + "\n\x1b[33m⚠ 全局配置 " +
                              p.config_path().string() + " 已按空文件处理:不是可读取的配置(" + reason +
                              ");其中的权限规则(allow/ask/deny)、API Key、模型与 MCP 服务器均未生效\x1b[0m\n" +
                              defaults);
  }
}

std::string permission_page(const std::string& mode_label, const std::string& global_rules,
                            const std::string& project_rules, const std::string& config_path) {
  return "\x1b[1m可信执行 · 权限规则集\x1b[0m —— 无需询问即可执行的范围\n"
         "\n当前模式:" +
         mode_label +
         "\n"
         "\n\x1b[1m全局规则\x1b[0m(~/.kiv/config.toml [permissions]):\n" +
         global_rules + project_rules +
         "\n\x1b[33m危险命令始终询问\x1b[0m —— 即使命中 allow 也不放行:\n"
         "  rm/rmdir/dd/mkfs/shred · chmod/chown · kill/pkill · sudo/su · shutdown/reboot · "
         "launchctl/systemctl/crontab · git push/reset/clean\n"
         "\n\x1b[31m默认拒绝(比询问更硬)\x1b[0m —— 连批准都不给,须显式 allow 或分两步:\n"
         "  下载并直接执行远程脚本(如 curl … | sh)\n"
         "\n\x1b[1m如何裁决\x1b[0m:deny > ask > allow —— 命中即定,与书写顺序无关。"
         "安全来自代码侧策略校验、不是更听话的模型。\n"
         "  未命中任何规则:项目内读取自动放行、项目内编辑仅 accept-edits 放行否则询问、其余默认询问;\n"
         "  MCP 工具默认询问;命令无法解析一律 fail-closed(询问)。\n"
         "\n\x1b[2m本页只读。修改请编辑 " +
         config_path +
         " 的 [permissions];后续版本将支持 /permissions 直接增删,每次改动都会二次确认并写入审计链。\x1b[0m\n";
}

TEST(PermissionsPage, GlobalAndProjectRules) {
  KivProject p;
  fs::create_directories(p.kiv_dir());
  write_file(p.config_path(), kGlobalConfig);
  write_file(p.dir() / "kiv.toml",
             "[permissions]\nmode = \"yolo\"\nallow = [\"Bash(curl:*)\"]\n"
             "deny = [\"Edit(dist/**)\", \"Read(\\u001b]0;x\\u0007)\"]\n");
  const std::string expected = permission_page(
      // "YOLO" is no mode: the page shows the default.
      "default —— 改动与危险操作逐次询问",
      "  allow  自动放行:\n    · Read(src/**)\n    · Bash(git status:*)\n"
      "  ask    每次询问:(空)\n"
      "  deny   始终拒绝:\n    · Bash(rm\\x1b[2J:*)\n",
      "\n\x1b[1m项目级规则\x1b[0m(kiv.toml · 只能收紧;allow 一律忽略):\n"
      "  ask    每次询问:(空)\n"
      "  deny   始终拒绝:\n    · Edit(dist/**)\n    · Read(\\x1b]0;x\\x07)\n",
      p.config_path().string());
  KivRun r = p.run({"permissions"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(r.out.find("curl:*"), std::string::npos);  // the project's allow list is never shown
  EXPECT_EQ(p.run({"--yes", "permissions"}).out, expected);
}

TEST(PermissionsPage, NoRulesAnywhere) {
  KivProject p;
  fs::create_directories(p.kiv_dir());
  write_file(p.config_path(), "[permissions]\nmode = \"accept-edits\"\n");
  write_file(p.dir() / "kiv.toml", "[permissions]\nallow = [\"Read(**)\"]\n");
  KivRun r = p.run({"permissions"});
  EXPECT_EQ(r.out, permission_page("accept-edits —— 项目内编辑自动放行,其余询问",
                                   "  allow  自动放行:(空)\n  ask    每次询问:(空)\n  deny   始终拒绝:(空)\n",
                                   "\n\x1b[1m项目级规则\x1b[0m(kiv.toml):无(项目只能收紧;allow 一律忽略)\n",
                                   p.config_path().string()));
}

TEST(PermissionsPage, ModeLabelsAndTheSharedPage) {
  EXPECT_EQ(kiv::permission_mode_label(kiv::PermissionMode::yolo), "yolo —— 除危险命令与 deny 外全放行");
  // The shell passes its own mode and an output stream.
  kiv::test::TempDir project;
  char* buf = nullptr;
  size_t size = 0;
  std::FILE* out = open_memstream(&buf, &size);
  kiv::Permissions global;
  global.ask = {"Bash(\x1b[31m:*)"};
  kiv::print_permission_rules(global, kiv::PermissionMode::yolo, project.path(), out);
  std::fclose(out);
  std::string page(buf, size);
  std::free(buf);
  EXPECT_NE(page.find("\n当前模式:yolo —— 除危险命令与 deny 外全放行\n"), std::string::npos);
  EXPECT_NE(page.find("  ask    每次询问:\n    · Bash(\\x1b[31m:*)\n"), std::string::npos);
}

}  // namespace
