/*
 * Tests the task tool that runs a sub-agent. A scripted gateway (e.gw) returns its queued replies
 * in order, and run_task or run_subagent drives them. Each test then reads back the recorded
 * requests, tool results, conversation history and output notices. The first test follows a parent
 * run that hands a description to a sub-agent. The second covers arguments that are refused before
 * any request is made. The last shows that a sub-agent whose only request fails still returns a
 * fallback text.
 */
#include "agent/subagent.h"

#include <gtest/gtest.h>

#include "agent/loop.h"
#include "agent/prompt.h"
#include "agent/task.h"
#include "engine_fixture.h"

namespace kiv {
namespace {

using test::Engine;
using test::Reply;

// Four replies are used in queue order. Request 0 is the parent's and calls task. Requests 1 and 2
// belong to the sub-agent. Request 3 is the parent's final answer, made after the tool result came
// back.
TEST(SubagentTest, FirstRequestResultAndSharedAgent) {
  Engine e(PermissionMode::yolo);
  e.conv.todos = {{"父任务的待办", true}};
  // A two-line description shows that it reaches the sub-agent as its user message unchanged,
  // newline included.
  const std::string description = "整理 notes.txt\n第二行说明";
  e.gw.enqueue(Reply::tool_calls({{"p1", "task", json{{"description", description}}.dump()}}));
  // The sub-agent edits a file and keeps its own todo list, then answers.
  e.gw.enqueue(Reply::tool_calls({{"s1", "write", R"({"path":"notes.txt","content":"n"})"},
                                  {"s2", "todo_write", R"({"items":[{"text":"子","done":true}]})"}},
                                 "先写文件"));
  // This empty reply ends the sub-agent's loop. Because it has no text, the result is the earlier
  // text that came with the tool calls.
  e.gw.enqueue(Reply::text(""));
  e.gw.enqueue(Reply::text("都好了"));
  e.agent.verify_command = "test -f notes.txt";
  run_task(e.agent, e.conv, "派个子任务", e.out);

  ASSERT_EQ(e.gw.request_count(), 4u);
  // requests()[1] is the sub-agent's first request. It carries only its own system prompt and the
  // description, with none of the parent's history.
  nlohmann::json first = e.gw.requests()[1].json();
  ASSERT_EQ(first.at("messages").size(), 2u);
  EXPECT_EQ(first["messages"][0]["role"], "system");
  EXPECT_EQ(first["messages"][0]["content"],
            build_subagent_system_prompt(e.agent.project_dir, e.agent.skills, e.agent.weak_model));
  EXPECT_EQ(first["messages"][1], (nlohmann::json{{"content", description}, {"role", "user"}}));
  std::vector<std::string> names = test::tool_names(first);
  // The task tool is offered to the parent (exactly once) but left out of the sub-agent's tool
  // list.
  EXPECT_EQ(std::count(names.begin(), names.end(), "task"), 0);
  std::vector<std::string> parent_names = test::tool_names(e.gw.requests()[0].json());
  EXPECT_EQ(std::count(parent_names.begin(), parent_names.end(), "task"), 1);

  // The last non-empty answer of the sub-agent is the result; its own todo
  // list and conversation stay out of the parent's.
  auto results = e.tool_results();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0], (std::pair<std::string, std::string>{"p1", "先写文件"}));
  EXPECT_EQ(e.conv.todos, (std::vector<TodoItem>{{"父任务的待办", true}}));
  EXPECT_EQ(e.conv.history.size(), 5u);  // system, task, call, result, answer

  std::vector<std::string> n = e.out.notices();
  ASSERT_GE(n.size(), 5u);
  EXPECT_EQ(n[0], "▶ 子任务开始:整理 notes.txt\n第二行说明");
  EXPECT_EQ(n[3], "◀ 子任务完成");
  // The sub-agent's edit makes the parent's task run its verify command.
  EXPECT_EQ(n[4], "🔍 自检:test -f notes.txt");
}

// Each case passes its arguments straight to run_subagent. A refusal returns an error string with
// no output call and no gateway request. The nested case with an empty description still gets the
// description error, so the description is checked before nesting.
TEST(SubagentTest, UnusableDescriptionsAndNesting) {
  struct Case {
    std::string arguments;
    bool nested;
    std::string result;
  };
  const std::string no_description = "错误: task 需要 description 参数";
  const std::string nesting = "错误: 子任务不能再派生子任务(嵌套已达上限)";
  for (const Case& c : {Case{R"({"description":""})", false, no_description},
                        Case{R"({"description":5})", false, no_description},
                        Case{"{}", false, no_description},
                        Case{"[\"description\"]", false, no_description},
                        Case{"not json", false, no_description},
                        Case{R"({"description":""})", true, no_description},
                        Case{R"({"description":"做事"})", true, nesting}}) {
    Engine e;
    EXPECT_EQ(run_subagent(e.agent, c.arguments, c.nested, e.out), c.result) << c.arguments;
    EXPECT_TRUE(e.out.calls.empty());
    EXPECT_EQ(e.gw.request_count(), 0u);
  }
}

// A description of only blanks is not refused, since only emptiness counts. The 503 is shown as a
// notice, and run_subagent returns the fallback text rather than an error.
TEST(SubagentTest, BlankDescriptionRunsAndFailureGivesFallback) {
  Engine e;
  e.gw.enqueue(Reply::error(503, "overloaded"));
  EXPECT_EQ(run_subagent(e.agent, R"({"description":"   "})", false, e.out), "(子任务未产生文本结论)");
  ASSERT_EQ(e.gw.request_count(), 1u);
  EXPECT_EQ(e.messages(0)[1]["content"], "   ");
  std::vector<std::string> n = e.out.notices();
  ASSERT_EQ(n.size(), 3u);
  EXPECT_EQ(n[0], "▶ 子任务开始:   ");
  EXPECT_TRUE(n[1].starts_with("✗ 网关返回 503")) << n[1];
  EXPECT_EQ(n[2], "◀ 子任务完成");
}

}  // namespace
}  // namespace kiv
