/*
 * Runs the commit flow. A gated `git status --porcelain` first decides whether there is anything
 * to commit. The message is then either the user's own or one the model writes from the status
 * list and a cut diff. Last, a gated `git add -A && git commit -m` runs with that message quoted
 * for sh. Every git command goes through run_gated_command, so each can come back denied or
 * cancelled. The model's reply passes clean_commit_message before it is shown and used.
 */
#include "commands/commit_cmd.h"

#include <cstdio>
#include <vector>

#include "agent/gated.h"
#include "base/error.h"
#include "base/json.h"
#include "base/escape.h"
#include "base/utf8.h"
#include "gateway/gateway.h"
#include "term/output.h"
#include "tools/shell.h"

namespace kiv {

using term::put_text;
using term::put_answer;
using term::visible_text;

namespace {

constexpr std::string_view kSystemPrompt =
    "你是提交信息生成器。只输出一句简洁的中文提交信息(祈使句、50 字以内),概括这次改动做了什么。"
    "不要输出引号、反引号、代码块或任何解释。";

void out(std::string_view text) { put_text(stdout, text); }

// The output of a command that ran, with the text that stands for "no
// output" read as empty: a clean tree or an empty diff.
std::string command_output(const GatedCommandOutcome& outcome) {
  // Denied and cancelled commands count as no output, as does the marker text. So a denied diff
  // leaves the description with the porcelain list alone.
  if (outcome.kind != GatedCommandOutcome::Kind::ran || outcome.text == kNoOutputText) return {};
  return utf8::lossy(outcome.text);
}

// The marks stripped from both ends of a message are the ASCII double quote, single quote and
// backtick, and the corner brackets U+300C and U+300D.
bool is_quote_mark(char32_t c) {
  return c == U'"' || c == U'\'' || c == U'`' || c == U'\u300C' || c == U'\u300D';
}

// Asks the model; nothing when the request failed.
std::optional<std::string> ask_for_message(const Agent& agent, const std::string& description) {
  std::vector<ChatMessage> messages = {
      ChatMessage::system(std::string(kSystemPrompt)),
      ChatMessage::user("为下面这次改动写一句简洁的中文提交信息:\n\n" + description)};
  try {
    // The reply is taken whole. The chunk callback drops each streamed piece, so nothing reaches
    // the terminal while the model writes.
    ChatCompletion reply = chat_stream(agent.gateway, agent.model, messages, std::nullopt, std::nullopt,
                                       [](std::string_view) {});
    return std::move(reply.text);
  } catch (const Error&) {
    return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::string first_line(std::string_view text) {
  size_t end = text.find('\n');
  if (end == std::string_view::npos) return std::string(text);
  std::string_view line = text.substr(0, end);
  // A CRLF ending loses its carriage return. Text with no line feed is returned whole, so "fix\r"
  // stays as it is.
  if (line.ends_with('\r')) line.remove_suffix(1);
  return std::string(line);
}

std::string clean_commit_message(std::string_view reply) {
  // The model's controls never reach the history: a carriage return ends a
  // line like a line feed, every other control is dropped.
  std::string line = first_line(utf8::trim(drop_control_chars(reply)));
  std::string_view s = utf8::trim(line);
  // Leading marks are removed one code point at a time, so a reply wrapped in several marks loses
  // all of them, not just the first.
  for (;;) {
    if (s.empty()) break;
    size_t pos = 0;
    if (!is_quote_mark(utf8::decode(s, pos))) break;
    s.remove_prefix(pos);
  }
  for (;;) {
    if (s.empty()) break;
    size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    size_t pos = start;
    if (!is_quote_mark(utf8::decode(s, pos))) break;
    s = s.substr(0, start);
  }
  // The cap counts code points, not bytes: at most kMaxCommitMessageChars (100). The result is
  // trimmed again because the cut may end on a space.
  return std::string(utf8::trim(utf8::take_chars(s, kMaxCommitMessageChars)));
}

// Each single quote becomes '\'' (close, escaped quote, reopen), so it's turns into 'it'\''s'.
// Everything else, $ and backslashes included, stays literal inside sh single quotes.
std::string shell_single_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += "'";
  return out;
}

void run_commit(const std::optional<std::string>& message, Agent& agent, AgentOutput& output,
                bool in_repository) {
  using Kind = GatedCommandOutcome::Kind;
  if (!in_repository) {
    out("(当前目录不是 git 仓库,无法提交)\n");
    return;
  }
  // Status runs first, so with nothing to commit the flow stops before any diff is read or the
  // model is asked.
  GatedCommandOutcome status = run_gated_command(agent, "git status --porcelain", output);
  if (status.kind == Kind::denied) {
    out("(git status 被拒:" + visible_text(status.text) + ")\n");
    return;
  }
  if (status.kind == Kind::cancelled) {
    out("(已取消)\n");
    return;
  }
  std::string status_text = command_output(status);
  if (utf8::trim(status_text).empty()) {
    out("(工作区干净,没有可提交的改动)\n");
    return;
  }

  std::string text;
  if (message) {
    text = *message;
  } else {
    // Runs only when no message was given. The diff against HEAD is cut to kCommitDiffChars (4000)
    // characters; an empty diff, as with only untracked files, sends the porcelain list alone.
    GatedCommandOutcome diff = run_gated_command(agent, "git diff HEAD", output);
    std::string diff_text = command_output(diff);
    std::string cut(utf8::take_chars(diff_text, kCommitDiffChars));
    std::string description =
        utf8::trim(cut).empty()
            ? "变更文件清单(porcelain):\n" + status_text
            : "变更文件清单:\n" + status_text + "\n\ndiff(可能已截断):\n" + cut;
    std::optional<std::string> reply = ask_for_message(agent, description);
    text = reply ? clean_commit_message(*reply) : std::string();
    if (text.empty()) {
      out("(未能生成提交信息;可用 /commit <你的信息> 手动指定)\n");
      return;
    }
    out("\x1b[2m建议提交信息:\x1b[0m ");
    put_answer(stdout, text);
    out("\n");
  }

  // Only the first line is committed, so a multi-line user message keeps just its first line. The
  // quoting keeps it a single argument to git.
  std::string command = "git add -A && git commit -m " + shell_single_quote(first_line(text));
  GatedCommandOutcome commit = run_gated_command(agent, command, output);
  switch (commit.kind) {
    case Kind::ran:
      put_answer(stdout, commit.text);
      // Git's output is shown as it came, and the line is ended only when the output did not end
      // with a line feed.
      if (commit.text.empty() || commit.text.back() != '\n') out("\n");
      break;
    case Kind::denied:
      out("(提交被权限策略拒绝:" + visible_text(commit.text) + ")\n");
      break;
    case Kind::cancelled:
      out("(已取消:未提交)\n");
      break;
  }
}

}  // namespace kiv
