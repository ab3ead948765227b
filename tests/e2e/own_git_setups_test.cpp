// Checkpoints, diff and undo in the repositories people have: git-lfs, a
// group-shared repository, no git identity, a submodule edited by the task,
// a repository that ships a checkpoint from the future, an undo killed
// midway, kiv ended while its git waits; contained and as on a kernel
// without Landlock.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "base/process.h"
#include "own_git_fixture.h"

namespace kiv::test {
namespace {

// Random bytes: content git-lfs stores aside.
std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen() & 0xff);
  return out;
}

const std::string kMade = "\x1b[2m(已建检查点 ";

class OwnGitSetups : public OwnGitRun {
 public:
  // Runs `body` once contained and once as on a kernel without Landlock,
  // each in a fresh project.
  void both(const std::function<void()>& body) {
    for (bool contained : {true, false}) {
      SCOPED_TRACE(contained ? "contained" : "without Landlock");
      contained_ = contained;
      fs::remove_all(proj_);
      fs::create_directories(proj_);
      body();
    }
  }
  std::string checkpoint_ids(const fs::path& dir) {
    return git("for-each-ref --format='%(refname:strip=3)' refs/kiv/ckpt", dir);
  }
};

// git-lfs set up by the user (`git lfs install`), its files edited, new and
// only touched: the model's git reads answer as plain git does, the task
// has its checkpoint, diff sees the changes, and undo brings every LFS file
// back byte for byte. Contained, git-lfs changes modes of its temporary
// objects beneath the repository's lfs folder.
TEST_F(OwnGitSetups, GitLfsFilesEditedNewAndTouched) {
  if (!program_on_path("git-lfs")) GTEST_SKIP() << "git-lfs is missing";
  sh("git lfs install --skip-repo >/dev/null");
  const std::string v1 = random_bytes(5000, 1), v2 = random_bytes(5000, 2), kept = random_bytes(3000, 3);
  both([&] {
    repo(proj_, {{"a.txt", "a\n"}});
    git("lfs track '*.bin' >/dev/null", proj_);
    write_file(proj_ / "big.bin", v1);
    write_file(proj_ / "kept.bin", kept);
    git("add -A", proj_);
    git("commit -q -m lfs", proj_);
    ASSERT_TRUE(contains(git("lfs ls-files", proj_), "big.bin"));
    // Before the task: an LFS file edited, one new, one only touched.
    write_file(proj_ / "big.bin", v2);
    write_file(proj_ / "new.bin", v1);
    sh("touch -d '2 minutes ago' kept.bin", proj_);
    const std::vector<std::string> reads = {"git status --porcelain", "git diff --stat"};
    std::vector<std::string> plain;
    for (const std::string& line : reads) plain.push_back(sh(line, proj_));

    KivRun made = task({reads[0], reads[1], "printf 'task' > big.bin; printf 'task' > new.bin; printf 'task' > kept.bin"});
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_TRUE(made.err.starts_with(kMade)) << made.err;
    std::vector<std::string> results = tool_results();
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0], plain[0]);
    EXPECT_EQ(results[1], plain[1]);

    KivRun diff = kiv({"diff", "cp"});
    EXPECT_EQ(diff.status, 0) << diff.err;
    EXPECT_TRUE(contains(diff.out, "big.bin")) << diff.out << diff.err;
    KivRun undo = kiv({"undo", "-y"});
    ASSERT_EQ(undo.status, 0) << undo.out << undo.err;
    EXPECT_EQ(read_file(proj_ / "big.bin"), v2);
    EXPECT_EQ(read_file(proj_ / "new.bin"), v1);
    EXPECT_EQ(read_file(proj_ / "kept.bin"), kept);
  });
}

// A repository shared with a group: git sets the modes of what it writes.
// A user without any git identity: the checkpoint carries kiv's own.
TEST_F(OwnGitSetups, SharedRepositoryWithoutIdentity) {
  both([&] {
    repo(proj_, {{"a.txt", "a\n"}});
    git("config core.sharedRepository group", proj_);
    write_file(proj_ / "a.txt", "before\n");
    KivRun made = task({"printf 'task\\n' > a.txt"});
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_TRUE(made.err.starts_with(kMade)) << made.err;
    const std::string id = git("for-each-ref --format='%(refname:strip=3)' refs/kiv/ckpt", proj_);
    EXPECT_EQ(git("log -1 --format=%an refs/kiv/ckpt/" + id.substr(0, id.size() - 1), proj_), "kiv\n");
    KivRun diff = kiv({"diff", "cp"});
    EXPECT_TRUE(contains(diff.out, "+task")) << diff.out << diff.err;
    KivRun undo = kiv({"undo", "-y"});
    ASSERT_EQ(undo.status, 0) << undo.out << undo.err;
    EXPECT_EQ(read_file(proj_ / "a.txt"), "before\n");
  });
}

// A task that edits a file in a submodule: undo writes it back in the
// submodule's own git folder. A submodule that cannot be written back is
// named, and no success is printed.
TEST_F(OwnGitSetups, SubmoduleEditedByTheTask) {
  both([&] {
    const fs::path lib = base_ / "lib";
    fs::remove_all(lib);
    repo(lib, {{"f.txt", "lib\n"}});
    repo(proj_, {{"a.txt", "a\n"}});
    git("submodule add -q " + lib.string() + " libsub", proj_);
    git("commit -q -m sub", proj_);
    write_file(proj_ / "libsub/f.txt", "before\n");
    KivRun made = task({"printf 'task\\n' > libsub/f.txt; printf 'task\\n' > a.txt"});
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_TRUE(made.err.starts_with(kMade)) << made.err;
    EXPECT_FALSE(contains(made.err, "子模块")) << made.err;
    // The superproject's diff shows its own file, and names the submodule
    // whose files the task changed, as plain `git diff` does ("-dirty").
    KivRun diff = kiv({"diff", "cp"});
    EXPECT_TRUE(contains(diff.out, "a.txt")) << diff.out << diff.err;
    EXPECT_TRUE(contains(diff.out, "子模块有改动(-dirty):libsub\n")) << diff.out << diff.err;

    KivRun undo = kiv({"undo", "-y"});
    ASSERT_EQ(undo.status, 0) << undo.out << undo.err;
    EXPECT_EQ(read_file(proj_ / "libsub/f.txt"), "before\n");
    EXPECT_EQ(read_file(proj_ / "a.txt"), "a\n");

    // The submodule's checkpoint is gone: undo says which was not written
    // back.
    write_file(proj_ / "libsub/f.txt", "later\n");
    const std::string id = checkpoint_ids(proj_);
    git("update-ref -d refs/kiv/ckpt/" + id.substr(0, id.size() - 1), proj_ / "libsub");
    KivRun partial = kiv({"undo", "-y"});
    EXPECT_EQ(partial.status, 1);
    EXPECT_FALSE(contains(partial.out, "✓")) << partial.out;
    EXPECT_TRUE(contains(partial.err, "libsub(没有它的检查点)")) << partial.err;
    EXPECT_EQ(read_file(proj_ / "libsub/f.txt"), "later\n");

    // A submodule that gets no snapshot is named when the task starts.
    git("config filter.crypt.clean ./enc.sh", proj_ / "libsub");
    KivRun missed = task({});
    EXPECT_TRUE(contains(missed.err, "(子模块不在此检查点中:libsub(仓库配置了过滤程序 crypt))")) << missed.err;
  });
}

// A repository inside the project with no .gitmodules entry (a clone of
// another project beside the code, or one committed as a bare gitlink): its
// work tree is snapshotted and restored in its own git folder, like a
// submodule's.
TEST_F(OwnGitSetups, EmbeddedRepositoryEditedByTheTask) {
  both([&] {
    repo(proj_, {{"a.txt", "a\n"}});
    repo(proj_ / "vendored", {{"f.txt", "v\n"}});
    repo(proj_ / "linked", {{"g.txt", "l\n"}});
    git("add linked", proj_);
    git("commit -q -m linked", proj_);
    write_file(proj_ / "vendored/f.txt", "before\n");
    write_file(proj_ / "linked/g.txt", "before\n");
    KivRun made = task({"printf 'task\\n' > vendored/f.txt; printf 'task\\n' > linked/g.txt"});
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_TRUE(made.err.starts_with(kMade)) << made.err;
    ASSERT_EQ(read_file(proj_ / "vendored/f.txt"), "task\n");
    KivRun diff = kiv({"diff"});
    EXPECT_TRUE(contains(diff.out, "子模块有改动(-dirty):") && contains(diff.out, "linked") &&
                contains(diff.out, "vendored"))
        << diff.out << diff.err;
    KivRun undo = kiv({"undo", "-y"});
    ASSERT_EQ(undo.status, 0) << undo.out << undo.err;
    EXPECT_EQ(read_file(proj_ / "vendored/f.txt"), "before\n");
    EXPECT_EQ(read_file(proj_ / "linked/g.txt"), "before\n");
  });
}

// A repository that ships a checkpoint from the future: it is listed as
// the newest, but undo restores the task's own checkpoint, which kiv
// recorded, and a second task comes after the first.
TEST_F(OwnGitSetups, ShippedCheckpointFromTheFuture) {
  both([&] {
    repo(proj_, {{"a.txt", "shipped\n"}});
    git("update-ref refs/kiv/ckpt/9999999999999-001 HEAD", proj_);
    write_file(proj_ / "a.txt", "mine\n");
    KivRun made = task({"printf 'task\\n' > a.txt"});
    ASSERT_EQ(made.status, 0) << made.err;
    ASSERT_TRUE(made.err.starts_with(kMade)) << made.err;
    const std::string id = made.err.substr(kMade.size(), made.err.find(';') - kMade.size());
    KivRun list = kiv({"checkpoint", "list"});
    EXPECT_TRUE(list.out.starts_with("9999999999999-001  ")) << list.out;
    EXPECT_TRUE(contains(list.out, "\n" + id + "  ")) << list.out;
    KivRun undo = kiv({"undo", "-y"});
    ASSERT_EQ(undo.status, 0) << undo.out << undo.err;
    EXPECT_EQ(read_file(proj_ / "a.txt"), "mine\n");
    // A second task still comes after both.
    KivRun again = task({});
    const std::string second = again.err.substr(kMade.size(), again.err.find(';') - kMade.size());
    EXPECT_GT(second, id);
  });
}

// The pid of a child of `parent` running `program` whose command line holds
// `word`; 0 when there is none.
pid_t child_running(pid_t parent, const std::string& program, const std::string& word) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid != parent || state == 'Z') continue;
    std::ifstream cmd(e.path() / "cmdline");
    std::string args((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
    std::replace(args.begin(), args.end(), '\0', ' ');
    if (args.starts_with(program) && args.find(word) != std::string::npos) return std::stoi(name);
  }
  return 0;
}

// Waits for `done` up to a generous cap, looking again after short pauses.
bool eventually(const std::function<bool()>& done) {
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60); std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

// kiv started with `args` in the project, not waited for.
Child start_kiv(OwnGitRun& t, std::vector<std::string> args) {
  SpawnOptions o;
  o.argv = {KIV_BINARY};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  if (!t.contained_) o.argv.insert(o.argv.begin(), no_landlock());
  o.cwd = t.proj_.string();
  o.set_env = t.env();
  o.in = o.out = o.err = Stdio::null;
  return Child::spawn(o);
}

// An undo killed while git writes the files back: no lock is left in the
// repository, and the next undo restores everything.
TEST_F(OwnGitSetups, KilledUndoLeavesNoLockAndCanBeRepeated) {
  both([&] {
    std::map<std::string, std::string> files;
    for (int i = 0; i < 3000; ++i) files["d" + std::to_string(i % 30) + "/f" + std::to_string(i) + ".txt"] = "v1 " + std::to_string(i) + "\n";
    repo(proj_, files);
    KivRun made = task({});
    ASSERT_TRUE(made.err.starts_with(kMade)) << made.err;
    sh("for f in d*/f*.txt; do echo v2 > \"$f\"; done", proj_);
    int killed = 0;
    for (int round = 0; round < 3; ++round) {
      Child undo = start_kiv(*this, {"undo", "-y"});
      const pid_t pid = undo.pid();
      pid_t restore = 0;
      const bool seen = eventually([&] {
        restore = child_running(pid, "git", " restore ");
        return restore != 0 || undo.try_wait().has_value();
      });
      ASSERT_TRUE(seen);
      if (!restore) continue;  // it finished first: the next round tries again
      ::kill(pid, SIGKILL);
      undo.wait();
      ++killed;
      // The git child ends with kiv.
      EXPECT_TRUE(eventually([&] { return process_ended(restore); }));
      EXPECT_FALSE(fs::exists(proj_ / ".git/index.lock"));
    }
    EXPECT_GT(killed, 0);
    KivRun again = kiv({"undo", "-y"});
    ASSERT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_EQ(read_file(proj_ / "d7/f1237.txt"), "v1 1237\n");
    EXPECT_EQ(sh("grep -L '^v1 ' d*/f*.txt | wc -l", proj_), "0\n");
    EXPECT_FALSE(fs::exists(proj_ / ".git/index.lock"));
    // The private folders of the killed runs are gone too.
    EXPECT_TRUE(fs::is_empty(base_ / "tmp")) << sh("ls -a " + (base_ / "tmp").string());
  });
}

// kiv ended by SIGTERM while its git waits on a FIFO the repository's
// configuration includes: no git child is left behind.
TEST_F(OwnGitSetups, NoGitChildOutlivesKiv) {
  both([&] {
    repo(proj_, {{"a.txt", "a\n"}});
    ASSERT_EQ(::mkfifo((proj_ / ".git/more.cfg").c_str(), 0600), 0);
    git("config include.path more.cfg", proj_);
    Child kiv_run = start_kiv(*this, {"checkpoint", "list"});
    pid_t waiting = 0;
    ASSERT_TRUE(eventually([&] { return (waiting = child_running(kiv_run.pid(), "git", "rev-parse")) != 0; }));
    ::kill(kiv_run.pid(), SIGTERM);
    kiv_run.wait();
    EXPECT_TRUE(eventually([&] { return process_ended(waiting); }));
  });
}

// The shell's /undo after a task that got no checkpoint: it never says
// that there is nothing to undo, and a checkpoint older than that task is
// shown as such.
TEST_F(OwnGitSetups, UndoAfterATaskWithoutCheckpointSaysSo) {
  // While this file of the project exists, the snapshot's `git add` fails.
  const fs::path fail = proj_ / "fail-add";
  program(bin_ / "git", "case \" $* \" in *\" add -A \"*) [ -e '" + fail.string() +
                            "' ] && { echo 'fatal: adding files failed' >&2; exit 128; };; esac\nexec " +
                            sh("command -v git").substr(0, sh("command -v git").size() - 1) + " \"$@\"");
  repo(proj_, {{"a.txt", "a\n"}});
  auto edit = [](const std::string& line, const std::string& id) {
    return json{{"tool_calls", {{{"id", id}, {"name", "bash"}, {"arguments", json({{"command", line}}).dump()}}}}};
  };
  // No checkpoint at all.
  write_file(fail, "");
  gateway_.start(json{{"replies", {edit("printf 'x\\n' > a.txt", "c1"), {{"text", "好"}}}}});
  KivRun none = kiv({"--yes"}, "改一下\n/undo\n/quit\n");
  gateway_.stop();
  EXPECT_TRUE(contains(none.err, "(未能建立检查点:git 出错:adding files failed;本任务没有回滚点)")) << none.err;
  EXPECT_TRUE(contains(none.out, "(暂无检查点:最近的任务未能建立检查点,无法撤销)")) << none.out;
  EXPECT_FALSE(contains(none.out, "还没有可撤销的改动")) << none.out;

  // A checkpoint of an earlier task, then a task without one.
  fs::remove(fail);
  gateway_.start(json{{"replies", {edit("touch fail-add", "c1"), {{"text", "好"}},
                                   edit("printf 'y\\n' > a.txt", "c2"), {{"text", "好"}}}}});
  KivRun older = kiv({"--yes"}, "第一个\n第二个\n/undo\nn\n/quit\n");
  gateway_.stop();
  EXPECT_TRUE(contains(older.out, "│ 注意:最近的任务未能建立检查点,这个检查点在它之前。\n")) << older.out;
}

}  // namespace
}  // namespace kiv::test
