#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <tuple>
#include <regex>
#include <set>

#include "base/error.h"
#include "base/paths.h"
#include "base/process.h"
#include "git/runner.h"
#include "store/checkpoints.h"
#include "store/stale_temps.h"
#include "support/test_support.h"

namespace kiv {
namespace {

using test::error_text;

namespace fs = std::filesystem;

// A real repository in a temporary folder, with an identity for commits and
// a HOME of its own so the user's git configuration plays no part.
class Repo {
 public:
  Repo()
      : home_("HOME", (dir_ / "home").string()),
        an_("GIT_AUTHOR_NAME", "Kiv Test"),
        ae_("GIT_AUTHOR_EMAIL", "kiv@example.invalid"),
        cn_("GIT_COMMITTER_NAME", "Kiv Test"),
        ce_("GIT_COMMITTER_EMAIL", "kiv@example.invalid"),
        nosys_("GIT_CONFIG_NOSYSTEM", "1"),
        tmpdir_("TMPDIR", (dir_ / "tmp").string()) {
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "tmp");
    fs::create_directories(root());
    git("init -q -b main .");
  }
  fs::path root() const { return dir_ / "repo"; }
  fs::path tmp() const { return dir_ / "tmp"; }
  std::string git(const std::string& args) { return test::sh("git " + args, root()); }
  void write(const std::string& name, const std::string& text) { test::write_file(root() / name, text); }
  std::string read(const std::string& name) { return test::read_file(root() / name); }
  void commit_all(const std::string& message) {
    git("add -A");
    git("commit -q -m '" + message + "'");
  }
  // Bytes that must not change when a checkpoint is made.
  std::string user_state() {
    fs::path index = root() / ".git/index";
    return (fs::exists(index) ? test::read_file(index) : "(no index)") + "\n--\n" + git("--no-optional-locks status --porcelain=v1 -uall") + "\n--\n" +
           git("for-each-ref --format='%(refname) %(objectname)' refs/heads") + git("symbolic-ref HEAD");
  }
  std::set<std::string> files_in(const std::string& id) {
    std::set<std::string> out;
    std::string text = git("-c core.quotePath=false ls-tree -r --name-only refs/kiv/ckpt/" + id);
    size_t pos = 0, nl;
    while ((nl = text.find('\n', pos)) != std::string::npos) {
      out.insert(text.substr(pos, nl - pos));
      pos = nl + 1;
    }
    return out;
  }

 private:
  test::TempDir dir_;
  test::EnvGuard home_, an_, ae_, cn_, ce_, nosys_, tmpdir_;
};

std::string trimmed_text(const std::string& s) {
  size_t end = s.find_last_not_of(" \n\r\t");
  return end == std::string::npos ? std::string() : s.substr(0, end + 1);
}

TEST(Checkpoints, OutsideARepository) {
  test::TempDir dir;
  EXPECT_FALSE(git_toplevel(dir.path()));
  EXPECT_FALSE(create_checkpoint(std::nullopt, "x"));
  EXPECT_TRUE(list_checkpoints(std::nullopt).entries.empty());
  EXPECT_FALSE(latest_checkpoint_ref(std::nullopt));
  EXPECT_EQ(error_text([] { restore_checkpoint(std::nullopt, "1"); }), "当前不在 git 仓库,无 checkpoint");
}

TEST(Checkpoints, OwnGitReportsFailuresWithArgumentsAndStderr) {
  Repo repo;
  repo.write("a.txt", "a");
  repo.commit_all("init");
  OwnGit git(own_repository(repo.root()), {});
  std::string err = error_text([&] { git.run({"rev-parse", "--verify", "a\"b"}); });
  EXPECT_NE(err.find(R"(["rev-parse", "--verify", "a\"b"] 失败: fatal: )"), std::string::npos) << err;
  EXPECT_EQ(err.back() != '\n', true);
  test::EnvGuard path("PATH", (repo.tmp().parent_path() / "nothing").string());
  err = error_text([&] { OwnGit(own_repository(repo.root()), {}).run({"status"}); });
  EXPECT_EQ(err.rfind("无法执行 git: ", 0), 0u) << err;
}

TEST(Checkpoints, EmptyRepositoryWithUntrackedAndIgnoredFiles) {
  Repo repo;
  fs::create_directories(repo.root() / "sub");
  auto top = git_toplevel(repo.root() / "sub");
  ASSERT_TRUE(top);
  EXPECT_EQ(fs::canonical(*top), fs::canonical(repo.root()));

  repo.write(".gitignore", "*.log\nbuild/\n");
  repo.write("a.txt", "a");
  repo.write("sub/b.txt", "b");
  repo.write("debug.log", "ignored");
  repo.write("build/out.o", "ignored");
  const std::string before = repo.user_state();

  auto id = create_checkpoint(repo.root(), "  first task  ");
  ASSERT_TRUE(id);
  EXPECT_TRUE(std::regex_match(*id, std::regex(R"(\d{13}-\d{3,})"))) << *id;
  EXPECT_EQ(repo.files_in(*id), (std::set<std::string>{".gitignore", "a.txt", "sub/b.txt"}));
  // A repository without commits gives a commit without a parent.
  EXPECT_EQ(repo.git("rev-list --parents -n1 refs/kiv/ckpt/" + *id).find(' '), std::string::npos);
  EXPECT_EQ(repo.git("log -1 --format=%B refs/kiv/ckpt/" + *id), "kiv checkpoint: first task\n\n");
  EXPECT_EQ(repo.user_state(), before);
  // The private index folder is gone.
  EXPECT_TRUE(fs::is_empty(repo.tmp()));
}

TEST(Checkpoints, StagedChangesAndTheUsersIndexAreLeftAlone) {
  Repo repo;
  repo.write("a.txt", "committed");
  repo.write("b.txt", "committed");
  repo.commit_all("init");
  const std::string head = repo.git("rev-parse HEAD");

  repo.write("a.txt", "staged");
  repo.git("add a.txt");
  repo.write("a.txt", "worktree");  // staged and then changed again
  repo.write("new.txt", "staged new");
  repo.git("add new.txt");
  repo.git("rm -q --cached b.txt");  // staged removal, file still on disk
  repo.write("untracked.txt", "u");
  const std::string before = repo.user_state();

  auto id = create_checkpoint(repo.root(), "task");
  ASSERT_TRUE(id);
  EXPECT_EQ(repo.user_state(), before);
  EXPECT_EQ(repo.git("rev-parse HEAD"), head);
  // The snapshot holds the working-tree content, whatever is staged.
  EXPECT_EQ(repo.git("show refs/kiv/ckpt/" + *id + ":a.txt"), "worktree");
  EXPECT_EQ(repo.files_in(*id), (std::set<std::string>{"a.txt", "b.txt", "new.txt", "untracked.txt"}));
  EXPECT_EQ(repo.git("rev-parse refs/kiv/ckpt/" + *id + "^"), head);
}

// An index written in the second of its files (a fresh clone, a checkout)
// leaves git unable to trust their stat data. The first snapshot has git
// read them and keeps git's refreshed copy of that index; later snapshots
// of the same index start from it. The copy stands for that index alone,
// holds no content (a file changed since is read again), and at most 32
// are kept.
TEST(Checkpoints, ARacyIndexIsRefreshedOnceForLaterSnapshots) {
  Repo repo;
  repo.write(".gitignore", "*.log\n");
  repo.write("a.txt", "one\n");
  repo.write("logs/kept.log", "tracked although ignored\n");
  repo.git("add -A && git add -f logs/kept.log && git commit -q -m one");
  struct stat a {};
  ASSERT_EQ(::stat((repo.root() / "a.txt").c_str(), &a), 0);
  // The index's time in the second of its oldest file: every entry racy.
  auto make_racy = [&] {
    long oldest = a.st_mtim.tv_sec;
    for (const char* f : {".gitignore", "logs/kept.log"}) {
      struct stat st {};
      ASSERT_EQ(::stat((repo.root() / f).c_str(), &st), 0);
      oldest = std::min<long>(oldest, st.st_mtim.tv_sec);
    }
    const struct timespec t[2] = {{oldest, 0}, {oldest, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (repo.root() / ".git/index").c_str(), t, 0), 0);
  };
  make_racy();
  const fs::path kept = repo.root().parent_path() / "home" / ".kiv" / "index-cache";
  auto kept_copies = [&] {
    std::vector<fs::path> out;
    if (fs::is_directory(kept))
      for (const auto& e : fs::directory_iterator(kept)) out.push_back(e.path());
    return out;
  };

  const std::string before = repo.user_state();
  auto first = create_checkpoint(repo.root(), "one");
  ASSERT_TRUE(first);
  EXPECT_EQ(repo.files_in(*first), (std::set<std::string>{".gitignore", "a.txt", "logs/kept.log"}));
  std::vector<fs::path> copies = kept_copies();
  ASSERT_EQ(copies.size(), 1u);
  const std::string copy = test::read_file(copies[0]);
  EXPECT_EQ(repo.user_state(), before);

  // Same size, the old modification time: only its change time tells.
  repo.write("a.txt", "two\n");
  const struct timespec old_times[2] = {a.st_atim, a.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, (repo.root() / "a.txt").c_str(), old_times, 0), 0);
  auto second = create_checkpoint(repo.root(), "two");
  ASSERT_TRUE(second);
  EXPECT_EQ(repo.git("show refs/kiv/ckpt/" + *second + ":a.txt"), "two\n");
  EXPECT_EQ(kept_copies(), copies);
  EXPECT_EQ(test::read_file(copies[0]), copy);

  // The user's index changes: no longer tracked, the ignored file leaves
  // the snapshot. Beside 32 copies of other repositories, the new copy
  // stays and the oldest goes.
  repo.git("rm -q --cached logs/kept.log");
  make_racy();
  for (int i = 0; i < 32; ++i) {
    const fs::path other = kept / ("other" + std::to_string(i) + ".index");
    test::write_file(other, "x");
    const struct timespec t[2] = {{1000 + i, 0}, {1000 + i, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, other.c_str(), t, 0), 0);
  }
  auto third = create_checkpoint(repo.root(), "three");
  ASSERT_TRUE(third);
  EXPECT_EQ(repo.files_in(*third), (std::set<std::string>{".gitignore", "a.txt"}));
  EXPECT_EQ(kept_copies().size(), 32u);
  EXPECT_NE(test::read_file(copies[0]), copy);
  EXPECT_FALSE(fs::exists(kept / "other0.index"));
  EXPECT_TRUE(fs::exists(kept / "other1.index"));
}

TEST(Checkpoints, RestoreAfterEditsAndDeletions) {
  Repo repo;
  repo.write("tracked.txt", "v1");
  repo.write("gone.txt", "keep me");
  repo.commit_all("init");
  repo.write("untracked_before.txt", "u1");
  auto id = create_checkpoint(repo.root(), "before task");
  ASSERT_TRUE(id);
  const std::string index_before = test::read_file(repo.root() / ".git/index");

  // What a task might do.
  repo.write("tracked.txt", "v2");
  fs::remove(repo.root() / "gone.txt");
  repo.write("untracked_before.txt", "u2");
  repo.write("created_after.txt", "new");

  restore_checkpoint(repo.root(), *id);
  EXPECT_EQ(repo.read("tracked.txt"), "v1");
  EXPECT_EQ(repo.read("gone.txt"), "keep me");
  EXPECT_EQ(repo.read("untracked_before.txt"), "u1");
  // Files created after the checkpoint are not removed.
  EXPECT_EQ(repo.read("created_after.txt"), "new");
  EXPECT_EQ(test::read_file(repo.root() / ".git/index"), index_before);
  // The checkpoint stays and can be restored again.
  repo.write("tracked.txt", "v3");
  restore_checkpoint(repo.root(), *id);
  EXPECT_EQ(repo.read("tracked.txt"), "v1");
}

// The restore writes the checkpoint's files back; files created since stay,
// whether they were staged or not. Files that git tracks although the ignore rules match them are part
// of every checkpoint, so a restore never removes one.
TEST(Checkpoints, RestoreKeepsFilesCreatedSinceStagedOrNot) {
  Repo repo;
  // A tracked file that the ignore rules match (added with -f).
  repo.write(".gitignore", "local.env\n");
  repo.write("local.env", "secret=1");
  repo.write("a.txt", "a");
  repo.git("add .gitignore a.txt");
  repo.git("add -f local.env");
  repo.git("commit -q -m init");
  repo.git("worktree add -q ../linked");

  for (fs::path root : {repo.root(), (repo.root() / "../linked").lexically_normal()}) {
    SCOPED_TRACE(root.string());
    auto id = create_checkpoint(root, "t");
    ASSERT_TRUE(id);
    test::write_file(root / "local.env", "secret=2");
    test::write_file(root / "a.txt", "changed");
    test::write_file(root / "staged_after.txt", "s");
    test::write_file(root / "untracked_after.txt", "u");
    test::sh("git add staged_after.txt", root);

    restore_checkpoint(root, *id);
    EXPECT_EQ(test::read_file(root / "a.txt"), "a");
    EXPECT_EQ(test::read_file(root / "local.env"), "secret=1");
    EXPECT_EQ(test::read_file(root / "staged_after.txt"), "s");
    EXPECT_EQ(test::read_file(root / "untracked_after.txt"), "u");
    // The index is the user's: the staged file is still staged.
    EXPECT_EQ(test::sh("git diff --cached --name-only", root), "staged_after.txt\n");
  }
}

// The snapshot holds what is on disk whatever the marks of the user's index
// say, whether that index could be reused or not; files that git tracks
// although the ignore rules match them ("local.env") are kept either way.
TEST(Checkpoints, SnapshotIsTheWorkingTreeWhateverTheIndexMarks) {
  struct Case {
    std::string setup;  // git commands run after the first commit
  };
  const std::vector<Case> cases = {
      {"status -s"},
      {"add -N later.txt"},
      {"update-index --index-version 4"},
      {"update-index --index-version 4 && git add -N later.txt"},
      {"update-index --assume-unchanged cfg"},
      {"update-index --skip-worktree cfg"},
      {"update-index --index-version 4 && git update-index --assume-unchanged cfg"},
      {"update-index --index-version 4 && git update-index --skip-worktree cfg"},
      {"update-index --split-index"},
  };
  for (const auto& c : cases) {
    Repo repo;
    repo.write(".gitignore", "local.env\n");
    repo.write("local.env", "x");
    repo.write("cfg", "committed");
    // Names of every length modulo 8, so that each entry padding is walked.
    for (std::string name = "n"; name.size() <= 9; name += "n") repo.write("d/" + name, name);
    repo.git("add -A && git add -f local.env && git commit -q -m init");
    repo.write("later.txt", "later");
    repo.git(c.setup);
    repo.write("cfg", "local edit");
    const std::string before = repo.user_state();

    auto id = create_checkpoint(repo.root(), "t");
    ASSERT_TRUE(id) << c.setup;
    EXPECT_EQ(repo.git("show refs/kiv/ckpt/" + *id + ":cfg"), "local edit") << c.setup;
    EXPECT_EQ(repo.git("show refs/kiv/ckpt/" + *id + ":later.txt"), "later") << c.setup;
    EXPECT_EQ(repo.files_in(*id).count("local.env"), 1u) << c.setup;
    EXPECT_EQ(repo.user_state(), before) << c.setup;
    EXPECT_TRUE(fs::is_empty(repo.tmp())) << c.setup;
  }
}

TEST(Checkpoints, RelativeTemporaryDirectoryOutsideTheRoot) {
  Repo repo;
  repo.write("a.txt", "a");
  repo.commit_all("init");
  // The program runs beside the repository, and TMPDIR is relative to it.
  test::CwdGuard cwd(repo.tmp().parent_path());
  test::EnvGuard tmpdir("TMPDIR", "tmp");
  auto id = create_checkpoint(repo.root(), "t");
  ASSERT_TRUE(id);
  EXPECT_EQ(repo.files_in(*id), (std::set<std::string>{"a.txt"}));
  EXPECT_TRUE(fs::is_empty(repo.tmp()));
}

TEST(Checkpoints, UnknownIdRunsNoRestore) {
  Repo repo;
  repo.write("a.txt", "a");
  repo.commit_all("init");
  ASSERT_TRUE(create_checkpoint(repo.root(), "t"));
  repo.write("a.txt", "changed");
  EXPECT_EQ(error_text([&] { restore_checkpoint(repo.root(), "nope"); }),
            "找不到 checkpoint「nope」,用 `kiv checkpoint list` 查看");
  EXPECT_EQ(repo.read("a.txt"), "changed");
}

TEST(Checkpoints, ListingOrderSubjectsAndRelativeTimes) {
  Repo repo;
  repo.write("a.txt", "a");
  repo.commit_all("init");
  std::vector<std::string> ids;
  for (const char* label : {"one", "two", "three\twith tab"}) {
    auto id = create_checkpoint(repo.root(), label);
    ASSERT_TRUE(id);
    ids.push_back(*id);
  }
  // Made within the same millisecond or not, the ids differ and sort by age.
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 3u);
  // A foreign ref in the namespace without the subject prefix.
  repo.git("update-ref refs/kiv/ckpt/0000000000000-000 HEAD");

  auto list = list_checkpoints(repo.root()).entries;
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].id, ids[2]);
  EXPECT_EQ(list[0].subject, "three\twith tab");
  EXPECT_EQ(list[1].subject, "two");
  EXPECT_EQ(list[2].subject, "one");
  EXPECT_EQ(list[3].id, "0000000000000-000");
  EXPECT_EQ(list[3].subject, "");
  EXPECT_TRUE(std::regex_match(list[0].when, std::regex(R"(\d+ seconds? ago)"))) << list[0].when;
  EXPECT_EQ(latest_checkpoint_ref(repo.root()), "refs/kiv/ckpt/" + ids[2]);
}

// A newcomer's machine: no git identity anywhere. The checkpoint is kiv's
// record and carries kiv's own identity; the user's settings stay as they
// were.
TEST(Checkpoints, NoGitIdentityStillGivesACheckpoint) {
  Repo repo;
  repo.write("a.txt", "a");
  test::EnvGuard an("GIT_AUTHOR_NAME", std::nullopt), ae("GIT_AUTHOR_EMAIL", std::nullopt);
  test::EnvGuard cn("GIT_COMMITTER_NAME", std::nullopt), ce("GIT_COMMITTER_EMAIL", std::nullopt);
  test::EnvGuard email("EMAIL", std::nullopt);
  repo.git("config user.useConfigOnly true");
  const std::string config = test::read_file(repo.root() / ".git/config");
  auto id = create_checkpoint(repo.root(), "t");
  ASSERT_TRUE(id);
  EXPECT_EQ(repo.git("log -1 --format='%an <%ae> %cn <%ce>' refs/kiv/ckpt/" + *id),
            "kiv <kiv@checkpoint.invalid> kiv <kiv@checkpoint.invalid>\n");
  EXPECT_EQ(test::read_file(repo.root() / ".git/config"), config);
}

TEST(Checkpoints, BrokenUserIndexStillGivesACheckpoint) {
  Repo repo;
  repo.write("a.txt", "a");
  repo.commit_all("init");
  test::write_file(repo.root() / ".git/index", "not an index");
  auto id = create_checkpoint(repo.root(), "t");
  ASSERT_TRUE(id);
  EXPECT_EQ(repo.files_in(*id), (std::set<std::string>{"a.txt"}));
  EXPECT_EQ(test::read_file(repo.root() / ".git/index"), "not an index");
  EXPECT_TRUE(fs::is_empty(repo.tmp()));
}

// 8 processes making checkpoints at once in one repository, started
// together so that their ids (milliseconds and a counter of their own)
// meet: every checkpoint gets a ref of its own with its own snapshot.
TEST(Checkpoints, ProcessesCheckpointingAtOnceLoseNone) {
  Repo repo;
  repo.write("a.txt", "a");
  repo.commit_all("init");
  constexpr int kAtOnce = 8, kEach = 8;
  test::run_forked_together(kAtOnce, [&](int p, const std::function<void()>& start) {
    start();
    int failures = 0;
    for (int i = 0; i < kEach; ++i)
      if (!create_checkpoint(repo.root(), "p" + std::to_string(p) + "-" + std::to_string(i))) ++failures;
    return failures;
  });
  std::set<std::string> labels, expected;
  for (int p = 0; p < kAtOnce; ++p)
    for (int i = 0; i < kEach; ++i) expected.insert("p" + std::to_string(p) + "-" + std::to_string(i));
  std::vector<CheckpointEntry> all;
  for (const std::string& line : test::lines_of(repo.git(
           "for-each-ref --format='%(refname:strip=3)%09%(creatordate:relative)%09%(subject)' refs/kiv/ckpt")))
    all.push_back(parse_checkpoint_line(line));
  for (const auto& e : all) labels.insert(e.subject);
  EXPECT_EQ(all.size(), expected.size());
  EXPECT_EQ(labels, expected);
  for (const auto& e : all) EXPECT_TRUE(std::regex_match(e.id, std::regex("[0-9]{13}-[0-9]{3,}"))) << e.id;
  // kiv's own record kept every one of them: its writers take turns.
  const fs::path records = repo.root().parent_path() / "home" / ".kiv" / "checkpoints";
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(records))
    if (e.path().extension() == ".ids") files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  std::set<std::string> recorded;
  for (const std::string& line : test::lines_of(test::read_file(files[0]))) recorded.insert(line.substr(5, line.find(' ', 5) - 5));
  std::set<std::string> made;
  for (const auto& e : all) made.insert(e.id);
  EXPECT_EQ(recorded, made);
  EXPECT_TRUE(fs::is_empty(repo.tmp()));
}

// A git on PATH that runs `script` (sh, with the real git as $GIT, the git
// command as $sub, the folder after -C as $dir and the last argument naming
// a checkpoint ref as $ref) before handing every call to the real git.
fs::path wrap_git(const Repo& repo, const std::string& script) {
  fs::path bin = repo.tmp().parent_path() / "bin";
  fs::create_directories(bin);
  const std::string real_git = trimmed_text(test::sh("command -v git"));
  test::write_file(bin / "git", "#!/bin/sh\nGIT='" + real_git + "'\n"
                                "sub=; dir=; ref=; skip=\n"
                                "for a; do\n"
                                "  if [ -n \"$skip\" ]; then [ \"$skip\" = C ] && dir=$a; skip=; continue; fi\n"
                                "  case $a in refs/kiv/ckpt/*) ref=$a;; esac\n"
                                "  [ -n \"$sub\" ] && continue\n"
                                "  case $a in -C) skip=C;; -c) skip=c;; -*) ;; *) sub=$a;; esac\n"
                                "done\n" + script + "\nexec \"$GIT\" \"$@\"\n");
  ::chmod((bin / "git").c_str(), 0755);
  return bin;
}

// A checkpoint in a repository without submodules runs few git children:
// the next id comes from kiv's own record and the gitlinks from the index
// kiv reads, so neither a listing of the refs nor of the tree runs; with a
// submodule the same holds in each.
TEST(Checkpoints, ACheckpointRunsFewGitChildren) {
  Repo repo;
  repo.write("a.txt", "a");
  repo.commit_all("init");
  ASSERT_TRUE(create_checkpoint(repo.root(), "first"));  // the racy index is refreshed once
  const fs::path log = repo.tmp().parent_path() / "git.log";
  fs::path bin = wrap_git(repo, "echo \"$sub\" >> '" + log.string() + "'");
  test::EnvGuard path("PATH", bin.string() + ":" + std::getenv("PATH"));
  repo.write("a.txt", "b");
  ASSERT_TRUE(create_checkpoint(repo.root(), "second"));
  const std::vector<std::string> subs = test::lines_of(test::read_file(log));
  EXPECT_LE(subs.size(), 5u) << test::read_file(log);
  for (const std::string& sub : subs) {
    EXPECT_NE(sub, "for-each-ref");
    EXPECT_NE(sub, "ls-tree");
  }
}

TEST(Checkpoints, FailedStepLeavesNoRefAndNoIndex) {
  Repo repo;
  repo.write("a.txt", "a");
  // commit-tree fails after add and write-tree ran.
  fs::path bin = wrap_git(repo, "if [ \"$sub\" = commit-tree ]; then echo 'fatal: no' >&2; exit 128; fi");
  test::EnvGuard path("PATH", bin.string() + ":" + std::getenv("PATH"));
  CheckpointAttempt attempt = try_checkpoint(repo.root(), "t");
  EXPECT_FALSE(attempt.id);
  EXPECT_EQ(attempt.cause, "git 出错:no");
  EXPECT_EQ(repo.git("for-each-ref refs/kiv"), "");
  EXPECT_TRUE(fs::is_empty(repo.tmp()));
}


// Another run creating a ref of the same name just before this one: the
// other checkpoint stays and this one moves on to the next id.
TEST(Checkpoints, ANameTakenMeanwhileMovesOnToTheNextId) {
  Repo repo;
  repo.write("a.txt", "a");
  repo.commit_all("init");
  const std::string head = trimmed_text(repo.git("rev-parse HEAD"));
  const fs::path mark = repo.tmp().parent_path() / "taken";
  // The ref is named on the command line or in a "create" line on stdin.
  fs::path bin = wrap_git(repo, "if [ \"$sub\" = update-ref ] && [ ! -e '" + mark.string() + "' ]; then\n"
                                "  : > '" + mark.string() + "'\n"
                                "  case \" $* \" in *' --stdin '*)\n"
                                "    read -r line; ref=$(printf '%s' \"$line\" | cut -d' ' -f2)\n"
                                "    \"$GIT\" -C \"$dir\" update-ref \"$ref\" " + head + "\n"
                                "    printf '%s\\n' \"$line\" | \"$GIT\" \"$@\"; exit $?;;\n"
                                "  esac\n"
                                "  \"$GIT\" -C \"$dir\" update-ref \"$ref\" " + head + "\n"
                                "fi");
  test::EnvGuard path("PATH", bin.string() + ":" + std::getenv("PATH"));
  auto id = create_checkpoint(repo.root(), "mine");
  ASSERT_TRUE(id);
  ASSERT_TRUE(fs::exists(mark));
  auto all = list_checkpoints(repo.root()).entries;
  ASSERT_EQ(all.size(), 2u);
  std::set<std::string> subjects;
  for (const auto& e : all) {
    subjects.insert(e.subject);
    if (e.id != *id) {
      EXPECT_EQ(trimmed_text(repo.git("rev-parse refs/kiv/ckpt/" + e.id)), head);
    }
  }
  EXPECT_EQ(subjects, (std::set<std::string>{"mine", ""}));
}

// What git answers is checked before it becomes a command of the ref's
// step: an answer with a second line deletes nothing and creates no ref.
TEST(Checkpoints, OnlyAnObjectIdReachesTheRefStep) {
  Repo repo;
  repo.write("a.txt", "a");
  repo.commit_all("init");
  fs::path bin = wrap_git(repo, "if [ \"$sub\" = commit-tree ]; then\n"
                                "  \"$GIT\" \"$@\" && echo 'delete refs/heads/main'; exit $?\n"
                                "fi");
  test::EnvGuard path("PATH", bin.string() + ":" + std::getenv("PATH"));
  EXPECT_FALSE(create_checkpoint(repo.root(), "t"));
  EXPECT_EQ(repo.git("for-each-ref --format='%(refname)'"), "refs/heads/main\n");
}

TEST(Checkpoints, TemporaryFoldersOfEndedProcessesAreRemoved) {
  Repo repo;
  repo.write("a.txt", "a");
  pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ::waitpid(ended, nullptr, 0);
  const std::string gone = "kiv-ckpt-" + std::to_string(ended) + "-AbC123";
  const std::string alive = "kiv-ckpt-1-AbC123";  // pid 1 always runs
  const std::string unnamed = "kiv-ckpt-XyZ789";   // no owner to tell
  const std::string link = "kiv-ckpt-" + std::to_string(ended) + "-LnK000";
  const std::string other = "other-" + std::to_string(ended) + "-AbC123";
  const std::string file = "kiv-ckpt-" + std::to_string(ended) + "-FiL000";  // kiv makes folders only
  for (const std::string& name : {gone, alive, unnamed, other}) {
    fs::create_directories(repo.tmp() / name / "sub");
    test::write_file(repo.tmp() / name / "sub" / "index", "x");
  }
  fs::create_directory_symlink(repo.tmp() / other, repo.tmp() / link);
  test::write_file(repo.tmp() / file, "x");
  ASSERT_TRUE(create_checkpoint(repo.root(), "t"));
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(repo.tmp())) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{alive, unnamed, link, other, file}));
  EXPECT_TRUE(fs::exists(repo.tmp() / other / "sub" / "index"));
}


// `git add` failing as when a file vanishes while it reads the tree: the
// snapshot is tried again, and only when every try fails is there no
// checkpoint (and nothing left behind).
TEST(Checkpoints, AFailedSnapshotIsTriedAgain) {
  for (int failures : {1, 3, 5, 6, 50}) {
    SCOPED_TRACE(failures);
    Repo repo;
    repo.write("a.txt", "a");
    repo.commit_all("init");
    repo.write("new.txt", "n");
    const fs::path count = repo.tmp().parent_path() / "adds";
    fs::path bin = wrap_git(repo, "if [ \"$sub\" = add ]; then\n"
                                  "  echo x >> '" + count.string() + "'\n"
                                  "  if [ $(wc -l < '" + count.string() + "') -le " + std::to_string(failures) + " ]; then\n"
                                  "    echo \"error: open(\\\"gone.tmp\\\"): No such file or directory\" >&2; exit 128\n"
                                  "  fi\n"
                                  "fi");
    test::EnvGuard path("PATH", bin.string() + ":" + std::getenv("PATH"));
    auto id = create_checkpoint(repo.root(), "t");
    if (failures < 6) {
      ASSERT_TRUE(id);
      EXPECT_EQ(repo.files_in(*id), (std::set<std::string>{"a.txt", "new.txt"}));
    } else {
      EXPECT_FALSE(id);
      EXPECT_EQ(repo.git("for-each-ref refs/kiv"), "");
    }
    EXPECT_TRUE(fs::is_empty(repo.tmp()));
  }
}

// A child creates and deletes files in the tree without pause while
// checkpoints are made: each one is made, and holds the steady files.
TEST(Checkpoints, ChurningFilesCostNoCheckpoint) {
  Repo repo;
  repo.write("a.txt", "a");
  repo.commit_all("init");
  const fs::path stop = repo.tmp().parent_path() / "stop";
  Child churn = Child::spawn(SpawnOptions{
      {"sh", "-c", "i=0; while [ ! -e '" + stop.string() + "' ]; do i=$((i+1)); echo $i > churn$((i%4)).txt; "
                   "rm -f churn$(((i+2)%4)).txt; done"},
      repo.root().string(), {}, {}, Stdio::null, Stdio::null, Stdio::null});
  // Wait until the churn has begun.
  while (!fs::exists(repo.root() / "churn1.txt")) ::usleep(1000);
  for (int i = 0; i < 10; ++i) {
    CheckpointAttempt attempt = try_checkpoint(repo.root(), "t" + std::to_string(i));
    ASSERT_TRUE(attempt.id) << i << " " << attempt.cause;
    EXPECT_EQ(repo.files_in(*attempt.id).count("a.txt"), 1u);
  }
  test::write_file(stop, "");
  churn.wait();
}

// Git folders that do not belong to the work tree get no checkpoint and
// nothing is written into them: a ".git" file naming another repository, a
// work tree whose top is HOME.
TEST(Checkpoints, OnlyTheWorkTreesOwnGitFoldersTakeACheckpoint) {
  Repo other;
  other.write("secret.txt", "s");
  other.commit_all("init");
  Repo repo;
  repo.write("a.txt", "a");
  repo.commit_all("init");
  {
    test::TempDir borrower;
    test::write_file(borrower.path() / ".git", "gitdir: " + (other.root() / ".git").string() + "\n");
    test::write_file(borrower.path() / "b.txt", "b");
    EXPECT_FALSE(create_checkpoint(borrower.path(), "t"));
    EXPECT_EQ(other.git("for-each-ref refs/kiv"), "");
  }
  {
    test::EnvGuard home("HOME", repo.root().string());
    EXPECT_FALSE(create_checkpoint(repo.root(), "t"));
    EXPECT_EQ(repo.git("for-each-ref refs/kiv"), "");
  }
  EXPECT_TRUE(create_checkpoint(repo.root(), "t"));
}

// Repository files that would block a reader: a FIFO at the user's index
// is never opened (the checkpoint is made from the working tree), and git
// steps that wait on one are ended at the time limit: no checkpoint, no
// root, nothing left behind. The short time limit applies only where the
// limit is meant to end a step: a whole checkpoint on a loaded machine may
// take longer.
TEST(Checkpoints, RepositoryFilesThatBlockCostNoHang) {
  struct TimeLimit {
    TimeLimit() { override_own_git_time_limit(std::chrono::milliseconds(1500)); }
    ~TimeLimit() { override_own_git_time_limit(std::nullopt); }
  };
  {
    Repo repo;
    repo.write("a.txt", "a");
    repo.commit_all("init");
    repo.write("b.txt", "b");
    fs::remove(repo.root() / ".git/index");
    ASSERT_EQ(::mkfifo((repo.root() / ".git/index").c_str(), 0600), 0);
    auto id = create_checkpoint(repo.root(), "t");
    ASSERT_TRUE(id);
    EXPECT_EQ(repo.files_in(*id), (std::set<std::string>{"a.txt", "b.txt"}));
    EXPECT_TRUE(fs::is_empty(repo.tmp()));
  }
  {
    // A git step that never ends.
    TimeLimit limit;
    Repo repo;
    repo.write("a.txt", "a");
    fs::path bin = wrap_git(repo, "[ \"$sub\" = add ] && exec sleep 600");
    test::EnvGuard path("PATH", bin.string() + ":" + std::getenv("PATH"));
    EXPECT_FALSE(create_checkpoint(repo.root(), "t"));
    EXPECT_FALSE(working_tree_snapshot(repo.root()));
    EXPECT_EQ(repo.git("for-each-ref refs/kiv"), "");
    EXPECT_TRUE(fs::is_empty(repo.tmp()));
  }
  {
    // A linked worktree whose "commondir" is a FIFO: git waits on it.
    TimeLimit limit;
    Repo repo;
    repo.write("a.txt", "a");
    repo.commit_all("init");
    repo.git("worktree add -q ../linked");
    fs::path linked = (repo.root() / "../linked").lexically_normal();
    fs::path commondir = repo.root() / ".git/worktrees/linked/commondir";
    fs::remove(commondir);
    ASSERT_EQ(::mkfifo(commondir.c_str(), 0600), 0);
    EXPECT_FALSE(git_toplevel(linked));
    EXPECT_FALSE(create_checkpoint(linked, "t"));
    EXPECT_TRUE(inside_git_work_tree(linked / "."));
  }
}

// Files a write is replacing (".<name>.kivtmp.<pid>.XXXXXX") never enter a
// checkpoint, wherever they lie; names only like them do.
TEST(Checkpoints, ReplacementTemporariesAreLeftOut) {
  Repo repo;
  repo.write("a.txt", "a");
  repo.commit_all("init");
  for (const char* name : {".a.txt.kivtmp.4242.AbC123", "sub/.b.rs.kivtmp.1.zZ9yY8", "sub/deep/.c.kivtmp.77.q1w2e3",
                           ".keep.kivtmp.bak", ".a.txt.kivtmp.x1.AbC123", "a.kivtmp.12.AbC123", ".db.tmp.999997.sqlite",
                           ".zz.tmp.999999.abcdef"})
    repo.write(name, "x");
  auto id = create_checkpoint(repo.root(), "t");
  ASSERT_TRUE(id);
  EXPECT_EQ(repo.files_in(*id),
            (std::set<std::string>{"a.txt", ".keep.kivtmp.bak", ".a.txt.kivtmp.x1.AbC123", "a.kivtmp.12.AbC123",
                                   ".db.tmp.999997.sqlite", ".zz.tmp.999999.abcdef"}));
  EXPECT_EQ(working_tree_snapshot(repo.root()), trimmed_text(repo.git("rev-parse refs/kiv/ckpt/" + *id + "^{tree}")));
}

// Tracked files whose names look like kiv's temporaries are the user's:
// they enter the checkpoint with their current content, whichever index
// version the user's index has, and when the index cannot be copied (an
// entry marked assume-unchanged) and git is asked which ones are tracked.
TEST(Checkpoints, TrackedFilesNamedLikeTemporariesAreTakenIn) {
  const std::vector<std::string> tracked = {
      ".x.kivtmp.9.abcdef",        "sub/.x.kivtmp.9.abcdef",   "sub/.x.kivtmp.9.abcdeg", "..kivtmp.9.abcdef",
      ".é.kivtmp.1.ééé",           ".a.kivtmp.12a.b.cdefg",    ".a..kivtmp.0.kivtmp.x.zz",
      ".kivtmp.1.abcdef",          "deep/er/.b.kivtmp.3._-+=!x"};
  for (const char* setup : {"", "update-index --index-version 4", "update-index --assume-unchanged a.txt"}) {
    Repo repo;
    repo.write("a.txt", "a");
    for (const std::string& name : tracked) repo.write(name, "old");
    repo.commit_all("init");
    if (*setup) repo.git(setup);
    for (const std::string& name : tracked) repo.write(name, "new");
    repo.write(".u.kivtmp.5.AbC123", "an untracked leftover");
    auto id = create_checkpoint(repo.root(), "t");
    ASSERT_TRUE(id) << setup;
    std::set<std::string> expected(tracked.begin(), tracked.end());
    expected.insert("a.txt");
    EXPECT_EQ(repo.files_in(*id), expected) << setup;
    for (const std::string& name : tracked)
      EXPECT_EQ(repo.git("show refs/kiv/ckpt/" + *id + ":'" + name + "'"), "new") << setup << " " << name;
  }
}

// The step given to the repository's lookup runs while git looks: the git
// child waits for the step's mark before it answers.
TEST(Checkpoints, TheLookupRunsItsStepWhileGitLooks) {
  Repo repo;
  repo.write("a.txt", "a");
  repo.commit_all("init");
  const fs::path mark = repo.tmp().parent_path() / "mark";
  const fs::path seen = repo.tmp().parent_path() / "seen";
  fs::path bin = wrap_git(repo, "if [ \"$sub\" = rev-parse ]; then\n"
                                "  i=0; while [ ! -e '" + mark.string() + "' ] && [ $i -lt 3000 ]; do sleep 0.01; i=$((i+1)); done\n"
                                "  [ -e '" + mark.string() + "' ] && echo yes >> '" + seen.string() + "'\n"
                                "fi");
  test::EnvGuard path("PATH", bin.string() + ":" + std::getenv("PATH"));
  int runs = 0;
  std::optional<fs::path> top = git_toplevel(repo.root() / ".", [&] {
    ++runs;
    test::write_file(mark, "");
  });
  ASSERT_TRUE(top);
  EXPECT_EQ(fs::canonical(*top), fs::canonical(repo.root()));
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(test::read_file(seen), "yes\n");
  // Outside a repository the step runs all the same.
  EXPECT_FALSE(git_toplevel(repo.tmp().parent_path(), [&] { ++runs; }));
  EXPECT_EQ(runs, 2);
}

// A deferred lookup takes the layout reader's root without starting git;
// git's answer is read before kiv's own git first acts, and a repository
// git answers differently for is refused then.
TEST(Checkpoints, ADeferredLookupReadsGitsAnswerBeforeOwnGitActs) {
  struct Case {
    const char* answer;  // what the wrapped git's rev-parse does
    bool settle_first;
    const char* refusal;
  };
  for (const Case& c : {Case{"echo /elsewhere; exit 0", false, "不是本项目的仓库(git 另有答案)"},
                        Case{"echo /elsewhere; exit 0", true, "不是本项目的仓库(git 另有答案)"},
                        Case{"echo 'fatal: no' >&2; exit 128", false, "git 无法读取此仓库"}}) {
    Repo repo;
    repo.write("a.txt", "a");
    repo.commit_all("init");
    const fs::path asked = repo.tmp().parent_path() / "asked";
    fs::path bin = wrap_git(repo, "if [ \"$sub\" = rev-parse ]; then\n"
                                  "  echo x >> '" + asked.string() + "'; " + c.answer + "\n"
                                  "fi");
    test::EnvGuard path("PATH", bin.string() + ":" + std::getenv("PATH"));
    int runs = 0;
    std::optional<fs::path> top = git_toplevel(repo.root() / ".", [&] { ++runs; }, GitLookup::deferred);
    ASSERT_TRUE(top);
    EXPECT_EQ(fs::canonical(*top), fs::canonical(repo.root()));
    EXPECT_EQ(runs, 1);
    EXPECT_FALSE(fs::exists(asked));
    EXPECT_TRUE(own_repository_as_found(*top).ok());
    EXPECT_FALSE(fs::exists(asked));
    if (c.settle_first) settle_git_lookups();
    EXPECT_EQ(own_repository(*top).refusal, c.refusal) << c.answer;
    EXPECT_FALSE(create_checkpoint(repo.root(), "t"));
    // git was asked once, and kiv's own git wrote nothing.
    EXPECT_EQ(test::read_file(asked), "x\n");
    EXPECT_EQ(repo.git("for-each-ref refs/kiv"), "");
  }
}

// A file replaced whole: the content and mode arrive, a link stays a link,
// and of the temporary files beside it only those whose process ended and
// that no one holds locked are removed.
TEST(ReplacingWrites, WriteAndCleanStaleTemporaries) {
  test::TempDir dir;
  pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ::waitpid(ended, nullptr, 0);
  const std::string e = std::to_string(ended);
  const std::string gone = ".f.kivtmp." + e + ".AbC123", held = ".f.kivtmp." + e + ".LcK000",
                    alive = ".f.kivtmp.1.AbC123", odd = ".f.kivtmp." + e + ".AbC1234", plain = "f.kivtmp." + e + ".AbC123",
                    user = ".f.tmp." + e + ".AbC123", folder = ".f.kivtmp." + e + ".DiR000";
  for (const std::string& name : {gone, held, alive, odd, plain, user}) test::write_file(dir / name, "x");
  // kiv makes no folder beside a file: one of that name is the user's.
  test::write_file(dir / folder / "inside", "kept");
  int lock = ::open((dir / held).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  test::write_file(dir / "f", "old");
  fs::create_symlink("f", dir / "link");

  write_file_replacing(dir / "link", "new", 0640);
  EXPECT_TRUE(fs::is_symlink(dir / "link"));
  EXPECT_EQ(test::read_file(dir / "f"), "new");
  EXPECT_EQ(test::file_mode(dir / "f"), 0640u);
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir.path())) left.insert(entry.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"f", "link", held, alive, odd, plain, user, folder}));
  EXPECT_EQ(test::read_file(dir / folder / "inside"), "kept");
  ::close(lock);
}

TEST(Checkpoints, ParseLineAndIds) {
  struct Case {
    std::string line;
    CheckpointEntry entry;
  };
  const std::vector<Case> cases = {
      {"1-001\t2 hours ago\tkiv checkpoint: fix\tit", {"1-001", "2 hours ago", "fix\tit"}},
      {"1-001", {"1-001", "", ""}},
      {"1-001\tnow", {"1-001", "now", ""}},
      {"1-001\tnow\tkiv checkpoint:", {"1-001", "now", ""}},
      {"1-001\tnow\tKiv checkpoint: x", {"1-001", "now", ""}},
      {"1-001\tnow\tkiv checkpoint: ", {"1-001", "now", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_checkpoint_line(c.line), c.entry) << c.line;

  std::string a = next_checkpoint_id(), b = next_checkpoint_id();
  EXPECT_TRUE(std::regex_match(a, std::regex(R"(\d{13}-\d{3,})"))) << a;
  EXPECT_LT(a, b);
  EXPECT_EQ(std::stoull(b.substr(14)), std::stoull(a.substr(14)) + 1);
}

// A new id follows every id of kiv's form already in the repository, also
// one from the future or drawn by a clock set back; other names play no
// part. Newest first means by time and counter as numbers.
TEST(Checkpoints, NewIdsFollowEveryExistingOne) {
  const std::string now = next_checkpoint_id();
  const std::string now_ms = now.substr(0, now.find('-'));
  struct Case {
    std::vector<std::string> existing;
    std::string after;  // the new id must be newer than this
    std::string prefix;  // and start with it ("" for the clock's time)
  };
  const std::vector<Case> cases = {
      {{}, "", ""},
      {{"0000000000001-001", "abc", "9-9"}, "0000000000001-001", ""},
      {{"9999999999999-001"}, "9999999999999-001", "9999999999999-"},
      {{"9999999999999-001", "9999999999999-1042"}, "9999999999999-1042", "9999999999999-"},
      {{"99999999999999-007"}, "99999999999999-007", "99999999999999-"},
      {{"99999999999999999999-001"}, "", ""},  // past what a number holds: not kiv's form
  };
  for (const auto& c : cases) {
    std::string id = next_checkpoint_id_after(c.existing);
    SCOPED_TRACE(id);
    EXPECT_TRUE(std::regex_match(id, std::regex(R"(\d{13,}-\d{3,})")));
    for (const auto& e : c.existing) EXPECT_TRUE(checkpoint_newer(id, e)) << e;
    if (!c.after.empty()) {
      EXPECT_TRUE(checkpoint_newer(id, c.after));
    }
    EXPECT_TRUE(id.starts_with(c.prefix.empty() ? now_ms.substr(0, 8) : c.prefix));
  }
  struct Order {
    std::string newer, older;
  };
  for (const auto& o : std::vector<Order>{{"1700000000000-1000", "1700000000000-999"},
                                          {"10000000000000-001", "9999999999999-999"},
                                          {"0000000000001-001", "zzz"},
                                          {"zzz", "aaa"}}) {
    EXPECT_TRUE(checkpoint_newer(o.newer, o.older)) << o.newer << " " << o.older;
    EXPECT_FALSE(checkpoint_newer(o.older, o.newer)) << o.newer << " " << o.older;
  }
}

// The list is newest first by those numbers, and undo's newest is the
// checkpoint kiv made last, whatever the repository ships (also ids from
// the future: a new id follows kiv's own, not what a repository ships).
TEST(Checkpoints, ListOrderFollowsTimeAndCounterAsNumbers) {
  Repo repo;
  repo.write("a.txt", "a");
  repo.commit_all("init");
  for (const char* shipped : {"9999999999999-999", "9999999999999-1000", "zzz"})
    repo.git(std::string("update-ref refs/kiv/ckpt/") + shipped + " HEAD");
  auto id = create_checkpoint(repo.root(), "mine");
  ASSERT_TRUE(id);
  std::vector<std::string> ids;
  for (const auto& e : list_checkpoints(repo.root()).entries) ids.push_back(e.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"9999999999999-1000", "9999999999999-999", *id, "zzz"}));
  EXPECT_EQ(latest_checkpoint_ref(repo.root()), "refs/kiv/ckpt/" + *id);
}

// Undo writes only what changed: the restore's private index starts from
// the user's, so after a one-file change is undone every other file keeps
// its inode and modification time, in a plain repository, a linked
// worktree, with a submodule (the change inside it) and with git-lfs.
TEST(Checkpoints, UndoOfOneFileLeavesEveryOtherFileAlone) {
  struct Case {
    const char* name;
    // Sets up beside the committed files; gives the work tree and the file
    // the task changes. False: skipped.
    std::function<bool(Repo&, fs::path& top, std::string& changed)> prepare;
  };
  const std::vector<Case> cases = {
      {"plain", [](Repo&, fs::path&, std::string&) { return true; }},
      {"worktree",
       [](Repo& repo, fs::path& top, std::string&) {
         top = repo.root().parent_path() / "linked";
         repo.git("worktree add -q " + top.string());
         return true;
       }},
      {"submodule",
       [](Repo& repo, fs::path&, std::string& changed) {
         const fs::path lib = repo.root().parent_path() / "lib";
         test::sh("git init -q -b main " + lib.string());
         test::write_file(lib / "f.txt", "lib\n");
         test::write_file(lib / "g.txt", "other\n");
         test::sh("git add -A && git commit -q -m lib", lib);
         repo.git("-c protocol.file.allow=always submodule add -q " + lib.string() + " lib");
         repo.git("commit -q -m sub");
         changed = "lib/f.txt";
         return true;
       }},
      {"lfs",
       [](Repo& repo, fs::path&, std::string&) {
         if (!program_on_path("git-lfs")) return false;
         repo.git("lfs install --skip-repo >/dev/null");
         repo.git("lfs track '*.bin' >/dev/null");
         repo.write("big.bin", std::string(4000, 'x'));
         repo.write("other.bin", std::string(3000, 'y'));
         repo.commit_all("lfs");
         return true;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Repo repo;
    for (int i = 0; i < 12; ++i) repo.write("d" + std::to_string(i % 3) + "/f" + std::to_string(i) + ".txt", "file " + std::to_string(i) + "\n");
    repo.commit_all("init");
    fs::path top = repo.root();
    std::string changed = "d1/f4.txt";
    if (!c.prepare(repo, top, changed)) continue;
    // Every file of the work tree (git folders left out): inode and time.
    auto stamps = [&] {
      std::map<std::string, std::tuple<ino_t, long, long>> out;
      for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator(); ++it) {
        if (it->path().filename() == ".git") {
          if (it->is_directory()) it.disable_recursion_pending();
          continue;
        }
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        out[fs::relative(it->path(), top).string()] = {st.st_ino, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
      }
      return out;
    };
    auto id = create_checkpoint(top, "one file");
    ASSERT_TRUE(id);
    const auto before = stamps();
    ASSERT_TRUE(before.count(changed));
    const std::string original = test::read_file(top / changed);
    test::write_file(top / changed, "the task's\n");
    restore_checkpoint(top, *id);
    EXPECT_EQ(test::read_file(top / changed), original);
    const auto after = stamps();
    EXPECT_EQ(after.size(), before.size());
    for (const auto& [name, stamp] : before)
      if (name != changed) {
        EXPECT_TRUE(after.count(name) && after.at(name) == stamp) << name;
      }
  }
}

// A repository that ships 100,000 refs under kiv's names (ahead of kiv's
// own, as from the future): the list reads a bounded number of them, and
// undo's checkpoint is the one kiv made, not a shipped one.
TEST(Checkpoints, ShippedRefsNeitherGrowTheListNorTakeUndo) {
  Repo repo;
  repo.write("a.txt", "mine\n");
  repo.commit_all("init");
  auto id = create_checkpoint(repo.root(), "mine");
  ASSERT_TRUE(id);
  repo.write("a.txt", "the task's\n");
  // The shipped refs name a commit of other content.
  const std::string blob = trimmed_text(test::sh("echo shipped | git hash-object -w --stdin", repo.root()));
  const std::string shipped_tree =
      trimmed_text(test::sh("printf '100644 blob " + blob + "\\ta.txt\\n' | git mktree", repo.root()));
  const std::string shipped = trimmed_text(repo.git("commit-tree -m 'kiv checkpoint: shipped' " + shipped_tree));
  ASSERT_FALSE(shipped.empty());
  std::string packed = "# pack-refs with: peeled fully-peeled sorted \n";
  char name[64];
  for (int i = 0; i < 100'000; ++i) {
    std::snprintf(name, sizeof name, "9999999999999-%06d", i);
    packed += shipped + " refs/kiv/ckpt/" + name + "\n";
  }
  test::write_file(repo.root() / ".git/packed-refs", packed);

  const CheckpointListing listing = list_checkpoints(repo.root());
  EXPECT_TRUE(listing.more);
  ASSERT_EQ(listing.entries.size(), 51u);
  EXPECT_EQ(listing.entries.front().id, "9999999999999-099999");
  EXPECT_EQ(listing.entries.back().id, *id);
  EXPECT_EQ(listing.entries.back().subject, "mine");

  EXPECT_EQ(latest_checkpoint_ref(repo.root()), "refs/kiv/ckpt/" + *id);
  restore_checkpoint(repo.root(), latest_own_checkpoint(repo.root()).entry->id);
  EXPECT_EQ(repo.read("a.txt"), "mine\n");

  // The next checkpoint is taken under kiv's next id, not after the
  // shipped ones, and is undo's from then on.
  auto next = create_checkpoint(repo.root(), "next");
  ASSERT_TRUE(next);
  EXPECT_TRUE(checkpoint_newer(*next, *id));
  EXPECT_EQ(latest_checkpoint_ref(repo.root()), "refs/kiv/ckpt/" + *next);
}

// A ref of kiv's name that no longer holds what kiv made there (replaced
// by a shipped one) is not undo's: the one before it is.
TEST(Checkpoints, UndoSkipsARefReplacedSinceKivMadeIt) {
  Repo repo;
  repo.write("a.txt", "one\n");
  repo.commit_all("init");
  auto first = create_checkpoint(repo.root(), "first");
  repo.write("a.txt", "two\n");
  auto second = create_checkpoint(repo.root(), "second");
  ASSERT_TRUE(first && second);
  repo.git("update-ref refs/kiv/ckpt/" + *second + " HEAD");
  EXPECT_EQ(latest_checkpoint_ref(repo.root()), "refs/kiv/ckpt/" + *first);
  LatestCheckpoint latest = latest_own_checkpoint(repo.root());
  EXPECT_FALSE(latest.last_task_missed);
  // A task that got no checkpoint (here: a filter program of the
  // repository's own) is recorded, and undo learns of it; the next
  // checkpoint made clears it.
  repo.git("config filter.x.clean cat");
  repo.write(".gitattributes", "*.txt filter=x\n");
  EXPECT_FALSE(create_checkpoint(repo.root(), "none"));
  latest = latest_own_checkpoint(repo.root());
  EXPECT_TRUE(latest.last_task_missed);
  EXPECT_EQ(latest.entry->id, *first);
  repo.git("config --unset filter.x.clean");
  ASSERT_TRUE(create_checkpoint(repo.root(), "again"));
  EXPECT_FALSE(latest_own_checkpoint(repo.root()).last_task_missed);
}

// The restore works through a private index: another git holding the
// user's index lock does not stop it, and the lock stays as it was.
TEST(Checkpoints, RestoreLeavesTheUsersIndexAndItsLockAlone) {
  Repo repo;
  repo.write("a.txt", "a");
  repo.commit_all("init");
  auto id = create_checkpoint(repo.root(), "t");
  ASSERT_TRUE(id);
  repo.write("a.txt", "changed");
  test::write_file(repo.root() / ".git/index.lock", "held");
  const std::string index = test::read_file(repo.root() / ".git/index");
  restore_checkpoint(repo.root(), *id);
  EXPECT_EQ(repo.read("a.txt"), "a");
  EXPECT_EQ(test::read_file(repo.root() / ".git/index.lock"), "held");
  EXPECT_EQ(test::read_file(repo.root() / ".git/index"), index);
  EXPECT_TRUE(fs::is_empty(repo.tmp()));
}

}  // namespace
}  // namespace kiv
