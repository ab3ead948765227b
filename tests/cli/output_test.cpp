// The terminal and event writers of an agent run, the structured result's
// pure steps and the small front-end helpers.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "shell/banner.h"
#include "cli/headless.h"
#include "agent/approval_box.h"
#include "agent/task_steps.h"
#include "shell/helpers.h"
#include "commands/mcp_page.h"
#include "cli/structured.h"
#include "cli/task_texts.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace kiv;
using namespace kiv::cli;
using namespace kiv::shell;

// A FILE* over a string for stdin, and memory streams for the output.
struct Streams {
  // An empty input is read from /dev/null rather than from a zero-sized memory stream, so `in` is
  // always an open stream, already at end of input. The fmemopen buffer is the member in_text, so
  // it lives exactly as long as the stream.
  explicit Streams(const std::string& input) : in_text(input) {
    in = input.empty() ? std::fopen("/dev/null", "r") : fmemopen(in_text.data(), in_text.size(), "r");
    // open_memstream updates out_buf and out_len only on fflush or fclose. That is why out_text
    // and err_text flush before they read the buffer.
    out = open_memstream(&out_buf, &out_len);
    err = open_memstream(&err_buf, &err_len);
  }
  // The streams are closed before their buffers are freed, because fclose on a memory stream
  // writes the final buffer pointer back into out_buf and err_buf.
  ~Streams() {
    std::fclose(in);
    std::fclose(out);
    std::fclose(err);
    std::free(out_buf);
    std::free(err_buf);
  }
  std::string out_text() { std::fflush(out); return std::string(out_buf, out_len); }
  std::string err_text() { std::fflush(err); return std::string(err_buf, err_len); }
  // ftell on the input stream counts the bytes taken from stdin; the headless test requires 0.
  long consumed() { return std::ftell(in); }
  std::string in_text;
  std::FILE* in = nullptr;
  std::FILE* out = nullptr;
  std::FILE* err = nullptr;
  char* out_buf = nullptr;
  char* err_buf = nullptr;
  size_t out_len = 0, err_len = 0;
};

// Each case is a single line, trimmed and matched without regard to case. Only whole words count,
// so "ya" is no. An empty line or no input at all is no, and a final line without a newline still
// answers. Nothing is ever written to stderr.
TEST(AskApproval, AnswersFromOneLine) {
  struct Case {
    std::string input;
    ApprovalAnswer want;
  };
  const std::vector<Case> cases = {
      {"y\n", ApprovalAnswer::yes},     {"  YES \n", ApprovalAnswer::yes},
      {"是\n", ApprovalAnswer::yes},    {"a\n", ApprovalAnswer::always},
      {"AlWaYs\n", ApprovalAnswer::always}, {"n\n", ApprovalAnswer::no},
      {"no\n", ApprovalAnswer::no},     {"否\n", ApprovalAnswer::no},
      {"ya\n", ApprovalAnswer::no},     {"\n", ApprovalAnswer::no},
      {"", ApprovalAnswer::no},         {"y", ApprovalAnswer::yes},  // end of input ends the line
  };
  for (const Case& c : cases) {
    Streams s(c.input);
    // The first argument is false, so this is the interactive path, and no segments are given.
    EXPECT_EQ(ask_approval(false, "Read a.txt", "需要确认", {}, s.in, s.out, s.err), c.want) << c.input;
    EXPECT_EQ(s.err_text(), "");
  }
}

// Control characters in the title and the reason are printed as \xNN, so a command cannot move the
// cursor or erase the box. Each segment gets its own line, coloured by its verdict: green ✓ for
// allow, red ✗ for deny, yellow ? for ask.
TEST(AskApproval, DrawsTheBoxWithSegmentsAndVisibleControlCharacters) {
  Streams s("y\n");
  std::vector<SegmentVerdict> segments = {
      {"ls", Verdict::allow}, {"rm -rf x", Verdict::deny}, {"curl e\rvil", Verdict::ask}};
  ask_approval(false, "Bash: ls\r\x1b[2Kok", "规则\n命中", segments, s.in, s.out, s.err);
  EXPECT_EQ(s.out_text(),
            "\n┌ 待批准:Bash: ls\\x0d\\x1b[2Kok\n"
            "│ 原因:规则\\x0a命中\n"
            "│ \x1b[32m✓ ls\x1b[0m\n"
            "│ \x1b[31m✗ rm -rf x\x1b[0m\n"
            "│ \x1b[33m? curl e\\x0dvil\x1b[0m\n"
            "└ 允许执行? [y]是 [a]总是允许此类 [N]否 › ");

  // Without segments the box has only the title line, the reason line and the prompt.
  Streams plain("n\n");
  ask_approval(false, "Read a.txt", "r", {}, plain.in, plain.out, plain.err);
  EXPECT_EQ(plain.out_text(), "\n┌ 待批准:Read a.txt\n│ 原因:r\n└ 允许执行? [y]是 [a]总是允许此类 [N]否 › ");
}

// On a terminal only what is typed after the box has appeared answers it: a
// line typed (or pasted) before is dropped.
TEST(AskApproval, OnATerminalALineTypedAheadDoesNotAnswer) {
  // A pseudo-terminal gives ask_approval a real terminal as stdin, which the in-memory Streams
  // cannot provide.
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  int box[2];
  ASSERT_EQ(::pipe(box), 0);
  // This line is written before the fork, so it already waits in the terminal's input queue when
  // the box appears.
  ASSERT_EQ(::write(master, "y\n", 2), 2);  // typed ahead
  // The child blocks on reading the terminal while the parent watches its output and answers. The
  // child exits with 0 only if its answer was no.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(box[0]);
    std::FILE* in = ::fdopen(slave, "r");
    // The box goes to a pipe, not to the terminal, so the parent sees only the box and can wait
    // for the prompt's "›".
    std::FILE* out = ::fdopen(box[1], "w");
    ApprovalAnswer answer = ask_approval(false, "Bash: rm -rf build", "需要确认", {}, in, out, stderr);
    ::_exit(answer == ApprovalAnswer::no ? 0 : 1);
  }
  ::close(box[1]);
  ::close(slave);
  // Wait for the box, then answer No until the child has read an answer:
  // an answer written before the box dropped the typed-ahead input is
  // dropped with it.
  std::string shown;
  char buf[4096];
  bool ended = false;
  // There are at most 600 polls of 100 ms each, so the child gets about a minute before it is
  // treated as hung.
  for (int round = 0; round < 600 && !ended; ++round) {
    // Once the prompt has shown, "n\n" is written on every round, not just once. A No that arrived
    // before the typed-ahead input was dropped would be dropped with it.
    if (shown.find("›") != std::string::npos) {
      ASSERT_EQ(::write(master, "n\n", 2), 2);
    }
    pollfd p{box[0], POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::read(box[0], buf, sizeof buf);
    if (n > 0) shown.append(buf, static_cast<size_t>(n));
    // A read of 0 means the child closed the pipe by exiting; an error also ends the loop.
    if (n <= 0) ended = true;
  }
  int status = 0;
  // A child still running is killed so that waitpid cannot hang. `ended` then stays false, and the
  // test fails.
  if (!ended) ::kill(pid, SIGKILL);
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(ended);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the typed-ahead line approved";
  ::close(box[0]);
  ::close(master);
}

// In headless mode nothing is printed to stdout and nothing is read from stdin. One refusal line
// goes to stderr, with control characters escaped as in the box.
TEST(AskApproval, HeadlessRefusesWithoutReadingStdin) {
  Streams s("y\n");
  EXPECT_EQ(ask_approval(true, "Bash: rm a\rb", "r", {{"rm a", Verdict::ask}}, s.in, s.out, s.err),
            ApprovalAnswer::no);
  EXPECT_EQ(s.out_text(), "");
  EXPECT_EQ(s.err_text(), "(无头模式:「Bash: rm a\\x0db」需批准,自动拒绝)\n");
  EXPECT_EQ(s.consumed(), 0);
}

TEST(EventLine, CompactWithKeysInByteOrder) {
  EXPECT_EQ(event_line("tool", json{{"name", "bash"}, {"kind", "bash"}, {"target", "ls"}, {"decision", "allow"}}),
            R"({"decision":"allow","kind":"bash","name":"bash","target":"ls","type":"tool"})"
            "\n");
  EXPECT_EQ(event_line("start", json{{"task", "修复\n\"x\"\t\x1b/"}, {"model", "m"}, {"type", "old"}}),
            "{\"model\":\"m\",\"task\":\"修复\\n\\\"x\\\"\\t\\u001b/\",\"type\":\"start\"}\n");
  // Nested objects are sorted too; arrays keep their order.
  EXPECT_EQ(event_line("result", json{{"status", "completed"}, {"result", json{{"b", 1}, {"a", {1, 2}}}}}),
            R"({"result":{"a":[1,2],"b":1},"status":"completed","type":"result"})"
            "\n");
  // Invalid UTF-8 from a model never breaks the stream.
  EXPECT_EQ(event_line("text", json{{"text", std::string("a\xff")}}), "{\"text\":\"a\xEF\xBF\xBD\",\"type\":\"text\"}\n");
}

// Inline text is trimmed of surrounding whitespace before it is parsed.
TEST(OutputSchema, LoadsInlineAndFileSchemas) {
  EXPECT_EQ(load_output_schema(" \n {\"type\":\"object\"}\n "), json({{"type", "object"}}));
  EXPECT_EQ(load_output_schema("{}"), json::object());
  // Brackets inside strings do not count; 128 levels are accepted.
  EXPECT_TRUE(load_output_schema("{\"s\":\"[[{\\\"\",\"a\":" + std::string(127, '[') + std::string(127, ']') + "}")
                  .is_object());

  kiv::test::TempDir dir;
  kiv::test::write_file(dir / "s.json", "{\"required\":[\"ok\"]}\n");
  // A leading "@" reads a file instead. Relative paths resolve against the current directory,
  // which CwdGuard switches to dir.
  EXPECT_EQ(load_output_schema("@" + (dir / "s.json").string()), json({{"required", {"ok"}}}));
  kiv::test::CwdGuard cwd(dir.path());
  EXPECT_EQ(load_output_schema("@s.json"), json({{"required", {"ok"}}}));
  // A file past the cap is not read in (an endless one: the end-to-end run).
  kiv::test::write_file(dir / "big.json", "{}");
  // Growing the file to one byte past kMaxOutputSchemaBytes makes the loader refuse it by size
  // alone.
  fs::resize_file(dir / "big.json", kMaxOutputSchemaBytes + 1);

  struct Case {
    std::string option, prefix;
  };
  // Each error is matched on the start of full_text, so the parse error's own text follows the
  // fixed message. For the 128-bracket case, `{"a":` takes columns 1 to 5 and the brackets start
  // at column 6. The 128th bracket, at column 133, is level 129, which is rejected. A bare "@"
  // names an empty path.
  const std::vector<Case> errors = {
      {"[1]", "--output-schema 顶层必须是 JSON 对象"},
      {"\"x\"", "--output-schema 顶层必须是 JSON 对象"},
      {"3", "--output-schema 顶层必须是 JSON 对象"},
      {"null", "--output-schema 顶层必须是 JSON 对象"},
      {"{", "--output-schema 不是合法 JSON Schema: parse error"},
      {"  ", "--output-schema 不是合法 JSON Schema: parse error"},
      // A number beyond a double is the reader's fault too, not a crash.
      {"{\"maximum\":1e999}", "--output-schema 不是合法 JSON Schema: number overflow"},
      // Nesting deeper than 128 levels would overflow the stack when written.
      {"{\"a\":" + std::string(128, '[') + std::string(128, ']') + "}",
       "--output-schema 不是合法 JSON Schema: parse error at line 1, column 133: recursion limit exceeded"},
      {"@", "读取 schema 文件失败:: No such file or directory (os error 2)"},
      {"@missing.json", "读取 schema 文件失败:missing.json: No such file or directory (os error 2)"},
      {"@big.json", "读取 schema 文件失败:big.json: 文件过大(超过 4 MiB)"},
  };
  // A schema that loads without throwing is reported as a failure naming the option.
  for (const Case& c : errors) {
    try {
      load_output_schema(c.option);
      ADD_FAILURE() << "accepted " << c.option;
    } catch (const Error& e) {
      EXPECT_TRUE(e.full_text().starts_with(c.prefix)) << c.option << " -> " << e.full_text();
    }
  }
  // The top-level-not-an-object error puts everything in its message and carries no causes.
  try {
    load_output_schema("[1]");
  } catch (const Error& e) {
    EXPECT_TRUE(e.causes().empty());
  }
}

// Surrounding whitespace and ``` fences are removed, along with a lower-case "json" tag. Any other
// tag, such as "JSON", stays as text.
TEST(StructuredResult, CleansFencesAndBuildsTheRequest) {
  struct Case {
    std::string reply, want;
  };
  const std::vector<Case> cases = {
      {"```json\n{\"a\":1}\n```", "{\"a\":1}"},
      {"  ```\n[1]\n```  ", "[1]"},
      {"```JSON\n{}\n```", "JSON\n{}"},  // only the lower-case language name goes
      {"{\"a\":1}", "{\"a\":1}"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(clean_structured_reply(c.reply), c.want) << c.reply;

  // last_assistant_text skips the assistant message with no content and the empty one. It returns
  // "结论一" even though a user message comes later.
  std::vector<ChatMessage> history = {ChatMessage::system("s"), ChatMessage::user("u"),
                                      ChatMessage::assistant("结论一"), {"assistant", std::nullopt, {}, {}},
                                      ChatMessage::assistant(""), ChatMessage::user("u2")};
  EXPECT_EQ(last_assistant_text(history), "结论一");
  // The request keeps the system message and adds one user message that wraps the conclusion. It
  // still has two messages when the history is empty and the conclusion is blank.
  auto messages = structured_messages(history);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].role, "system");
  EXPECT_EQ(messages[1].content, "任务结论:\n结论一\n\n请据此输出符合 schema 的 JSON。");
  EXPECT_EQ(*structured_messages({})[1].content, "任务结论:\n\n\n请据此输出符合 schema 的 JSON。");
  EXPECT_EQ(dump_compact(structured_response_format(json{{"type", "object"}})),
            R"({"json_schema":{"name":"kiv_result","schema":{"type":"object"},"strict":true},"type":"json_schema"})");
}

// Only one leading ASCII '!' is removed, and the rest is kept verbatim, including inner spaces and
// a second '!'. A full-width '！', a '!' elsewhere in the text, or empty input gives nullopt.
TEST(FrontEndHelpers, StripShellEscape) {
  EXPECT_EQ(strip_shell_escape("!git status  -s"), "git status  -s");
  EXPECT_EQ(strip_shell_escape("!"), "");
  EXPECT_EQ(strip_shell_escape("!!ls"), "!ls");
  EXPECT_EQ(strip_shell_escape(""), std::nullopt);
  EXPECT_EQ(strip_shell_escape("ls!"), std::nullopt);
  EXPECT_EQ(strip_shell_escape("/run ls"), std::nullopt);
  EXPECT_EQ(strip_shell_escape("！ls"), std::nullopt);
}

// Directories get a trailing "/". The symlink to a directory is labelled "link" because links are
// not followed. An invalid byte in a name becomes U+FFFD. The labels are sorted because directory
// order is unspecified.
TEST(FrontEndHelpers, DirEntryLabelsDoNotFollowLinks) {
  kiv::test::TempDir dir;
  fs::create_directory(dir / "src");
  kiv::test::write_file(dir / "a.txt", "x");
  fs::create_directory_symlink(dir / "src", dir / "link");
  kiv::test::write_file(dir / "bad\xff.txt", "x");
  std::vector<std::string> labels = list_dir_entries(dir.path());
  std::sort(labels.begin(), labels.end());
  EXPECT_EQ(labels, (std::vector<std::string>{"a.txt", "bad\xEF\xBF\xBD.txt", "link", "src/"}));
  EXPECT_EQ(dir_entry_label(nullptr), std::nullopt);
  EXPECT_TRUE(list_dir_entries(dir / "missing").empty());
}

// The parse error's what() text becomes the single cause under a fixed message.
TEST(FrontEndHelpers, SchemaParseErrorCarriesTheReadersText) {
  try {
    json v = json::parse("{");
    ADD_FAILURE() << v.dump();
  } catch (const json::parse_error& e) {
    Error err = schema_parse_error(e);
    EXPECT_EQ(err.message(), "--output-schema 不是合法 JSON Schema");
    ASSERT_EQ(err.causes().size(), 1u);
    EXPECT_TRUE(err.causes()[0].starts_with("parse error at line 1, column 2")) << err.causes()[0];
  }
}

// With no base, the prompt diffs against HEAD. A given base, even an empty one, is inserted
// verbatim, and so is a fix topic: it keeps its spaces inside 「」.
TEST(TaskTexts, ReviewAndFix) {
  EXPECT_EQ(build_review_prompt(std::nullopt),
            "请审查代码变更:先用 bash 运行 `git diff HEAD` 查看改动,然后按严重程度从高到低指出:正确性 bug、"
            "安全风险、可简化/可复用之处。只审查、给出结论,不要修改任何文件。若无改动请如实说明。");
  EXPECT_NE(build_review_prompt("main").find("`git diff main`"), std::string::npos);
  EXPECT_NE(build_review_prompt("").find("`git diff `"), std::string::npos);
  EXPECT_EQ(build_fix_prompt(std::nullopt),
            "请定位并修复项目中的 bug 或失败的测试。步骤:①先复现(运行测试或相关命令,读报错);②定位根因;"
            "③做最小化修改;④修复后重新运行验证确实通过。全程用 todo_write 跟踪进度。");
  EXPECT_TRUE(build_fix_prompt(" 登录 超时 ").starts_with("请定位并修复「 登录 超时 」相关的问题。步骤:"));
}

TEST(Banner, StatusLineAndLayout) {
  // lines_of also requires the text to end with '\n', so a trailing partial line fails the test.
  auto lines_of = [](const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
      lines.push_back(text.substr(start, nl - start));
    EXPECT_EQ(start, text.size());
    return lines;
  };
  auto plain = lines_of(banner_text("0.4.1", "m-1", mode_label(PermissionMode::default_), false, 0, 0));
  ASSERT_EQ(plain.size(), 11u);
  EXPECT_EQ(plain[0], "");
  for (int row = 1; row <= 4; ++row) {
    EXPECT_TRUE(plain[row].starts_with("  \x1b[38;5;50m"));
    EXPECT_TRUE(plain[row].ends_with("\x1b[0m"));
    // Every cell is two characters ("██" or two blanks): ten per letter.
    std::string core = plain[row].substr(0, plain[row].size() - 4);
    // Three letters of ten characters each, joined by three spaces, give 36 code points. These are
    // counted after the indent and colour prefix, with the four-byte reset cut from the end.
    EXPECT_EQ(utf8::char_count(core.substr(std::string("  \x1b[38;5;50m").size())), 10u + 3 + 10 + 3 + 10);
  }
  EXPECT_TRUE(plain[5].ends_with("\x1b[0m  \x1b[2m▌\x1b[0m"));
  EXPECT_EQ(plain[7], "  \x1b[2m砚码 v0.4.1 · 维洛终端 AI 编程 Agent · 让代码追上思路\x1b[0m");
  EXPECT_EQ(plain[9], "  模型 m-1 · 权限 default");
  EXPECT_EQ(plain[10], "  \x1b[2m/help 查看命令 · /quit 退出\x1b[0m");

  // Extras follow the permission in a fixed order: checkpoint, skill count, MCP tool count. The
  // plain banner shows that zero counts and a disabled checkpoint are left out.
  auto full = lines_of(banner_text("0.4.1", "m", mode_label(PermissionMode::yolo), true, 3, 1000));
  EXPECT_EQ(full[9], "  模型 m · 权限 yolo(危险命令仍拦截) · checkpoint 已开 · 3 技能 · MCP 1000 工具");
  EXPECT_EQ(lines_of(banner_text("0.4.1", "m", "accept-edits", false, 0, 12))[9],
            "  模型 m · 权限 accept-edits · MCP 12 工具");
}

// Each tool is listed as mcp__<server>__<name>, with only the first line of its description, cut
// at "\r\n". An empty description still leaves " — ".
TEST(McpToolPage, ListsFirstLinesInTheOrderGiven) {
  EXPECT_EQ(mcp_tools_page({}), "(未连接任何 MCP 工具;在 ~/.kiv/config.toml 或 kiv.toml 配置 [mcp.servers.<名>])\n");
  std::vector<McpTool> tools = {{"a", "x", "第一行\r\n第二行", nullptr}, {"b", "y", "", nullptr}};
  EXPECT_EQ(mcp_tools_page(tools), "已连接 2 个 MCP 工具:\n  mcp__a__x — 第一行\n  mcp__b__y — \n");
}

}  // namespace
