#include "base/git_config_text.h"

#include "base/utf8.h"

namespace kiv {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_key_char(char c) { return is_alpha(c) || (c >= '0' && c <= '9') || c == '-'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// A reader over the text with git's line ends: "\r\n" reads as "\n", and
// the end of the text as one more "\n".
struct Source {
  std::string_view text;
  size_t pos = 0;
  bool eof = false;
  char next() {
    if (pos >= text.size()) {
      eof = true;
      return '\n';
    }
    char c = text[pos++];
    if (c == '\r' && pos < text.size() && text[pos] == '\n') c = text[pos++];
    return c;
  }
};

// A value after "=", as git reads it: quotes, escapes, comments, trailing
// blanks and continued lines. False where git reports a bad line.
bool parse_value(Source& s, std::string& out) {
  bool quote = false, comment = false;
  size_t spaces = 0;
  for (;;) {
    char c = s.next();
    if (c == '\n') return !quote;
    if (comment) continue;
    if (is_space(c) && !quote) {
      if (!out.empty()) ++spaces;
      continue;
    }
    if (!quote && (c == ';' || c == '#')) {
      comment = true;
      continue;
    }
    out.append(spaces, ' ');
    spaces = 0;
    if (c == '\\') {
      c = s.next();
      if (s.eof) return false;
      switch (c) {
        case '\n': continue;
        case 't': c = '\t'; break;
        case 'b': c = '\b'; break;
        case 'n': c = '\n'; break;
        case '\\':
        case '"': break;
        default: return false;
      }
      out += c;
      continue;
    }
    if (c == '"') {
      quote = !quote;
      continue;
    }
    out += c;
  }
}

// A section header after "[": "[name]", "[name \"sub\"]" or "[name.sub]".
bool parse_section(Source& s, GitConfigEntry& e) {
  std::string name;
  for (;;) {
    char c = s.next();
    if (s.eof || c == '\n') return false;
    if (c == ']') break;
    if (is_space(c)) {
      do c = s.next();
      while (is_space(c));
      if (c != '"') return false;
      e.subsection.clear();
      for (;;) {
        c = s.next();
        if (c == '\n') return false;
        if (c == '"') break;
        if (c == '\\') {
          c = s.next();
          if (c == '\n') return false;
        }
        e.subsection += c;
      }
      if (s.next() != ']') return false;
      e.has_subsection = true;
      e.section = name;
      return !name.empty();
    }
    if (!is_key_char(c) && c != '.') return false;
    name += lower(c);
  }
  if (name.empty()) return false;
  size_t dot = name.find('.');
  e.has_subsection = dot != std::string::npos;
  e.section = name.substr(0, dot);
  e.subsection = e.has_subsection ? name.substr(dot + 1) : "";
  return !e.section.empty();
}

}  // namespace

bool git_config_false(std::string_view v) {
  std::string l = utf8::ascii_lower(v);
  if (l == "false" || l == "no" || l == "off" || l.empty()) return true;
  size_t i = 0;
  if (i < l.size() && (l[i] == '-' || l[i] == '+')) ++i;
  size_t digits = i;
  while (i < l.size() && l[i] >= '0' && l[i] <= '9') ++i;
  if (i == digits) return false;
  for (size_t k = digits; k < i; ++k)
    if (l[k] != '0') return false;
  return i == l.size() || (i + 1 == l.size() && (l[i] == 'k' || l[i] == 'm' || l[i] == 'g'));
}

bool git_config_true(const GitConfigEntry& entry) { return !entry.has_value || !git_config_false(entry.value); }

bool read_git_config_text(std::string_view text, const std::function<void(const GitConfigEntry&)>& entry) {
  // git skips a byte-order mark; an editor that writes one may write other
  // things this reader takes differently.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return false;
  if (text.find('\0') != std::string_view::npos) return false;
  Source s{text};
  GitConfigEntry e;
  bool in_section = false;
  for (;;) {
    char c = s.next();
    if (s.eof) return true;
    if (c == '\n' || is_space(c)) continue;
    if (c == '#' || c == ';') {
      while (!s.eof && s.next() != '\n') {
      }
      continue;
    }
    if (c == '[') {
      if (!parse_section(s, e)) return false;
      in_section = true;
      continue;
    }
    if (!is_alpha(c) || !in_section) return false;
    e.key.assign(1, lower(c));
    for (;;) {
      c = s.next();
      if (s.eof || !is_key_char(c)) break;
      e.key += lower(c);
    }
    while (c == ' ' || c == '\t') c = s.next();
    e.value.clear();
    e.has_value = false;
    if (c != '\n') {
      if (c != '=' || !parse_value(s, e.value)) return false;
      e.has_value = true;
    }
    entry(e);
  }
}

}  // namespace kiv
