// kiv skill: the list, and installation through a staging folder: no link
// followed, no overlap between source and destination, the installed skill
// kept whole when a copy fails.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "pages_support.h"

namespace {

namespace fs = std::filesystem;
using kiv::test::KivProject;
using kiv::test::KivRun;
using kiv::test::read_file;
using kiv::test::write_file;

// Builds a SKILL.md with a frontmatter name and a fixed description; extra adds frontmatter lines
// before the closing marker, so it must end in a newline.
std::string skill_md(const std::string& name, const std::string& extra = "") {
  return "---\nname: " + name + "\ndescription: 演示技能\n" + extra + "---\n正文\n";
}

// Every file under `root` with its content, as "path=content" lines.
std::string tree(const fs::path& root) {
  std::vector<std::string> lines;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = fs::relative(it->path(), root).string();
    // Links are tested first and marked @, so a link copied as a link would show even when it
    // points at a directory; directories end in /, and other nodes such as a FIFO in ?.
    if (it->is_symlink()) lines.push_back(rel + "@");
    else if (it->is_regular_file()) lines.push_back(rel + "=" + read_file(it->path()));
    else if (it->is_directory()) lines.push_back(rel + "/");
    else lines.push_back(rel + "?");
  }
  // Sorting makes two trees compare equal whatever order the walk returns.
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

// The staging folder lives inside the global skills folder; staging_empty accepts it missing or
// empty, so tests pass whether an install removes it or only clears it.
fs::path staging_of(const KivProject& p) { return p.kiv_dir() / "skills" / ".staging"; }

bool staging_empty(const KivProject& p) {
  return !fs::exists(staging_of(p)) || fs::is_empty(staging_of(p));
}

// The source mixes a hidden file, a nested executable, a link to a file, a link to a directory and
// a FIFO; only regular files and folders may be copied, each skipped node must be named, and the
// executable keeps its mode.
TEST(SkillAdd, CopiesTheTreeWithoutLinksOrSpecialFiles) {
  KivProject p;
  kiv::test::TempDir src;
  write_file(src.path() / "SKILL.md",
             skill_md("demo", "allowed-tools: [\"Bash(git status:*)\", \"Read\", \"Edit(src/**)\"]\n"));
  write_file(src.path() / ".hidden", "h");
  fs::create_directories(src.path() / "nested" / "deep");
  write_file(src.path() / "nested" / "deep" / "run.sh", "#!/bin/sh\n");
  // owner_all with group_read gives 0740, the mode checked on the copy below.
  fs::permissions(src.path() / "nested" / "deep" / "run.sh", fs::perms::owner_all | fs::perms::group_read);
  fs::create_symlink("/etc/passwd", src.path() / "link-out");
  fs::create_directory_symlink("/etc", src.path() / "nested" / "dir-link");
  ASSERT_EQ(::mkfifo((src.path() / "pipe").c_str(), 0600), 0);

  KivRun r = p.run({"skill", "add", src.path().string()}, "y\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  fs::path dest = p.kiv_dir() / "skills" / "demo";
  EXPECT_TRUE(r.out.starts_with("\n将安装技能「demo」\n  描述:演示技能\n  来源:" + src.path().string() +
                                "\n  目标:" + dest.string() +
                                "\n  声明工具:Bash(git status:*)、Read、Edit(src/**)(运行加载时会请求一次会话授权)\n"))
      << r.out;
  EXPECT_NE(r.out.find("确认安装? [y]是 [N]否 › "), std::string::npos);
  for (const char* skipped : {"link-out", "pipe", "nested/dir-link"})
    EXPECT_NE(r.out.find("  · 未复制 " + std::string(skipped) + "(符号链接或特殊文件)\n"), std::string::npos)
        << skipped << "\n" << r.out;
  EXPECT_TRUE(r.out.ends_with("✓ 已安装技能「demo」。下次启动 kiv 生效(/skills 可查看)。\n")) << r.out;
  // Each tree line ends with a newline after the content, so content that itself ends in a newline
  // shows as an extra empty-looking line.
  EXPECT_EQ(tree(dest), ".hidden=h\nSKILL.md=" + read_file(src.path() / "SKILL.md") +
                            "\nnested/\nnested/deep/\nnested/deep/run.sh=#!/bin/sh\n\n");
  EXPECT_EQ(kiv::test::mode_of(dest / "nested" / "deep" / "run.sh"), 0740u);
  EXPECT_TRUE(staging_empty(p));

  std::vector<kiv::AuditEntry> audit = p.audit();
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].kind, "skill");
  EXPECT_EQ(audit[0].target, "demo");
  EXPECT_EQ(audit[0].decision, "added");
  EXPECT_EQ(audit[0].reason, "从 " + src.path().string() + " 安装技能");

  // ×3 counts the three allowed-tools entries; skill and skills list print the same page.
  const std::string listing = "已发现 1 个技能(全局 + 项目):\n  demo — 演示技能  [工具×3]\n";
  EXPECT_EQ(p.run({"skill"}).out, listing);
  EXPECT_EQ(p.run({"skills", "list"}).out, listing);
}

// With no skill a hint is printed; a skill under the project's own .kiv folder is found, and its
// name and description print with ESC and BEL as literal text.
TEST(SkillList, EmptyAndEscaped) {
  KivProject p;
  EXPECT_EQ(p.run({"skills"}).out, "(无技能;用 `kiv skill add <路径>` 安装,或放 ~/.kiv/skills/<名>/SKILL.md)\n");
  fs::create_directories(p.dir() / ".kiv" / "skills" / "x");
  write_file(p.dir() / ".kiv" / "skills" / "x" / "SKILL.md",
             "---\nname: x\x1b[2J\ndescription: d\x1b]0;t\x07\n---\n");
  EXPECT_EQ(p.run({"skill"}).out, "已发现 1 个技能(全局 + 项目):\n  x\\x1b[2J — d\\x1b]0;t\\x07\n");
}

// A single file becomes SKILL.md in a folder named from its frontmatter; other files beside it are
// not copied, and 是 counts as yes.
TEST(SkillAdd, SingleFileBecomesSkillMd) {
  KivProject p;
  kiv::test::TempDir src;
  write_file(src.path() / "my-skill.txt", skill_md("solo"));
  write_file(src.path() / "other.txt", "not copied");
  KivRun r = p.run({"skill", "add", (src.path() / "my-skill.txt").string()}, "是\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(tree(p.kiv_dir() / "skills" / "solo"), "SKILL.md=" + skill_md("solo") + "\n");
}

// Each name is refused with status 1 before the plan or question, and before the skills folder is
// created; the message shows the name escaped.
TEST(SkillAdd, RefusesNamesThatAreNoPlainDirectoryName) {
  struct Case {
    std::string name;
    std::string error;
  };
  auto refused = [](const std::string& shown) {
    return "技能名「" + shown + "」不是合法目录名(不能含 / \\ .. 或为空),拒绝安装";
  };
  const std::vector<Case> cases = {
      {"../x", refused("../x")},   {"a/b", refused("a/b")}, {"a\\b", refused("a\\b")},
      {".", refused(".")},         {"..", refused("..")},   {"bad\x1bname", refused("bad\\x1bname")},
      {"/abs", refused("/abs")},
  };
  for (const Case& c : cases) {
    KivProject p;
    kiv::test::TempDir src;
    write_file(src.path() / "SKILL.md", skill_md(c.name));
    KivRun r = p.run({"skill", "add", src.path().string()}, "y\n");
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(r.err, "Error: " + c.error + "\n") << c.name;
    EXPECT_FALSE(fs::exists(p.kiv_dir() / "skills")) << c.name;
  }
  KivProject p;
  kiv::test::TempDir src;
  // An empty name fails as an invalid SKILL.md, not by the directory-name rule.
  write_file(src.path() / "SKILL.md", skill_md(""));
  KivRun empty = p.run({"skill", "add", src.path().string()}, "y\n");
  EXPECT_EQ(empty.status, 1);
  EXPECT_EQ(empty.err, "Error: " + (src.path() / "SKILL.md").string() + " 不是有效的 SKILL.md(缺 frontmatter 的 name 字段)\n");

  write_file(src.path() / "SKILL.md", skill_md("ok-name_1"));
  // A valid name answered with n cancels without creating the skill folder.
  KivRun ok = p.run({"skill", "add", src.path().string()}, "n\n");
  EXPECT_EQ(ok.status, 0);
  EXPECT_TRUE(ok.out.ends_with("确认安装? [y]是 [N]否 › 已取消,未安装。\n")) << ok.out;
  EXPECT_FALSE(fs::exists(p.kiv_dir() / "skills" / "ok-name_1"));

  // A missing source reports the OS error under a hint about what a source must be.
  KivRun none = p.run({"skill", "add", (src.path() / "missing").string()});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "Error: 读取 " + (src.path() / "missing").string() +
                          " 失败(需要一个 SKILL.md 文件,或含 SKILL.md 的目录)\n\nCaused by:\n"
                          "    No such file or directory (os error 2)\n");
}

// Yes answers install and write one record; every other answer, empty input included, installs
// nothing and records nothing.
TEST(SkillAdd, AnswersDecide) {
  for (const kiv::test::YesNoAnswer& c : kiv::test::kYesNoAnswers) {
    KivProject p;
    kiv::test::TempDir src;
    write_file(src.path() / "SKILL.md", skill_md("demo"));
    KivRun r = p.run({"skill", "add", src.path().string()}, c.text);
    EXPECT_EQ(r.status, 0) << c.text;
    EXPECT_EQ(fs::exists(p.kiv_dir() / "skills" / "demo" / "SKILL.md"), c.yes) << c.text;
    EXPECT_EQ(p.audit().size(), c.yes ? 1u : 0u) << c.text;
    if (!c.yes) {
      EXPECT_TRUE(r.out.ends_with("已取消,未安装。\n")) << c.text;
    }
  }
}

TEST(SkillAdd, ReinstallReplacesTheWholeSkill) {
  KivProject p;
  kiv::test::TempDir v1, v2;
  write_file(v1.path() / "SKILL.md", skill_md("demo"));
  write_file(v1.path() / "old-only.txt", "old");
  write_file(v2.path() / "SKILL.md", skill_md("demo", "allowed-tools: [\"Read\"]\n"));
  write_file(v2.path() / "new.txt", "new");
  ASSERT_EQ(p.run({"skill", "add", v1.path().string()}, "y\n").status, 0);
  KivRun r = p.run({"skill", "add", v2.path().string()}, "y\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("  ⚠ 已存在同名技能,将覆盖。\n确认安装? "), std::string::npos) << r.out;
  EXPECT_EQ(tree(p.kiv_dir() / "skills" / "demo"), tree(v2.path()));
  EXPECT_TRUE(staging_empty(p));
  EXPECT_EQ(p.audit().size(), 2u);
}

// After demo is installed, with a sub/SKILL.md also naming demo, a SKILL.md is put in each
// ancestor of dest so those folders are valid sources; a refusal there must come from the overlap
// check, not from a missing SKILL.md.
TEST(SkillAdd, RefusesASourceOverlappingTheDestination) {
  KivProject p;
  kiv::test::TempDir v1;
  write_file(v1.path() / "SKILL.md", skill_md("demo"));
  write_file(v1.path() / "a.txt", "a");
  fs::create_directory(v1.path() / "sub");
  write_file(v1.path() / "sub" / "SKILL.md", skill_md("demo"));
  ASSERT_EQ(p.run({"skill", "add", v1.path().string()}, "y\n").status, 0);
  fs::path skills = p.kiv_dir() / "skills";
  fs::path dest = skills / "demo";
  const std::string installed = tree(dest);
  // ~/.kiv/skills itself, holding a SKILL.md that names the skill.
  write_file(skills / "SKILL.md", skill_md("demo"));
  write_file(p.kiv_dir() / "SKILL.md", skill_md("demo"));
  write_file(p.home() / "SKILL.md", skill_md("demo"));
  fs::create_directory_symlink(dest, p.dir() / "via-link");

  const std::string same = "Error: 源与安装目标是同一目录(" + dest.string() + "),无需重装\n";
  const std::string overlap = "Error: 源与安装目标重叠(" + dest.string() + "),拒绝安装\n";
  struct Case {
    fs::path source;
    std::string err;
  };
  // dest itself and a link to it are the same directory; a file or folder inside dest, or any
  // ancestor of it, overlaps.
  for (const Case& c : {Case{dest, same}, Case{p.dir() / "via-link", same}, Case{dest / "SKILL.md", overlap},
                        Case{dest / "sub", overlap}, Case{skills, overlap}, Case{p.kiv_dir(), overlap},
                        Case{p.home(), overlap}}) {
    KivRun r = p.run({"skill", "add", c.source.string()}, "y\n");
    EXPECT_EQ(r.status, 1) << c.source;
    EXPECT_EQ(r.out, "") << c.source;  // refused before the plan and the question
    EXPECT_EQ(r.err, c.err) << c.source;
    EXPECT_EQ(tree(dest), installed) << c.source;
  }
  // Refused attempts add no audit record; only the first install's remains.
  EXPECT_EQ(p.audit().size(), 1u);
}

// The new source holds a file no one may read, and the run drops to the unprivileged user when run
// as root, so the copy fails midway; the error names the file, no success mark is printed, the
// installed skill and audit log stay as they were, and staging is empty.
TEST(SkillAdd, FailedCopyKeepsTheInstalledSkill) {
  KivProject p;
  kiv::test::TempDir v1, v2;
  write_file(v1.path() / "SKILL.md", skill_md("demo"));
  write_file(v1.path() / "keep.txt", "keep");
  ASSERT_EQ(p.run({"skill", "add", v1.path().string()}, "y\n").status, 0);
  const std::string installed = tree(p.kiv_dir() / "skills" / "demo");

  write_file(v2.path() / "SKILL.md", skill_md("demo"));
  fs::create_directory(v2.path() / "d");
  write_file(v2.path() / "d" / "secret.txt", "x");
  kiv::test::give_to_nobody(v2.path());
  // perms::none takes every bit away, so even the file's new owner can't read it.
  fs::permissions(v2.path() / "d" / "secret.txt", fs::perms::none);
  KivRun r = p.run({"skill", "add", v2.path().string()}, "y\n", {}, /*as_nobody=*/true);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: 复制 " + (v2.path() / "d" / "secret.txt").string() +
                       " 失败\n\nCaused by:\n    Permission denied (os error 13)\n");
  EXPECT_EQ(r.out.find("✓"), std::string::npos);
  EXPECT_EQ(tree(p.kiv_dir() / "skills" / "demo"), installed);
  EXPECT_TRUE(staging_empty(p));
  EXPECT_EQ(p.audit().size(), 1u);
}

}  // namespace
