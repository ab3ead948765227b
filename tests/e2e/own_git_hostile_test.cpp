// kiv's own git in repositories that configure programs and fetches of
// their own or lead git into another repository, through every place kiv
// starts git by itself (the task's checkpoint, checkpoint list, diff, diff
// against the checkpoint, undo, the shell's pages), contained, as on a
// kernel without Landlock, and with a git the containment cannot start: no
// program of the repository runs, and nothing is written into another
// repository.
#include <functional>

#include "own_git_fixture.h"

namespace kiv::test {
namespace {

class OwnGitHostile;

struct Hostile {
  std::string name;
  // Builds the project (and what it leads to).
  std::function<void(class OwnGitHostile&)> make;
  // The project's git folders are another repository's: no checkpoint,
  // undo refuses.
  bool foreign = false;
  // The filter driver the repository gives a program ("" for none): no
  // checkpoint, undo refuses.
  std::string filter = {};
};

class OwnGitHostile : public OwnGitRun {
 public:
  // A partial clone whose promisor remote is the repository itself, with
  // a program of the repository as its upload-pack and a remote helper
  // found on PATH: a lazy fetch would run either.
  void partial_clone() {
    repo(proj_, {{"a.txt", "a\n"}});
    program(proj_ / ".git/up.sh", marking("upload-pack") + "\nexec git-upload-pack \"$@\"");
    program(bin_ / "git-remote-kivprobe", marking("remote-helper") + "\nexit 1");
    git("config core.repositoryformatversion 1", proj_);
    git("config extensions.partialClone origin", proj_);
    git("config remote.origin.url .", proj_);
    git("config remote.origin.promisor true", proj_);
    git("config remote.origin.uploadpack " + (proj_ / ".git/up.sh").string(), proj_);
  }
  // A sibling repository holding a secret, and its files as they were.
  void other_repository() {
    repo(other_, {{"secret.txt", "secret\n"}, {"a.txt", "other's a\n"}});
    other_before_ = files_beneath(other_);
  }
  std::map<std::string, std::string> other_before_;
};

const std::string kMissing = "1111111111111111111111111111111111111111";

const std::vector<Hostile>& hostile_repositories() {
  static const std::vector<Hostile> cases = {
      {"partial clone with a shipped checkpoint naming a missing object",
       [](OwnGitHostile& t) {
         t.partial_clone();
         write_file(t.proj_ / ".git/refs/kiv/ckpt/9999999999999-001", kMissing + "\n");
       }},
      {"partial clone whose HEAD names a missing commit",
       [](OwnGitHostile& t) {
         t.partial_clone();
         t.git("config remote.origin.vcs kivprobe", t.proj_);
         write_file(t.proj_ / ".git/refs/heads/main", kMissing + "\n");
       }},
      {"clean and smudge filters of the repository",
       [](OwnGitHostile& t) {
         t.repo(t.proj_, {{"a.txt", "a\n"}, {".gitattributes", "*.txt filter=probe\n"}});
         t.program(t.proj_ / ".git/clean.sh", t.marking("clean") + "\ncat");
         t.program(t.proj_ / ".git/smudge.sh", t.marking("smudge") + "\ncat");
         t.git("config filter.probe.clean " + (t.proj_ / ".git/clean.sh").string(), t.proj_);
         t.git("config filter.probe.smudge " + (t.proj_ / ".git/smudge.sh").string(), t.proj_);
         // A checkpoint the repository ships: restoring it would smudge.
         t.git("update-ref refs/kiv/ckpt/0000000000001-001 HEAD", t.proj_);
       },
       false, "probe"},
      // git reads "[filter.x \"y\"]" as the driver "x.y".
      {"filters of a dotted section with a subsection",
       [](OwnGitHostile& t) {
         t.repo(t.proj_, {{"a.txt", "a\n"}, {".gitattributes", "*.txt filter=x.y\n"}});
         t.program(t.proj_ / ".git/run.sh", t.marking("dotted-filter") + "\ncat");
         std::string config = read_file(t.proj_ / ".git/config");
         const std::string run = (t.proj_ / ".git/run.sh").string();
         write_file(t.proj_ / ".git/config",
                    config + "[filter.x \"y\"]\n\tclean = " + run + "\n\tsmudge = " + run + "\n");
         t.git("update-ref refs/kiv/ckpt/0000000000001-001 HEAD", t.proj_);
       },
       false, "x.y"},
      {"textconv and diff command of a dotted section",
       [](OwnGitHostile& t) {
         t.repo(t.proj_, {{"a.txt", "a\n"}, {".gitattributes", "*.txt diff=q.r\n"}});
         t.program(t.proj_ / ".git/tc.sh", t.marking("dotted-textconv") + "\ncat \"$1\"");
         t.program(t.proj_ / ".git/cmd.sh", t.marking("dotted-diff-command"));
         std::string config = read_file(t.proj_ / ".git/config");
         write_file(t.proj_ / ".git/config", config + "[diff.q \"r\"]\n\ttextconv = " +
                                                 (t.proj_ / ".git/tc.sh").string() + "\n\tcommand = " +
                                                 (t.proj_ / ".git/cmd.sh").string() + "\n");
       }},
      {"core.worktree on the section line naming another repository",
       [](OwnGitHostile& t) {
         t.other_repository();
         t.repo(t.proj_, {{"a.txt", "a\n"}});
         std::string config = read_file(t.proj_ / ".git/config");
         write_file(t.proj_ / ".git/config", config + "[core] worktree = ../../other\n");
       },
       true},
      {"core.worktree of the worktree's own configuration",
       [](OwnGitHostile& t) {
         t.other_repository();
         t.repo(t.proj_, {{"a.txt", "a\n"}});
         t.git("config extensions.worktreeConfig true", t.proj_);
         write_file(t.proj_ / ".git/config.worktree", "[core]\n\tworktree = \"" + t.other_.string() + "\"\n");
       },
       true},
      {"GIT_DIR in kiv's environment naming another repository",
       [](OwnGitHostile& t) {
         t.other_repository();
         t.repo(t.proj_, {{"a.txt", "a\n"}});
         t.extra_env_ = {{"GIT_DIR", (t.other_ / ".git").string()}};
       },
       true},
      {"object folder linked to another repository's",
       [](OwnGitHostile& t) {
         t.other_repository();
         t.repo(t.proj_, {{"a.txt", "a\n"}});
         // The other repository holds the project's objects too.
         sh("cp -R .git/objects/. '" + (t.other_ / ".git/objects").string() + "/'", t.proj_);
         t.other_before_ = OwnGitRun::files_beneath(t.other_);
         fs::remove_all(t.proj_ / ".git/objects");
         fs::create_directory_symlink(t.other_ / ".git/objects", t.proj_ / ".git/objects");
       },
       true},
      {"refs folder linked to another repository's",
       [](OwnGitHostile& t) {
         t.other_repository();
         t.repo(t.proj_, {{"a.txt", "a\n"}});
         sh("cp -R .git/objects/. '" + (t.other_ / ".git/objects").string() + "/'", t.proj_);
         t.other_before_ = OwnGitRun::files_beneath(t.other_);
         fs::remove_all(t.proj_ / ".git/refs");
         fs::create_directory_symlink(t.other_ / ".git/refs", t.proj_ / ".git/refs");
       },
       true},
  };
  return cases;
}

TEST_F(OwnGitHostile, NoRepositoryProgramRunsAndNoOtherRepositoryIsWritten) {
  const std::string real_git = sh("command -v git");
  enum class Mode { contained, without_landlock, git_outside_system_folders };
  for (const Hostile& c : hostile_repositories()) {
    for (Mode mode : {Mode::contained, Mode::without_landlock, Mode::git_outside_system_folders}) {
      SCOPED_TRACE(c.name + (mode == Mode::contained          ? " (contained)"
                             : mode == Mode::without_landlock ? " (without Landlock)"
                                                              : " (git outside the system's folders)"));
      // A fresh project and sibling for each run.
      for (const fs::path& p : {proj_, other_, marks_}) fs::remove_all(p);
      fs::create_directories(proj_);
      fs::create_directories(marks_);
      fs::remove(bin_ / "git");
      other_before_.clear();
      extra_env_.clear();
      contained_ = mode != Mode::without_landlock;
      c.make(*this);
      // A git of the user's own that the containment cannot start.
      if (mode == Mode::git_outside_system_folders)
        program(bin_ / "git", "exec " + real_git.substr(0, real_git.size() - 1) + " \"$@\"");
      write_file(proj_ / "a.txt", "edited\n");

      KivRun made = task({"printf 'task\\n' > a.txt"});
      EXPECT_EQ(made.status, 0) << made.err;
      if (c.foreign) {
        EXPECT_TRUE(contains(made.err, "未能建立检查点:不是本项目的仓库")) << made.err;
      }
      if (!c.filter.empty()) {
        EXPECT_TRUE(contains(made.err, "未能建立检查点:仓库配置了过滤程序 " + c.filter)) << made.err;
      }
      for (const auto& args : std::vector<std::vector<std::string>>{{"checkpoint", "list"}, {"diff"}, {"diff", "cp"}}) {
        KivRun r = kiv(args);
        EXPECT_EQ(r.status, c.foreign && args[0] == "checkpoint" ? 1 : 0) << args[0] << "\n" << r.out << r.err;
        // The shipped checkpoint is not kiv's own: "cp" finds none.
        if (!c.filter.empty() && args[0] == "diff") {
          EXPECT_TRUE(contains(r.out, args.size() == 1 ? "仓库配置了过滤程序 " + c.filter + ",不运行它" : "(暂无检查点)\n"))
              << r.out;
        }
      }
      KivRun undo = kiv({"undo", "-y"});
      if (c.foreign || !c.filter.empty()) {
        EXPECT_EQ(undo.status, 1) << undo.out << undo.err;
        EXPECT_FALSE(contains(undo.out, "✓")) << undo.out;
      }
      if (!c.filter.empty()) {
        // Refused before a checkpoint is listed and confirmed.
        EXPECT_TRUE(contains(undo.err, "仓库配置了过滤程序 " + c.filter + ",不回滚")) << undo.out << undo.err;
      }
      KivRun shell = kiv({}, "/checkpoints\n/diff\n/diff cp\n/undo\ny\n/quit\n");
      EXPECT_EQ(shell.status, 0) << shell.err;
      if (c.foreign || !c.filter.empty()) {
        EXPECT_FALSE(contains(shell.out, "✓ 已撤销")) << shell.out;
      }

      EXPECT_EQ(marks(), std::vector<std::string>{});
      if (!other_before_.empty()) {
        EXPECT_EQ(files_beneath(other_), other_before_);
      }
    }
  }
}

// The user's git-lfs filter (as `git lfs install` writes it), which git
// finds through PATH, with a folder of the project's repository first on
// PATH (".", "./bin", an activated virtualenv's "<project>/.venv/bin", the
// repository's top above a project in one of its folders), each holding a
// git-lfs of the repository's that leaves marks wherever it can: the
// task's checkpoint, the diffs and undo never run it, contained or as on a
// kernel without Landlock.
TEST_F(OwnGitRun, ProgramsOfTheRepositoryOnPathNeverRun) {
  repo(proj_, {{"a.txt", "a\n"}, {"sub/b.txt", "b\n"}, {".gitattributes", "*.bin filter=lfs\n"},
               {"data.bin", "data\n"}});
  write_file(home_ / ".gitconfig", "[filter \"lfs\"]\n"
                                   "\tclean = git-lfs clean -- %f\n"
                                   "\tsmudge = git-lfs smudge -- %f\n"
                                   "\tprocess = git-lfs filter-process\n"
                                   "\trequired = true\n");
  fs::create_directories(proj_ / ".git/lfs");
  const std::vector<fs::path> planted = {proj_ / ".git/objects/planted-lfs", proj_ / ".git/lfs/planted-lfs",
                                         proj_ / "planted-lfs"};
  std::string body = marking("lfs") + "\n";
  for (const fs::path& m : planted) body += "echo ran >> '" + m.string() + "' 2>/dev/null\n";
  for (const fs::path& folder : {proj_, proj_ / "bin", proj_ / ".venv/bin"}) program(folder / "git-lfs", body + "exit 1");

  struct Shape {
    std::string name;
    std::string first;  // on PATH before the user's folders
    fs::path cwd;
  };
  const std::string user_path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  for (const Shape& shape : {Shape{".", ".", proj_}, Shape{"./bin", "./bin", proj_},
                             Shape{"<project>/.venv/bin", (proj_ / ".venv/bin").string(), proj_},
                             Shape{"the repository above a subfolder project", proj_.string(), proj_ / "sub"}}) {
    for (bool contained : {true, false}) {
      SCOPED_TRACE(shape.name + (contained ? " (contained)" : " (without Landlock)"));
      contained_ = contained;
      extra_env_ = {{"PATH", shape.first + ":" + bin_.string() + ":" + user_path}};
      write_file(proj_ / "data.bin", "edited " + shape.name + "\n");
      KivRun made = task({"printf 'task\\n' > " + (proj_ / "data.bin").string()}, shape.cwd);
      EXPECT_EQ(made.status, 0) << made.err;
      for (const auto& args : std::vector<std::vector<std::string>>{{"diff"}, {"diff", "cp"}, {"undo", "-y"}}) {
        KivRun r = kiv(args, {}, shape.cwd);
        EXPECT_NE(r.status, 128 + SIGKILL) << args[0];
      }
      EXPECT_EQ(marks(), std::vector<std::string>{});
      for (const fs::path& m : planted) EXPECT_FALSE(fs::exists(m)) << m;
    }
  }
}

// git missing from PATH: the shell reaches its prompt and ends at the end
// of its input, and a task says what failed: git could not be started.
TEST_F(OwnGitRun, GitMissingFromPathIsToldAsThat) {
  repo(proj_, {{"a.txt", "a\n"}});
  extra_env_ = {{"PATH", bin_.string()}};
  for (bool contained : {true, false}) {
    SCOPED_TRACE(contained ? "contained" : "without Landlock");
    contained_ = contained;
    KivRun shell = kiv({});
    EXPECT_EQ(shell.status, 0) << shell.out << shell.err;
    EXPECT_FALSE(contains(shell.err, "bad_alloc")) << shell.err;
    KivRun made = task();
    EXPECT_EQ(made.status, 0) << made.err;
    EXPECT_TRUE(contains(made.err, "未能建立检查点:无法执行 git: ")) << made.err;
    EXPECT_FALSE(contains(made.err, "git 无法读取此仓库")) << made.err;
  }
}

}  // namespace
}  // namespace kiv
