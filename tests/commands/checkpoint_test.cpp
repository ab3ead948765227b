// Checkpoint list and rollback, undo and diff, end to end.
#include <sys/stat.h>

#include <regex>

#include "commands/checkpoint_cmd.h"
#include "subcommand_fixture.h"

namespace kiv::test {
namespace {

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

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

TEST_F(Subcommands, DiffLabelsAndReferences) {
  seed_task();
  fs::create_directory(repo_ / "sub");
  // The task changed a.txt and created new.txt: against HEAD only the
  // tracked change shows, against a checkpoint the created file shows as
  // added.
  const std::string checkpoint_ref = "refs/kiv/ckpt/" + trimmed(sh("git for-each-ref --format='%(refname:strip=3)' refs/kiv/ckpt", repo_));
  struct Case {
    fs::path cwd;
    std::vector<std::string> args;
    std::string heading;
    std::string summary;
  };
  const std::vector<Case> cases = {
      {repo_, {"diff"}, "\x1b[1m相对 HEAD(未提交改动) 的改动\x1b[0m\n", " 1 file changed"},
      {repo_, {"diff", "HEAD"}, "\x1b[1m相对 HEAD 的改动\x1b[0m\n", " 1 file changed"},
      {repo_, {"diff", "ckpt"}, "\x1b[1m相对 最近检查点(任务开始前) 的改动\x1b[0m\n", " 2 files changed"},
      {repo_ / "sub", {"diff", checkpoint_ref}, "\x1b[1m相对 " + checkpoint_ref + " 的改动\x1b[0m\n", " 2 files changed"},
      {repo_ / "sub", {"diff"}, "\x1b[1m相对 HEAD(未提交改动) 的改动\x1b[0m\n", " 1 file changed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    Result r = kiv_in(c.cwd, c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with(c.heading)) << r.out;
    EXPECT_TRUE(contains(r.out, c.summary)) << r.out;  // the summary
    EXPECT_TRUE(contains(r.out, "+改过")) << r.out;     // the full diff
    bool against_checkpoint = c.summary == " 2 files changed";
    EXPECT_EQ(contains(r.out, "new file mode"), against_checkpoint) << r.out;
    EXPECT_FALSE(contains(r.out, "deleted file mode")) << r.out;
  }
  // The user's index is not touched by the comparison.
  EXPECT_EQ(sh("git status --porcelain", repo_), " M a.txt\n?? new.txt\n");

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
  fs::path bin = work_ / "fake-git";
  fs::create_directory(bin);
  write_file(bin / "git", "#!/bin/sh\ncase \" $* \" in *\" diff \"*) printf 'fatal: one\\ntwo \\033[2J\\rX\\n' >&2; exit 128;; "
                          "esac\nexec " + trimmed(sh("command -v git")) + " \"$@\"\n");
  ::chmod((bin / "git").c_str(), 0755);
  std::vector<std::pair<std::string, std::string>> fake = env();
  fake.emplace_back("PATH", bin.string() + ":" + std::getenv("PATH"));
  Result escaped = run({KIV_BINARY, "diff"}, fake, repo_);
  EXPECT_EQ(escaped.err, "✗ git diff 失败:fatal: one\ntwo \\x1b[2J\\x0dX\n");

  // A reference that looks like an option stays a reference.
  Result option = kiv({"diff", "--", "--output=" + (work_ / "written").string()});
  EXPECT_EQ(option.status, 0);
  EXPECT_TRUE(option.err.starts_with("✗ git diff 失败:")) << option.err;
  EXPECT_FALSE(fs::exists(work_ / "written"));
}

TEST_F(Subcommands, DiffOfACleanTreeRunsGitOnce) {
  fs::path bin = work_ / "bin";
  fs::create_directory(bin);
  std::string real_git = trimmed(sh("command -v git"));
  write_file(bin / "git", "#!/bin/sh\necho \"$*\" >> " + (work_ / "git-calls").string() + "\nexec " + real_git + " \"$@\"\n");
  ::chmod((bin / "git").c_str(), 0755);
  std::vector<std::pair<std::string, std::string>> e = env();
  e.emplace_back("PATH", bin.string() + ":" + std::getenv("PATH"));
  Result r = run({KIV_BINARY, "diff"}, e, repo_);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "(相对 HEAD(未提交改动) 无改动)\n");
  std::vector<std::string> calls = lines_of(read_file(work_ / "git-calls"));
  size_t diffs = 0;
  for (const std::string& call : calls) diffs += contains(call, " diff") ? 1 : 0;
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
  print_diff_stat(plain.path(), "HEAD", "HEAD", out, err);
  EXPECT_EQ(stream_text(out), "(暂无检查点;每个任务开始前会自动创建)\n");
  EXPECT_TRUE(stream_text(err).starts_with("✗ git diff 失败:")) << stream_text(err);
  std::fclose(out);
  std::fclose(err);
}

}  // namespace
}  // namespace kiv::test
