// The effective configuration: environment over the global file over defaults.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <memory>

#include "config/config.h"
#include "support/test_support.h"

namespace kiv {
namespace {

using test::EnvGuard;
using test::TempDir;
using test::TempHome;

// The seven variables that load_config reads. Clearing them all keeps the host's own settings out
// of the results.
const char* const kEnvNames[] = {"KIV_API_BASE",   "KIV_API_KEY",    "KIV_MODEL",        "KIV_CONTEXT_WINDOW",
                                 "KIV_MODEL_TIER", "KIV_VERIFY_CMD", "KIV_MCP_MAX_TOOLS"};

// Clears every KIV_ variable of the configuration, then sets the given ones.
class KivEnv {
 public:
  // Every name is unset before the given ones are set, so a row lists only the variables it means.
  // The guards live as long as this object.
  explicit KivEnv(const std::vector<std::pair<std::string, std::string>>& set = {}) {
    for (const char* n : kEnvNames) guards_.push_back(std::make_unique<EnvGuard>(n, std::nullopt));
    for (const auto& [n, v] : set) guards_.push_back(std::make_unique<EnvGuard>(n, v));
  }

 private:
  std::vector<std::unique_ptr<EnvGuard>> guards_;
};

// With no file and no variables, only api_base and model differ from a default-built Config.
Config defaults() {
  Config c;
  c.api_base = default_api_base();
  c.model = kDefaultModel;
  return c;
}

// Sets every field a variable can override, plus permissions, an MCP server and a voice endpoint,
// which no variable touches. This shows that those keep their file values.
const char* const kFullFile =
    "api_base = \"https://file.example/v1\"\napi_key = \"file-key\"\nmodel = \"file-model\"\n"
    "context_window = 100\nmodel_tier = \"strong\"\nmcp_max_active_tools = 7\n"
    "[verify]\ncommand = \"make\"\n[permissions]\nmode = \"yolo\"\ndeny = [\"Bash\"]\n"
    "[mcp.servers.s]\ncommand = \"srv\"\n[voice]\nendpoint = \"http://voice\"\n";

// The Config that kFullFile alone should produce.
Config full_file_config() {
  Config c;
  c.api_base = "https://file.example/v1";
  c.api_key = "file-key";
  c.model = "file-model";
  c.context_window = 100;
  c.model_tier = "strong";
  c.mcp_max_active_tools = 7;
  c.verify_command = "make";
  c.permissions.mode = "yolo";
  c.permissions.deny = {"Bash"};
  c.mcp_servers["s"] = {"srv", {}, {}};
  c.voice_endpoint = "http://voice";
  return c;
}

TEST(LoadConfig, Precedence) {
  struct Row {
    const char* why;
    std::optional<std::string> file;  // nullopt: no file
    std::vector<std::pair<std::string, std::string>> env;
    // This adjusts the base expectation, so a row states only the fields it changes.
    std::function<void(Config&)> want;  // applied to the base expectation
    bool from_file = true;              // base expectation: the full file or the defaults
  } rows[] = {
      {"no file, no variables", std::nullopt, {}, [](Config&) {}, false},
      {"file values used unchanged", kFullFile, {}, [](Config&) {}},
      {"variables win over the file",
       kFullFile,
       {{"KIV_API_BASE", "http://env/v1/"},
        {"KIV_API_KEY", "env-key"},
        {"KIV_MODEL", "env-model"},
        {"KIV_CONTEXT_WINDOW", "8192"},
        {"KIV_MODEL_TIER", "weak"},
        {"KIV_VERIFY_CMD", "ctest"},
        {"KIV_MCP_MAX_TOOLS", "3"}},
       [](Config& c) {
         // The variable's trailing slash is dropped.
         c.api_base = "http://env/v1";
         c.api_key = "env-key";
         c.model = "env-model";
         c.context_window = 8192;
         c.model_tier = "weak";
         c.verify_command = "ctest";
         c.mcp_max_active_tools = 3;
       }},
      {"variables over the defaults",
       std::nullopt,
       {{"KIV_API_KEY", "k"}, {"KIV_VERIFY_CMD", "v"}, {"KIV_MCP_MAX_TOOLS", "0"}},
       [](Config& c) {
         c.api_key = "k";
         c.verify_command = "v";
         c.mcp_max_active_tools = 0;
       },
       false},
      {"empty variables do not count",
       kFullFile,
       {{"KIV_API_BASE", ""}, {"KIV_API_KEY", ""}, {"KIV_MODEL", ""}, {"KIV_CONTEXT_WINDOW", ""}},
       [](Config&) {}},
      {"empty KIV_MODEL falls back to the default", std::nullopt, {{"KIV_MODEL", ""}}, [](Config&) {}, false},
      {"values are not trimmed", std::nullopt,
       {{"KIV_API_KEY", "  "}, {"KIV_MODEL", " m "}},
       [](Config& c) {
         c.api_key = "  ";
         c.model = " m ";
       },
       false},
      {"invalid UTF-8 does not count", kFullFile, {{"KIV_MODEL", "a\xff"}}, [](Config&) {}},
      {"plus sign and leading zeros", kFullFile,
       {{"KIV_CONTEXT_WINDOW", "+8192"}, {"KIV_MCP_MAX_TOOLS", "004294967295"}},
       [](Config& c) {
         // A single leading '+' and leading zeros are accepted, up to 4294967295. Every other
         // spelling in the rows below is ignored, and the file value stays.
         c.context_window = 8192;
         c.mcp_max_active_tools = 4294967295u;
       }},
      {"zero counts", kFullFile, {{"KIV_CONTEXT_WINDOW", "0"}}, [](Config& c) { c.context_window = 0; }},
      {"leading blank, underscore, minus", kFullFile,
       {{"KIV_CONTEXT_WINDOW", " 8192"}, {"KIV_MCP_MAX_TOOLS", "-1"}},
       [](Config&) {}},
      {"underscore, trailing blank", kFullFile,
       {{"KIV_CONTEXT_WINDOW", "8_192"}, {"KIV_MCP_MAX_TOOLS", "8 "}},
       [](Config&) {}},
      {"hex, lone plus", kFullFile, {{"KIV_CONTEXT_WINDOW", "0x10"}, {"KIV_MCP_MAX_TOOLS", "+"}}, [](Config&) {}},
      {"above u32, double plus", kFullFile,
       {{"KIV_CONTEXT_WINDOW", "++1"}, {"KIV_MCP_MAX_TOOLS", "4294967296"}},
       [](Config&) {}},
      {"unparsable number without a file", std::nullopt, {{"KIV_CONTEXT_WINDOW", "-1"}}, [](Config&) {}, false},
      {"trailing slashes removed from the variable", std::nullopt, {{"KIV_API_BASE", "http://e///"}},
       [](Config& c) { c.api_base = "http://e"; }, false},
      {"only slashes become empty", "api_base = \"/\"\n", {}, [](Config& c) { c.api_base = ""; }, false},
      {"a trailing blank stays", "api_base = \"https://x/v1/ \"\n", {},
       [](Config& c) { c.api_base = "https://x/v1/ "; }, false},
      {"empty file values are present", "api_key = \"\"\nmodel = \"\"\napi_base = \"\"\n", {},
       [](Config& c) {
         c.api_key = "";
         c.model = "";
         c.api_base = "";
       },
       false},
      {"malformed file: nothing of it, variables still apply",
       std::string(kFullFile) + "[mcp.servers.broken]\nargs = []\n",
       {{"KIV_API_KEY", "env-key"}},
       [](Config& c) { c.api_key = "env-key"; }, false},
      {"file that is not UTF-8", "model = \"m\"\n# \xff\n", {}, [](Config&) {}, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.why);
    TempHome home;
    KivEnv env(r.env);
    if (r.file) test::write_file(home.kiv_dir() / "config.toml", *r.file);
    // Rows whose file is malformed or not UTF-8 start from the defaults, since none of that file
    // is used.
    Config want = r.from_file ? full_file_config() : defaults();
    r.want(want);
    EXPECT_EQ(load_config(), want);
  }
}

TEST(LoadConfig, UnreadableFileCountsAsEmpty) {
  TempHome home;
  KivEnv env;
  // A directory at the path cannot be read as a file, so it is treated like no file at all.
  fs::create_directories(home.kiv_dir() / "config.toml");  // a directory at the path
  EXPECT_EQ(load_config(), defaults());
}

// No value is cached between calls.
TEST(LoadConfig, EveryCallReadsTheFileAgain) {
  TempHome home;
  KivEnv env;
  test::write_file(home.kiv_dir() / "config.toml", "model = \"one\"\n");
  EXPECT_EQ(load_config().model, "one");
  test::write_file(home.kiv_dir() / "config.toml", "model = \"two\"\n");
  EXPECT_EQ(load_config().model, "two");
}

// A non-empty HOME comes first. An empty or unset HOME falls back to the user-database lookup, and
// with neither the path is relative to the current directory.
TEST(GlobalConfigPath, HomeThenUserDatabaseThenCurrentDir) {
  struct Row {
    const char* why;
    std::optional<std::string> home;
    std::optional<fs::path> user_db;
    fs::path want;
  } rows[] = {
      {"HOME set", "/h/me", "/db/me", "/h/me/.kiv/config.toml"},
      {"HOME empty", "", "/db/me", "/db/me/.kiv/config.toml"},
      {"HOME unset", std::nullopt, "/db/me", "/db/me/.kiv/config.toml"},
      {"no home at all", "", std::nullopt, ".kiv/config.toml"},
  };
  for (const auto& r : rows) {
    EnvGuard home("HOME", r.home);
    // The lambda captures the row by reference, which is fine because it is replaced on every
    // pass.
    set_user_db_home_lookup([&] { return r.user_db; });
    EXPECT_EQ(global_config_path(), r.want) << r.why;
  }
  // Clears the injected lookup so later tests do not see it.
  set_user_db_home_lookup(nullptr);
}

TEST(LoadProjectFile, RulesAndServersOnly) {
  TempDir dir;
  // A directory without kiv.toml gives an empty ProjectFile.
  EXPECT_EQ(load_project_file(dir.path()), ProjectFile{});

  test::write_file(dir / "kiv.toml",
                   "api_key = \"k\"\n[verify]\ncommand = \"x\"\n"
                   "[permissions]\nmode = \"yolo\"\nallow = [\"Bash\"]\nask = [\"Edit\"]\ndeny = [\"Read(.env)\"]\n"
                   "[mcp.servers.p]\ncommand = \"srv\"\n");
  // api_key and [verify] in a project file are dropped; only permissions and MCP servers are kept.
  ProjectFile want;
  want.permissions = {"yolo", {"Bash"}, {"Edit"}, {"Read(.env)"}};
  want.mcp.servers["p"] = {"srv", {}, {}};
  EXPECT_EQ(load_project_file(dir.path()), want);
  EXPECT_EQ(load_project_permissions(dir.path()), want.permissions);

  // Valid rules beside a broken server table give nothing.
  test::write_file(dir / "kiv.toml", "[permissions]\ndeny = [\"Bash\"]\n[mcp.servers.p]\nargs = [\"a\"]\n");
  // A server table without a command invalidates the whole file, valid permissions included.
  EXPECT_EQ(load_project_file(dir.path()), ProjectFile{});
  EXPECT_EQ(load_project_permissions(dir.path()), Permissions{});
}

}  // namespace
}  // namespace kiv
