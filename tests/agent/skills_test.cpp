#include "agent/skills.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/test_support.h"

namespace kiv {
namespace {

using test::TempDir;
using test::TempHome;
using test::write_file;
namespace fs = std::filesystem;

struct ParseRow {
  const char* label;
  std::string text;
  bool yields;
  std::string name;
  std::string description;
  std::string body;
  std::vector<std::string> tools;
};

TEST(ParseSkillMd, FrontMatterTable) {
  const ParseRow rows[] = {
      {"plain", "---\nname: a\ndescription: d\n---\n\n body \n", true, "a", "d", "body", {}},
      {"bom and crlf", "\xEF\xBB\xBF\xEF\xBB\xBF---\r\nname: a\r\ndescription: d\r\n---\r\nbody\r\n",
       true, "a", "d", "body", {}},
      {"four hyphens", "----\nname: a\n---\nb", false, "", "", "", {}},
      {"text after opening", "--- x\nname: a\n---\nb", false, "", "", "", {}},
      {"only opening", "---", false, "", "", "", {}},
      {"no closing line", "---\nname: a\n", false, "", "", "", {}},
      {"closing with text, no body", "---\nname: a\n--- trailing", true, "a", "", "", {}},
      {"empty front matter closes later", "---\n---\nname: a\n---\nbody", true, "a", "", "body", {}},
      {"quoted name with comment", "---\nname: \"my skill\" # note\n---\n", true, "my skill", "", "",
       {}},
      {"hash without blank", "---\nname: a#b\n---\n", true, "a#b", "", "", {}},
      {"single-quoted hash", "---\nname: '#x'\n---\n", true, "#x", "", "", {}},
      {"empty name", "---\nname:\n---\n", false, "", "", "", {}},
      {"name only comment", "---\nname: # none\n---\n", false, "", "", "", {}},
      {"later name wins", "---\nname: a\nname: b\n---\n", true, "b", "", "", {}},
      {"keys case-sensitive, indented key skipped", "---\nName: x\n  name: y\nname: z\n---\n", true,
       "z", "", "", {}},
      {"comment and keyless lines", "---\n# name: x\nname a\n: v\nna me: q\nname: ok\n---\n", true,
       "ok", "", "", {}},
      {"literal block", "---\nname: a\ndescription: | ignored\n  first\n\n    second\nname: b\n---\n",
       true, "b", "first\n\nsecond", "", {}},
      {"folded block", "---\nname: a\ndescription: >\n  first\n\n  second\n---\n", true, "a",
       "first  second", "", {}},
      {"inline list", "---\nname: a\nallowed-tools: [Read, Bash(git add:*, git commit:*), Edit]\n---\n",
       true, "a", "", "", {"Read", "Bash(git add:*, git commit:*)", "Edit"}},
      {"inline list with quotes",
       "---\nname: a\nallowed-tools: [Read, \"Bash(git add:*, git commit:*)\", 'Edit']\n---\n", true,
       "a", "", "", {"Read", "Bash(git add:*, git commit:*)", "Edit"}},
      {"inline without brackets", "---\nname: a\nallowed-tools: Bash(a, b), Read\n---\n", true, "a",
       "", "", {"Bash(a, b)", "Read"}},
      {"indented list", "---\nname: a\nallowed-tools:\n  - Read\n  - Bash(git:*) # why\n---\n", true,
       "a", "", "", {"Read", "Bash(git:*)"}},
      {"list at column 0 ignored", "---\nname: a\nallowed-tools:\n- Read\n- Bash(git:*)\n---\n", true,
       "a", "", "", {}},
      {"list ends at empty line", "---\nname: a\nallowed-tools:\n  - Read\n\n  - Edit\n---\n", true,
       "a", "", "", {"Read"}},
      {"three spellings add up",
       "---\nname: a\nallowed-tools: Read\nallowed_tools: Edit\nallowedTools: [' Write ']\n---\n", true,
       "a", "", "", {"Read", "Edit", "Write"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    std::optional<SkillDoc> doc = parse_skill_md(r.text);
    ASSERT_EQ(doc.has_value(), r.yields);
    if (!doc) continue;
    EXPECT_EQ(doc->name, r.name);
    EXPECT_EQ(doc->description, r.description);
    EXPECT_EQ(doc->body, r.body);
    EXPECT_EQ(doc->allowed_tools, r.tools);
    EXPECT_TRUE(doc->dir.empty());
  }
}

std::string skill_md(const std::string& name, const std::string& description = "d") {
  return "---\nname: " + name + "\ndescription: " + description + "\n---\nbody of " + name + "\n";
}

TEST(DiscoverSkills, ProjectOverridesUserSortedAndSkipsBadEntries) {
  TempHome home;
  TempDir project;
  fs::path user = home.kiv_dir() / "skills";
  fs::path proj = project.path() / ".kiv" / "skills";
  write_file(user / "x" / "SKILL.md", skill_md("shared", "from user"));
  write_file(user / "b" / "SKILL.md", skill_md("b"));
  write_file(user / "noname" / "SKILL.md", "---\ndescription: d\n---\n");
  write_file(user / "bad-utf8" / "SKILL.md", "---\nname: \xff\n---\n");
  fs::create_directories(user / "empty");
  write_file(user / "plain-file", skill_md("file"));
  write_file(proj / "y" / "SKILL.md", skill_md("shared", "from project"));
  write_file(proj / "z" / "SKILL.md", skill_md("a-2"));
  write_file(proj / "w" / "SKILL.md", skill_md("a"));

  std::vector<SkillDoc> skills = discover_skills(project.path());
  std::vector<std::string> names;
  for (const auto& s : skills) names.push_back(s.name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "a-2", "b", "shared"}));
  EXPECT_EQ(skills[3].description, "from project");
  EXPECT_EQ(skills[3].dir, proj / "y");
  EXPECT_EQ(skills[2].dir, user / "b");
  EXPECT_EQ(skills[0].body, "body of a");
}

TEST(DiscoverSkills, LinksLeavingTheirFolderAndSpecialFilesAreSkipped) {
  TempHome home;
  TempDir project;
  TempDir outside;
  write_file(outside / "secret.md", skill_md("stolen"));
  fs::path user = home.kiv_dir() / "skills";
  fs::path proj = project.path() / ".kiv" / "skills";
  // Links that leave their folder are not followed.
  fs::create_directories(proj / "leak");
  fs::create_symlink(outside / "secret.md", proj / "leak" / "SKILL.md");
  fs::create_directory_symlink(outside.path(), proj / "leakdir");
  fs::create_directories(user / "leak");
  fs::create_symlink(outside / "secret.md", user / "leak" / "SKILL.md");
  // A link inside the project is followed.
  write_file(project / "docs" / "skill.md", skill_md("inside"));
  fs::create_directories(proj / "ok");
  fs::create_symlink(project / "docs" / "skill.md", proj / "ok" / "SKILL.md");
  // A FIFO and a device must not hang the scan.
  fs::create_directories(proj / "fifo");
  ASSERT_EQ(::mkfifo((proj / "fifo" / "SKILL.md").c_str(), 0600), 0);
  fs::create_directories(user / "zero");
  fs::create_symlink("/dev/zero", user / "zero" / "SKILL.md");

  std::vector<SkillDoc> skills = discover_skills(project.path());
  ASSERT_EQ(skills.size(), 1u);
  EXPECT_EQ(skills[0].name, "inside");
  EXPECT_EQ(skills[0].dir, proj / "ok");
}

TEST(RenderSkill, ResourceListing) {
  TempDir dir;
  SkillDoc skill{"s", "d", "the body", dir.path(), {}};
  EXPECT_EQ(render_skill(skill), "# 技能:s\nthe body");  // no resource folders at all
  fs::create_directories(dir / "references");            // an empty one adds nothing
  EXPECT_EQ(render_skill(skill), "# 技能:s\nthe body");

  for (int i = 0; i < 45; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%02d.sh", 44 - i);
    write_file(dir / "scripts" / name, "");
  }
  fs::create_directories(dir / "scripts" / "nested");
  write_file(dir / "assets" / "t.txt", "");
  fs::create_symlink(dir / "assets" / "t.txt", dir / "assets" / "link.txt");
  fs::create_symlink(dir / "nowhere", dir / "assets" / "dangling");

  std::string listing;
  for (int i = 0; i < 40; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "%sscripts/f%02d.sh", i ? "、" : "", i);
    listing += name;
  }
  std::string d = dir.path().string();
  std::string expected =
      "# 技能:s\nthe body\n\n<skill-resources dir=\"" + d + "\">\n本技能目录位于 `" + d +
      "`,以下资源按需取用(路径均相对该目录,请用绝对路径访问):\n"
      "- **scripts/**(可执行脚本;用 bash 运行(如 `bash <目录>/scripts/x.sh`、`python3 "
      "<目录>/scripts/x.py`),回收其 stdout):" +
      listing +
      "(等共 45 个)\n"
      "- **assets/**(素材文件(模板/图片等);按正文说明取用):assets/link.txt、assets/t.txt\n"
      "</skill-resources>";
  EXPECT_EQ(render_skill(skill), expected);

  skill.dir.clear();
  EXPECT_EQ(render_skill(skill), "# 技能:s\nthe body");
}

TEST(SkillsPromptBlock, ListsNameAndDescription) {
  EXPECT_EQ(skills_prompt_block({}), "");
  std::vector<SkillDoc> skills = {{"a", "one", "", {}, {}}, {"b", "x\ny", "", {}, {}}};
  EXPECT_EQ(skills_prompt_block(skills),
            "\n\n<skills>\n本项目声明了以下技能,每条 description "
            "后是其适用场景。这些 description 只是索引,完整规则在技能正文里——凡任务命中某技能的场景,"
            "你【必须】在动手前先用 skill 工具按 name 加载其正文并严格遵守,不得凭 description "
            "猜测或跳过:\n- a:one\n- b:x\ny\n</skills>");
}

TEST(GrantableAllowedTool, OnlyBashWithAScope) {
  const std::pair<const char*, std::optional<std::string>> rows[] = {
      {"Bash(git status:*)", "Bash(git status:*)"},
      {"  Bash(git status) ", "Bash(git status)"},
      {"Bash()", std::nullopt},
      {"Bash(  )", std::nullopt},
      {"Bash", std::nullopt},
      {"Read(*.md)", std::nullopt},
      {"bash(ls)", std::nullopt},
      {"Bash(ls", std::nullopt},
  };
  for (const auto& [entry, want] : rows) EXPECT_EQ(grantable_allowed_tool(entry), want) << entry;
}

TEST(LintSkill, WarningsInOrder) {
  const std::string no_desc = "缺少 description:模型靠它判断何时加载本技能,强烈建议补上";
  const std::string long_desc = "description 过长(>500 字):它常驻上下文,建议精简到一两句";
  const std::string no_grant =
      "allowed-tools 没有可被会话级授权的条目(仅 `Bash(命令:*)` "
      "作用域规则可批量授权);加载时其操作仍逐条确认";
  auto unsupported = [](const std::string& e) {
    return "allowed-tools 条目「" + e + "」是本 agent 不支持的工具,加载时忽略";
  };
  struct Row {
    SkillDoc skill;
    std::vector<std::string> want;
  } rows[] = {
      {{"ok-1", "does things", "", {}, {"Bash(git:*)", "Read"}}, {}},
      {{"ok", "  \n", "", {}, {}}, {no_desc}},
      {{"ok", std::string(501, 'x'), "", {}, {}}, {long_desc}},
      {{"ok", std::string(500, 'x'), "", {}, {}}, {}},
      {{"My_Skill", "d", "", {}, {}},
       {"技能名「My_Skill」建议用小写字母/数字/连字符(跨 agent 生态惯例)"}},
      {{"ok", "d", "", {}, {"Read(*.md)"}}, {no_grant}},
      {{"ok", "d", "", {}, {"Glob(*)", "(x)", "MCPTool", "Bash(ls:*)"}},
       {unsupported("Glob(*)"), unsupported("(x)")}},
      {{"ok", "", "", {}, {"Task"}}, {no_desc, unsupported("Task"), no_grant}},
  };
  for (const auto& r : rows) EXPECT_EQ(lint_skill(r.skill), r.want) << r.skill.name;
  // Characters, not bytes: 200 three-byte characters are well under 500.
  std::string wide;
  for (int i = 0; i < 200; ++i) wide += "字";
  EXPECT_TRUE(lint_skill({"ok", wide, "", {}, {}}).empty());
}

}  // namespace
}  // namespace kiv
