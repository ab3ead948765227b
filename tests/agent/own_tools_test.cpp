#include "agent/own_tools.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <sstream>

#include "agent/confined_read.h"
#include "agent/prompt.h"
#include "agent/skills.h"
#include "base/json.h"
#include "recording_output.h"
#include "support/test_support.h"
#include "store/audit_log.h"

namespace kiv {
namespace {

using test::RecordingOutput;
using test::TempDir;
using test::write_file;
namespace fs = std::filesystem;

struct Fixture {
  TempDir home;  // holds the audit log
  TempDir project;
  Agent agent;
  RecordingOutput out;

  Fixture() {
    agent.project_dir = project.path().string();
    agent.audit = open_audit_log(home / "audit.jsonl");
  }

  // "kind/decision/reason" of every audit record.
  std::vector<std::string> audit() const {
    std::vector<std::string> out_lines;
    if (!fs::exists(home / "audit.jsonl")) return out_lines;
    std::istringstream in(test::read_file(home / "audit.jsonl"));
    for (std::string line; std::getline(in, line);) {
      AuditEntry e = parse_audit_entry(line);
      out_lines.push_back(e.kind + "/" + e.target + "/" + e.decision + "/" + e.reason + "/" +
                          e.tier);
    }
    return out_lines;
  }
  size_t approvals() const {
    size_t n = 0;
    for (const auto& c : out.calls) n += c.op == "approval";
    return n;
  }
};

TEST(SkillTool, UnknownNameListsSkillsAndRecordsNothing) {
  Fixture f;
  f.agent.skills = {{"a", "", "", {}, {}}, {"b", "", "", {}, {}}};
  EXPECT_EQ(run_skill_tool(f.agent, R"({"name":"A"})", f.out), "未找到技能「A」。可用技能:a, b");
  EXPECT_EQ(run_skill_tool(f.agent, "not json", f.out), "未找到技能「」。可用技能:a, b");
  f.agent.skills.clear();
  EXPECT_EQ(run_skill_tool(f.agent, R"({"name":7})", f.out), "未找到技能「」。可用技能:");
  EXPECT_TRUE(f.audit().empty());
  EXPECT_TRUE(f.out.calls.empty());
}

TEST(SkillTool, NothingGrantableAsksNothing) {
  Fixture f;
  f.agent.skills = {{"docs", "", "Use it.", {}, {"Read(*.md)", "Bash"}}};
  EXPECT_EQ(run_skill_tool(f.agent, R"({"name":"docs"})", f.out), "# 技能:docs\nUse it.");
  EXPECT_EQ(f.approvals(), 0u);
  EXPECT_TRUE(f.agent.skill_grants_asked.empty());
  EXPECT_EQ(f.audit(), (std::vector<std::string>{"skill/docs/allow/加载技能/"}));
}

TEST(SkillTool, GrantAskedOncePerSkill) {
  Fixture f;
  f.agent.skills = {
      {"ship", "", "Steps.", {}, {"Bash(git status:*)", "Read", " Bash(npm test:*) ", "Bash(\x1b[31m)"}}};
  f.out.answers = {ApprovalAnswer::always};
  std::string first = run_skill_tool(f.agent, R"({"name":"ship"})", f.out);
  EXPECT_EQ(first,
            "# 技能:ship\nSteps.\n\n(已为技能「ship」授予 3 条会话级工具权限,其内部批量操作不再逐条询问。)");
  ASSERT_EQ(f.approvals(), 1u);
  const auto& q = f.out.calls[0];
  EXPECT_EQ(q.args[0], "技能「ship」申请会话级工具授权");
  const std::string grant_list = "Bash(git status:*)、Bash(npm test:*)、Bash(\x1b[31m)";
  EXPECT_EQ(q.args[1],
            "批准后,本会话内这些命令将【自动运行、不再逐条确认】(它们可执行任意子操作;"
            "仅危险词命令与 deny 规则仍会拦):" + grant_list);
  ASSERT_EQ(f.agent.rules.session_allow.size(), 3u);
  EXPECT_EQ(f.agent.rules.session_allow[0].spec, "Bash(git status:*)");
  EXPECT_EQ(f.agent.rules.session_allow[1].spec, "Bash(npm test:*)");

  std::string second = run_skill_tool(f.agent, R"({"name":"ship"})", f.out);
  EXPECT_EQ(second,
            "# 技能:ship\nSteps.\n\n(技能「ship」的工具授权本会话已询问过,按当时选择执行,不再重复请求。)");
  EXPECT_EQ(f.approvals(), 1u);
  EXPECT_EQ(f.agent.rules.session_allow.size(), 3u);
  EXPECT_EQ(f.audit(), (std::vector<std::string>{"skill/ship/allow/加载技能/",
                                                 "skill-grant/ship/allow/" + grant_list + "/ask",
                                                 "skill/ship/allow/加载技能/"}));
}

TEST(SkillTool, RefusedGrantIsNotAskedAgain) {
  Fixture f;
  f.agent.skills = {{"ship", "", "", {}, {"Bash(git push:*)"}}};
  f.out.answers = {ApprovalAnswer::no};
  EXPECT_EQ(run_skill_tool(f.agent, R"({"name":"ship"})", f.out),
            "# 技能:ship\n\n\n(用户未批准技能「ship」的工具授权,其操作仍将逐条确认。)");
  EXPECT_TRUE(f.agent.rules.session_allow.empty());
  run_skill_tool(f.agent, R"({"name":"ship"})", f.out);
  EXPECT_EQ(f.approvals(), 1u);
  EXPECT_EQ(f.audit()[1], "skill-grant/ship/rejected/Bash(git push:*)/ask");
}

TEST(RememberTool, RefusalsLeaveNoFile) {
  Fixture f;
  struct Row {
    bool plan;
    const char* args;
    const char* want;
  } rows[] = {
      {true, R"({"note":"x"})", "错误: 计划模式下不写记忆(改动一律留到执行阶段)"},
      {false, R"({"note":" \n\t \u3000"})", "错误: remember 需要非空的 note 参数(要记住的一条要点)"},
      {false, R"({"note":5})", "错误: remember 需要非空的 note 参数(要记住的一条要点)"},
      {false, "{", "错误: remember 需要非空的 note 参数(要记住的一条要点)"},
  };
  for (const auto& r : rows) {
    f.agent.plan_mode = r.plan;
    EXPECT_EQ(run_remember_tool(f.agent, r.args, f.out), r.want) << r.args;
  }
  EXPECT_FALSE(fs::exists(f.project / "KIV.md"));
  EXPECT_TRUE(f.audit().empty());
  EXPECT_TRUE(f.out.calls.empty());
}

TEST(RememberTool, WritesHeaderThenLines) {
  Fixture f;
  EXPECT_EQ(kProjectMemoryHeader.size(), 68u);
  EXPECT_EQ(run_remember_tool(f.agent, R"({"note":"  run   tests\n with\tmake  "})", f.out),
            "已记住(写入 KIV.md,下次启动自动预载):run tests with make");
  run_remember_tool(f.agent, R"({"note":"second"})", f.out);
  EXPECT_EQ(test::read_file(f.project / "KIV.md"),
            std::string(kProjectMemoryHeader) + "- run tests with make\n- second\n");
  EXPECT_EQ(f.out.notices(), (std::vector<std::string>{"📝 已记入项目记忆 KIV.md:run tests with make",
                                                       "📝 已记入项目记忆 KIV.md:second"}));
  EXPECT_EQ(f.audit(), (std::vector<std::string>{"memory/KIV.md/allow/run tests with make/",
                                                 "memory/KIV.md/allow/second/"}));
}

TEST(RememberTool, LongNoteIsCutAtFiveHundredCharacters) {
  Fixture f;
  std::string note;
  for (int i = 0; i < 501; ++i) note += "记";
  std::string cut = note.substr(0, 500 * 3) + "…";
  EXPECT_EQ(run_remember_tool(f.agent, json({{"note", note}}).dump(), f.out),
            "已记住(写入 KIV.md,下次启动自动预载):" + cut);
  EXPECT_TRUE(test::read_file(f.project / "KIV.md").ends_with("- " + cut + "\n"));
  EXPECT_EQ(f.audit(), (std::vector<std::string>{"memory/KIV.md/allow/" + cut + "/"}));
}

TEST(AppendProjectMemory, ExistingFiles) {
  struct Row {
    const char* label;
    std::string before;
    std::string after;
  } rows[] = {
      {"missing final line feed", "# notes\n- a", "# notes\n- a\n- n\n"},
      {"ends with line feed", "# notes\n", "# notes\n- n\n"},
      {"empty file gets the header", "", std::string(kProjectMemoryHeader) + "- n\n"},
      {"not UTF-8: appended as is", "\xff\xfe", "\xff\xfe- n\n"},
  };
  for (const auto& r : rows) {
    TempDir dir;
    write_file(dir / "KIV.md", r.before);
    EXPECT_EQ(append_project_memory(dir / "KIV.md", "n"), std::nullopt) << r.label;
    EXPECT_EQ(test::read_file(dir / "KIV.md"), r.after) << r.label;
  }
  TempDir dir;
  EXPECT_EQ(append_project_memory(dir / "missing" / "KIV.md", "n"), ENOENT);
}

TEST(RememberTool, SymbolicLinksAreRefused) {
  for (bool inside : {true, false}) {
    Fixture f;
    TempDir outside;
    fs::path target = inside ? f.project / "real.md" : outside / "real.md";
    write_file(target, "keep");
    fs::create_symlink(target, f.project / "KIV.md");
    EXPECT_EQ(run_remember_tool(f.agent, R"({"note":"x"})", f.out),
              "错误: KIV.md 是符号链接,拒绝写入(仅写项目内真实文件)");
    EXPECT_EQ(test::read_file(target), "keep");
    EXPECT_TRUE(fs::is_symlink(f.project / "KIV.md"));
    EXPECT_TRUE(f.audit().empty());
  }
  // The open itself refuses a link, so one swapped in after the look is
  // refused too (a dangling link would otherwise create its target).
  TempDir dir;
  TempDir outside;
  fs::create_symlink(outside / "new.md", dir / "KIV.md");
  EXPECT_EQ(append_project_memory(dir / "KIV.md", "x"), ELOOP);
  EXPECT_FALSE(fs::exists(outside / "new.md"));
}

TEST(RememberTool, OnlyARegularFileOfTheSizeThePromptReadsIsWritten) {
  Fixture f;
  ASSERT_EQ(::mkfifo((f.project / "KIV.md").c_str(), 0600), 0);
  EXPECT_EQ(run_remember_tool(f.agent, R"({"note":"x"})", f.out), "错误: KIV.md 不是普通文件,拒绝写入");
  fs::remove(f.project / "KIV.md");
  write_file(f.project / "KIV.md", std::string(kConfinedReadMaxBytes + 1, 'x'));
  EXPECT_EQ(run_remember_tool(f.agent, R"({"note":"x"})", f.out),
            "错误: 写入 KIV.md 失败:File too large (os error 27)");
  EXPECT_EQ(fs::file_size(f.project / "KIV.md"), kConfinedReadMaxBytes + 1);
  EXPECT_TRUE(f.audit().empty());
}

TEST(RememberTool, WriteFailureIsReported) {
  Fixture f;
  fs::create_directories(f.project / "KIV.md");
  std::string r = run_remember_tool(f.agent, R"({"note":"x"})", f.out);
  EXPECT_TRUE(r.starts_with("错误: 写入 KIV.md 失败:")) << r;
  EXPECT_TRUE(r.find("(os error ") != std::string::npos) << r;
  EXPECT_TRUE(f.audit().empty());
}

}  // namespace
}  // namespace kiv
