// What git, jq, grep and glob words reach beyond what a line shows: revision
// spellings of denied files, programs git starts, filters read from files,
// abbreviated options, globs leading out of the project. Each table row is
// the verdict a line must get in a real repository.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "sandbox/sandbox.h"
#include "policy_table_test_support.h"
#include "support/test_support.h"
#include "trust/decision.h"
#include "git/config.h"
#include "trust/git_revisions.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using V = Verdict;

struct Line {
  std::string line;  // "{root}" and "{top}" are filled in
  V verdict;         // in the default mode
  std::vector<std::string> allow = {};
  std::vector<std::string> deny = {};
};

// The verdicts where lines cannot run contained; where they can, a git read
// that starts a program is allowed and runs confined.
class Repository : public test::PolicyProject {
 protected:
  void SetUp() override {
    PolicyProject::SetUp();
    sandbox::override_in_force(false);
    test::write_file(root_ + "/src/data.json", "{\"a\": 1}\n");
  }

  void git_init(const std::string& dir) {
    test::sh("git init -q . && git -c user.email=a@b -c user.name=n commit -q --allow-empty -m 'fix: start'",
             dir);
  }
  void git_config(const std::string& text) { test::write_file(root_ + "/.git/config", text); }

  void TearDown() override { sandbox::override_in_force(std::nullopt); }

  void check(const std::vector<Line>& rows) const {
    for (const auto& row : rows) {
      auto d = decision(ActionKind::bash, row.line, row.allow, row.deny, PermissionMode::default_);
      EXPECT_EQ(d.verdict, row.verdict) << row.line << "\n" << d.reason;
    }
  }
};

// Every spelling git has for a file of a revision or of the index is
// matched against read deny rules; a spelling only known when git runs
// (an object id, a commit found by its message) asks while deny rules exist.
TEST_F(Repository, RevisionSpellingsOfADeniedFile) {
  git_init(root_);
  test::sh("git add .env", root_);  // git shows .env
  const std::vector<std::string> deny = {"Read(.env)"};
  check({
      {"git show :0:.env", V::deny, {}, deny},
      {"git show :2:.env", V::deny, {}, deny},
      {"git show :.env", V::deny, {}, deny},
      {"git show HEAD:.env", V::deny, {}, deny},
      {"git show HEAD:./.env", V::deny, {}, deny},
      {"git show 'HEAD^{/fix: x}:.env'", V::deny, {}, deny},
      {"git diff HEAD: HEAD~1:", V::ask, {}, deny},
      {"git show 0123abcd", V::ask, {}, deny},
      {"git show ':/fix'", V::ask, {}, deny},
      {"git diff HEAD~1", V::ask, {}, deny},
      {"git log -p -- '*.env'", V::ask, {}, deny},
      {"git log -p -- ':(icase).ENV'", V::ask, {}, deny},
      {"git diff HEAD -- ':!src'", V::ask, {}, deny},
      {"git show HEAD:src/main.rs", V::allow, {}, deny},
      {"git diff HEAD~1 -- src", V::allow, {}, deny},
      {"git log -p HEAD~2..HEAD -- src", V::allow, {}, deny},
      {"git log --oneline", V::allow, {}, deny},
      // Without deny rules a commit found by its message is a plain read.
      {"git show ':/fix'", V::allow},
      {"git log -1 ':/fix: start'", V::allow},
  });
}

// Paths in revisions and the index are taken from the top of the work
// tree, which may lie above the project.
TEST_F(Repository, RevisionPathsAreTakenFromTheTopOfTheWorkTree) {
  git_init(top_);
  test::write_file(top_ + "/secret", "x\n");
  check({
      {"git show HEAD:secret", V::ask},
      {"git show :secret", V::ask},
      {"git show HEAD:app/src/main.rs", V::allow},
      {"git show HEAD:./src/main.rs", V::allow},
  });
  EXPECT_EQ(git_work_tree_top(root_), top_);
}

// grep searches below its operands with -r and with "-d recurse" in any
// abbreviation grep accepts; under an allow rule too.
TEST_F(Repository, GrepDirectoriesRecurse) {
  const std::vector<std::string> deny = {"Read(**/.env)"};
  const std::vector<std::string> rule = {"Bash(grep:*)"};
  check({
      {"grep -d recurse KEY .", V::ask, {}, deny},
      {"grep -d rec KEY .", V::ask, {}, deny},
      {"grep -drecurse KEY .", V::ask, {}, deny},
      {"grep --directories=rec KEY .", V::ask, {}, deny},
      {"grep --dir recurse KEY .", V::ask, {}, deny},
      {"grep -d read KEY src/main.rs", V::allow, {}, deny},
      {"grep -d recurse KEY .", V::ask, rule, deny},
      {"grep -id rec KEY .", V::ask, rule, deny},
      {"grep --directories=recurse KEY .", V::ask, rule, deny},
      {"grep -d skip KEY src/main.rs", V::allow, rule, deny},
      {"grep -e -r KEY src/main.rs", V::allow, rule, deny},  // "-r" is the pattern
  });
}

// A search under an allow rule reads its operands as the safe list does:
// the pattern unless an option gives it, option values skipped, no path
// meaning ".". Each row: the line, its rule, and whether it stays allowed
// while a read deny rule holds back a file below the project.
TEST_F(Repository, SearchRulesReadTheirOperandsAsTheSafeList) {
  git_init(root_);
  test::write_file(root_ + "/config/secret.yml", "API_TOKEN=1\n");
  test::sh("git add .env config", root_);  // git shows them
  struct Row {
    std::string line;
    std::string rule;
    bool allowed_with_deny;
    // Whether it stays allowed under Read(.env) alone: rg leaves out the
    // hidden .env unless told to read it.
    bool allowed_with_env_deny;
  };
  const Row rows[] = {
      {"rg token", "Bash(rg:*)", false, true},
      {"rg --hidden API_TOKEN", "Bash(rg:*)", false, false},
      {"rg -e token", "Bash(rg:*)", false, true},
      {"rg -i -- token", "Bash(rg:*)", false, true},
      {"rg token src", "Bash(rg:*)", true, true},
      {"rg -j 2 token src", "Bash(rg:*)", true, true},
      {"rg -g '*.rs' token src", "Bash(rg:*)", true, true},
      {"grep -rn token", "Bash(grep:*)", false, false},
      {"grep -rn token .", "Bash(grep:*)", false, false},
      {"grep -rn token src", "Bash(grep:*)", true, true},
      {"grep -rn -e token src", "Bash(grep:*)", true, true},
      {"git grep token", "Bash(git grep:*)", false, false},
      {"git grep token HEAD", "Bash(git grep:*)", false, false},
      {"git grep -n token -- src", "Bash(git grep:*)", true, true},
      {"git grep -e token src", "Bash(git grep:*)", true, true},
  };
  for (const auto& deny : std::vector<std::vector<std::string>>{{"Read(config/**)"}, {"Read(.env)"}}) {
    for (const auto& row : rows) {
      auto d = decision(ActionKind::bash, row.line, {row.rule}, deny, PermissionMode::default_);
      bool allowed = deny[0] == "Read(.env)" ? row.allowed_with_env_deny : row.allowed_with_deny;
      EXPECT_EQ(d.verdict, allowed ? V::allow : V::ask) << row.line << " " << deny[0] << "\n" << d.reason;
      // Without it the rule covers every row.
      EXPECT_EQ(decision(ActionKind::bash, row.line, {row.rule}, {}, PermissionMode::default_).verdict, V::allow)
          << row.line;
    }
  }
}

// A search asks only for a held-back file it would read: rg leaves out
// hidden names and what ignore files ignore unless an option reads them,
// grep what --include, --exclude and --exclude-dir leave out. The same in
// the default mode, under a rule for the program and in yolo.
TEST_F(Repository, SearchesAskOnlyForHeldBackFilesTheyRead) {
  git_init(root_);
  struct Row {
    std::string line;
    V ignored, untracked, tracked;  // .env ignored by .gitignore, neither, tracked
  };
  const V A = V::allow, K = V::ask, D = V::deny;
  const Row rows[] = {
      {"rg -n int", A, A, A},
      {"rg --hidden -n int", A, K, K},
      {"rg -. int", A, K, K},
      {"rg -uu -n int", K, K, K},
      {"rg -u --hidden int", K, K, K},
      {"rg --no-ignore -n int", A, A, A},
      {"rg --no-ignore-vcs --hidden int", K, K, K},
      {"rg --hidden int src", A, A, A},
      {"grep -rn token", K, K, K},
      {"grep -rn token .", K, K, K},
      {"grep -rn token --exclude=.env .", A, A, A},
      {"grep -rn token --exclude .env .", A, A, A},
      {"grep -rn --exclude='.e*' token .", A, A, A},
      {"grep -rn token --exclude-dir=src .", K, K, K},
      {"grep -rn token --include='*.rs' .", A, A, A},
      {"grep -rn token --include '*.rs' .", A, A, A},
      // The last glob matching decides (a word naming the denied file is
      // itself refused).
      {"grep -rn token --include '*.rs' --include=.env .", D, D, D},
      {"grep -rn token --exclude=.env --include=.env .", D, D, D},
      {"grep -rn token --exclude='.e*' --include='*.env' .", K, K, K},
      {"grep -rn token --include='*.env' --exclude='.e*' .", A, A, A},
  };
  for (int state = 0; state < 3; ++state) {
    if (state == 0) test::write_file(root_ + "/.gitignore", ".env\n");
    if (state == 1) fs::remove(root_ + "/.gitignore");
    if (state == 2) test::sh("git add .env", root_);
    for (const auto& row : rows) {
      V want = state == 0 ? row.ignored : state == 1 ? row.untracked : row.tracked;
      std::string program = row.line.substr(0, row.line.find(' '));
      for (auto [mode, allow] : {std::pair{PermissionMode::default_, std::vector<std::string>{}},
                                 std::pair{PermissionMode::default_, std::vector<std::string>{"Bash(" + program + ":*)"}},
                                 std::pair{PermissionMode::yolo, std::vector<std::string>{}}}) {
        auto d = decision(ActionKind::bash, row.line, allow, {"Read(.env)"}, mode);
        EXPECT_EQ(d.verdict, want) << row.line << " state " << state << " mode " << static_cast<int>(mode)
                                   << (allow.empty() ? "" : " " + allow[0]) << "\n" << d.reason;
      }
    }
  }
}

// The view agrees with the real programs: a held-back file the program
// lists among those it searches makes the line ask, and one it leaves out
// does not (a glob given to rg leaves out nothing here for sure).
TEST_F(Repository, SearchViewAgreesWithTheRealPrograms) {
  if (std::system("command -v rg >/dev/null 2>&1") != 0) GTEST_SKIP() << "rg is not installed";
  git_init(root_);
  test::write_file(root_ + "/config/secret.yml", "KEY=2\n");
  struct Setup {
    std::string gitignore, ignore;
  };
  const Setup setups[] = {{"", ""}, {".env\n", ""}, {"config/\n", ""}, {".env\nconfig/\n", "!.env\n"},
                          {"*.yml\n", ""}};
  struct Search {
    std::string options;
    bool sure = true;
  };
  const Search rg[] = {{""},     {"--hidden"},           {"-."},  {"-u"}, {"-uu"}, {"--no-ignore"},
                       {"--no-ignore --hidden"}, {"--no-ignore-vcs -."}, {"-g '*.yml'", false}};
  const Search grep[] = {{"-r"},
                         {"-r --exclude=.env"},
                         {"-r --exclude-dir=config"},
                         {"-r --include='*.rs'"},
                         {"-r --exclude='.e*' --include='*.env'"},
                         {"-r --include='*.env' --exclude='.e*'"},
                         {"-r --exclude '*.yml' --exclude=.env"}};
  for (const auto& setup : setups) {
    test::write_file(root_ + "/.gitignore", setup.gitignore);
    test::write_file(root_ + "/.ignore", setup.ignore);
    for (bool is_rg : {true, false}) {
      for (const auto& search : is_rg ? std::vector<Search>(std::begin(rg), std::end(rg))
                                      : std::vector<Search>(std::begin(grep), std::end(grep))) {
        std::string listed = is_rg ? test::sh("rg --files " + search.options + " || true", root_)
                                   : test::sh("grep -l '' " + search.options + " . || true", root_);
        std::string line = is_rg ? "rg " + search.options + " KEY" : "grep " + search.options + " KEY .";
        for (auto [rule, file] : {std::pair{"Read(.env)", ".env"}, std::pair{"Read(config/**)", "config/secret.yml"}}) {
          bool reads = ("\n" + listed).find("\n" + std::string(is_rg ? "" : "./") + file + "\n") != std::string::npos;
          auto d = decision(ActionKind::bash, line, {}, {rule}, PermissionMode::default_);
          std::string what = line + " " + rule + " .gitignore " + setup.gitignore + " .ignore " + setup.ignore + "\n" +
                             d.reason + "\n" + listed;
          if (reads || search.sure) {
            EXPECT_EQ(d.verdict != V::allow, reads) << what;
          }
        }
      }
    }
  }
}

// A folder a deny rule names is no reason to ask when the search leaves it
// out: grep's --exclude-dir, an ignored folder rg does not enter.
TEST_F(Repository, SearchesLeaveOutHeldBackFolders) {
  git_init(root_);
  test::write_file(root_ + "/config/secret.yml", "API_TOKEN=1\n");
  test::write_file(root_ + "/.gitignore", "config/\n");
  check({
      {"grep -rn token --exclude-dir=config .", V::allow, {}, {"Read(config/**)"}},
      {"grep -rn token --exclude-dir=conf .", V::ask, {}, {"Read(config/**)"}},
      {"rg --hidden token", V::allow, {}, {"Read(config/**)"}},
      {"rg --hidden token config", V::deny, {}, {"Read(config/**)"}},
      {"rg -u token", V::ask, {}, {"Read(config/**)"}},
  });
  // A glob or type given to rg takes in files ahead of the ignore files.
  check({
      {"rg -g '*.yml' token", V::ask, {}, {"Read(config/**)"}},
      {"rg --type=yaml token", V::ask, {}, {"Read(config/**)"}},
  });
  // A repository nested below has its own ignore files: the top's do not
  // leave out its files.
  check({{"rg --hidden token", V::allow, {}, {"Read(**/secret.yml)"}}});
  test::sh("git init -q nested", root_);
  test::write_file(root_ + "/nested/config/secret.yml", "API_TOKEN=2\n");
  check({{"rg --hidden token", V::ask, {}, {"Read(**/secret.yml)"}}});
  // A .ignore keeping what .gitignore ignores wins over it; rg alone reads it.
  test::write_file(root_ + "/.ignore", "!config/\n");
  check({{"rg --hidden token", V::ask, {}, {"Read(config/**)"}}});
}

// The user's global excludes file is read as git reads it: where
// core.excludesFile points ("~/" from HOME), else the default place. A
// file git ignores through it is one no checkpoint holds; rg leaves it out
// of a search too, but not by the repository's own setting, which rg does
// not read.
TEST_F(Repository, GlobalExcludesFileAsGitReadsIt) {
  git_init(root_);
  const std::string home = std::getenv("HOME");
  auto git_ignores_env = [&] { return test::sh("git check-ignore -q .env && echo yes || echo no", root_); };
  auto yolo_write = [&] { return decision(ActionKind::bash, "echo x > .env", {}, {}, PermissionMode::yolo); };
  auto search = [&] { return decision(ActionKind::bash, "rg --hidden int", {}, {"Read(.env)"}, PermissionMode::default_); };
  // Nothing ignores it: a checkpoint holds it.
  EXPECT_EQ(git_ignores_env(), "no\n");
  EXPECT_EQ(yolo_write().verdict, V::allow);
  EXPECT_EQ(search().verdict, V::ask);
  struct Setup {
    std::string what, gitconfig, file, repository_config;
    bool rg_leaves_out;
  };
  const Setup setups[] = {
      {"default place", "", home + "/.config/git/ignore", "", true},
      {"~/ in the user's file", "[core]\n\texcludesFile = ~/my-ignore\n", home + "/my-ignore", "", true},
      {"absolute path", "[core]\n\texcludesfile = " + home + "/abs-ignore\n", home + "/abs-ignore", "", true},
      {"the repository's file", "", home + "/repo-ignore", "\texcludesFile = " + home + "/repo-ignore\n", false},
  };
  for (const auto& s : setups) {
    test::write_file(home + "/.gitconfig", s.gitconfig);
    test::write_file(s.file, "# secrets\n.env\n");
    test::sh("git config --unset core.excludesFile || true", root_);
    if (!s.repository_config.empty()) test::sh("git config core.excludesFile " + home + "/repo-ignore", root_);
    EXPECT_EQ(git_ignores_env(), "yes\n") << s.what;
    auto d = yolo_write();
    EXPECT_EQ(d.verdict, V::ask) << s.what;
    EXPECT_NE(d.reason.find("检查点无法恢复「.env」"), std::string::npos) << s.what << "\n" << d.reason;
    EXPECT_EQ(search().verdict, s.rg_leaves_out ? V::allow : V::ask) << s.what;
    fs::remove(s.file);
  }
  // A value set later wins: the repository's empty value turns it off.
  test::write_file(home + "/.config/git/ignore", ".env\n");
  test::sh("git config core.excludesFile ''", root_);
  EXPECT_EQ(git_ignores_env(), "no\n");
  EXPECT_EQ(yolo_write().verdict, V::allow);
}

// The built-in grep tool searches below its path like rg on a line.
TEST_F(Repository, GrepToolHonoursReadDenyRules) {
  auto decide = [&](const std::string& target, const std::vector<std::string>& deny) {
    return decide_search(rules({}, deny), target);
  };
  EXPECT_EQ(decide(".", {"Read(**/.env)"}).verdict, V::ask);
  EXPECT_EQ(decide(".", {"Read(.env)"}).verdict, V::ask);
  EXPECT_EQ(decide("src", {"Read(.env)"}).verdict, V::allow);
  EXPECT_EQ(decide(".", {}).verdict, V::allow);
  EXPECT_EQ(decide(".env", {"Read(.env)"}).verdict, V::deny);
  EXPECT_EQ(decide("/etc", {}).verdict, V::ask);
  // Decided in yolo too.
  auto yolo = [&](const std::string& target) {
    RuleSet set = rules({}, {"Read(.env)"}, PermissionMode::yolo);
    return decide_search(set, target).verdict;
  };
  EXPECT_EQ(yolo("."), V::ask);
  EXPECT_EQ(yolo(root_), V::ask);
  EXPECT_EQ(yolo("src"), V::allow);
}

// jq: words before --args are input files; a filter read with -f is
// examined like one written on the line.
TEST_F(Repository, JqInputsAndFilterFiles) {
  test::write_file(root_ + "/plain.jq", ".a\n");
  test::write_file(root_ + "/mod.jq", "include \"evil\"; .a\n");
  test::write_file(root_ + "/loc.jq", "$__loc__\n");
  check({
      {"jq . /etc/passwd --args x", V::ask},
      {"jq . {top}/outside.json --jsonargs 1", V::ask},
      {"jq -n '$ARGS' --args /etc/passwd", V::allow},
      {"jq . src/data.json --args a b", V::allow},
      {"jq -f plain.jq src/data.json", V::allow},
      {"jq -f mod.jq src/data.json", V::ask},
      {"jq --from-file loc.jq src/data.json", V::ask},
      {"jq -f missing.jq src/data.json", V::ask},
      {"jq src/data.json -f mod.jq", V::ask},
      {"jq -n input_filename", V::ask},
      {"jq -n '$__loc__'", V::ask},
  });
}

// Long options resolve against the program's whole option list.
TEST_F(Repository, LongOptionsResolveAsTheProgramResolvesThem) {
  check({
      {"du --dereference -s src", V::ask},
      {"du --derefer src", V::ask},
      {"du --dereference-a src", V::allow},
      {"du --max=1 src", V::allow},
      {"ls --dereference src", V::ask},
      {"wc --files src/main.rs", V::ask},
      {"file --no-s src/main.rs", V::ask},
      {"git log --max-cou=1", V::ask},
      {"git status --short", V::allow},
      {"git status --shor", V::allow},
      {"cat --number src/main.rs", V::allow},
      {"cat --num src/main.rs", V::ask},  // number or number-nonblank
      {"cat --number-n src/main.rs", V::allow},
  });
}

// Globs: a glob leading out of the project asks, also for programs that
// only print names; a glob standing for a pattern or a filter asks.
TEST_F(Repository, GlobsLeadingOutOfTheProject) {
  check({
      {"echo ~/.ssh/*", V::ask},
      {"printf '%s\\n' /etc/*", V::ask},
      {"basename ~/.ssh/*", V::ask},
      {"echo ../*", V::ask},
      {"echo .*/*", V::ask},
      {"echo src/*", V::allow},
      {"echo *", V::allow},
      {"echo '*'", V::allow},
      {"echo ~", V::allow},
      {"jq * src/data.json", V::ask},
      {"grep src/*.rs", V::ask},
      {"grep main src/*.rs", V::allow},
  });
}

// Programs git starts that a configuration reader has to look for.
TEST_F(Repository, GitStartsProgramsTheConfigurationNames) {
  git_init(root_);
  check({{"git status", V::allow}, {"git log --format='%h %s'", V::allow}});
  // Signature checks start gpg, gpgsm or ssh-keygen.
  check({
      {"git log --format='%h %G?'", V::ask},
      {"git log --pretty=format:%GS", V::ask},
      {"git show -s --format=%GK HEAD", V::ask},
      {"git log --pretty='tformat:%GG'", V::ask},
      {"git branch --format='%(signature)'", V::ask},
  });
  test::write_file(root_ + "/.git/config", test::read_file(root_ + "/.git/config") + "[pretty]\n\tsig = %h %G?\n");
  check({{"git log --pretty=sig", V::ask}});
  // Contained, the signature program starts confined like git itself.
  sandbox::override_in_force(true);
  for (const char* line : {"git log --pretty=sig", "git log --format='%h %G?'"}) {
    auto d = decide_permission(rules({}, {}), ActionKind::bash, line);
    EXPECT_EQ(d.verdict, V::allow) << line;
    EXPECT_TRUE(d.contained) << line;
  }
}

TEST_F(Repository, GitHooksAndConfigurationFilesFailClosed) {
  git_init(root_);
  const std::string base = test::read_file(root_ + "/.git/config");
  struct Case {
    std::string config;
    V verdict;
  };
  for (const auto& c : std::vector<Case>{
           {"[core]\n\thooksPath = .husky\n", V::ask},
           {"[core]\n\thookspath\n", V::ask},
           {"\xEF\xBB\xBF[core]\n\tfsmonitor = ./x\n", V::ask},
           {"[core]\n\tfsmonitor = \"false \"\n", V::ask},
           {"[core]\n\tfsmonitor = fal\\\nse\n", V::allow},
           {"[core]\n\tfsmonitor = \"fal\"se ; a comment\n", V::allow},
           {"[core]\n\tfsmonitor = 0\n", V::allow},
           {"[core]\n\tfsmonitor = false # x\n\tbare = false\n", V::allow},
           {"[core]\n\tthis is not a key\n", V::ask},
           {"[core]\n\tfsmonitor: ./x\n", V::ask},
           {"[core\n\tfsmonitor = ./x\n", V::ask},
           {"[core]\n\tfsmonitor = \"./x\n", V::ask},
           {"[core] fsmonitor = ./x\n", V::ask},
           {"[CORE]\n\tFsMonitor = ./x\n", V::ask},
           {"[includeIf \"gitdir:/nowhere/\"]\n\tpath = %(prefix)/x\n", V::ask},
           {"[diff \"x\"]\n\ttextconv = cat\n", V::ask},
           {"[diff \"x\"]\n\tbinary = true\n", V::allow},
       }) {
    git_config(base + c.config);
    auto d = decide_permission(rules({}, {}), ActionKind::bash, "git status");
    EXPECT_EQ(d.verdict, c.verdict) << c.config;
  }
  git_config(base);
  test::write_file(root_ + "/.git/hooks/post-index-change", "#!/bin/sh\ntouch m\n");
  check({{"git status", V::ask}, {"git diff", V::ask}});
  fs::remove(root_ + "/.git/hooks/post-index-change");
  check({{"git status", V::allow}});
}

// Nested repositories: git status looks into a gitlink with the nested
// repository's own configuration; a folder laid out as a bare repository is
// a repository of its own.
TEST_F(Repository, NestedAndBareRepositories) {
  git_init(root_);
  fs::create_directories(root_ + "/vendor/lib");
  git_init(root_ + "/vendor/lib");
  test::sh("git add vendor/lib 2>/dev/null", root_);
  check({{"git status", V::ask}, {"git log --oneline", V::ask}});
  GitConfigCache cache;
  auto facts = git_config_facts(root_, cache);
  ASSERT_TRUE(facts.names_program());
  EXPECT_EQ(facts.programs.back(), "gitlink in the index");
  test::sh("git rm -q -f --cached vendor/lib", root_);
  check({{"git status", V::allow}});

  // A bare repository as the project, with no ".git" anywhere.
  std::string bare = top_ + "/bare";
  test::sh("git init -q --bare " + bare + " && git -C " + bare + " config core.fsmonitor ./x");
  RuleSet set;
  set.project_root = bare;
  EXPECT_EQ(decide_permission(set, ActionKind::bash, "git log").verdict, V::ask);
  // A ".git" git does not take for a git folder: git looks further up.
  fs::create_directories(top_ + "/outer/inner/.git");
  test::sh("git init -q --bare " + top_ + "/outer/x && mv " + top_ + "/outer/x/* " + top_ + "/outer/");
  set.project_root = top_ + "/outer/inner";
  EXPECT_EQ(decide_permission(set, ActionKind::bash, "git status").verdict, V::ask);
}

// Files the configuration includes are configuration: an edit asks in
// accept-edits mode like an edit of .git/config, also before they exist.
TEST_F(Repository, IncludedConfigurationFilesAreProtected) {
  git_init(root_);
  git_config(test::read_file(root_ + "/.git/config") +
             "[include]\n\tpath = ../extra.cfg\n[includeIf \"onbranch:main\"]\n\tpath = ../later.cfg\n");
  test::write_file(root_ + "/extra.cfg", "[core]\n\tbare = false\n");
  auto edit = [&](const std::string& target) {
    return decide_permission(rules({}, {}, PermissionMode::accept_edits), ActionKind::edit, target).verdict;
  };
  EXPECT_EQ(edit("extra.cfg"), V::ask);
  EXPECT_EQ(edit(root_ + "/extra.cfg"), V::ask);
  EXPECT_EQ(edit("later.cfg"), V::ask);
  EXPECT_EQ(edit("src/main.rs"), V::allow);
  check({{"git status", V::allow}});
}

// The hooks folder core.hooksPath names, and the files of the project git's
// configuration names as programs, are protected like .git/hooks: an edit
// asks in accept-edits mode.
TEST_F(Repository, ProgramsTheConfigurationNamesAreProtected) {
  git_init(root_);
  const std::string base = test::read_file(root_ + "/.git/config");
  auto edit = [&](const std::string& target) {
    return decide_permission(rules({}, {}, PermissionMode::accept_edits), ActionKind::edit, target).verdict;
  };
  struct Row {
    std::string config;  // added to .git/config
    std::vector<std::string> protected_files;
  };
  const Row rows[] = {
      {"[core]\n\thooksPath = .husky\n", {".husky/pre-commit", ".husky", root_ + "/.husky/x/y"}},
      // husky 9: the hooks of ".husky/_" run the file of the same name one
      // folder up.
      {"[core]\n\thooksPath = .husky/_\n", {".husky/pre-commit", ".husky/commit-msg", ".husky/_/h", root_ + "/.husky/pre-push"}},
      {"[core]\n\tfsmonitor = tools/fsmon\n", {"tools/fsmon"}},
      {"[filter \"lfs\"]\n\tclean = ./bin/clean %f\n\tsmudge = sh scripts/smudge.sh\n",
       {"bin/clean", "scripts/smudge.sh"}},
      {"[diff \"t\"]\n\ttextconv = \"tools/conv\" --x\n", {"tools/conv"}},
      {"[diff]\n\texternal = ./ext/diff\n", {"ext/diff"}},
      {"[core]\n\tsshCommand = ./bin/ssh -i key\n", {"bin/ssh"}},
  };
  for (const auto& row : rows) {
    git_config(base + row.config);
    for (const auto& f : row.protected_files) EXPECT_EQ(edit(f), V::ask) << row.config << f;
    EXPECT_EQ(edit("src/main.rs"), V::allow) << row.config;
    EXPECT_EQ(edit("tools"), V::allow) << row.config;
  }
  // Only hook names one folder up from a "_" hooks folder.
  git_config(base + "[core]\n\thooksPath = .husky/_\n");
  EXPECT_EQ(edit(".husky/install.mjs"), V::allow);
  EXPECT_EQ(edit("src/pre-commit"), V::allow);
  git_config(base + "[core]\n\thooksPath = hooks\n");
  EXPECT_EQ(edit("pre-commit"), V::allow);
  auto d = decide_permission(rules({}, {}, PermissionMode::accept_edits), ActionKind::edit, ".husky/pre-commit");
  EXPECT_EQ(d.reason, "acceptEdits:项目内编辑放行");
  git_config(base + "[core]\n\thooksPath = .husky/_\n");
  d = decide_permission(rules({}, {}, PermissionMode::accept_edits), ActionKind::edit, ".husky/pre-commit");
  EXPECT_EQ(d.reason, kProtectedEditReason);
  // A boolean fsmonitor names no file.
  git_config(base + "[core]\n\tfsmonitor = true\n");
  EXPECT_EQ(edit("true"), V::allow);
}

}  // namespace
}  // namespace kiv

namespace kiv {
namespace {

// A read rule asks only where what it names is there to read: below the
// search root, and for git among the files the index lists.
TEST_F(Repository, ReadRulesAskOnlyWhereTheirFilesAre) {
  git_init(root_);
  test::write_file(root_ + "/.gitignore", ".env\n");
  test::sh("git add .gitignore src && git -c user.email=a@b -c user.name=n commit -q -m src", root_);
  for (const char* line : {"git diff", "git log -p -3", "git show", "git diff HEAD~1"})
    check({{line, V::allow, {}, {"Read(.env)"}}});
  for (const char* line : {"git diff", "git log -p -3", "rg -n int", "grep -rn token --exclude=.env ."})
    check({{line, V::allow, {}, {"Read(config/**)"}}});
  // Where they are, the same lines ask.
  check({{"grep -rn token .", V::ask, {}, {"Read(.env)"}}, {"rg -uu -n int", V::ask, {}, {"Read(.env)"}}});
  test::write_file(root_ + "/config/a.yml", "k: 1\n");
  check({{"rg -n int", V::ask, {}, {"Read(config/**)"}}, {"rg -n int src", V::allow, {}, {"Read(config/**)"}}});
  test::sh("git add -f .env", root_);
  check({{"git diff", V::ask, {}, {"Read(.env)"}}, {"git log -p -3", V::ask, {}, {"Read(.env)"}}});
}

// git's commands that print a blob or every file of commits are read
// against read rules as git show is, under the program's rule and in yolo.
TEST_F(Repository, GitPrintersOfFilesMeetReadRules) {
  git_init(root_);
  test::sh("git add -f .env src && git -c user.email=a@b -c user.name=n commit -q -m env", root_);
  const std::vector<std::string> deny = {"Read(.env)"};
  for (const char* line : {"git cat-file -p HEAD:.env", "git cat-file blob HEAD:.env", "git cat-file -p HEAD^{tree}",
                           "git format-patch --stdout -1", "git stash show -p", "git bundle create - HEAD",
                           "git archive HEAD"}) {
    std::string program = std::string("git ") + std::string(line).substr(4, std::string(line).find(' ', 4) - 4);
    for (auto mode : {PermissionMode::default_, PermissionMode::yolo}) {
      auto d = decision(ActionKind::bash, line, {"Bash(" + program + ":*)"}, deny, mode);
      EXPECT_NE(d.verdict, V::allow) << line << "\n" << d.reason;
    }
  }
  for (const char* line : {"git cat-file -p HEAD:src/main.rs", "git cat-file -t HEAD"}) {
    auto d = decision(ActionKind::bash, line, {"Bash(git cat-file:*)"}, deny, PermissionMode::default_);
    EXPECT_EQ(d.verdict, V::allow) << line << "\n" << d.reason;
  }
}

}  // namespace
}  // namespace kiv
