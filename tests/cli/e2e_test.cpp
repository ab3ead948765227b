// The built kiv binary: streams, exit statuses and the reviewed help pages.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using Result = kiv::test::Run;
using kiv::test::TempDir;

Result kiv_run(std::vector<std::string> args, const std::string& program = KIV_BINARY) {
  static TempDir home;
  args.insert(args.begin(), program);
  return kiv::test::run(args, {{"HOME", home.path().string()}, {"NO_COLOR", "1"}});
}

std::string golden(const std::string& name) {
  return kiv::test::read_file(fs::path(KIV_SOURCE_DIR) / "tests" / "cli" / "golden" / name);
}

TEST(KivBinary, VersionAndUsageErrors) {
  Result v = kiv_run({"-V"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, "kiv 0.4.1\n");
  EXPECT_EQ(v.err, "");

  Result typo = kiv_run({"--jsn"});
  EXPECT_EQ(typo.status, 2);
  EXPECT_EQ(typo.out, "");
  EXPECT_EQ(typo.err,
            "error: unexpected argument '--jsn' found\n\n  tip: a similar argument exists: '--json'\n\n"
            "Usage: kiv [OPTIONS] [COMMAND]\n\nFor more information, try '--help'.\n");

  Result bad = kiv_run({"修复", "\xff\xfe"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.out, "");
  EXPECT_TRUE(bad.err.starts_with("error: invalid UTF-8 was detected in one or more arguments\n")) << bad.err;

  Result bare = kiv_run({"checkpoint"});
  EXPECT_EQ(bare.status, 2);
  EXPECT_EQ(bare.out, "");
  EXPECT_TRUE(bare.err.starts_with("管理任务检查点(自动在每个任务前快照)\n\nUsage: kiv checkpoint")) << bare.err;

  for (auto args : std::vector<std::vector<std::string>>{{"completions", "Zsh"}, {"completions"}, {"completions", "zsh", "x"}}) {
    Result r = kiv_run(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
  }
}

TEST(KivBinary, HelpPagesMatchTheReviewedText) {
  Result top = kiv_run({"--help"});
  EXPECT_EQ(top.status, 0);
  EXPECT_EQ(top.err, "");
  EXPECT_EQ(top.out, golden("help.txt"));
  EXPECT_EQ(kiv_run({"help"}).out, top.out);

  Result add = kiv_run({"help", "mcp", "add"});
  EXPECT_EQ(add.status, 0);
  EXPECT_EQ(add.out, golden("help-mcp-add.txt"));
  EXPECT_EQ(kiv_run({"mcp", "add", "--help"}).out, add.out);
}

TEST(KivBinary, ParserOutputIsStyledOnlyWhenAsked) {
  // The output is a pipe here: plain unless CLICOLOR_FORCE asks, and
  // NO_COLOR wins over it.
  TempDir home;
  auto typo = [&](const std::vector<std::pair<std::string, std::string>>& extra) {
    std::map<std::string, std::string> env = {
        {"HOME", home.path().string()}, {"NO_COLOR", ""}, {"CLICOLOR", ""}, {"CLICOLOR_FORCE", ""}};
    for (const auto& [k, v] : extra) env[k] = v;
    return kiv::test::run({KIV_BINARY, "--jsn"}, {env.begin(), env.end()}).err;
  };
  EXPECT_TRUE(typo({{"TERM", "xterm"}}).starts_with("error: unexpected"));
  const std::string forced = typo({{"CLICOLOR_FORCE", "1"}});
  EXPECT_TRUE(forced.starts_with("\x1b[1m\x1b[31merror:\x1b[0m unexpected argument '--jsn' found\n")) << forced;
  EXPECT_NE(forced.find("\n\x1b[1m\x1b[4mUsage:\x1b[0m kiv [OPTIONS] [COMMAND]\n"), std::string::npos);
  EXPECT_TRUE(typo({{"CLICOLOR_FORCE", "1"}, {"NO_COLOR", "1"}}).starts_with("error: unexpected"));
}

TEST(KivBinary, LinkedUnderAnotherNameUsesItInUsageButNotElsewhere) {
  TempDir dir;
  fs::create_symlink(KIV_BINARY, dir / "k");
  const std::string k = (dir / "k").string();
  Result typo = kiv_run({"--jsn"}, k);
  EXPECT_EQ(typo.status, 2);
  EXPECT_NE(typo.err.find("\nUsage: k [OPTIONS] [COMMAND]\n"), std::string::npos) << typo.err;
  EXPECT_EQ(kiv_run({"-V"}, k).out, "kiv 0.4.1\n");
  Result bash = kiv_run({"completions", "bash"}, k);
  EXPECT_EQ(bash.status, 0);
  EXPECT_TRUE(bash.out.ends_with("complete -F _kiv -o bashdefault -o default kiv\n"));
  Result fish = kiv_run({"completions", "fish", "--model", "m"}, k);
  EXPECT_EQ(fish.status, 0);
  EXPECT_NE(fish.out.find("complete -c kiv "), std::string::npos);
}

}  // namespace
