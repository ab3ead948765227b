/*
 * Byte-level joining, splitting and word matching, plus debug_quote, which first repairs invalid
 * UTF-8 and then escapes it character by character.
 */
#include "base/text.h"

#include <charconv>

#include "base/utf8.h"

namespace kiv {

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

bool starts_with_word(std::string_view text, std::string_view word) {
  // The space check keeps a longer word from matching: "git" matches "git push" but not "github".
  return text == word || (text.size() > word.size() && text.starts_with(word) &&
                          text[word.size()] == ' ');
}

std::vector<std::string> split_on(std::string_view text, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t pos = text.find(sep, start);
    // An empty text or a trailing separator still yields an empty last part, so "a," splits into
    // "a" and "".
    out.emplace_back(text.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  return out;
}

std::string debug_quote(std::string_view raw) {
  std::string fixed = utf8::lossy(raw);
  std::string_view s = fixed;
  std::string out = "\"";
  size_t pos = 0;
  while (pos < s.size()) {
    size_t start = pos;
    char32_t cp = utf8::decode(s, pos);
    switch (cp) {
      case U'\0': out += "\\0"; break;
      case U'\t': out += "\\t"; break;
      case U'\r': out += "\\r"; break;
      case U'\n': out += "\\n"; break;
      case U'\\': out += "\\\\"; break;
      case U'"': out += "\\\""; break;
      default:
        if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) {
          char buf[16];
          auto r = std::to_chars(buf, buf + sizeof buf, static_cast<unsigned>(cp), 16);
          out += "\\u{";
          out.append(buf, r.ptr);
          out += '}';
        } else {
          out.append(s.substr(start, pos - start));
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace kiv
