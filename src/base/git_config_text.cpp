#include "base/git_config_text.h"

#include <algorithm>

#include "base/utf8.h"

namespace kiv {

namespace {

// git's own classes of characters (not the C library's: a vertical tab or a
// form feed is no blank to git).
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_key_char(char c) { return is_alpha(c) || (c >= '0' && c <= '9') || c == '-'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// A reader over the text with git's line ends: "\r\n" reads as "\n", and
// the end of the text as one more "\n" (again at every later read).
struct Source {
  std::string_view text;
  size_t pos = 0;
  bool eof = false;
  int line = 1;       // the line of the character read last
  bool ended = false;  // the character read last ended its line
  char next() {
    if (ended) ++line;
    ended = true;
    if (pos >= text.size()) {
      eof = true;
      return '\n';
    }
    char c = text[pos++];
    if (c == '\r' && pos < text.size() && text[pos] == '\n') c = text[pos++];
    ended = c == '\n';
    return c;
  }
};

// A value after "=", as git reads it: quotes, escapes, comments, trailing
// blanks and continued lines. A run of blanks inside the value reads as
// that many spaces. False where git reports a bad line.
bool parse_value(Source& s, std::string& out, bool& spacing_varies) {
  bool quote = false, comment = false;
  size_t spaces = 0;
  bool other_blank = false;  // the run of blanks holds a tab or a carriage return
  for (;;) {
    char c = s.next();
    if (c == '\n') return !quote;
    if (comment) continue;
    if (is_space(c) && !quote) {
      if (!out.empty()) {
        ++spaces;
        other_blank = other_blank || c != ' ';
      }
      continue;
    }
    if (!quote && (c == ';' || c == '#')) {
      comment = true;
      continue;
    }
    out.append(spaces, ' ');
    spacing_varies = spacing_varies || (spaces > 0 && other_blank);
    spaces = 0;
    other_blank = false;
    if (c == '\\') {
      c = s.next();
      switch (c) {
        case '\n': continue;  // also a backslash at the very end, as git takes it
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

// A section header after "[", as the stem of the names of the entries
// after it: "[name]" gives "name", "[name.Sub]" gives "name.sub" (all in
// lower case), "[name \"Sub\"]" gives "name.Sub" (the subsection as
// written, with "\x" read as "x"). False where git reports a bad line.
bool parse_section(Source& s, std::string& stem) {
  stem.clear();
  for (;;) {
    char c = s.next();
    if (s.eof) return false;
    if (c == ']') return !stem.empty();
    if (is_space(c)) {
      do {
        if (c == '\n') return false;
        c = s.next();
      } while (is_space(c));
      if (c != '"') return false;
      stem += '.';
      for (;;) {
        c = s.next();
        if (c == '\n') return false;
        if (c == '"') break;
        if (c == '\\') {
          c = s.next();
          if (c == '\n') return false;
        }
        stem += c;
      }
      return s.next() == ']';
    }
    if (!is_key_char(c) && c != '.') return false;
    stem += lower(c);
  }
}

// Splits a flat name at its first and its last dot, as git's lookups do.
void split_name(GitConfigEntry& e) {
  size_t first = e.name.find('.'), last = e.name.rfind('.');
  e.section = e.name.substr(0, first);
  e.key = e.name.substr(last + 1);
  e.has_subsection = first != last;
  e.subsection = e.has_subsection ? e.name.substr(first + 1, last - first - 1) : std::string();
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

bool read_git_config_text(std::string_view text, const std::function<void(const GitConfigEntry&)>& entry,
                          int* stopped_line) {
  Source s{text};
  auto stop = [&] {
    if (stopped_line) *stopped_line = s.line;
    return false;
  };
  // git skips a whole UTF-8 byte-order mark at the start and reports a
  // part of one.
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  if (!text.empty() && text[0] == kBom[0]) {
    if (text.substr(0, 3) != kBom) return stop();
    s.pos = 3;
  }
  // A NUL ends a name or a value where git reads it as a C string, and not
  // where it reads the file: not worked out here.
  if (text.find('\0') != std::string_view::npos) {
    s.line = 1 + static_cast<int>(std::count(text.begin(), text.begin() + static_cast<long>(text.find('\0')), '\n'));
    return stop();
  }
  GitConfigEntry e;
  std::string stem;  // the names of the entries of the current section, up to their key
  bool in_section = false;
  for (;;) {
    char c = s.next();
    if (s.eof) return true;
    if (is_space(c)) continue;
    if (c == '#' || c == ';') {
      while (s.next() != '\n') {
      }
      continue;
    }
    if (c == '[') {
      if (!parse_section(s, stem)) return stop();
      stem += '.';
      in_section = true;
      continue;
    }
    // git also takes a key before any section, with a name of no dot that
    // no lookup asks for; not taken here.
    if (!is_alpha(c) || !in_section) return stop();
    e.name = stem;
    e.name += lower(c);
    for (;;) {
      c = s.next();
      if (s.eof || !is_key_char(c)) break;
      e.name += lower(c);
    }
    while (c == ' ' || c == '\t') c = s.next();
    e.value.clear();
    e.has_value = false;
    e.spacing_varies = false;
    if (c != '\n') {
      if (c != '=' || !parse_value(s, e.value, e.spacing_varies)) return stop();
      e.has_value = true;
    }
    split_name(e);
    entry(e);
  }
}

}  // namespace kiv
