// The shell's pure parts: line dispatch, command suggestion, commit message
// cleaning and quoting, the context page and at-sign references.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/base64.h"
#include "shell/at_refs.h"
#include "commands/commit_cmd.h"
#include "shell/repl.h"
#include "shell/dispatch.h"
#include "shell/pages.h"
#include "support/test_support.h"
#include "term/output.h"

namespace {

namespace fs = std::filesystem;
using kiv::shell::ClassifiedLine;
using kiv::shell::ShellCommand;
using kiv::test::TempDir;

TEST(ClassifyLine, EveryRowInOrderWithItsConsequences) {
  using C = ShellCommand;
  struct Row {
    std::string line;
    ClassifiedLine want;
  };
  const std::vector<Row> rows = {
      {"", {C::blank, ""}},
      {" \t\u3000 ", {C::blank, ""}},
      {"/quit", {C::quit, ""}},
      {"  /exit  ", {C::quit, ""}},
      {"/quit now", {C::unknown, "/quit now"}},
      {"/undo", {C::undo, ""}},
      {"/copy", {C::copy, ""}},
      {"/复制", {C::copy, ""}},
      {"/context", {C::context, ""}},
      {"/status", {C::context, ""}},
      {"/clear", {C::clear, ""}},
      {"/clear x", {C::unknown, "/clear x"}},
      {"/todos", {C::todos, ""}},
      {"/checkpoints", {C::checkpoints, ""}},
      {"/diff", {C::diff, ""}},
      {"/diff cp", {C::diff, "cp"}},
      {"/diffx", {C::diff, "x"}},
      {"/diff/diff", {C::diff, ""}},
      {"/diff/diff HEAD~1", {C::diff, "HEAD~1"}},
      {"/mcp", {C::mcp, ""}},
      {"/mcp add a b", {C::mcp, "add a b"}},
      {"/permissions", {C::permissions, ""}},
      {"/perms", {C::permissions, ""}},
      {"/export out.md", {C::export_, "out.md"}},
      {"/memory", {C::memory, ""}},
      {"/memory add 用中文", {C::memory, "add 用中文"}},
      {"/memory/memory", {C::memory, "/memory"}},
      {"/记忆 追加 x", {C::memory, "追加 x"}},
      {"/skills", {C::skills, ""}},
      {"/skills x", {C::unknown, "/skills x"}},
      {"/compact 重点", {C::compact, "重点"}},
      {"/help", {C::help, ""}},
      {"/plan", {C::plan, ""}},
      {"/planx", {C::plan, "x"}},
      {"/plan 写 测试", {C::plan, "写 测试"}},
      {"/voice", {C::voice, ""}},
      {"/v", {C::voice, ""}},
      {"/v x", {C::unknown, "/v x"}},
      {"/model", {C::model, ""}},
      {"/model a b", {C::model, "a"}},
      {"/model\u3000gpt-5", {C::model, "gpt-5"}},
      {"/models", {C::model, ""}},
      {"/mode", {C::mode, ""}},
      {"/mode y", {C::mode, "y"}},
      {"/modes", {C::unknown, "/modes"}},
      {"/mode\tyolo", {C::unknown, "/mode\tyolo"}},
      {"!", {C::shell, ""}},
      {"!echo hi", {C::shell, "echo hi"}},
      {"!!x", {C::shell, "!x"}},
      {"! ls -la ", {C::shell, "ls -la"}},
      {"/run", {C::shell, ""}},
      {"/run ls", {C::shell, "ls"}},
      {"/runx", {C::unknown, "/runx"}},
      {"/commit", {C::commit, ""}},
      {"/commits", {C::commit, "s"}},
      {"/commit 修复 登录", {C::commit, "修复 登录"}},
      {"/", {C::unknown, "/"}},
      {"/halp", {C::unknown, "/halp"}},
      {"写个 README", {C::task, "写个 README"}},
      {"\u3000see @a.txt\u3000", {C::task, "see @a.txt"}},
      {"//quit", {C::unknown, "//quit"}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(kiv::shell::classify_line(row.line), row.want) << "line: " << row.line;
  }
}

TEST(SuggestSlashCommand, NearestKnownCommandByCharacters) {
  struct Row {
    std::string input;
    std::optional<std::string> want;
  };
  const std::vector<Row> rows = {
      {"/halp", "/help"},         {"/comit", "/commit"},   {"/checkpoint", "/checkpoints"},
      {"/models", "/model"},      {"/mo", "/mode"},        {"/c", "/mcp"},
      {"/st", "/status"},         {"/clear x", "/clear"},  {"/", std::nullopt},
      {"/x", std::nullopt},       {"/v x", "/voice"},      {"/mdé", "/mode"},
      {"/zzzzzzzz", std::nullopt}, {"/quit now", "/quit"},
  };
  for (const Row& row : rows) {
    std::optional<std::string_view> got = kiv::shell::suggest_slash_command(row.input);
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, row.want) << row.input;
  }
  EXPECT_EQ(kiv::shell::edit_distance("/mdé", "/mode"), 2u);
  EXPECT_EQ(kiv::shell::edit_distance("砚码", "码"), 1u);
  EXPECT_EQ(kiv::shell::edit_distance("", "abc"), 3u);
  EXPECT_EQ(kiv::shell::unknown_command_hint("/clear x"),
            "未知命令「/clear」。你是不是想输入 /clear?输入 /help 查看全部命令。\n");
  EXPECT_EQ(kiv::shell::unknown_command_hint("/x"), "未知命令「/x」。输入 /help 查看全部命令。\n");
  EXPECT_EQ(kiv::shell::unknown_command_hint("/\x1b[2Jx"), "未知命令「/\\x1b[2Jx」。输入 /help 查看全部命令。\n");
}

TEST(CommitMessage, CleaningKeepsOneUnquotedLineOfAtMostHundredCharacters) {
  std::string long_reply(150, 'a');
  std::string cjk;
  for (int i = 0; i < 120; ++i) cjk += "改";
  struct Row {
    std::string reply;
    std::string want;
  };
  const std::vector<Row> rows = {
      {"  修复登录超时  ", "修复登录超时"},
      {"\"修复登录\"", "修复登录"},
      {"「修复登录」", "修复登录"},
      {"`'\"修复\"'`", "修复"},
      {"修复登录\n第二行解释", "修复登录"},
      {"修复登录\r\n第二行", "修复登录"},
      {"```\nfix\n```", ""},
      {"", ""},
      {"\u3000\n", ""},
      {long_reply, std::string(100, 'a')},
      {cjk, cjk.substr(0, 300)},
      {"\" 内有空格 \"", "内有空格"},
      {"修复 O'Brien 的名字", "修复 O'Brien 的名字"},
      // The model's controls never reach the history; a lone CR ends the line.
      {"\x1b[31m修复\x1b[0m登录", "[31m修复[0m登录"},
      {"修复登录\r\x1b[2K伪造的第二行", "修复登录"},
      {"修\t复\x07\x08\u009b登录\x7f", "修复登录"},
      {"\r\n「修复」\n", "修复"},
  };
  for (const Row& row : rows) EXPECT_EQ(kiv::clean_commit_message(row.reply), row.want) << row.reply;
  EXPECT_EQ(kiv::first_line("a\r\nb"), "a");
  EXPECT_EQ(kiv::first_line("a\rb"), "a\rb");
}

TEST(CommitMessage, SingleQuotedWordSurvivesShUnchanged) {
  const std::vector<std::string> messages = {
      "plain",
      "it's",
      "'''",
      "$(touch /tmp/kiv-pwned) `id` ${HOME} $HOME",
      "a\\'b\\\\c",
      "\"双引号\" 与 ; && || | > < * ? [ ] ~ # !",
      "-m --amend",
      "换\t行\r回车",
      "",
  };
  for (const std::string& m : messages) {
    std::string quoted = kiv::shell_single_quote(m);
    EXPECT_EQ(kiv::test::sh("printf %s " + quoted), m) << quoted;
  }
  EXPECT_EQ(kiv::shell_single_quote("it's"), "'it'\\''s'");
}

TEST(ContextPage, FiguresBarCalibrationAndThreshold) {
  using kiv::shell::ContextUsage;
  ContextUsage u;
  u.model = "m";
  u.turns = 2;
  u.messages = 5;
  u.estimate = 1000;
  u.window = 128000;
  std::string page = kiv::shell::context_page(u);
  EXPECT_EQ(page,
            "上下文用量\n"
            "  模型    m\n"
            "  轮次    2 轮 · 历史 5 条消息\n"
            "  占用    约 1000 / 128000 tokens  (0%)\n"
            "  [░░░░░░░░░░░░░░░░░░░░]\n"
            "  校准    估算(本会话尚无真实用量回传,发一轮任务后自动校准)\n"
            "  距 85% 自动压缩阈值尚有余量;需要时可 /compact 主动压缩。\n");

  u.factor = 1.234f;
  u.estimate = 64000;
  page = kiv::shell::context_page(u);
  EXPECT_NE(page.find("(50%)\n  [██████████░░░░░░░░░░]\n"), std::string::npos) << page;
  EXPECT_NE(page.find("  校准    已按网关真实用量校准 ×1.23\n"), std::string::npos) << page;

  // A window of 0: 0 percent, an empty bar, the threshold reached.
  u.window = 0;
  page = kiv::shell::context_page(u);
  EXPECT_NE(page.find("(0%)\n  [░░░░░░░░░░░░░░░░░░░░]\n"), std::string::npos) << page;
  EXPECT_NE(page.find("  ⚠ 已达 85% 压缩阈值 —— 下轮任务前会自动压缩,或立即 /compact。\n"), std::string::npos);

  // Over the window: above 100 percent and a full bar.
  u.window = 1000;
  u.estimate = 1500;
  page = kiv::shell::context_page(u);
  EXPECT_NE(page.find("(150%)\n  [████████████████████]\n"), std::string::npos) << page;

  // Near 4e9 tokens against 1e9: the percentage needs 64 bits.
  u.window = 1000000000;
  u.estimate = 4000000000u;
  page = kiv::shell::context_page(u);
  EXPECT_NE(page.find("约 4000000000 / 1000000000 tokens  (400%)"), std::string::npos) << page;
  EXPECT_NE(page.find("⚠ 已达 85%"), std::string::npos);

  // Exactly at the threshold counts as reached; one below does not.
  u.window = 100;
  u.estimate = 85;
  EXPECT_NE(kiv::shell::context_page(u).find("⚠ 已达 85%"), std::string::npos);
  u.estimate = 84;
  EXPECT_NE(kiv::shell::context_page(u).find("距 85%"), std::string::npos);

  EXPECT_EQ(kiv::shell::calibrated_estimate(10, 3, 1.0f), 13u);
  EXPECT_EQ(kiv::shell::calibrated_estimate(10, 0, 1.234f), 13u);
  EXPECT_EQ(kiv::shell::calibrated_estimate(4000000000u, 1000000000u, 1.0f), 4294967295u);
  EXPECT_EQ(kiv::shell::calibrated_estimate(10, 0, -1.0f), 0u);
  EXPECT_EQ(kiv::shell::calibrated_estimate(10, 0, std::nanf("")), 0u);
}

TEST(ShellOutputMessage, WholeUpTo2000CharactersElseCut) {
  std::string exact;
  for (int i = 0; i < 2000; ++i) exact += "字";
  EXPECT_EQ(kiv::shell::shell_output_message("ls", exact), "[!命令输出] 在终端执行了 `ls`,输出:\n" + exact);
  EXPECT_EQ(kiv::shell::shell_output_message("ls", exact + "多"),
            "[!命令输出] 在终端执行了 `ls`,输出(已截断):\n" + exact + "\n……");
}

TEST(VisibleText, EscapesControlsButKeepsLineFeedsAndTabs) {
  EXPECT_EQ(kiv::term::visible_text("a\tb\nc\x1b]52;c;eA==\x07\r"), "a\tb\nc\\x1b]52;c;eA==\\x07\\x0d");
  EXPECT_EQ(kiv::term::visible_text("\n\n"), "\n\n");
  EXPECT_EQ(kiv::term::visible_text(""), "");
  EXPECT_EQ(kiv::base64_encode(""), "");
  EXPECT_EQ(kiv::base64_encode("f"), "Zg==");
  EXPECT_EQ(kiv::base64_encode("fo"), "Zm8=");
  EXPECT_EQ(kiv::base64_encode("foo"), "Zm9v");
  EXPECT_EQ(kiv::base64_encode("\xff\xfe\xfd\xfc"), "//79/A==");
}

// Runs the expansion with its notes captured.
struct Expanded {
  std::string text;
  std::string notes;
};

Expanded expand(std::string_view line, const fs::path& dir) {
  std::FILE* notes = std::tmpfile();
  Expanded e;
  e.text = kiv::shell::expand_at_references(line, dir, notes);
  std::fflush(notes);
  std::rewind(notes);
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, notes)) > 0) e.notes.append(buf, n);
  std::fclose(notes);
  return e;
}

class AtReferences : public ::testing::Test {
 protected:
  void SetUp() override {
    kiv::test::write_file(dir_ / "a.txt", "甲");
    fs::create_directories(dir_ / "src");
    kiv::test::write_file(dir_ / "src" / "main.rs", "fn main() {}\n");
    fs::create_directories(dir_ / "~");
    kiv::test::write_file(dir_ / "~" / "x", "tilde");
  }
  TempDir tmp_;
  fs::path dir_ = tmp_.path();
};

TEST_F(AtReferences, WordsMarksAndPathsAsThePartSays) {
  struct Row {
    std::string line;
    std::string blocks;  // appended to the line
    std::string notes;
  };
  const std::string a = "\n\n<引用文件 a.txt>\n甲\n</引用文件>";
  const std::vector<Row> rows = {
      {"没有引用", "", ""},
      {"see @src/main.rs, please", "\n\n<引用文件 src/main.rs>\nfn main() {}\n\n</引用文件>", "  (已引用 src/main.rs)\n"},
      {"「@a.txt」", a, "  (已引用 a.txt)\n"},
      {"(@a.txt)", a, "  (已引用 a.txt)\n"},
      {"(@a.txt)。", a, "  (已引用 a.txt)\n"},
      {"[@a.txt]", "", ""},
      {"{@a.txt}", "", ""},
      {"【@a.txt】", "", ""},
      {"mail@a.txt", "", ""},
      {"@", "", ""},
      {"@.,;:", "", ""},
      {"\"'(`", "", ""},
      {"@a.txt @./a.txt @.//a.txt/", a, "  (已引用 a.txt)\n"},
      {"@missing.txt", "", ""},
      {"@~/x", "\n\n<引用文件 ~/x>\ntilde\n</引用文件>", "  (已引用 ~/x)\n"},
      {"@src/../a.txt", "\n\n<引用文件 src/../a.txt>\n甲\n</引用文件>", "  (已引用 src/../a.txt)\n"},
      {"@a.txt @src/../a.txt", a + "\n\n<引用文件 src/../a.txt>\n甲\n</引用文件>",
       "  (已引用 a.txt)\n  (已引用 src/../a.txt)\n"},
      {"@" + (dir_ / "a.txt").string(),
       "\n\n<引用文件 " + (dir_ / "a.txt").string() + ">\n甲\n</引用文件>",
       "  (已引用 " + (dir_ / "a.txt").string() + ")\n"},
  };
  for (const Row& row : rows) {
    Expanded e = expand(row.line, dir_);
    EXPECT_EQ(e.text, row.line + row.blocks) << row.line;
    EXPECT_EQ(e.notes, row.notes) << row.line;
  }
}

TEST_F(AtReferences, DirectoriesAreListedSortedAndCut) {
  fs::create_directories(dir_ / "big");
  for (int i = 0; i < 250; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%03d", i);
    kiv::test::write_file(dir_ / "big" / name, "");
  }
  fs::create_directories(dir_ / "big" / "sub");
  fs::create_directory_symlink(dir_ / "src", dir_ / "big" / "link");
  Expanded e = expand("@big", dir_);
  EXPECT_EQ(e.notes, "  (已引用目录 big,252 条)\n");
  std::string listing;
  for (int i = 0; i < 200; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%03d", i);
    listing += std::string(i ? "\n" : "") + name;
  }
  EXPECT_EQ(e.text, "@big\n\n<引用目录 big>\n" + listing + "\n……(另有 52 条已省略)\n</引用目录>");

  fs::create_directories(dir_ / "small");
  fs::create_directories(dir_ / "small" / "d");
  fs::create_directory_symlink(dir_ / "src", dir_ / "small" / "link");
  kiv::test::write_file(dir_ / "small" / "b", "");
  e = expand("@small/", dir_);
  EXPECT_EQ(e.text, "@small/\n\n<引用目录 small/>\nb\nd/\nlink\n</引用目录>");

  fs::create_directories(dir_ / "empty");
  e = expand("@empty", dir_);
  EXPECT_EQ(e.text, "@empty\n\n<引用目录 empty>\n\n</引用目录>");
  EXPECT_EQ(e.notes, "  (已引用目录 empty,0 条)\n");

  // A link to a directory named directly is listed as a directory.
  e = expand("@small/link", dir_);
  EXPECT_EQ(e.notes, "  (已引用目录 small/link,1 条)\n");
}

TEST_F(AtReferences, SizeTextBudgetAndCountLimits) {
  kiv::test::write_file(dir_ / "big.txt", std::string(204801, 'x'));
  kiv::test::write_file(dir_ / "edge.txt", std::string(204800, 'y'));
  Expanded e = expand("@big.txt @big.txt @edge.txt", dir_);
  EXPECT_EQ(e.notes, "  (跳过 big.txt:文件过大 200 KB)\n  (已引用 edge.txt)\n");

  for (const char* name : {"p1", "p2", "p3"}) kiv::test::write_file(dir_ / name, std::string(200000, 'z'));
  e = expand("@p1 @p2 @p3", dir_);
  EXPECT_EQ(e.notes, "  (已引用 p1)\n  (已引用 p2)\n  (跳过 p3:超出本次引用预算)\n");

  kiv::test::write_file(dir_ / "nul.bin", std::string("a\0b", 3));
  kiv::test::write_file(dir_ / "latin1.txt", "caf\xe9");
  e = expand("@nul.bin @latin1.txt", dir_);
  EXPECT_EQ(e.notes, "  (跳过 nul.bin:疑似二进制文件)\n  (跳过 latin1.txt:疑似二进制文件)\n");
  EXPECT_EQ(e.text, "@nul.bin @latin1.txt");

  // Skipped references do not use up the 20; the 21st attached one is
  // passed over silently.
  std::string line = "@missing @nul.bin";
  for (int i = 0; i < 21; ++i) {
    std::string name = "n" + std::to_string(i);
    kiv::test::write_file(dir_ / name, name);
    line += " @" + name;
  }
  e = expand(line, dir_);
  EXPECT_EQ(e.text.find("<引用文件 n20>"), std::string::npos);
  EXPECT_NE(e.text.find("<引用文件 n19>\nn19\n</引用文件>"), std::string::npos);
  EXPECT_EQ(e.notes.find("n20"), std::string::npos);

  // Notes show a typed name's control characters escaped; the block keeps it.
  std::string odd = "o\x1b[2Jd";
  kiv::test::write_file(dir_ / odd, "t");
  e = expand("@" + odd, dir_);
  EXPECT_EQ(e.notes, "  (已引用 o\\x1b[2Jd)\n");
  EXPECT_NE(e.text.find("<引用文件 " + odd + ">"), std::string::npos);
}

TEST_F(AtReferences, FifosAndDevicesArePassedOverAtOnce) {
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  Expanded e = expand("@fifo @/dev/zero @/dev/null @a.txt", dir_);
  EXPECT_EQ(e.notes, "  (已引用 a.txt)\n");
  EXPECT_EQ(e.text, "@fifo @/dev/zero @/dev/null @a.txt\n\n<引用文件 a.txt>\n甲\n</引用文件>");
  // A link to a FIFO is judged by what it points to.
  fs::create_symlink(dir_ / "fifo", dir_ / "fifo-link");
  EXPECT_EQ(expand("@fifo-link", dir_).notes, "");
}

TEST_F(AtReferences, NothingOfAGitFolderIsAttachedHoweverALinkLeadsThere) {
  kiv::test::write_file(dir_ / ".git" / "config", "url = https://user:tok@example.invalid/r.git\n");
  fs::create_symlink(".git/config", dir_ / "notes.md");
  fs::create_directory_symlink(".git", dir_ / "meta");
  const std::string line = "@notes.md @meta @meta/config @.git @.git/config @a.txt";
  Expanded e = expand(line, dir_);
  EXPECT_EQ(e.notes, "  (已引用 a.txt)\n");
  EXPECT_EQ(e.text, line + "\n\n<引用文件 a.txt>\n甲\n</引用文件>");
}

}  // namespace
