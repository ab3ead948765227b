#include "commands/memory_cmd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/utf8.h"
#include "commands/page_io.h"
#include "commands/templates.h"
#include "trust/audit.h"

namespace kiv {

namespace fs = std::filesystem;

namespace {

constexpr const char* kOutsideLink = "KIV.md 是指向项目外的符号链接,拒绝写入(仅写项目内真实文件)";

// The real path of `path`, or nothing when it cannot be resolved (a
// dangling link, a loop).
std::optional<fs::path> real_path(const fs::path& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return std::nullopt;
  return fs::path(buf);
}

// Whether `inner` lies below `outer` (both real, absolute paths).
bool strictly_inside(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return i != inner.end();
}

// The file an append goes to: the memory file itself, or the real file a
// symbolic link there names when that file lies inside the project.
fs::path append_target(const fs::path& memory_path) {
  struct stat st;
  if (::lstat(memory_path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return memory_path;
  fs::path project = memory_path.has_parent_path() ? memory_path.parent_path() : fs::path(".");
  std::optional<fs::path> target = real_path(memory_path);
  std::optional<fs::path> root = real_path(project);
  if (!target || !root || !strictly_inside(*target, *root)) throw Error(kOutsideLink);
  return *target;
}

// The entry text: every run of white space becomes one space.
std::string one_line(std::string_view text) {
  std::string out;
  size_t pos = 0;
  bool gap = false;
  while (pos < text.size()) {
    size_t start = pos;
    char32_t cp = utf8::decode(text, pos);
    if (utf8::is_white_space(cp)) {
      gap = !out.empty();
      continue;
    }
    if (gap) out += ' ';
    gap = false;
    out.append(text.substr(start, pos - start));
  }
  return out;
}

void write_fd(int fd, std::string_view data) {
  if (int err = write_all(fd, data); err != 0) {
    ::close(fd);
    throw Error::from_errno(err);
  }
}

// Whether the file behind `fd` is not empty and its last byte is not "\n";
// false when that cannot be read.
bool lacks_final_line_end(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || st.st_size <= 0) return false;
  char last = 0;
  ssize_t n;
  do {
    n = ::pread(fd, &last, 1, st.st_size - 1);
  } while (n < 0 && errno == EINTR);
  return n == 1 && last != '\n';
}

// VISUAL when set and UTF-8, else EDITOR likewise; a set but blank VISUAL
// is taken as it is.
std::optional<std::string> editor_setting() {
  for (const char* name : {"VISUAL", "EDITOR"}) {
    const char* value = std::getenv(name);
    if (value && utf8::is_valid(value)) return std::string(value);
  }
  return std::nullopt;
}

std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t start = pos;
    char32_t cp = utf8::decode(text, pos);
    if (utf8::is_white_space(cp)) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word.append(text.substr(start, pos - start));
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

void memory_add(const fs::path& path, const std::vector<std::string>& words) {
  std::string joined;
  for (const std::string& w : words) {
    if (!joined.empty()) joined += ' ';
    joined += w;
  }
  std::string text(utf8::trim(joined));
  if (text.empty()) {
    std::fflush(stdout);
    std::fputs("用法:kiv memory add <内容>\n", stderr);
    std::exit(2);
  }
  bool created = append_memory_entry(path, text);
  AuditLog audit = open_audit_log();
  append_audit_entry(audit, "memory", "KIV.md", "allow",
                     created ? "创建 KIV.md 并追加一条项目记忆" : "追加一条项目记忆", "", std::nullopt);
  put(stdout, std::string(created ? "+ 已创建 KIV.md," : "✓") + " 已记下:" + text + "\n");
  put(stdout, "(下次 `kiv` 启动即读入;REPL 内用 /memory 可让当前会话立即生效)\n");
}

}  // namespace

void cmd_memory(const std::optional<actions::MemoryAction>& action, const fs::path& project_dir) {
  fs::path path = project_dir / "KIV.md";
  if (!action || std::holds_alternative<actions::MemoryShow>(*action)) {
    show_project_memory(path, stdout);
  } else if (std::holds_alternative<actions::MemoryEdit>(*action)) {
    (void)edit_project_memory(path, stdout, stderr);
  } else {
    memory_add(path, std::get<actions::MemoryAdd>(*action).text);
  }
}

void show_project_memory(const fs::path& memory_path, std::FILE* out) {
  std::optional<std::string> content;
  try {
    content = read_file(memory_path);
  } catch (const Error&) {
  }
  if (content && utf8::is_valid(*content)) {
    put(out, "\x1b[1m项目记忆\x1b[0m " + memory_path.string() + "\n\n");
    // The file may come with a cloned repository: its control characters
    // are shown, never sent to the terminal.
    put(out, escape_keeping_lines(*content));
    if (!content->ends_with('\n')) put(out, "\n");
    return;
  }
  put(out, "(本目录还没有 KIV.md)\n");
  fs::path dir = memory_path.has_parent_path() ? memory_path.parent_path() : fs::path(".");
  for (const char* name : {"CLAUDE.md", "AGENTS.md"}) {
    struct stat st;
    if (::stat((dir / name).c_str(), &st) == 0 && S_ISREG(st.st_mode))
      put(out, "  · 检测到 " + std::string(name) +
                          " —— 砚码启动时会读它作项目记忆;/memory 只读写首选文件 KIV.md\n");
  }
  put(out, "  运行 `kiv init` 生成模板,或 `/memory add <内容>` 直接创建并记一条。\n");
}

bool append_memory_entry(const fs::path& memory_path, std::string_view text) {
  fs::path target = append_target(memory_path);
  bool created = create_template_file(target, kMemoryTemplate) == TemplateWrite::created;

  // Opened without following a link, so that a link put in place since the
  // look above is refused rather than written through.
  int fd = ::open(target.c_str(), O_RDWR | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == EACCES) fd = ::open(target.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) throw Error(kOutsideLink);
    throw Error::from_errno(errno);
  }
  std::string line;
  if (lacks_final_line_end(fd)) line += '\n';
  line += "- " + one_line(text) + "\n";
  write_fd(fd, line);
  if (::close(fd) != 0) throw Error::from_errno(errno);
  return created;
}

bool edit_project_memory(const fs::path& memory_path, std::FILE* out, std::FILE* err) {
  try {
    if (create_template_file(memory_path, kMemoryTemplate) == TemplateWrite::created)
      put(out, "+ 已生成 KIV.md 模板\n");
  } catch (const Error& e) {
    put(err, "✗ 创建 KIV.md 失败:" + e.full_text() + "\n");
    return false;
  }
  std::optional<std::string> setting = editor_setting();
  std::vector<std::string> argv = setting ? split_words(*setting) : std::vector<std::string>{};
  if (argv.empty()) {
    put(out, "未设置 $EDITOR / $VISUAL。请手动编辑:" + memory_path.string() + "\n");
    return false;
  }
  argv.push_back(memory_path.string());
  SpawnOptions options;
  options.argv = std::move(argv);
  options.in = Stdio::inherit;
  options.out = Stdio::inherit;
  options.err = Stdio::inherit;
  std::fflush(out);
  std::fflush(err);
  try {
    Child editor = Child::spawn(options);
    (void)editor.wait();
  } catch (const Error& e) {
    put(err, "✗ 无法启动编辑器「" + *setting + "」:" + e.full_text() + "\n");
    return false;
  }
  return true;
}

}  // namespace kiv
