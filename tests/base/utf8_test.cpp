#include <gtest/gtest.h>

#include "base/utf8.h"

namespace kiv::utf8 {
namespace {

TEST(Utf8, ValidityAndLossyDecoding) {
  struct Row {
    std::string in;
    bool valid;
    std::string lossy;
  } rows[] = {
      {"", true, ""},
      {"abc", true, "abc"},
      {"砚码", true, "砚码"},
      {"a\xFF" "b", false, "a\xEF\xBF\xBD" "b"},
      // A truncated three-byte sequence is one maximal subpart: one U+FFFD.
      {"\xE7\xA0", false, "\xEF\xBF\xBD"},
      // Surrogates are not valid UTF-8: each byte is replaced.
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(is_valid(r.in), r.valid) << r.in;
    EXPECT_EQ(lossy(r.in), r.lossy) << r.in;
  }
}

TEST(Utf8, CountingAndCuttingByCharacters) {
  std::string s = "a砚码😀b";
  EXPECT_EQ(char_count(s), 5u);
  EXPECT_EQ(take_chars(s, 0), "");
  EXPECT_EQ(take_chars(s, 2), "a砚");
  EXPECT_EQ(take_chars(s, 4), "a砚码😀");
  EXPECT_EQ(take_chars(s, 99), s);
  // A byte cut inside a character falls back to its start.
  EXPECT_EQ(floor_boundary(s, 2), 1u);
  EXPECT_EQ(floor_boundary(s, 4), 4u);
  EXPECT_EQ(floor_boundary(s, 100), s.size());
}

TEST(Utf8, TrimsTheWhiteSpaceProperty) {
  EXPECT_EQ(trim("  a b \t\n"), "a b");
  // Ideographic space and no-break space are White_Space.
  EXPECT_EQ(trim("\u3000\u00A0x\u2003"), "x");
  // Zero-width space is not.
  EXPECT_EQ(trim("\u200Bx"), "\u200Bx");
  EXPECT_EQ(trim_start("  x "), "x ");
  EXPECT_EQ(trim_end("  x "), "  x");
  EXPECT_EQ(trim(" \u3000 "), "");
  // Stray bytes after a white space character are not part of it.
  EXPECT_EQ(trim_end("x\u0085\x85"), "x\u0085\x85");
  EXPECT_EQ(trim_end("x \x80"), "x \x80");
}

TEST(Utf8, DisplayWidth) {
  EXPECT_EQ(display_width("abc"), 3u);
  EXPECT_EQ(display_width("砚码"), 4u);
  EXPECT_EQ(display_width("e\u0301"), 1u);  // combining acute accent
  EXPECT_EQ(display_width("，"), 2u);       // fullwidth comma
  EXPECT_EQ(display_width("😀"), 2u);
}

TEST(Utf8, LowerCasing) {
  EXPECT_EQ(to_lower("GitHub"), "github");
  EXPECT_EQ(to_lower("ÀÉÎ"), "àéî");
  EXPECT_EQ(to_lower("\u0130"), "i\u0307");
  EXPECT_EQ(to_lower("ΟΔΟΣ"), "οδος");
  EXPECT_EQ(to_lower("ΣΑ"), "σα");
  // A stray byte is no letter: the sigma after it does not end a word.
  EXPECT_EQ(to_lower("Α\x80Σ"), "α\xEF\xBF\xBDσ");
  EXPECT_EQ(ascii_lower("ÀB"), "Àb");
}

}  // namespace
}  // namespace kiv::utf8
