// kiv init and kiv memory on the built binary: the templates byte for byte,
// links a cloned repository may plant, the append's line ends and the editor.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "pages_support.h"

namespace {

namespace fs = std::filesystem;
using kiv::test::KivProject;
using kiv::test::KivRun;
using kiv::test::read_file;
using kiv::test::write_file;

constexpr const char* kInitDone = "\n✓ 初始化完成。编辑 KIV.md 补充项目背景后即可 `kiv` 启动。\n";
constexpr const char* kMemorySha256 = "11f5f3c07e58fd2a1deabe68e0436840ee68062832aa4f9c059a2c86c18b8f20";
constexpr const char* kProjectSha256 = "83fdb6765fd363c2a72347b664772a02a11ce11cd57f2483f9dea47a48bb1902";
constexpr const char* kAddHint = "(下次 `kiv` 启动即读入;REPL 内用 /memory 可让当前会话立即生效)\n";

std::string sha256(const fs::path& file) {
  std::string out = kiv::test::sh("sha256sum '" + file.string() + "'");
  return out.substr(0, 64);
}

std::string memory_template() {
  KivProject p;
  EXPECT_EQ(p.run({"init"}).status, 0);
  return read_file(p.dir() / "KIV.md");
}

TEST(Init, WritesBothTemplatesByteForByteAndNeverTouchesThemAgain) {
  KivProject p;
  KivRun first = p.run({"init"});
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(first.err, "");
  EXPECT_EQ(first.out, std::string("+ 已生成 KIV.md\n+ 已生成 kiv.toml\n") + kInitDone);
  EXPECT_EQ(fs::file_size(p.dir() / "KIV.md"), 504u);
  EXPECT_EQ(fs::file_size(p.dir() / "kiv.toml"), 415u);
  EXPECT_EQ(sha256(p.dir() / "KIV.md"), kMemorySha256);
  EXPECT_EQ(sha256(p.dir() / "kiv.toml"), kProjectSha256);
  EXPECT_EQ(kiv::test::file_mode(p.dir() / "KIV.md"), 0644u);  // 0666 under the usual umask
  EXPECT_TRUE(p.audit().empty());

  // An empty KIV.md and a changed kiv.toml stay as they are.
  write_file(p.dir() / "KIV.md", "");
  write_file(p.dir() / "kiv.toml", "# mine\n");
  KivRun second = p.run({"init"});
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.out, std::string("· KIV.md 已存在,跳过\n· kiv.toml 已存在,跳过\n") + kInitDone);
  EXPECT_EQ(read_file(p.dir() / "KIV.md"), "");
  EXPECT_EQ(read_file(p.dir() / "kiv.toml"), "# mine\n");
}

TEST(Init, NamesTheFilesOfOtherAgents) {
  const std::string claude = "  · CLAUDE.md —— 砚码在无 KIV.md 时会自动读取它作项目记忆,无需复制\n";
  const std::string agents = "  · AGENTS.md —— 砚码在无 KIV.md 时会自动读取它作项目记忆,无需复制\n";
  const std::string migrate =
      "  · .claude/ —— 如需迁移其中的配置:MCP 用 `kiv mcp import <json路径>`、技能用 `kiv skill add <路径>`\n";
  const std::string head = "\n检测到现有 AI 工具配置:\n";
  const std::string tail = "(砚码不会静默导入或读取这些文件之外的任何配置)\n";
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> setup;
    std::string block;
  };
  const std::vector<Case> cases = {
      {"nothing", [](const fs::path&) {}, ""},
      {"AGENTS.md alone", [](const fs::path& d) { write_file(d / "AGENTS.md", "a"); }, head + agents + tail},
      {"CLAUDE.md comes first",
       [](const fs::path& d) {
         write_file(d / "AGENTS.md", "a");
         write_file(d / "CLAUDE.md", "c");
       },
       head + claude + agents + tail},
      {".claude directory", [](const fs::path& d) { fs::create_directory(d / ".claude"); }, head + migrate + tail},
      {".claude file", [](const fs::path& d) { write_file(d / ".claude", "x"); }, ""},
      {".claude link to a directory",
       [](const fs::path& d) {
         fs::create_directory(d / "elsewhere");
         fs::create_directory_symlink(d / "elsewhere", d / ".claude");
       },
       head + migrate + tail},
      {"all of them",
       [](const fs::path& d) {
         write_file(d / "CLAUDE.md", "c");
         write_file(d / "AGENTS.md", "a");
         fs::create_directory(d / ".claude");
       },
       head + claude + agents + migrate + tail},
  };
  for (const Case& c : cases) {
    KivProject p;
    c.setup(p.dir());
    KivRun r = p.run({"init"});
    EXPECT_EQ(r.status, 0) << c.what;
    EXPECT_EQ(r.out, "+ 已生成 KIV.md\n+ 已生成 kiv.toml\n" + c.block + kInitDone) << c.what;
  }
}

TEST(Init, NeverWritesThroughALink) {
  KivProject p;
  kiv::test::TempDir outside;
  fs::create_symlink(outside.path() / "victim.toml", p.dir() / "kiv.toml");  // dangling
  fs::create_symlink(outside.path() / "memory.md", p.dir() / "KIV.md");
  write_file(outside.path() / "memory.md", "keep");
  KivRun r = p.run({"init"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string("· KIV.md 已存在,跳过\n· kiv.toml 已存在,跳过\n") + kInitDone);
  EXPECT_FALSE(fs::exists(outside.path() / "victim.toml"));
  EXPECT_EQ(read_file(outside.path() / "memory.md"), "keep");
}

TEST(Init, UnwritableDirectoryFailsBeforeAnyLine) {
  KivProject p;
  fs::permissions(p.dir(), fs::perms::owner_read | fs::perms::owner_exec);
  KivRun locked = p.run({"init"}, {}, {}, /*as_nobody=*/true);
  fs::permissions(p.dir(), fs::perms::owner_all);
  EXPECT_EQ(locked.status, 1);
  EXPECT_EQ(locked.out, "");
  EXPECT_EQ(locked.err, "Error: Permission denied (os error 13)\n");
  EXPECT_FALSE(fs::exists(p.dir() / "KIV.md"));
}

// A file size limit of 0 makes every write to a regular file fail (SIGXFSZ
// ignored), as a full disk would.
const std::vector<std::string> kNoFileSpace = {"sh", "-c", "trap '' XFSZ; ulimit -f 0; exec \"$0\" \"$@\""};

TEST(Init, TemplateCutShortIsRemovedAgain) {
  KivProject p;
  KivRun r = p.run({"init"}, {}, {}, false, kNoFileSpace);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: File too large (os error 27)\n");
  EXPECT_FALSE(fs::exists(p.dir() / "KIV.md"));
  EXPECT_EQ(p.run({"init"}).status, 0);  // the next run writes it whole
  EXPECT_EQ(fs::file_size(p.dir() / "KIV.md"), 504u);

  KivProject q;
  KivRun add = q.run({"memory", "add", "x"}, {}, {}, false, kNoFileSpace);
  EXPECT_EQ(add.status, 1);
  EXPECT_FALSE(fs::exists(q.dir() / "KIV.md"));
  EXPECT_TRUE(q.audit().empty());
  KivRun edit = q.run({"memory", "edit"}, {}, {{"VISUAL", "true"}}, false, kNoFileSpace);
  EXPECT_EQ(edit.status, 0);
  EXPECT_EQ(edit.out, "");
  EXPECT_EQ(edit.err, "✗ 创建 KIV.md 失败:File too large (os error 27)\n");
  EXPECT_FALSE(fs::exists(q.dir() / "KIV.md"));
}

// ------------------------------------------------------------ memory add

TEST(MemoryAdd, AppendsOneLineWhateverTheFileLooksLike) {
  const std::string tmpl = memory_template();
  struct Case {
    const char* what;
    std::optional<std::string> before;  // nothing: no file
    std::vector<std::string> words;
    std::string after;
    std::string printed;  // the text after "已记下:"
    bool created;
  };
  const std::vector<Case> cases = {
      {"no file", std::nullopt, {"a", "b"}, tmpl + "- a b\n", "a b", true},
      {"second add", tmpl + "- a b\n", {"c"}, tmpl + "- a b\n- c\n", "c", false},
      {"no final line end", std::string("abc"), {"x"}, "abc\n- x\n", "x", false},
      {"empty file", std::string(""), {"x"}, "- x\n", "x", false},
      {"line breaks, tabs and U+3000", std::string("m\n"), {"a\nb\tc\u3000d", " e "},
       "m\n- a b c d e\n", "a\nb\tc\u3000d  e", false},
      {"not UTF-8, no final line end", std::string("\xff\xfe"), {"x"}, "\xff\xfe\n- x\n", "x", false},
      {"not UTF-8 ending in a line end", std::string("\xff\n"), {"x"}, "\xff\n- x\n", "x", false},
  };
  for (const Case& c : cases) {
    KivProject p;
    if (c.before) write_file(p.dir() / "KIV.md", *c.before);
    std::vector<std::string> args = {"memory", "add"};
    args.insert(args.end(), c.words.begin(), c.words.end());
    KivRun r = p.run(args);
    EXPECT_EQ(r.status, 0) << c.what << r.err;
    EXPECT_EQ(r.err, "") << c.what;
    EXPECT_EQ(r.out, std::string(c.created ? "+ 已创建 KIV.md," : "✓") + " 已记下:" + c.printed + "\n" + kAddHint)
        << c.what;
    EXPECT_EQ(read_file(p.dir() / "KIV.md"), c.after) << c.what;
    std::vector<kiv::AuditEntry> audit = p.audit();
    ASSERT_EQ(audit.size(), 1u) << c.what;
    EXPECT_EQ(audit[0].kind, "memory");
    EXPECT_EQ(audit[0].target, "KIV.md");
    EXPECT_EQ(audit[0].decision, "allow");
    EXPECT_EQ(audit[0].reason, c.created ? "创建 KIV.md 并追加一条项目记忆" : "追加一条项目记忆") << c.what;
    EXPECT_EQ(audit[0].tier, "");
    EXPECT_EQ(audit[0].exit, std::nullopt);
  }
}

TEST(MemoryAdd, BlankTextIsAUsageError) {
  for (std::vector<std::string> args : {std::vector<std::string>{"memory", "add"},
                                        std::vector<std::string>{"memory", "add", "   "},
                                        std::vector<std::string>{"memory", "add", "\t", "\u3000"}}) {
    KivProject p;
    KivRun r = p.run(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "用法:kiv memory add <内容>\n");
    EXPECT_FALSE(fs::exists(p.dir() / "KIV.md"));
    EXPECT_TRUE(p.audit().empty());
  }
}

TEST(MemoryAdd, FollowsOnlyLinksThatStayInsideTheProject) {
  const std::string refusal = "Error: KIV.md 是指向项目外的符号链接,拒绝写入(仅写项目内真实文件)\n";
  {
    KivProject p;
    kiv::test::TempDir outside;
    write_file(outside.path() / "notes.md", "private\n");
    fs::create_symlink(outside.path() / "notes.md", p.dir() / "KIV.md");
    KivRun r = p.run({"memory", "add", "x"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, refusal);
    EXPECT_EQ(read_file(outside.path() / "notes.md"), "private\n");
    EXPECT_TRUE(p.audit().empty());
  }
  {
    KivProject p;
    kiv::test::TempDir outside;
    fs::create_symlink(outside.path() / "new.md", p.dir() / "KIV.md");  // dangling
    KivRun r = p.run({"memory", "add", "x"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, refusal);
    EXPECT_FALSE(fs::exists(outside.path() / "new.md"));
    EXPECT_TRUE(p.audit().empty());
  }
  {
    KivProject p;
    fs::create_directory(p.dir() / "docs");
    write_file(p.dir() / "docs" / "memory.md", "# docs\n");
    fs::create_symlink("docs/memory.md", p.dir() / "KIV.md");
    KivRun r = p.run({"memory", "add", "x"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(p.dir() / "docs" / "memory.md"), "# docs\n- x\n");
    EXPECT_TRUE(fs::is_symlink(p.dir() / "KIV.md"));
    EXPECT_EQ(p.audit().size(), 1u);
  }
}

TEST(MemoryAdd, RefusesTheGitFolderAndAnythingButARegularFile) {
  {
    KivProject p;
    write_file(p.dir() / ".git" / "config", "[core]\n");
    fs::create_symlink(".git/config", p.dir() / "KIV.md");
    KivRun r = p.run({"memory", "add", "x"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: KIV.md 指向 .git 目录内的文件,拒绝写入(仅写项目内真实文件)\n");
    EXPECT_EQ(read_file(p.dir() / ".git" / "config"), "[core]\n");
    EXPECT_TRUE(p.audit().empty());
  }
  {
    // A FIFO would swallow the entry: nothing may be reported as stored.
    KivProject p;
    ASSERT_EQ(::mkfifo((p.dir() / "KIV.md").c_str(), 0600), 0);
    KivRun r = p.run({"memory", "add", "x"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: KIV.md 不是普通文件,拒绝写入\n");
    EXPECT_TRUE(p.audit().empty());
  }
}

TEST(MemoryAdd, UnwritableDirectoryEndsWithTheSystemError) {
  KivProject p;
  fs::permissions(p.dir(), fs::perms::owner_read | fs::perms::owner_exec);
  KivRun r = p.run({"memory", "add", "x"}, {}, {}, /*as_nobody=*/true);
  fs::permissions(p.dir(), fs::perms::owner_all);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: Permission denied (os error 13)\n");
  EXPECT_TRUE(p.audit().empty());
}

// ------------------------------------------------------------ memory show

TEST(MemoryShow, PrintsTheFileWithItsControlCharactersVisible) {
  KivProject p;
  write_file(p.dir() / "KIV.md", "# 记忆\n\tindented\r\nred \x1b[31mtext\x1b]0;title\x07 end");
  const std::string head = "\x1b[1m项目记忆\x1b[0m " + (p.dir() / "KIV.md").string() + "\n\n";
  for (std::vector<std::string> args : {std::vector<std::string>{"memory"}, std::vector<std::string>{"memory", "show"}}) {
    KivRun r = p.run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, head + "# 记忆\n\tindented\r\nred \\x1b[31mtext\\x1b]0;title\\x07 end\n");
  }
  write_file(p.dir() / "KIV.md", "");
  EXPECT_EQ(p.run({"memory"}).out, head + "\n");
}

TEST(MemoryShow, MissingFileNamesTheFallbacks) {
  const std::string missing = "(本目录还没有 KIV.md)\n";
  const std::string hint = "  运行 `kiv init` 生成模板,或 `/memory add <内容>` 直接创建并记一条。\n";
  auto seen = [](const char* name) {
    return "  · 检测到 " + std::string(name) + " —— 砚码启动时会读它作项目记忆;/memory 只读写首选文件 KIV.md\n";
  };
  KivProject p;
  EXPECT_EQ(p.run({"memory"}).out, missing + hint);
  write_file(p.dir() / "AGENTS.md", "a");
  EXPECT_EQ(p.run({"memory"}).out, missing + seen("AGENTS.md") + hint);
  write_file(p.dir() / "CLAUDE.md", "c");
  EXPECT_EQ(p.run({"memory"}).out, missing + seen("CLAUDE.md") + seen("AGENTS.md") + hint);
  write_file(p.dir() / "KIV.md", "\xff\xfe");  // not UTF-8 counts as unreadable
  KivRun r = p.run({"memory"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, missing + seen("CLAUDE.md") + seen("AGENTS.md") + hint);
}

TEST(MemoryShow, ShowsOnlyWhatThePromptReadsAndSaysWhyNot) {
  auto line = [](const std::string& why) { return "(KIV.md 未显示:" + why + ",砚码不读它作项目记忆)\n"; };
  {
    KivProject p;
    write_file(p.config_path(), "api_key = \"sk-memory-page-secret\"\n");
    fs::create_symlink(p.config_path(), p.dir() / "KIV.md");
    KivRun r = p.run({"memory"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, line("它是指向项目外的符号链接"));
    EXPECT_EQ(r.err, "");
  }
  {
    KivProject p;
    write_file(p.dir() / ".git" / "config", "url = https://user:tok@example.invalid/r.git\n");
    fs::create_symlink(".git/config", p.dir() / "KIV.md");
    EXPECT_EQ(p.run({"memory"}).out, line("它指向 .git 目录内的文件"));
  }
  {
    KivProject p;
    ASSERT_EQ(::mkfifo((p.dir() / "KIV.md").c_str(), 0600), 0);
    EXPECT_EQ(p.run({"memory", "show"}).out, line("它不是普通文件"));
    fs::remove(p.dir() / "KIV.md");
    fs::create_symlink("/dev/zero", p.dir() / "KIV.md");
    EXPECT_EQ(p.run({"memory"}).out, line("它是指向项目外的符号链接"));
  }
  {
    KivProject p;
    write_file(p.dir() / "KIV.md", std::string((8u << 20) + 1, 'x'));
    EXPECT_EQ(p.run({"memory"}).out, line("文件过大(超过 8 MiB)"));
  }
}

// ------------------------------------------------------------ memory edit

TEST(MemoryEdit, StartsTheEditorWithoutAShell) {
  KivProject p;
  kiv::test::TempDir tools;
  fs::path editor = tools.path() / "editor";
  fs::path log = tools.path() / "argv.log";
  write_file(editor, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + log.string() + "'; done\nexit 3\n");
  fs::permissions(editor, fs::perms::owner_all);
  const std::string memory = (p.dir() / "KIV.md").string();
  const std::string unset = "未设置 $EDITOR / $VISUAL。请手动编辑:" + memory + "\n";

  // VISUAL with an option: the program, the option, then the path.
  KivRun r = p.run({"memory", "edit"}, {}, {{"VISUAL", editor.string() + "  --flag"}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "+ 已生成 KIV.md 模板\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file(log), "--flag\n" + memory + "\n");
  EXPECT_EQ(fs::file_size(p.dir() / "KIV.md"), 504u);
  EXPECT_TRUE(p.audit().empty());

  // EDITOR when VISUAL is unset; the file is there now.
  fs::remove(log);
  r = p.run({"memory", "edit"}, {}, {{"EDITOR", editor.string()}});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(read_file(log), memory + "\n");

  // A blank VISUAL is taken as it is: EDITOR is not consulted.
  fs::remove(log);
  r = p.run({"memory", "edit"}, {}, {{"VISUAL", " "}, {"EDITOR", editor.string()}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, unset);
  EXPECT_FALSE(fs::exists(log));

  // Neither set.
  r = p.run({"memory", "edit"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, unset);

  // A program that does not exist; shell syntax is not interpreted.
  r = p.run({"memory", "edit"}, {}, {{"VISUAL", "/nonexistent/editor;touch x"}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "✗ 无法启动编辑器「/nonexistent/editor;touch x」:No such file or directory (os error 2)\n");
  EXPECT_FALSE(fs::exists(p.dir() / "x"));
}

TEST(MemoryEdit, DanglingLinkIsNotFilledWithTheTemplate) {
  KivProject p;
  kiv::test::TempDir outside;
  fs::create_symlink(outside.path() / "target.md", p.dir() / "KIV.md");
  KivRun r = p.run({"memory", "edit"});
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(fs::exists(outside.path() / "target.md"));
  EXPECT_EQ(r.out.find("已生成"), std::string::npos);
}

}  // namespace
