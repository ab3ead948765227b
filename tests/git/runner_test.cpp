#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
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
      {"part of a byte-order mark",
       [](const fs::path& g, const std::string& filter) {
         test::write_file(g / "extra.cfg", "\xEF\xBB" + filter);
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

// A test's repository: `root` with one commit, made by the real git.
void commit_repository(const fs::path& root) {
  fs::create_directories(root);
  test::sh("git init -q -b main . && echo a > a.txt && git add -A && "
           "git -c user.name=t -c user.email=t@example.invalid commit -q -m init",
           root);
}

// A git on PATH that leaves a mark each time it starts, then runs the real
// one; returns its folder.
fs::path marking_git(const fs::path& base, const fs::path& mark) {
  const fs::path bin = base / "marking-bin";
  const std::string real_git = test::sh("command -v git");
  test::write_file(bin / "git", "#!/bin/sh\necho x >> '" + mark.string() + "'\nexec " +
                                    real_git.substr(0, real_git.find('\n')) + " \"$@\"\n");
  ::chmod((bin / "git").c_str(), 0755);
  return bin;
}

// A file git reads as it starts (".git", "commondir", "config", "HEAD")
// that is a FIFO or a link to /dev/zero: git would wait on it or read it
// without end. The lookup, now or deferred, refuses the repository from
// the layout reader's answer with a cause naming the file, git never
// starts, and no checkpoint is tried.
TEST(OwnGit, GitFilesGitWouldWaitOnAreRefusedBeforeGitStarts) {
  test::TempDir dir;
  const fs::path base = fs::canonical(dir.path());
  test::EnvGuard home("HOME", (base / "home").string()), nosys("GIT_CONFIG_NOSYSTEM", "1"),
      tmp("TMPDIR", (base / "tmp").string());
  for (const fs::path& p : {base / "home", base / "tmp"}) fs::create_directories(p);
  const fs::path started = base / "started";
  test::EnvGuard path("PATH", marking_git(base, started).string() + ":" + std::getenv("PATH"));
  struct Case {
    const char* file;  // beneath the project
    bool fifo;         // else a link to /dev/zero
  };
  int n = 0;
  for (const Case& c : {Case{".git/commondir", true}, Case{".git/commondir", false}, Case{".git/HEAD", true},
                        Case{".git/config", true}, Case{".git/config", false}, Case{".git", true},
                        Case{".git", false}}) {
    for (GitLookup lookup : {GitLookup::now, GitLookup::deferred}) {
      SCOPED_TRACE(std::string(c.file) + (c.fifo ? " FIFO" : " -> /dev/zero") +
                   (lookup == GitLookup::now ? ", looked up now" : ", deferred"));
      const fs::path root = base / ("r" + std::to_string(++n));
      commit_repository(root);
      const fs::path file = root / c.file;
      if (std::string(c.file) == ".git") fs::rename(file, base / ("g" + std::to_string(n)));
      else fs::remove(file);
      if (c.fifo) ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
      else fs::create_symlink("/dev/zero", file);
      fs::remove(started);

      const std::string cause = "仓库文件 " + file.string() + " 不是普通文件,拒绝读取";
      EXPECT_FALSE(git_toplevel(root, nullptr, lookup));
      settle_git_lookups();
      EXPECT_EQ(own_repository(root).refusal, cause);
      EXPECT_EQ(no_repository_cause(root), cause);
      CheckpointAttempt attempt = try_checkpoint(root, "t");
      EXPECT_FALSE(attempt.id);
      EXPECT_NE(attempt.cause.find(cause), std::string::npos) << attempt.cause;
      EXPECT_FALSE(fs::exists(started));
    }
  }
}

// git missing from PATH: the deferred lookup settles (its entry read after
// it was taken off the list once crashed the shell at its first prompt),
// and every cause names what failed, not the repository.
TEST(OwnGit, GitMissingIsToldAsThat) {
  test::TempDir dir;
  const fs::path base = fs::canonical(dir.path());
  const fs::path deferred = base / "deferred", now = base / "now";
  commit_repository(deferred);
  commit_repository(now);
  fs::create_directories(base / "empty");
  test::EnvGuard path("PATH", (base / "empty").string());
  ASSERT_EQ(git_toplevel(deferred, nullptr, GitLookup::deferred), std::optional<fs::path>(deferred));
  settle_git_lookups();
  const std::string missing = "无法执行 git: ";
  EXPECT_EQ(own_repository(deferred).refusal.rfind(missing, 0), 0u) << own_repository(deferred).refusal;
  EXPECT_EQ(try_checkpoint(deferred, "t").cause.rfind(missing, 0), 0u);

  EXPECT_FALSE(git_toplevel(now));
  EXPECT_EQ(no_repository_cause(now).rfind(missing, 0), 0u) << no_repository_cause(now);
}

// With every descriptor taken, the layout reader and kiv's own git say
// that this is what failed (run in a child whose descriptor limit is low).
TEST(OwnGit, RunningOutOfDescriptorsIsToldAsThat) {
  test::TempDir dir;
  const fs::path base = fs::canonical(dir.path());
  const fs::path root = base / "repo", said = base / "said";
  commit_repository(root);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    rlimit low{128, 128};
    ::setrlimit(RLIMIT_NOFILE, &low);
    auto take_all = [] {
      std::vector<int> fds;
      for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fds.push_back(fd);
      return fds;
    };
    auto give_back = [](const std::vector<int>& fds) {
      for (int fd : fds) ::close(fd);
    };
    // The sanitizer checks each object's type once and keeps the answer;
    // the first check needs a pipe, which no descriptor would be left for.
    // The same steps once with descriptors to spare, and an error, make
    // those checks first.
    try {
      OwnGit warm(own_repository(root), {});
      warm.run({"status"});
      throw Error("warm");
    } catch (const Error& e) {
      (void)e.full_text();
    }
    std::string lines;
    std::vector<int> taken = take_all();
    lines += own_repository(root).refusal + "\n";
    give_back(taken);
    try {
      OwnGit git(own_repository(root), {});
      taken = take_all();
      try {
        git.run({"status"});
        lines += "ran\n";
      } catch (const Error& e) {
        lines += own_git_failure_text(e.full_text()) + "\n";
      }
      give_back(taken);
    } catch (const Error& e) {
      lines += "not prepared: " + e.full_text() + "\n";
    }
    test::write_file(said, lines);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::string text = test::read_file(said);
  const std::string first = text.substr(0, text.find('\n')), second = text.substr(text.find('\n') + 1);
  // The lookup names the first file it reads again: HEAD, or the
  // configuration when the layout was kept from the call before; when all
  // was kept (the repository older than a clock tick), it reads none and
  // finds the repository.
  EXPECT_TRUE(first.empty() ||
              first == "无法读取仓库文件 " + (root / ".git/HEAD").string() + ":Too many open files (os error 24)" ||
              first == "无法读取仓库文件 " + (root / ".git/config").string() + ":Too many open files (os error 24)")
      << first;
  EXPECT_EQ(second, "无法执行 git: Too many open files (os error 24)\n");
}

// The user's own git-lfs filter (the one `git lfs install` writes), which
// git finds through PATH, with a folder of the repository on PATH: a
// relative piece (".", "bin") or a folder of the work tree (".venv/bin" of
// an activated virtualenv, the repository's top above a project in one of
// its folders). Each holds a git-lfs of the repository's that leaves marks
// wherever it can: kiv's own git (snapshot, diff, status, restore) never
// runs it, contained or not, and its children's PATH holds no such folder.
TEST(OwnGit, ProgramsOfTheRepositoryOnPathNeverRun) {
  test::TempDir dir;
  const fs::path base = fs::canonical(dir.path());
  const fs::path root = base / "repo", out = base / "out";
  test::EnvGuard home("HOME", (base / "home").string()), nosys("GIT_CONFIG_NOSYSTEM", "1"),
      global("GIT_CONFIG_GLOBAL", std::nullopt), xdg("XDG_CONFIG_HOME", std::nullopt),
      tmp("TMPDIR", (base / "tmp").string());
  for (const fs::path& p : {base / "home", base / "tmp", out}) fs::create_directories(p);
  commit_repository(root);
  test::write_file(root / ".gitattributes", "*.bin filter=lfs\n");
  test::write_file(root / "data.bin", "data\n");
  test::sh("git -c filter.lfs.clean= -c filter.lfs.process= add -A && "
           "git -c user.name=t -c user.email=t@example.invalid commit -q -m data",
           root);
  fs::create_directories(root / ".git/lfs");
  test::write_file(base / "home/.gitconfig", "[filter \"lfs\"]\n"
                                             "\tclean = git-lfs clean -- %f\n"
                                             "\tsmudge = git-lfs smudge -- %f\n"
                                             "\tprocess = git-lfs filter-process\n"
                                             "\trequired = true\n");
  const std::vector<fs::path> marks = {out / "lfs", root / ".git/objects/planted-lfs", root / ".git/lfs/planted-lfs",
                                       root / "planted-lfs"};
  std::string body = "#!/bin/sh\n";
  for (const fs::path& m : marks) body += "echo ran >> '" + m.string() + "' 2>/dev/null\n";
  body += "exit 1\n";
  for (const fs::path& folder : {root, root / "bin", root / ".venv/bin"}) {
    test::write_file(folder / "git-lfs", body);
    ::chmod((folder / "git-lfs").c_str(), 0755);
  }

  struct Reset {
    ~Reset() { sandbox::override_in_force(std::nullopt); }
  } reset;
  const std::string system_path = std::getenv("PATH");
  for (const std::string& first : {std::string("."), std::string("bin"), (root / "bin").string(),
                                   (root / ".venv/bin").string(), root.string()}) {
    for (bool contained : {true, false}) {
      SCOPED_TRACE("PATH " + first + (contained ? ", contained" : ", not contained"));
      sandbox::override_in_force(contained ? std::nullopt : std::optional<bool>(false));
      test::EnvGuard path("PATH", first + ":" + system_path);
      test::write_file(root / "data.bin", "changed " + first + "\n");

      std::optional<std::string> id = create_checkpoint(root, "t");
      OwnGit git(own_repository(root), {});
      GitChild diff = git.start({"diff", "--stat", "HEAD"});
      git.outcome(diff);
      GitChild status = git.start({"status", "--porcelain"});
      git.outcome(status);
      try {
        if (id) restore_checkpoint(root, *id);
      } catch (const Error&) {
        // The user's git-lfs may be missing or refuse; only what runs counts.
      }
      // What git's children are given to look programs up in (git puts
      // its own folder first).
      const std::string seen = git.run({"-c", "alias.kivpath=!printf %s \"$PATH\"", "kivpath"});
      for (std::string_view rest = seen; !rest.empty();) {
        std::string piece(rest.substr(0, rest.find(':')));
        rest = rest.find(':') == std::string_view::npos ? std::string_view{} : rest.substr(rest.find(':') + 1);
        EXPECT_TRUE(fs::path(piece).is_absolute()) << seen;
        EXPECT_NE(piece.rfind(root.string(), 0), 0u) << seen;
      }
      for (const fs::path& m : marks) EXPECT_FALSE(fs::exists(m)) << m;
    }
  }
}

}  // namespace
}  // namespace kiv
