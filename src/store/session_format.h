// The records of a stored conversation and their JSON form: a compact
// writer that keeps the field order, and a strict reader whose messages name
// the problem and its line and column.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/chat.h"

namespace kiv {

// One message of a stored conversation.
struct StoredMessage {
  std::string role;  // any text on reading; "system", "user", "assistant" or "tool" when written
  std::optional<std::string> content;
  std::optional<std::vector<ToolCall>> tool_calls;  // an empty list is kept as such
  std::optional<std::string> tool_call_id;
  bool operator==(const StoredMessage&) const = default;
};

// What a session file was when a process last read or wrote it: enough to
// tell that another process has replaced or changed it since.
struct SessionFileStamp {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  bool operator==(const SessionFileStamp&) const = default;
};

// One stored conversation: the top-level object of a session file.
struct Session {
  std::string id;
  std::string cwd;
  std::string model;
  std::uint64_t created_ts = 0;
  std::uint64_t updated_ts = 0;
  std::string title;
  std::vector<StoredMessage> history;
  std::vector<TodoItem> todos;
  // The session's file as this process last loaded or saved it; none for a
  // session it has not read or written yet. Not part of the file, and not
  // compared.
  std::optional<SessionFileStamp> on_disk;
  bool operator==(const Session& other) const {
    return id == other.id && cwd == other.cwd && model == other.model && created_ts == other.created_ts &&
           updated_ts == other.updated_ts && title == other.title && history == other.history &&
           todos == other.todos;
  }
};

// The complete file content: one compact JSON object with the keys in field
// order. Texts that are not valid UTF-8 are written with U+FFFD in place of
// the bad bytes. Never fails.
std::string session_to_json(const Session& session);

// Reads a complete file content. Throws Error whose message is the reader's
// text followed by " at line {} column {}".
Session session_from_json(std::string_view text);

}  // namespace kiv
