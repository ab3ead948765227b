// The session store: one JSON file per conversation in "~/.kiv/sessions".
// The store keeps no state of its own; every call works on the files and on
// the records the caller holds.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/chat.h"
#include "store/session_format.h"

namespace kiv {

// "~/.kiv/sessions", or the relative ".kiv/sessions" without a home directory.
std::filesystem::path sessions_dir();

// A fresh session (new id, both times now, empty title, history and todos).
// Nothing is written.
Session new_session(const std::filesystem::path& project_dir, std::string_view model);

// Takes over the conversation, the todo list and the model, sets
// `updated_ts` to now, and gives a session without a title the first line of
// its first user message (at most 50 characters).
void update_session(Session& session, const std::vector<ChatMessage>& history,
                    const std::vector<TodoItem>& todos, std::string_view model);

// Whether `id` can name a file in the sessions folder: not empty, not ".",
// and holding no "/", ".." or NUL.
bool is_safe_session_id(std::string_view id);

// Writes "<id>.json" in `dir` (created owner-only when missing) through the
// temporary ".<id>.json.kivtmp.<pid>.XXXXXX" (0600, flushed to disk, then
// renamed over the final name); temporary files that killed processes left
// are removed first. A file that is not what this process last loaded or
// saved (`on_disk`; for a session without one, any file) was written by
// another run since and is kept: the session then takes a new id, is saved
// under it, and the old id is returned. Afterwards `on_disk` describes the
// file written. A session larger than the reader takes (64 MiB) is not
// written. Throws Error.
std::optional<std::string> save_session(const std::filesystem::path& dir, Session& session);

// What became of a save after a turn.
struct TurnSave {
  // The text of the error of a save that failed.
  std::optional<std::string> failure;
  // The id under which another run had changed the session's file; the
  // session was saved under its new id instead.
  std::optional<std::string> moved_from;
};

// update_session, then save_session; a failed save is not thrown but
// returned, for the caller to warn about.
[[nodiscard]] TurnSave save_session_after_turn(const std::filesystem::path& dir,
                                               const std::vector<ChatMessage>& history,
                                               const std::vector<TodoItem>& todos, std::string_view model,
                                               Session& session);

// Reads "<id>.json" in `dir`, a regular file of at most 64 MiB, and notes
// in `on_disk` what the file was (when it is named after the id). Throws
// Error "找不到会话 {}" or "会话文件解析失败(可能已损坏)" with the cause
// under it.
Session load_session(const std::filesystem::path& dir, std::string_view id);

// Hands every session file that reads to `visit`, one at a time in the
// directory's order, so that a caller can keep what it needs of each without
// holding them all. Never fails.
void visit_sessions(const std::filesystem::path& dir, const std::function<void(Session&&)>& visit);

// What resuming without an id takes: the newest session whose `cwd` is
// exactly `project_dir` as text, or when there is none the newest of any
// directory, found in one pass over the files that holds at most two
// sessions at a time.
std::optional<Session> session_to_resume(const std::filesystem::path& dir,
                                         const std::filesystem::path& project_dir);

// The number of messages whose role is exactly "user".
std::size_t count_user_turns(const std::vector<StoredMessage>& history);

// Stored messages as chat messages: "system", "assistant" and "tool" stay,
// every other role text becomes "user".
std::vector<ChatMessage> stored_to_chat(const std::vector<StoredMessage>& history);

}  // namespace kiv
