/*
 * Splits a bash command line into the simple commands it would run, as CommandSegment records, by
 * parsing it with the tree-sitter bash grammar and walking the tree. split_bash_command first
 * refuses text it cannot read as sh would: NUL bytes, deep bracket nesting, risky line
 * continuations, parse errors, or a tree whose tokens do not cover the text the way sh reads it. A
 * Splitter then walks the tree with an explicit stack, lexing each command node into words and
 * recording other statements whole. The program of each command is checked for wrappers, shells,
 * eval, find -exec and the like; the commands these run are appended as nested segments, and
 * script text is split again by a recursive call one depth deeper. A nullopt result means the line
 * could not be read, and a segment marked hidden runs something the text does not show.
 */
#include "trust/bash_split.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>

#include "base/utf8.h"

// The bash grammar's language object, supplied by the linked tree-sitter-bash parser.
extern "C" const TSLanguage* tree_sitter_bash(void);

namespace kiv {

namespace {

// Nesting limit for scripts inside scripts such as sh -c or eval: split_bash_command refuses depth
// 9 and above, and the same number sizes its per-depth parser cache.
constexpr unsigned kMaxDepth = 9;
// The parsing library frees memory twice on tens of thousands of unclosed
// brackets, and its error recovery slows down sharply on long broken lines:
// lines nested deeper than any real command, or that take longer than this
// to parse, are treated as unparsable.
// The time limit is set only for long lines: checking it slows every parse.
constexpr int kMaxBracketDepth = 1000;
// Two seconds, given in the microseconds that the parser's timeout takes.
constexpr uint64_t kParseTimeoutMicros = 2'000'000;
// Lines longer than 2048 bytes get the timeout; shorter ones are parsed with 0, which tree-sitter
// reads as no limit.
constexpr size_t kTimedParseBytes = 2048;
// Wrappers inside wrappers: more than any real command line holds.
constexpr int kMaxWrapperChain = 16;

// Counts the three kinds of opening bracket together, without matching pairs and without regard to
// quotes, and never lets a closing bracket take the depth below zero. So 1001 "(" in a row return
// true, while "()" repeated any number of times stays at depth 1.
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

// Compares kind names by content; kind_flags then keys its cache on the pointer so that this
// comparison runs once per kind.
bool kind_is(const char* kind, const char* name) { return std::strcmp(kind, name) == 0; }

template <size_t N>
bool kind_in(const char* k, const std::array<const char*, N>& names) {
  for (const char* n : names)
    if (kind_is(k, n)) return true;
  return false;
}

// Node kinds that push_command lexes as argument words and that span_at may stop on.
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

bool is_redirect_kind(const char* k) {
  return kind_is(k, "file_redirect") || kind_is(k, "herestring_redirect") ||
         kind_is(k, "heredoc_redirect");
}

// What the walk needs to know of a node kind, as bits: the kind names come
// from the grammar's symbol table, so a name is looked up once and then
// found by its address.
enum KindFlag : uint32_t {
  kfWord = 1u << 0,
  kfBare = 1u << 1,
  kfStructural = 1u << 2,
  kfStatementParent = 1u << 3,
  kfRedirect = 1u << 4,
  kfCommand = 1u << 5,
  kfComment = 1u << 6,
  kfPipeline = 1u << 7,
  kfSubstitution = 1u << 8,  // command or process substitution
  kfRedirectedStatement = 1u << 9,
  kfQuoting = 1u << 10,      // string, heredoc_body, expansion
  kfRawString = 1u << 11,    // raw_string, ansi_c_string
  kfHeredocBody = 1u << 12,
  kfCommandSubstitution = 1u << 13,
  kfStartsSubstitution = 1u << 14,  // process_substitution, arithmetic_expansion
  kfHeredocRedirect = 1u << 15,
  kfCaseItem = 1u << 16,
  kfBodyParent = 1u << 17,   // function_definition, for_statement, c_style_for_statement
  kfHeredocPart = 1u << 18,  // heredoc_start, heredoc_body, heredoc_end
  kfPlainWord = 1u << 19,    // word, concatenation, string
  kfAssignment = 1u << 20,   // variable_assignment
  kfCommandName = 1u << 21,
};

// Builds the bit set of one kind by comparing it against every list, and a kind may carry several
// bits. For example "heredoc_body" gets kfQuoting, kfHeredocBody and kfHeredocPart, and "pipeline"
// gets kfStructural, kfStatementParent and kfPipeline.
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
  return f;
}

// Open addressing over 512 slots keyed by the kind pointer, probing at most 16 slots. When all 16
// slots hold other kinds, the flags are computed again on every call: the result is the same, only
// slower.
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

// Returns an empty view when the node's byte range does not fit the source, so a node can never
// read past the text.
std::string_view node_view(TSNode node, std::string_view source) {
  uint32_t start = ts_node_start_byte(node);
  uint32_t end = ts_node_end_byte(node);
  if (start > end || end > source.size()) return {};
  return source.substr(start, end - start);
}

// "/usr/bin/git" gives "git", a word without a slash is returned as it is, and a trailing slash
// gives an empty name.
std::string_view base_name(std::string_view word) {
  size_t slash = word.rfind('/');
  return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

template <typename List>
bool contains(const List& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// Owns the parse tree, so that every early return in split_bash_command deletes it.
struct Parsed {
  TSTree* tree = nullptr;
  ~Parsed() {
    if (tree) ts_tree_delete(tree);
  }
};

// ---------------------------------------------------------------------------
// Reading the line as sh reads it.

bool word_start_before(std::string_view s, size_t i) {
  // Position 0, and a position after a blank or after one of ; & | ( ), starts a word, so a '#'
  // there begins a comment; in "a#b" the '#' stays part of the word.
  if (i == 0) return true;
  char p = s[i - 1];
  return p == ' ' || p == '\t' || p == '\n' || p == ';' || p == '&' || p == '|' || p == '(' ||
         p == ')';
}

// sh drops every backslash-newline outside single quotes and comments before
// it reads words. The same is done here; nothing when the line holds a
// construct where this simple reading could differ from sh's (a
// here-document, a substitution or an ANSI-C string together with a
// backslash-newline).
std::optional<std::string> join_continuations(std::string_view line) {
  // Without a backslash-newline the line is returned unchanged. The scan below tracks quoting only
  // to know where a backslash escapes and where a comment runs.
  if (line.find("\\\n") == std::string_view::npos) return std::string(line);
  std::string out;
  out.reserve(line.size());
  // In single quotes and in comments every byte is copied untouched, so a backslash-newline there
  // is kept, as sh keeps it.
  enum { plain, single, dbl, comment } state = plain;
  // removed records that a continuation was dropped, and risky that a construct was seen whose
  // inner reading this scan does not follow; the line is refused only when both are set.
  bool removed = false, risky = false;
  // A backslash at `i` outside single quotes: a backslash-newline is
  // dropped, any other escape pair is kept whole.
  auto escape = [&](size_t& i) {
    // For "ls \<newline>-l" the backslash and the newline are both skipped, which gives "ls -l".
    if (i + 1 < line.size() && line[i + 1] == '\n') {
      removed = true;
      ++i;
      return;
    }
    out += line[i];
    // Any other escape pair is copied with its backslash, so an escaped quote does not change the
    // state; a backslash at the very end is copied alone.
    if (i + 1 < line.size()) out += line[++i];
  };
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    char next = i + 1 < line.size() ? line[i + 1] : '\0';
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
        } else if ((c == '$' && (next == '\'' || next == '(' || next == '{')) || c == '`') {
          risky = true;
        } else if (c == '\\') {
          escape(i);
          // continue skips the copy at the end of the loop, because escape has already written
          // what it keeps.
          continue;
        }
        break;
      case single:
        if (c == '\'') state = plain;
        break;
      case dbl:
        if (c == '"') {
          state = plain;
        } else if (c == '`' || (c == '$' && (next == '(' || next == '{'))) {
          risky = true;
        } else if (c == '\\') {
          escape(i);
          continue;
        }
        break;
      case comment:
        if (c == '\n') state = plain;
        break;
    }
    out += c;
  }
  // "echo $(a \<newline>b)" is refused, while a continuation in a line without such a construct is
  // joined.
  if (removed && risky) return std::nullopt;
  return out;
}

// Every leaf, and every named node with whether it lies inside a
// double-quoted string, a here-document body or a parameter expansion
// (where single quotes do not quote).
struct Collected {
  std::vector<TSNode> leaves;
  std::vector<std::pair<TSNode, bool>> named;
};

// Visits the tree in document order with a cursor and keeps one quoting flag per level. A child is
// inside quoting when its parent is, or when the parent is a string, a here-document body or an
// expansion. A flag is pushed on each descent and popped on each climb, so the top of the stack
// matches the cursor's level.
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
      // The flag pushed belongs to the children: n itself was recorded with its parent's flag.
      quoting.push_back(inside || (kind_flags(n) & kfQuoting));
      continue;
    }
    bool moved = false;
    for (;;) {
      if (ts_tree_cursor_goto_next_sibling(&cursor)) {
        moved = true;
        break;
      }
      if (!ts_tree_cursor_goto_parent(&cursor)) break;
      quoting.pop_back();
    }
    // The walk ends when the cursor is back at the root, from which goto_parent fails, with no
    // sibling left.
    if (!moved) break;
  }
  ts_tree_cursor_delete(&cursor);
}

// A here-document whose start word holds a quote or a backslash, as in <<'EOF', has a body that sh
// does not expand, so tree_matches_sh skips that body. The body of an unquoted <<EOF is scanned
// for substitutions. A body with no parent counts as quoted; one whose redirect has no
// heredoc_start counts as unquoted.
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

// Skips spaces, tabs and newlines in [from, to), and returns to when every byte is blank.
size_t first_non_blank(std::string_view s, size_t from, size_t to) {
  while (from < to && (s[from] == ' ' || s[from] == '\t' || s[from] == '\n')) ++from;
  return from;
}

// Whether the tree covers the line the way sh reads it: between tokens only
// blanks sh knows (space, tab, line feed), comments where sh starts them, and
// a node for every substitution sh would run.
bool tree_matches_sh(TSNode root, std::string_view src) {
  Collected c;
  collect_nodes(root, c);
  const auto& leaves = c.leaves;

  // First check: once the leaf ranges are sorted by start, they must leave nothing uncovered but
  // blanks. Any byte the grammar skipped, such as a carriage return or a form feed, refuses the
  // line, since sh may read it as part of a word.
  std::vector<std::pair<uint32_t, uint32_t>> ranges;
  ranges.reserve(leaves.size());
  for (TSNode n : leaves) ranges.emplace_back(ts_node_start_byte(n), ts_node_end_byte(n));
  std::sort(ranges.begin(), ranges.end());
  uint32_t covered = 0;
  for (auto [s, e] : ranges) {
    for (uint32_t i = covered; i < s && i < src.size(); ++i)
      if (src[i] != ' ' && src[i] != '\t' && src[i] != '\n') return false;
    // max keeps a leaf that ends earlier from moving the covered end backwards.
    covered = std::max(covered, e);
  }
  for (size_t i = covered; i < src.size(); ++i)
    if (src[i] != ' ' && src[i] != '\t' && src[i] != '\n') return false;

  // Second check: outside the exempt ranges (comments, raw strings outside quoting, bodies of
  // quoted here-documents), every backquote and every "$(", "<(" or ">(" must stand where the tree
  // has a substitution node. Otherwise sh would run a command that the walk never sees.
  std::vector<std::pair<uint32_t, uint32_t>> exempt;
  std::vector<uint32_t> subst;  // bytes where a substitution sh runs begins or a backtick closes
  for (auto [n, quoted_context] : c.named) {
    uint32_t k = kind_flags(n);
    if (!(k & (kfComment | kfRawString | kfHeredocBody | kfCommandSubstitution | kfStartsSubstitution)))
      continue;
    uint32_t s = ts_node_start_byte(n), e = ts_node_end_byte(n);
    if (k & kfComment) {
      // A comment node where sh would not start a comment means the grammar and sh read the text
      // differently.
      if (!word_start_before(src, s)) return false;
      exempt.emplace_back(s, e);
    } else if (k & kfRawString) {
      // A '...' or $'...' inside double quotes or an expansion is not quoted to sh, so its bytes
      // are still scanned.
      if (!quoted_context) exempt.emplace_back(s, e);
    } else if (k & kfHeredocBody) {
      if (quoted_heredoc(n, src)) exempt.emplace_back(s, e);
    } else if (k & kfCommandSubstitution) {
      // The node may begin with blanks, so the position recorded is that of its first visible
      // byte, the "$(" or the backquote.
      size_t f = first_non_blank(src, s, e);
      subst.push_back(static_cast<uint32_t>(f));
      // For a backquoted substitution the closing backquote at e-1 is recorded too, so that the
      // scan accepts both backquotes.
      if (f < src.size() && src[f] == '`' && e > 0) {
        // sh removes backslashes inside backticks before it reads the
        // command there; the grammar does not.
        if (src.substr(f, e - f).find('\\') != std::string_view::npos) return false;
        subst.push_back(e - 1);
      }
    } else if (k & kfStartsSubstitution) {
      // Process substitutions and arithmetic expansions are recorded at their start, so "<(" and
      // "$((" pass the scan.
      subst.push_back(s);
    }
  }
  std::sort(exempt.begin(), exempt.end());
  std::sort(subst.begin(), subst.end());
  auto is_subst = [&](size_t p) {
    return std::binary_search(subst.begin(), subst.end(), static_cast<uint32_t>(p));
  };
  size_t ex = 0;
  // ex moves forward through the sorted exempt ranges, and a position inside one of them jumps to
  // that range's end.
  for (size_t i = 0; i < src.size(); ++i) {
    while (ex < exempt.size() && exempt[ex].second <= i) ++ex;
    if (ex < exempt.size() && exempt[ex].first <= i) {
      i = exempt[ex].second - 1;
      continue;
    }
    char ch = src[i];
    char next = i + 1 < src.size() ? src[i + 1] : '\0';
    // A backslash hides the byte after it, so an escaped backquote or "\$(" is not taken as a
    // substitution.
    if (ch == '\\') {
      ++i;
    } else if (ch == '`') {
      if (!is_subst(i)) return false;
    } else if ((ch == '$' || ch == '<' || ch == '>') && next == '(') {
      if (!is_subst(i)) return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// Programs.

constexpr std::array<std::string_view, 8> kPosixShells = {"sh",  "bash", "dash", "ash",
                                                          "ksh", "mksh", "posh", "yash"};
// Shells whose syntax is not read here: nested_commands marks any segment that runs one of them as
// hidden.
constexpr std::array<std::string_view, 12> kOtherShells = {
    "zsh", "fish", "csh", "tcsh", "pwsh", "nu", "xonsh", "elvish", "rc", "es", "ksh93", "oksh"};

// Programs that run commands given to them in ways not read here: a segment
// running one of them is asked in every mode.
constexpr std::array<std::string_view, 36> kOpaqueRunners = {
    "chroot",   "strace",     "ltrace",    "nsenter",   "unshare",  "firejail",
    "gdb",      "valgrind",   "parallel",  "ssh",       "pkexec",   "doas",
    "sg",       "newgrp",     "at",        "batch",     "systemd-run", "xvfb-run",
    "dbus-run-session", "start-stop-daemon", "setpriv", "capsh", "prlimit", "numactl",
    "cpulimit", "faketime",   "fakeroot",  "proxychains", "torsocks", "catchsegv",
    "expect",   "script",     "su",        "runuser",   "osascript", "open"};

// Builtins that change the shell's own state.
constexpr std::array<std::string_view, 12> kStateBuiltins = {
    "read", "mapfile", "readarray", "getopts", "let", "set",
    "shopt", "ulimit", "umask", "unalias", "local", "shift"};
// Builtins that make a later word run something else.
constexpr std::array<std::string_view, 4> kHidingBuiltins = {"alias", "hash", "enable", "bind"};

// Variables through which a program or the shell runs other code or finds
// other programs.
bool runs_code_variable(std::string_view name) {
  // Names are matched exactly and case-sensitively. The prefixes cover whole families, such as
  // LD_PRELOAD, DYLD_INSERT_LIBRARIES, GIT_SSH_COMMAND and the variables bash uses for exported
  // functions.
  static constexpr std::array<std::string_view, 33> names = {
      "PATH",          "IFS",           "ENV",          "BASH_ENV",     "SHELLOPTS",
      "BASHOPTS",      "PS4",           "PROMPT_COMMAND", "CDPATH",     "HOME",
      "XDG_CONFIG_HOME", "PAGER",       "MANPAGER",     "EDITOR",       "VISUAL",
      "SHELL",         "BROWSER",       "LESSOPEN",     "LESSCLOSE",    "SSH_ASKPASS",
      "SUDO_ASKPASS",  "NODE_OPTIONS",  "PERL5OPT",     "PERL5LIB",     "PERLLIB",
      "RUBYOPT",       "RUBYLIB",       "PYTHONSTARTUP", "PYTHONPATH",  "PYTHONHOME",
      "JAVA_TOOL_OPTIONS", "RIPGREP_CONFIG_PATH", "GREP_OPTIONS"};
  if (contains(names, name)) return true;
  for (std::string_view p : {"LD_", "DYLD_", "GIT_", "BASH_FUNC_"})
    if (starts_with(name, p)) return true;
  return false;
}

// A shell variable name: a letter or an underscore, then letters, digits or underscores. "_x1"
// passes; "1x" and "" do not.
bool is_name(std::string_view s) {
  if (s.empty() || !(std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_')) return false;
  for (char c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  return true;
}

// "NAME=value": the name, else nothing.
std::optional<std::string_view> assignment_name(std::string_view w) {
  // In "A+=b" the '+' of an append is dropped and "A" is returned; "=x" and "a-b=1" give nothing.
  size_t eq = w.find('=');
  if (eq == std::string_view::npos || eq == 0) return std::nullopt;
  std::string_view name = w.substr(0, eq);
  if (!name.empty() && name.back() == '+') name.remove_suffix(1);
  if (!is_name(name)) return std::nullopt;
  return name;
}

// How read_wrapper reads a wrapper program's options to find the command it runs. Short options
// are matched one letter at a time, so "vV" means -v and -V; a space in these strings never
// matches an option letter.
struct WrapperSpec {
  std::string_view name;
  std::string_view flags;   // short options without a value
  std::string_view values;  // short options taking a value
  std::vector<std::string_view> long_flags;
  std::vector<std::string_view> long_values;
  int positionals = 0;        // operands before the command (timeout's duration)
  bool assignments = false;   // NAME=value words before the command (env, sudo)
  std::string_view hiding;    // short options that run something not shown
  std::string_view no_command;  // short options after which no command runs
  std::string_view chdir;     // short options that change the directory
};

// Built once, on first use, and find_wrapper looks entries up by name. The fields follow the
// declaration order. For example, env's -S is a hiding option, so env -S is not read, and env's -C
// changes the directory.
const std::vector<WrapperSpec>& wrapper_specs() {
  static const std::vector<WrapperSpec> specs = {
      {"env", "i0v", "uCS", {"--ignore-environment", "--null", "--debug"},
       {"--unset", "--chdir", "--split-string", "--block-signal", "--default-signal",
        "--ignore-signal"}, 0, true, "S", "", "C"},
      {"command", "pvV", "", {}, {}, 0, false, "", "vV", ""},
      {"builtin", "", "", {}, {}, 0, false, "", "", ""},
      {"exec", "cl", "a", {}, {}, 0, false, "", "", ""},
      {"nohup", "", "", {}, {}, 0, false, "", "", ""},
      {"nice", "", "n", {}, {"--adjustment"}, 0, false, "", "", ""},
      {"time", "pvaq", "fo", {"--portability", "--verbose", "--append", "--quiet"},
       {"--format", "--output"}, 0, false, "o", "", ""},
      {"timeout", "v", "sk", {"--preserve-status", "--foreground", "--verbose"},
       {"--signal", "--kill-after"}, 1, false, "", "", ""},
      {"stdbuf", "", "ioe", {}, {"--input", "--output", "--error"}, 0, false, "", "", ""},
      {"setsid", "cfw", "", {"--ctty", "--fork", "--wait"}, {}, 0, false, "", "", ""},
      {"ionice", "t", "cnp", {"--ignore"}, {"--class", "--classdata"}, 0, false, "", "p", ""},
      {"taskset", "ac", "", {"--all-tasks", "--cpu-list"}, {}, 1, false, "", "p", ""},
      {"chrt", "bdfiormRva", "T P D", {}, {}, 1, false, "", "p", ""},
      {"unbuffer", "p", "", {}, {}, 0, false, "", "", ""},
      {"busybox", "", "", {}, {}, 0, false, "", "", ""},
      {"coproc", "", "", {}, {}, 0, false, "", "", ""},
      {"sudo", "AbEHKknPSVB", "ugCDhprtTUR",
       {"--askpass", "--background", "--preserve-env", "--set-home", "--non-interactive",
        "--preserve-groups", "--stdin", "--reset-timestamp"},
       {"--user", "--group", "--close-from", "--chdir", "--host", "--prompt", "--role",
        "--type", "--command-timeout", "--other-user", "--chroot"},
       0, true, "siel", "vkK", "DR"},
      {"xargs", "0rtpx", "IiLlnPsdEea",
       {"--null", "--no-run-if-empty", "--verbose", "--interactive", "--exit", "--open-tty"},
       {"--arg-file", "--delimiter", "--max-args", "--max-lines", "--max-procs", "--max-chars",
        "--process-slot-var", "--replace", "--eof"},
       0, false, "", "", ""},
  };
  return specs;
}

const WrapperSpec* find_wrapper(std::string_view program) {
  for (const auto& s : wrapper_specs())
    if (s.name == program) return &s;
  return nullptr;
}

// One thing a command runs: a command whose words are given, a script text to split again, or
// something hidden. Alongside it go the variables it assigns and whether it changes the directory.
struct Nested {
  enum Kind { command, run_script, hidden } kind = hidden;
  std::vector<ShellWord> words;  // command
  std::string script;            // script
  std::vector<std::string> assigned;
  bool changes_dir = false;
};

// The value of the long option `opt` when it is written "--opt=value".
bool long_has_value(std::string_view w) { return w.find('=') != std::string_view::npos; }

// Reads a wrapper's own options; `at` is left on the first word of the
// wrapped command. Nothing when an option is not known (fail closed).
std::optional<Nested> read_wrapper(const WrapperSpec& spec, const std::vector<ShellWord>& words,
                                   size_t& at) {
  Nested n;
  n.kind = Nested::command;
  int positionals = spec.positionals;
  // Index 0 is the wrapper's own name.
  size_t i = 1;
  // The replace string of xargs -I, -i or --replace: any wrapped word that holds it is only known
  // at run time.
  std::string xargs_replace;
  bool no_command = false;
  while (i < words.size()) {
    const ShellWord& w = words[i];
    // An option word that is only known at run time could be any option, so the wrapper is not
    // read.
    if (!w.known) return std::nullopt;
    const std::string& t = w.text;
    if (t == "--") {
      ++i;
      break;
    }
    // nice accepts the old form -N, as in "nice -10 make": an adjustment, not a cluster of option
    // letters.
    if (spec.name == "nice" && t.size() > 1 && t[0] == '-' &&
        std::all_of(t.begin() + 1, t.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
      ++i;
      continue;
    }
    if (starts_with(t, "--") && t.size() > 2) {
      std::string_view name = std::string_view(t).substr(0, t.find('='));
      if (contains(spec.long_values, name)) {
        // These two options refuse the whole wrapper, and nested_commands then marks the segment
        // hidden.
        if (name == "--split-string" || (spec.name == "time" && name == "--output")) return std::nullopt;
        if (name == "--chdir") n.changes_dir = true;
        if (name == "--replace") xargs_replace = long_has_value(t) ? t.substr(t.find('=') + 1) : "{}";
        // A value written as "--name=value" stays in the same word; otherwise the value takes the
        // next word. --replace takes no separate word, so "xargs --replace cmd" reads cmd as the
        // command.
        i += (long_has_value(t) || name == "--replace") ? 1 : 2;
        continue;
      }
      if (contains(spec.long_flags, name)) {
        ++i;
        continue;
      }
      return std::nullopt;
    }
    // A cluster is read letter by letter: a flag letter goes on, a value letter takes the rest of
    // the word or else the next word and ends the cluster, and an unknown letter refuses. For
    // sudo, "-u root ls" moves i by 2, to "ls"; "-uroot ls" moves it by 1.
    if (t.size() > 1 && t[0] == '-') {
      size_t consumed = 1;
      for (size_t k = 1; k < t.size(); ++k) {
        char c = t[k];
        // The hiding, no-command and chdir letters are tested before the letter is looked up as a
        // flag or a value, so they apply to letters listed there too, as with command -v.
        if (spec.hiding.find(c) != std::string_view::npos) return std::nullopt;
        if (spec.no_command.find(c) != std::string_view::npos) no_command = true;
        if (spec.chdir.find(c) != std::string_view::npos) n.changes_dir = true;
        if (spec.flags.find(c) != std::string_view::npos) continue;
        if (spec.values.find(c) != std::string_view::npos && c != ' ') {
          std::string value;
          if (k + 1 < t.size()) {
            value = t.substr(k + 1);
          } else if (spec.name == "xargs" && (c == 'i' || c == 'l' || c == 'e')) {
            value = c == 'i' ? "{}" : "";  // optional values of xargs
          } else {
            consumed = 2;
            // A value option at the end of the words consumes nothing more, and its value stays
            // empty.
            if (i + 1 < words.size()) {
              if (!words[i + 1].known) return std::nullopt;
              value = words[i + 1].text;
            }
          }
          if (spec.name == "xargs" && (c == 'I' || c == 'i')) xargs_replace = value;
          break;
        }
        return std::nullopt;
      }
      i += consumed;
      continue;
    }
    // env and sudo accept NAME=value words before the command; they are collected as assignments
    // of the wrapped command.
    if (spec.assignments) {
      if (auto name = assignment_name(t)) {
        n.assigned.emplace_back(*name);
        ++i;
        continue;
      }
    }
    // Operands that come before the command, such as timeout's duration: "timeout 5 make" skips
    // "5" and stops at "make".
    if (positionals > 0) {
      --positionals;
      ++i;
      continue;
    }
    break;
  }
  at = i;
  // When no command follows, as in "command -v ls" or a bare "sudo -v", the result has no words
  // and nested_commands adds nothing.
  if (no_command || i >= words.size()) {
    n.kind = Nested::command;
    n.words.clear();
    return n;
  }
  n.words.assign(words.begin() + static_cast<long>(i), words.end());
  // xargs appends arguments read from standard input, shown as a final unknown "<stdin>" word.
  // Words holding the replace string become unknown, so classify sets hidden_args on the wrapped
  // command.
  if (spec.name == "xargs") {
    if (!xargs_replace.empty())
      for (auto& w : n.words)
        if (w.text.find(xargs_replace) != std::string::npos) w.known = false;
    n.words.push_back({"<stdin>", false, false});
  }
  return n;
}

// Subcommands of git that run a command given on the line.
bool git_subcommand_runs_code(const std::vector<ShellWord>& words) {
  // Skips the leading option words to find the subcommand. nested_commands calls this only when
  // every global option was on its harmless list.
  size_t i = 1;
  while (i < words.size() && words[i].known && !words[i].text.empty() && words[i].text[0] == '-') ++i;
  if (i >= words.size() || !words[i].known) return false;
  const std::string& sub = words[i].text;
  if (sub == "filter-branch") return true;
  // Looks from the subcommand up to "--" for an option. A long name matches when it is a prefix,
  // at least three characters long, of a listed name; a short cluster matches when it holds any
  // listed letter; an unknown word counts as a match. "git rebase --ex=cmd" matches "--exec", and
  // so does "-ix".
  auto has = [&](std::initializer_list<std::string_view> longs, std::string_view shorts) {
    for (size_t k = i + 1; k < words.size(); ++k) {
      const std::string& t = words[k].text;
      if (!words[k].known) return true;
      if (t == "--") break;
      std::string_view name = std::string_view(t).substr(0, t.find('='));
      for (auto l : longs)
        if (name.size() >= 3 && starts_with(l, name)) return true;
      if (t.size() > 1 && t[0] == '-' && t[1] != '-' && t.find_first_of(shorts, 1) != std::string::npos)
        return true;
    }
    return false;
  };
  // An unknown next word also counts as a match.
  auto next_is = [&](std::string_view w) {
    return i + 1 < words.size() && (!words[i + 1].known || words[i + 1].text == w);
  };
  if (sub == "rebase") return has({"--exec"}, "x");
  if (sub == "grep") return has({"--open-files-in-pager"}, "O");
  if (sub == "difftool" || sub == "mergetool") return has({"--extcmd", "--tool"}, "xt");
  if (sub == "bisect") return next_is("run");
  if (sub == "submodule") return has({"foreach"}, "") || next_is("foreach");
  // The transport subcommands run the program given by --upload-pack, --receive-pack or --exec;
  // clone's -u is the only short form checked.
  if (sub == "fetch" || sub == "clone" || sub == "pull" || sub == "ls-remote" || sub == "archive" ||
      sub == "push" || sub == "send-pack" || sub == "fetch-pack")
    return has({"--upload-pack", "--receive-pack", "--exec"}, sub == "clone" ? "u" : "");
  return false;
}

// A script file that is really a stream: standard input or a descriptor.
bool reads_descriptor(std::string_view path) {
  // A script path under /dev/ or /proc/, such as /dev/stdin, names a stream whose content comes
  // from whatever feeds it.
  return starts_with(path, "/dev/") || starts_with(path, "/proc/");
}

// Reads the segment's program and returns what it runs: script texts to split again, and commands
// with their words. hidden is set when the program runs something the line does not show, and
// statement when it changes the shell's own state. The branches are tried in order, and the first
// one that matches decides; any other program returns nothing and sets neither flag.
std::vector<Nested> nested_commands(const CommandSegment& seg, bool& hidden, bool& statement) {
  std::vector<Nested> out;
  const auto& words = seg.words;
  // An empty segment returns nothing here, and so does one whose program is only known at run
  // time; classify has already marked the latter hidden.
  if (words.empty() || !words[0].known) return out;
  std::string_view program = base_name(words[0].text);
  auto hide = [&] { hidden = true; };

  if (contains(kOtherShells, program) || contains(kOpaqueRunners, program) ||
      contains(kHidingBuiltins, program)) {
    hide();
    return out;
  }
  if (contains(kStateBuiltins, program)) {
    statement = true;
    return out;
  }
  // Reads the shell's options up to the first operand. A 'c' anywhere in a cluster makes the next
  // operand the script; 's' or 'i' read the script from standard input; -o, -O, --rcfile and
  // --init-file take the following word. "bash -lc 'ls; rm x'" yields the script "ls; rm x".
  if (is_posix_shell(program)) {
    bool cmode = false, stdin_mode = false;
    size_t i = 1;
    for (; i < words.size(); ++i) {
      if (!words[i].known) {
        hide();
        return out;
      }
      const std::string& t = words[i].text;
      if (t == "--") {
        ++i;
        break;
      }
      if (t == "-") {
        stdin_mode = true;
        ++i;
        break;
      }
      if (starts_with(t, "--")) {
        if (t == "--rcfile" || t == "--init-file") ++i;
        continue;
      }
      if (t.size() > 1 && (t[0] == '-' || t[0] == '+')) {
        for (size_t k = 1; k < t.size(); ++k) {
          if (t[k] == 'c') cmode = true;
          if (t[k] == 's' || t[k] == 'i') stdin_mode = true;
          if (t[k] == 'o' || t[k] == 'O') ++i;
        }
        continue;
      }
      break;
    }
    if (cmode) {
      if (i >= words.size()) return out;  // "-c" without a script: sh refuses
      if (!words[i].known) {
        hide();
        return out;
      }
      Nested n;
      n.kind = Nested::run_script;
      n.script = words[i].text;
      out.push_back(std::move(n));
      return out;
    }
    // The script comes from standard input, or from a descriptor.
    if (stdin_mode || i >= words.size() || !words[i].known || reads_descriptor(words[i].text)) hide();
    return out;
  }
  // source and "." are handled alike: a known file path adds nothing, while a missing, unknown or
  // stream path hides the segment.
  if (program == "source" || program == ".") {
    if (words.size() < 2 || !words[1].known || reads_descriptor(words[1].text)) hide();
    return out;
  }
  // eval's arguments are joined with single spaces and split as one script. An unknown argument
  // hides the whole segment and drops what was joined so far.
  if (program == "eval") {
    Nested n;
    n.kind = Nested::run_script;
    for (size_t i = 1; i < words.size(); ++i) {
      if (!words[i].known) {
        hide();
        return {};
      }
      if (i > 1) n.script += ' ';
      n.script += words[i].text;
    }
    if (!n.script.empty()) out.push_back(std::move(n));
    return out;
  }
  // After -p, -l, -P and "--", trap's first operand is the handler text and is split as a script;
  // "-" resets handlers and runs nothing. "trap 'rm -f t' EXIT" yields the script "rm -f t".
  if (program == "trap") {
    size_t i = 1;
    while (i < words.size() && words[i].known &&
           (words[i].text == "-p" || words[i].text == "-l" || words[i].text == "-P"))
      ++i;
    if (i < words.size() && words[i].known && words[i].text == "--") ++i;
    if (i >= words.size()) return out;
    if (!words[i].known) {
      hide();
      return out;
    }
    if (words[i].text != "-") {
      Nested n;
      n.kind = Nested::run_script;
      n.script = words[i].text;
      out.push_back(std::move(n));
    }
    return out;
  }
  // Each -exec, -execdir, -ok or -okdir starts a command that runs up to a ";" or "+" word. Words
  // holding "{}" become unknown, since find fills in paths there.
  if (program == "find") {
    for (size_t i = 1; i < words.size(); ++i) {
      const auto& t = words[i].text;
      if (!words[i].known || !(t == "-exec" || t == "-execdir" || t == "-ok" || t == "-okdir"))
        continue;
      Nested n;
      n.kind = Nested::command;
      size_t j = i + 1;
      for (; j < words.size(); ++j) {
        if (words[j].known && (words[j].text == ";" || words[j].text == "+")) break;
        ShellWord w = words[j];
        if (w.text.find("{}") != std::string::npos) w.known = false;
        n.words.push_back(std::move(w));
      }
      if (j >= words.size()) {
        hide();  // no terminator known: find's reading is not ours
        return {};
      }
      if (!n.words.empty()) out.push_back(std::move(n));
      i = j;
    }
    return out;
  }
  // Any global option that comes before the subcommand and is not on the harmless list hides the
  // segment; otherwise the subcommand is checked for options that run a given command.
  if (program == "git") {
    for (size_t i = 1; i < words.size(); ++i) {
      if (!words[i].known) {
        hide();
        break;
      }
      const std::string& t = words[i].text;
      if (t.empty() || t[0] != '-') break;
      static constexpr std::array<std::string_view, 13> harmless = {
          "--no-pager",         "-P",                  "--no-optional-locks",
          "--literal-pathspecs", "--glob-pathspecs",   "--noglob-pathspecs",
          "--icase-pathspecs",  "--no-replace-objects", "--paginate",
          "-p",                 "--no-lazy-fetch",     "--no-advice",
          "--version"};
      if (!contains(harmless, t)) {
        hide();  // -c, --config-env, -C, --git-dir, --exec-path ... run other code
        break;
      }
    }
    if (!hidden && git_subcommand_runs_code(words)) hide();
    return out;
  }
  // printf -v NAME assigns to a variable, so the segment becomes a statement, and both the "-vX"
  // and "-v X" forms are read. A name that is not a plain variable name, or one that steers code
  // such as PATH, hides the segment.
  if (program == "printf") {
    for (size_t i = 1; i < words.size(); ++i) {
      if (!words[i].known) break;
      const std::string& t = words[i].text;
      if (t == "--" || t.empty() || t[0] != '-') break;
      if (starts_with(t, "-v")) {
        statement = true;
        std::string name = t.size() > 2 ? t.substr(2) : (i + 1 < words.size() ? words[i + 1].text : "");
        if (runs_code_variable(name) || !is_name(name)) hide();
        break;
      }
    }
    return out;
  }
  if (program == "flock") {
    // flock [options] file (-c script | command ...)
    size_t i = 1;
    bool file_seen = false;
    for (; i < words.size(); ++i) {
      if (!words[i].known) {
        hide();
        return out;
      }
      const std::string& t = words[i].text;
      if (t == "-c" || t == "--command") {
        if (i + 1 >= words.size() || !words[i + 1].known) {
          hide();
          return out;
        }
        Nested n;
        n.kind = Nested::run_script;
        n.script = words[i + 1].text;
        out.push_back(std::move(n));
        return out;
      }
      if (t == "-w" || t == "-E" || t == "--timeout" || t == "--conflict-exit-code") {
        ++i;
        continue;
      }
      if (t.size() > 1 && t[0] == '-') {
        if (t.find('c') != std::string::npos && !starts_with(t, "--")) {
          hide();
          return out;
        }
        continue;
      }
      if (!file_seen) {
        file_seen = true;
        continue;
      }
      break;
    }
    if (i < words.size()) {
      Nested n;
      n.kind = Nested::command;
      n.words.assign(words.begin() + static_cast<long>(i), words.end());
      out.push_back(std::move(n));
    }
    return out;
  }
  // watch joins its operands into a script to split, unless -x or --exec makes them the command's
  // words. -n, --interval, and a short cluster that ends in 'n' skip a value. "watch -n 2 ls -l"
  // yields the script "ls -l".
  if (program == "watch") {
    size_t i = 1;
    bool exec = false;
    for (; i < words.size(); ++i) {
      if (!words[i].known) {
        hide();
        return out;
      }
      const std::string& t = words[i].text;
      if (t == "--") {
        ++i;
        break;
      }
      if (t == "-n" || t == "--interval") {
        ++i;
        continue;
      }
      if (t == "-x" || t == "--exec") {
        exec = true;
        continue;
      }
      if (t.size() > 1 && t[0] == '-') {
        if (t.find('x') != std::string::npos && !starts_with(t, "--")) exec = true;
        if (!starts_with(t, "--") && t.find('n') != std::string::npos && t.back() == 'n') ++i;
        continue;
      }
      break;
    }
    if (i >= words.size()) return out;
    Nested n;
    if (exec) {
      n.kind = Nested::command;
      n.words.assign(words.begin() + static_cast<long>(i), words.end());
    } else {
      n.kind = Nested::run_script;
      for (size_t k = i; k < words.size(); ++k) {
        if (!words[k].known) {
          hide();
          return {};
        }
        if (k > i) n.script += ' ';
        n.script += words[k].text;
      }
    }
    out.push_back(std::move(n));
    return out;
  }
  // Any other program found in the wrapper table is read by read_wrapper, and options it cannot
  // read hide the segment.
  if (const WrapperSpec* spec = find_wrapper(program)) {
    size_t at = 0;
    auto n = read_wrapper(*spec, words, at);
    if (!n) {
      hide();
      return out;
    }
    if (!n->words.empty()) out.push_back(std::move(*n));
    return out;
  }
  return out;
}

// ---------------------------------------------------------------------------
// The walk.

struct Ctx {
  // Context handed down the tree and copied into each segment by finish. These three flags record
  // whether any redirection applies, whether output goes to a file, and whether standard input
  // comes from a here-document, a here-string or an earlier pipeline stage.
  bool redirected = false;
  bool writes = false;
  bool stdin_fed = false;
  // An index into inputs_ rather than the list itself, so that copying a Ctx stays cheap; -1 means
  // there are no input files.
  int inputs = -1;  // index of the list of input files
  // The number of the enclosing pipeline, or -1 outside any pipeline; stage is the position within
  // it, counted from 0.
  int pipeline = -1;
  int stage = 0;
  // The index in out_ of the segment whose words or body hold this node, or -1 at the top level.
  int parent = -1;
  // Set beneath a command, whose substitutions run while that command's words are being built.
  bool in_word = false;
};

// One entry of walk's stack per open node: the context its children get, its kind flags, how many
// named children it has seen so far (which gives a pipeline's stages), and the pipeline number it
// opened.
struct Frame {
  Ctx ctx;         // handed to the children
  uint32_t flags = 0;  // of the node's kind
  int named_seen = 0;
  int pipeline = -1;
};

// Walks one parsed line and appends segments to out_. Once failed_ is set anywhere, the walk stops
// and walk returns true. inputs_ holds the input-file lists that contexts point to by index, and
// pipelines_ hands out pipeline numbers, which nested scripts shift so that they stay distinct.
class Splitter {
 public:
  Splitter(std::string_view src, unsigned depth, std::vector<CommandSegment>& out)
      : src_(src), depth_(depth), out_(out) {}

  bool walk(TSNode root, bool redirected);

 private:
  Ctx visit(TSNode node, const char* field, Frame& parent);
  std::optional<ShellWord> lex(TSNode node);
  bool apply_redirect(TSNode redirect, Ctx& ctx);
  void push_statement(TSNode node, const Ctx& ctx);
  void push_command(TSNode node, Ctx& ctx);
  void finish(CommandSegment& seg, const Ctx& ctx);
  void expand(size_t index, int chain);
  void classify(CommandSegment& seg);

  std::string_view src_;
  // The depth of this line among nested scripts; it is passed on, plus one, to split_bash_command.
  unsigned depth_;
  std::vector<CommandSegment>& out_;
  std::vector<std::vector<ShellWord>> inputs_;
  int pipelines_ = 0;
  bool failed_ = false;
};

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
    bool moved = false;
    for (;;) {
      if (ts_tree_cursor_goto_next_sibling(&cursor)) {
        moved = true;
        break;
      }
      if (!ts_tree_cursor_goto_parent(&cursor)) break;
    }
    if (!moved) break;
  }
  ts_tree_cursor_delete(&cursor);
  return found;
}

// The word sh makes of the text of `node`.
std::optional<ShellWord> Splitter::lex(TSNode node) {
  uint32_t s = ts_node_start_byte(node), e = ts_node_end_byte(node);
  if (s > e || e > src_.size()) return std::nullopt;
  std::string_view raw = src_.substr(s, e - s);
  // Text that is not valid UTF-8 is refused.
  if (!utf8::is_valid(raw)) return std::nullopt;
  ShellWord w;
  // A word that is only an expansion, such as "$x", is left out of the text that classify builds.
  w.shown = !(kind_flags(node) & kfBare);
  if (!raw.empty() && raw[0] == '#') return std::nullopt;  // sh reads a comment there
  if (!w.shown) {
    // A bare expansion or substitution: only known when the line runs.
    w.known = false;
    // An unknown word keeps its trimmed source text.
    w.text = std::string(utf8::trim(raw));
    return w;
  }
  // dq tracks an open double quote. The brace and comma flags detect brace expansion, such as
  // {a,b} or {1..3}, which yields several words at run time.
  bool dq = false, open_brace = false, close_brace = false, comma = false;
  std::string out;
  uint32_t i = s;
  // Handles the '$' at i. "$(" and "${", and also "$'" and "$"" outside double quotes, jump over
  // the node that span_at finds and make the word unknown. "$name", "$1" and special parameters
  // such as "$?" skip their name. Any other '$' is copied as a literal. The lambda returns false
  // only when span_at finds no node.
  auto dollar = [&](bool in_dq) -> bool {
    char n = i + 1 < e ? src_[i + 1] : '\0';
    if (n == '(' || n == '{' || ((n == '\'' || n == '"') && !in_dq)) {
      uint32_t end = span_at(node, src_, i);
      if (end == 0) return false;
      w.known = false;
      i = end;
      return true;
    }
    if (std::isalpha(static_cast<unsigned char>(n)) || n == '_') {
      w.known = false;
      i += 2;
      while (i < e && (std::isalnum(static_cast<unsigned char>(src_[i])) || src_[i] == '_')) ++i;
      return true;
    }
    // The n != '\0' test is needed because strchr also finds the terminating NUL of its set.
    if (n != '\0' && (std::isdigit(static_cast<unsigned char>(n)) ||
                      std::strchr("@*#?$!-", n) != nullptr)) {
      w.known = false;
      i += 2;
      return true;
    }
    out += '$';
    ++i;
    return true;
  };
  while (i < e) {
    char c = src_[i];
    if (dq) {
      if (c == '"') {
        dq = false;
        ++i;
      } else if (c == '\\' && i + 1 < e && std::strchr("$`\"\\\n", src_[i + 1])) {
        if (src_[i + 1] != '\n') out += src_[i + 1];
        i += 2;
      } else if (c == '$') {
        if (!dollar(true)) return std::nullopt;
      } else if (c == '`') {
        uint32_t end = span_at(node, src_, i);
        if (end == 0) return std::nullopt;
        w.known = false;
        i = end;
      } else {
        out += c;
        ++i;
      }
      continue;
    }
    switch (c) {
      case '\'': {
        // A single-quoted part is copied without its quotes; a closing quote beyond the node
        // refuses the word.
        size_t close = src_.find('\'', i + 1);
        if (close == std::string_view::npos || close >= e) return std::nullopt;
        out.append(src_.substr(i + 1, close - i - 1));
        i = static_cast<uint32_t>(close + 1);
        break;
      }
      case '"':
        dq = true;
        ++i;
        break;
      case '\\':
        // Outside quotes a backslash keeps the next byte literally, except a newline, which is
        // dropped; a backslash at the node's end refuses the word.
        if (i + 1 >= e) return std::nullopt;
        if (src_[i + 1] != '\n') out += src_[i + 1];
        i += 2;
        break;
      case '$':
        if (!dollar(false)) return std::nullopt;
        break;
      case '`': {
        uint32_t end = span_at(node, src_, i);
        if (end == 0) return std::nullopt;
        w.known = false;
        i = end;
        break;
      }
      // Glob characters make the word unknown, since the names it expands to depend on the files
      // present.
      case '*':
      case '?':
      case '[':
        w.known = false;
        out += c;
        ++i;
        break;
      case '~':
        // A tilde expands at the start of a word, and in bash also after
        // "=" or ":" of a word that looks like an assignment.
        if (i == s || (!out.empty() && (out.back() == '=' || out.back() == ':'))) w.known = false;
        out += c;
        ++i;
        break;
      case '{':
        open_brace = true;
        out += c;
        ++i;
        break;
      case '}':
        close_brace = true;
        out += c;
        ++i;
        break;
      case ',':
        comma = true;
        out += c;
        ++i;
        break;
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
        return std::nullopt;  // sh ends the word here: the grammar read it apart
      default:
        out += c;
        ++i;
    }
  }
  // An unclosed double quote refuses the word.
  if (dq) return std::nullopt;
  // A brace pair together with a comma or "..", as in "a{b,c}" or "{1..3}", is taken as brace
  // expansion and makes the word unknown; "{}" alone, as find uses it, stays known.
  if (open_brace && close_brace && (comma || out.find("..") != std::string::npos)) w.known = false;
  // A known word keeps its text after quote removal, so "'a b'c" gives "a bc"; an unknown word
  // keeps its trimmed source.
  if (w.known) {
    w.text = std::move(out);
  } else {
    w.text = std::string(utf8::trim(raw));
  }
  return w;
}

// Records one redirection in ctx and returns false when it cannot be read. Here-documents and
// here-strings feed standard input, and the redirections nested under them are applied as well.
// "<" adds its file to the input list. Closing a descriptor, or duplicating onto a number or "-",
// adds nothing more. Every other operator counts as a write: "2>&1" does not, ">out" does.
bool Splitter::apply_redirect(TSNode redirect, Ctx& ctx) {
  const char* k = ts_node_type(redirect);
  // Any redirection, even one that only closes a descriptor, marks the context redirected.
  ctx.redirected = true;
  if (kind_is(k, "heredoc_redirect") || kind_is(k, "herestring_redirect")) {
    ctx.stdin_fed = true;
    // Redirections written after the here-document's start belong to the
    // same command.
    for (uint32_t i = 0; i < ts_node_named_child_count(redirect); ++i) {
      TSNode c = ts_node_named_child(redirect, i);
      if (is_redirect_kind(ts_node_type(c)) && !apply_redirect(c, ctx)) return false;
    }
    return true;
  }
  std::string op;
  std::optional<ShellWord> dest;
  for (uint32_t i = 0; i < ts_node_child_count(redirect); ++i) {
    TSNode c = ts_node_child(redirect, i);
    if (!ts_node_is_named(c)) {
      op = std::string(node_view(c, src_));
    } else if (!kind_is(ts_node_type(c), "file_descriptor")) {
      if (dest) return false;  // two targets: not a reading of ours
      dest = lex(c);
      if (!dest) return false;
    }
  }
  auto is_fd = [](const ShellWord& w) {
    return w.known && !w.text.empty() &&
           (w.text == "-" || std::all_of(w.text.begin(), w.text.end(), [](char c) {
              return std::isdigit(static_cast<unsigned char>(c));
            }));
  };
  if (op == ">&-" || op == "<&-") return true;
  if (op == "<") {
    if (!dest) return false;
    std::vector<ShellWord> list;
    // The list is copied before the new file is appended, so contexts that still hold the old
    // index keep their own list. "cmd <a <b" leaves the lists [a] and [a, b], and ctx points to
    // the second.
    if (ctx.inputs >= 0) list = inputs_[static_cast<size_t>(ctx.inputs)];
    list.push_back(*dest);
    inputs_.push_back(std::move(list));
    ctx.inputs = static_cast<int>(inputs_.size() - 1);
    return true;
  }
  if ((op == ">&" || op == "<&") && dest && is_fd(*dest)) return true;
  ctx.writes = true;  // >, >>, >|, &>, &>>, >&file and anything else
  return true;
}

// Merges a context into a segment: the flags are only ever turned on, the input list is appended,
// and the position fields are overwritten. push_statement and push_command call it after the
// segment's own fields are filled in.
void Splitter::finish(CommandSegment& seg, const Ctx& ctx) {
  seg.redirected = seg.redirected || ctx.redirected;
  seg.writes = seg.writes || ctx.writes;
  seg.stdin_fed = seg.stdin_fed || ctx.stdin_fed;
  if (ctx.inputs >= 0) {
    const auto& list = inputs_[static_cast<size_t>(ctx.inputs)];
    seg.inputs.insert(seg.inputs.end(), list.begin(), list.end());
  }
  seg.pipeline = ctx.pipeline;
  seg.stage = ctx.stage;
  seg.parent = ctx.parent;
  seg.in_word = ctx.in_word;
}

// Records a node that is not split into words, such as an assignment, a declaration, a for loop or
// a statement kind the walker does not know, with its trimmed source as text. For assignments,
// declarations and for loops it collects the variable names set; a name that steers code, one that
// is not a plain name, or one known only at run time marks the segment hidden.
void Splitter::push_statement(TSNode node, const Ctx& ctx) {
  CommandSegment seg;
  seg.statement = true;
  seg.text = std::string(utf8::trim(node_view(node, src_)));
  if (!utf8::is_valid(seg.text)) seg.text.clear();
  // Names of the variables it sets.
  auto add_name = [&](TSNode n) {
    std::string name(node_view(n, src_));
    // Option words of a declaration, such as "-x", are not names.
    if (!name.empty() && name[0] == '-') return;
    if (auto eq = assignment_name(name)) name = std::string(*eq);
    seg.assigned.push_back(name);
    if (!is_name(name) || runs_code_variable(name)) seg.hidden = true;
  };
  const char* k = ts_node_type(node);
  if (kind_is(k, "variable_assignment")) {
    TSNode name = ts_node_child_by_field_name(node, "name", 4);
    if (!ts_node_is_null(name)) add_name(name);
  } else if (kind_is(k, "variable_assignments") || kind_is(k, "declaration_command") ||
             kind_is(k, "for_statement")) {
    for (uint32_t i = 0; i < ts_node_named_child_count(node); ++i) {
      TSNode c = ts_node_named_child(node, i);
      const char* ck = ts_node_type(c);
      if (kind_is(ck, "variable_assignment")) {
        TSNode name = ts_node_child_by_field_name(c, "name", 4);
        if (!ts_node_is_null(name)) add_name(name);
      } else if (kind_is(ck, "variable_name") || (kind_is(ck, "word") && kind_is(k, "declaration_command"))) {
        add_name(c);
      } else if (kind_is(k, "declaration_command") && kind_in(ck, kWordKinds)) {
        seg.hidden = true;  // a name only known at run time
      }
    }
  }
  seg.assignments = !seg.assigned.empty();
  finish(seg, ctx);
  out_.push_back(std::move(seg));
}

// Sets the flags that follow from the words: hidden when the program is unknown or an assignment
// steers code, hidden_args when any later word is unknown, and changes_dir for cd, pushd and popd.
// The text is rebuilt from the shown words joined by single spaces, so "FOO=1 ls $x 'a b'" reads
// "ls a b".
void Splitter::classify(CommandSegment& seg) {
  if (seg.words.empty()) return;
  if (!seg.words[0].known) seg.hidden = true;  // the program is only known at run time
  for (const auto& name : seg.assigned)
    if (runs_code_variable(name)) seg.hidden = true;
  seg.assignments = !seg.assigned.empty();
  seg.hidden_args = std::any_of(seg.words.begin() + 1, seg.words.end(),
                                [](const ShellWord& w) { return !w.known; });
  std::string_view program = segment_program(seg);
  if (program == "cd" || program == "pushd" || program == "popd") seg.changes_dir = true;
  seg.text.clear();
  bool first = true;
  for (const auto& w : seg.words) {
    if (!w.shown) continue;
    if (!first) seg.text += ' ';
    seg.text += w.text;
    first = false;
  }
}

// Turns a command node into a segment. Assignments go to assigned, the command name and argument
// nodes are lexed into words, redirections are applied to ctx, and any other child sets failed_. A
// command without words becomes a statement; otherwise the segment is classified, finished,
// stored, and expanded into what it runs.
void Splitter::push_command(TSNode node, Ctx& ctx) {
  CommandSegment seg;
  uint32_t prev_end = 0;
  bool have_prev = false;
  TSTreeCursor cursor = ts_tree_cursor_new(node);
  for (bool more = ts_tree_cursor_goto_first_child(&cursor); more && !failed_;
       more = ts_tree_cursor_goto_next_sibling(&cursor)) {
    TSNode child = ts_tree_cursor_current_node(&cursor);
    const char* field = ts_tree_cursor_current_field_name(&cursor);
    // A lone "$" is a token of the grammar but a word to sh.
    bool token_word = !ts_node_is_named(child) && field && std::strcmp(field, "argument") == 0;
    if (!ts_node_is_named(child) && !token_word) continue;
    uint32_t k = kind_flags(child);
    if (k & kfComment) continue;
    uint32_t start = ts_node_start_byte(child);
    // Two pieces with no blank between them are one word to sh.
    if (have_prev && start == prev_end && start < src_.size() &&
        (!(k & kfRedirect) || std::isdigit(static_cast<unsigned char>(src_[start]))))
      failed_ = true;
    have_prev = true;
    prev_end = ts_node_end_byte(child);
    if (k & kfAssignment) {
      TSNode name = ts_node_child_by_field_name(child, "name", 4);
      // An assignment without a name node is recorded with an empty name.
      seg.assigned.emplace_back(ts_node_is_null(name) ? "" : std::string(node_view(name, src_)));
    } else if (k & kfCommandName) {
      // A command name made of more than one node is not read here.
      if (ts_node_named_child_count(child) != 1) {
        failed_ = true;
        break;
      }
      auto w = lex(ts_node_named_child(child, 0));
      if (!w) failed_ = true;
      else seg.words.push_back(std::move(*w));
    } else if (token_word || (k & kfWord)) {
      auto w = lex(child);
      if (!w) failed_ = true;
      else seg.words.push_back(std::move(*w));
    } else if (k & kfRedirect) {
      if (!apply_redirect(child, ctx)) failed_ = true;
    } else {
      failed_ = true;  // a piece of a command not known here
    }
  }
  ts_tree_cursor_delete(&cursor);
  if (failed_) return;
  if (seg.words.empty()) {
    // Only assignments or redirections: a statement of its own.
    push_statement(node, ctx);
    return;
  }
  classify(seg);
  finish(seg, ctx);
  out_.push_back(std::move(seg));
  expand(out_.size() - 1, 0);
}

// Appends the commands that the segment at `index` runs.
void Splitter::expand(size_t index, int chain) {
  // Recursion through wrappers stops at kMaxWrapperChain levels; each script text is split through
  // split_bash_command, one depth deeper.
  if (failed_) return;
  bool hidden = false, statement = false;
  auto nested = nested_commands(out_[index], hidden, statement);
  if (hidden) out_[index].hidden = true;
  if (statement) out_[index].statement = true;
  for (auto& n : nested) {
    // outer is taken anew on each pass, and copied before any push in the script case, because
    // out_.push_back may reallocate and leave a held reference dangling.
    const CommandSegment& outer = out_[index];
    if (n.kind == Nested::run_script) {
      // A script that cannot be split fails the whole line.
      auto inner = split_bash_command(n.script, depth_ + 1);
      if (!inner) {
        failed_ = true;
        return;
      }
      // Inner segments are renumbered into this line's arrays. An inner top-level segment gets the
      // outer segment as its parent, and other parents shift by offset. Inner pipelines shift past
      // those already numbered, and an inner segment outside any pipeline takes the outer one's
      // pipeline and stage. With 3 pipelines already numbered, inner pipelines 0 and 1 become 3
      // and 4, and pipelines_ becomes 5.
      int offset = static_cast<int>(out_.size());
      int pipeline_base = pipelines_;
      int max_pipeline = -1;
      CommandSegment copy_outer = outer;
      for (auto& s : *inner) {
        s.nested = true;
        s.parent = s.parent < 0 ? static_cast<int>(index) : s.parent + offset;
        max_pipeline = std::max(max_pipeline, s.pipeline);
        if (s.pipeline < 0) {
          s.pipeline = copy_outer.pipeline;
          s.stage = copy_outer.stage;
        } else {
          s.pipeline += pipeline_base;
        }
        // Standard input fed to the outer command, and any directory change it makes, carry over
        // to everything the script runs.
        s.stdin_fed = s.stdin_fed || copy_outer.stdin_fed;
        s.changes_dir = s.changes_dir || copy_outer.changes_dir;
        out_.push_back(std::move(s));
      }
      pipelines_ += max_pipeline + 1;
      continue;
    }
    if (n.kind == Nested::hidden) {
      out_[index].hidden = true;
      continue;
    }
    // A wrapped command takes the outer segment's assignments, redirections, inputs and pipeline
    // position, adds its own NAME=value words, and changes directory if either one does. "sudo
    // FOO=1 ls" gives a segment "ls" with FOO assigned.
    CommandSegment seg;
    seg.words = std::move(n.words);
    seg.assigned = outer.assigned;
    for (auto& a : n.assigned) seg.assigned.push_back(std::move(a));
    seg.redirected = outer.redirected;
    seg.writes = outer.writes;
    seg.inputs = outer.inputs;
    seg.stdin_fed = outer.stdin_fed;
    seg.changes_dir = outer.changes_dir || n.changes_dir;
    seg.pipeline = outer.pipeline;
    seg.stage = outer.stage;
    seg.nested = true;
    seg.parent = static_cast<int>(index);
    classify(seg);
    out_.push_back(std::move(seg));
    // Beyond kMaxWrapperChain levels of wrappers, the command is kept but marked hidden and is not
    // read any further.
    if (chain >= kMaxWrapperChain) {
      out_.back().hidden = true;
      continue;
    }
    expand(out_.size() - 1, chain + 1);
    if (failed_) return;
  }
}

// Whether a child stands where a statement goes, judged from its parent's flags, its field name
// and its own flags. That holds for the body of a redirected statement, anything under a
// here-document redirect except its own parts and redirections, any child of a case item except
// its pattern value, the body of a function or for loop, and any child of a statement parent.
bool statement_position(uint32_t parent, const char* field, uint32_t kind) {
  if (parent & kfRedirectedStatement) return field && std::strcmp(field, "body") == 0;
  // The grammar hangs what follows a here-document's start on the line
  // ("<<EOF && ls", "<<EOF | sh") under the redirection.
  if (parent & kfHeredocRedirect) return !(kind & (kfHeredocPart | kfRedirect));
  if (parent & kfCaseItem) return !field || std::strcmp(field, "value") != 0;
  if (parent & kfBodyParent) return field && std::strcmp(field, "body") == 0;
  return (parent & kfStatementParent) != 0;
}

// Decides what a node means from its parent's frame and returns the context its children get. A
// command is pushed with a copy of the context; its children then get in_word and the last segment
// pushed as their parent. A substitution starts a fresh context without the surrounding pipeline,
// inputs or writes. Other nodes in statement position become statements unless they are structural
// or comments.
Ctx Splitter::visit(TSNode node, const char* field, Frame& parent) {
  Ctx ctx = parent.ctx;
  if (!ts_node_is_named(node)) return ctx;
  uint32_t k = kind_flags(node);
  bool stmt = statement_position(parent.flags, field, k);
  if ((parent.flags & kfPipeline) && !(k & kfComment)) {
    ctx.pipeline = parent.pipeline;
    ctx.stage = parent.named_seen++;
    // In "a | b | c" the commands get stages 0, 1 and 2, and b and c are marked stdin_fed.
    ctx.stdin_fed = ctx.stdin_fed || ctx.stage > 0;
  }
  if (k & kfCommand) {
    Ctx own = ctx;
    push_command(node, own);
    ctx.redirected = own.redirected;
    ctx.parent = static_cast<int>(out_.size()) - 1;
    ctx.in_word = true;
    // Redirections inside the command already counted for it; the words
    // beneath are walked for substitutions only.
    return ctx;
  }
  if (k & kfSubstitution) {
    ctx.writes = false;
    ctx.stdin_fed = false;
    ctx.inputs = -1;
    ctx.pipeline = -1;
    ctx.stage = 0;
    return ctx;
  }
  if (!stmt) return ctx;
  if (k & kfComment) return ctx;
  // A redirected statement applies its redirections to the context its body gets, so "{ a; b; }
  // >out" marks both a and b as writing.
  if (k & kfRedirectedStatement) {
    bool body = false;
    for (uint32_t i = 0; i < ts_node_named_child_count(node); ++i) {
      TSNode c = ts_node_named_child(node, i);
      uint32_t ck = kind_flags(c);
      if (ck & kfRedirect) {
        if (!apply_redirect(c, ctx)) failed_ = true;
      } else if (!(ck & kfComment)) {
        body = true;
      }
    }
    if (!body) {
      push_statement(node, ctx);  // a redirection without a command
      ctx.parent = static_cast<int>(out_.size()) - 1;
    }
    return ctx;
  }
  // Structural nodes such as lists, pipelines and if statements add no segment; the walk goes on
  // to their children.
  if (k & kfStructural) return ctx;
  push_statement(node, ctx);
  ctx.parent = static_cast<int>(out_.size()) - 1;
  return ctx;
}

bool Splitter::walk(TSNode root, bool redirected) {
  // Walked with a cursor and an explicit stack of frames, so that deeply
  // nested input cannot exhaust the call stack.
  std::vector<Frame> frames;
  // The root is visited as if it sat under a statement parent, so a root that is itself a command
  // or a statement still gets recorded.
  Frame root_parent;
  root_parent.ctx.redirected = redirected;
  root_parent.flags = kfStatementParent;
  Frame top;
  top.ctx = visit(root, nullptr, root_parent);
  top.flags = kind_flags(root);
  if (top.flags & kfPipeline) top.pipeline = pipelines_++;
  frames.push_back(top);
  // A failure while visiting the root stops the walk before it descends; the return value true
  // means the line could not be read.
  if (failed_) return true;
  TSTreeCursor cursor = ts_tree_cursor_new(root);
  auto enter = [&] {
    TSNode n = ts_tree_cursor_current_node(&cursor);
    Frame f;
    f.ctx = visit(n, ts_tree_cursor_current_field_name(&cursor), frames.back());
    f.flags = kind_flags(n);
    if (f.flags & kfPipeline) f.pipeline = pipelines_++;
    frames.push_back(f);
  };
  for (;;) {
    // Descending pushes the child's frame. When a node has no children, frames are popped while
    // climbing until a sibling is found, and the walk ends on returning to the root.
    if (ts_tree_cursor_goto_first_child(&cursor)) {
      enter();
      if (failed_) break;
      continue;
    }
    bool moved = false;
    while (frames.size() > 1) {
      frames.pop_back();
      if (ts_tree_cursor_goto_next_sibling(&cursor)) {
        enter();
        moved = true;
        break;
      }
      ts_tree_cursor_goto_parent(&cursor);
    }
    if (failed_ || !moved) break;
  }
  ts_tree_cursor_delete(&cursor);
  return failed_;
}

}  // namespace

// The base name of a known program word, so "/usr/bin/env" gives "env"; empty when there are no
// words or the program is unknown.
std::string_view segment_program(const CommandSegment& seg) {
  if (seg.words.empty() || !seg.words[0].known) return {};
  return base_name(seg.words[0].text);
}

bool is_posix_shell(std::string_view program) { return contains(kPosixShells, program); }

// Built once from the shell lists, the opaque runners, the wrapper table and the programs that
// have their own branch in nested_commands. The state and hiding builtins, source and "." are not
// among them.
const std::vector<std::string_view>& known_program_names() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> v;
    for (auto n : kPosixShells) v.push_back(n);
    for (auto n : kOtherShells) v.push_back(n);
    for (auto n : kOpaqueRunners) v.push_back(n);
    for (const auto& s : wrapper_specs()) v.push_back(s.name);
    for (auto n : {"find", "git", "flock", "watch", "eval", "trap", "printf"}) v.push_back(n);
    return v;
  }();
  return names;
}

// Returns true on failure, in which case out may hold the segments appended before the walk
// stopped.
bool collect_command_segments(TSNode node, std::string_view source, bool redirected,
                              unsigned depth, std::vector<CommandSegment>& out) {
  Splitter s(source, depth, out);
  return s.walk(node, redirected);
}

// The checks run cheapest first: depth, NUL bytes and bracket depth on the raw text, then
// continuation joining, then the grammar's ABI version, the parse and the checks on the tree.
std::optional<std::vector<CommandSegment>> split_bash_command(std::string_view command,
                                                              unsigned depth) {
  if (depth >= kMaxDepth) return std::nullopt;
  if (command.find('\0') != std::string_view::npos) return std::nullopt;
  if (nested_too_deep(command)) return std::nullopt;
  auto joined = join_continuations(command);
  if (!joined) return std::nullopt;
  std::string_view text = *joined;
  const TSLanguage* lang = tree_sitter_bash();
  uint32_t abi = ts_language_version(lang);
  if (abi < 13 || abi > 15) return std::nullopt;
  // One parser per nesting depth, kept for the next line: creating one costs
  // as much as parsing a short line.
  static std::array<TSParser*, kMaxDepth> parsers{};
  TSParser*& parser = parsers[depth];
  if (!parser) {
    parser = ts_parser_new();
    if (!parser) return std::nullopt;
    // A failed set-up deletes the parser and leaves the slot empty, so the next call tries again.
    if (!ts_parser_set_language(parser, lang)) {
      ts_parser_delete(parser);
      parser = nullptr;
      return std::nullopt;
    }
  }
  // The reset clears any state left behind by an earlier parse that stopped at the timeout.
  ts_parser_reset(parser);
  ts_parser_set_timeout_micros(parser, text.size() > kTimedParseBytes ? kParseTimeoutMicros : 0);
  Parsed p;
  // A null tree, as when the timeout runs out, refuses the line.
  p.tree = ts_parser_parse_string(parser, nullptr, text.data(), static_cast<uint32_t>(text.size()));
  if (!p.tree) return std::nullopt;
  TSNode root = ts_tree_root_node(p.tree);
  // Any ERROR or MISSING node anywhere in the tree means the grammar could not read the line as
  // bash.
  if (ts_node_has_error(root)) return std::nullopt;
  if (!tree_matches_sh(root, text)) return std::nullopt;
  std::vector<CommandSegment> out;
  // collect_command_segments returns true on failure, so true here refuses the line.
  if (collect_command_segments(root, text, false, depth, out)) return std::nullopt;
  return out;
}

}  // namespace kiv
