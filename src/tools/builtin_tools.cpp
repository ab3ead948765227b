#include "tools/builtin_tools.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/error.h"
#include "base/fd.h"
#include "base/io.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/utf8.h"
#include "store/stale_temps.h"
#include "sandbox/open_beneath.h"
#include "sandbox/sandbox.h"
#include "tools/shell.h"

namespace kiv {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMaxReadLines = 2000;
constexpr size_t kMaxResultLines = 200;
constexpr const char* kMaxMatchesPerFile = "200";

// A path with a NUL would reach the system cut short, naming another file
// than the one that was approved.
void reject_nul(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) throw Error("路径中含有 NUL 字符");
}

// Absolute paths are used as given, every other one is joined to the project.
fs::path resolve(const fs::path& project_dir, const std::string& path) {
  reject_nul(path);
  if (!path.empty() && path.front() == '/') return fs::path(path);
  return project_dir / path;
}

// Splits at line feeds, dropping a carriage return before each; a final line
// without line feed counts, a final line feed opens no empty line.
template <class F>
void for_each_line(std::string_view text, F&& f) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(pos, end - pos);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!f(line)) return;
    if (nl == std::string_view::npos) return;
    pos = nl + 1;
  }
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t s = a + b;
  return s < a ? UINT64_MAX : s;
}

// Checks that a text read in pieces is UTF-8: a sequence split between two
// pieces is held back until its end arrives.
class Utf8Stream {
 public:
  bool feed(std::string_view piece) {
    pending_.append(piece);
    size_t cut = pending_.size();
    // A lead byte in the last three whose sequence runs past the end.
    for (size_t back = 1; back <= 3 && back <= pending_.size(); ++back) {
      unsigned char c = static_cast<unsigned char>(pending_[pending_.size() - back]);
      if ((c & 0xC0) == 0x80) continue;
      size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
      if (need > back) cut = pending_.size() - back;
      break;
    }
    if (!utf8::is_valid(std::string_view(pending_).substr(0, cut))) return false;
    pending_.erase(0, cut);
    return true;
  }
  bool finish() const { return pending_.empty(); }

 private:
  std::string pending_;
};

// Output kept beyond this is never shown: every result is cut far shorter
// by truncate_tool_output.
constexpr size_t kMaxKeptReadBytes = size_t{1} << 20;

// Characters read_file keeps free under the output cap for its closing note.
constexpr size_t kReadNoteRoom = 100;

// read_file counts every line of the file: a larger file (a sparse one of a
// terabyte, say) is refused rather than scanned for minutes.
constexpr std::uint64_t kMaxReadFileBytes = std::uint64_t{256} << 20;

// Opens a file or folder the call names: beneath the project when the call
// runs contained, as the path says otherwise.
using Beneath = sandbox::BeneathFolder;

// The lines read_file returns: those of the window [offset, offset +
// limit), numbered, whole lines only and as many as fit under the tool
// output cap with room left for the closing note.
class ReadWindow {
 public:
  ReadWindow(std::uint64_t offset, std::uint64_t limit)
      : offset_(offset), limit_(limit), end_(saturating_add(offset, limit)) {}

  bool holds(std::uint64_t index) const { return index >= offset_ && index < end_ && limit_ > 0; }

  // Adds line `index` (0-based) unless the cap was reached.
  void add(std::uint64_t index, std::string_view text) {
    if (cut_at_) return;
    char num[32];
    std::snprintf(num, sizeof num, "%5llu\t", static_cast<unsigned long long>(index + 1));
    const size_t num_chars = utf8::char_count(num);
    const size_t chars = num_chars + utf8::char_count(text) + 1;
    if (out_chars_ + chars > kRoom) {
      cut_at_ = index;
      if (!out_.empty()) return;
      // One line longer than the cap: what fits of it, and the note says
      // so and points past it.
      text = utf8::take_chars(text, kRoom - num_chars - 1);
      cut_at_ = index + 1;
      cut_line_ = CutLine{index, utf8::char_count(text)};
    }
    out_ += num;
    out_ += text;
    out_ += '\n';
    out_chars_ += chars;
  }

  // The lines with the closing note for a file of `total` lines.
  std::string finish(std::uint64_t total) && {
    std::string cut;
    if (cut_line_)
      cut = "第 " + std::to_string(cut_line_->index + 1) + " 行过长,只显示了前 " + std::to_string(cut_line_->shown) +
            " 个字符";
    if (cut_at_ && *cut_at_ < total)
      out_ += "……(" + (cut.empty() ? std::string() : cut + ";") + "共 " + std::to_string(total) +
              " 行,已截断,可用 offset/limit 续读,下次 offset " + std::to_string(*cut_at_) + ")\n";
    else if (end_ < total)
      out_ += "……(共 " + std::to_string(total) + " 行,已截断,可用 offset/limit 续读)\n";
    else if (cut_line_)
      out_ += "……(" + cut + ",输出过长已截断)\n";
    return std::move(out_);
  }

 private:
  static constexpr size_t kRoom = kMaxToolOutputChars - kReadNoteRoom;
  struct CutLine {
    std::uint64_t index;
    size_t shown;  // characters of it shown
  };
  const std::uint64_t offset_, limit_, end_;
  std::string out_;
  size_t out_chars_ = 0;
  std::optional<std::uint64_t> cut_at_;  // the first line left out
  std::optional<CutLine> cut_line_;
};

// Splits a file's text, handed in blocks, into lines for a ReadWindow:
// only the window's lines are kept, the rest is counted; the text is
// checked to be UTF-8 on the way.
class LineCounter {
 public:
  explicit LineCounter(ReadWindow& window) : window_(window) {}

  // False when the text is not UTF-8.
  bool feed(std::string_view block) {
    if (!check_.feed(block)) return false;
    any_ = true;
    last_was_feed_ = block.back() == '\n';
    size_t pos = 0;
    while (pos < block.size()) {
      const void* hit = std::memchr(block.data() + pos, '\n', block.size() - pos);
      size_t nl = hit ? static_cast<size_t>(static_cast<const char*>(hit) - block.data()) : block.size();
      if (window_.holds(index_) && line_.size() < kMaxKeptReadBytes)
        line_.append(block.substr(pos, std::min(nl - pos, kMaxKeptReadBytes - line_.size())));
      if (!hit) break;
      if (window_.holds(index_)) {
        std::string_view text(line_);
        if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
        window_.add(index_, text);
      }
      line_.clear();
      ++index_;
      pos = nl + 1;
    }
    return true;
  }

  // The number of lines, after the last block; false when the text ended
  // inside a character.
  bool finish(std::uint64_t& total) {
    if (!check_.finish()) return false;
    // A last line without a line feed counts as well.
    if (any_ && !last_was_feed_) {
      if (window_.holds(index_)) window_.add(index_, line_);
      ++index_;
    }
    total = index_;
    return true;
  }

 private:
  ReadWindow& window_;
  Utf8Stream check_;
  std::string line_;         // the kept part of the current line
  std::uint64_t index_ = 0;  // of the current line
  bool any_ = false, last_was_feed_ = false;
};

std::string run_read_file(const ReadFileCall& c, const fs::path& project_dir, const Beneath* beneath) {
  // The file is read in blocks: only the lines of the window are kept, the
  // rest is counted and checked, so a file of any size costs little memory.
  ReadWindow window(c.offset.value_or(0), std::min(c.limit.value_or(kMaxReadLines), kMaxReadLines));
  LineCounter lines(window);
  bool valid = true;
  auto on_block = [&](std::string_view block) { return valid = lines.feed(block); };
  fs::path path = resolve(project_dir, c.path);
  if (beneath)
    read_regular_fd_blocks(beneath->open(path, O_RDONLY | O_NONBLOCK).release(), kMaxReadFileBytes, on_block);
  else
    read_regular_file_blocks(path, kMaxReadFileBytes, on_block);
  std::uint64_t total = 0;
  if (!valid || !lines.finish(total)) throw Error("stream did not contain valid UTF-8", ErrorKind::io);
  return std::move(window).finish(total);
}

// Writes `data` over an existing file without a moment in which the file is
// cut short: a full copy is written beside it and moved over it, with the
// file's own mode. A file with further hard links, one owned by another user
// or group (a new file would change hands), or in a folder that takes no new
// file, is rewritten in place.
void write_whole_file(const fs::path& path, std::string_view data) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    if (::access(path.c_str(), W_OK) != 0) throw Error::from_errno(errno);
    fs::path real = path;
    std::error_code ec;
    if (fs::is_symlink(path, ec)) {
      auto resolved = fs::canonical(path, ec);
      if (!ec) real = resolved;
    }
    fs::path dir = real.has_parent_path() ? real.parent_path() : fs::path(".");
    if (st.st_nlink == 1 && st.st_uid == ::geteuid() && st.st_gid == ::getegid() &&
        ::access(dir.c_str(), W_OK) == 0) {
      write_file_replacing(path, data, st.st_mode & 07777);
      return;
    }
  }
  bool existed = ::access(path.c_str(), F_OK) == 0;
  // A FIFO or a device at the path is refused, never opened and waited on.
  UniqueFd fd(open_regular_file(path, O_WRONLY | O_CREAT | O_TRUNC, 0666));
  if (int err = write_all(fd.get(), data)) {
    fd.reset();
    if (!existed) ::unlink(path.c_str());
    throw Error::from_errno(err);
  }
  if (int err = fd.close(); err != 0) throw Error::from_errno(err);
}

// write_whole_file for a file opened beneath the project: links inside the
// project are followed to the file they name, the folder is held open, and
// the file and its temporary copy are opened in that folder without
// following a link.
void write_whole_file_beneath(const Beneath& beneath, const fs::path& path, std::string_view data) {
  fs::path rel = beneath.relative(path);
  {
    int probe = sandbox::open_beneath(beneath.fd(), rel.empty() ? "." : rel.c_str(), O_PATH);
    if (probe == -EXDEV || probe == -ELOOP) throw sandbox::LeadsOut(sandbox::kLeadsOutMessage);
    if (probe >= 0) {
      UniqueFd held(probe);
      std::error_code ec;
      fs::path real = fs::read_symlink("/proc/self/fd/" + std::to_string(probe), ec);
      if (!ec) rel = beneath.relative(real);
    }
  }
  fs::path parent = rel.parent_path();
  std::string leaf = rel.filename().string();
  if (leaf.empty() || leaf == "." || leaf == "..") throw Error::from_errno(EISDIR);
  UniqueFd dir = beneath.open(parent.empty() ? fs::path(".") : parent, O_PATH | O_DIRECTORY);
  struct stat st {};
  bool exists = ::fstatat(dir.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (exists && S_ISDIR(st.st_mode)) throw Error::from_errno(EISDIR);
  if (exists && !S_ISREG(st.st_mode)) throw Error("不是普通文件");
  if (exists && ::faccessat(dir.get(), leaf.c_str(), W_OK, AT_SYMLINK_NOFOLLOW) != 0)
    throw Error::from_errno(errno);
  if (exists && st.st_nlink == 1 && st.st_uid == ::geteuid() && st.st_gid == ::getegid() &&
      ::faccessat(dir.get(), ".", W_OK, 0) == 0) {
    // A full copy beside it, moved over it.
    // Copies that ended runs left in this folder go first; a file the
    // index lists stays, whatever its name.
    const fs::path held_dir = "/proc/self/fd/" + std::to_string(dir.get());
    std::error_code ec;
    fs::path real_dir = fs::read_symlink(held_dir, ec);
    if (!ec) remove_stale_replacement_temps(held_dir, real_dir);
    std::string tmp;
    // Held locked until renamed: a later run leaves it alone meanwhile.
    UniqueFd fd = create_own_temp(dir.get(), leaf, tmp);
    if (!fd.valid()) throw Error::from_errno(errno);
    auto fail = [&](int err) {
      fd.reset();
      ::unlinkat(dir.get(), tmp.c_str(), 0);
      throw Error::from_errno(err);
    };
    if (::fchmod(fd.get(), st.st_mode & 07777) != 0) fail(errno);
    if (int err = write_all(fd.get(), data)) fail(err);
    if (::fsync(fd.get()) != 0) fail(errno);
    if (int err = fd.close(); err != 0) fail(err);
    if (::renameat(dir.get(), tmp.c_str(), dir.get(), leaf.c_str()) != 0) {
      int err = errno;
      ::unlinkat(dir.get(), tmp.c_str(), 0);
      throw Error::from_errno(err);
    }
    return;
  }
  UniqueFd fd(::openat(dir.get(), leaf.c_str(),
                       O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666));
  if (!fd.valid()) throw Error::from_errno(errno == ELOOP ? EXDEV : errno);
  struct stat now {};
  if (::fstat(fd.get(), &now) != 0 || !S_ISREG(now.st_mode)) throw Error("不是普通文件");
  if (int err = write_all(fd.get(), data)) {
    fd.reset();
    if (!exists) ::unlinkat(dir.get(), leaf.c_str(), 0);
    throw Error::from_errno(err);
  }
  if (int err = fd.close(); err != 0) throw Error::from_errno(err);
}

// The folders of `path` beneath the project, created as needed.
void create_dirs_beneath(const Beneath& beneath, const fs::path& path) {
  fs::path rel = beneath.relative(path), prefix;
  for (const auto& part : rel) {
    if (part.empty()) continue;
    fs::path parent = prefix.empty() ? fs::path(".") : prefix;
    prefix /= part;
    int fd = sandbox::open_beneath(beneath.fd(), prefix.c_str(), O_PATH | O_DIRECTORY);
    if (fd == -ENOENT) {
      UniqueFd up = beneath.open(parent, O_PATH | O_DIRECTORY);
      if (::mkdirat(up.get(), part.c_str(), 0777) != 0 && errno != EEXIST) throw Error::from_errno(errno);
      fd = sandbox::open_beneath(beneath.fd(), prefix.c_str(), O_PATH | O_DIRECTORY);
    }
    if (fd == -EXDEV || fd == -ELOOP) throw sandbox::LeadsOut(sandbox::kLeadsOutMessage);
    if (fd < 0) throw Error::from_errno(-fd);
    UniqueFd opened(fd);  // the folder is there, beneath the project: closed again
  }
}

std::string run_edit(const EditCall& c, const fs::path& project_dir, const Beneath* beneath) {
  fs::path path = resolve(project_dir, c.path);
  // The whole file is held, and written out again: only up to a size.
  std::string text;
  auto on_block = [&](std::string_view block) {
    if (text.size() + block.size() > kMaxEditBytes)
      throw Error("文件超过 " + std::to_string(kMaxEditBytes >> 20) + " MiB,edit 不处理这么大的文件");
    text.append(block);
    return true;
  };
  if (beneath)
    read_regular_fd_blocks(beneath->open(path, O_RDONLY | O_NONBLOCK).release(), UINT64_MAX, on_block);
  else
    read_regular_file_blocks(path, UINT64_MAX, on_block);
  if (!utf8::is_valid(text)) throw Error("stream did not contain valid UTF-8", ErrorKind::io);
  std::string updated;
  size_t count = 0;
  if (c.old_string.empty()) {
    // The empty text occurs before every character and at the end.
    count = utf8::char_count(text) + 1;
    if (count > 1 && !c.replace_all)
      throw Error("old_string 出现 " + std::to_string(count) + " 次,需更多上下文或 replace_all");
    size_t pos = 0;
    updated.reserve(text.size() + count * c.new_string.size());
    updated += c.new_string;
    while (pos < text.size()) {
      size_t start = pos;
      utf8::decode(text, pos);
      updated.append(text, start, pos - start);
      updated += c.new_string;
    }
  } else {
    for (size_t at = text.find(c.old_string); at != std::string::npos;
         at = text.find(c.old_string, at + c.old_string.size()))
      ++count;
    if (count == 0) throw Error("old_string 未在文件中找到,请核对(注意空白/缩进)");
    if (count > 1 && !c.replace_all)
      throw Error("old_string 出现 " + std::to_string(count) + " 次,需更多上下文或 replace_all");
    size_t pos = 0;
    for (size_t at = text.find(c.old_string); at != std::string::npos;
         at = text.find(c.old_string, at + c.old_string.size())) {
      updated.append(text, pos, at - pos);
      updated += c.new_string;
      pos = at + c.old_string.size();
    }
    updated.append(text, pos, std::string::npos);
  }
  if (beneath)
    write_whole_file_beneath(*beneath, path, updated);
  else
    write_whole_file(path, updated);
  return "已替换 " + std::to_string(count) + " 处";
}

std::string run_write(const WriteCall& c, const fs::path& project_dir, const Beneath* beneath) {
  fs::path path = resolve(project_dir, c.path);
  if (beneath) {
    if (path.has_parent_path()) create_dirs_beneath(*beneath, path.parent_path());
    write_whole_file_beneath(*beneath, path, c.content);
    return "已写入 " + std::to_string(c.content.size()) + " 字节到 " + c.path;
  }
  if (path.has_parent_path()) create_dirs(path.parent_path(), 0777);
  write_whole_file(path, c.content);
  return "已写入 " + std::to_string(c.content.size()) + " 字节到 " + c.path;
}

std::vector<std::string> entries_of(UniqueDir d);

std::string run_list_dir(const ListDirCall& c, const fs::path& project_dir, const Beneath* beneath) {
  std::vector<std::string> names;
  if (beneath) {
    UniqueFd fd = beneath->open(resolve(project_dir, c.path), O_RDONLY | O_DIRECTORY);
    UniqueDir d(::fdopendir(fd.get()));
    if (!d) throw Error::from_errno(errno);
    fd.release();  // the stream owns it now
    names = entries_of(std::move(d));
  } else {
    names = list_dir_entries(resolve(project_dir, c.path));
  }
  std::sort(names.begin(), names.end());
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += '\n';
    out += names[i];
  }
  return out;
}

// Whether the search output already holds more than the lines that will be
// shown: after leading white space, the line feed ending the last shown line
// is followed by something other than white space.
bool enough_lines(std::string_view out) {
  std::string_view rest = utf8::trim_start(out);
  size_t pos = 0;
  for (size_t i = 0; i < kMaxResultLines; ++i) {
    size_t nl = rest.find('\n', pos);
    if (nl == std::string_view::npos) return false;
    pos = nl + 1;
  }
  return !utf8::trim_start(rest.substr(pos)).empty();
}

std::string run_tool(BuiltinToolCall& call, const fs::path& project_dir, std::vector<TodoItem>& todos,
                     Containment how) {
  std::optional<Beneath> beneath;
  bool opens_path = std::holds_alternative<ReadFileCall>(call) || std::holds_alternative<EditCall>(call) ||
                    std::holds_alternative<WriteCall>(call) || std::holds_alternative<ListDirCall>(call);
  if (how == Containment::read_only && opens_path && sandbox::beneath_supported()) beneath.emplace(project_dir);
  struct Runner {
    const fs::path& project_dir;
    std::vector<TodoItem>& todos;
    const Beneath* beneath;
    Containment how;
    std::string operator()(const ReadFileCall& c) const { return run_read_file(c, project_dir, beneath); }
    std::string operator()(const EditCall& c) const { return run_edit(c, project_dir, beneath); }
    std::string operator()(const WriteCall& c) const { return run_write(c, project_dir, beneath); }
    std::string operator()(const BashCall& c) const {
      return run_shell_command(c.timeout_secs, project_dir, c.command, ShellInput::none, how).text;
    }
    std::string operator()(const GrepCall& c) const {
      return search_with(choose_search_program(), c.pattern, c.path, project_dir, how);
    }
    std::string operator()(const ListDirCall& c) const { return run_list_dir(c, project_dir, beneath); }
    std::string operator()(TodoWriteCall& c) const {
      todos = std::move(c.items);
      return render_todo_list(todos);
    }
  };
  return std::visit(Runner{project_dir, todos, beneath ? &*beneath : nullptr, how}, call);
}

}  // namespace

std::string execute_builtin_tool(BuiltinToolCall call, const fs::path& project_dir, std::vector<TodoItem>& todos,
                                 Containment how) {
  try {
    return truncate_tool_output(run_tool(call, project_dir, todos, how));
  } catch (const Error& e) {
    return "错误: " + e.full_text();
  } catch (const std::exception& e) {
    return std::string("错误: ") + e.what();
  }
}

bool path_leads_out(const BuiltinToolCall& call, const fs::path& project_dir) {
  if (!sandbox::beneath_supported()) return false;
  const std::string* path = nullptr;
  std::visit(
      [&](const auto& c) {
        if constexpr (requires { c.path; }) {
          if constexpr (std::is_same_v<std::decay_t<decltype(c.path)>, std::string>) path = &c.path;
        }
      },
      call);
  if (!path || std::holds_alternative<GrepCall>(call)) return false;
  try {
    Beneath beneath(project_dir);
    UniqueFd opened = beneath.open(resolve(project_dir, *path), O_PATH);
  } catch (const sandbox::LeadsOut&) {
    return true;
  } catch (const Error&) {
    // Missing, unreadable: the tool itself reports it.
  }
  return false;
}

std::string render_todo_list(const std::vector<TodoItem>& items) {
  if (items.empty()) return "(待办为空)";
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += '\n';
    out += std::to_string(i + 1) + ". [" + (items[i].done ? "x" : " ") + "] " + items[i].text;
  }
  return out;
}

SearchProgram choose_search_program() {
  return program_on_path("rg") ? SearchProgram::rg : SearchProgram::grep;
}

std::string search_with(SearchProgram program, std::string_view pattern, const std::optional<std::string>& path,
                        const fs::path& project_dir, Containment how) {
  std::string target = path.value_or(".");
  if (pattern.find('\0') != std::string_view::npos) throw Error("搜索模式中含有 NUL 字符");
  reject_nul(target);
  // The search has no time limit: a FIFO, device or socket named as its
  // path would be read and waited on for good, so only a regular file or a
  // folder is searched, as the read tool reads regular files alone. Both
  // programs skip such files met while walking a folder.
  struct stat named {};
  if (::stat(resolve(project_dir, target).c_str(), &named) == 0 && !S_ISREG(named.st_mode) &&
      !S_ISDIR(named.st_mode))
    throw Error("不是普通文件");
  sandbox::Grants grants;
  if (program == SearchProgram::rg && how == Containment::read_only && sandbox::in_force()) {
    // An rg installed outside the system's folders (~/.cargo/bin) starts
    // confined with that one file granted.
    auto rg = find_own_program("rg");
    if (!rg) throw Error("找不到 rg");
    if (!sandbox::can_start(*rg, project_dir)) grants.read.push_back(real_location(*rg));
  }
  SpawnOptions options;
  // "--" ends the options: a path that begins with "-" stays a path. The
  // pattern is the argument of "-e" and can never be read as an option.
  if (program == SearchProgram::rg)
    options.argv = {"rg", "--no-heading", "-n", "--max-count", kMaxMatchesPerFile, "-e", std::string(pattern), "--",
                    target};
  else
    options.argv = {"grep", "-rn", "-e", std::string(pattern), "--", target};
  options.cwd = project_dir.string();
  // The search never needs our input, and a path of "-" would have it read
  // (and eat) the user's terminal with no time limit.
  options.in = Stdio::null;
  options.out = Stdio::pipe;
  options.err = Stdio::null;  // complaints of the search program are not shown
  // The text without its "错误: ", which the tool's caller adds.
  auto not_contained = [](std::string_view cause) {
    std::string text = not_contained_text(cause);
    return Error(text.substr(text.find(' ') + 1));
  };
  std::string cause;
  if (how == Containment::read_only && sandbox::in_force() &&
      !sandbox::confine(options, project_dir, sandbox::Reach::project, grants, &cause))
    throw not_contained(cause);

  // Only the first lines are shown, so reading stops once more than those
  // have arrived: a pattern matching all of a large tree stays quick.
  Child child;
  try {
    child = Child::spawn(options);
  } catch (const BeforeExecFailed& e) {
    throw not_contained(e.full_text());
  }
  std::string out;
  char buf[65536];
  int fd = child.stdout_fd();
  bool cut = false;
  size_t line_feeds = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error::from_errno(errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    line_feeds += static_cast<size_t>(std::count(buf, buf + n, '\n'));
    if (line_feeds > kMaxResultLines && enough_lines(out)) {
      cut = true;
      break;
    }
  }
  child.close_stdout();
  if (cut) child.kill();
  child.wait();

  std::string text = utf8::lossy(out);
  std::string_view trimmed = utf8::trim(text);
  if (trimmed.empty()) return "(无匹配)";
  return limit_output_lines(trimmed);
}

std::vector<std::string> list_dir_entries(const fs::path& dir) {
  UniqueDir d(::opendir(dir.c_str()));
  if (!d) throw Error::from_errno(errno);
  return entries_of(std::move(d));
}

namespace {

// The entries of an open listing, which it closes.
std::vector<std::string> entries_of(UniqueDir d) {
  std::vector<std::string> names;
  int dfd = ::dirfd(d.get());
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(d.get());
    if (!e) break;
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      is_dir = ::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    std::string shown = utf8::lossy(name);
    if (is_dir) shown += '/';
    names.push_back(std::move(shown));
  }
  return names;
}

}  // namespace

std::string limit_output_lines(std::string_view text) {
  std::string out;
  size_t lines = 0;
  bool more = false;
  for_each_line(text, [&](std::string_view line) {
    if (lines == kMaxResultLines) {
      more = true;
      return false;
    }
    if (lines) out += '\n';
    out += line;
    ++lines;
    return true;
  });
  if (more) out += "\n……(仅显示前 " + std::to_string(kMaxResultLines) + " 行)";
  return out;
}

}  // namespace kiv
