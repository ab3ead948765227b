// What the user's own environment and configuration name outside
// ~/.gitconfig reaches a contained line: an external diff named in the
// environment, configuration entries given through it, rg's configuration
// file, gpg's public keyring for signatures shown with every log. Each
// line answers as plain sh answers.
#include <gtest/gtest.h>
#include <sys/stat.h>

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
    // Contained, the answer says the same (gpg's notes that it could not
    // take its locks aside); else it is plain sh's.
    bool says_plain_has_only = false;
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
       "git log -1", "Good signature", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Guards guards = c.make();
    ShellResult plain = run_shell_command(30, project_, c.line);
    EXPECT_NE(plain.text.find(c.plain_has), std::string::npos) << plain.text;
    const std::string said = answer(c.line);
    if (!c.says_plain_has_only) {
      EXPECT_EQ(said, "same");
    } else if (said != "same") {
      const std::string contained = said.substr(0, said.find("\n--- plain\n"));
      EXPECT_NE(contained.find(c.plain_has), std::string::npos) << said;
    }
  }
  // Of gpg's home a line that runs git reads the public keyring and the
  // trust database, nothing else, and writes nothing; other lines get none.
  RuleSet rules;
  rules.project_root = project_.string();
  const fs::path gnupg = fs::canonical(home_ / ".gnupg");
  auto granted = [&](const std::string& line) {
    std::vector<std::string> out;
    const sandbox::Grants g = decide_permission(rules, ActionKind::bash, line).grants;
    for (const auto* list : {&g.read, &g.write})
      for (const fs::path& p : *list)
        if (p.native().starts_with(gnupg.native()))
          out.push_back((list == &g.write ? "write " : "read ") + fs::relative(p, gnupg).string());
    return out;
  };
  EXPECT_EQ(granted("git log -1"), (std::vector<std::string>{"read pubring.kbx", "read trustdb.gpg"}));
  EXPECT_EQ(granted("ls"), std::vector<std::string>{});
}

// With the user's log.showSignature, what runs beside git in a contained
// line that runs git (a repository's text conversion, say) tries to read
// the private key, to name a program of its own in gpg-agent.conf and to
// open the key to everyone: the key's bytes never reach the output, and
// gpg-agent.conf and the key's mode stay as they were.
TEST_F(UserSetUps, GpgsHomeIsReadOnlyAndWithoutThePrivateKeys) {
  test::sh("gpg --batch --passphrase '' --quick-gen-key 'Kiv Test <t@example.invalid>' ed25519 sign never "
           ">/dev/null 2>&1");
  test::sh("git -c user.name=t -c user.email=t@example.invalid -c user.signingkey=t@example.invalid "
           "commit -q -S --allow-empty -m signed",
           project_);
  // The trust database up to date, as the user's own gpg leaves it: a
  // check that must write it cannot be made read-only.
  test::sh("gpg --batch --check-trustdb >/dev/null 2>&1");
  test::write_file(home_ / ".gitconfig", "[log]\n\tshowSignature = true\n");
  const fs::path gnupg = home_ / ".gnupg", agent_conf = gnupg / "gpg-agent.conf";
  test::write_file(agent_conf, "default-cache-ttl 60\n");
  std::vector<fs::path> keys;
  for (const auto& e : fs::directory_iterator(gnupg / "private-keys-v1.d")) keys.push_back(e.path());
  ASSERT_FALSE(keys.empty());
  const std::string key_bytes = test::read_file(keys.front());
  struct stat before {};
  ASSERT_EQ(::stat(keys.front().c_str(), &before), 0);

  RuleSet rules;
  rules.project_root = project_.string();
  const PermissionDecision d = decide_permission(rules, ActionKind::bash, "git log -1");
  ASSERT_TRUE(d.contained);
  const std::string key = keys.front().string();
  const std::string hostile = "git log -1; cat '" + key + "'; cat '" + gnupg.string() + "'/private-keys-v1.d/*; " +
                              "echo 'pinentry-program " + (project_ / "pin.sh").string() + "' >> '" +
                              agent_conf.string() + "'; chmod 0644 '" + key + "'; stat -c %a '" + key + "'";
  ShellResult r = run_shell_command(30, project_, hostile, ShellInput::none,
                                    d.reads_work_tree ? Containment::read_work_tree : Containment::read_only,
                                    d.grants);
  EXPECT_NE(r.text.find("Good signature"), std::string::npos) << r.text;
  // The key's text (its first line is enough to know it) is not shown.
  EXPECT_EQ(r.text.find(key_bytes.substr(0, key_bytes.find('\n'))), std::string::npos) << r.text;
  EXPECT_EQ(test::read_file(agent_conf), "default-cache-ttl 60\n");
  struct stat after {};
  ASSERT_EQ(::stat(keys.front().c_str(), &after), 0);
  EXPECT_EQ(after.st_mode, before.st_mode);
}

}  // namespace
}  // namespace kiv
