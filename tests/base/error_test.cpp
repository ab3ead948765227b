/*
 * Checks that each context() call makes its text the message while earlier messages move into
 * causes(), that full_text joins them with ": " ending in the system text for errno 2, and that
 * with_context prefixes a thrown Error or passes a return value through.
 */
#include <gtest/gtest.h>

#include "base/error.h"

namespace kiv {
namespace {

TEST(Error, ContextChain) {
  Error e = Error::from_errno(2).context("读取文件失败").context("加载会话失败");
  EXPECT_EQ(e.message(), "加载会话失败");
  ASSERT_EQ(e.causes().size(), 2u);
  EXPECT_EQ(e.causes()[0], "读取文件失败");
  EXPECT_EQ(e.full_text(), "加载会话失败: 读取文件失败: No such file or directory (os error 2)");
  EXPECT_EQ(e.kind(), ErrorKind::io);
}

TEST(Error, WithContextWrapsThrownErrors) {
  try {
    with_context("外层", [] { throw Error("内层"); });
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.full_text(), "外层: 内层");
  }
  EXPECT_EQ(with_context("x", [] { return 7; }), 7);
}

}  // namespace
}  // namespace kiv
