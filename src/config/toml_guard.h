// What the TOML library is given: a pure ASCII copy of the text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kiv {

// The text as the TOML library sees it. The library reaches undefined
// behaviour when it asks whether some non-ASCII characters are white space
// (Latin-1 letters, Greek and Cyrillic, CJK punctuation such as "、",
// unassigned code points), which it does on several parse paths, also for
// characters inside strings. So it only ever parses ASCII: non-ASCII
// characters of basic strings and quoted keys become \u / \U escapes,
// literal strings become basic strings with the same value, and comments
// keep an ASCII stand-in. The values read are the same; only the columns of
// error positions may differ.
struct AsciiToml {
  std::string text;
  // The byte offset (in the original text) of the first byte that makes it
  // invalid TOML 1.0 before any parsing: a non-ASCII byte outside every
  // string and comment, invalid UTF-8, a control character (tab, line feed
  // and CRLF aside) anywhere, the quote of a one-line string left open, or
  // a string opening right where one of the other quote kind closed.
  // `text` is empty then.
  std::optional<size_t> bad;
};

AsciiToml ascii_toml(std::string_view text);

}  // namespace kiv
