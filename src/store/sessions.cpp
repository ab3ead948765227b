#include "store/sessions.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include "base/error.h"
#include "base/escape.h"
#include "base/fd.h"
#include "base/io.h"
#include "base/paths.h"
#include "base/platform.h"
#include "base/utf8.h"
#include "store/file_lock.h"
#include "store/stale_temps.h"

namespace kiv {

namespace {

// Reads the wall clock; a clock before 1970 reads as zero.
struct ClockReading {
  std::uint64_t secs = 0;
  std::uint64_t nanos = 0;
};

ClockReading read_clock() {
  struct timespec ts {};
  if (::clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return {};
  return {static_cast<std::uint64_t>(ts.tv_sec), static_cast<std::uint64_t>(ts.tv_nsec)};
}

std::string path_text(const std::filesystem::path& p) { return utf8::lossy(p.native()); }

std::string title_of(const std::vector<ChatMessage>& history) {
  for (const auto& m : history) {
    if (m.role != "user") continue;
    if (!m.content) return {};
    std::string_view text = *m.content;
    size_t nl = text.find('\n');
    std::string_view line = text;
    if (nl != std::string_view::npos) {
      line = text.substr(0, nl);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    }
    std::string valid = utf8::lossy(line);
    return std::string(utf8::take_chars(valid, 50));
  }
  return {};
}

// A session file larger than this is refused on reading, and a save that
// would write one fails: reading it would only fill the memory, and a file
// the reader refuses would vanish from the listing and from resuming.
constexpr std::uint64_t kMaxSessionBytes = 64u << 20;

SessionFileStamp stamp_of(const struct stat& st) {
  SessionFileStamp s;
  s.dev = static_cast<std::uint64_t>(st.st_dev);
  s.ino = static_cast<std::uint64_t>(st.st_ino);
  s.size = static_cast<std::uint64_t>(st.st_size);
  s.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  s.ctime_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return s;
}

struct SessionText {
  std::string text;
  SessionFileStamp stamp;
};

// The text of a session file and what the file was when it was read: a
// regular file of at most the cap, opened without waiting (a FIFO or a
// device named like a session is refused). Throws Error.
SessionText read_session_text(const std::filesystem::path& path) {
  UniqueFd owned(open_regular_file(path, O_RDONLY));
  const int fd = owned.get();
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw Error::from_errno(errno);
  if (static_cast<std::uint64_t>(st.st_size) > kMaxSessionBytes) throw Error("文件过大(超过 64 MiB)");
  SessionText out;
  out.text.resize(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t got = 0;
  for (;;) {
    if (got == out.text.size()) {
      if (out.text.size() > kMaxSessionBytes) throw Error("文件过大(超过 64 MiB)");
      out.text.resize(std::min<std::size_t>(out.text.size() * 2, kMaxSessionBytes + 1));
    }
    ssize_t n = ::read(fd, out.text.data() + got, out.text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Error::from_errno(errno);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.text.resize(got);
  out.stamp = stamp_of(st);
  return out;
}

std::optional<Session> read_session_file(const std::filesystem::path& path) {
  try {
    SessionText file = read_session_text(path);
    if (!utf8::is_valid(file.text)) return std::nullopt;
    Session s = session_from_json(file.text);
    s.on_disk = file.stamp;
    return s;
  } catch (const Error&) {
    return std::nullopt;
  }
}

}  // namespace

std::filesystem::path sessions_dir() { return kiv_dir() / "sessions"; }

namespace {

// "<seconds>-<six digits>" of `created` and a second reading of the clock.
std::string make_session_id(std::uint64_t created) {
  std::uint64_t fraction = read_clock().nanos % 1000000;
  char id[48];
  std::snprintf(id, sizeof id, "%llu-%06llu", static_cast<unsigned long long>(created),
                static_cast<unsigned long long>(fraction));
  return id;
}

}  // namespace

Session new_session(const std::filesystem::path& project_dir, std::string_view model) {
  std::uint64_t created = read_clock().secs;
  Session s;
  s.id = make_session_id(created);
  s.cwd = path_text(project_dir);
  s.model = std::string(model);
  s.created_ts = created;
  s.updated_ts = created;
  return s;
}

void update_session(Session& session, const std::vector<ChatMessage>& history,
                    const std::vector<TodoItem>& todos, std::string_view model) {
  session.history.clear();
  session.history.reserve(history.size());
  for (const auto& m : history) {
    session.history.push_back(StoredMessage{m.role, m.content, m.tool_calls, m.tool_call_id});
  }
  session.todos = todos;
  session.model = std::string(model);
  session.updated_ts = read_clock().secs;
  if (!history.empty() && session.title.empty()) session.title = title_of(history);
}

bool is_safe_session_id(std::string_view id) {
  if (id.empty() || id == ".") return false;
  return id.find('/') == std::string_view::npos && id.find('\0') == std::string_view::npos &&
         id.find("..") == std::string_view::npos;
}

namespace {

// How long a save waits for the lock on the sessions folder. A save holds
// it for as long as it writes one file; a run stopped while holding it
// (Ctrl-Z, SIGSTOP) must not stop every other save in that HOME.
constexpr std::chrono::milliseconds kFolderLockWait{5000};

// The lock on the sessions folder: saves of every process take it while
// they compare a session file with what they know of it and replace it.
// Waits for it at most `wait`; held() tells whether it was taken.
class FolderLock {
 public:
  FolderLock(const std::filesystem::path& dir, std::chrono::milliseconds wait) {
    fd_.reset(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd_.valid()) throw Error::from_errno(errno);
    const LockWait lock = lock_exclusive_within(fd_.get(), wait);
    if (lock.error != 0) throw Error::from_errno(lock.error);
    held_ = lock.taken;
  }
  bool held() const { return held_; }

 private:
  UniqueFd fd_;
  bool held_ = false;
};

std::optional<SessionFileStamp> stamp_at(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    throw Error::from_errno(errno);
  }
  return stamp_of(st);
}

std::filesystem::path session_path(const std::filesystem::path& dir, const std::string& id) {
  return dir / (id + ".json");
}

void check_readable_size(const std::string& content) {
  if (content.size() > kMaxSessionBytes) {
    throw Error("会话超过 64 MiB(" + std::to_string(content.size() >> 20) + " MiB),存下也无法读回,未保存");
  }
}

}  // namespace

std::optional<std::string> save_session(const std::filesystem::path& dir, Session& session) {
  if (!is_safe_session_id(session.id)) {
    throw Error("会话 id 不能用作文件名:「" + escape_control_chars(session.id) + "」");
  }
  try {
    ensure_private_dir(dir);
  } catch (const Error& e) {
    throw e.context("创建 sessions 目录失败");
  } catch (const std::filesystem::filesystem_error& e) {
    throw Error::from_errno(e.code().value()).context("创建 sessions 目录失败");
  }
  std::string content = session_to_json(session);
  check_readable_size(content);
  // A temporary file of its own in the same folder, so that saves of one
  // session from two processes never write into each other's file.
  // Its name carries the process id and the process holds a lock on it
  // while writing, so that one left by a process that was killed is told
  // apart from one being written, and removed here.
  remove_stale_temps(dir, StaleKind::files, own_temp_owner);

  // From the look at the session's file to its replacement, no other save
  // can come between. Without the lock (another run holds it for too long)
  // no file is replaced: the session goes to a name no file has.
  FolderLock lock(dir, kFolderLockWait);
  std::optional<std::string> moved_from;
  auto move_to_new_id = [&] {
    std::string id;
    do {
      id = make_session_id(read_clock().secs);
    } while (id == session.id || stamp_at(session_path(dir, id)));
    if (!moved_from) moved_from = session.id;
    session.id = id;
    content = session_to_json(session);
    check_readable_size(content);
  };
  const std::optional<SessionFileStamp> found = stamp_at(session_path(dir, session.id));
  // Another run has written this session (or its id) since this one loaded
  // or saved it: its work stays, and this run's goes to a new id.
  if (found != session.on_disk || (!lock.held() && found)) move_to_new_id();
  std::filesystem::path final_path;
  for (;;) {
    final_path = session_path(dir, session.id);
    std::string tmp;
    UniqueFd fd = create_own_temp(AT_FDCWD, (dir / (session.id + ".json")).native(), tmp);
    if (!fd.valid()) throw Error::from_errno(errno);
    try {
      if (::fchmod(fd.get(), 0600) != 0) throw Error::from_errno(errno);
      if (int err = write_all(fd.get(), content)) throw Error::from_errno(err);
      if (::fsync(fd.get()) != 0) throw Error::from_errno(errno);
    } catch (...) {
      fd.reset();
      ::unlink(tmp.c_str());
      throw;
    }
    if (int err = fd.close(); err != 0) {
      ::unlink(tmp.c_str());
      throw Error::from_errno(err);
    }
    const int err = lock.held() ? (::rename(tmp.c_str(), final_path.c_str()) == 0 ? 0 : errno)
                                : rename_no_replace(tmp, final_path);
    if (err == 0) break;
    ::unlink(tmp.c_str());
    if (lock.held() || err != EEXIST) throw Error::from_errno(err);
    move_to_new_id();  // taken meanwhile by another run
  }
  session.on_disk = stamp_at(final_path);
  return moved_from;
}

TurnSave save_session_after_turn(const std::filesystem::path& dir, const std::vector<ChatMessage>& history,
                                 const std::vector<TodoItem>& todos, std::string_view model, Session& session) {
  update_session(session, history, todos, model);
  TurnSave result;
  try {
    result.moved_from = save_session(dir, session);
  } catch (const Error& e) {
    result.failure = e.full_text();
  } catch (const std::exception& e) {
    result.failure = std::string(e.what());
  }
  return result;
}

Session load_session(const std::filesystem::path& dir, std::string_view id) {
  std::string shown = "找不到会话 " + escape_control_chars(id);
  if (!is_safe_session_id(id)) throw Error("会话 id 不能用作文件名").context(shown);
  SessionText file;
  try {
    file = read_session_text(dir / (std::string(id) + ".json"));
  } catch (const Error& e) {
    throw e.context(shown);
  }
  if (!utf8::is_valid(file.text)) throw Error("stream did not contain valid UTF-8").context(shown);
  Session s;
  try {
    s = session_from_json(file.text);
  } catch (const Error& e) {
    throw e.context("会话文件解析失败(可能已损坏)");
  }
  // Saved back over this file only while it stays as read here; a file
  // named unlike its id is never written over.
  if (s.id == id) s.on_disk = file.stamp;
  return s;
}

void visit_sessions(const std::filesystem::path& dir, const std::function<void(Session&&)>& visit) {
  UniqueDir d(::opendir(dir.c_str()));
  if (!d) return;
  while (struct dirent* entry = ::readdir(d.get())) {
    std::string_view name = entry->d_name;
    size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || name.substr(dot + 1) != "json") continue;
    if (auto s = read_session_file(dir / std::string(name))) {
      // Only the session's own file is saved over; a copy under another
      // name (a leftover, a file renamed by hand) was not read from there.
      if (name.substr(0, dot) != s->id) s->on_disk.reset();
      visit(std::move(*s));
    }
  }
}

namespace {

// Keeps `s` when it is newer than what `best` holds; of equal times the one
// met first stays, as in the listing.
void keep_newer(std::optional<Session>& best, Session&& s) {
  if (!best || s.updated_ts > best->updated_ts) best = std::move(s);
}

}  // namespace

std::optional<Session> session_to_resume(const std::filesystem::path& dir,
                                         const std::filesystem::path& project_dir) {
  std::string want = path_text(project_dir);
  std::optional<Session> here, any;
  visit_sessions(dir, [&](Session&& s) {
    if (s.cwd == want) {
      keep_newer(here, std::move(s));
      any.reset();
    } else if (!here) {
      keep_newer(any, std::move(s));
    }
  });
  return here ? std::move(here) : std::move(any);
}

std::size_t count_user_turns(const std::vector<StoredMessage>& history) {
  return static_cast<std::size_t>(
      std::count_if(history.begin(), history.end(), [](const StoredMessage& m) { return m.role == "user"; }));
}

std::vector<ChatMessage> stored_to_chat(const std::vector<StoredMessage>& history) {
  std::vector<ChatMessage> out;
  out.reserve(history.size());
  for (const auto& m : history) {
    std::string role = (m.role == "system" || m.role == "assistant" || m.role == "tool") ? m.role : "user";
    out.push_back(ChatMessage{std::move(role), m.content, m.tool_calls, m.tool_call_id});
  }
  return out;
}

}  // namespace kiv
