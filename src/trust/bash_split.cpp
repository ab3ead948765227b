#include "trust/bash_split.h"

#include <cstring>

#include "base/utf8.h"

extern "C" const TSLanguage* tree_sitter_bash(void);

namespace kiv {

namespace {

constexpr unsigned kMaxDepth = 9;
// The parsing library frees memory twice on tens of thousands of unclosed
// brackets, and its error recovery slows down sharply on long broken lines:
// lines nested deeper than any real command, or that take longer than this
// to parse, are treated as unparsable.
// The time limit is set only for long lines: checking it slows every parse.
constexpr int kMaxBracketDepth = 1000;
constexpr uint64_t kParseTimeoutMicros = 2'000'000;
constexpr size_t kTimedParseBytes = 2048;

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

bool kind_is(const char* kind, const char* name) { return std::strcmp(kind, name) == 0; }

bool is_word_kind(const char* k) {
  return kind_is(k, "word") || kind_is(k, "string") || kind_is(k, "raw_string") ||
         kind_is(k, "number") || kind_is(k, "command_name") || kind_is(k, "concatenation");
}

bool is_redirect_kind(const char* k) {
  return kind_is(k, "file_redirect") || kind_is(k, "herestring_redirect") ||
         kind_is(k, "heredoc_redirect");
}

std::string node_text(TSNode node, std::string_view source) {
  uint32_t start = ts_node_start_byte(node);
  uint32_t end = ts_node_end_byte(node);
  if (start > end || end > source.size()) return {};
  std::string_view text = source.substr(start, end - start);
  if (!utf8::is_valid(text)) return {};
  return std::string(text);
}

// Outer quotes only: escapes and inner quotes stay as written.
std::string unquote_outer(std::string_view text) {
  text = utf8::trim(text);
  if (text.size() >= 2 && ((text.front() == '\'' && text.back() == '\'') ||
                           (text.front() == '"' && text.back() == '"')))
    text = text.substr(1, text.size() - 2);
  return std::string(text);
}

std::string_view base_name(std::string_view word) {
  size_t slash = word.rfind('/');
  return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

struct Parsed {
  TSParser* parser = nullptr;
  TSTree* tree = nullptr;
  ~Parsed() {
    if (tree) ts_tree_delete(tree);
    if (parser) ts_parser_delete(parser);
  }
};

// Handles one "command" node: pushes its segment and the segments of a
// nested "sh -c" script. Returns true when the nested script fails to split.
bool visit_command(TSNode node, std::string_view source, bool& redirected, unsigned depth,
                   std::vector<CommandSegment>& out) {
  std::vector<std::string> words;
  bool assignments = false;
  bool hidden = false;
  // A redirection written in front of the command (">out echo hi") is a
  // child of the command itself rather than a redirected statement.
  TSTreeCursor cursor = ts_tree_cursor_new(node);
  for (bool more = ts_tree_cursor_goto_first_child(&cursor); more;
       more = ts_tree_cursor_goto_next_sibling(&cursor)) {
    TSNode child = ts_tree_cursor_current_node(&cursor);
    if (!ts_node_is_named(child)) continue;
    const char* k = ts_node_type(child);
    if (is_word_kind(k)) {
      std::string w = unquote_outer(node_text(child, source));
      if (!kind_is(k, "raw_string") &&
          (w.find('$') != std::string::npos || w.find('`') != std::string::npos))
        hidden = true;
      words.push_back(std::move(w));
    } else if (is_redirect_kind(k)) {
      redirected = true;
    } else if (kind_is(k, "variable_assignment")) {
      assignments = true;
    } else if (!kind_is(k, "comment")) {
      hidden = true;
    }
  }
  ts_tree_cursor_delete(&cursor);
  if (words.empty()) return false;

  CommandSegment seg;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i) seg.text += ' ';
    seg.text += words[i];
  }
  seg.redirected = redirected;
  seg.assignments = assignments;
  seg.hidden_args = hidden;
  out.push_back(std::move(seg));

  std::string_view program = base_name(words[0]);
  if (program == "sh" || program == "bash" || program == "zsh" || program == "dash") {
    for (size_t i = 1; i < words.size(); ++i) {
      if (words[i] != "-c") continue;
      if (i + 1 < words.size()) {
        auto nested = split_bash_command(words[i + 1], depth + 1);
        if (!nested) return true;
        for (auto& s : *nested) out.push_back(std::move(s));
      }
      break;
    }
  }
  return false;
}

// The flag a node passes on to its children; runs the command handling.
bool visit(TSNode node, std::string_view source, bool inherited, unsigned depth,
           std::vector<CommandSegment>& out, bool& failed) {
  const char* k = ts_node_type(node);
  bool redirected = inherited || kind_is(k, "redirected_statement");
  if (kind_is(k, "command") && visit_command(node, source, redirected, depth, out)) failed = true;
  return redirected;
}

}  // namespace

bool collect_command_segments(TSNode node, std::string_view source, bool redirected,
                              unsigned depth, std::vector<CommandSegment>& out) {
  // Walked with a cursor and an explicit stack of flags, so that deeply
  // nested input cannot exhaust the call stack.
  bool failed = false;
  std::vector<bool> flags;
  flags.push_back(visit(node, source, redirected, depth, out, failed));
  if (failed) return true;
  TSTreeCursor cursor = ts_tree_cursor_new(node);
  for (;;) {
    if (ts_tree_cursor_goto_first_child(&cursor)) {
      bool parent = flags.back();
      flags.push_back(visit(ts_tree_cursor_current_node(&cursor), source, parent, depth, out, failed));
      if (failed) break;
      continue;
    }
    bool moved = false;
    while (flags.size() > 1) {
      flags.pop_back();
      if (ts_tree_cursor_goto_next_sibling(&cursor)) {
        bool parent = flags.back();
        flags.push_back(
            visit(ts_tree_cursor_current_node(&cursor), source, parent, depth, out, failed));
        moved = true;
        break;
      }
      ts_tree_cursor_goto_parent(&cursor);
    }
    if (failed || !moved) break;
  }
  ts_tree_cursor_delete(&cursor);
  return failed;
}

std::optional<std::vector<CommandSegment>> split_bash_command(std::string_view command,
                                                              unsigned depth) {
  if (depth >= kMaxDepth) return std::nullopt;
  if (nested_too_deep(command)) return std::nullopt;
  const TSLanguage* lang = tree_sitter_bash();
  uint32_t abi = ts_language_version(lang);
  if (abi < 13 || abi > 15) return std::nullopt;
  Parsed p;
  p.parser = ts_parser_new();
  if (!p.parser || !ts_parser_set_language(p.parser, lang)) return std::nullopt;
  if (command.size() > kTimedParseBytes) ts_parser_set_timeout_micros(p.parser, kParseTimeoutMicros);
  p.tree = ts_parser_parse_string(p.parser, nullptr, command.data(),
                                  static_cast<uint32_t>(command.size()));
  if (!p.tree) return std::nullopt;
  TSNode root = ts_tree_root_node(p.tree);
  if (ts_node_has_error(root)) return std::nullopt;
  std::vector<CommandSegment> out;
  if (collect_command_segments(root, command, false, depth, out)) return std::nullopt;
  return out;
}

}  // namespace kiv
