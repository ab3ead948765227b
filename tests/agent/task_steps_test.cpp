#include "agent/task_steps.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using kiv::truncate_to_width;

TEST(TruncateToWidth, KeepsFortyColumns) {
  struct Case {
    std::string in, want;
  };
  const std::string a40(40, 'a');
  std::string cjk21, cjk20;
  for (int i = 0; i < 21; ++i) cjk21 += "汉";
  for (int i = 0; i < 20; ++i) cjk20 += "汉";
  const std::vector<Case> cases = {
      {a40, a40},
      {a40 + "b", a40},
      {cjk21, cjk20},
      {std::string(39, 'a') + "汉", std::string(39, 'a')},
      {a40 + "\u0301", a40 + "\u0301"},     // a zero-width mark after column 40 stays
      {"a\tb\x1b" + a40, "a\tb\x1b" + std::string(38, 'a')},  // control characters count 0
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(truncate_to_width(c.in), c.want) << c.in;
}

}  // namespace
