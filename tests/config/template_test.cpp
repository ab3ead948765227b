// The commented template written on the first start.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <memory>

#include "config/config.h"
#include "support/test_support.h"

namespace kiv {
namespace {

using test::EnvGuard;
using test::TempDir;
using test::TempHome;

class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskGuard() { ::umask(old_); }

 private:
  mode_t old_;
};

std::string golden() {
  return test::read_file(fs::path(KIV_SOURCE_DIR) / "tests/config/golden/config_template.toml");
}

TEST(WriteConfigTemplate, WritesTheGoldenTextOwnerOnlyWhateverTheUmask) {
  ASSERT_EQ(default_api_base(), "https://gateway.velmodel.example/v1");
  for (mode_t mask : {0000, 0022, 0077, 0277, 0777}) {
    SCOPED_TRACE(mask);
    TempHome home;
    UmaskGuard um(mask);
    ASSERT_TRUE(write_config_template());
    fs::path path = home.kiv_dir() / "config.toml";
    EXPECT_EQ(test::file_mode(path), 0600u);
    EXPECT_EQ(test::file_mode(home.kiv_dir()), 0700u);
    EXPECT_EQ(test::read_file(path), golden());
  }
}

TEST(WriteConfigTemplate, NeverOverwrites) {
  TempHome home;
  fs::path path = home.kiv_dir() / "config.toml";

  ASSERT_TRUE(write_config_template());
  test::write_file(path, "model = \"mine\"\n");
  EXPECT_FALSE(write_config_template());
  EXPECT_EQ(test::read_file(path), "model = \"mine\"\n");

  // An existing empty file keeps its content and its mode.
  test::write_file(path, "");
  ::chmod(path.c_str(), 0644);
  EXPECT_FALSE(write_config_template());
  EXPECT_EQ(test::read_file(path), "");
  EXPECT_EQ(test::file_mode(path), 0644u);

  // So does a directory standing at the path.
  fs::remove(path);
  fs::create_directory(path);
  EXPECT_FALSE(write_config_template());
  EXPECT_TRUE(fs::is_directory(path));
  EXPECT_TRUE(fs::is_empty(path));

  // A name that the existence check does not see (a dangling link here, a
  // file written by another process in between in general) is never opened
  // for writing: the file is only ever created new.
  fs::remove(path);
  fs::create_symlink(home.path() / "elsewhere.toml", path);
  EXPECT_FALSE(write_config_template());
  EXPECT_FALSE(fs::exists(home.path() / "elsewhere.toml"));
}

TEST(WriteConfigTemplate, FailuresGiveFalse) {
  TempDir dir;
  test::write_file(dir / "file", "x");
  EnvGuard home("HOME", (dir / "file").string());  // ".kiv" cannot be made under a file
  EXPECT_FALSE(write_config_template());
}

TEST(WriteConfigTemplate, AWriteCutShortLeavesNoFileSoTheNextStartTriesAgain) {
  TempHome home;
  fs::path path = home.kiv_dir() / "config.toml";
  {
    // The disk "fills" after 100 bytes of the file.
    test::SignalGuard file_size(SIGXFSZ, SIG_IGN);
    struct rlimit limit {}, saved {};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    limit = saved;
    limit.rlim_cur = 100;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    bool wrote = write_config_template();
    ::setrlimit(RLIMIT_FSIZE, &saved);
    EXPECT_FALSE(wrote);
  }
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(write_config_template());
  EXPECT_EQ(test::read_file(path), golden());
}

TEST(WriteConfigTemplate, WithoutAHomeWritesUnderTheCurrentDir) {
  TempDir dir;
  test::CwdGuard cwd(dir.path());
  EnvGuard home("HOME", "");
  set_user_db_home_lookup([] { return std::optional<fs::path>(); });
  EXPECT_TRUE(write_config_template());
  set_user_db_home_lookup(nullptr);
  EXPECT_EQ(test::read_file(dir / ".kiv/config.toml"), golden());
  EXPECT_EQ(test::file_mode(dir / ".kiv/config.toml"), 0600u);
}

// Strips the leading "# " of the given 1-based lines.
std::string uncomment(const std::string& text, std::initializer_list<int> lines) {
  std::string out;
  size_t start = 0;
  for (int n = 1; start < text.size(); ++n) {
    size_t end = text.find('\n', start) + 1;
    std::string line = text.substr(start, end - start);
    for (int l : lines)
      if (l == n && line.rfind("# ", 0) == 0) line.erase(0, 2);
    out += line;
    start = end;
  }
  return out;
}

TEST(WriteConfigTemplate, ReadsAsEmptyAndItsExamplesAreValid) {
  TempHome home;
  const char* names[] = {"KIV_API_BASE",   "KIV_API_KEY",    "KIV_MODEL",        "KIV_CONTEXT_WINDOW",
                         "KIV_MODEL_TIER", "KIV_VERIFY_CMD", "KIV_MCP_MAX_TOOLS"};
  std::vector<std::unique_ptr<EnvGuard>> env;
  for (const char* n : names) env.push_back(std::make_unique<EnvGuard>(n, std::nullopt));

  Config without_file = load_config();
  ASSERT_TRUE(write_config_template());
  EXPECT_EQ(load_config(), without_file);
  const std::string text = golden();
  EXPECT_EQ(parse_file_config(text), FileConfig{});

  // The documented keys, uncommented, read as the values they show.
  auto parsed = parse_file_config(uncomment(text, {4, 5, 6, 7, 9, 11, 12, 14, 15, 16, 17, 18}));
  ASSERT_TRUE(parsed.has_value());
  FileConfig want;
  want.api_key = "";
  want.api_base = default_api_base();
  want.model = kDefaultModel;
  want.model_tier = "auto";
  want.mcp_max_active_tools = 20;
  want.verify.command = "cargo check";
  want.permissions.mode = "default";
  EXPECT_EQ(*parsed, want);

  // So does the example server: its Chinese name is quoted, as TOML 1.0
  // wants of any name but ASCII letters, digits, "-" and "_".
  parsed = parse_file_config(uncomment(text, {20, 21, 22, 23}));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->mcp.servers, (McpServers{{"示例", {"npx", {"-y", "some-mcp@latest"}, {{"API_KEY", "..."}}}}}));
}

}  // namespace
}  // namespace kiv
