// Git reads in the layouts git makes and in those it does not: a git folder
// that links back is this repository's; one a ".git" file or "commondir"
// names without linking back, a work tree whose top is HOME, and a
// configuration or object store reaching beyond the project ask, contained
// or not.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/git_layout.h"
#include "policy_table_test_support.h"
#include "sandbox/sandbox.h"
#include "support/test_support.h"
#include "trust/decision.h"
#include "git/config.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using V = Verdict;

class GitLayouts : public test::PolicyProject {
 protected:
  void SetUp() override {
    PolicyProject::SetUp();
    home_ = top_ + "/home";
    fs::create_directories(home_);
    env_.emplace_back(std::make_unique<test::EnvGuard>("HOME", home_));
    for (const char* name : {"XDG_CONFIG_HOME", "GIT_CONFIG_GLOBAL", "GIT_DIR", "GIT_WORK_TREE", "GIT_COMMON_DIR"})
      env_.emplace_back(std::make_unique<test::EnvGuard>(name, std::nullopt));
    env_.emplace_back(std::make_unique<test::EnvGuard>("GIT_CONFIG_NOSYSTEM", "1"));
  }
  void TearDown() override { sandbox::override_in_force(std::nullopt); }

  void repo(const std::string& dir) {
    test::write_file(dir + "/README.md", "hi\n");
    git("init -q -b main", dir);
    git("add -A", dir);
    git("commit -q -m one", dir);
  }
  void git(const std::string& args, const std::string& dir) {
    test::sh("git -c user.name=t -c user.email=t@example.invalid -c commit.gpgsign=false "
             "-c protocol.file.allow=always " + args,
             dir);
  }
  V verdict(const std::string& project, const std::string& line, const std::vector<std::string>& allow = {}) {
    RuleSet set;
    set.project_root = project;
    build_rule_sets(set, allow, {}, {});
    return decide_permission(set, ActionKind::bash, line).verdict;
  }
  // An allow rule naming the command reads the repository as the safe list
  // does.
  static std::vector<std::vector<std::string>> rule_columns() {
    return {{}, {"Bash(git log:*)", "Bash(git show:*)", "Bash(git status:*)", "Bash(git diff:*)"}, {"Bash(git:*)"}};
  }

  std::string home_;
  std::vector<std::unique_ptr<test::EnvGuard>> env_;
};

TEST_F(GitLayouts, GitReadsAskUnlessTheGitFoldersBelongToTheWorkTree) {
  const std::string t = top_;
  struct Case {
    const char* name;
    std::function<std::string()> make;  // returns the project
    V verdict;
    size_t granted;  // git folders a contained line reads
  };
  std::vector<Case> cases = {
      {"plain repository", [&] { repo(t + "/plain"); return t + "/plain"; }, V::allow, 1},
      {"folder of a repository",
       [&] {
         repo(t + "/outer");
         fs::create_directories(t + "/outer/sub");
         return t + "/outer/sub";
       },
       V::allow, 1},
      {"linked worktree",
       [&] {
         repo(t + "/main");
         git("worktree add -q " + t + "/wt -b side", t + "/main");
         return t + "/wt";
       },
       V::allow, 2},
      {"submodule",
       [&] {
         repo(t + "/lib");
         repo(t + "/super");
         git("submodule add -q " + t + "/lib deps/lib", t + "/super");
         return t + "/super/deps/lib";
       },
       V::allow, 1},
      {".git file naming an unrelated repository",
       [&] {
         repo(t + "/other");
         test::write_file(t + "/shipped/.git", "gitdir: " + t + "/other/.git\n");
         return t + "/shipped";
       },
       V::ask, 0},
      {"commondir naming an unrelated repository",
       [&] {
         repo(t + "/other2");
         repo(t + "/cd");
         test::write_file(t + "/cd/.git/commondir", t + "/other2/.git\n");
         return t + "/cd";
       },
       V::ask, 0},
      {"repository at HOME",
       [&] {
         repo(home_);
         fs::create_directories(home_ + "/code/proj");
         return home_ + "/code/proj";
       },
       V::ask, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string project = c.make();
    for (bool contained : {false, true}) {
      sandbox::override_in_force(contained);
      for (const auto& allow : rule_columns())
        for (const char* line : {"git status", "git log -p", "git diff HEAD", "git show --stat HEAD"})
          EXPECT_EQ(verdict(project, line, allow), c.verdict)
              << line << (contained ? " (contained) " : " ") << allow.size() << " rules";
    }
    EXPECT_EQ(find_git_layout(project).folders.size(), c.granted);
  }
}

TEST_F(GitLayouts, ConfigurationAndObjectStoreReachingOutAsk) {
  repo(root_);
  const std::string base = test::read_file(root_ + "/.git/config");
  struct Case {
    std::string config;
    std::string alternates;  // objects/info/alternates, when not empty
    V verdict;
  };
  for (const auto& c : std::vector<Case>{
           {"", "", V::allow},
           {"[core]\n\tworktree = " + top_ + "/outside\n", "", V::ask},
           {"[core]\n\tworktree = ../..\n", "", V::ask},
           {"[core]\n\tworktree = ..\n", "", V::allow},
           {"", top_ + "/outside/objects\n", V::ask},
           {"", "# only a comment\n", V::allow},
           {"[extensions]\n\tpartialClone = origin\n", "", V::ask},
           {"[remote \"origin\"]\n\tpromisor = true\n", "", V::ask},
           {"[remote \"origin\"]\n\tpromisor = false\n", "", V::allow},
           {"[remote \"origin\"]\n\tuploadpack = ./x\n", "", V::ask},
           {"[remote \"origin\"]\n\tvcs = x\n", "", V::ask},
           {"[credential]\n\thelper = !./x\n", "", V::ask},
           {"[credential \"https://example.invalid\"]\n\thelper = x\n", "", V::ask},
       }) {
    test::write_file(root_ + "/.git/config", base + c.config);
    fs::remove(root_ + "/.git/objects/info/alternates");
    if (!c.alternates.empty()) test::write_file(root_ + "/.git/objects/info/alternates", c.alternates);
    for (bool contained : {false, true}) {
      sandbox::override_in_force(contained);
      for (const auto& allow : rule_columns())
        EXPECT_EQ(verdict(root_, "git log -p", allow), c.verdict) << c.config << c.alternates << allow.size();
    }
  }
  // Each ask says its cause.
  sandbox::override_in_force(false);
  test::write_file(root_ + "/.git/config", base + "[credential]\n\thelper = !./x\n");
  RuleSet set;
  set.project_root = root_;
  EXPECT_EQ(decide_permission(set, ActionKind::bash, "git status").reason,
            std::string("「git status」") + kGitReachesReason);
  build_rule_sets(set, {"Bash(git fetch:*)"}, {}, {});
  EXPECT_EQ(decide_permission(set, ActionKind::bash, "git fetch").reason, std::string("「git fetch」") + kGitReachesReason);
  test::write_file(root_ + "/.git/config", base + "[core]\n\tfsmonitor = ./x\n");
  EXPECT_EQ(decide_permission(set, ActionKind::bash, "git status").reason,
            std::string("「git status」") + kGitStartsProgramReason);
  // The user's own credential helper is the user's set-up.
  test::write_file(root_ + "/.git/config", base);
  test::write_file(home_ + "/.gitconfig", "[credential]\n\thelper = store\n");
  EXPECT_EQ(verdict(root_, "git log -p"), V::allow);
}

// Programs the user's own configuration names (git-lfs's filter from "git
// lfs install" in ~/.gitconfig, Debian's in /etc/gitconfig) are the user's
// choice: git reads stay allowed, on the safe list and under rules alike,
// where no line runs contained. The repository's own configuration naming
// the same program still asks.
TEST_F(GitLayouts, TheUsersOwnGitProgramsLeaveReadsAlone) {
  repo(root_);
  sandbox::override_in_force(false);
  const std::string base = test::read_file(root_ + "/.git/config");
  const std::string lfs =
      "[filter \"lfs\"]\n\tclean = git-lfs clean -- %f\n\tsmudge = git-lfs smudge -- %f\n"
      "\tprocess = git-lfs filter-process\n\trequired = true\n";
  test::write_file(top_ + "/system.gitconfig", lfs);
  struct Case {
    const char* name;
    std::function<void()> set_up;
    V verdict;
  };
  std::vector<Case> cases = {
      {"global", [&] { test::write_file(home_ + "/.gitconfig", lfs); }, V::allow},
      {"system",
       [&] {
         env_.emplace_back(std::make_unique<test::EnvGuard>("GIT_CONFIG_NOSYSTEM", std::nullopt));
         env_.emplace_back(std::make_unique<test::EnvGuard>("GIT_CONFIG_SYSTEM", top_ + "/system.gitconfig"));
       },
       V::allow},
      {"repository", [&] { test::write_file(root_ + "/.git/config", base + lfs); }, V::ask},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.set_up();
    for (const auto& allow : rule_columns())
      for (const char* line : {"git status", "git log -p", "git diff HEAD", "git show --stat HEAD"})
        EXPECT_EQ(verdict(root_, line, allow), c.verdict) << line << " " << allow.size() << " rules";
  }
}

// The user's secrets ask wherever the project lies, also at HOME itself:
// reads, globs, searches walking into them, the grep tool.
TEST_F(GitLayouts, ReadsOfTheUsersSecretsAsk) {
  test::write_file(home_ + "/.ssh/id_rsa", "KEY\n");
  test::write_file(home_ + "/.gnupg/pubring.kbx", "KEY\n");
  test::write_file(home_ + "/.kiv/config.toml", "api_key = \"k\"\n");
  test::write_file(home_ + "/notes.txt", "hi\n");
  fs::create_directories(home_ + "/docs");
  RuleSet at_home;
  at_home.project_root = home_;
  for (const char* path : {".ssh/id_rsa", ".gnupg/pubring.kbx", ".kiv/config.toml", "docs/../.ssh/id_rsa"}) {
    auto d = decide_permission(at_home, ActionKind::read, path);
    EXPECT_EQ(d.verdict, V::ask) << path;
    EXPECT_EQ(d.reason, kSecretReadReason) << path;
  }
  EXPECT_EQ(decide_permission(at_home, ActionKind::read, "notes.txt").verdict, V::allow);
  struct Row {
    const char* line;
    V verdict;
  };
  for (const auto& row : std::vector<Row>{
           {"cat .ssh/id_rsa", V::ask},
           {"head -1 .kiv/config.toml", V::ask},
           {"cat .gnupg/*", V::ask},
           {"grep -r KEY .", V::ask},
           {"rg KEY", V::ask},
           {"cat notes.txt", V::allow},
           {"grep -r hi docs", V::allow},
           {"ls -la", V::allow},
       }) {
    auto d = decide_permission(at_home, ActionKind::bash, row.line);
    EXPECT_EQ(d.verdict, row.verdict) << row.line << "\n" << d.reason;
  }
  EXPECT_EQ(decide_permission(at_home, ActionKind::bash, "cat .ssh/id_rsa").reason,
            std::string("「cat .ssh/id_rsa」") + kSecretReadReason);
  EXPECT_EQ(decide_search(at_home, ".").verdict, V::ask);
  EXPECT_EQ(decide_search(at_home, "docs").verdict, V::allow);
  // A rule allowing the search does not reach them either.
  build_rule_sets(at_home, {"Bash(rg:*)", "Bash(grep:*)"}, {}, {});
  EXPECT_EQ(decide_permission(at_home, ActionKind::bash, "rg KEY").verdict, V::ask);
  EXPECT_EQ(decide_permission(at_home, ActionKind::bash, "grep -rn KEY").verdict, V::ask);
  // From a project elsewhere.
  RuleSet elsewhere;
  elsewhere.project_root = root_;
  EXPECT_EQ(decide_permission(elsewhere, ActionKind::read, home_ + "/.ssh/id_rsa").verdict, V::ask);
}

TEST_F(GitLayouts, IncludeWalkStopsAtItsLimits) {
  repo(root_);
  // A configuration including itself on every line of a 1 MiB file.
  std::string self = "[include]\n";
  while (self.size() < (1 << 20) - 64) self += "path=self.cfg\n";
  test::write_file(home_ + "/self.cfg", self);
  test::write_file(home_ + "/.gitconfig", "[include]\n\tpath = self.cfg\n");
  GitConfigCache cache;
  GitConfigFacts facts = git_config_facts(root_, cache);
  EXPECT_EQ(facts.includes.size(), 1u);
  EXPECT_FALSE(facts.names_program());

  // A chain deeper than the limit: one note, then the walk stops.
  for (int i = 0; i < 40; ++i)
    test::write_file(home_ + "/c" + std::to_string(i) + ".cfg",
                     "[include]\n\tpath = c" + std::to_string(i + 1) + ".cfg\n\tpath = self.cfg\n");
  test::write_file(home_ + "/.gitconfig", "[include]\n\tpath = c0.cfg\n");
  facts = git_config_facts(root_, cache);
  size_t notes = 0;
  for (const auto& p : facts.programs) notes += p.starts_with("includes nested too deep");
  EXPECT_EQ(notes, 1u);
  // What was not read may start a program.
  sandbox::override_in_force(false);
  EXPECT_EQ(verdict(root_, "git status"), V::ask);
}

}  // namespace
}  // namespace kiv

namespace kiv {
namespace {

class AllowRules : public test::PolicyProject {
 protected:
  void TearDown() override { sandbox::override_in_force(std::nullopt); }
};

// An allow rule lets more run; it never lets a line the safe list allows
// run outside the containment.
TEST_F(AllowRules, KeepSafeListSegmentsContained) {
  test::sh("git init -q . && git -c user.email=a@b -c user.name=n commit -q --allow-empty -m one", root_);
  sandbox::override_in_force(true);
  struct Case {
    const char* rule;
    const char* line;
    bool contained;
  };
  for (const auto& c : std::vector<Case>{
           {"Bash(git log:*)", "git log --oneline", true},
           {"Bash(cat:*)", "cat src/main.rs", true},
           {"Bash(ls:*)", "ls -la", true},
           {"Bash(grep:*)", "grep -rn main .", true},
           {"Bash(make:*)", "make", false},
           {"Bash(make:*)", "make && ls", false},
       }) {
    auto d = decision(ActionKind::bash, c.line, {c.rule}, {}, PermissionMode::default_);
    EXPECT_EQ(d.verdict, V::allow) << c.line << "\n" << d.reason;
    EXPECT_EQ(d.contained, c.contained) << c.rule << " " << c.line;
  }
}

}  // namespace
}  // namespace kiv

namespace kiv {
namespace {

// A line that cannot run contained keeps the verdicts of its safe segments
// and names the segment that asks.
TEST_F(AllowRules, ALineThatCannotRunContainedNamesTheSegmentThatAsks) {
  test::sh("git init -q . && git -c user.email=a@b -c user.name=n commit -q --allow-empty -m one", root_);
  for (bool contained : {true, false}) {
    sandbox::override_in_force(contained);
    for (const char* line : {"ls && echo b > out.txt", "git status && echo b > out.txt", "cat src/main.rs || echo b >> out.txt"}) {
      auto d = decision(ActionKind::bash, line, {}, {}, PermissionMode::default_);
      ASSERT_EQ(d.segments.size(), 2u) << line;
      EXPECT_EQ(d.verdict, V::ask) << line;
      EXPECT_EQ(d.segments[0].verdict, V::allow) << line;
      EXPECT_EQ(d.segments[1].verdict, V::ask) << line;
      EXPECT_EQ(d.reason, "「echo b」默认询问") << line;
    }
  }
  // A redirection of a whole group still writes from every command in it.
  auto d = decision(ActionKind::bash, "{ ls && echo b; } > out.txt", {}, {}, PermissionMode::default_);
  EXPECT_EQ(d.verdict, V::ask);
  for (const auto& seg : d.segments) EXPECT_EQ(seg.verdict, V::ask) << seg.text;
}

}  // namespace
}  // namespace kiv
