// What the user's own environment and configuration name outside
// ~/.gitconfig reaches a contained line: an external diff named in the
// environment, configuration entries given through it, rg's configuration
// file, gpg's public keyring for signatures shown with every log. Each
// line answers as plain sh answers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sandbox/sandbox.h"
#include "support/plain_answer.h"
#include "support/test_support.h"
#include "tools/shell.h"
#include "trust/decision.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;

class UserSetUps : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sandbox::in_force()) GTEST_SKIP() << "the kernel offers no containment here";
    base_ = fs::canonical(tmp_.path());
    home_ = base_ / "home";
    project_ = base_ / "proj";
    for (const auto& [k, v] : std::vector<std::pair<std::string, std::optional<std::string>>>{
             {"HOME", home_.string()},
             {"GIT_CONFIG_NOSYSTEM", "1"},
             {"XDG_CONFIG_HOME", std::nullopt},
             {"GIT_CONFIG_GLOBAL", std::nullopt},
             {"GNUPGHOME", std::nullopt},
             {"LC_ALL", "C"},
             {"TZ", "UTC"}})
      env_.push_back(std::make_unique<test::EnvGuard>(k, v));
    test::write_file(project_ / "notes.txt", "alpha\nbeta\nalpha again\n");
    git("init -q -b main");
    git("add -A");
    git("commit -q -m one");
    test::write_file(project_ / "notes.txt", "alpha\ngamma\nalpha again\n");
    // A program of the user's, outside the system's folders.
    test::write_file(home_ / "bin/mydiff", "#!/bin/sh\necho \"MYDIFF $1\"\n");
    fs::permissions(home_ / "bin/mydiff", fs::perms::owner_all);
  }
  void TearDown() override {
    if (fs::exists(home_ / ".gnupg")) test::sh("gpgconf --kill all || true");
  }

  void git(const std::string& args) {
    test::sh("git -c user.name=t -c user.email=t@example.invalid -c commit.gpgsign=false " + args, project_);
  }

  // "asked", "not contained", "same", or how the contained answer differs
  // from plain sh's.
  std::string answer(const std::string& line) {
    bool contained = false;
    std::string said = test::answer_beside_plain(line, project_, &contained);
    return said == "asked" || contained ? said : "not contained";
  }

  test::TempDir tmp_;
  fs::path base_, home_, project_;
  std::vector<std::unique_ptr<test::EnvGuard>> env_;
};

TEST_F(UserSetUps, LinesAnswerAsPlainShDoes) {
  struct Case {
    std::string name;
    std::function<std::vector<std::unique_ptr<test::EnvGuard>>()> make;
    std::string line;
    std::string plain_has;  // what plain sh prints, so that the case shows the set-up at work
  };
  using Guards = std::vector<std::unique_ptr<test::EnvGuard>>;
  const std::vector<Case> cases = {
      {"GIT_EXTERNAL_DIFF",
       [&] {
         Guards g;
         g.push_back(std::make_unique<test::EnvGuard>("GIT_EXTERNAL_DIFF", (home_ / "bin/mydiff").string()));
         return g;
       },
       "git diff", "MYDIFF notes.txt"},
      {"configuration entries in the environment",
       [&] {
         Guards g;
         g.push_back(std::make_unique<test::EnvGuard>("GIT_CONFIG_COUNT", "1"));
         g.push_back(std::make_unique<test::EnvGuard>("GIT_CONFIG_KEY_0", "diff.external"));
         g.push_back(std::make_unique<test::EnvGuard>("GIT_CONFIG_VALUE_0", (home_ / "bin/mydiff").string()));
         return g;
       },
       "git diff", "MYDIFF notes.txt"},
      {"RIPGREP_CONFIG_PATH",
       [&] {
         test::write_file(home_ / ".ripgreprc", "--max-count=1\n");
         Guards g;
         g.push_back(std::make_unique<test::EnvGuard>("RIPGREP_CONFIG_PATH", (home_ / ".ripgreprc").string()));
         return g;
       },
       "rg alpha notes.txt", "alpha"},
      {"log.showSignature with a signed commit",
       [&] {
         test::sh("gpg --batch --passphrase '' --quick-gen-key 'Kiv Test <t@example.invalid>' ed25519 sign never "
                  ">/dev/null 2>&1");
         test::sh("git -c user.name=t -c user.email=t@example.invalid -c user.signingkey=t@example.invalid "
                  "commit -q -S --allow-empty -m signed",
                  project_);
         test::write_file(home_ / ".gitconfig", "[log]\n\tshowSignature = true\n");
         return Guards{};
       },
       "git log -1", "Good signature"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Guards guards = c.make();
    ShellResult plain = run_shell_command(30, project_, c.line);
    EXPECT_NE(plain.text.find(c.plain_has), std::string::npos) << plain.text;
    EXPECT_EQ(answer(c.line), "same");
  }
  // gpg's home (the user's private keys) is writable for a line that runs
  // git, not for every contained line.
  RuleSet rules;
  rules.project_root = project_.string();
  const fs::path gnupg = fs::canonical(home_ / ".gnupg");
  auto grants_gnupg = [&](const std::string& line) {
    const auto write = decide_permission(rules, ActionKind::bash, line).grants.write;
    return std::find(write.begin(), write.end(), gnupg) != write.end();
  };
  EXPECT_TRUE(grants_gnupg("git log -1"));
  EXPECT_FALSE(grants_gnupg("ls"));
}

}  // namespace
}  // namespace kiv
