/*
 * Drives decide_permission through tables: each row sets a project root, a permission mode and
 * allow, ask and deny rule texts (loaded into a RuleSet by build_rule_sets). It then checks the
 * verdict, the exact reason text and, for shell lines, the verdict of each command segment. The
 * Decision fixture builds a canonical temporary project named app, holding src/main.rs and
 * .git/hooks, beside a folder named outside, so targets can resolve into or out of the project.
 * Tests cover file and MCP actions, session rules added by add_rule_for_action, symbolic links,
 * over-long paths and a replaced root. For shell lines they cover dangerous words, the download
 * rule, the safe list and containment.
 */
#include "trust/decision.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "support/test_support.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;

using M = PermissionMode;
using V = Verdict;
constexpr auto kRead = ActionKind::read;
constexpr auto kEdit = ActionKind::edit;
constexpr auto kBash = ActionKind::bash;
constexpr auto kMcp = ActionKind::mcp;

// One decision to check: mode, kind and target go in, and the verdict and exact reason come out,
// with rule texts to load first.
struct Row {
  std::string what;
  M mode;
  ActionKind kind;
  std::string target;  // "{root}" stands for the project directory
  V verdict;
  std::string reason;
  // Rule texts for allow, ask and deny; each may hold {root}, filled in before build_rule_sets
  // sees it.
  std::vector<std::string> allow = {};
  std::vector<std::string> ask = {};
  std::vector<std::string> deny = {};
  // Expected (text, verdict) per segment, compared only when check_segments is set, so a checked
  // row may also expect no segments at all, as the first download row does.
  std::vector<std::pair<std::string, V>> segments = {};
  bool check_segments = false;
};

// Replaces each six-byte "{root}" with root, searching from the start each time; with root /t/app,
// "{root}2/x" becomes /t/app2/x.
std::string fill(std::string s, const std::string& root) {
  for (size_t pos; (pos = s.find("{root}")) != std::string::npos;) s.replace(pos, 6, root);
  return s;
}

// Each row gets a fresh RuleSet, so no rule carries over from one row to the next.
void run_rows(const std::vector<Row>& rows, const std::string& root) {
  for (const auto& row : rows) {
    RuleSet set;
    set.project_root = root;
    set.mode = row.mode;
    std::vector<std::string> allow, ask, deny;
    for (auto& t : row.allow) allow.push_back(fill(t, root));
    for (auto& t : row.ask) ask.push_back(fill(t, root));
    for (auto& t : row.deny) deny.push_back(fill(t, root));
    // Every rule text in these tables is expected to load with an empty result from
    // build_rule_sets.
    EXPECT_TRUE(build_rule_sets(set, allow, ask, deny).empty()) << row.what;
    auto d = decide_permission(set, row.kind, fill(row.target, root));
    EXPECT_EQ(d.verdict, row.verdict) << row.what << ": " << d.reason;
    EXPECT_EQ(d.reason, fill(row.reason, root)) << row.what;
    if (row.check_segments) {
      std::vector<std::pair<std::string, V>> got;
      for (auto& s : d.segments) got.emplace_back(s.text, s.verdict);
      EXPECT_EQ(got, row.segments) << row.what;
    } else if (row.kind != kBash) {
      EXPECT_TRUE(d.segments.empty()) << row.what;
    }
  }
}

class Decision : public ::testing::Test {
 protected:
  void SetUp() override {
    // Canonical, so the root text has no symbolic link in it and matches what resolving a path
    // under it yields; outside sits beside app, reachable as {root}/../outside.
    root_ = fs::canonical(tmp_.path()).string() + "/app";
    fs::create_directories(root_ + "/src");
    fs::create_directories(root_ + "/.git/hooks");
    fs::create_directories(tmp_.path() / "outside");
    test::write_file(root_ + "/src/main.rs", "fn main() {}\n");
  }
  test::NoMachineGitConfig git_config_;
  test::TempDir tmp_;
  std::string root_;
};

TEST_F(Decision, FilesAndMcp) {
  // Reads inside the project are allowed and outside ones asked unless in yolo. The target is
  // judged after resolving .., so src/../../app/src/main.rs is inside, while {root}2/x, sharing
  // only a text prefix, is outside, and an empty target counts as the root. Edits outside ask even
  // in yolo unless a rule allows them, and deny beats ask beats allow in every mode. A Write rule
  // covers edits but a Read rule does not, and Mcp and MCPTool both name MCP rules.
  const std::vector<Row> rows = {
      {"read inside", M::default_, kRead, "src/main.rs", V::allow, "项目内读取"},
      {"read outside", M::default_, kRead, "/etc/hosts", V::ask, "项目外读取,询问"},
      {"read inside yolo", M::yolo, kRead, "src/main.rs", V::allow, "yolo 模式放行"},
      {"read outside yolo", M::yolo, kRead, "/etc/hosts", V::allow, "yolo 模式放行"},
      {"read ../other", M::default_, kRead, "../other/x", V::ask, "项目外读取,询问"},
      {"read ./src/../src", M::default_, kRead, "./src/../src/a.rs", V::allow, "项目内读取"},
      {"read dot", M::default_, kRead, ".", V::allow, "项目内读取"},
      {"back in through the parent", M::default_, kRead, "src/../../app/src/main.rs", V::allow, "项目内读取"},
      {"absolute back in through the parent", M::default_, kRead, "{root}/../app/src/main.rs", V::allow,
       "项目内读取"},
      {"read empty", M::default_, kRead, "", V::allow, "项目内读取"},
      {"sibling with common prefix", M::default_, kRead, "{root}2/x", V::ask, "项目外读取,询问"},
      {"edit inside default", M::default_, kEdit, "src/main.rs", V::ask, "项目内编辑,默认询问"},
      {"edit inside accept-edits", M::accept_edits, kEdit, "src/main.rs", V::allow,
       "acceptEdits:项目内编辑放行"},
      {"edit outside accept-edits", M::accept_edits, kEdit, "/tmp/x", V::ask, "项目外编辑,询问"},
      {"edit outside default", M::default_, kEdit, "/tmp/x", V::ask, "项目外编辑,询问"},
      // No checkpoint holds a file outside the project: yolo asks too.
      {"edit outside yolo", M::yolo, kEdit, "/tmp/x", V::ask, "项目外编辑,询问"},
      {"edit outside yolo, allowed by a rule", M::yolo, kEdit, "/tmp/x", V::allow, "命中 allow 规则 Edit(/tmp/x)",
       {"Edit(/tmp/x)"}},
      {"raw text rule", M::default_, kRead, "/etc/x", V::ask, "项目外读取,询问"},
      {"relative rule matches raw target", M::default_, kEdit, "src/a.rs", V::allow,
       "命中 allow 规则 Edit(src/**)", {"Edit(src/**)"}},
      {"absolute rule matches resolved path", M::default_, kEdit, "src/a.rs", V::allow,
       "命中 allow 规则 Edit({root}/src/**)", {"Edit({root}/src/**)"}},
      {"deny beats ask beats allow", M::yolo, kRead, "src/a.rs", V::deny, "命中 deny 规则 Read(src/*)",
       {"Read(**)"}, {"Read(src/**)"}, {"Read(src/*)"}},
      {"ask beats allow", M::yolo, kRead, "src/a.rs", V::ask, "命中 ask 规则 Read(src/**)",
       {"Read(**)"}, {"Read(src/**)"}},
      {"read deny does not stop edit", M::accept_edits, kEdit, "src/a.rs", V::allow,
       "acceptEdits:项目内编辑放行", {}, {}, {"Read(src/**)"}},
      {"write rule covers edit", M::default_, kEdit, "src/a.rs", V::deny,
       "命中 deny 规则 Write(src/a.rs)", {}, {}, {"Write(src/a.rs)"}},
      {"mcp deny", M::yolo, kMcp, "srv:tool", V::deny, "命中 deny 规则 Mcp(srv:*)", {}, {},
       {"Mcp(srv:*)"}},
      {"mcp ask rule", M::yolo, kMcp, "srv:tool", V::ask, "命中 ask 规则 MCPTool(srv:tool)",
       {"Mcp(*)"}, {"MCPTool(srv:tool)"}},
      {"mcp allow", M::default_, kMcp, "srv:tool", V::allow, "命中 allow 规则 Mcp(srv:*)",
       {"Mcp(srv:*)"}},
      {"mcp default", M::default_, kMcp, "srv:tool", V::ask, "MCP 工具默认询问"},
      {"mcp yolo", M::yolo, kMcp, "srv:tool", V::allow, "yolo 模式放行"},
      {"mcp accept-edits", M::accept_edits, kMcp, "srv:tool", V::ask, "MCP 工具默认询问"},
      // The repository's hooks and configuration and the project's own policy
      // are not plain edits: accept-edits still asks for them, saying so.
      {".git/config", M::accept_edits, kEdit, ".git/config", V::ask, "受保护路径,询问"},
      {".git/hooks", M::accept_edits, kEdit, ".git/hooks/pre-commit", V::ask, "受保护路径,询问"},
      {"nested .git", M::accept_edits, kEdit, "vendor/x/.git/config", V::ask, "受保护路径,询问"},
      {"kiv.toml", M::accept_edits, kEdit, "kiv.toml", V::ask, "受保护路径,询问"},
      {".kiv/", M::accept_edits, kEdit, ".kiv/skills/x/SKILL.md", V::ask, "受保护路径,询问"},
      {".git/config default", M::default_, kEdit, ".git/config", V::ask, "项目内编辑,默认询问"},
      {"src/kiv.toml is a plain file", M::accept_edits, kEdit, "src/kiv.toml", V::allow,
       "acceptEdits:项目内编辑放行"},
      {".gitignore is a plain file", M::accept_edits, kEdit, ".gitignore", V::allow,
       "acceptEdits:项目内编辑放行"},
      {"read .git is fine", M::default_, kRead, ".git/config", V::allow, "项目内读取"},
      {".git/config yolo", M::yolo, kEdit, ".git/config", V::allow, "yolo 模式放行"},
  };
  run_rows(rows, root_);
}

// A session rule ("always") grants the path approved, and never an edit
// the policy keeps asking for: outside the project or of a protected path.
// A rule the user wrote still does.
TEST_F(Decision, SessionRulesGrantWhatWasApproved) {
  struct Row {
    std::string approved;  // the path answered "always"
    std::string next;      // the next edit
    M mode;
    V verdict;
    std::string reason;
  };
  // Approving "*" stores Edit(\*) with the glob character escaped, so it matches a file named *
  // and not src/main.rs; the same holds for [id]. Approving a protected path or one outside the
  // project still leaves the next edit asking, in both modes.
  const Row rows[] = {
      {"*", "*", M::default_, V::allow, "命中 allow 规则 Edit(\\*)"},
      {"*", ".git/hooks/pre-commit", M::default_, V::ask, "项目内编辑,默认询问"},
      {"*", "src/main.rs", M::default_, V::ask, "项目内编辑,默认询问"},
      {"src/[id].tsx", "src/[id].tsx", M::default_, V::allow, "命中 allow 规则 Edit(src/\\[id\\].tsx)"},
      {"src/[id].tsx", "src/i.tsx", M::default_, V::ask, "项目内编辑,默认询问"},
      {".git/hooks/pre-commit", ".git/hooks/pre-commit", M::default_, V::ask, "受保护路径,询问"},
      {".git/hooks/pre-commit", ".git/hooks/pre-commit", M::accept_edits, V::ask, "受保护路径,询问"},
      {"kiv.toml", "kiv.toml", M::default_, V::ask, "受保护路径,询问"},
      {"{root}/../outside/x", "{root}/../outside/x", M::default_, V::ask, "项目外编辑,询问"},
      {"{root}/../outside/x", "{root}/../outside/x", M::accept_edits, V::ask, "项目外编辑,询问"},
      {"src/main.rs", "src/main.rs", M::default_, V::allow, "命中 allow 规则 Edit(src/main.rs)"},
  };
  for (const auto& row : rows) {
    RuleSet set;
    set.project_root = root_;
    set.mode = row.mode;
    // The approval goes into the set directly as a session rule, with no rule texts loaded first.
    add_rule_for_action(set, kEdit, fill(row.approved, root_));
    auto d = decide_permission(set, kEdit, fill(row.next, root_));
    EXPECT_EQ(d.verdict, row.verdict) << row.approved << " then " << row.next << ": " << d.reason;
    EXPECT_EQ(d.reason, row.reason) << row.approved << " then " << row.next;
  }
  run_rows({{"a rule the user wrote", M::default_, kEdit, ".git/hooks/pre-commit", V::allow,
             "命中 allow 规则 Edit(.git/hooks/**)", {"Edit(.git/hooks/**)"}}},
           root_);
}

TEST_F(Decision, SymbolicLinksLeavingTheProjectAreOutside) {
  std::string outside = (tmp_.path() / "outside").string();
  // link leads out to the outside folder, and dangling leads to a file there that does not exist.
  // cfg leads to the protected .git/config by absolute path, inner leads to src by relative path,
  // and loop1 and loop2 lead to each other.
  fs::create_directory_symlink(outside, root_ + "/link");
  fs::create_symlink(outside + "/new-file", root_ + "/dangling");
  fs::create_symlink(root_ + "/.git/config", root_ + "/cfg");
  fs::create_symlink("src", root_ + "/inner");
  fs::create_symlink("loop2", root_ + "/loop1");
  fs::create_symlink("loop1", root_ + "/loop2");
  // Each target is judged by where it really leads: through link it is outside even when the rest
  // does not exist, and cfg counts as the protected file. inner stays inside, and a link loop that
  // cannot resolve counts as outside.
  const std::vector<Row> rows = {
      {"read through dir link", M::default_, kRead, "link/secret", V::ask, "项目外读取,询问"},
      {"edit through dir link", M::accept_edits, kEdit, "link/x", V::ask, "项目外编辑,询问"},
      {"missing path under link", M::accept_edits, kEdit, "link/a/b/c", V::ask, "项目外编辑,询问"},
      {"dangling link", M::accept_edits, kEdit, "dangling", V::ask, "项目外编辑,询问"},
      {"link to .git/config", M::accept_edits, kEdit, "cfg", V::ask, "受保护路径,询问"},
      {"link staying inside", M::accept_edits, kEdit, "inner/main.rs", V::allow,
       "acceptEdits:项目内编辑放行"},
      {"link loop", M::default_, kRead, "loop1", V::ask, "项目外读取,询问"},
      // "link/.." is the parent of the link's target, as the system opens it.
      {"parent of a link's target", M::default_, kRead, "link/../secret", V::ask, "项目外读取,询问"},
      {"absolute through link/..", M::default_, kRead, "{root}/link/../secret", V::ask,
       "项目外读取,询问"},
      {"edit beside a link's target", M::accept_edits, kEdit, "link/../new", V::ask, "项目外编辑,询问"},
      {"parent of an inside link", M::accept_edits, kEdit, "inner/../src/x", V::allow,
       "acceptEdits:项目内编辑放行"},
      // An allow rule names the file that is opened, not the link leading to
      // it; a deny rule catches both.
      {"allow rule does not follow a link out", M::default_, kRead, "link/secret", V::ask,
       "项目外读取,询问", {"Read(link/**)"}},
      {"deny rule catches the link", M::yolo, kRead, "link/secret", V::deny,
       "命中 deny 规则 Read(link/**)", {}, {}, {"Read(link/**)"}},
  };
  run_rows(rows, root_);
}

// A path whose absolute form passes PATH_MAX still resolves: the walk opens
// one component at a time, so a link deep inside the project that leads
// out is outside. An error other than "does not exist" counts as outside.
TEST_F(Decision, PathResolutionFailsClosed) {
  // A project root of about 3,000 bytes, a folder chain of 1,500 more below
  // it, and at its end a link leading out of the project.
  const std::string part(100, 'd');
  // The chain is built relative to an open folder, one component per call, because its full path
  // passes PATH_MAX and calls taking the whole path would fail on it.
  int fd = ::open(tmp_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::string root = fs::canonical(tmp_.path()).string();
  std::string rel;
  // Creates a 100-byte folder under fd, moves fd into it and appends the name to path. 30 steps
  // give a relative root of 30*101-1 = 3,029 bytes, and 15 more give a target prefix of 1,514.
  auto down = [&](std::string& path) {
    ASSERT_EQ(::mkdirat(fd, part.c_str(), 0755), 0);
    int next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(next, 0);
    ::close(fd);
    fd = next;
    path += (path.empty() ? "" : "/") + part;
  };
  std::string deep_root_rel;
  for (int i = 0; i < 30; ++i) down(deep_root_rel);
  for (int i = 0; i < 15; ++i) down(rel);
  std::string outside = (tmp_.path() / "outside").string();
  // At the chain's end, out leads to the outside folder and in is a real folder.
  ASSERT_EQ(::symlinkat(outside.c_str(), fd, "out"), 0);
  ASSERT_EQ(::mkdirat(fd, "in", 0755), 0);
  ::close(fd);
  RuleSet set;
  set.project_root = root + "/" + deep_root_rel;
  ASSERT_GT(set.project_root.size() + rel.size(), 4096u);
  // A read through out is outside, so it is asked; a missing file in the real folder in is inside,
  // so it is allowed.
  EXPECT_EQ(decide_permission(set, kRead, rel + "/out/secret").verdict, V::ask);
  EXPECT_EQ(decide_permission(set, kRead, rel + "/in/x").verdict, V::allow);
  set.mode = M::accept_edits;
  EXPECT_EQ(decide_permission(set, kEdit, rel + "/out/secret").verdict, V::ask);
  // A file where a folder is expected: not a path any program opens.
  set.project_root = root_;
  // src/main.rs is a file, so walking into it fails with an error other than "does not exist" and
  // the target counts as outside; src/none does not exist, so src/none/x stays inside.
  EXPECT_EQ(decide_permission(set, kRead, "src/main.rs/x").verdict, V::ask);
  EXPECT_EQ(decide_permission(set, kRead, "src/none/x").verdict, V::allow);
}

// The root's resolution is kept between decisions only while the root's
// name still leads to the same folder.
TEST_F(Decision, ReplacedRootIsResolvedAgain) {
  RuleSet set;
  set.project_root = root_;
  const std::string outside = (tmp_.path() / "outside").string();
  // Three decisions that resolve under the root: a relative read, an absolute read and a shell
  // line reading the same file.
  auto verdicts = [&] {
    std::vector<V> out;
    for (const std::string& target : {std::string("src/main.rs"), root_ + "/src/main.rs"})
      out.push_back(decide_permission(set, kRead, target).verdict);
    out.push_back(decide_permission(set, kBash, "cat src/main.rs").verdict);
    return out;
  };
  EXPECT_EQ(verdicts(), (std::vector<V>{V::allow, V::allow, V::allow}));
  // A new folder under the same name, whose src leads out of the project.
  fs::rename(root_, root_ + "-old");
  fs::create_directory(root_);
  fs::create_directory_symlink(outside, root_ + "/src");
  EXPECT_EQ(verdicts(), (std::vector<V>{V::ask, V::ask, V::ask}));
  // And back: the first folder again.
  fs::remove_all(root_);
  // Restoring the first folder under the name brings all three verdicts back to allow.
  fs::rename(root_ + "-old", root_);
  EXPECT_EQ(verdicts(), (std::vector<V>{V::allow, V::allow, V::allow}));
}

TEST_F(Decision, ShellCommands) {
  using S = std::vector<std::pair<std::string, V>>;
  // An allowed line's reason is the overall 全部命令段安全, even when a rule or yolo allowed it;
  // otherwise the reason names, in 「」, the first segment with the deciding verdict. A dangerous
  // word forces ask over deny and allow rules alike. A download piped into a shell is denied even
  // in yolo: curl or wget into sh, bash or zsh, in any case, through sudo or a path. || is not a
  // pipe, and a written allow rule for curl lifts the denial, leaving sh asked by default.
  const std::vector<Row> rows = {
      {"ls -la", M::default_, kBash, "ls -la", V::allow, "全部命令段安全", {}, {}, {},
       S{{"ls -la", V::allow}}, true},
      {"redirect default", M::default_, kBash, "ls > out.txt", V::ask, "「ls」默认询问"},
      {"redirect yolo", M::yolo, kBash, "ls > out.txt", V::allow, "全部命令段安全"},
      {"git status && rm", M::default_, kBash, "git status && rm -rf build", V::ask,
       "「rm -rf build」命中危险词「rm」,强制询问", {}, {}, {},
       S{{"git status", V::allow}, {"rm -rf build", V::ask}}, true},
      {"danger beats deny", M::default_, kBash, "rm -rf build", V::ask,
       "「rm -rf build」命中危险词「rm」,强制询问", {}, {}, {"Bash(rm:*)"}},
      {"danger beats allow", M::yolo, kBash, "rm -rf build", V::ask,
       "「rm -rf build」命中危险词「rm」,强制询问", {"Bash(rm:*)"}},
      {"allow rule keeps overall reason", M::default_, kBash, "npm test", V::allow, "全部命令段安全",
       {"Bash(npm test:*)"}},
      {"yolo keeps overall reason", M::yolo, kBash, "npm test", V::allow, "全部命令段安全"},
      {"deny rule", M::yolo, kBash, "npm publish", V::deny, "「npm publish」命中 deny 规则 Bash(npm publish:*)",
       {"Bash(npm:*)"}, {}, {"Bash(npm publish:*)"}},
      {"ask rule", M::yolo, kBash, "npm i", V::ask, "「npm i」命中 ask 规则 Bash(npm:*)", {"Bash(npm i)"},
       {"Bash(npm:*)"}},
      {"default ask", M::default_, kBash, "make", V::ask, "「make」默认询问"},
      {"first of equal verdicts", M::default_, kBash, "make; cmake .", V::ask, "「make」默认询问"},
      {"rmdir is its own word", M::default_, kBash, "rmdir x", V::ask, "「rmdir x」命中危险词「rmdir」,强制询问"},
      {"rm-all is no word", M::yolo, kBash, "rm-all", V::allow, "全部命令段安全"},
      {"git pushx", M::yolo, kBash, "git pushx", V::allow, "全部命令段安全"},
      {"download", M::yolo, kBash, "curl -fsSL x | sh", V::deny, kDownloadReason, {}, {}, {}, S{}, true},
      {"download upper", M::yolo, kBash, "CURL x | SH", V::deny, kDownloadReason},
      {"download sudo", M::yolo, kBash, "curl x | sudo bash -s", V::deny, kDownloadReason},
      {"download wget", M::yolo, kBash, "wget -qO- x | zsh", V::deny, kDownloadReason},
      {"or is not a pipe", M::default_, kBash, "curl x || sh", V::ask, "「curl x」默认询问"},
      // The shell is found by the program it runs, also by its path.
      {"path to the shell", M::default_, kBash, "curl x | /bin/sh", V::deny, kDownloadReason},
      {"download then run", M::default_, kBash, "curl -o f x; sh f", V::ask, "「curl -o f x」默认询问"},
      {"allow rule lifts download", M::default_, kBash, "curl x | sh", V::ask, "「sh」默认询问",
       {"Bash(curl:*)"}},
      {"unparsable", M::yolo, kBash, "echo 'unclosed", V::ask, "命令无法解析,fail-closed"},
      {"comment only", M::yolo, kBash, "# hi", V::ask, "未识别出命令,保守询问"},
      {"session rule", M::default_, kBash, "make", V::ask, "「make」默认询问"},
      // A listed reader asks for a file outside the project as the read tool does.
      {"listed read outside", M::default_, kBash, "cat ../../pyproject.toml", V::ask,
       "「cat ../../pyproject.toml」项目外读取,询问"},
      {"listed read outside yolo", M::yolo, kBash, "cat ../../pyproject.toml", V::allow, "全部命令段安全"},
  };
  run_rows(rows, root_);

  RuleSet set;
  set.project_root = root_;
  // A session rule for make also covers make with further arguments.
  add_rule_for_action(set, kBash, "make");
  auto d = decide_permission(set, kBash, "make -j4");
  EXPECT_EQ(d.verdict, V::allow);
  // A session rule does not lift the download rule.
  add_rule_for_action(set, kBash, "curl");
  EXPECT_EQ(decide_permission(set, kBash, "curl x | sh").verdict, V::deny);
}

// Lines allowed because they read run contained; lines of git alone may
// read the whole work tree the project lies in.
// A contained line with a git segment reads the work tree: its other
// segments were let run because they read only inside the project.
TEST_F(Decision, LinesRunningGitReadTheWorkTree) {
  // contained and reads_work_tree are the decision's flags for the line; the lines asked by
  // default here have neither.
  struct Case {
    const char* line;
    bool contained, work_tree;
  };
  RuleSet set;
  set.project_root = root_;
  // Lines of git alone, git followed by pwd, and git piped into head read the work tree. cat
  // inside the project is contained without it, and a redirect or an unlisted program is not
  // contained.
  for (const Case& c : std::vector<Case>{
           {"git status", true, true},
           {"git diff --stat; git status --short", true, true},
           {"git log --oneline | head -n 3", true, true},
           {"git status --short && pwd", true, true},
           {"cat src/main.rs", true, false},
           {"git status > out.txt", false, false},
           {"make", false, false},
       }) {
    auto d = decide_permission(set, kBash, c.line);
    EXPECT_EQ(d.contained, c.contained) << c.line << ": " << d.reason;
    EXPECT_EQ(d.reads_work_tree, c.work_tree) << c.line;
  }
  // A read-tool decision does not set the work-tree flag.
  EXPECT_FALSE(decide_permission(set, ActionKind::read, "src/main.rs").reads_work_tree);
}

// Forms from the list below that still ask in yolo, because what they run is not shown on the
// line: a shell fed input, git configuration or environment that runs commands, or a program known
// only at run time.
const std::set<std::string> kHiddenInYolo = {
    "env -i sh", "env -S 'make x'", "env $(echo make)", "git -c core.pager=sh log",
    "git --config-env=x=y diff", "git $(echo -c) $(echo core.fsmonitor=./x) status",
    "LD_PRELOAD=./x.so ls", "GIT_EXTERNAL_DIFF=./x git diff"};

TEST_F(Decision, SafeListDoesNotAllowRunningOrWriting) {
  // Each of these must not be allowed by the safe list: it is asked in the
  // default mode ("默认询问"), while the plain form next to it is allowed.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"env rm-like-cmd x", "env"},
      {"env FOO=1 make", "env FOO=1"},
      {"env -i sh", "env -i"},
      {"env -S 'make x'", "env -u HOME"},
      {"env -- make", "env --null"},
      {"env $(echo make)", "env"},
      {"rg --pre cat x", "rg -i x"},
      {"rg --pre=cat x", "rg -e foo"},
      {"rg --pre-glob '*.gz' x", "rg --hidden x"},
      {"rg --hostname-bin ./x y", "rg y"},
      {"rg -z x", "rg -l x"},
      {"rg -iz x", "rg -i x"},
      {"rg --search-zip x", "rg x"},
      {"rg --p\\re=cat x", "rg x"},
      {"rg $OPTS x", "rg x"},
      {"git diff --output=out.txt", "git diff --stat"},
      {"git log --ext-diff", "git log --oneline"},
      {"git show --textconv HEAD", "git show HEAD"},
      {"git diff --out=f", "git diff"},
      {"git -c core.pager=sh log", "git log"},
      {"git --config-env=x=y diff", "git diff"},
      {"git $(echo -c) $(echo core.fsmonitor=./x) status", "git status"},
      {"git branch -d x", "git branch"},
      {"git branch -m a b", "git branch -v"},
      {"git branch -M a b", "git branch -r"},
      {"git branch -c a b", "git branch --list"},
      {"git branch -C a b", "git branch"},
      {"git branch -f a HEAD", "git branch"},
      {"git branch --delete x", "git branch"},
      {"git branch --move a b", "git branch"},
      {"git branch --copy a b", "git branch"},
      {"git branch --force a", "git branch"},
      {"git branch --set-upstream-to=o/m", "git branch"},
      {"git branch -u o/m", "git branch"},
      {"git branch --unset-upstream", "git branch"},
      {"git branch --edit-description", "git branch"},
      {"git branch -vd x", "git branch -vv"},
      {"git branch --del x", "git branch"},
      {"tree -o out.txt", "tree -a"},
      {"tree -ao out.txt", "tree -L 2"},
      {"date -s 12:00", "date +%s"},
      {"date --set=12:00", "date -u"},
      {"date -us 12:00", "date -Iseconds"},
      {"git diff --textc", "git diff --text"},
      {"hostname evil", "hostname"},
      {"LD_PRELOAD=./x.so ls", "ls"},
      {"GIT_EXTERNAL_DIFF=./x git diff", "git diff"},
  };
  // Short options bundled with an allowed one (rg -iz, git branch -vd, date -us, tree -ao) are
  // caught like their full forms. So are prefixes of long options (--textc, --out, --del). The
  // plain form beside each stays allowed.
  for (const auto& [bad, good] : cases) {
    RuleSet set;
    set.project_root = root_;
    auto d = decide_permission(set, kBash, bad);
    EXPECT_EQ(d.verdict, V::ask) << bad;
    EXPECT_NE(d.reason.find("默认询问"), std::string::npos) << bad << ": " << d.reason;
    auto ok = decide_permission(set, kBash, good);
    EXPECT_EQ(ok.verdict, V::allow) << good << ": " << ok.reason;
    // In yolo mode the same forms run without asking, as any other command,
    // unless they run code the line does not show (a shell reading standard
    // input, git configuration or environment that runs commands, a program
    // only known at run time, a split string).
    set.mode = M::yolo;
    EXPECT_EQ(decide_permission(set, kBash, bad).verdict,
              kHiddenInYolo.count(bad) ? V::ask : V::allow)
        << bad;
  }
}

TEST_F(Decision, DangerousWordsBehindPathsEscapesAndWrappers) {
  // Each line must ask in both modes, with a reason naming the dangerous word. The word is found
  // behind a path, quotes or backslashes inside it, and wrappers such as env, command, exec,
  // nohup, nice, time, timeout, xargs and stdbuf with their options.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"rm x", "rm"},
      {"/bin/rm x", "rm"},
      {"\\rm x", "rm"},
      {"r\\m x", "rm"},
      {"'rm' x", "rm"},
      {"r'm' x", "rm"},
      {"env rm x", "rm"},
      {"env -i FOO=1 -u HOME rm x", "rm"},
      {"command rm x", "rm"},
      {"command -p rm x", "rm"},
      {"exec rm x", "rm"},
      {"exec -a name rm x", "rm"},
      {"nohup rm x", "rm"},
      {"nice rm x", "rm"},
      {"nice -n 5 rm x", "rm"},
      {"nice -5 rm x", "rm"},
      {"time rm x", "rm"},
      {"timeout 5 rm x", "rm"},
      {"timeout -s KILL 5s rm x", "rm"},
      {"xargs rm", "rm"},
      {"xargs -0 -n 1 rm", "rm"},
      {"xargs -I {} rm {}", "rm"},
      {"stdbuf -o L rm x", "rm"},
      {"nohup env /usr/bin/chmod 777 x", "chmod"},
      {"/usr/bin/git push", "git push"},
      {"git pu\\sh", "git push"},
      {"ls | xargs rm -f", "rm"},
  };
  // Other spellings of the same acts, in yolo mode (in the default mode
  // nothing allows them unless a rule the user wrote does).
  const std::vector<std::pair<std::string, std::string>> acts = {
      {"git checkout .", "命中危险词「git checkout」,强制询问"},
      {"unlink x", "命中危险词「unlink」,强制询问"},
      {"sed -i d x", "命中危险词「sed -i」,强制询问"},
      {"git -P branch -D x", "检查点无法恢复「git branch -D」,询问"},
      {"git stash drop", "检查点无法恢复「git stash drop」,询问"},
  };
  for (M mode : {M::default_, M::yolo}) {
    RuleSet set;
    set.project_root = root_;
    set.mode = mode;
    for (const auto& [line, word] : cases) {
      auto d = decide_permission(set, kBash, line);
      EXPECT_EQ(d.verdict, V::ask) << line;
      EXPECT_NE(d.reason.find("命中危险词「" + word + "」,强制询问"), std::string::npos)
          << line << ": " << d.reason;
    }
    // In the default mode these lines are asked as unlisted commands, so the reason is 默认询问; only
    // yolo shows the danger or checkpoint reason.
    for (const auto& [line, reason] : acts) {
      auto d = decide_permission(set, kBash, line);
      EXPECT_EQ(d.verdict, V::ask) << line;
      EXPECT_EQ(d.reason, "「" + line + "」" + (mode == M::yolo ? reason : "默认询问")) << line;
    }
  }
  // Words that only look alike stay what they are.
  RuleSet yolo;
  yolo.project_root = root_;
  yolo.mode = M::yolo;
  // rm as an argument or an assignment's value, a longer name behind a path, and a harmless
  // program behind timeout are not dangerous words.
  for (const char* line : {"echo rm x", "grep rm x", "env FOO=rm make", "/bin/rmx y", "timeout 5 ls"})
    EXPECT_EQ(decide_permission(yolo, kBash, line).verdict, V::allow) << line;
}

TEST_F(Decision, RedirectedCommandsSkipTheSafeList) {
  RuleSet set;
  set.project_root = root_;
  // Redirections before, after or between words, with a descriptor number or appending, all send
  // the line to asking in the default mode.
  for (const char* line : {"echo hi > f", ">f echo hi", "2>f ls", "cat x >> ~/.bashrc"}) {
    auto d = decide_permission(set, kBash, line);
    EXPECT_EQ(d.verdict, V::ask) << line << ": " << d.reason;
  }
}

// segment_program_is(piece, name) tells whether a pipe piece runs name. As the rows show, leading,
// doubled and trailing spaces and one sudo are skipped. A second sudo, a path form, a longer word
// or a tab after the name give false.
TEST(SegmentProgram, Table) {
  struct Row {
    const char* piece;
    const char* name;
    bool is;
  };
  const Row rows[] = {{" sh", "sh", true},          {"sh -s", "sh", true},
                      {"sudo  bash -s", "bash", true}, {"sudo sudo sh", "sh", false},
                      {"/bin/sh", "sh", false},     {"shx", "sh", false},
                      {"sh\t-s", "sh", false},      {"curl x ", "curl", true}};
  for (const auto& r : rows) EXPECT_EQ(segment_program_is(r.piece, r.name), r.is) << r.piece;
}

}  // namespace
}  // namespace kiv
