// Which git folders belong to a work tree: git's own layouts link back and
// are this repository's; a ".git" file or "commondir" naming some other
// repository is not, and neither is a work tree whose top is HOME.
#include "base/git_layout.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;

// Turns a standing into text so that failed comparisons print names. "?" covers any value outside
// the four named ones.
const char* standing_name(GitStanding s) {
  switch (s) {
    case GitStanding::none: return "none";
    case GitStanding::own: return "own";
    case GitStanding::foreign: return "foreign";
    case GitStanding::home: return "home";
  }
  return "?";
}

class GitLayoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Expected paths are built from base_, so base_ is resolved first. Otherwise a temporary path
    // reached through a link would not equal the resolved paths the layout reports.
    base_ = fs::canonical(tmp_.path());
    home_ = base_ / "home";
    fs::create_directories(home_);
    // HOME points into the temporary tree, so the home standing can be produced there.
    env_.emplace_back(std::make_unique<test::EnvGuard>("HOME", home_.string()));
    // Clears the variables that could make git, or the code under test, use another repository,
    // work tree or configuration than the one laid out.
    for (const char* name : {"XDG_CONFIG_HOME", "GIT_CONFIG_GLOBAL", "GIT_DIR", "GIT_WORK_TREE", "GIT_COMMON_DIR"})
      env_.emplace_back(std::make_unique<test::EnvGuard>(name, std::nullopt));
    // Keeps the system-wide git configuration out.
    env_.emplace_back(std::make_unique<test::EnvGuard>("GIT_CONFIG_NOSYSTEM", "1"));
  }

  // A repository with one commit at `dir`.
  void repo(const fs::path& dir) {
    test::write_file(dir / "README.md", "hi\n");
    // The branch is fixed as main, so HEAD reads "ref: refs/heads/main\n" in the refusal test.
    git("init -q -b main", dir);
    git("add -A", dir);
    git("commit -q -m one", dir);
  }
  void git(const std::string& args, const fs::path& dir) {
    // A fixed identity and no signing let commits succeed anywhere; protocol.file.allow=always
    // lets submodule add clone from a local path.
    test::sh("git -c user.name=t -c user.email=t@example.invalid -c commit.gpgsign=false "
             "-c protocol.file.allow=always " + args,
             dir);
  }

  // Members are destroyed in reverse order, so the environment is restored before the temporary
  // folder goes.
  test::TempDir tmp_;
  fs::path base_, home_;
  std::vector<std::unique_ptr<test::EnvGuard>> env_;
};

// Each case builds its own layout under base_ and names the expected standing, work tree and
// granted folders. Only git folders that git's own layouts tie back to the project are granted;
// every foreign case grants none.
TEST_F(GitLayoutTest, GrantsOnlyGitFoldersThatLinkBack) {
  struct Case {
    const char* name;
    // Builds the layout and returns the project's root.
    std::function<fs::path()> make;
    GitStanding standing;
    // An empty work tree means no repository, compared against an empty path.
    fs::path work_tree;                 // relative to base_, when in a repository
    std::vector<std::string> folders;  // relative to base_
  };
  const fs::path b = base_;
  std::vector<Case> cases = {
      {"plain repository",
       [&] {
         repo(b / "plain");
         return b / "plain";
       },
       GitStanding::own, "plain", {"plain/.git"}},
      {"folder of a repository",
       [&] {
         repo(b / "outer");
         fs::create_directories(b / "outer/src/deep");
         return b / "outer/src/deep";
       },
       GitStanding::own, "outer", {"outer/.git"}},
      {"linked worktree",
       [&] {
         repo(b / "main");
         git("worktree add -q " + (b / "wt").string() + " -b side", b / "main");
         return b / "wt";
       },
       GitStanding::own, "wt", {"main/.git/worktrees/wt", "main/.git"}},
      {"folder of a linked worktree",
       [&] {
         repo(b / "main2");
         git("worktree add -q " + (b / "wt2").string() + " -b side", b / "main2");
         fs::create_directories(b / "wt2/sub");
         return b / "wt2/sub";
       },
       GitStanding::own, "wt2", {"main2/.git/worktrees/wt2", "main2/.git"}},
      {"submodule",
       [&] {
         repo(b / "lib");
         repo(b / "super");
         git("submodule add -q " + (b / "lib").string() + " deps/lib", b / "super");
         return b / "super/deps/lib";
       },
       GitStanding::own, "super/deps/lib", {"super/.git/modules/deps/lib"}},
      {".git file naming an unrelated repository",
       [&] {
         repo(b / "other");
         // An absolute gitdir pointing at another repository's .git, which has no record of this
         // folder.
         test::write_file(b / "shipped/.git", "gitdir: " + (b / "other/.git").string() + "\n");
         return b / "shipped";
       },
       GitStanding::foreign, "shipped", {}},
      {"relative .git file naming an unrelated repository",
       [&] {
         repo(b / "other2");
         test::write_file(b / "shipped2/.git", "gitdir: ../other2/.git\n");
         return b / "shipped2";
       },
       GitStanding::foreign, "shipped2", {}},
      {"commondir naming an unrelated repository",
       [&] {
         repo(b / "other3");
         repo(b / "cd");
         test::write_file(b / "cd/.git/commondir", (b / "other3/.git").string() + "\n");
         return b / "cd";
       },
       GitStanding::foreign, "cd", {}},
      {"copy of a linked worktree's .git file",
       [&] {
         repo(b / "main4");
         git("worktree add -q " + (b / "wt4").string() + " -b side", b / "main4");
         fs::create_directories(b / "copy");
         // The copied file names wt4's folder under worktrees/, whose back link names wt4, not
         // copy.
         fs::copy_file(b / "wt4/.git", b / "copy/.git");
         return b / "copy";
       },
       GitStanding::foreign, "copy", {}},
      {"gitdir file made to name the project, outside worktrees/",
       [&] {
         repo(b / "other5");
         // The forged gitdir and commondir pair sits outside worktrees/, so it does not count as a
         // linked worktree even though it names p5.
         test::write_file(b / "other5/.git/gitdir", (b / "p5/.git").string() + "\n");
         test::write_file(b / "other5/.git/commondir", ".\n");
         test::write_file(b / "p5/.git", "gitdir: " + (b / "other5/.git").string() + "\n");
         return b / "p5";
       },
       GitStanding::foreign, "p5", {}},
      {"submodule folder named from outside its superproject",
       [&] {
         repo(b / "lib6");
         repo(b / "super6");
         git("submodule add -q " + (b / "lib6").string() + " lib6", b / "super6");
         test::write_file(b / "p6/.git", "gitdir: " + (b / "super6/.git/modules/lib6").string() + "\n");
         return b / "p6";
       },
       GitStanding::foreign, "p6", {}},
      {".git file naming a folder without a repository",
       [&] {
         // A folder with no repository in it is not granted, whatever it holds.
         test::write_file(home_ / ".ssh/id_rsa", "BAIT\n");
         test::write_file(b / "p7/.git", "gitdir: " + (home_ / ".ssh").string() + "\n");
         return b / "p7";
       },
       GitStanding::foreign, "p7", {}},
      {"core.worktree on the section line naming another folder",
       [&] {
         repo(b / "cw1");
         fs::create_directories(b / "elsewhere1");
         // core.worktree is given on the section line, relative to the git folder:
         // cw1/.git/../../elsewhere1 is b/elsewhere1.
         test::write_file(b / "cw1/.git/config",
                          test::read_file(b / "cw1/.git/config") + "[core] worktree = ../../elsewhere1\n");
         return b / "cw1";
       },
       GitStanding::foreign, "cw1", {}},
      {"core.worktree quoted, with a comment, naming another folder",
       [&] {
         repo(b / "cw2");
         fs::create_directories(b / "else where2");
         // The section and key are written in different case, the value is quoted and contains a
         // space, and a comment follows it; all must still be read as core.worktree.
         test::write_file(b / "cw2/.git/config", test::read_file(b / "cw2/.git/config") + "[CORE]\n\tWorkTree = \"" +
                                                     (b / "else where2").string() + "\" ; ours\n");
         return b / "cw2";
       },
       GitStanding::foreign, "cw2", {}},
      {"core.worktree naming the top itself",
       [&] {
         repo(b / "cw3");
         // ".." relative to cw3/.git is cw3 itself, so the repository stays its own.
         git("config core.worktree ..", b / "cw3");
         return b / "cw3";
       },
       GitStanding::own, "cw3", {"cw3/.git"}},
      {"core.worktree of the per-worktree file, read under extensions.worktreeConfig",
       [&] {
         repo(b / "cw4");
         fs::create_directories(b / "elsewhere4");
         // With extensions.worktreeConfig set, config.worktree is read, and its core.worktree
         // points elsewhere.
         git("config extensions.worktreeConfig true", b / "cw4");
         test::write_file(b / "cw4/.git/config.worktree", "[core]\n\tworktree = " + (b / "elsewhere4").string() + "\n");
         return b / "cw4";
       },
       GitStanding::foreign, "cw4", {}},
      {"a per-worktree file git does not read without the extension",
       [&] {
         repo(b / "cw5");
         fs::create_directories(b / "elsewhere5");
         // Without the extension, the same file is ignored and the repository stays its own.
         test::write_file(b / "cw5/.git/config.worktree", "[core]\n\tworktree = " + (b / "elsewhere5").string() + "\n");
         return b / "cw5";
       },
       GitStanding::own, "cw5", {"cw5/.git"}},
      {"core.worktree in a linked worktree's own configuration",
       [&] {
         repo(b / "main6");
         git("worktree add -q " + (b / "wt6").string() + " -b side", b / "main6");
         fs::create_directories(b / "elsewhere6");
         git("config extensions.worktreeConfig true", b / "main6");
         test::write_file(b / "main6/.git/worktrees/wt6/config.worktree",
                          "[core]\n\tworktree = " + (b / "elsewhere6").string() + "\n");
         return b / "wt6";
       },
       GitStanding::foreign, "wt6", {}},
      {"object folder linked to another repository's",
       [&] {
         repo(b / "lo-other");
         repo(b / "lo");
         fs::remove_all(b / "lo/.git/objects");
         // A git folder whose objects resolve into another repository is refused, even though its
         // other files are its own.
         fs::create_directory_symlink(b / "lo-other/.git/objects", b / "lo/.git/objects");
         return b / "lo";
       },
       GitStanding::foreign, "lo", {}},
      {"refs folder linked to another repository's",
       [&] {
         repo(b / "lr-other");
         repo(b / "lr");
         fs::remove_all(b / "lr/.git/refs");
         fs::create_directory_symlink(b / "lr-other/.git/refs", b / "lr/.git/refs");
         return b / "lr";
       },
       GitStanding::foreign, "lr", {}},
      {"a link that stays inside the git folder",
       [&] {
         repo(b / "li");
         fs::rename(b / "li/.git/refs", b / "li/.git/refs-real");
         // A relative link resolving inside the same git folder does not make the repository
         // foreign.
         fs::create_directory_symlink("refs-real", b / "li/.git/refs");
         return b / "li";
       },
       GitStanding::own, "li", {"li/.git"}},
      {"repository at HOME",
       [&] {
         // A repository at HOME gives the home standing with HOME as the work tree and grants no
         // folders.
         repo(home_);
         fs::create_directories(home_ / "code/proj");
         return home_ / "code/proj";
       },
       GitStanding::home, "home", {}},
      {"not in a repository",
       [&] {
         fs::create_directories(b / "bare-folder");
         return b / "bare-folder";
       },
       GitStanding::none, "", {}},
  };
  // The temporary folder must not lie in a repository itself.
  if (find_git_layout(base_).standing != GitStanding::none) GTEST_SKIP() << "the temporary folder is in a repository";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case builds under its own name, so layouts made by earlier cases do not overlap.
    fs::path root = c.make();
    GitLayout layout = find_git_layout(root);
    // Standings are compared as names, so a failure prints readable values.
    EXPECT_STREQ(standing_name(layout.standing), standing_name(c.standing));
    EXPECT_EQ(layout.work_tree, c.work_tree.empty() ? fs::path() : base_ / c.work_tree);
    std::vector<fs::path> want;
    for (const auto& f : c.folders) want.push_back(base_ / f);
    EXPECT_EQ(layout.folders, want);
  }
}

TEST_F(GitLayoutTest, AParentOfHomeAsTopIsHomeToo) {
  // The top lies above HOME, which is set to users/me under it.
  fs::path top = base_ / "above";
  fs::create_directories(top);
  test::write_file(top / "README.md", "hi\n");
  git("init -q -b main", top);
  test::EnvGuard home("HOME", (top / "users/me").string());
  fs::create_directories(top / "users/me/proj");
  // A project inside HOME whose work tree top is a parent of HOME counts as home.
  EXPECT_EQ(find_git_layout(top / "users/me/proj").standing, GitStanding::home);
  // A repository of its own inside HOME is an ordinary one.
  git("init -q -b main", top / "users/me/proj");
  EXPECT_EQ(find_git_layout(top / "users/me/proj").standing, GitStanding::own);
}

// Waits until every entry made so far was last changed more than a second
// ago: only then is a layout kept from one lookup to the next.
void wait_until_settled() {
  struct timespec made {};
  ::clock_gettime(CLOCK_REALTIME, &made);
  // Polls every 50 ms until the seconds field reaches made+2. From made at 10.9 that is 12.0, and
  // from 10.0 it is 12.0 too, so at least one full second always passes.
  for (struct timespec now = made; now.tv_sec < made.tv_sec + 2; ::clock_gettime(CLOCK_REALTIME, &now))
    ::usleep(50'000);
}

// A layout kept from one lookup to the next is read again when anything it
// was read from changes, also within the same second as the previous read,
// and an edit that keeps the file's size.
TEST_F(GitLayoutTest, SeesChangesMadeBetweenTwoLookups) {
  const fs::path top = base_ / "kept";
  repo(top);
  fs::create_directories(top / "src");
  // Keeps the original configuration so it can be restored between steps.
  const std::string config = test::read_file(top / ".git/config");
  wait_until_settled();
  // The second lookup may answer from the kept layout, and every later change must still be seen.
  ASSERT_EQ(find_git_layout(top / "src").standing, GitStanding::own);
  ASSERT_EQ(find_git_layout(top / "src").standing, GitStanding::own);
  // core.worktree naming another folder, then the top itself, then the
  // other folder again: same size, written in place, one after the other.
  const std::string other = "/" + std::string(top.string().size() - 1, 'z');
  // Two rounds flip the answer four times in quick succession, within the same second.
  for (int round = 0; round < 2; ++round) {
    test::write_file(top / ".git/config", config + "[core]\n\tworktree = " + other + "\n");
    EXPECT_EQ(find_git_layout(top / "src").standing, GitStanding::foreign) << round;
    test::write_file(top / ".git/config", config + "[core]\n\tworktree = " + top.string() + "\n");
    EXPECT_EQ(find_git_layout(top / "src").standing, GitStanding::own) << round;
  }
  test::write_file(top / ".git/config", config);
  wait_until_settled();
  ASSERT_EQ(find_git_layout(top / "src").standing, GitStanding::own);
  // A repository of its own made below the top, and a ".git" file there.
  git("init -q -b main", top / "src");
  EXPECT_EQ(find_git_layout(top / "src").work_tree, top / "src");
  fs::remove_all(top / "src/.git");
  EXPECT_EQ(find_git_layout(top / "src").work_tree, top);
  wait_until_settled();
  ASSERT_EQ(find_git_layout(top / "src").work_tree, top);
  // A .git file in src makes src its own work tree even though it names a folder that does not
  // exist.
  test::write_file(top / "src/.git", "gitdir: " + (base_ / "elsewhere").string() + "\n");
  EXPECT_EQ(find_git_layout(top / "src").work_tree, top / "src");
  fs::remove(top / "src/.git");
  wait_until_settled();
  ASSERT_EQ(find_git_layout(top / "src").standing, GitStanding::own);
  // The git folder's objects replaced by a link out of it; HOME moved onto
  // the top.
  fs::rename(top / ".git/objects", top / "objects");
  fs::create_directory_symlink(top / "objects", top / ".git/objects");
  EXPECT_EQ(find_git_layout(top / "src").standing, GitStanding::foreign);
  fs::remove(top / ".git/objects");
  fs::rename(top / "objects", top / ".git/objects");
  wait_until_settled();
  ASSERT_EQ(find_git_layout(top / "src").standing, GitStanding::own);
  // HOME set to the top itself gives the home standing.
  test::EnvGuard home("HOME", top.string());
  EXPECT_EQ(find_git_layout(top / "src").standing, GitStanding::home);
}

// A file git reads as it starts in a repository (the ".git" file,
// "commondir", "config", "HEAD") that is a FIFO, a link to /dev/zero or
// larger than any such file: the layout is refused with a cause naming the
// file, read without blocking, and read_git_file says the same.
TEST_F(GitLayoutTest, RefusesGitFilesThatAreNoRegularFileOfBoundedSize) {
  enum class Kind { fifo, dev_zero, oversize };
  struct File {
    const char* name;
    std::string relative;  // beneath the project
    // 5000 bytes is past the bound for the small files; config may reach 1 MiB, so one byte more
    // is used for it.
    uint64_t oversize;     // a size past the reader's bound for it
  };
  const File files[] = {{".git file", ".git", 5000},
                        {"commondir", ".git/commondir", 5000},
                        {"config", ".git/config", (1u << 20) + 1},
                        {"HEAD", ".git/HEAD", 5000}};
  int n = 0;
  for (const File& f : files) {
    for (Kind kind : {Kind::fifo, Kind::dev_zero, Kind::oversize}) {
      const char* kind_name = kind == Kind::fifo ? "FIFO" : kind == Kind::dev_zero ? "/dev/zero link" : "oversize";
      SCOPED_TRACE(std::string(f.name) + ", " + kind_name);
      const fs::path proj = base_ / ("p" + std::to_string(++n));
      repo(proj);
      if (f.relative == ".git") {
        // The git folder moves beside the project; the file names it.
        fs::rename(proj / ".git", base_ / ("g" + std::to_string(n)));
      }
      const fs::path file = proj / f.relative;
      // The file git wrote is removed so the FIFO, link or padded file can take its place.
      fs::remove(file);
      switch (kind) {
        case Kind::fifo: ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); break;
        case Kind::dev_zero: fs::create_symlink("/dev/zero", file); break;
        case Kind::oversize: {
          // The oversize text starts as valid content and is padded with newlines, so only its
          // size can cause the refusal.
          std::string text = f.relative == ".git/config" ? "[core]\n" : "ref: refs/heads/main\n";
          if (f.relative == ".git") text = "gitdir: ../g" + std::to_string(n) + "\n";
          text.resize(f.oversize, '\n');
          test::write_file(file, text);
          break;
        }
      }
      // The cause is a fixed message that includes the file's path, with one wording for oversize
      // files and another for files that are not regular.
      const std::string cause = "仓库文件 " + file.string() +
                                (kind == Kind::oversize ? " 过大,拒绝读取" : " 不是普通文件,拒绝读取");
      // A FIFO here must not block the lookup; the layout must be refused with the cause.
      const GitLayout layout = find_git_layout(proj);
      EXPECT_EQ(layout.refusal, cause);
      // A refused layout reads as foreign, keeps the project as its work tree and grants no
      // folders.
      EXPECT_EQ(standing_name(layout.standing), std::string("foreign"));
      EXPECT_EQ(layout.work_tree, proj);
      EXPECT_TRUE(layout.folders.empty());
      // The bound is one byte below the oversize, e.g. 4999 for a 5000-byte HEAD, so read_git_file
      // refuses with the same cause and returns no text.
      const GitFileText read = read_git_file(file, f.oversize - 1);
      EXPECT_EQ(read.refusal, cause);
      EXPECT_FALSE(read.text);
    }
  }
  // The same repository with its files as git writes them is read.
  const fs::path plain = base_ / "plain";
  repo(plain);
  EXPECT_EQ(find_git_layout(plain).refusal, "");
  const GitFileText head = read_git_file(plain / ".git/HEAD", 4096);
  EXPECT_EQ(head.text, std::optional<std::string>("ref: refs/heads/main\n"));
  EXPECT_EQ(head.refusal, "");
  // A missing file gives no refusal.
  EXPECT_EQ(read_git_file(plain / ".git/missing", 4096).refusal, "");
}

}  // namespace
}  // namespace kiv
