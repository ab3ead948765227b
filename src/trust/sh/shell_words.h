// Pieces shared by the splitter's files: node kinds of the bash grammar, the
// sh word model. Internal to trust/sh.
#pragma once

#include <tree_sitter/api.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "trust/sh/bash_split.h"

namespace kiv::sh {

// What the walk needs to know of a node kind, as bits.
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
  kfDashApart = 1u << 22,    // ansi_c_string, translated_string, subscript
  kfArithmetic = 1u << 23,   // arithmetic_expansion, c_style_for_statement
  kfExpansion = 1u << 24,    // expansion ("${...}")
  kfHeredocStart = 1u << 25,
};

bool kind_is(const char* kind, const char* name);
uint32_t kind_flags(const char* kind);
uint32_t kind_flags(TSNode n);
bool is_redirect_kind(const char* kind);

inline std::string_view node_view(TSNode node, std::string_view source) {
  uint32_t start = ts_node_start_byte(node);
  uint32_t end = ts_node_end_byte(node);
  if (start > end || end > source.size()) return {};
  return source.substr(start, end - start);
}

inline std::string_view base_name(std::string_view word) {
  size_t slash = word.rfind('/');
  return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

inline bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

template <typename List>
bool contains(const List& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// Moves `cursor` on to the next node in document order that is not below
// its node: the next sibling, else the next sibling of the nearest ancestor
// that has one; `climbed` is called for each level it goes up. False when
// no such node is left under the node the cursor was made on.
template <typename Climbed>
bool skip_subtree(TSTreeCursor& cursor, Climbed&& climbed) {
  while (!ts_tree_cursor_goto_next_sibling(&cursor)) {
    if (!ts_tree_cursor_goto_parent(&cursor)) return false;
    climbed();
  }
  return true;
}

// --- The sh word model (shell_words.cpp).

// Brackets nested deeper than any real command line.
bool nested_too_deep(std::string_view text);
// The line with sh's backslash-newlines removed; nothing where that simple
// reading could differ from sh's.
std::optional<std::string> join_continuations(std::string_view line);
// Whether the tree covers the line the way sh (dash and bash alike) reads it.
bool tree_matches_sh(TSNode root, std::string_view src);
// The word sh makes of the text of `node`; nothing when sh would read it
// apart from the grammar.
std::optional<ShellWord> lex_word(TSNode node, std::string_view src);
// Whether the arithmetic expansion or parameter expansion `node` assigns
// a variable ("$((X=1))", "$((X+=1))", "$((X++))", "${X=1}", "${X:=1}");
// the names it may assign are added to `names`.
bool expansion_assigns(TSNode node, std::string_view src, std::vector<std::string>& names);

}  // namespace kiv::sh
