/*
 * Lists stored sessions, exports one as a Markdown transcript and writes transcripts to disk.
 * cmd_sessions gathers rows through visit_sessions, sorts them newest first and prints at most
 * kListedSessions. cmd_export takes a session by id or the project's latest, chooses a file with
 * export_file_name, renders it with render_session_markdown and writes it through
 * write_transcript. When given a project folder, write_transcript refuses a target that a link
 * leads out of the project and opens it without following links.
 */
#include "commands/sessions_cmd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <system_error>

#include "base/error.h"
#include "base/fd.h"
#include "base/io.h"
#include "base/paths.h"
#include "base/escape.h"
#include "base/utf8.h"
#include "commands/local_time.h"
#include "commands/named_output.h"
#include "commands/page_io.h"
#include "store/sessions.h"

namespace kiv {

namespace fs = std::filesystem;

namespace {

// The list shows at most this many sessions, newest first.
constexpr size_t kListedSessions = 30;

std::string path_text(const fs::path& p) { return utf8::lossy(p.native()); }

// What the session list shows of one session.
struct SessionRow {
  std::string id;
  std::string title;
  std::uint64_t updated_ts = 0;
  std::size_t turns = 0;
  // Set when the session's stored working folder equals the project path text exactly; no
  // normalising is done.
  bool here = false;
};

// The first line of a text (a "\r" before its end dropped).
std::string_view first_line(std::string_view text) {
  size_t nl = text.find('\n');
  if (nl == std::string_view::npos) return text;
  std::string_view line = text.substr(0, nl);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Folds the at-sign reference blocks of a user message to one-line markers.
std::string fold_references(std::string_view text) {
  // Example: "看 <引用文件 a.c>int x;</引用文件>" becomes "看 [已折叠引用文件 a.c]", where the tag's inner text is
  // trimmed and the block body is dropped.
  static constexpr std::string_view kFileOpener = "<引用文件 ";
  static constexpr std::string_view kDirOpener = "<引用目录 ";
  std::string out;
  std::string_view rest = text;
  for (;;) {
    size_t file_at = rest.find(kFileOpener);
    size_t dir_at = rest.find(kDirOpener);
    if (file_at == std::string_view::npos && dir_at == std::string_view::npos) {
      out += rest;
      return out;
    }
    // When only one opener is found, the other position is npos, the largest size_t, so this
    // comparison picks the one that was found.
    bool is_file = file_at < dir_at;
    std::string_view opener = is_file ? kFileOpener : kDirOpener;
    std::string_view closer = is_file ? "</引用文件>" : "</引用目录>";
    size_t at = is_file ? file_at : dir_at;
    out += rest.substr(0, at);
    rest.remove_prefix(at + opener.size());
    size_t gt = rest.find('>');
    size_t close_at = rest.find(closer);
    if (gt != std::string_view::npos && close_at != std::string_view::npos && gt < close_at) {
      out += "[已折叠引用";
      out += is_file ? "文件" : "目录";
      out += ' ';
      out += utf8::trim(rest.substr(0, gt));
      out += ']';
      rest.remove_prefix(close_at + closer.size());
    } else {
      // An opener with no ">" before its closer is copied as text and the scan resumes after it,
      // so every pass moves forward.
      out += opener;
    }
  }
}

std::string shown_user_text(std::string_view text) {
  // A command output message shows only its trimmed first line, in italics.
  if (text.starts_with("[!命令输出]")) {
    return "_(" + std::string(utf8::trim(first_line(text))) + ")_";
  }
  return std::string(utf8::trim(fold_references(text)));
}

std::uint64_t now_secs() {
  struct timespec ts {};
  // A failing clock or a time before 1970 gives 0.
  if (::clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(ts.tv_sec);
}

}  // namespace

void write_transcript(const fs::path& path, std::string_view text, const std::optional<fs::path>& project_dir) {
  fs::path target = path;
  int no_follow = 0;
  if (project_dir) {
    std::error_code ec;
    fs::path named_root = fs::absolute(*project_dir, ec).lexically_normal();
    fs::path root = fs::weakly_canonical(named_root, ec);
    fs::path named = fs::absolute(path, ec).lexically_normal();
    struct stat st;
    bool link = ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    // A path the user names outside the project is taken as named; one that
    // a link leads out of the project is not.
    target = real_location(path);
    // Refused only when the path is a link or lies in the project (by its normalised or canonical
    // root) and its real location is outside that root. For project /p, /p/out.md linking to
    // /etc/x is refused, while /tmp/x.md named directly is written.
    if ((link || path_within(named, named_root) || path_within(named, root)) && !path_within(target, root))
      throw Error("目标经符号链接指向项目外,拒绝写入:" + path_text(path));
    // The place checked is the place written: a link put there since is
    // not followed.
    no_follow = O_NOFOLLOW;
  }
  // A FIFO or a device the user named is written into as it is; a socket,
  // a block device or a folder is refused.
  UniqueFd fd(open_named_stream(target, no_follow));
  if (!fd.valid()) {
    // Without a project folder no_follow is 0, so a link here is followed. O_NONBLOCK keeps a FIFO
    // that appeared since from blocking the open, and O_TRUNC empties an existing file.
    fd.reset(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | no_follow, 0666));
    if (!fd.valid()) throw Error::from_errno(errno).context("无法写入「" + escape_control_chars(path_text(path)) + "」");
    // A node of another kind put there since is not written either.
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
      throw Error("「" + escape_control_chars(path_text(path)) + "」不是普通文件,拒绝写入");
    int flags = ::fcntl(fd.get(), F_GETFL);
    // Back to blocking so that write_all waits rather than failing with EAGAIN.
    if (flags != -1) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  }
  if (int err = write_all(fd.get(), text); err != 0) throw Error::from_errno(err);
  if (int err = fd.close(); err != 0) throw Error::from_errno(err);
}

void cmd_sessions(const fs::path& project_dir) {
  std::string here = path_text(project_dir);
  std::vector<SessionRow> rows;
  // Each session is moved into its row, and the turn count is taken from its stored history.
  visit_sessions(sessions_dir(), [&](Session&& s) {
    rows.push_back(SessionRow{std::move(s.id), std::move(s.title), s.updated_ts, count_user_turns(s.history),
                              s.cwd == here});
  });
  if (rows.empty()) {
    put(stdout, "(暂无会话)\n");
    return;
  }
  // stable_sort keeps the visit order among sessions with equal timestamps.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const SessionRow& a, const SessionRow& b) { return a.updated_ts > b.updated_ts; });
  std::string page = "会话(★ = 当前目录):\n";
  size_t shown = std::min(rows.size(), kListedSessions);
  for (size_t i = 0; i < shown; ++i) {
    const SessionRow& row = rows[i];
    page += row.here ? "★" : " ";
    page += ' ';
    page += escape_control_chars(row.id);
    page += "  ";
    // Turn counts are padded to two columns, so 100 or more turns widen that row.
    page += pad_left(std::to_string(row.turns), 2);
    page += "轮  ";
    page += escape_control_chars(row.title);
    page += '\n';
  }
  page += "\n续跑:kiv --resume <id> · 本目录最近:kiv --resume\n";
  put(stdout, page);
}

void cmd_export(const std::optional<std::string>& resume, const std::optional<std::string>& path,
                const fs::path& project_dir) {
  fs::path dir = sessions_dir();
  Session session;
  // An empty --resume value counts as no id and takes the project's latest session.
  if (resume && !resume->empty()) {
    session = load_session(dir, *resume);
  } else {
    std::optional<Session> found = session_to_resume(dir, project_dir);
    if (!found) throw Error("没有可导出的会话;先跑一次任务,或 `kiv sessions` 查看");
    session = std::move(*found);
  }
  fs::path file = export_file_name(path, session.id, project_dir);
  std::string text =
      render_session_markdown(stored_to_chat(session.history), session.id, session.title, session.model, session.cwd);
  // No project folder is passed, so the link check is skipped and a link at the target is
  // followed.
  write_transcript(file, text);
  std::string note = "✓ 已导出会话 " + escape_control_chars(session.id) + " 到 " +
                     escape_control_chars(path_text(file)) + "(" +
                     std::to_string(count_user_turns(session.history)) + " 轮 · Markdown)。\n" +
                     "  这是人类可读转录;防篡改的可信记录用 `kiv audit export`。\n";
  put(stdout, note);
}

fs::path export_file_name(const std::optional<std::string>& path, std::string_view session_id,
                          const fs::path& project_dir) {
  std::string default_name = "kiv-会话-" + std::string(session_id) + ".md";
  // No path gives the default name in the project; an absolute path is kept, and a relative one is
  // taken under the project.
  if (!path) return project_dir / default_name;
  fs::path chosen = (!path->empty() && path->front() == '/') ? fs::path(*path) : project_dir / *path;
  std::error_code ec;
  // An existing folder gets the default name inside it: "out", where project/out is a folder,
  // gives project/out/kiv-会话-<id>.md. An error from the check counts as not a folder.
  if (fs::is_directory(chosen, ec)) return chosen / default_name;
  return chosen;
}

std::string render_session_markdown(const std::vector<ChatMessage>& history, std::string_view session_id,
                                    std::string_view title, std::string_view model, std::string_view cwd) {
  std::string heading(utf8::trim(first_line(title)));
  // The heading is the title's trimmed first line, or the session id when that is empty.
  if (heading.empty()) heading = session_id;
  std::string out;
  out += "# 砚码会话 · " + heading + "\n\n";
  out += "- 会话 ID:`" + std::string(session_id) + "`\n";
  out += "- 模型:" + std::string(model) + "\n";
  out += "- 工作目录:`" + std::string(cwd) + "`\n";
  out += "- 导出时间:" + format_local_time(now_secs()) + "\n\n";
  out += "> 人类可读转录,便于分享 / PR / 存档;防篡改的可信记录见 `kiv audit export`。\n\n";
  out += "---\n";
  for (const ChatMessage& m : history) {
    // A message without content is treated as empty text.
    std::string_view content = m.content ? std::string_view(*m.content) : std::string_view();
    if (m.role == "user") {
      std::string shown = shown_user_text(content);
      // User messages that are blank after folding are left out.
      if (utf8::trim(shown).empty()) continue;
      out += "\n## 用户\n\n" + shown + "\n";
    } else if (m.role == "assistant") {
      std::string_view text = utf8::trim(content);
      bool calls = m.tool_calls && !m.tool_calls->empty();
      // Assistant messages with neither text nor tool calls are skipped; messages of any other
      // role are never written.
      if (text.empty() && !calls) continue;
      out += "\n## 砚码\n\n";
      if (!text.empty()) {
        out += text;
        out += '\n';
      }
      if (calls) {
        out += "\n_(调用工具:";
        for (size_t i = 0; i < m.tool_calls->size(); ++i) {
          // Tool names are joined with "、" in call order.
          if (i) out += "、";
          out += (*m.tool_calls)[i].function.name;
        }
        out += ")_\n";
      }
    }
  }
  return out;
}

}  // namespace kiv
