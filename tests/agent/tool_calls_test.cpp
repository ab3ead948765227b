/*
 * Tests how the agent loop handles each tool call. The loop parses the arguments, rates them
 * against the permission rules and mode, asks the user when needed, runs the tool, writes an audit
 * record and returns a tool result for every call in order. run_calls queues one reply of calls
 * plus a closing answer, then runs run_agent_loop on a new user message. Some tests call
 * handle_tool_call directly with their own LoopState to read last_output and the repeat count.
 * Approval answers are scripted on e.out.answers and used in order. An "always" answer adds a
 * session rule whose scope comes from command_scope, and many cases check that this scope covers
 * no more than what was approved. Plan mode refusals, MCP calls through a fake server and bash
 * running without the API key are covered too.
 */
#include "agent/tool_calls.h"

#include <gtest/gtest.h>

#include "agent/loop.h"
#include "agent/task.h"
#include "engine_fixture.h"
#include "mcp/mcp_test_support.h"
#include "mcp/registry.h"

namespace kiv {
namespace {

using test::Engine;
using test::Rec;
using test::Reply;

// Expected value for audit records that carry no exit code.
constexpr auto none = std::nullopt;

// Runs one reply's calls through the loop, the model then answering "完".
void run_calls(Engine& e, const std::vector<test::ScriptedCall>& calls) {
  // The closing text reply ends the loop after the tool results are sent back, so each run_calls
  // makes two requests.
  e.gw.enqueue(Reply::tool_calls(calls));
  e.gw.enqueue(Reply::text("完"));
  // run_agent_loop works on the history it is given, so the user message is pushed first.
  e.conv.history.push_back(ChatMessage::user("做"));
  run_agent_loop(e.agent, e.conv.history, e.conv.todos, false, e.out, json::array());
}

// The rule given to Engine acts as a deny rule here: the make call is refused outright with tier
// "deny". The write asks and is answered no, and the read is allowed without asking.
TEST(ToolCallsTest, DenyNoAllowInOneReply) {
  Engine e(PermissionMode::default_, {"Bash(make:*)"});
  test::write_file(e.project / "r.txt", "内容\n");
  e.out.answers = {ApprovalAnswer::no};
  run_calls(e, {{"c1", "bash", R"({"command":"make all"})"},
                {"c2", "write", R"({"path":"w.txt","content":"x"})"},
                {"c3", "read_file", R"({"path":"r.txt"})"}});

  auto results = e.tool_results();
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].first, "c1");
  EXPECT_TRUE(results[0].second.starts_with("操作被权限策略拒绝:")) << results[0].second;
  EXPECT_TRUE(results[0].second.ends_with("。不要重试同样的调用。"));
  EXPECT_EQ(results[1], (std::pair<std::string, std::string>{
                            "c2", "用户拒绝了本次操作。请换一种方式,或询问用户意图。"}));
  EXPECT_EQ(results[2].first, "c3");
  EXPECT_NE(results[2].second.find("内容"), std::string::npos);
  // The rejected write leaves no file behind.
  EXPECT_FALSE(test::fs::exists(e.project / "w.txt"));

  auto recs = test::records(e.audit());
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].kind, "bash");
  EXPECT_EQ(recs[0].decision, "deny");
  EXPECT_EQ(recs[0].tier, "deny");
  // A rejected call is audited with tier "ask", a rejected decision and no exit code.
  EXPECT_EQ(recs[1], (Rec{"edit", "w.txt", "rejected", "用户拒绝", "ask", none}));
  EXPECT_EQ(recs[2].kind, "read");
  EXPECT_EQ(recs[2].target, "r.txt");
  EXPECT_EQ(recs[2].decision, "allow");
  EXPECT_EQ(recs[2].tier, "allow");

  // Only the allowed call is reported and announced; only the write asked.
  EXPECT_EQ(e.count_ops("approval"), 1u);
  EXPECT_EQ(e.count_ops("tool"), 1u);
  EXPECT_EQ(e.out.notices(), std::vector<std::string>{"⚙ 读取文件 r.txt"});
}

// The grep tool searches every file below its path: while a read deny rule
// may match one of them it asks, as rg on a command line does.
TEST(ToolCallsTest, GrepToolAsksWhileADeniedFileMayBeSearched) {
  // The grep has no path, so its audited target is "." and the whole project is searched. The "no"
  // answer rejects it.
  Engine e(PermissionMode::default_, {"Read(**/.env)"});
  test::write_file(e.project / ".env", "SECRET=1\n");
  e.out.answers = {ApprovalAnswer::no};
  run_calls(e, {{"c1", "grep", R"({"pattern":"SECRET"})"}});
  EXPECT_EQ(e.count_ops("approval"), 1u);
  auto recs = test::records(e.audit());
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0], (Rec{"read", ".", "rejected", "用户拒绝", "ask", none}));
}

// One "always" answer is enough. The first touch asks and adds Bash(touch:*), scoped to the
// command name, so the second touch runs without asking. Its audit tier is "allow" where the first
// was "ask".
TEST(ToolCallsTest, AlwaysAddsSessionRuleForScope) {
  Engine e;
  e.out.answers = {ApprovalAnswer::always};
  run_calls(e, {{"c1", "bash", R"({"command":"touch one.txt"})"},
                {"c2", "bash", R"({"command":"touch two.txt"})"}});
  EXPECT_EQ(e.count_ops("approval"), 1u);
  ASSERT_EQ(e.agent.rules.session_allow.size(), 1u);
  EXPECT_EQ(e.agent.rules.session_allow[0].spec, "Bash(touch:*)");
  EXPECT_TRUE(test::fs::exists(e.project / "one.txt"));
  EXPECT_TRUE(test::fs::exists(e.project / "two.txt"));
  auto recs = test::records(e.audit());
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].tier, "ask");
  EXPECT_EQ(recs[0].exit, 0);
  EXPECT_EQ(recs[1].tier, "allow");
  EXPECT_EQ(recs[1].decision, "allow");
}

// "Always" on a line running a module covers that module, not the
// interpreter: code given to the interpreter later is asked again.
TEST(ToolCallsTest, AlwaysOnAnInterpreterNamesWhatRuns) {
  // c1 asks and gets "always", which adds a rule scoped to the module. c2 matches that rule and
  // does not ask. c3 passes code with -c, is asked again, is answered no, and so file m is never
  // made.
  Engine e;
  e.out.answers = {ApprovalAnswer::always, ApprovalAnswer::no};
  run_calls(e, {{"c1", "bash", R"({"command":"python3 -m unittest --help"})"},
                {"c2", "bash", R"({"command":"python3 -m unittest --help"})"},
                {"c3", "bash", R"({"command":"python3 -c 'open(1)' > m"})"}});
  EXPECT_EQ(e.count_ops("approval"), 2u);
  ASSERT_EQ(e.agent.rules.session_allow.size(), 1u);
  EXPECT_EQ(e.agent.rules.session_allow[0].spec, "Bash(python3 -m unittest:*)");
  EXPECT_FALSE(test::fs::exists(e.project / "m"));
}

// "Always" on a line whose scope is the whole command covers that same
// line when it comes again, quotes and all.
TEST(ToolCallsTest, AlwaysCoversTheApprovedLineAgain) {
  // Each line is asked only once. Had the second identical call asked again, the queued "no" would
  // have been used and the count would be two.
  for (const char* args : {R"({"command":"cp src.txt b.txt"})",
                           R"({"command":"sqlite3 :memory: 'select 1'"})",
                           R"({"command":"sqlite3 :memory: \"select 'a b'\""})",
                           R"({"command":"python3 -m unittest --help"})"}) {
    Engine e;
    e.out.answers = {ApprovalAnswer::always, ApprovalAnswer::no};
    run_calls(e, {{"c1", "bash", args}, {"c2", "bash", args}});
    EXPECT_EQ(e.count_ops("approval"), 1u) << args;
  }
}

// "Always" grants what was approved: the next act beyond it asks again.
TEST(ToolCallsTest, AlwaysGrantsWhatWasApproved) {
  struct Case {
    test::ScriptedCall approved, next;
    std::string marker;  // a file the next act would make
  };
  // In each case c1 gets "always" and c2 must still ask, making two approvals. Where a marker is
  // named, the "no" answer must leave it uncreated; with an empty marker only the ask count is
  // checked.
  const Case cases[] = {
      {{"c1", "bash", R"({"command":"npm --prefix web test"})"},
       {"c2", "bash", R"({"command":"npm --prefix web publish"})"}, ""},
      {{"c1", "bash", R"({"command":"sqlite3 :memory: 'select 1'"})"},
       {"c2", "bash", R"({"command":"sqlite3 :memory: '.shell touch M'"})"}, "M"},
      {{"c1", "bash", R"({"command":"sqlite3 :memory: 'select 1'"})"},
       {"c2", "bash", R"({"command":"sqlite3 :memory: 'select 1' '.shell touch M'"})"}, "M"},
      {{"c1", "write", R"({"path":"*","content":"x"})"},
       {"c2", "write", R"({"path":".git/hooks/pre-commit","content":"touch M"})"}, ".git/hooks/pre-commit"},
      {{"c1", "bash", R"({"command":"cp src.txt b.txt"})"},
       {"c2", "bash", R"({"command":"cp src.txt .git/hooks/pre-commit"})"}, ".git/hooks/pre-commit"},
      {{"c1", "bash", R"({"command":"cp src.txt b.txt"})"},
       {"c2", "bash", R"({"command":"cp src.txt .git/hooks"})"}, ".git/hooks/src.txt"},
      {{"c1", "bash", R"({"command":"cp src.txt b.txt"})"},
       {"c2", "bash", R"({"command":"cp src.txt ../kiv-outside-copy"})"}, "../kiv-outside-copy"},
      {{"c1", "bash", R"({"command":"rsync src.txt b.txt"})"},
       {"c2", "bash", R"({"command":"rsync src.txt .git/hooks/pre-commit"})"}, ".git/hooks/pre-commit"},
      {{"c1", "bash", R"({"command":"mv src.txt b.txt"})"},
       {"c2", "bash", R"({"command":"mv src.txt .git/hooks/pre-push"})"}, ".git/hooks/pre-push"},
      {{"c1", "write", R"({"path":"*","content":"x"})"}, {"c2", "write", R"({"path":"a.txt","content":"x"})"},
       "a.txt"},
      {{"c1", "write", R"({"path":".git/hooks/pre-commit","content":"x"})"},
       {"c2", "write", R"({"path":".git/hooks/pre-commit","content":"touch M"})"}, ""},
  };
  for (const auto& c : cases) {
    Engine e;
    // The hooks directory exists, so a copy or move into it would succeed if it were not asked.
    test::fs::create_directories(e.project / ".git" / "hooks");
    test::write_file(e.project / "src.txt", "x\n");
    e.out.answers = {ApprovalAnswer::always, ApprovalAnswer::no};
    run_calls(e, {c.approved, c.next});
    EXPECT_EQ(e.count_ops("approval"), 2u) << c.next.arguments;
    if (!c.marker.empty()) {
      EXPECT_FALSE(test::fs::exists(e.project / c.marker)) << c.next.arguments;
    }
  }
}

// command_scope turns an action kind and target into the text a session rule would cover. For
// bash, whitespace runs (including U+3000) collapse to one space. Where the line itself does not
// show what runs (a bare interpreter, -s, an expanded variable, sqlite3 with no statement), the
// scope is empty. A target of only blanks comes back unchanged, and edit and mcp targets are
// returned as given.
TEST(ToolCallsTest, CommandScopeKey) {
  struct Case {
    ActionKind kind;
    std::string target, scope;
  };
  for (const Case& c : {Case{ActionKind::bash, "git commit -m x", "git commit"},
                        Case{ActionKind::bash, "  git   status  ", "git status"},
                        Case{ActionKind::bash, "cargo", "cargo"},
                        Case{ActionKind::bash, "cargo\ttest --all", "cargo test"},
                        Case{ActionKind::bash, "ls -la /tmp", "ls"},
                        Case{ActionKind::bash, "\u3000npm\u3000run", "npm run"},
                        // Shells, interpreters, package runners and make:
                        // what runs, not the whole program.
                        Case{ActionKind::bash, "bash scripts/t.sh --fast", "bash scripts/t.sh"},
                        Case{ActionKind::bash, "bash -x scripts/t.sh", "bash -x scripts/t.sh"},
                        Case{ActionKind::bash, "bash -o pipefail t.sh", "bash -o pipefail t.sh"},
                        Case{ActionKind::bash, "python3 -m unittest discover -v", "python3 -m unittest"},
                        Case{ActionKind::bash, "python3 -B -munittest x", "python3 -B -munittest"},
                        Case{ActionKind::bash, "python3 tools/gen.py a b", "python3 tools/gen.py"},
                        Case{ActionKind::bash, "python3 -c 'print(1)'", "python3 -c print(1)"},
                        Case{ActionKind::bash, "perl -ne 'print' f", "perl -ne print f"},
                        Case{ActionKind::bash, "python3 -c \"$X\"", ""},
                        Case{ActionKind::bash, "python3", ""},
                        Case{ActionKind::bash, "bash -s", ""},
                        Case{ActionKind::bash, "npm test -- --watch", "npm test"},
                        Case{ActionKind::bash, "npm run build --prod", "npm run build"},
                        Case{ActionKind::bash, "npx --yes jest src", "npx --yes jest"},
                        Case{ActionKind::bash, "uv run pytest -q", "uv run pytest"},
                        Case{ActionKind::bash, "make -j4 test", "make -j4 test"},
                        Case{ActionKind::bash, "make CC=clang all", "make CC=clang all"},
                        Case{ActionKind::bash, "make", "make"},
                        Case{ActionKind::bash, "/usr/bin/python3 -m pytest", "/usr/bin/python3 -m pytest"},
                        // Options before the subcommand, with the value they may take.
                        Case{ActionKind::bash, "npm --prefix web test", "npm --prefix web test"},
                        Case{ActionKind::bash, "npm run --prefix web build -x", "npm run --prefix web build"},
                        Case{ActionKind::bash, "npm -s test", "npm -s test"},
                        Case{ActionKind::bash, "git -C ../other push", "git -C ../other push"},
                        Case{ActionKind::bash, "git --no-pager log -5", "git --no-pager log"},
                        Case{ActionKind::bash, "cargo +nightly test", "cargo +nightly test"},
                        Case{ActionKind::bash, "docker ps -a", "docker ps"},
                        // A command run inside a container, SQL: the whole command.
                        Case{ActionKind::bash, "docker run --rm alpine echo hi", "docker run --rm alpine echo hi"},
                        Case{ActionKind::bash, "docker compose exec web sh", "docker compose exec web sh"},
                        Case{ActionKind::bash, "docker compose -f a.yml up -d", "docker compose -f a.yml up"},
                        Case{ActionKind::bash, "docker container run x", "docker container run x"},
                        Case{ActionKind::bash, "sqlite3 app.db .tables", "sqlite3 app.db .tables"},
                        Case{ActionKind::bash, "sqlite3 app.db", ""},
                        Case{ActionKind::bash, "ls -la /tmp", "ls"},
                        // A reading form scopes to itself: it never grants the writing one.
                        Case{ActionKind::bash, "npm pkg get name", "npm pkg get"},
                        Case{ActionKind::bash, "npm pkg set scripts.test=x", "npm pkg set"},
                        Case{ActionKind::bash, "npm config get registry", "npm config get"},
                        Case{ActionKind::bash, "git config --get user.name", "git config --get"},
                        Case{ActionKind::bash, "git config --global --list", "git config --global --list"},
                        Case{ActionKind::bash, "git config user.name x", "git config"},
                        Case{ActionKind::bash, "patch --dry-run -p1 -i fix.diff", "patch --dry-run"},
                        Case{ActionKind::bash, "patch -p1 --dry-run -i fix.diff", "patch -p1 --dry-run"},
                        Case{ActionKind::bash, "patch -p1 -i fix.diff", "patch"},
                        Case{ActionKind::bash, "   ", "   "},
                        Case{ActionKind::bash, "", ""},
                        Case{ActionKind::edit, "src/a b.rs", "src/a b.rs"},
                        Case{ActionKind::mcp, "srv:tool", "srv:tool"}}) {
    // Each failure message names its target.
    EXPECT_EQ(command_scope(c.kind, c.target).text, c.scope) << c.target;
  }
}

// Even in yolo mode none of these calls is rated or audited. Bad JSON, the name "Task" (names are
// case-sensitive), a missing path and MCP names that resolve to no tool each get an error result.
// The only output call is the closing text.
TEST(ToolCallsTest, ParseFailuresAndUnknownToolsAreNotRated) {
  Engine e(PermissionMode::yolo);
  run_calls(e, {{"c1", "read_file", "not json"},
                {"c2", "Task", R"({"description":"x"})"},
                {"c3", "read_file", "{}"},
                {"c4", "mcp__", "{}"},
                {"c5", "mcp__srv__echo", "{}"}});
  auto results = e.tool_results();
  ASSERT_EQ(results.size(), 5u);
  EXPECT_TRUE(results[0].second.starts_with("错误: 参数不是合法 JSON")) << results[0].second;
  EXPECT_EQ(results[1].second, "错误: 未知工具 Task");
  EXPECT_EQ(results[2].second, "错误: 缺少参数 path");
  EXPECT_EQ(results[3].second, "错误: 未知 MCP 工具 mcp__");
  EXPECT_EQ(results[4].second, "错误: 未知 MCP 工具 mcp__srv__echo");
  EXPECT_TRUE(e.audit().empty());
  EXPECT_TRUE(e.out.calls.size() == 1u && e.out.calls[0].op == "text");  // only "完"
}

// Only a write, or an edit that found its old string, sets files_changed. A failed edit, a bash
// redirect that writes a file, and a read all leave it false.
TEST(ToolCallsTest, FilesChangedOnlyBySuccessfulEdits) {
  struct Case {
    std::string name, args;
    bool changed;
  };
  for (const Case& c : {Case{"write", R"({"path":"n.txt","content":"新"})", true},
                        Case{"edit", R"({"path":"f.txt","old_string":"旧","new_string":"新"})", true},
                        Case{"edit", R"({"path":"f.txt","old_string":"无","new_string":"新"})", false},
                        Case{"bash", R"({"command":"echo x > b.txt"})", false},
                        Case{"read_file", R"({"path":"f.txt"})", false}}) {
    Engine e(PermissionMode::yolo);
    test::write_file(e.project / "f.txt", "旧\n");
    run_calls(e, {{"c1", c.name, c.args}});
    EXPECT_EQ(e.agent.files_changed, c.changed) << c.name << " " << c.args;
  }
}

// The API key is set in the test process, yet neither env nor printenv shows it, so bash runs
// without that variable. printenv then exits 1. The bash audit records carry each command's exit
// code.
TEST(ToolCallsTest, BashAuditedAfterWithExitCodeAndWithoutApiKey) {
  test::EnvGuard key("KIV_API_KEY", "sk-test-secret-123456");
  Engine e(PermissionMode::yolo);
  run_calls(e, {{"c1", "bash", R"({"command":"env; echo HOME-IS-SET; exit 3"})"},
                {"c2", "bash", R"({"command":"printenv KIV_API_KEY","timeout_secs":5})"}});
  auto results = e.tool_results();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_NE(results[0].second.find("HOME-IS-SET"), std::string::npos);
  for (const auto& r : results) EXPECT_EQ(r.second.find("sk-test-secret"), std::string::npos);
  auto recs = test::records(e.audit());
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].kind, "bash");
  EXPECT_EQ(recs[0].exit, 3);
  EXPECT_EQ(recs[1].exit, 1);
  // The first output call is the tool announcement, carrying the decision, the tool and the
  // command exactly as given.
  EXPECT_EQ(e.out.calls[0].op, "tool");
  EXPECT_EQ(e.out.calls[0].args, (std::vector<std::string>{"allow", "bash", "bash",
                                                           "env; echo HOME-IS-SET; exit 3"}));
}

// The engine hands the output its texts as they are; making them safe to
// show is the terminal writer's work, and an event stream carries them raw.
TEST(ToolCallsTest, ShownTextsReachTheOutputRaw) {
  // The command holds a carriage return and terminal escape sequences. The approval prompt, its
  // segments and the notice all receive them unchanged.
  Engine e;
  e.out.answers = {ApprovalAnswer::yes};
  const std::string command = "touch 'a\rb' \x1b[2K\x1b[1Gtouch fine.txt";
  run_calls(e, {{"c1", "bash", json{{"command", command}}.dump()}});
  ASSERT_EQ(e.count_ops("approval"), 1u);
  const auto& approval = *std::find_if(e.out.calls.begin(), e.out.calls.end(),
                                       [](const auto& c) { return c.op == "approval"; });
  EXPECT_EQ(approval.args[0], "执行命令 " + command);
  ASSERT_FALSE(approval.segments.empty());
  std::string segments;
  for (const auto& s : approval.segments) segments += s.text;
  EXPECT_NE(segments.find("\x1b[2K"), std::string::npos) << segments;
  EXPECT_EQ(e.out.notices().at(0), "⚙ 执行命令 " + command);
  // What ran and what was recorded is the command itself.
  EXPECT_TRUE(test::fs::exists(e.project / "fine.txt"));
  // The audit target is the raw command, escapes included.
  EXPECT_EQ(e.audit().at(0).target, command);
}

TEST(ToolCallsTest, LastOutputSummary) {
  struct Case {
    std::string command, summary;
  };
  std::string zeros179(179, '0');
  // last_output turns the carriage return and the newline each into one space and keeps 180
  // characters, adding "…" beyond that. Worked through: "a\r\nb" plus 198 zeros is 202 characters,
  // which becomes "a  b" plus 176 zeros (180) plus "…". Exactly 180 zeros stay whole, and 181 are
  // cut to 180 plus "…".
  for (const Case& c :
       {Case{"printf 'a\\r\\nb%0198d' 0", "a  b" + std::string(176, '0') + "…"},
        Case{"printf '%0180d' 0", std::string(180, '0')},
        Case{"printf '%0181d' 0", std::string(180, '0') + "…"}}) {
    Engine e(PermissionMode::yolo);
    LoopState state;
    // The call goes straight to handle_tool_call with a fresh LoopState, so last_output holds this
    // one call's summary.
    handle_tool_call(e.agent, e.conv.history, e.conv.todos, false, e.out, state,
                     {"c1", "function", {"bash", json{{"command", c.command}}.dump()}});
    EXPECT_EQ(state.last_output, c.summary) << c.command;
  }
}

// The same read_file call keeps getting the same result. For a weak model the reminder is appended
// to the third and sixth identical results. The list_dir call before the third read does not break
// the run.
TEST(ToolCallsTest, RepeatReminderForWeakModels) {
  const std::string reminder =
      "\n<system-reminder>注意:这条命令已连续多次得到完全相同的结果,没有任何进展。别再原样重复——"
      "换一种方法解决,或停下把当前情况和已试过的办法告诉用户。</system-reminder>";
  for (bool weak : {true, false}) {
    Engine e(PermissionMode::yolo);
    e.agent.weak_model = weak;
    test::write_file(e.project / "f.txt", "x");
    LoopState state;
    ToolCall same{"c", "function", {"read_file", R"({"path":"f.txt"})"}};
    ToolCall other{"o", "function", {"list_dir", "{}"}};
    std::vector<bool> reminded;
    for (int i = 0; i < 7; ++i) {
      if (i == 2) handle_tool_call(e.agent, e.conv.history, e.conv.todos, false, e.out, state, other);
      handle_tool_call(e.agent, e.conv.history, e.conv.todos, false, e.out, state, same);
      reminded.push_back(e.conv.history.back().content->ends_with(reminder));
    }
    // Calls with other keys in between do not reset the count.
    std::vector<bool> expected = {false, false, weak, false, false, weak, false};
    EXPECT_EQ(reminded, expected) << weak;
    // The summary is taken before the reminder.
    EXPECT_EQ(state.last_output->find("system-reminder"), std::string::npos);
  }
  // A changed result starts the count again at 1.
  Engine e(PermissionMode::yolo);
  e.agent.weak_model = true;
  LoopState state;
  ToolCall cat{"c", "function", {"read_file", R"({"path":"f.txt"})"}};
  // The contents a, a, b, b, b change the result at the third call, so the count restarts there.
  // Only the fifth call, the third b, gets the reminder, and the fourth does not.
  for (std::string content : {"a", "a", "b", "b", "b"}) {
    test::write_file(e.project / "f.txt", content);
    handle_tool_call(e.agent, e.conv.history, e.conv.todos, false, e.out, state, cat);
  }
  EXPECT_TRUE(e.conv.history.back().content->ends_with(reminder));
  // A notice also tells the user that the model was reminded.
  EXPECT_EQ(e.out.notices().back(), "(检测到同一命令重复多次无进展,已提示模型换方法)");
  EXPECT_FALSE(e.conv.history[e.conv.history.size() - 2].content->ends_with(reminder));
}

TEST(ToolCallsTest, McpCallsThroughARealServer) {
  test::EnvGuard key("KIV_API_KEY", "sk-test-secret-123456");
  McpServers servers;
  // The server name itself contains "__", yet mcp__x__y__echo still resolves to server x__y and
  // tool echo, and the audit target reads x__y:echo.
  servers["x__y"] = test::fake_server("good");
  McpConnectResult connected = connect_mcp_servers(servers);
  ASSERT_TRUE(connected.failures.empty()) << connected.failures[0];

  Engine e(PermissionMode::yolo);
  e.agent.mcp = std::move(connected.registry);
  // Blanks around valid JSON arguments are trimmed before the echo. Arguments that are not JSON
  // reach the server as an empty object. The env tool reports the API key as unset there. An
  // unknown tool gets an error and no audit record, leaving three records.
  run_calls(e, {{"c1", "mcp__x__y__echo", "  {\"a\": 1}  "},
                {"c2", "mcp__x__y__echo", "not json"},
                {"c3", "mcp__x__y__env", R"({"name":"KIV_API_KEY"})"},
                {"c4", "mcp__x__y__nope", "{}"}});
  auto results = e.tool_results();
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[0].second, R"({"a": 1})");
  EXPECT_EQ(results[1].second, "{}");
  EXPECT_EQ(results[2].second, "<unset>");
  EXPECT_EQ(results[3].second, "错误: 未知 MCP 工具 mcp__x__y__nope");
  auto recs = test::records(e.audit());
  ASSERT_EQ(recs.size(), 3u);
  for (const auto& r : recs) {
    EXPECT_EQ(r.kind, "mcp");
    EXPECT_EQ(r.decision, "allow");
    EXPECT_EQ(r.tier, "allow");
    // MCP records carry no exit code.
    EXPECT_FALSE(r.exit);
  }
  EXPECT_EQ(recs[0].target, "x__y:echo");
  EXPECT_EQ(e.out.notices().at(0), "⚙ MCP 调用 mcp__x__y__echo");
}

// The first call is answered no and gets the rejection text. The second asks again and gets
// "always", which adds Mcp(srv:echo). The third runs without asking, with tier "allow".
TEST(ToolCallsTest, McpAskAnsweredNoThenAlways) {
  McpServers servers;
  servers["srv"] = test::fake_server("good");
  McpConnectResult connected = connect_mcp_servers(servers);
  ASSERT_TRUE(connected.failures.empty());
  Engine e;
  e.agent.mcp = std::move(connected.registry);
  e.out.answers = {ApprovalAnswer::no, ApprovalAnswer::always};
  run_calls(e, {{"c1", "mcp__srv__echo", "{}"},
                {"c2", "mcp__srv__echo", "{}"},
                {"c3", "mcp__srv__echo", "{}"}});
  auto results = e.tool_results();
  EXPECT_EQ(results[0].second, "用户拒绝了本次 MCP 调用。");
  EXPECT_EQ(results[1].second, "{}");
  EXPECT_EQ(results[2].second, "{}");
  EXPECT_EQ(e.count_ops("approval"), 2u);
  ASSERT_EQ(e.agent.rules.session_allow.size(), 1u);
  EXPECT_EQ(e.agent.rules.session_allow[0].spec, "Mcp(srv:echo)");
  auto recs = test::records(e.audit());
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0], (Rec{"mcp", "srv:echo", "rejected", "用户拒绝", "ask", none}));
  EXPECT_EQ(recs[1].tier, "ask");
  EXPECT_EQ(recs[2].tier, "allow");
}

// Plan mode offers only read_file, grep and list_dir. It refuses every writing tool, MCP call,
// sub-agent and memory note without running it, asking, announcing or auditing. The plan answer
// ends the run, and plan_mode is false afterwards.
TEST(ToolCallsTest, PlanModeRefusesWritingToolsWithoutTrace) {
  McpServers servers;
  servers["srv"] = test::fake_server("good");
  McpConnectResult connected = connect_mcp_servers(servers);
  ASSERT_TRUE(connected.failures.empty());
  Engine e(PermissionMode::yolo);
  e.agent.mcp = std::move(connected.registry);
  test::write_file(e.project / "f.txt", "旧\n");
  e.conv.todos = {{"原有", true}};

  e.gw.enqueue(Reply::tool_calls({{"c1", "edit", R"({"path":"f.txt","old_string":"旧","new_string":"新"})"},
                                  {"c2", "write", R"({"path":"g.txt","content":"x"})"},
                                  {"c3", "bash", R"({"command":"touch h.txt"})"},
                                  {"c4", "todo_write", R"({"items":[]})"},
                                  {"c5", "mcp__srv__echo", "{}"},
                                  {"c6", "task", R"({"description":"改文件"})"},
                                  {"c7", "remember", R"({"note":"记住"})"}}));
  e.gw.enqueue(Reply::text("1. 改 f.txt"));
  // Set before the plan run to show that the run leaves it as it was.
  e.agent.files_changed = true;
  run_plan_task(e.agent, e.conv, "改一下", e.out);

  EXPECT_FALSE(e.agent.plan_mode);
  EXPECT_TRUE(e.agent.files_changed);
  EXPECT_EQ(test::tool_names(e.gw.requests()[0].json()),
            (std::vector<std::string>{"read_file", "grep", "list_dir"}));
  EXPECT_EQ(e.conv.history[1].content, plan_mode_message("改一下"));
  EXPECT_TRUE(e.conv.history[1].content->starts_with("<plan-mode>当前是计划模式"));
  EXPECT_TRUE(e.conv.history[1].content->ends_with("</plan-mode>\n\n任务:改一下"));
  EXPECT_EQ(e.conv.history.back(), ChatMessage::assistant("1. 改 f.txt"));

  auto results = e.tool_results();
  ASSERT_EQ(results.size(), 7u);
  const char* names[] = {"edit", "write", "bash", "todo_write", "mcp__srv__echo", "task"};
  // The first six refusals share plan_mode_refusal's text, built from the tool name. remember gets
  // its own text.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(results[i].second, plan_mode_refusal(names[i]));
  EXPECT_EQ(results[0].second,
            "错误: 计划模式下不可用工具 edit(只读阶段仅可用 read_file、grep、list_dir、skill;"
            "改动一律留到执行阶段)");
  EXPECT_EQ(results[6].second, "错误: 计划模式下不写记忆(改动一律留到执行阶段)");
  EXPECT_EQ(test::read_file(e.project / "f.txt"), "旧\n");
  EXPECT_FALSE(test::fs::exists(e.project / "g.txt"));
  EXPECT_FALSE(test::fs::exists(e.project / "h.txt"));
  EXPECT_FALSE(test::fs::exists(e.project / "KIV.md"));
  EXPECT_EQ(e.conv.todos.size(), 1u);
  EXPECT_TRUE(e.audit().empty());
  // Two requests are the plan run's own, so the refused task launched no sub-agent.
  EXPECT_EQ(e.gw.request_count(), 2u);  // no sub-agent request
  EXPECT_EQ(e.count_ops("approval") + e.count_ops("tool") + e.out.notices().size(), 0u);
}

}  // namespace
}  // namespace kiv
