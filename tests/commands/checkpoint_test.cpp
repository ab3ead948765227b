// Checkpoint list and rollback, undo and diff, end to end.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <regex>

#include "commands/checkpoint_cmd.h"
#include "store/stale_temps.h"
#include "subcommand_fixture.h"

namespace kiv::test {
namespace {

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// The environment of a run whose git is a script in `bin`: the shell text
// `first`, then the real git with the same arguments.
std::vector<std::pair<std::string, std::string>> with_wrapped_git(std::vector<std::pair<std::string, std::string>> env,
                                                                   const fs::path& bin, const std::string& first) {
  fs::create_directories(bin);
  write_file(bin / "git", "#!/bin/sh\n" + first + "\nexec " + trimmed(sh("command -v git")) + " \"$@\"\n");
  ::chmod((bin / "git").c_str(), 0755);
  env.emplace_back("PATH", bin.string() + ":" + std::getenv("PATH"));
  return env;
}

// A terminal for a page written in this process: what is written to out()
// is read back from the other side, byte for byte.
class Terminal {
 public:
  Terminal() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) throw std::runtime_error("no pty");
    int slave = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
    struct termios t {};
    ::tcgetattr(slave, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(slave, TCSANOW, &t);
    out_ = ::fdopen(slave, "w");
  }
  ~Terminal() {
    if (out_) std::fclose(out_);
    ::close(master_);
  }
  std::FILE* out() { return out_; }
  std::string read() {
    std::fflush(out_);
    std::string text;
    char buf[4096];
    for (;;) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) break;
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    return text;
  }

 private:
  int master_ = -1;
  std::FILE* out_ = nullptr;
};

TEST_F(Subcommands, CheckpointListShowsTheTaskCheckpoint) {
  seed_task();
  std::string id = trimmed(checkpoint_id());
  Result r = kiv({"checkpoint", "list"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::regex_match(r.out, std::regex(id + "  .{14}  改一下文件\n"))) << r.out;
}

TEST_F(Subcommands, UndoAnswers) {
  seed_task();
  std::string id = trimmed(checkpoint_id());
  size_t before = audit_records().size();

  Result no = kiv({"undo"}, "n\n");
  EXPECT_EQ(no.status, 0) << no.err;
  EXPECT_TRUE(std::regex_match(no.out, std::regex("即将回滚工作区到检查点 " + id + "\\(.+ · 改一下文件\\)\n"
                                                  "确认\\? \\[y\\]是 \\[N\\]否 › \\(已取消\\)\n")))
      << no.out;
  EXPECT_EQ(read_file(repo_ / "a.txt"), "改过\n");
  std::vector<json> records = audit_records();
  ASSERT_EQ(records.size(), before + 1);
  EXPECT_EQ(records.back()["kind"], "bash");
  EXPECT_EQ(records.back()["target"], "checkpoint " + id);
  EXPECT_EQ(records.back()["decision"], "rejected");
  EXPECT_EQ(records.back()["reason"], "kiv undo 用户取消");

  Result yes = kiv({"undo"}, "  是 \n");
  EXPECT_EQ(yes.status, 0) << yes.err;
  EXPECT_TRUE(contains(yes.out, "✓ 已回滚工作区到检查点 " + id + "(改一下文件)\n注意:此检查点之后「新建」的文件不会被删除。\n"))
      << yes.out;
  EXPECT_EQ(read_file(repo_ / "a.txt"), "原始内容\n");
  EXPECT_EQ(read_file(repo_ / "new.txt"), "新的\n");
  records = audit_records();
  ASSERT_EQ(records.size(), before + 2);
  EXPECT_EQ(records.back()["decision"], "allow");
  EXPECT_EQ(records.back()["reason"], "kiv undo 用户确认");
  EXPECT_TRUE(records.back()["exit"].is_null());

  // -y asks nothing: stdin is closed, and the same checkpoint is restored again.
  write_file(repo_ / "a.txt", "又改了\n");
  std::vector<std::string> argv = {"sh", "-c", std::string(KIV_BINARY) + " undo -y <&-"};
  Result auto_yes = run(argv, env(), repo_);
  EXPECT_EQ(auto_yes.status, 0) << auto_yes.err;
  EXPECT_EQ(auto_yes.out, "✓ 已回滚工作区到检查点 " + id + "(改一下文件)\n注意:此检查点之后「新建」的文件不会被删除。\n");
  EXPECT_EQ(read_file(repo_ / "a.txt"), "原始内容\n");
  EXPECT_EQ(audit_records().back()["reason"], "kiv undo -y 自动确认");

  // End of input is a no.
  EXPECT_TRUE(contains(kiv({"undo"}).out, "(已取消)\n"));
}

// After a task that could not make a checkpoint, undo says that the
// checkpoint it restores is older than that task before it asks.
TEST_F(Subcommands, UndoWarnsWhenTheLastTaskHadNoCheckpoint) {
  seed_task();
  std::string id = trimmed(checkpoint_id());
  // The next task meets a filter program of the repository's own: no
  // checkpoint.
  git("config filter.x.clean cat");
  write_file(repo_ / ".gitattributes", "*.md filter=x\n");
  json script = {{"replies", {{{"text", "好"}}}}};
  write_file(work_ / "script.json", script.dump());
  gateway_ = start_test_gateway(KIV_TEST_GATEWAY, work_ / "script.json", std::nullopt, 120, base_url_);
  Result task = kiv({"--yes", "-p", "再来"});
  ASSERT_EQ(task.status, 0) << task.err;
  EXPECT_TRUE(contains(task.err, "未能建立检查点")) << task.err;
  git("config --unset filter.x.clean");
  fs::remove(repo_ / ".gitattributes");
  Result no = kiv({"undo"}, "n\n");
  EXPECT_TRUE(no.out.starts_with("注意:最近的任务未能建立检查点,这个检查点在它之前。\n即将回滚工作区到检查点 " + id))
      << no.out;
}

TEST_F(Subcommands, RollbackOfAnUnknownCheckpointChangesNothing) {
  seed_task();
  std::string status = git("status --porcelain");
  size_t records = audit_records().size();
  Result r = kiv({"checkpoint", "rollback", "nope"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(contains(r.err, "找不到 checkpoint「nope」")) << r.err;
  EXPECT_EQ(git("status --porcelain"), status);
  EXPECT_EQ(read_file(repo_ / "a.txt"), "改过\n");

  std::string id = trimmed(checkpoint_id());
  Result ok = kiv({"checkpoint", "rollback", id});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out, "✓ 已回滚工作区到检查点 " + id + "\n注意:此检查点之后「新建」的文件不会被删除,如需清理请手动处理。\n");
  EXPECT_EQ(read_file(repo_ / "a.txt"), "原始内容\n");
  EXPECT_TRUE(fs::exists(repo_ / "new.txt"));
  EXPECT_EQ(audit_records().size(), records);  // a rollback writes no record
}

TEST_F(Subcommands, OutsideARepository) {
  fs::path plain = work_ / "plain";
  fs::create_directory(plain);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  };
  const std::vector<Case> cases = {
      {{"checkpoint", "list"}, 1, "", "当前目录不是 git 仓库,checkpoint 不可用。\n"},
      {{"undo", "-y"}, 1, "", "当前目录不是 git 仓库,无检查点。\n"},
      {{"diff"}, 0, "(当前目录不是 git 仓库,无法 diff)\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    Result r = kiv_in(plain, c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_FALSE(fs::exists(audit_path()));
}

TEST_F(Subcommands, WithoutCheckpoints) {
  EXPECT_EQ(kiv({"checkpoint", "list"}).out, "(暂无检查点;每个任务开始前会自动创建)\n");
  EXPECT_EQ(kiv({"undo"}).out, "(暂无检查点)\n");
  Result diff = kiv({"diff", "cp"});
  EXPECT_EQ(diff.status, 0);
  EXPECT_EQ(diff.out, "(暂无检查点)\n");
}

// A repository without commits: diff says so and offers the checkpoint;
// one where kiv makes no checkpoint (a filter program of its own) says why
// on the list page instead of promising one.
TEST_F(Subcommands, DiffWithoutCommitsAndListWhereKivMakesNone) {
  const fs::path fresh = work_ / "fresh";
  sh("git init -q -b main " + fresh.string());
  write_file(fresh / "a.txt", "a\n");
  Result diff = kiv_in(fresh, {"diff"});
  EXPECT_EQ(diff.status, 0) << diff.err;
  EXPECT_EQ(diff.out, "(仓库还没有提交,无法对比 HEAD;可用 `kiv diff cp` 对比最近检查点)\n");
  EXPECT_EQ(diff.err, "");

  git("config filter.x.clean cat");
  write_file(repo_ / ".gitattributes", "*.txt filter=x\n");
  Result list = kiv({"checkpoint", "list"});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out, "(没有可列的检查点:仓库配置了过滤程序 x)\n");
}

TEST_F(Subcommands, DiffLabelsAndReferences) {
  seed_task();
  fs::create_directory(repo_ / "sub");
  // The task changed a.txt and created new.txt: against HEAD the created
  // file shows as added as well, against a checkpoint too.
  const std::string checkpoint_ref = "refs/kiv/ckpt/" + trimmed(sh("git for-each-ref --format='%(refname:strip=3)' refs/kiv/ckpt", repo_));
  struct Case {
    fs::path cwd;
    std::vector<std::string> args;
    std::string heading;
    std::string summary;
  };
  const std::vector<Case> cases = {
      {repo_, {"diff"}, "相对 HEAD(未提交改动) 的改动\n", " 2 files changed"},
      {repo_, {"diff", "HEAD"}, "相对 HEAD 的改动\n", " 2 files changed"},
      {repo_, {"diff", "ckpt"}, "相对 最近检查点(任务开始前) 的改动\n", " 2 files changed"},
      {repo_ / "sub", {"diff", checkpoint_ref}, "相对 " + checkpoint_ref + " 的改动\n", " 2 files changed"},
      {repo_ / "sub", {"diff"}, "相对 HEAD(未提交改动) 的改动\n", " 2 files changed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    Result r = kiv_in(c.cwd, c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with(c.heading)) << r.out;
    EXPECT_TRUE(contains(r.out, c.summary)) << r.out;  // the summary
    EXPECT_TRUE(contains(r.out, "+改过")) << r.out;     // the full diff
    EXPECT_TRUE(contains(r.out, "new file mode")) << r.out;
    EXPECT_FALSE(contains(r.out, "deleted file mode")) << r.out;
  }
  // The user's index is not touched by the comparison.
  EXPECT_EQ(sh("git status --porcelain", repo_), " M a.txt\n?? new.txt\n");

  // On a terminal the files' own bytes show with their control characters
  // made visible, coloured; into a file or a pipe git's bytes go as they
  // are, a patch that applies; names are not quoted as octal escapes.
  const std::string before = read_file(repo_ / "a.txt");
  write_file(repo_ / "a.txt", "title \x1b]0;owned\x07 end\n");
  write_file(repo_ / "新文件.txt", "新\n");
  {
    Terminal pty;
    TempDir tmp;
    std::FILE* err = std::fopen((tmp.path() / "err").c_str(), "w+");
    EnvGuard home("HOME", home_.path().string());
    print_diff_stat(repo_, repo_, "HEAD", "HEAD", pty.out(), err);
    std::fclose(err);
    const std::string shown = pty.read();
    EXPECT_FALSE(contains(shown, "\x1b]0;")) << shown;
    EXPECT_TRUE(contains(shown, "\x1b[1m相对 HEAD 的改动\x1b[0m\n")) << shown;
    EXPECT_TRUE(contains(shown, "\x1b[32m+title \\x1b]0;owned\\x07 end\x1b[0m\n")) << shown;
  }
  Result piped = kiv({"diff"});
  EXPECT_FALSE(contains(piped.out, "\x1b[3")) << piped.out;
  EXPECT_TRUE(contains(piped.out, "\n+title \x1b]0;owned\x07 end\n")) << piped.out;
  EXPECT_TRUE(contains(piped.out, " 新文件.txt ")) << piped.out;
  EXPECT_TRUE(contains(piped.out, "+++ b/新文件.txt\n")) << piped.out;
  const std::string patch = piped.out.substr(piped.out.find("diff --git"));
  write_file(work_ / "x.patch", patch);
  sh("git stash -q -u && git apply " + (work_ / "x.patch").string() + " && git stash drop -q", repo_);
  EXPECT_EQ(read_file(repo_ / "a.txt"), "title \x1b]0;owned\x07 end\n");
  fs::remove(repo_ / "新文件.txt");
  write_file(repo_ / "a.txt", before);

  // Files only added since the checkpoint are changes too.
  sh("git checkout -q -- a.txt", repo_);
  Result added = kiv({"diff", "ckpt"});
  EXPECT_TRUE(contains(added.out, " 1 file changed")) << added.out;
  EXPECT_TRUE(contains(added.out, "new.txt")) << added.out;

  Result upper = kiv({"diff", "CP"});
  EXPECT_EQ(upper.status, 0);
  EXPECT_EQ(upper.out, "");
  EXPECT_TRUE(upper.err.starts_with("✗ git diff 失败:")) << upper.err;
  // git's own line breaks stay; other control characters are shown escaped.
  EXPECT_TRUE(contains(upper.err, "like this:\n'git")) << upper.err;
  EXPECT_FALSE(contains(upper.err, "\\n")) << upper.err;
  auto fake = with_wrapped_git(env(), work_ / "fake-git",
                               "case \" $* \" in *\" diff \"*) printf 'fatal: one\\ntwo \\033[2J\\rX\\n' >&2; exit 128;; esac");
  Result escaped = run({KIV_BINARY, "diff"}, fake, repo_);
  EXPECT_EQ(escaped.err, "✗ git diff 失败:fatal: one\ntwo \\x1b[2J\\x0dX\n");

  // A reference that looks like an option stays a reference.
  Result option = kiv({"diff", "--", "--output=" + (work_ / "written").string()});
  EXPECT_EQ(option.status, 0);
  EXPECT_TRUE(option.err.starts_with("✗ git diff 失败:")) << option.err;
  EXPECT_FALSE(fs::exists(work_ / "written"));
}

// Files the agent only created count as changes against HEAD; ignored ones
// do not.
TEST_F(Subcommands, DiffAgainstHeadCountsCreatedFiles) {
  write_file(repo_ / ".gitignore", "build/\n");
  git("add .gitignore && git commit -qm ignore");
  fs::create_directory(repo_ / "build");
  write_file(repo_ / "build" / "out.o", "obj");
  Result clean = kiv({"diff"});
  EXPECT_EQ(clean.out, "(相对 HEAD(未提交改动) 无改动)\n");
  write_file(repo_ / "created.txt", "新文件\n");
  Result r = kiv({"diff"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("相对 HEAD(未提交改动) 的改动\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "created.txt")) << r.out;
  EXPECT_TRUE(contains(r.out, "+新文件")) << r.out;
  EXPECT_FALSE(contains(r.out, "out.o")) << r.out;
  EXPECT_EQ(git("status --porcelain"), "?? created.txt\n");
}

// One headless task "任务" in `cwd` against a gateway serving `script`, with
// the environment `env` (its gateway address replaced); `--json` when
// `events` is set.
Result task_run(Child& gateway, std::string& base_url, const fs::path& work, const json& script,
                const std::vector<std::pair<std::string, std::string>>& env, const fs::path& cwd,
                bool events = false) {
  write_file(work / "script.json", script.dump());
  gateway = start_test_gateway(KIV_TEST_GATEWAY, work / "script.json", std::nullopt, 120, base_url);
  std::vector<std::pair<std::string, std::string>> e = env;
  for (auto& [k, v] : e)
    if (k == "KIV_API_BASE") v = base_url;
  std::vector<std::string> argv = {KIV_BINARY, "--yes", "-p", "任务"};
  if (events) argv.insert(argv.begin() + 1, "--json");
  Result r = run(argv, e, cwd);
  gateway.kill();
  gateway.wait();
  gateway = Child();
  return r;
}

const std::string kMade = "\x1b[2m(已建检查点 ";
const std::string kNotMade = "\x1b[2m(未能建立检查点:";

// The dim line of a task without checkpoint, with its cause.
std::string not_made(const std::string& cause) { return kNotMade + cause + ";本任务没有回滚点)\x1b[0m\n"; }

// When no snapshot can be made, the task still runs and one dim line says
// that it has no rollback point and why; outside a repository nothing is
// said.
TEST_F(Subcommands, ATaskWithoutCheckpointSaysSo) {
  auto e = with_wrapped_git(env(), work_ / "bin",
                            "case \" $* \" in *\" add -A \"*) echo 'fatal: adding files failed' >&2; exit 128;; esac");
  const json script = {{"replies", {{{"text", "好"}}}}};
  Result r = task_run(gateway_, base_url_, work_.path(), script, e, repo_);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "好\n");
  EXPECT_TRUE(contains(r.err, not_made("git 出错:adding files failed"))) << r.err;
  EXPECT_EQ(git("for-each-ref refs/kiv"), "");

  // A JSON run says it in the event stream instead.
  Result events = task_run(gateway_, base_url_, work_.path(), script, e, repo_, true);
  EXPECT_EQ(events.status, 0) << events.err;
  EXPECT_EQ(events.err, "");
  std::vector<std::string> types;
  for (const std::string& line : lines_of(events.out)) {
    json event = json::parse(line);
    types.push_back(event["type"]);
    if (event["type"] == "info") {
      EXPECT_EQ(event["message"], "未能建立检查点:git 出错:adding files failed;本任务没有回滚点");
    }
  }
  EXPECT_EQ(types, (std::vector<std::string>{"start", "info", "text", "result"})) << events.out;

  fs::path plain = work_ / "plain";
  fs::create_directory(plain);
  Result outside = task_run(gateway_, base_url_, work_.path(), script, env(), plain);
  EXPECT_EQ(outside.status, 0) << outside.err;
  EXPECT_FALSE(contains(outside.err, "检查点")) << outside.err;
  Result outside_events = task_run(gateway_, base_url_, work_.path(), script, env(), plain, true);
  EXPECT_EQ(outside_events.status, 0) << outside_events.err;
  EXPECT_FALSE(contains(outside_events.out, "检查点")) << outside_events.out;

  // A ".git" that git cannot read is still a repository: no rollback point.
  fs::path unreadable = work_ / "unreadable";
  fs::create_directories(unreadable / ".git");
  fs::create_directories(unreadable / "sub");
  Result broken = task_run(gateway_, base_url_, work_.path(), script, env(), unreadable / "sub");
  EXPECT_EQ(broken.status, 0) << broken.err;
  EXPECT_TRUE(contains(broken.err, not_made("git 无法读取此仓库"))) << broken.err;
  Result broken_events = task_run(gateway_, base_url_, work_.path(), script, env(), unreadable / "sub", true);
  EXPECT_TRUE(contains(broken_events.out, "未能建立检查点:git 无法读取此仓库;本任务没有回滚点")) << broken_events.out;
}

// The word kiv's own temporary names carry (".<name>.<word>.<pid>.XXXXXX").
std::string temporary_word() {
  std::string_view pattern = kReplacementTempExclusion;
  size_t start = pattern.find("**/.*.") + 6;
  return std::string(pattern.substr(start, pattern.find(".[0-9]") - start));
}

// User files named like kiv's temporaries, tracked or not, changed but not
// committed, and a file staged after the checkpoint: the checkpoint holds
// the user's changes, diff shows the task's changes to them, undo brings
// them back and keeps every file created since.
TEST_F(Subcommands, UserFilesNamedLikeTemporariesSurviveCheckpointUndoAndDiff) {
  const std::string word = temporary_word();
  const std::string db = ".db." + word + ".999997.sqlite", kivlike = ".zz." + word + ".999999.abcdef";
  fs::create_directory(repo_ / "sub");
  write_file(repo_ / "sub/a.txt", "a\n");
  write_file(repo_ / db, "v1\n");
  git("add -A && git commit -qm files");
  write_file(repo_ / "sub/a.txt", "a2\n");
  write_file(repo_ / db, "v2\n");
  write_file(repo_ / "u.txt", "u\n");
  write_file(repo_ / kivlike, "k\n");

  json script = {{"replies",
                  {{{"tool_calls",
                     {{{"id", "call_1"},
                       {"name", "bash"},
                       {"arguments", json({{"command", "printf 'task\\n' > sub/a.txt; printf 'v3\\n' > " + db +
                                                           "; printf 'o\\n' > sub/out.txt"}})
                                         .dump()}}}}},
                   {{"text", "好"}}}}};
  Result task = task_run(gateway_, base_url_, work_.path(), script, env(), repo_);
  ASSERT_EQ(task.status, 0) << task.err;
  ASSERT_EQ(read_file(repo_ / db), "v3\n");
  write_file(repo_ / "staged.txt", "s\n");
  git("add staged.txt");

  Result before = kiv({"diff", "ckpt"});
  EXPECT_TRUE(contains(before.out, db)) << before.out;
  EXPECT_TRUE(contains(before.out, "sub/a.txt")) << before.out;

  Result undo = kiv({"undo", "-y"});
  ASSERT_EQ(undo.status, 0) << undo.err;
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"sub/a.txt", "a2\n"}, {db, "v2\n"},          {"u.txt", "u\n"},
      {kivlike, "k\n"},      {"staged.txt", "s\n"}, {"sub/out.txt", "o\n"}};
  for (const auto& [name, text] : expected) {
    ASSERT_TRUE(fs::exists(repo_ / name)) << name;
    EXPECT_EQ(read_file(repo_ / name), text) << name;
  }
  EXPECT_EQ(git("diff --cached --name-only"), "staged.txt\n");

  Result after = kiv({"diff", "ckpt"});
  EXPECT_FALSE(contains(after.out, db)) << after.out;
  EXPECT_FALSE(contains(after.out, "sub/a.txt")) << after.out;
  EXPECT_TRUE(contains(after.out, "staged.txt")) << after.out;
}

// The first request goes out while the checkpoint is made: the snapshot's
// `git add` waits until the gateway has the request. The checkpoint's line
// still comes first, and the tool call runs after the snapshot.
TEST_F(Subcommands, TheFirstRequestLeavesWhileTheCheckpointIsMade) {
  const fs::path record = work_ / "requests.jsonl", seen = work_ / "seen";
  auto e = with_wrapped_git(env(), work_ / "bin",
                            "case \" $* \" in *\" add -A \"*)\n"
                            "  i=0; while [ ! -s '" + record.string() + "' ] && [ $i -lt 3000 ]; do sleep 0.01; i=$((i+1)); done\n"
                            "  [ -s '" + record.string() + "' ] && echo yes >> '" + seen.string() + "';;\n"
                            "esac");
  json script = {{"replies",
                  {{{"tool_calls",
                     {{{"id", "call_1"},
                       {"name", "bash"},
                       {"arguments", json({{"command", "printf 'task\\n' > a.txt"}}).dump()}}}}},
                   {{"text", "好了"}}}}};
  write_file(work_ / "script.json", script.dump());
  gateway_ = start_test_gateway(KIV_TEST_GATEWAY, work_ / "script.json", record, 120, base_url_);
  for (auto& [k, v] : e)
    if (k == "KIV_API_BASE") v = base_url_;
  Result r = run({KIV_BINARY, "--yes", "-p", "任务"}, e, repo_);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(seen), "yes\n");
  EXPECT_TRUE(r.err.starts_with(kMade)) << r.err;
  EXPECT_EQ(r.out, "好了\n");
  // The snapshot holds the file as it was before the tool call.
  EXPECT_EQ(git("show refs/kiv/ckpt/" + trimmed(checkpoint_id()) + ":a.txt"), "原始内容\n");
  EXPECT_EQ(read_file(repo_ / "a.txt"), "task\n");
}

// Files created and deleted without pause in the project while tasks start:
// each task either has its checkpoint or says it has none.
TEST_F(Subcommands, ChurningFilesNeverCostACheckpointSilently) {
  const fs::path stop = work_ / "stop";
  Child churn = Child::spawn(SpawnOptions{
      {"sh", "-c", "i=0; while [ ! -e '" + stop.string() + "' ]; do i=$((i+1)); echo $i > churn$((i%4)).txt; "
                   "rm -f churn$(((i+2)%4)).txt; done"},
      repo_.string(), {}, {}, Stdio::null, Stdio::null, Stdio::null});
  while (!fs::exists(repo_ / "churn1.txt")) ::usleep(1000);
  int made = 0;
  for (int i = 0; i < 4; ++i) {
    Result r = task_run(gateway_, base_url_, work_.path(), {{"replies", {{{"text", "好"}}}}}, env(), repo_);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(contains(r.err, kMade), contains(r.err, kNotMade)) << r.err;
    made += contains(r.err, kMade) ? 1 : 0;
  }
  write_file(stop, "");
  churn.wait();
  EXPECT_EQ(git("for-each-ref refs/kiv/ckpt").empty() ? 0 : lines_of(git("for-each-ref refs/kiv/ckpt")).size(),
            static_cast<size_t>(made));
}

// A write left behind by a run that was killed: its temporary file is
// removed by the next write into that folder and never enters a checkpoint.
TEST_F(Subcommands, TemporaryFilesOfKilledWritesAreCleanedAndNeverCheckpointed) {
  pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ::waitpid(ended, nullptr, 0);
  const std::string left = ".a.txt.kivtmp." + std::to_string(ended) + ".AbC123";
  const std::string elsewhere = "sub/.b.txt.kivtmp." + std::to_string(ended) + ".XyZ789";
  write_file(repo_ / left, "half");
  fs::create_directory(repo_ / "sub");
  write_file(repo_ / elsewhere, "half");
  json script = {{"replies",
                  {{{"tool_calls",
                     {{{"id", "call_1"}, {"name", "write"},
                       {"arguments", json({{"path", "a.txt"}, {"content", "写好了\n"}}).dump()}}}}},
                   {{"text", "好"}}}}};
  Result r = task_run(gateway_, base_url_, work_.path(), script, env(), repo_);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(repo_ / "a.txt"), "写好了\n");
  EXPECT_FALSE(fs::exists(repo_ / left));
  EXPECT_TRUE(fs::exists(repo_ / elsewhere));  // no write there yet
  std::string id = trimmed(checkpoint_id());
  EXPECT_EQ(git("ls-tree -r --name-only refs/kiv/ckpt/" + id), "a.txt\n");
  // Nothing of the write is left beside the file.
  for (const auto& e : fs::directory_iterator(repo_))
    EXPECT_FALSE(contains(e.path().filename().string(), ".kivtmp.")) << e.path();
}

TEST_F(Subcommands, DiffOfACleanTreeRunsGitOnce) {
  auto e = with_wrapped_git(env(), work_ / "bin", "echo \"$*\" >> " + (work_ / "git-calls").string());
  Result r = run({KIV_BINARY, "diff"}, e, repo_);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "(相对 HEAD(未提交改动) 无改动)\n");
  std::vector<std::string> calls = lines_of(read_file(work_ / "git-calls"));
  size_t diffs = 0;
  for (const std::string& call : calls) diffs += contains(call, " diff --no-ext-diff") ? 1 : 0;
  EXPECT_EQ(diffs, 1u) << read_file(work_ / "git-calls");
}

}  // namespace
}  // namespace kiv::test

namespace kiv::test {
namespace {

std::string stream_text(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string text;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
  return text;
}

// The shell passes its own streams to the shared pages.
TEST(SharedPages, WriteToTheGivenStreams) {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  print_checkpoint_list(std::nullopt, out);
  TempDir plain;
  print_diff_stat(plain.path(), std::nullopt, "HEAD", "HEAD", out, err);
  EXPECT_EQ(stream_text(out), "(暂无检查点;每个任务开始前会自动创建)\n");
  EXPECT_TRUE(stream_text(err).starts_with("✗ git diff 失败:")) << stream_text(err);
  std::fclose(out);
  std::fclose(err);
}

}  // namespace
}  // namespace kiv::test
