#include "trust/sh/bash_split.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kiv {
namespace {

using namespace sh;

// Segments joined by " ‖ ", each followed by " (R)" when redirected;
// "<nothing>" when the line does not split.
std::string render(const std::optional<std::vector<CommandSegment>>& segs) {
  if (!segs) return "<nothing>";
  std::string out;
  for (size_t i = 0; i < segs->size(); ++i) {
    if (i) out += " ‖ ";
    out += (*segs)[i].text;
    if ((*segs)[i].redirected) out += " (R)";
  }
  return out;
}

TEST(BashSplit, Table) {
  struct Row {
    std::string line;
    std::string expected;
  };
  const Row rows[] = {
      {"ls -la", "ls -la"},
      {"git status && rm -rf build | tee log", "git status ‖ rm -rf build ‖ tee log"},
      {"echo hi > out.txt", "echo hi (R)"},
      {"cat <<EOF\nhello\nEOF\n", "cat (R)"},
      {"ls # note", "ls"},
      {"# only a comment", ""},
      {"FOO=1 ls", "ls"},
      // An assignment alone is a statement of its own.
      {"FOO=1", "FOO=1"},
      {"echo $(rm -rf x)", "echo ‖ rm -rf x"},
      {"rm $TARGET", "rm"},
      {"rm 'a b'", "rm a b"},
      // Words as sh passes them: quotes removed, escapes resolved.
      {"rm 'a'b", "rm ab"},
      {"rm \\'x\\'", "rm 'x'"},
      {"bash -c 'rm -rf /tmp/x'", "bash -c rm -rf /tmp/x ‖ rm -rf /tmp/x"},
      {"/bin/sh -c 'ls; pwd'", "/bin/sh -c ls; pwd ‖ ls ‖ pwd"},
      {"bash -c 'sh -c \"rm x\"'", "bash -c sh -c \"rm x\" ‖ sh -c rm x ‖ rm x"},
      {"(echo a > f) | cat", "echo a (R) ‖ cat"},
      {"ksh -c 'x'", "ksh -c x ‖ x"},
      {"fish -c 'x'", "fish -c x"},
      {"bash -lc 'x'", "bash -lc x ‖ x"},
      {"bash -c", "bash -c"},
      {"echo 'abc", "<nothing>"},
      {"bash -c 'ls ('", "<nothing>"},
      {"ls &&", "<nothing>"},
      {"", ""},
      // A redirection written before the command is a child of the command.
      {">out echo hi", "echo hi (R)"},
      {"2>err ls", "ls (R)"},
      {"cat <<< hello", "cat (R)"},
      {">out echo $(ls)", "echo (R) ‖ ls (R)"},
      {"echo ok; >f cat x", "echo ok ‖ cat x (R)"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(render(split_bash_command(row.line)), row.expected) << "line: " << row.line;
  }
}

TEST(BashSplit, NestedScriptDepthLimit) {
  // The top level is depth 0; a nested script at depth 9 makes the line
  // unparsable, so eight nested levels still split.
  EXPECT_EQ(render(split_bash_command("bash -c ls", 7)), "bash -c ls ‖ ls");
  EXPECT_EQ(render(split_bash_command("bash -c ls", 8)), "<nothing>");
  EXPECT_EQ(render(split_bash_command("ls", 9)), "<nothing>");
}

TEST(BashSplit, HiddenPartsAreFlagged) {
  auto segs = split_bash_command("LD_PRELOAD=x.so ls; rg $OPT foo; rg \"$O\" foo; rg 'a$' b; ls");
  ASSERT_TRUE(segs);
  ASSERT_EQ(segs->size(), 5u);
  EXPECT_TRUE((*segs)[0].assignments);
  EXPECT_FALSE((*segs)[0].hidden_args);
  EXPECT_TRUE((*segs)[1].hidden_args);
  EXPECT_TRUE((*segs)[2].hidden_args);
  EXPECT_FALSE((*segs)[3].hidden_args);  // single quotes expand nothing
  EXPECT_FALSE((*segs)[4].hidden_args || (*segs)[4].assignments);
}

TEST(BashSplit, DeeplyNestedInputFailsClosed) {
  // About 100 KB of nesting: never a crash, the line is simply not split.
  for (std::string unit : {"(", "( ", "{ ", "$("}) {
    std::string line;
    while (line.size() < 100000) line += unit;
    EXPECT_FALSE(split_bash_command(line)) << unit;
  }
  std::string balanced;
  for (int i = 0; i < 50000; ++i) balanced += "( ";
  balanced += "ls";
  for (int i = 0; i < 50000; ++i) balanced += " )";
  EXPECT_FALSE(split_bash_command(balanced));
  // A long list nests its nodes deeply without any bracket; the walk keeps
  // its own stack. Its parse may take a busy machine past the usual time.
  struct Limit {
    Limit() { override_parse_time_limit(uint64_t{600'000'000}); }
    ~Limit() { override_parse_time_limit(std::nullopt); }
  } limit;
  std::string list = "ls";
  for (int i = 0; i < 20000; ++i) list += " && ls";
  auto segs = split_bash_command(list);
  ASSERT_TRUE(segs);
  EXPECT_EQ(segs->size(), 20001u);
  // Real nesting still splits.
  std::string nested;
  for (int i = 0; i < 100; ++i) nested += "( ";
  nested += "ls";
  for (int i = 0; i < 100; ++i) nested += " )";
  EXPECT_EQ(render(split_bash_command(nested)), "ls");
}

}  // namespace
}  // namespace kiv
