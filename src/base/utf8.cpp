#include "base/utf8.h"

#include <utf8proc.h>

namespace kiv::utf8 {

namespace {

// Length of the well-formed sequence at `pos`, or 0 when invalid; `sub` gets
// the length of the maximal subpart (at least 1) for an invalid one.
size_t sequence_length(std::string_view s, size_t pos, size_t& sub) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + pos;
  size_t left = s.size() - pos;
  unsigned char b0 = p[0];
  sub = 1;
  if (b0 < 0x80) return 1;
  size_t need;
  // lo and hi bound only the second byte: they exclude overlong forms (after E0 and F0),
  // surrogates (after ED) and values beyond U+10FFFF (after F4).
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (size_t i = 1; i < need; ++i) {
    // A sequence cut off by the text's end is invalid; sub keeps the bytes that did match, e.g. E2
    // 82 at the end gives 0 with sub 2.
    if (i >= left) return 0;
    unsigned char b = p[i];
    unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
    if (b < l || b > h) return 0;
    sub = i + 1;
  }
  return need;
}

}  // namespace

bool is_valid(std::string_view s) {
  size_t i = 0, sub;
  while (i < s.size()) {
    // Fast path over ASCII runs.
    while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
    if (i == s.size()) break;
    size_t n = sequence_length(s, i, sub);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string lossy(std::string_view s) {
  if (is_valid(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  size_t i = 0, sub;
  while (i < s.size()) {
    size_t n = sequence_length(s, i, sub);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Skipping the whole maximal subpart gives one replacement per broken sequence: E2 82 41
      // becomes one replacement character followed by "A".
      i += sub;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

char32_t decode(std::string_view s, size_t& pos) {
  size_t sub;
  size_t n = sequence_length(s, pos, sub);
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + pos;
  if (n == 0) {
    // Unlike lossy, decode moves on by exactly one byte, so the broken prefix E2 82 yields two
    // replacement characters.
    pos += 1;
    return 0xFFFD;
  }
  pos += n;
  switch (n) {
    case 1: return p[0];
    case 2: return ((p[0] & 0x1Fu) << 6) | (p[1] & 0x3Fu);
    case 3: return ((p[0] & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
    default:
      return ((p[0] & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) |
             (p[3] & 0x3Fu);
  }
}

void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

static inline bool is_continuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

size_t char_count(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += !is_continuation(c);
  return n;
}

size_t byte_offset_of_char(std::string_view s, size_t n) {
  size_t i = 0;
  while (i < s.size()) {
    if (!is_continuation(s[i])) {
      // Returns at the lead byte of character n, which is where the first n characters end; e.g.
      // "aé" with n 1 gives 1, with n 2 gives 3.
      if (n == 0) return i;
      --n;
    }
    ++i;
  }
  return s.size();
}

std::string_view take_chars(std::string_view s, size_t n) {
  return s.substr(0, byte_offset_of_char(s, n));
}

size_t floor_boundary(std::string_view s, size_t n) {
  if (n >= s.size()) return s.size();
  while (n > 0 && is_continuation(s[n])) --n;
  return n;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::vector<std::string_view> split_white_space(std::string_view s, size_t max_words) {
  std::vector<std::string_view> words;
  size_t pos = 0;
  size_t start = std::string_view::npos;
  // The loop ends either at the text's end or once max_words words exist; an open word is added
  // afterwards only if room is left.
  while (pos < s.size() && words.size() < max_words) {
    size_t at = pos;
    char32_t cp = decode(s, pos);
    if (is_white_space(cp)) {
      if (start != std::string_view::npos) words.push_back(s.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos && words.size() < max_words) words.push_back(s.substr(start));
  return words;
}

std::string_view trim_start(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t next = i;
    if (!is_white_space(decode(s, next))) break;
    i = next;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  size_t end = s.size();
  while (end > 0) {
    // Backs up to the lead byte of the last character; for a text ending in E3 80 80 the walk
    // stops at E3, decode ends exactly at `end`, and that space is cut.
    size_t start = end - 1;
    while (start > 0 && is_continuation(s[start])) --start;
    size_t p = start;
    // The character must end exactly at `end`; stray bytes are kept.
    if (!is_white_space(decode(s, p)) || p != end) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

size_t char_width(char32_t cp) {
  // C0 and C1 controls and DEL are width 0 and printable ASCII width 1 without calling utf8proc; a
  // negative utf8proc width is clamped to 0.
  if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) return 0;
  if (cp < 0x7F) return 1;
  int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(cp));
  return w < 0 ? 0 : static_cast<size_t>(w);
}

size_t display_width(std::string_view s) {
  size_t w = 0, i = 0;
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    // Printable ASCII counts one per byte; everything else goes through decode, so an invalid byte
    // counts as the replacement character's width.
    if (b >= 0x20 && b < 0x7F) {
      ++w;
      ++i;
      continue;
    }
    w += char_width(decode(s, i));
  }
  return w;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

namespace {

// Cased by a letter category or by any case mapping that changes the character.
bool is_cased(char32_t c) {
  auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
  return cat == UTF8PROC_CATEGORY_LU || cat == UTF8PROC_CATEGORY_LL ||
         cat == UTF8PROC_CATEGORY_LT || utf8proc_tolower(static_cast<utf8proc_int32_t>(c)) != static_cast<utf8proc_int32_t>(c) ||
         utf8proc_toupper(static_cast<utf8proc_int32_t>(c)) != static_cast<utf8proc_int32_t>(c);
}

// Marks, format characters, modifier letters and symbols, and a few apostrophes and in-word
// punctuation are skipped when looking for a sigma's neighbours.
bool is_case_ignorable(char32_t c) {
  auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
  return cat == UTF8PROC_CATEGORY_MN || cat == UTF8PROC_CATEGORY_ME ||
         cat == UTF8PROC_CATEGORY_CF || cat == UTF8PROC_CATEGORY_LM ||
         cat == UTF8PROC_CATEGORY_SK || c == '\'' || c == 0x2019 || c == '.' || c == ':' ||
         c == 0x00B7 || c == 0x2027;
}

}  // namespace

std::string to_lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out += static_cast<char>(b >= 'A' && b <= 'Z' ? b - 'A' + 'a' : b);
      ++i;
      continue;
    }
    size_t start = i;
    char32_t c = decode(s, i);
    if (c == 0x0130) {  // capital I with dot above: "i" and a combining dot
      out += "i\xCC\x87";
      continue;
    }
    if (c == 0x03A3) {  // capital sigma: final form at the end of a word
      bool before = false;
      size_t j = start;
      while (j > 0) {
        size_t k = j - 1;
        while (k > 0 && is_continuation(s[k])) --k;
        size_t p = k;
        char32_t prev = decode(s, p);
        // Bytes whose decoding does not end at `j` count as a replacement character, which is
        // neither ignorable nor cased, so the backward search stops with `before` false.
        if (p != j) prev = 0xFFFD;  // stray bytes before `j`
        j = k;
        if (is_case_ignorable(prev)) continue;
        before = is_cased(prev);
        break;
      }
      bool after = false;
      size_t p = i;
      while (p < s.size()) {
        char32_t next = decode(s, p);
        if (is_case_ignorable(next)) continue;
        after = is_cased(next);
        break;
      }
      // Final sigma only with a cased letter before and none after, ignorables skipped: "ΟΔΟΣ"
      // ends in ς, while a lone "Σ" becomes σ.
      append(out, before && !after ? 0x03C2 : 0x03C3);
      continue;
    }
    append(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
  }
  return out;
}

}  // namespace kiv::utf8
