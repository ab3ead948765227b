#include <gtest/gtest.h>

#include "config/config.h"
#include "config/toml_guard.h"

namespace kiv {
namespace {

TEST(TomlGuard, FindsNonAsciiOutsideStringsAndComments) {
  struct Row {
    std::string text;
    std::optional<size_t> at;
  } rows[] = {
      {"model = \"砚码\"\n", std::nullopt},
      {"# 注释:可以写中文。\nmodel = 'x'\n", std::nullopt},
      {"a = \"\"\"多行\n「引号」\"\"\"\n", std::nullopt},
      {"a = '''它's'''\n", std::nullopt},
      {"a = \"\\\"、\"\n", std::nullopt},          // escaped quote keeps the string open
      {"a = \"\"\"x\"\"\"\"\nb = 1\n", std::nullopt},  // four quotes: one is content
      {"[mcp.servers.\"示例\"]\n", std::nullopt},
      {"\xEF\xBB\xBF" "a = 1\n", std::nullopt},
      {"a = 1 、\n", 6},
      {"[mcp.servers.示例]\n", 13},
      {"a = \"x\n、\"\n", 7},                       // a string never crosses a line end
  };
  for (const auto& r : rows) EXPECT_EQ(non_ascii_outside_strings(r.text), r.at) << r.text;
}

TEST(TomlGuard, PunctuationOutsideStringsIsMalformedNotACrash) {
  // CJK punctuation outside a string once drove the TOML library into
  // undefined behaviour; such a file is simply malformed.
  for (const char* text : {"model = \"m\" 、\n", "model = \"m\"\n。 = 1\n", "a = 「b」\n"})
    EXPECT_FALSE(parse_file_config(text).has_value()) << text;
  EXPECT_TRUE(parse_file_config("model = \"、。「」\" # 、\n").has_value());
}

}  // namespace
}  // namespace kiv
