#include "cli/completions.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/test_support.h"

namespace kiv::cli {
namespace {

namespace fs = std::filesystem;
using test::run;
using test::TempDir;
using test::write_file;

// A text full of what a shell would expand or run outside single quotes.
const std::string kNasty = "裸 `kiv skill` $EDITOR $(kiv x) [a-z]* ~ \\n 'q' \"d\" ‘’ ; | & \\";

// Each quoted form is pasted after printf (print in elvish) and run by that shell, so any
// expansion of $EDITOR, a backtick, a glob, ~ or a backslash makes the output differ from kNasty.
TEST(Completions, QuotedTextComesBackUnchanged) {
  const std::string quoted_bash = shell_quote(Shell::bash, kNasty);
  auto r = run({"bash", "-c", "printf '%s' " + quoted_bash});
  EXPECT_EQ(r.out, kNasty);
  r = run({"zsh", "-c", "printf '%s' " + shell_quote(Shell::zsh, kNasty)});
  EXPECT_EQ(r.out, kNasty);
  r = run({"fish", "-c", "printf '%s' " + shell_quote(Shell::fish, kNasty)});
  EXPECT_EQ(r.out, kNasty);
  r = run({"elvish", "-c", "print " + shell_quote(Shell::elvish, kNasty)});
  EXPECT_EQ(r.out, kNasty);
  // PowerShell doubles the ASCII and the typographic single quotes.
  EXPECT_EQ(shell_quote(Shell::powershell, "a'b‘c’d$x`y"), "'a''b‘‘c’’d$x`y'");
}

class ShellCompletion : public ::testing::Test {
 protected:
  // One script per shell goes under kiv.<shell_name>, and the helpers below source kiv.bash,
  // kiv.fish, kiv.zsh and kiv.elvish from here.
  void SetUp() override {
    for (Shell s : {Shell::bash, Shell::elvish, Shell::fish, Shell::powershell, Shell::zsh})
      write_file(dir_ / ("kiv." + std::string(shell_name(s))), completion_script(s));
    // A stand-in kiv on PATH that leaves a marker when anything runs it.
    write_file(dir_ / "bin" / "kiv", "#!/bin/sh\ntouch '" + (dir_ / "ran").string() + "'\n");
    fs::permissions(dir_ / "bin" / "kiv", fs::perms::owner_all);
  }
  std::vector<std::pair<std::string, std::string>> env() const {
    return {{"PATH", (dir_ / "bin").string() + ":/usr/bin:/bin"}, {"HOME", dir_.path().string()},
            {"EDITOR", "$(touch " + (dir_ / "ran").string() + ")"}};
  }
  bool marker() const { return fs::exists(dir_ / "ran"); }

  // Completes `words` (the last is the word being typed) with bash.
  std::string bash(const std::string& words) {
    // words becomes a bash array, so "kiv audit ''" is three words with an empty last one and
    // COMP_CWORD is 2; _kiv then fills COMPREPLY, printed one entry per line.
    auto r = run({"bash", "-c",
                  "source " + (dir_ / "kiv.bash").string() + "; COMP_WORDS=(" + words +
                      "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _kiv; for w in \"${COMPREPLY[@]}\"; do printf '%s\\n' \"$w\"; done"},
                 env());
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }
  std::string fish(const std::string& line) {
    // complete -C prints each candidate as name, tab, description; the line sits inside single
    // quotes, so it must not contain one.
    auto r = run({"fish", "--no-config", "-c", "source " + (dir_ / "kiv.fish").string() + "; complete -C '" + line + "'"},
                 env());
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }
  // Runs the zsh completer with stand-ins for the completion system's
  // helpers that print what they are given.
  std::string zsh(const std::string& words) {
    // compdef does nothing, so sourcing needs no completion system. _files prints FILES so a file
    // position shows. _describe prints the array named by its last argument, one
    // "name:description" entry per line.
    const std::string stubs =
        "compdef() { :; }; _files() { print FILES; }; "
        "_describe() { local n=${@[-1]}; print -rl -- \"${(@P)n}\"; }; ";
    // CURRENT is the word count, so with zsh arrays counting from 1 the last word is the one being
    // completed.
    auto r = run({"zsh", "-f", "-c",
                  stubs + "source " + (dir_ / "kiv.zsh").string() + "; words=(" + words + "); CURRENT=${#words}; _kiv"},
                 env());
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }
  // Elvish offers its editor only to an interactive shell: run the completer
  // as a plain function with a stand-in for the candidate builder.
  std::string elvish(const std::string& words) {
    std::string script = test::read_file(dir_ / "kiv.elvish");
    const std::string setter = "set edit:completion:arg-completer[kiv] = ";
    // Turning the registration into a plain variable lets a non-interactive elvish call the
    // completer directly.
    size_t at = script.find(setter);
    EXPECT_NE(at, std::string::npos);
    script.replace(at, setter.size(), "var completer = ");
    // 22 is the length of "edit:complex-candidate", so each use is renamed to the local stub,
    // which echoes only the display text.
    for (size_t p; (p = script.find("edit:complex-candidate")) != std::string::npos;)
      script.replace(p, 22, "complex-candidate");
    script = "fn complex-candidate {|text &display=''| echo $display }\n" + script + "$completer " + words + "\n";
    write_file(dir_ / "run.elv", script);
    // The compile-only pass reports a syntax error with its message before the real run.
    auto compiled = run({"elvish", "-norc", "-compileonly", (dir_ / "run.elv").string()}, env());
    EXPECT_EQ(compiled.status, 0) << compiled.out << compiled.err;
    auto r = run({"elvish", "-norc", (dir_ / "run.elv").string()}, env());
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }

  TempDir dir_;
};

// "--model m" is skipped as an option with its value, and words after a free task get nothing.
// help walks a command path as the parser does, and -V is offered only at the top level.
TEST_F(ShellCompletion, BashCompletesSubcommandsAndNestedActions) {
  EXPECT_EQ(bash("kiv mem"), "memory\n");
  const std::string audit = bash("kiv audit ''");
  EXPECT_TRUE(audit.starts_with("list\nverify\nexport\nhelp\n")) << audit;
  EXPECT_NE(audit.find("--json\n"), std::string::npos);
  EXPECT_EQ(bash("kiv --model m skills a"), "add\n");
  EXPECT_EQ(bash("kiv completions z"), "zsh\n");
  EXPECT_EQ(bash("kiv undo -"), "-y\n--yes\n-p\n--print\n--json\n--plan\n--model\n--resume\n--max-turns\n--output-schema\n-h\n--help\n");
  EXPECT_EQ(bash("kiv fix-the-bug mem"), "");  // free task words
  // "help" takes a path of command names, as the parser does.
  EXPECT_EQ(bash("kiv help mcp ''"), "list\nadd\nremove\nimport\n");
  EXPECT_EQ(bash("kiv help skills a"), "add\n");
  EXPECT_EQ(bash("kiv mcp help a"), "add\n");
  EXPECT_EQ(bash("kiv help init ''"), "");
  EXPECT_EQ(bash("kiv -V"), "-V\n");
  EXPECT_EQ(bash("kiv review -V"), "");
  EXPECT_FALSE(marker());
}

// Fish shows each description after a tab, and $EDITOR stays literal in it.
TEST_F(ShellCompletion, FishListsActionsWithTheirDescriptions) {
  const std::string out = fish("kiv memory ");
  EXPECT_NE(out.find("show\t打印当前 KIV.md(默认)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("add\t追加一条到 KIV.md(不存在则用模板创建)\n"), std::string::npos);
  EXPECT_NE(out.find("edit\t用 $EDITOR 打开 KIV.md\n"), std::string::npos);
  EXPECT_NE(fish("kiv ").find("skill\t查看 / 安装技能(从本地 SKILL.md 或含 SKILL.md 的目录);裸 `kiv skill` 列出\n"),
            std::string::npos);
  EXPECT_NE(fish("kiv mcp add --").find("--env\t环境变量 K=V"), std::string::npos);
  EXPECT_NE(fish("kiv completions ").find("elvish\t目标 shell\n"), std::string::npos);
  EXPECT_FALSE(marker());
}

// zsh -n parses the script without running it; at an import position the script hands off to
// _files.
TEST_F(ShellCompletion, ZshScriptParsesAndOffersDescriptions) {
  auto syntax = run({"zsh", "-n", (dir_ / "kiv.zsh").string()});
  EXPECT_EQ(syntax.status, 0) << syntax.err;
  const std::string top = zsh("kiv ''");
  EXPECT_NE(top.find("skill:查看 / 安装技能(从本地 SKILL.md 或含 SKILL.md 的目录);裸 `kiv skill` 列出\n"),
            std::string::npos)
      << top;
  EXPECT_NE(zsh("kiv memory ''").find("edit:用 $EDITOR 打开 KIV.md\n"), std::string::npos);
  EXPECT_NE(zsh("kiv mcp add -").find("--env:环境变量 K=V"), std::string::npos);
  EXPECT_EQ(zsh("kiv mcp import ''"), "FILES\n");
  EXPECT_FALSE(marker());
}

TEST_F(ShellCompletion, ElvishScriptCompilesAndOffersDescriptions) {
  const std::string out = elvish("kiv memory ''");
  EXPECT_NE(out.find("edit  用 $EDITOR 打开 KIV.md\n"), std::string::npos) << out;
  EXPECT_NE(elvish("kiv ''").find("裸 `kiv skill` 列出"), std::string::npos);
  EXPECT_NE(elvish("kiv --model m skills ''").find("add  安装技能"), std::string::npos);
  EXPECT_FALSE(marker());
}

// Every description sits in single quotes; none may open with a double quote, inside which
// PowerShell expands $ and backticks.
TEST_F(ShellCompletion, PowerShellQuotesEveryDescription) {
  const std::string ps = test::read_file(dir_ / "kiv.powershell");
  EXPECT_NE(ps.find("Register-ArgumentCompleter -Native -CommandName 'kiv'"), std::string::npos);
  EXPECT_NE(ps.find("'查看 / 安装技能(从本地 SKILL.md 或含 SKILL.md 的目录);裸 `kiv skill` 列出'"), std::string::npos);
  EXPECT_EQ(ps.find("\"查看"), std::string::npos);
}

}  // namespace
}  // namespace kiv::cli
