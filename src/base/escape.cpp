/*
 * Walks text as UTF-8 to show control characters as hex escapes, to drop them for storage, or to
 * shorten a secret for display.
 */
#include "base/escape.h"

#include "base/utf8.h"

namespace kiv {

std::string escape_control_chars(std::string_view text, LineBreaks breaks) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    unsigned char b = static_cast<unsigned char>(text[i]);
    // This fast path copies printable ASCII without decoding.
    if ((b >= 0x20 && b < 0x7F) || (breaks == LineBreaks::keep && (b == '\n' || b == '\t'))) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    size_t start = i;
    char32_t c = utf8::decode(text, i);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
      out += "\\x";
      out += kHex[(c >> 4) & 0xF];
      out += kHex[c & 0xF];
    } else if (c == 0xFFFD && i - start == 1 && b >= 0x80) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  return out;
}

std::string drop_control_chars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t start = i;
    char32_t c = utf8::decode(text, i);
    if (c == '\r') {
      // "\r\n" consumes both bytes and yields a single line feed.
      if (i < text.size() && text[i] == '\n') ++i;
      out += '\n';
    } else if (c == '\n') {
      out += '\n';
    } else if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
      continue;
    } else if (c == 0xFFFD && i - start == 1) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  return out;
}

std::string mask_secret(std::string_view secret) {
  // Counted and cut as characters: stray bytes (a key from the environment
  // need not be UTF-8) count as one U+FFFD each, never as parts of a
  // neighbour.
  const std::string text = utf8::lossy(secret);
  size_t n = utf8::char_count(text);
  // A 12-character key gives characters 0 to 5, "…", then characters 8 to 11.
  if (n < 11) return "***";
  std::string out(utf8::take_chars(text, 6));
  out += "…";
  out += std::string_view(text).substr(utf8::byte_offset_of_char(text, n - 4));
  return out;
}

}  // namespace kiv
