#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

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
      {"a = \"x\n、\"\n", 4},                       // a string never crosses a line end
      {"a = 'x", 4},                                // nor the end of the text
      {"a = \"x\ty\"\r\nb = 1\n", std::nullopt},      // tab in a string, CRLF
      {"a = \"x\001y\"\n", 6},                       // control characters nowhere
      {std::string("# c\0\n", 5), 3},
      {"a = 1\rb = 2\n", 5},
      // Once undefined behaviour in the TOML library: an unassigned code
      // point after an open string and NUL bytes.
      {std::string("api_e= -3q[p'eeargse\0\0\xce\x8bsp://2\xcd\x99ts\"", 35), 20},
      // A string right after one of the other quote kind: the copy's quotes
      // would run together (an empty pair and a quote open a multi-line
      // string; a multi-line string's end takes up to two more).
      {"model = ''\"\"['']\n", 10},
      {"model = '''a'''\"\"\n", 15},
      {"model = \"\"'x'\n", 10},
      {"model = \"a\" 'b'\n", std::nullopt},  // apart: the library reports it
  };
  for (const auto& r : rows) EXPECT_EQ(ascii_toml(r.text).bad, r.at) << r.text;
}

TEST(TomlGuard, PunctuationOutsideStringsIsMalformedNotACrash) {
  // CJK punctuation outside a string once drove the TOML library into
  // undefined behaviour; such a file is simply malformed.
  for (const char* text : {"model = \"m\" 、\n", "model = \"m\"\n。 = 1\n", "a = 「b」\n"})
    EXPECT_FALSE(parse_file_config(text).has_value()) << text;
  EXPECT_TRUE(parse_file_config("model = \"、。「」\" # 、\n").has_value());
}

TEST(TomlGuard, ValuesReadThroughTheAsciiCopyAreUnchanged) {
  // Latin-1, Greek and Cyrillic letters and code points near U+FEFF once
  // reached undefined behaviour in the TOML library's white-space test.
  struct Row {
    std::string text;
    std::string model;
  } rows[] = {
      {"model = \"é ΐ Ж 、 \xef\xb5\xbf 😀\"\n", "é ΐ Ж 、 \xef\xb5\xbf 😀"},
      {"model = 'C:\\dir \"q\" é'\n", "C:\\dir \"q\" é"},
      {"model = '''\nl1 é\n\"\"\" '''\n", "l1 é\n\"\"\" "},
      {"model = '''x''''' # é\n", "x''"},
      {"model = \"\"\"a\\\"é\"\"\"\"\n", "a\"é\""},
      {"# \xef\xb5\xbf é\nmodel = \"x\" # é\n", "x"},
      {"\"model\" = \"\\u00e9é\"\n", "éé"},
  };
  for (const Row& r : rows) {
    std::optional<FileConfig> got = parse_file_config(r.text);
    ASSERT_TRUE(got.has_value()) << r.text;
    EXPECT_EQ(got->model, r.model) << r.text;
  }
  for (const std::string& bad :
       {std::string("a = 0[\"é\"]\n"),
        std::string("[permissIons]\nask =0[\"Bas\xef\xb5\xbfh)(gi\xde\x90)py\"]\n"),
        std::string("a = \"\xff\"\n"), std::string("# \xc3\n")})
    EXPECT_FALSE(parse_file_config(bad).has_value()) << bad;
}

TEST(TomlGuard, QuotesInsideMultiLineStringsKeepTheirKind) {
  // A single quote in a multi-line literal string once came out as a double
  // quote, in every setting of both files.
  struct Row {
    std::string value;  // as written after the equals sign
    std::string read;
  } rows[] = {
      {"'''it's'''", "it's"},
      {"'''it''s'''", "it''s"},
      {"'''x''''", "x'"},
      {"'''a'b\"c\\d'''", "a'b\"c\\d"},
      {"'''\nx's\n'y'''", "x's\n'y"},
      {"\"\"\"say \"hi\" ''\"\"\"", "say \"hi\" ''"},
      {"\"\"\"x\"\"\"\"\"", "x\"\""},
  };
  for (const Row& r : rows) {
    std::optional<FileConfig> global = parse_file_config("model = " + r.value + "\n");
    ASSERT_TRUE(global.has_value()) << r.value;
    EXPECT_EQ(global->model, r.read) << r.value;
    std::optional<ProjectFile> project = parse_project_file("[permissions]\ndeny = [" + r.value + "]\n");
    ASSERT_TRUE(project.has_value()) << r.value;
    EXPECT_EQ(project->permissions.deny, std::vector<std::string>{r.read}) << r.value;
  }
}

TEST(TomlGuard, LongRunsOfQuotesAreLookedAtOnce) {
  // Every delimiter in a run of quotes once counted the whole rest of the
  // run: a line of 16 KiB of quotes cost seconds. Six of them are an empty
  // multi-line string, seven one that holds one quote; 65536 of them end in
  // a string left open.
  for (char quote : {'\'', '"'}) {
    std::string text = "model = " + std::string(6, quote) + "\n";
    ASSERT_TRUE(parse_file_config(text).has_value());
    EXPECT_EQ(parse_file_config(text)->model, "");
    text = "model = " + std::string(7, quote) + "\n";
    ASSERT_TRUE(parse_file_config(text).has_value());
    EXPECT_EQ(parse_file_config(text)->model, std::string(1, quote));
    text = "model = " + std::string(size_t{1} << 16, quote) + "\n";
    AsciiToml copy = ascii_toml(text);
    ASSERT_FALSE(copy.bad);
    EXPECT_EQ(copy.text.size(), text.size());
    EXPECT_FALSE(parse_file_config(text).has_value());
  }
  // The fuzz seeds that were slow read as malformed files.
  for (const char* seed : {"long-quote-run", "quote-pairs-and-open-arrays"}) {
    std::ifstream in(std::string(KIV_SOURCE_DIR) + "/fuzz/corpus/config/" + seed, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(text.empty()) << seed;
    EXPECT_FALSE(parse_file_config(text).has_value()) << seed;
    EXPECT_FALSE(parse_project_file(text).has_value()) << seed;
  }
}

}  // namespace
}  // namespace kiv
