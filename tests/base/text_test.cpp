/*
 * Checks that join puts the separator only between neighbouring parts. No parts give an empty
 * string, and each empty part still takes its own slot.
 */
#include <gtest/gtest.h>

#include "base/text.h"

namespace kiv {
namespace {

TEST(Join, PutsTheSeparatorBetweenEveryTwoParts) {
  struct Row {
    std::vector<std::string> parts;
    std::string want;
  } rows[] = {
      {{}, ""},
      {{"a"}, "a"},
      {{"a", "b", "c"}, "a|b|c"},
      // Empty parts keep their places.
      {{"", "b"}, "|b"},
      {{"a", "", ""}, "a||"},
  };
  for (const auto& r : rows) EXPECT_EQ(join(r.parts, "|"), r.want) << r.want;
  EXPECT_EQ(join({"技能", "工具"}, "、"), "技能、工具");
}

}  // namespace
}  // namespace kiv
