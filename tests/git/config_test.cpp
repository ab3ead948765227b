// Whose configuration names a program: the user's own (system and global
// files, what they include, the environment) is the user's choice; the
// repository's own files, and what the user's files include from inside the
// repository, are what another may have written.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "git/config.h"
#include "sandbox/sandbox.h"
#include "support/test_support.h"
#include "trust/decision.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;

bool has(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

const std::string kLfs =
    "[filter \"lfs\"]\n\tclean = git-lfs clean -- %f\n\tsmudge = git-lfs smudge -- %f\n"
    "\tprocess = git-lfs filter-process\n\trequired = true\n";

TEST(GitConfigScope, ProgramsCountOnlyWhereTheRepositoryNamesThem) {
  struct Case {
    std::string name;
    // Writes the configuration (in `home`, the repository `repo`, the
    // environment) and returns the guards it needs.
    std::function<std::vector<std::unique_ptr<test::EnvGuard>>(const fs::path& home, const fs::path& repo)> make;
    bool repository_names;  // names_program(): a git read asks without containment
    std::string user_note;  // expected among user_programs ("" for none)
    std::string command;    // expected among the user's commands ("" for none)
  };
  using Guards = std::vector<std::unique_ptr<test::EnvGuard>>;
  const std::vector<Case> cases = {
      {"git lfs install (global file)",
       [](const fs::path& home, const fs::path&) {
         test::write_file(home / ".gitconfig", kLfs);
         return Guards{};
       },
       false, "filter.process", "git-lfs filter-process"},
      {"the system file",
       [](const fs::path& home, const fs::path&) {
         test::write_file(home / "system.cfg", kLfs);
         Guards g;
         g.push_back(std::make_unique<test::EnvGuard>("GIT_CONFIG_NOSYSTEM", std::nullopt));
         g.push_back(std::make_unique<test::EnvGuard>("GIT_CONFIG_SYSTEM", (home / "system.cfg").string()));
         return g;
       },
       false, "filter.clean", "git-lfs clean -- %f"},
      {"a file the global file includes from HOME",
       [](const fs::path& home, const fs::path&) {
         test::write_file(home / ".gitconfig", "[include]\n\tpath = ~/.config/more.cfg\n");
         test::write_file(home / ".config/more.cfg", "[diff \"pdf\"]\n\ttextconv = pdftotext\n");
         return Guards{};
       },
       false, "diff.textconv", "pdftotext"},
      {"the repository's own file",
       [](const fs::path&, const fs::path& repo) {
         test::sh("git config filter.crypt.clean 'sh ./clean.sh'", repo);
         return Guards{};
       },
       true, "", ""},
      {"a file the repository's file includes",
       [](const fs::path&, const fs::path& repo) {
         test::write_file(repo / ".git/shared.cfg", "[core]\n\tfsmonitor = ./watch.sh\n");
         test::sh("git config include.path shared.cfg", repo);
         return Guards{};
       },
       true, "", ""},
      {"a file of the repository the global file includes",
       [](const fs::path& home, const fs::path& repo) {
         test::write_file(repo / "team.cfg", "[diff]\n\texternal = ./difftool.sh\n");
         test::write_file(home / ".gitconfig", "[include]\n\tpath = " + (repo / "team.cfg").string() + "\n");
         return Guards{};
       },
       true, "", ""},
      {"entries of the environment",
       [](const fs::path&, const fs::path&) {
         Guards g;
         g.push_back(std::make_unique<test::EnvGuard>("GIT_CONFIG_COUNT", "2"));
         g.push_back(std::make_unique<test::EnvGuard>("GIT_CONFIG_KEY_0", "color.ui"));
         g.push_back(std::make_unique<test::EnvGuard>("GIT_CONFIG_VALUE_0", "never"));
         g.push_back(std::make_unique<test::EnvGuard>("GIT_CONFIG_KEY_1", "diff.External"));
         g.push_back(std::make_unique<test::EnvGuard>("GIT_CONFIG_VALUE_1", "/opt/tools/mydiff"));
         return g;
       },
       false, "diff.external", "/opt/tools/mydiff"},
      {"GIT_EXTERNAL_DIFF",
       [](const fs::path&, const fs::path&) {
         Guards g;
         g.push_back(std::make_unique<test::EnvGuard>("GIT_EXTERNAL_DIFF", "/opt/tools/mydiff"));
         return g;
       },
       false, "environment: GIT_EXTERNAL_DIFF", "/opt/tools/mydiff"},
      {"environment entries git would refuse",
       [](const fs::path&, const fs::path&) {
         Guards g;
         g.push_back(std::make_unique<test::EnvGuard>("GIT_CONFIG_COUNT", "2"));
         g.push_back(std::make_unique<test::EnvGuard>("GIT_CONFIG_KEY_0", "color.ui"));
         g.push_back(std::make_unique<test::EnvGuard>("GIT_CONFIG_VALUE_0", "never"));
         return g;
       },
       true, "", ""},
  };
  struct Reset {
    ~Reset() { sandbox::override_in_force(std::nullopt); }
  } reset;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::NoMachineGitConfig machine;
    test::TempDir dir;
    const fs::path repo = fs::canonical(dir.path());
    test::sh("git init -q -b main .", repo);
    std::vector<std::unique_ptr<test::EnvGuard>> guards = c.make(machine.home(), repo);
    GitConfigCache cache;
    GitConfigFacts facts = git_config_facts(repo.string(), cache);
    EXPECT_EQ(facts.names_program(), c.repository_names) << testing::PrintToString(facts.programs);
    if (!c.user_note.empty()) {
      bool noted = false;
      for (const auto& note : facts.user_programs) noted = noted || note.find(c.user_note) != std::string::npos;
      EXPECT_TRUE(noted) << testing::PrintToString(facts.user_programs);
    }
    if (!c.command.empty()) {
      EXPECT_TRUE(has(facts.commands, c.command)) << testing::PrintToString(facts.commands);
    }
    // Without containment a git read asks only for what the repository
    // names.
    sandbox::override_in_force(false);
    RuleSet rules;
    rules.project_root = repo.string();
    EXPECT_EQ(decide_permission(rules, ActionKind::bash, "git status").verdict,
              c.repository_names ? Verdict::ask : Verdict::allow);
  }
}

// The filter drivers the repository gives a program are named, also
// through an include, whatever their case; the user's are not.
TEST(GitConfigScope, RepositoryFiltersAreNamed) {
  test::NoMachineGitConfig machine;
  test::write_file(machine.home() / ".gitconfig", kLfs);
  test::TempDir dir;
  const fs::path repo = fs::canonical(dir.path());
  test::sh("git init -q -b main .", repo);
  test::write_file(repo / ".git/extra.cfg", "[filter \"Crypt\"]\n\tsmudge = ./dec.sh\n[filter \"plain\"]\n\trequired\n");
  test::sh("git config include.path extra.cfg && git config filter.gz.process 'gzip -d'", repo);
  GitConfigCache cache;
  GitConfigFacts facts = git_config_facts(repo.string(), cache);
  std::vector<std::string> filters = facts.repository_filters;
  std::sort(filters.begin(), filters.end());
  EXPECT_EQ(filters, (std::vector<std::string>{"Crypt", "gz"}));
}

}  // namespace
}  // namespace kiv
