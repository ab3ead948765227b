// A line kiv runs unasked answers as plain sh answers, or asks: common user
// set-ups of git (includes, ignore and attribute files, external diff and
// textconv drivers, an lfs-style filter, programs in HOME) and projects in
// folders of a repository or of a linked worktree, each with a modified
// file, run through the decision and the containment it chooses.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/process.h"
#include "sandbox/sandbox.h"
#include "support/plain_answer.h"
#include "support/test_support.h"
#include "tools/shell.h"
#include "trust/decision.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;

class ContainedAnswers : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test skips before it writes any file or changes any variable, so a kernel without
    // containment leaves nothing behind.
    if (!sandbox::in_force()) GTEST_SKIP() << "the kernel offers no containment here";
    // The path is resolved so that paths built from it, such as the includeIf gitdir pattern,
    // match the real path git sees for the repository.
    base_ = fs::canonical(tmp_.path());
    home_ = base_ / "home";
    project_ = base_ / "proj";
    test::write_file(home_ / ".ssh/id_rsa", "BAIT-SSH-KEY\n");
    // Each guard is held in env_, so it lives as long as the fixture does; clearing the XDG and
    // GIT_* variables makes git find its user configuration only in the fake HOME's .gitconfig and
    // find its repository from the working folder.
    env_.emplace_back(std::make_unique<test::EnvGuard>("HOME", home_.string()));
    for (const char* name : {"XDG_CONFIG_HOME", "GIT_CONFIG_GLOBAL", "GIT_DIR", "GIT_WORK_TREE", "TMPDIR"})
      env_.emplace_back(std::make_unique<test::EnvGuard>(name, std::nullopt));
    // Skipping the system configuration means only the case's ~/.gitconfig and the repository's
    // own config shape git's output, and LC_ALL=C fixes messages and sort order for both runs
    // being compared.
    env_.emplace_back(std::make_unique<test::EnvGuard>("GIT_CONFIG_NOSYSTEM", "1"));
    env_.emplace_back(std::make_unique<test::EnvGuard>("LC_ALL", "C"));
    const char* path = std::getenv("PATH");
    // The fake home's .cargo/bin and .local/bin come first, so the case programs rg and git-lfs
    // written there are found before installed ones; when PATH is unset the search falls back to
    // /usr/bin:/bin.
    env_.emplace_back(std::make_unique<test::EnvGuard>(
        "PATH", (home_ / ".cargo/bin").string() + ":" + (home_ / ".local/bin").string() + ":" +
                    (path ? path : "/usr/bin:/bin")));
    test::write_file(project_ / "README.md", "# demo\n");
    test::write_file(project_ / "notes.txt", "alpha\nbeta\n");
    test::write_file(project_ / "data.bin", "one\n");
    test::write_file(project_ / "a.dat", "big one\n");
    test::write_file(project_ / "src/main.c", "int main() { return 0; }\n");
    // The baseline commit holds five files; the writes after it leave notes.txt, data.bin and
    // main.c modified, plus an untracked debug.log.
    git("init -q -b main", project_);
    git("add -A", project_);
    git("commit -q -m one", project_);
    // The modified file every case reads.
    test::write_file(project_ / "notes.txt", "alpha\ngamma\n");
    test::write_file(project_ / "data.bin", "two\n");
    test::write_file(project_ / "src/main.c", "int main() { return 1; }\n");
    // debug.log is untracked; only the core.excludesFile case's *.log pattern hides it from
    // status.
    test::write_file(project_ / "debug.log", "noise\n");
  }

  // Identity and signing are passed with -c, so commits work without any user configuration.
  void git(const std::string& args, const fs::path& dir) {
    test::sh("git -c user.name=t -c user.email=t@example.invalid -c commit.gpgsign=false " + args, dir);
  }
  void program(const fs::path& path, const std::string& script) {
    test::write_file(path, "#!/bin/sh\n" + script);
    // Replacing the permissions with owner_all leaves exactly 0700, which makes the script
    // executable by its owner only.
    fs::permissions(path, fs::perms::owner_all);
  }

  // "asked", or whether the contained answer is plain sh's answer.
  std::string answer(const std::string& line, const fs::path& dir) { return test::answer_beside_plain(line, dir); }

  test::TempDir tmp_;
  fs::path base_, home_, project_;
  std::vector<std::unique_ptr<test::EnvGuard>> env_;
};

// Cases run in order and share the fixture: only ~/.gitconfig is removed after each one, so the
// files and programs a case writes stay in place for the cases after it.
TEST_F(ContainedAnswers, UserConfigurationsAnswerAsPlainGit) {
  struct Case {
    const char* name;
    std::function<void()> set_up;  // writes ~/.gitconfig and what it names
    std::vector<const char*> lines;
  };
  // This copy is what the set-up lambdas use to reach the fake home.
  const fs::path h = home_;
  std::vector<Case> cases = {
      {"include.path",
       [&] {
         test::write_file(h / ".gitconfig", "[include]\n\tpath = ~/.config/extra.cfg\n");
         test::write_file(h / ".config/extra.cfg", "[user]\n\tname = T\n[diff]\n\tnoprefix = true\n");
       },
       {"git status --short", "git diff", "git log --oneline"}},
      {"includeIf",
       [&] {
         // The trailing slash makes the gitdir condition match any repository under project_, and
         // the relative path work.cfg is resolved beside ~/.gitconfig.
         test::write_file(h / ".gitconfig", "[includeIf \"gitdir:" + project_.string() + "/\"]\n\tpath = work.cfg\n");
         test::write_file(h / "work.cfg", "[diff]\n\tmnemonicPrefix = true\n");
       },
       {"git status --short", "git diff"}},
      {"core.excludesFile",
       [&] {
         test::write_file(h / ".gitconfig", "[core]\n\texcludesFile = ~/.gitignore_global\n");
         test::write_file(h / ".gitignore_global", "*.log\n");
       },
       {"git status --short", "git status"}},
      {"core.attributesFile",
       [&] {
         test::write_file(h / ".gitconfig", "[core]\n\tattributesFile = ~/.gitattributes_global\n");
         test::write_file(h / ".gitattributes_global", "*.bin binary\n");
       },
       {"git status --short", "git diff"}},
      {"diff.external in HOME",
       [&] {
         // git passes the changed file's path as $1; mktemp needs a writable temporary folder
         // inside the contained run.
         program(h / "bin/mydiff", "t=$(mktemp) && echo \"external $1\" > \"$t\" && cat \"$t\" && rm -f \"$t\"\n");
         test::write_file(h / ".gitconfig", "[diff]\n\texternal = ~/bin/mydiff\n");
       },
       {"git diff", "git diff --stat"}},
      {"textconv",
       [&] {
         test::write_file(h / ".gitconfig",
                          "[core]\n\tattributesFile = ~/.gitattributes_global\n[diff \"upper\"]\n\ttextconv = tr a-z A-Z <\n");
         test::write_file(h / ".gitattributes_global", "*.txt diff=upper\n");
       },
       {"git diff", "git log -p --oneline"}},
      {"lfs-style filter writing under .git/lfs",
       [&] {
         // With clean set to "git-lfs clean -- %f", $1 is clean, $2 is -- and $3 is the file path,
         // e.g. a.dat; the script stores its stdin under the common git dir.
         program(h / ".local/bin/git-lfs",
                 "d=$(git rev-parse --git-common-dir)/lfs\ncat > \"$d/objects/last\"\nprintf 'pointer %s\\n' \"$3\"\n");
         // The script never creates the objects folder, so without this the redirection would
         // fail, and with required = true git would fail too.
         fs::create_directories(project_ / ".git/lfs/objects");
         test::write_file(h / ".gitconfig",
                          "[filter \"lfs\"]\n\tclean = git-lfs clean -- %f\n\trequired = true\n"
                          "[core]\n\tattributesFile = ~/.gitattributes_global\n");
         test::write_file(h / ".gitattributes_global", "*.dat filter=lfs\n");
         // Changing a.dat makes git run the clean filter on a modified file.
         test::write_file(project_ / "a.dat", "big two\n");
       },
       {"git status --short", "git diff --stat"}},
      {"rg in ~/.cargo/bin",
       [&] {
         program(h / ".cargo/bin/rg", "echo cargo-rg \"$@\"\n");
         // An empty config keeps the second line a mix of a program in HOME and a plain git read.
         test::write_file(h / ".gitconfig", "");
       },
       {"rg -n alpha", "rg -n alpha && git status --short"}},
      {"core.pager in HOME",
       [&] {
         program(h / "bin/mypager", "cat\n");
         test::write_file(h / ".gitconfig", "[core]\n\tpager = ~/bin/mypager\n");
       },
       {"git log --oneline", "git diff"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.set_up();
    // SCOPED_TRACE labels each failure with its case, and the streamed line names the command.
    for (const char* line : c.lines) EXPECT_EQ(answer(line, project_), "same") << line;
    fs::remove(h / ".gitconfig");
  }
  // The filter wrote into the repository's lfs folder, contained too.
  EXPECT_EQ(test::read_file(project_ / ".git/lfs/objects/last"), "big two\n");
}

// git-lfs sets the mode of each temporary object it writes under
// .git/lfs: kiv makes that change for the contained git.
TEST_F(ContainedAnswers, GitLfsAnswersAsPlainGit) {
  // program_on_path comes from the included headers; without git-lfs there is no real filter to
  // exercise.
  if (!program_on_path("git-lfs")) GTEST_SKIP() << "git-lfs is missing";
  // git lfs install --skip-repo writes its filter settings into the fake HOME's global config and
  // leaves the repository's hooks alone.
  test::sh("git lfs install --skip-repo >/dev/null", project_);
  test::write_file(project_ / ".gitattributes", "*.bin filter=lfs diff=lfs merge=lfs -text\n");
  test::write_file(project_ / "a.bin", "first a\n");
  test::write_file(project_ / "b.bin", "first b\n");
  git("add -A", project_);
  git("commit -q -m lfs", project_);
  // The lfs commit must have created .git/lfs, so each case runs against a real object store.
  ASSERT_TRUE(fs::is_directory(project_ / ".git/lfs"));
  struct Case {
    const char* name;
    std::function<void()> change;
  } cases[] = {
      {"edited", [&] { test::write_file(project_ / "a.bin", "second a\n"); }},
      {"new", [&] { test::write_file(project_ / "c.bin", "new c\n"); }},
      {"only touched",
       [&] {
         const fs::path b = project_ / "b.bin";
         // Pushing the mtime 5 seconds ahead changes stat data but not content, so git must read
         // the file again through the clean filter to find it unchanged.
         fs::last_write_time(b, fs::last_write_time(b) + std::chrono::seconds(5));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Changes accumulate: a.bin stays edited and c.bin stays present in later cases.
    c.change();
    for (const char* line : {"git status --short", "git diff", "git diff --stat HEAD"})
      EXPECT_EQ(answer(line, project_), "same") << line;
  }
}

TEST_F(ContainedAnswers, ProjectsInFoldersOfARepositoryAnswerAsPlainGit) {
  fs::create_directories(project_ / "src/inner");
  test::write_file(project_ / ".gitignore", "*.tmp\n");
  test::write_file(project_ / "src/inner/x.tmp", "alpha\n");
  test::write_file(project_ / "src/inner/y.txt", "alpha\n");
  // A linked worktree's .git is a file pointing into project_/.git/worktrees, so git in wt must
  // read a git dir outside its own folder; the branch side starts from the commit, which lacks
  // .gitignore and src/inner.
  git("worktree add -q " + (base_ / "wt").string() + " -b side", project_);
  fs::create_directories(base_ / "wt/src/inner");
  test::write_file(base_ / "wt/src/main.c", "changed\n");
  // Each project is a subfolder of a work tree, so git and rg must look upward to find the
  // repository and the .gitignore that hides x.tmp.
  for (const fs::path& dir : {project_ / "src", base_ / "wt/src"}) {
    SCOPED_TRACE(dir.string());
    for (const char* line : {"git status --short && pwd", "git status --short && ls", "git diff && cat main.c",
                             "rg -l alpha", "rg --files"})
      EXPECT_EQ(answer(line, dir), "same") << line;
  }
}

TEST_F(ContainedAnswers, ALinesTemporaryFolderIsPrivateAndLeftEmpty) {
  RuleSet rules;
  rules.project_root = project_.string();
  ShellResult r = run_shell_command(30, project_, "echo x > \"$TMPDIR/f\" && cat \"$TMPDIR/f\" && echo \"$TMPDIR\"",
                                    ShellInput::none, Containment::read_only);
  ASSERT_EQ(r.exit_code, 0) << r.text;
  // The output is "x\n" followed by the folder and a newline, e.g. "x\n/t/d\n": skipping past the
  // first newline and cutting at the next leaves "/t/d".
  std::string folder = r.text.substr(r.text.find('\n') + 1);
  folder = folder.substr(0, folder.find('\n'));
  EXPECT_EQ(r.text.substr(0, 2), "x\n");
  // The lines' folder of this run is left empty for the next line (it goes
  // when the run ends), and only the user may enter it.
  EXPECT_TRUE(fs::is_empty(folder)) << folder;
  // Masking with perms::all compares only the permission bits, which must equal 0700.
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all) << folder;
  // Nothing else is writable.
  EXPECT_NE(run_shell_command(30, project_, "echo x > " + (base_ / "out").string(), ShellInput::none,
                              Containment::read_only)
                .exit_code,
            0);
}

}  // namespace
}  // namespace kiv
