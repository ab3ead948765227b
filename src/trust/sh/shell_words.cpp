// The sh word model: how sh reads the bytes of a line into words, and the
// checks that the grammar's tree covers the line the way sh reads it.
#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>

#include "base/utf8.h"
#include "trust/sh/shell_words.h"

namespace kiv::sh {

bool kind_is(const char* kind, const char* name) { return std::strcmp(kind, name) == 0; }

namespace {

template <size_t N>
bool kind_in(const char* k, const std::array<const char*, N>& names) {
  for (const char* n : names)
    if (kind_is(k, n)) return true;
  return false;
}

constexpr std::array<const char*, 13> kWordKinds = {
    "word",       "string",           "raw_string",         "number",
    "concatenation", "simple_expansion", "expansion",      "command_substitution",
    "process_substitution", "arithmetic_expansion", "ansi_c_string", "translated_string",
    "brace_expression"};
// Words that are nothing but an expansion: they do not show in the text.
constexpr std::array<const char*, 5> kBareExpansionKinds = {
    "simple_expansion", "expansion", "command_substitution", "process_substitution",
    "arithmetic_expansion"};
// Statements the walker knows; any other statement is judged as a whole and
// never counts as safe.
constexpr std::array<const char*, 12> kStructuralKinds = {
    "program",      "list",        "pipeline",        "subshell",
    "compound_statement", "if_statement", "elif_clause", "else_clause",
    "while_statement", "case_statement", "negated_command", "do_group"};
// Nodes whose named children stand where statements go.
constexpr std::array<const char*, 14> kStatementParents = {
    "program",      "list",           "subshell",        "compound_statement",
    "do_group",     "if_statement",   "elif_clause",     "else_clause",
    "while_statement", "negated_command", "pipeline",     "command_substitution",
    "process_substitution", "case_item"};

}  // namespace

bool is_redirect_kind(const char* k) {
  return kind_is(k, "file_redirect") || kind_is(k, "herestring_redirect") ||
         kind_is(k, "heredoc_redirect");
}

namespace {

uint32_t compute_flags(const char* k) {
  uint32_t f = 0;
  if (kind_in(k, kWordKinds)) f |= kfWord;
  if (kind_in(k, kBareExpansionKinds)) f |= kfBare;
  if (kind_in(k, kStructuralKinds)) f |= kfStructural;
  if (kind_in(k, kStatementParents)) f |= kfStatementParent;
  if (is_redirect_kind(k)) f |= kfRedirect;
  if (kind_is(k, "command")) f |= kfCommand;
  if (kind_is(k, "comment")) f |= kfComment;
  if (kind_is(k, "pipeline")) f |= kfPipeline;
  if (kind_is(k, "command_substitution") || kind_is(k, "process_substitution")) f |= kfSubstitution;
  if (kind_is(k, "redirected_statement")) f |= kfRedirectedStatement;
  if (kind_is(k, "string") || kind_is(k, "heredoc_body") || kind_is(k, "expansion")) f |= kfQuoting;
  if (kind_is(k, "raw_string") || kind_is(k, "ansi_c_string")) f |= kfRawString;
  if (kind_is(k, "heredoc_body")) f |= kfHeredocBody;
  if (kind_is(k, "command_substitution")) f |= kfCommandSubstitution;
  if (kind_is(k, "process_substitution") || kind_is(k, "arithmetic_expansion")) f |= kfStartsSubstitution;
  if (kind_is(k, "heredoc_redirect")) f |= kfHeredocRedirect;
  if (kind_is(k, "case_item")) f |= kfCaseItem;
  if (kind_is(k, "function_definition") || kind_is(k, "for_statement") ||
      kind_is(k, "c_style_for_statement"))
    f |= kfBodyParent;
  if (kind_is(k, "heredoc_start") || kind_is(k, "heredoc_body") || kind_is(k, "heredoc_end"))
    f |= kfHeredocPart;
  if (kind_is(k, "word") || kind_is(k, "concatenation") || kind_is(k, "string")) f |= kfPlainWord;
  if (kind_is(k, "variable_assignment")) f |= kfAssignment;
  if (kind_is(k, "command_name")) f |= kfCommandName;
  if (kind_is(k, "ansi_c_string") || kind_is(k, "translated_string") || kind_is(k, "subscript"))
    f |= kfDashApart;
  if (kind_is(k, "arithmetic_expansion") || kind_is(k, "c_style_for_statement")) f |= kfArithmetic;
  if (kind_is(k, "expansion")) f |= kfExpansion;
  if (kind_is(k, "heredoc_start")) f |= kfHeredocStart;
  return f;
}

}  // namespace

uint32_t kind_flags(const char* k) {
  // A small cache by address; the grammar has a few hundred kinds.
  struct Entry {
    const char* kind;
    uint32_t flags;
  };
  static std::array<Entry, 512> cache{};
  size_t h = (reinterpret_cast<uintptr_t>(k) >> 3) % cache.size();
  for (size_t probe = 0; probe < 16; ++probe) {
    Entry& e = cache[(h + probe) % cache.size()];
    if (e.kind == k) return e.flags;
    if (!e.kind) {
      e.kind = k;
      e.flags = compute_flags(k);
      return e.flags;
    }
  }
  return compute_flags(k);
}

uint32_t kind_flags(TSNode n) { return kind_flags(ts_node_type(n)); }

// The parsing library frees memory twice on tens of thousands of unclosed
// brackets: lines nested deeper than any real command are not parsed.
constexpr int kMaxBracketDepth = 1000;

bool nested_too_deep(std::string_view text) {
  int depth = 0;
  for (char c : text) {
    if (c == '(' || c == '{' || c == '[') {
      if (++depth > kMaxBracketDepth) return true;
    } else if ((c == ')' || c == '}' || c == ']') && depth > 0) {
      --depth;
    }
  }
  return false;
}

// ---------------------------------------------------------------------------
// Reading the line as sh reads it.

namespace {

bool word_start_before(std::string_view s, size_t i) {
  if (i == 0) return true;
  char p = s[i - 1];
  return p == ' ' || p == '\t' || p == '\n' || p == ';' || p == '&' || p == '|' || p == '(' ||
         p == ')';
}

}  // namespace

// sh drops every backslash-newline outside single quotes and comments before
// it reads words. The same is done here; nothing when the line holds a
// construct where this simple reading could differ from sh's (a
// here-document, a substitution or an ANSI-C string together with a
// backslash-newline).
std::optional<std::string> join_continuations(std::string_view line) {
  if (line.find("\\\n") == std::string_view::npos) return std::string(line);
  std::string out;
  out.reserve(line.size());
  enum { plain, single, dbl, comment } state = plain;
  bool removed = false, risky = false;
  // A backslash at `i` outside single quotes: a backslash-newline is
  // dropped, any other escape pair is kept whole.
  auto escape = [&](size_t& i) {
    if (i + 1 < line.size() && line[i + 1] == '\n') {
      removed = true;
      ++i;
      return;
    }
    out += line[i];
    if (i + 1 < line.size()) out += line[++i];
  };
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    char next = i + 1 < line.size() ? line[i + 1] : '\0';
    // Backslashes and substitutions work outside quotes and inside double
    // quotes; an ANSI-C string starts only outside quotes.
    if (state == plain || state == dbl) {
      if (c == '\\') {
        escape(i);
        continue;
      }
      if (c == '`' || (c == '$' && (next == '(' || next == '{' || (state == plain && next == '\''))))
        risky = true;
    }
    switch (state) {
      case plain:
        if (c == '\'') {
          state = single;
        } else if (c == '"') {
          state = dbl;
        } else if (c == '#' && word_start_before(line, i)) {
          state = comment;
        } else if (c == '<' && next == '<') {
          risky = true;
        }
        break;
      case single:
        if (c == '\'') state = plain;
        break;
      case dbl:
        if (c == '"') state = plain;
        break;
      case comment:
        if (c == '\n') state = plain;
        break;
    }
    out += c;
  }
  if (removed && risky) return std::nullopt;
  return out;
}

namespace {

// Every leaf, and every named node with whether it lies inside a
// double-quoted string, a here-document body or a parameter expansion
// (where single quotes do not quote).
struct Collected {
  std::vector<TSNode> leaves;
  std::vector<std::pair<TSNode, bool>> named;
};

void collect_nodes(TSNode root, Collected& c) {
  TSTreeCursor cursor = ts_tree_cursor_new(root);
  std::vector<bool> quoting;  // per level: inside a quoting context
  quoting.push_back(false);
  for (;;) {
    TSNode n = ts_tree_cursor_current_node(&cursor);
    bool inside = quoting.back();
    if (ts_node_is_named(n)) c.named.emplace_back(n, inside);
    if (ts_node_child_count(n) == 0) c.leaves.push_back(n);
    if (ts_tree_cursor_goto_first_child(&cursor)) {
      quoting.push_back(inside || (kind_flags(n) & kfQuoting));
      continue;
    }
    if (!skip_subtree(cursor, [&] { quoting.pop_back(); })) break;
  }
  ts_tree_cursor_delete(&cursor);
}

bool quoted_heredoc(TSNode body, std::string_view source) {
  TSNode redirect = ts_node_parent(body);
  if (ts_node_is_null(redirect)) return true;
  for (uint32_t i = 0; i < ts_node_named_child_count(redirect); ++i) {
    TSNode c = ts_node_named_child(redirect, i);
    if (kind_is(ts_node_type(c), "heredoc_start")) {
      auto t = node_view(c, source);
      return t.find_first_of("'\"\\") != std::string_view::npos;
    }
  }
  return false;
}

// The blanks that part words to sh.
bool sh_blank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

size_t first_non_blank(std::string_view s, size_t from, size_t to) {
  while (from < to && sh_blank(s[from])) ++from;
  return from;
}

// Whether nothing but blanks lies between the leaves and after the last.
bool only_blanks_between(const std::vector<TSNode>& leaves, std::string_view src) {
  std::vector<std::pair<uint32_t, uint32_t>> ranges;
  ranges.reserve(leaves.size());
  for (TSNode n : leaves) ranges.emplace_back(ts_node_start_byte(n), ts_node_end_byte(n));
  std::sort(ranges.begin(), ranges.end());
  uint32_t covered = 0;
  for (auto [s, e] : ranges) {
    for (uint32_t i = covered; i < s && i < src.size(); ++i)
      if (!sh_blank(src[i])) return false;
    covered = std::max(covered, e);
  }
  for (size_t i = covered; i < src.size(); ++i)
    if (!sh_blank(src[i])) return false;
  return true;
}

// Whether dash and bash read the construct of `n` (of kind flags `k`)
// alike: ANSI-C and locale quoting exist only in bash; dash has no arrays;
// quotes inside arithmetic do not quote in dash; a here-document delimiter
// spelled with them ends at a different line.
bool dash_and_bash_agree(TSNode n, uint32_t k, std::string_view src) {
  if (k & kfDashApart) return false;
  std::string_view t = node_view(n, src);
  if ((k & kfArithmetic) && t.find_first_of("'\"") != std::string_view::npos) return false;
  if ((k & kfHeredocStart) && (t.find("$'") != std::string_view::npos || t.find("$\"") != std::string_view::npos))
    return false;
  return !(t.substr(0, 2) == "((" && t.find_first_of("'\"") != std::string_view::npos);
}

// Where sh looks for substitutions: the spans it reads as text without
// looking (comments, single-quoted strings, quoted here-documents), and the
// bytes where a substitution that it runs begins or a backtick closes.
struct SubstitutionMarks {
  std::vector<std::pair<uint32_t, uint32_t>> exempt;
  std::vector<uint32_t> starts;
};

// Adds the marks of one named node; false where sh reads it apart from the
// grammar (a comment that does not start a word, backslashes inside
// backticks).
bool add_marks(TSNode n, uint32_t k, bool quoted_context, std::string_view src, SubstitutionMarks& m) {
  uint32_t s = ts_node_start_byte(n), e = ts_node_end_byte(n);
  if (k & kfComment) {
    if (!word_start_before(src, s)) return false;
    m.exempt.emplace_back(s, e);
  } else if (k & kfRawString) {
    if (!quoted_context) m.exempt.emplace_back(s, e);
  } else if (k & kfHeredocBody) {
    if (quoted_heredoc(n, src)) m.exempt.emplace_back(s, e);
  } else if (k & kfCommandSubstitution) {
    size_t f = first_non_blank(src, s, e);
    m.starts.push_back(static_cast<uint32_t>(f));
    if (f < src.size() && src[f] == '`' && e > 0) {
      // sh removes backslashes inside backticks before it reads the
      // command there; the grammar does not.
      if (src.substr(f, e - f).find('\\') != std::string_view::npos) return false;
      m.starts.push_back(e - 1);
    }
  } else if (k & kfStartsSubstitution) {
    m.starts.push_back(s);
  }
  return true;
}

// Whether every substitution sh would run outside the exempt spans (a
// backtick, "$(", "<(" or ">(") is one the tree has a node for.
bool substitutions_surfaced(std::string_view src, SubstitutionMarks& m) {
  std::sort(m.exempt.begin(), m.exempt.end());
  std::sort(m.starts.begin(), m.starts.end());
  auto marked = [&](size_t p) {
    return std::binary_search(m.starts.begin(), m.starts.end(), static_cast<uint32_t>(p));
  };
  size_t ex = 0;
  for (size_t i = 0; i < src.size(); ++i) {
    while (ex < m.exempt.size() && m.exempt[ex].second <= i) ++ex;
    if (ex < m.exempt.size() && m.exempt[ex].first <= i) {
      i = m.exempt[ex].second - 1;
      continue;
    }
    char ch = src[i];
    char next = i + 1 < src.size() ? src[i + 1] : '\0';
    if (ch == '\\') {
      ++i;
    } else if (ch == '`' || ((ch == '$' || ch == '<' || ch == '>') && next == '(')) {
      if (!marked(i)) return false;
    }
  }
  return true;
}

}  // namespace

// Whether the tree covers the line the way sh reads it: between tokens only
// blanks sh knows (space, tab, line feed), comments where sh starts them, and
// a node for every substitution sh would run.
bool tree_matches_sh(TSNode root, std::string_view src) {
  Collected c;
  collect_nodes(root, c);
  if (!only_blanks_between(c.leaves, src)) return false;
  constexpr uint32_t kMarked = kfComment | kfRawString | kfHeredocBody | kfCommandSubstitution | kfStartsSubstitution;
  SubstitutionMarks marks;
  for (auto [n, quoted_context] : c.named) {
    uint32_t k = kind_flags(n);
    if (!dash_and_bash_agree(n, k, src)) return false;
    if ((k & kMarked) && !add_marks(n, k, quoted_context, src, marks)) return false;
  }
  return substitutions_surfaced(src, marks);
}

namespace {

// The end of a node under `node` that begins at `pos` (a substitution or
// expansion inside a word), or 0.
uint32_t span_at(TSNode node, std::string_view src, uint32_t pos) {
  TSTreeCursor cursor = ts_tree_cursor_new(node);
  uint32_t found = 0;
  for (;;) {
    TSNode n = ts_tree_cursor_current_node(&cursor);
    uint32_t s = ts_node_start_byte(n), e = ts_node_end_byte(n);
    if (ts_node_is_named(n) && s <= pos && pos < e && first_non_blank(src, s, e) == pos &&
        (kind_flags(n) & (kfWord | kfPlainWord)) == kfWord) {
      found = e;
      break;
    }
    if (s <= pos && pos < e && ts_tree_cursor_goto_first_child(&cursor)) continue;
    if (!skip_subtree(cursor, [] {})) break;
  }
  ts_tree_cursor_delete(&cursor);
  return found;
}

// Reads the text of one word node as sh does, piece by piece: quotes,
// escapes, expansions and substitutions, and the characters that make a
// glob, a brace list or a tilde. Each step returns false where sh would
// read the word apart from the grammar.
class WordLexer {
 public:
  WordLexer(TSNode node, std::string_view src, uint32_t start, uint32_t end)
      : node_(node), src_(src), s_(start), i_(start), e_(end) {}

  bool run() {
    while (i_ < e_)
      if (!(dq_ ? quoted_char() : plain_char())) return false;
    return !dq_;
  }

  // The word read; `raw` is its text as written.
  ShellWord word(std::string_view raw) {
    ShellWord w;
    w.known = known_ && !(open_brace_ && close_brace_ && (comma_ || out_.find("..") != std::string::npos));
    w.text = w.known ? std::move(out_) : std::string(utf8::trim(raw));
    return w;
  }

 private:
  // "$" and what follows: an expansion only known at run time, or a "$"
  // standing for itself.
  bool dollar(bool in_dq) {
    char n = i_ + 1 < e_ ? src_[i_ + 1] : '\0';
    if (n == '(' || n == '{' || ((n == '\'' || n == '"') && !in_dq)) return substitution();
    if (std::isalpha(static_cast<unsigned char>(n)) || n == '_') {
      known_ = false;
      i_ += 2;
      while (i_ < e_ && (std::isalnum(static_cast<unsigned char>(src_[i_])) || src_[i_] == '_')) ++i_;
      return true;
    }
    if (n != '\0' && (std::isdigit(static_cast<unsigned char>(n)) || std::strchr("@*#?$!-", n) != nullptr)) {
      known_ = false;
      i_ += 2;
      return true;
    }
    out_ += '$';
    ++i_;
    return true;
  }

  // A substitution, expansion or quoting that the grammar spans as one
  // node from here: only known at run time.
  bool substitution() {
    uint32_t end = span_at(node_, src_, i_);
    if (end == 0) return false;
    known_ = false;
    i_ = end;
    return true;
  }

  // One character inside double quotes.
  bool quoted_char() {
    char c = src_[i_];
    if (c == '"') {
      dq_ = false;
      ++i_;
    } else if (c == '\\' && i_ + 1 < e_ && std::strchr("$`\"\\\n", src_[i_ + 1])) {
      if (src_[i_ + 1] != '\n') out_ += src_[i_ + 1];
      i_ += 2;
    } else if (c == '$') {
      return dollar(true);
    } else if (c == '`') {
      return substitution();
    } else {
      out_ += c;
      ++i_;
    }
    return true;
  }

  // One character, or a quoted or escaped piece, outside double quotes.
  bool plain_char() {
    char c = src_[i_];
    switch (c) {
      case '\'': {
        size_t close = src_.find('\'', i_ + 1);
        if (close == std::string_view::npos || close >= e_) return false;
        out_.append(src_.substr(i_ + 1, close - i_ - 1));
        i_ = static_cast<uint32_t>(close + 1);
        return true;
      }
      case '"':
        dq_ = true;
        ++i_;
        return true;
      case '\\':
        if (i_ + 1 >= e_) return false;
        if (src_[i_ + 1] != '\n') out_ += src_[i_ + 1];
        i_ += 2;
        return true;
      case '$': return dollar(false);
      case '`': return substitution();
      case ' ':
      case '\t':
      case '\n':
      case ';':
      case '&':
      case '|':
      case '<':
      case '>':
      case '(':
      case ')':
        return false;  // sh ends the word here: the grammar read it apart
      default:
        expansion_char(c);
        out_ += c;
        ++i_;
        return true;
    }
  }

  // Notes a character that makes the word a glob, a brace list or a tilde
  // expansion.
  void expansion_char(char c) {
    switch (c) {
      case '*':
      case '?':
      case '[': known_ = false; break;
      case '~':
        // A tilde expands at the start of a word, and in bash also after
        // "=" or ":" of a word that looks like an assignment.
        if (i_ == s_ || (!out_.empty() && (out_.back() == '=' || out_.back() == ':'))) known_ = false;
        break;
      case '{': open_brace_ = true; break;
      case '}': close_brace_ = true; break;
      case ',': comma_ = true; break;
      default: break;
    }
  }

  TSNode node_;
  std::string_view src_;
  uint32_t s_, i_, e_;
  bool dq_ = false, known_ = true, open_brace_ = false, close_brace_ = false, comma_ = false;
  std::string out_;
};

}  // namespace

// The word sh makes of the text of `node`.
std::optional<ShellWord> lex_word(TSNode node, std::string_view src_) {
  uint32_t s = ts_node_start_byte(node), e = ts_node_end_byte(node);
  if (s > e || e > src_.size()) return std::nullopt;
  std::string_view raw = src_.substr(s, e - s);
  if (!utf8::is_valid(raw)) return std::nullopt;
  if (!raw.empty() && raw[0] == '#') return std::nullopt;  // sh reads a comment there
  if (kind_flags(node) & kfBare) {
    // A bare expansion or substitution: only known when the line runs.
    return ShellWord{std::string(utf8::trim(raw)), false, false};
  }
  WordLexer lexer(node, src_, s, e);
  if (!lexer.run()) return std::nullopt;
  return lexer.word(raw);
}


namespace {

bool ident_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Every name in an arithmetic text: any of them may be the one assigned.
void arithmetic_names(std::string_view t, std::vector<std::string>& names) {
  for (size_t i = 0; i < t.size();) {
    if (ident_char(t[i]) && !std::isdigit(static_cast<unsigned char>(t[i])) &&
        (i == 0 || !ident_char(t[i - 1]))) {
      size_t j = i;
      while (j < t.size() && ident_char(t[j])) ++j;
      names.emplace_back(t.substr(i, j - i));
      i = j;
    } else {
      ++i;
    }
  }
}

}  // namespace

bool expansion_assigns(TSNode node, std::string_view src, std::vector<std::string>& names) {
  uint32_t k = kind_flags(node);
  std::string_view t = node_view(node, src);
  if (k & kfArithmetic) {
    bool assigns = t.find("++") != std::string_view::npos || t.find("--") != std::string_view::npos;
    for (size_t i = 0; i < t.size() && !assigns; ++i) {
      if (t[i] != '=') continue;
      char prev = i > 0 ? t[i - 1] : '\0';
      char next = i + 1 < t.size() ? t[i + 1] : '\0';
      if (next == '=') {
        ++i;  // "=="
        continue;
      }
      if (prev == '!' || prev == '=') continue;
      // "<=" and ">=" compare; "<<=" and ">>=" assign.
      if ((prev == '<' || prev == '>') && !(i > 1 && t[i - 2] == prev)) continue;
      assigns = true;
    }
    if (assigns) arithmetic_names(t, names);
    return assigns;
  }
  if (!(k & kfExpansion) || t.size() < 4 || t.substr(0, 2) != "${") return false;
  size_t i = 2;
  if (i < t.size() && (t[i] == '#' || t[i] == '!')) return false;  // length, indirection
  size_t name_start = i;
  while (i < t.size() && ident_char(t[i])) ++i;
  std::string_view name = t.substr(name_start, i - name_start);
  if (i < t.size() && t[i] == ':') ++i;
  if (i >= t.size() || t[i] != '=') return false;
  names.emplace_back(name);
  return true;
}

}  // namespace kiv::sh
