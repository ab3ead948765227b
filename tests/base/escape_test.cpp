/*
 * Checks the text filters. escape_control_chars writes C0 controls, DEL and the C1 range U+0080 to
 * U+009F as \xNN of the code point; LineBreaks::keep spares only \n and \t. drop_control_chars
 * turns \r\n and a lone \r into \n and deletes every other control, leaving the printable rest of
 * an escape sequence behind. Invalid UTF-8 comes out as U+FFFD in both functions.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/escape.h"

namespace kiv {
namespace {

TEST(EscapeControlChars, Table) {
  struct Row {
    std::string in, out;
  } rows[] = {
      {"", ""},
      {"a\nb", "a\\x0ab"},
      {"\t", "\\x09"},
      {"\r\x1b[2J", "\\x0d\\x1b[2J"},
      {"\x7f", "\\x7f"},
      {"\u009b", "\\x9b"},
      {"\u009f", "\\x9f"},
      {"\u00a0砚码😀", "\u00a0砚码😀"},
      {"plain text", "plain text"},
      {std::string("a\0b", 3), "a\\x00b"},
  };
  for (const auto& r : rows) EXPECT_EQ(escape_control_chars(r.in), r.out) << r.in;
}

TEST(EscapeControlChars, KeepingLineBreaksAndTabs) {
  struct Row {
    std::string in, out;
  } rows[] = {
      {"a\nb\tc", "a\nb\tc"},
      {"line\r\n", "line\\x0d\n"},
      // A clipboard write (OSC 52) and a cursor movement stay visible.
      {"\x1b]52;c;aGk=\x07x", "\\x1b]52;c;aGk=\\x07x"},
      {"\x1b[1A\x1b[2K", "\\x1b[1A\\x1b[2K"},
      {"\v\f\x08", "\\x0b\\x0c\\x08"},
      {"\u009b2J", "\\x9b2J"},
      {"\xff砚", "\xEF\xBF\xBD砚"},
  };
  for (const auto& r : rows) EXPECT_EQ(escape_control_chars(r.in, LineBreaks::keep), r.out) << r.in;
}

TEST(DropControlChars, KeepsLineEndsAndDropsEveryOtherControl) {
  struct Row {
    std::string in, out;
  } rows[] = {
      {"", ""},
      {"a\nb", "a\nb"},
      {"a\r\nb", "a\nb"},
      {"a\rb", "a\nb"},
      {"a\r\r\nb", "a\n\nb"},
      {"\x1b[31m红\x1b[0m", "[31m红[0m"},
      {"\x1b]0;title\x07x", "]0;titlex"},
      {"\t\v\f\x08\x7f", ""},
      {"\u0085\u009b2J\u009f", "2J"},
      {std::string("a\0b", 3), "ab"},
      {"\u00a0砚码😀", "\u00a0砚码😀"},
      {"\xff砚", "\xEF\xBF\xBD砚"},
  };
  for (const auto& r : rows) EXPECT_EQ(drop_control_chars(r.in), r.out) << r.in;
}

// Secrets of ten characters or fewer become "***". Longer ones keep the first six and last four
// characters around "…", e.g. "0123456789a" (11 characters) gives "012345…789a". Characters are
// counted, not bytes. The cut-off sequence \xe4\xb8 counts as one character and shows as a single
// U+FFFD.
TEST(MaskSecret, CountsCharactersNotBytes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "***"},
      {"sk-123", "***"},
      {"密钥密钥密钥密钥密钥密钥", "密钥密钥密钥…密钥密钥"},
      {"0123456789", "***"},
      {"0123456789a", "012345…789a"},
      {"sk-0123456789abcdefXYZW", "sk-012…XYZW"},
      {"一二三四五六七八九十", "***"},
      {"一二三四五六七八九十百", "一二三四五六…八九十百"},
      {"一二三四五六七八九十百千", "一二三四五六…九十百千"},
      {"abcde😀fghijk", "abcde😀…hijk"},
      {"abcdefghi😀jkl", "abcdef…😀jkl"},
      {"😀😀😀😀😀😀😀😀😀😀", "***"},
      // Stray bytes count as one character each and are shown as U+FFFD.
      {"\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD…\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"abcdefgh\xe4\xb8jk", "abcdef…h\uFFFDjk"},
  };
  for (const auto& [secret, shown] : cases) EXPECT_EQ(mask_secret(secret), shown) << secret;
}

}  // namespace
}  // namespace kiv
