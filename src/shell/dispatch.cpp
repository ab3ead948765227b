/*
 * Turns one typed shell line into a command and its argument, and builds the hint shown for an
 * unrecognised slash command. classify_line trims the line and tests it against each command in a
 * fixed sequence, so an earlier test wins. A leftover line starting with "/" is unknown, and
 * anything else is a task. For an unknown line, unknown_command_hint takes the first word and
 * suggest_slash_command compares it with kKnownSlashCommands by edit_distance over code points.
 * The nearest command that is close enough is offered.
 */
#include "shell/dispatch.h"

#include <algorithm>
#include <array>
#include <vector>

#include "base/utf8.h"
#include "shell/helpers.h"
#include "term/output.h"

namespace kiv::shell {

using term::visible_text;

namespace {

// The suggestion candidates. Array order breaks ties between equally distant commands, because
// only a strictly smaller distance replaces the current best.
constexpr std::array<std::string_view, 24> kKnownSlashCommands = {
    "/help",    "/plan",   "/model",       "/mode",  "/voice",  "/commit", "/run",         "/diff",
    "/undo",    "/copy",   "/export",      "/memory", "/context", "/status", "/permissions", "/perms",
    "/todos",   "/checkpoints", "/mcp",    "/compact", "/skills", "/clear",  "/quit",        "/exit"};

// The line after every leading repetition of `word`, trimmed.
std::string prefix_argument(std::string_view line, std::string_view word) {
  while (line.starts_with(word)) line.remove_prefix(word.size());
  // For example "/diff/diff  src" yields "src"; callers have already checked that the line starts
  // with word.
  return std::string(utf8::trim(line));
}

// The line after one `word`, trimmed.
std::string strip_argument(std::string_view line, std::string_view word) {
  // The caller guarantees the line starts with word. Only one copy is removed, so "/memory/memory
  // x" keeps "/memory x".
  line.remove_prefix(word.size());
  return std::string(utf8::trim(line));
}

std::vector<char32_t> code_points(std::string_view text) {
  std::vector<char32_t> out;
  size_t pos = 0;
  while (pos < text.size()) out.push_back(utf8::decode(text, pos));
  return out;
}

}  // namespace

const std::string_view kShellHelpLine =
    "/v 语音 · /plan <任务> 计划 · /model <名称> 切模型 · /mode <模式> 切权限模式 · !<命令> 跑命令 · "
    "/commit [信息] 提交 · /diff 查看改动 · /undo 撤销 · /copy 复制回复 · /export 导出会话 · /memory 项目记忆 · "
    "/context 上下文 · /permissions 权限 · /todos 待办 · /checkpoints 检查点 · /mcp [add|remove|import] · "
    "/compact 压缩 · /skills 技能 · /clear 清空 · /quit 退出\n";

ClassifiedLine classify_line(std::string_view raw) {
  using C = ShellCommand;
  std::string_view line = utf8::trim(raw);
  if (line.empty()) return {C::blank, ""};
  auto exact = [&](std::initializer_list<std::string_view> words) {
    for (std::string_view w : words)
      if (line == w) return true;
    return false;
  };
  if (exact({"/quit", "/exit"})) return {C::quit, ""};
  if (exact({"/undo"})) return {C::undo, ""};
  if (exact({"/copy", "/复制"})) return {C::copy, ""};
  if (exact({"/context", "/status"})) return {C::context, ""};
  if (exact({"/clear"})) return {C::clear, ""};
  if (exact({"/todos"})) return {C::todos, ""};
  if (exact({"/checkpoints"})) return {C::checkpoints, ""};
  if (line.starts_with("/diff")) return {C::diff, prefix_argument(line, "/diff")};
  if (line.starts_with("/mcp")) return {C::mcp, prefix_argument(line, "/mcp")};
  if (exact({"/permissions", "/perms"})) return {C::permissions, ""};
  if (line.starts_with("/export")) return {C::export_, prefix_argument(line, "/export")};
  if (line.starts_with("/memory")) return {C::memory, strip_argument(line, "/memory")};
  if (line.starts_with("/记忆")) return {C::memory, strip_argument(line, "/记忆")};
  if (exact({"/skills"})) return {C::skills, ""};
  if (line.starts_with("/compact")) return {C::compact, prefix_argument(line, "/compact")};
  if (exact({"/help"})) return {C::help, ""};
  if (line.starts_with("/plan")) return {C::plan, prefix_argument(line, "/plan")};
  if (exact({"/voice", "/v"})) return {C::voice, ""};
  // "/model" is tested before "/mode", and "/mode" needs an exact match or a following space, so
  // "/model x" never lands on mode. Only the second white-space word is kept: "/model a b" gives
  // "a".
  if (line.starts_with("/model")) {
    std::vector<std::string_view> words = utf8::split_white_space(line);
    return {C::model, words.size() >= 2 ? std::string(words[1]) : std::string()};
  }
  if (line == "/mode" || line.starts_with("/mode ")) return {C::mode, prefix_argument(line, "/mode")};
  // "!  ls" gives the shell argument "ls".
  if (std::optional<std::string> rest = strip_shell_escape(line)) return {C::shell, std::string(utf8::trim(*rest))};
  if (line == "/run" || line.starts_with("/run ")) return {C::shell, prefix_argument(line, "/run")};
  if (line.starts_with("/commit")) return {C::commit, prefix_argument(line, "/commit")};
  // Must stay after every slash-command test above: any "/" line that reaches here is unknown and
  // keeps the whole trimmed line for the hint.
  if (line.starts_with("/")) return {C::unknown, std::string(line)};
  return {C::task, std::string(line)};
}

// Two-row dynamic programming. prev holds the distances from the first i code points of a to each
// prefix of b, cur builds the next row, and the two are swapped after each row. "/hlep" against
// "/help" costs 2 (two substitutions), since swapping neighbours is not a single step.
size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<char32_t> ca = code_points(a);
  std::vector<char32_t> cb = code_points(b);
  std::vector<size_t> prev(cb.size() + 1);
  std::vector<size_t> cur(cb.size() + 1);
  for (size_t j = 0; j <= cb.size(); ++j) prev[j] = j;
  for (size_t i = 0; i < ca.size(); ++i) {
    cur[0] = i + 1;
    for (size_t j = 0; j < cb.size(); ++j) {
      size_t substitute = prev[j] + (ca[i] == cb[j] ? 0 : 1);
      cur[j + 1] = std::min({cur[j] + 1, prev[j + 1] + 1, substitute});
    }
    std::swap(prev, cur);
  }
  return prev[cb.size()];
}

std::optional<std::string_view> suggest_slash_command(std::string_view input) {
  std::vector<std::string_view> words = utf8::split_white_space(input);
  std::string_view w = words.empty() ? input : words.front();
  // A single-character word such as "/" gets no suggestion.
  if (code_points(w).size() < 2) return std::nullopt;
  std::optional<std::string_view> best;
  size_t best_distance = 0;
  for (std::string_view c : kKnownSlashCommands) {
    size_t d = edit_distance(w, c);
    // A command qualifies when it is under three edits away or when either string is a prefix of
    // the other. So "/check" qualifies for "/checkpoints" although it is six edits away.
    if (!(d < 3 || c.starts_with(w) || w.starts_with(c))) continue;
    if (!best || d < best_distance) {
      best = c;
      best_distance = d;
    }
  }
  return best;
}

std::string unknown_command_hint(std::string_view line) {
  std::vector<std::string_view> words = utf8::split_white_space(line);
  std::string_view w = words.empty() ? line : words.front();
  if (std::optional<std::string_view> s = suggest_slash_command(w)) {
    return "未知命令「" + visible_text(w) + "」。你是不是想输入 " + std::string(*s) + "?输入 /help 查看全部命令。\n";
  }
  return "未知命令「" + visible_text(w) + "」。输入 /help 查看全部命令。\n";
}

}  // namespace kiv::shell
