#include "trust/sh/bash_split.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>

#include "base/utf8.h"
#include "trust/sh/nested_commands.h"
#include "trust/sh/shell_words.h"

extern "C" const TSLanguage* tree_sitter_bash(void);

namespace kiv::sh {

namespace {

constexpr unsigned kMaxDepth = 9;
// Long broken lines slow the parsing library's error recovery down: the
// time limit is set only for long lines, checking it slows every parse.
constexpr uint64_t kParseTimeoutMicros = 2'000'000;
constexpr size_t kTimedParseBytes = 2048;
std::optional<uint64_t> parse_timeout_override;
// Wrappers inside wrappers: more than any real command line holds.
constexpr int kMaxWrapperChain = 16;

struct Parsed {
  TSTree* tree = nullptr;
  ~Parsed() {
    if (tree) ts_tree_delete(tree);
  }
};

// ---------------------------------------------------------------------------
// The walk.

struct Ctx {
  bool redirected = false;
  bool writes = false;
  bool stdin_fed = false;
  int inputs = -1;   // index of the list of input files
  int outputs = -1;  // index of the list of files written
  int pipeline = -1;
  int stage = 0;
  int parent = -1;
  bool in_word = false;
  // Redirections of a statement that belong to one command below it: the
  // last command of an and-or list ("a && b > f" writes only from b).
  bool has_pending = false;
  TSNode pending_statement{};
  TSNode pending_target{};
};

struct Frame {
  Ctx ctx;         // handed to the children
  uint32_t flags = 0;  // of the node's kind
  int named_seen = 0;
  int pipeline = -1;
};

class Splitter {
 public:
  Splitter(std::string_view src, unsigned depth, std::vector<CommandSegment>& out)
      : src_(src), depth_(depth), out_(out) {}

  bool walk(TSNode root, bool redirected);

 private:
  Ctx visit(TSNode node, const char* field, Frame& parent);
  void apply_pending_redirects(TSNode node, Ctx& ctx);
  void push_assigning_expansion(TSNode node, const Ctx& ctx);
  Ctx visit_command(TSNode node, Ctx ctx);
  void visit_redirected_statement(TSNode node, Ctx& ctx);
  std::optional<ShellWord> lex(TSNode node) { return lex_word(node, src_); }
  bool apply_redirect(TSNode redirect, Ctx& ctx);
  void push_statement(TSNode node, const Ctx& ctx);
  void push_command(TSNode node, Ctx& ctx);
  void finish(CommandSegment& seg, const Ctx& ctx);
  void expand(size_t index, int chain);
  void classify(CommandSegment& seg);

  std::string_view src_;
  unsigned depth_;
  std::vector<CommandSegment>& out_;
  std::vector<std::vector<ShellWord>> inputs_;
  std::vector<std::vector<ShellWord>> outputs_;
  int pipelines_ = 0;
  bool failed_ = false;
};

bool Splitter::apply_redirect(TSNode redirect, Ctx& ctx) {
  const char* k = ts_node_type(redirect);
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
    if (ctx.inputs >= 0) list = inputs_[static_cast<size_t>(ctx.inputs)];
    list.push_back(*dest);
    inputs_.push_back(std::move(list));
    ctx.inputs = static_cast<int>(inputs_.size() - 1);
    return true;
  }
  if ((op == ">&" || op == "<&") && dest && is_fd(*dest)) return true;
  // Output thrown away writes nothing.
  static constexpr std::array<std::string_view, 7> to_file = {">", ">>", ">|", "&>", "&>>", ">&", "<>"};
  if (dest && dest->known && dest->text == "/dev/null" && contains(to_file, op)) return true;
  ctx.writes = true;  // >, >>, >|, &>, &>>, >&file, <> and anything else
  std::vector<ShellWord> list;
  if (ctx.outputs >= 0) list = outputs_[static_cast<size_t>(ctx.outputs)];
  list.push_back(dest && contains(to_file, op) ? *dest : ShellWord{op, false, false});
  outputs_.push_back(std::move(list));
  ctx.outputs = static_cast<int>(outputs_.size() - 1);
  return true;
}

void Splitter::finish(CommandSegment& seg, const Ctx& ctx) {
  seg.redirected = seg.redirected || ctx.redirected;
  seg.writes = seg.writes || ctx.writes;
  seg.stdin_fed = seg.stdin_fed || ctx.stdin_fed;
  if (ctx.inputs >= 0) {
    const auto& list = inputs_[static_cast<size_t>(ctx.inputs)];
    seg.inputs.insert(seg.inputs.end(), list.begin(), list.end());
  }
  if (ctx.outputs >= 0) {
    const auto& list = outputs_[static_cast<size_t>(ctx.outputs)];
    seg.outputs.insert(seg.outputs.end(), list.begin(), list.end());
  }
  seg.pipeline = ctx.pipeline;
  seg.stage = ctx.stage;
  seg.parent = ctx.parent;
  seg.in_word = ctx.in_word;
}

void Splitter::push_statement(TSNode node, const Ctx& ctx) {
  CommandSegment seg;
  seg.statement = true;
  seg.text = std::string(utf8::trim(node_view(node, src_)));
  if (!utf8::is_valid(seg.text)) seg.text.clear();
  // Names of the variables it sets.
  auto add_name = [&](TSNode n) {
    std::string name(node_view(n, src_));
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
      } else if (kind_is(k, "declaration_command") && (kind_flags(c) & kfWord)) {
        seg.hidden = true;  // a name only known at run time
      }
    }
  }
  seg.assignments = !seg.assigned.empty();
  finish(seg, ctx);
  out_.push_back(std::move(seg));
}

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
      seg.assigned.emplace_back(ts_node_is_null(name) ? "" : std::string(node_view(name, src_)));
    } else if (k & kfCommandName) {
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
  if (failed_) return;
  NestedCommands nested = nested_commands(out_[index]);
  if (nested.hidden) out_[index].hidden = true;
  if (nested.statement) out_[index].statement = true;
  for (auto& n : nested.commands) {
    const CommandSegment& outer = out_[index];
    if (n.kind == Nested::run_script) {
      auto inner = split_bash_command(n.script, depth_ + 1);
      if (!inner) {
        failed_ = true;
        return;
      }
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
        s.stdin_fed = s.stdin_fed || copy_outer.stdin_fed;
        s.changes_dir = s.changes_dir || copy_outer.changes_dir;
        out_.push_back(std::move(s));
      }
      pipelines_ += max_pipeline + 1;
      continue;
    }
    CommandSegment seg;
    seg.words = std::move(n.words);
    seg.assigned = outer.assigned;
    for (auto& a : n.assigned) seg.assigned.push_back(std::move(a));
    seg.redirected = outer.redirected;
    seg.writes = outer.writes;
    seg.inputs = outer.inputs;
    seg.outputs = outer.outputs;
    seg.stdin_fed = outer.stdin_fed;
    seg.changes_dir = outer.changes_dir || n.changes_dir;
    seg.pipeline = outer.pipeline;
    seg.stage = outer.stage;
    seg.nested = true;
    seg.parent = static_cast<int>(index);
    classify(seg);
    out_.push_back(std::move(seg));
    if (chain >= kMaxWrapperChain) {
      out_.back().hidden = true;
      continue;
    }
    expand(out_.size() - 1, chain + 1);
    if (failed_) return;
  }
}

bool statement_position(uint32_t parent, const char* field, uint32_t kind) {
  if (parent & kfRedirectedStatement) return field && std::strcmp(field, "body") == 0;
  // The grammar hangs what follows a here-document's start on the line
  // ("<<EOF && ls", "<<EOF | sh") under the redirection.
  if (parent & kfHeredocRedirect) return !(kind & (kfHeredocPart | kfRedirect));
  if (parent & kfCaseItem) return !field || std::strcmp(field, "value") != 0;
  if (parent & kfBodyParent) return field && std::strcmp(field, "body") == 0;
  return (parent & kfStatementParent) != 0;
}

// At the command that a statement's redirections were kept for: applies
// them.
void Splitter::apply_pending_redirects(TSNode node, Ctx& ctx) {
  if (!ctx.has_pending || !ts_node_eq(node, ctx.pending_target)) return;
  ctx.has_pending = false;
  for (uint32_t i = 0; i < ts_node_named_child_count(ctx.pending_statement); ++i) {
    TSNode c = ts_node_named_child(ctx.pending_statement, i);
    if ((kind_flags(c) & kfRedirect) && !apply_redirect(c, ctx)) failed_ = true;
  }
}

// An expansion that assigns a variable ("$((X=1))", "${X:=1}"): the
// commands after it run with that value, whatever the text shows; it counts
// as a statement of its own.
void Splitter::push_assigning_expansion(TSNode node, const Ctx& ctx) {
  std::vector<std::string> names;
  if (!expansion_assigns(node, src_, names)) return;
  CommandSegment seg;
  seg.statement = true;
  seg.text = std::string(utf8::trim(node_view(node, src_)));
  if (!utf8::is_valid(seg.text)) seg.text.clear();
  seg.hidden = names.empty();
  for (auto& n : names) {
    if (!is_name(n) || runs_code_variable(n)) seg.hidden = true;
    seg.assigned.push_back(std::move(n));
  }
  seg.assignments = true;
  finish(seg, ctx);
  out_.push_back(std::move(seg));
}

// A simple command: its segment. What is walked beneath it are the words,
// for substitutions only; their redirections already counted for the
// command.
Ctx Splitter::visit_command(TSNode node, Ctx ctx) {
  Ctx own = ctx;
  push_command(node, own);
  ctx.redirected = own.redirected;
  ctx.parent = static_cast<int>(out_.size()) - 1;
  ctx.in_word = true;
  return ctx;
}

// The last command of the and-or lists under a redirected statement, or a
// null node when the statement holds no list. The grammar hangs
// "a && b > f" as a list under the redirection; sh redirects the last
// command of the list only.
TSNode last_command_of_list(TSNode statement) {
  TSNode target{};
  for (uint32_t i = 0; i < ts_node_named_child_count(statement); ++i) {
    TSNode c = ts_node_named_child(statement, i);
    if (!(kind_flags(c) & (kfRedirect | kfComment)) && kind_is(ts_node_type(c), "list")) target = c;
  }
  while (!ts_node_is_null(target) && kind_is(ts_node_type(target), "list")) {
    TSNode last{};
    for (uint32_t i = 0; i < ts_node_named_child_count(target); ++i) {
      TSNode c = ts_node_named_child(target, i);
      if (!(kind_flags(c) & kfComment)) last = c;
    }
    if (ts_node_is_null(last)) return last;
    target = last;
  }
  return target;
}

// A statement with redirections: they count for its body, or for the last
// command of a list when the body is one; without a body it is a statement
// of its own.
void Splitter::visit_redirected_statement(TSNode node, Ctx& ctx) {
  TSNode target = last_command_of_list(node);
  bool to_last = !ts_node_is_null(target);
  if (to_last) {
    ctx.has_pending = true;
    ctx.pending_statement = node;
    ctx.pending_target = target;
  }
  bool body = false;
  for (uint32_t i = 0; i < ts_node_named_child_count(node); ++i) {
    TSNode c = ts_node_named_child(node, i);
    uint32_t ck = kind_flags(c);
    if (ck & kfRedirect) {
      if (!to_last && !apply_redirect(c, ctx)) failed_ = true;
    } else if (!(ck & kfComment)) {
      body = true;
    }
  }
  if (!body) {
    push_statement(node, ctx);  // a redirection without a command
    ctx.parent = static_cast<int>(out_.size()) - 1;
  }
}

// Visits one node on the way down: the segments it makes, and the context
// handed to its children.
Ctx Splitter::visit(TSNode node, const char* field, Frame& parent) {
  Ctx ctx = parent.ctx;
  if (!ts_node_is_named(node)) return ctx;
  apply_pending_redirects(node, ctx);
  uint32_t k = kind_flags(node);
  if ((k & (kfArithmetic | kfExpansion)) && node_view(node, src_).substr(0, 1) == "$")
    push_assigning_expansion(node, ctx);
  bool stmt = statement_position(parent.flags, field, k);
  if ((parent.flags & kfPipeline) && !(k & kfComment)) {
    ctx.pipeline = parent.pipeline;
    ctx.stage = parent.named_seen++;
    ctx.stdin_fed = ctx.stdin_fed || ctx.stage > 0;
  }
  if (k & kfCommand) return visit_command(node, ctx);
  if (k & kfSubstitution) {
    // A command of its own: nothing of the enclosing redirections or
    // pipeline reaches it.
    ctx.writes = false;
    ctx.stdin_fed = false;
    ctx.inputs = -1;
    ctx.outputs = -1;
    ctx.pipeline = -1;
    ctx.stage = 0;
    return ctx;
  }
  if (!stmt || (k & kfComment)) return ctx;
  if (k & kfRedirectedStatement) {
    visit_redirected_statement(node, ctx);
    return ctx;
  }
  if (k & kfStructural) return ctx;
  push_statement(node, ctx);
  ctx.parent = static_cast<int>(out_.size()) - 1;
  return ctx;
}

bool Splitter::walk(TSNode root, bool redirected) {
  // Walked with a cursor and an explicit stack of frames, so that deeply
  // nested input cannot exhaust the call stack.
  std::vector<Frame> frames;
  Frame root_parent;
  root_parent.ctx.redirected = redirected;
  root_parent.flags = kfStatementParent;
  Frame top;
  top.ctx = visit(root, nullptr, root_parent);
  top.flags = kind_flags(root);
  if (top.flags & kfPipeline) top.pipeline = pipelines_++;
  frames.push_back(top);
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
    if (!ts_tree_cursor_goto_first_child(&cursor)) {
      frames.pop_back();  // the node left, then each one climbed out of
      if (!skip_subtree(cursor, [&] { frames.pop_back(); })) break;
    }
    enter();
    if (failed_) break;
  }
  ts_tree_cursor_delete(&cursor);
  return failed_;
}

// Walks the tree under `node` and appends the segments found. Returns true
// when the split failed.
bool collect_command_segments(TSNode node, std::string_view source, bool redirected,
                              unsigned depth, std::vector<CommandSegment>& out) {
  Splitter s(source, depth, out);
  return s.walk(node, redirected);
}

}  // namespace

void override_parse_time_limit(std::optional<uint64_t> micros) { parse_timeout_override = micros; }

std::string_view segment_program(const CommandSegment& seg) {
  if (seg.words.empty() || !seg.words[0].known) return {};
  return base_name(seg.words[0].text);
}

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
    if (!ts_parser_set_language(parser, lang)) {
      ts_parser_delete(parser);
      parser = nullptr;
      return std::nullopt;
    }
  }
  ts_parser_reset(parser);
  ts_parser_set_timeout_micros(parser,
                               text.size() > kTimedParseBytes ? parse_timeout_override.value_or(kParseTimeoutMicros) : 0);
  Parsed p;
  p.tree = ts_parser_parse_string(parser, nullptr, text.data(), static_cast<uint32_t>(text.size()));
  if (!p.tree) return std::nullopt;
  TSNode root = ts_tree_root_node(p.tree);
  if (ts_node_has_error(root)) return std::nullopt;
  if (!tree_matches_sh(root, text)) return std::nullopt;
  std::vector<CommandSegment> out;
  if (collect_command_segments(root, text, false, depth, out)) return std::nullopt;
  return out;
}

}  // namespace kiv::sh
