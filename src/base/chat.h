// The records of a conversation, shared by the gateway client, the agent,
// the tools and the session store.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kiv {

struct ToolCallFn {
  std::string name;
  std::string arguments;  // JSON text, kept as received
  bool operator==(const ToolCallFn&) const = default;
};

struct ToolCall {
  std::string id;
  std::string type;  // "function" for every call the gateway client assembles
  ToolCallFn function;
  bool operator==(const ToolCall&) const = default;
};

struct ChatMessage {
  std::string role;  // "system", "user", "assistant" or "tool"
  std::optional<std::string> content;
  // An empty list and no list are different values.
  std::optional<std::vector<ToolCall>> tool_calls;
  std::optional<std::string> tool_call_id;
  bool operator==(const ChatMessage&) const = default;

  static ChatMessage system(std::string text) { return {"system", std::move(text), {}, {}}; }
  static ChatMessage user(std::string text) { return {"user", std::move(text), {}, {}}; }
  static ChatMessage assistant(std::string text) { return {"assistant", std::move(text), {}, {}}; }
};

struct TodoItem {
  std::string text;
  bool done = false;
  bool operator==(const TodoItem&) const = default;
};

}  // namespace kiv
