/*
 * Checks that write_notice turns control characters such as ESC, BEL and CR into visible \x
 * escapes, keeps line feeds and tabs, and wraps a styled message in its style and a reset before
 * the final line feed.
 */
#include "term/terminal.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace kiv::term;

TEST(WriteNotice, EscapesOnceKeepingLineBreaksInItsStyle) {
  struct Case {
    std::string message, style, want;
  };
  const std::vector<Case> cases = {
      {"⚙ 执行命令 ls", "", "⚙ 执行命令 ls\n"},
      {"✗ 坏了\x1b]52;c;aGk=\x07\n第二行\t列", std::string(kDim),
       "\x1b[2m✗ 坏了\\x1b]52;c;aGk=\\x07\n第二行\t列\x1b[0m\n"},
      {"⚠ 保存失败\r\x1b[1A", std::string(kYellow), "\x1b[33m⚠ 保存失败\\x0d\\x1b[1A\x1b[0m\n"},
      // Text that was escaped before stays as it is: one pass is enough.
      {"\\x1b[2J", "", "\\x1b[2J\n"},
  };
  for (const Case& c : cases) {
    char* buf = nullptr;
    size_t len = 0;
    // The notice is written to a memory stream, and buf and len hold the bytes only after the
    // fclose below flushes it.
    std::FILE* err = open_memstream(&buf, &len);
    ASSERT_NE(err, nullptr);
    write_notice(err, c.message, c.style);
    std::fclose(err);
    EXPECT_EQ(std::string(buf, len), c.want) << c.message;
    std::free(buf);
  }
}

}  // namespace
