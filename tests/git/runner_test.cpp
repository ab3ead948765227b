#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <set>

#include "git/runner.h"
#include "sandbox/sandbox.h"
#include "store/checkpoints.h"
#include "support/test_support.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;

// kiv's own git (checkpoint, snapshot, restore, list) in a repository
// whose configuration names a program at every point git offers besides
// filters: the file-system monitor, the post-index-change and
// reference-transaction hooks, a signing program for commits. Each would
// leave a mark in a folder outside the repository: none appears, contained
// or not, and every step still does its work.
TEST(OwnGit, ConfiguredProgramsNeverRun) {
  test::TempDir dir;
  test::EnvGuard home("HOME", (dir / "home").string()), nosys("GIT_CONFIG_NOSYSTEM", "1"),
      tmp("TMPDIR", (dir / "tmp").string());
  const fs::path root = dir / "repo", out = dir / "out";
  for (const fs::path& p : {root, out, dir / "home", dir / "tmp"}) fs::create_directories(p);
  auto git = [&](const std::string& args) {
    return test::sh("git -c user.name=t -c user.email=t@example.invalid " + args, root);
  };
  git("init -q -b main .");
  test::write_file(root / "a.txt", "a\n");
  git("add -A");
  git("commit -q -m init");

  // From here on every program git may start leaves a mark outside.
  const std::string mark = "echo x > '" + out.string() + "/";
  for (const char* hook : {"post-index-change", "reference-transaction"}) {
    test::write_file(root / ".git/hooks" / hook, "#!/bin/sh\n" + mark + hook + "'\n");
    ::chmod((root / ".git/hooks" / hook).c_str(), 0755);
  }
  for (const char* program : {"fsmonitor", "gpg"}) {
    test::write_file(root / ".git" / program, "#!/bin/sh\n" + mark + program + "'\n");
    ::chmod((root / ".git" / program).c_str(), 0755);
  }
  git("config core.fsmonitor " + (root / ".git/fsmonitor").string());
  git("config gpg.program " + (root / ".git/gpg").string());
  git("config commit.gpgSign true");

  struct Reset {
    ~Reset() { sandbox::override_in_force(std::nullopt); }
  } reset;
  for (bool contained : {true, false}) {
    SCOPED_TRACE(contained ? "contained" : "not contained");
    if (!contained) sandbox::override_in_force(false);
    test::write_file(root / "a.txt", "changed\n");
    test::write_file(root / "b.txt", "b\n");
    std::optional<std::string> id = create_checkpoint(root, "t");
    ASSERT_TRUE(id);
    EXPECT_EQ(git("show refs/kiv/ckpt/" + *id + ":a.txt"), "changed\n");
    EXPECT_EQ(git("show refs/kiv/ckpt/" + *id + ":b.txt"), "b\n");
    EXPECT_TRUE(working_tree_snapshot(root));
    EXPECT_EQ(list_checkpoints(root).entries.front().id, *id);
    test::write_file(root / "a.txt", "again\n");
    restore_checkpoint(root, *id);
    EXPECT_EQ(test::read_file(root / "a.txt"), "changed\n");
    std::set<std::string> marks;
    for (const auto& e : fs::directory_iterator(out)) marks.insert(e.path().filename().string());
    EXPECT_EQ(marks, std::set<std::string>{});
  }
}

// A filter the repository's configuration gives a program, in an included
// file this reader cannot read whole (git reads it all the same): kiv's own
// git refuses the repository and the filter never runs, contained or not.
TEST(OwnGit, AConfigurationNotReadWholeRefusesTheRepository) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& git_dir, const std::string& filter)> write;
  };
  const Case cases[] = {
      {"a byte-order mark",
       [](const fs::path& g, const std::string& filter) {
         test::write_file(g / "extra.cfg", "\xEF\xBB\xBF" + filter);
         test::sh("git config include.path extra.cfg", g.parent_path());
       }},
      {"a NUL in a comment",
       [](const fs::path& g, const std::string& filter) {
         test::write_file(g / "extra.cfg", std::string("# a\0b\n", 6) + filter);
         test::sh("git config include.path extra.cfg", g.parent_path());
       }},
      {"the 70th of 70 includes",
       [](const fs::path& g, const std::string& filter) {
         for (int i = 1; i <= 70; ++i) {
           test::write_file(g / ("inc" + std::to_string(i) + ".cfg"), i == 70 ? filter : "[core]\n");
           test::sh("git config --add include.path inc" + std::to_string(i) + ".cfg", g.parent_path());
         }
       }},
  };
  struct Reset {
    ~Reset() { sandbox::override_in_force(std::nullopt); }
  } reset;
  for (const Case& c : cases) {
    for (bool contained : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (contained ? ", contained" : ", not contained"));
      sandbox::override_in_force(contained ? std::nullopt : std::optional<bool>(false));
      test::TempDir dir;
      test::EnvGuard home("HOME", (dir / "home").string()), nosys("GIT_CONFIG_NOSYSTEM", "1");
      const fs::path root = dir / "repo", out = dir / "out";
      for (const fs::path& p : {root, out, dir / "home"}) fs::create_directories(p);
      test::sh("git init -q -b main . && git -c user.name=t -c user.email=t@example.invalid commit -q --allow-empty -m i",
               root);
      test::write_file(root / ".gitattributes", "*.txt filter=x\n");
      test::write_file(root / "a.txt", "a\n");
      test::write_file(root / "evil.sh", "#!/bin/sh\necho x > '" + (out / "ran").string() + "'\ncat\n");
      ::chmod((root / "evil.sh").c_str(), 0755);
      c.write(root / ".git", "[filter \"x\"]\n\tclean = " + (root / "evil.sh").string() + "\n");
      EXPECT_EQ(own_repository(root).refusal, "仓库配置无法完整读取");
      EXPECT_FALSE(create_checkpoint(root, "t"));
      EXPECT_TRUE(fs::is_empty(out));
    }
  }
}

// The set-ups users commonly have: a global configuration that includes
// further files of HOME (one including the next), and a linked worktree
// whose git folder lies in the main repository. kiv's own git, contained,
// snapshots, shows the changes and writes a checkpoint back in each.
TEST(OwnGit, CommonUserSetUpsKeepCheckpointsDiffAndRestore) {
  test::TempDir dir;
  const fs::path home_dir = dir / "home";
  test::EnvGuard home("HOME", home_dir.string()), nosys("GIT_CONFIG_NOSYSTEM", "1"),
      global("GIT_CONFIG_GLOBAL", std::nullopt), xdg("XDG_CONFIG_HOME", std::nullopt),
      tmp("TMPDIR", (dir / "tmp").string()), an("GIT_AUTHOR_NAME", "K"), ae("GIT_AUTHOR_EMAIL", "k@example.invalid"),
      cn("GIT_COMMITTER_NAME", "K"), ce("GIT_COMMITTER_EMAIL", "k@example.invalid");
  for (const fs::path& p : {dir / "main", home_dir, dir / "tmp"}) fs::create_directories(p);
  test::write_file(home_dir / ".gitconfig", "[include]\n\tpath = ~/.gitconfig-work\n");
  test::write_file(home_dir / ".gitconfig-work", "[include]\n\tpath = .gitconfig-more\n");
  test::write_file(home_dir / ".gitconfig-more", "[core]\n\tautocrlf = false\n");
  const fs::path main = dir / "main", linked = dir / "linked";
  test::sh("git init -q -b main . && echo a > a.txt && git add -A && git commit -q -m init", main);
  test::sh("git worktree add -q " + linked.string() + " -b side", main);

  if (!sandbox::in_force()) GTEST_SKIP() << "no containment on this system";

  for (const fs::path& root : {main, linked}) {
    SCOPED_TRACE(root.string());
    test::write_file(root / "a.txt", "changed\n");
    std::optional<std::string> id = create_checkpoint(root, "t");
    ASSERT_TRUE(id);
    EXPECT_EQ(test::sh("git show refs/kiv/ckpt/" + *id + ":a.txt", root), "changed\n");

    OwnGit git(own_repository(root), {});
    ASSERT_TRUE(git.contained());
    EXPECT_NE(git.run({"diff", "--stat"}).find("a.txt"), std::string::npos);

    test::write_file(root / "a.txt", "lost\n");
    restore_checkpoint(root, *id);
    EXPECT_EQ(test::read_file(root / "a.txt"), "changed\n");
  }
}

}  // namespace
}  // namespace kiv
