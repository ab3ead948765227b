#include "commands/memory_cmd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "agent/confined_read.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/io.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/utf8.h"
#include "commands/page_io.h"
#include "commands/templates.h"
#include "store/audit_log.h"

namespace kiv {

namespace fs = std::filesystem;

namespace {

constexpr const char* kOutsideLink = "KIV.md 是指向项目外的符号链接,拒绝写入(仅写项目内真实文件)";
constexpr const char* kGitLink = "KIV.md 指向 .git 目录内的文件,拒绝写入(仅写项目内真实文件)";
constexpr const char* kNotRegular = "KIV.md 不是普通文件,拒绝写入";

// The real path of `path`, or nothing when it cannot be resolved (a
// dangling link, a loop).
std::optional<fs::path> real_path(const fs::path& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return std::nullopt;
  return fs::path(buf);
}

// The file an append goes to: the memory file itself, or the real file a
// symbolic link there names when that file lies inside the project and
// outside its git folder.
fs::path append_target(const fs::path& memory_path) {
  struct stat st;
  if (::lstat(memory_path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return memory_path;
  fs::path project = memory_path.has_parent_path() ? memory_path.parent_path() : fs::path(".");
  std::optional<fs::path> target = real_path(memory_path);
  std::optional<fs::path> root = real_path(project);
  if (!target || !root || *target == *root || !path_within(*target, *root)) throw Error(kOutsideLink);
  if (in_git_folder(target->lexically_relative(*root))) throw Error(kGitLink);
  return *target;
}

// Why the page does not show a memory file that is there, or nothing when
// it shows the missing-file hints instead.
std::optional<std::string> refusal_reason(ConfinedRefusal refusal) {
  switch (refusal) {
    case ConfinedRefusal::outside:
      return "它是指向项目外的符号链接";
    case ConfinedRefusal::git_folder:
      return "它指向 .git 目录内的文件";
    case ConfinedRefusal::not_regular:
      return "它不是普通文件";
    case ConfinedRefusal::too_large:
      return "文件过大(超过 " + std::to_string(kConfinedReadMaxBytes >> 20) + " MiB)";
    default:
      return std::nullopt;
  }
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

int memory_add(const fs::path& path, const std::vector<std::string>& words) {
  std::string joined;
  for (const std::string& w : words) {
    if (!joined.empty()) joined += ' ';
    joined += w;
  }
  std::string text(utf8::trim(joined));
  if (text.empty()) {
    std::fflush(stdout);
    std::fputs("用法:kiv memory add <内容>\n", stderr);
    return 2;
  }
  bool created = append_memory_entry(path, text);
  AuditLog audit = open_audit_log();
  append_audit_entry(audit, "memory", "KIV.md", "allow",
                     created ? "创建 KIV.md 并追加一条项目记忆" : "追加一条项目记忆", "", std::nullopt);
  put(stdout, std::string(created ? "+ 已创建 KIV.md," : "✓") + " 已记下:" + text + "\n");
  put(stdout, "(下次 `kiv` 启动即读入;REPL 内用 /memory 可让当前会话立即生效)\n");
  return 0;
}

}  // namespace

int cmd_memory(const std::optional<actions::MemoryAction>& action, const fs::path& project_dir) {
  fs::path path = project_dir / "KIV.md";
  if (!action || std::holds_alternative<actions::MemoryShow>(*action)) {
    show_project_memory(path, stdout);
  } else if (std::holds_alternative<actions::MemoryEdit>(*action)) {
    (void)edit_project_memory(path, stdout, stderr);
  } else {
    return memory_add(path, std::get<actions::MemoryAdd>(*action).text);
  }
  return 0;
}

void show_project_memory(const fs::path& memory_path, std::FILE* out) {
  fs::path dir = memory_path.has_parent_path() ? memory_path.parent_path() : fs::path(".");
  // The same reader as the system prompt's: what the model is not sent is
  // not shown either.
  ConfinedText read = read_confined(memory_path, dir);
  const std::optional<std::string>& content = read.text;
  if (content) {
    put(out, "\x1b[1m项目记忆\x1b[0m " + memory_path.string() + "\n\n");
    // The file may come with a cloned repository: its control characters
    // are shown, never sent to the terminal.
    put(out, escape_keeping_lines(*content));
    if (!content->ends_with('\n')) put(out, "\n");
    return;
  }
  if (std::optional<std::string> why = refusal_reason(read.refusal)) {
    put(out, "(KIV.md 未显示:" + *why + ",砚码不读它作项目记忆)\n");
    return;
  }
  put(out, "(本目录还没有 KIV.md)\n");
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
  // A FIFO would take the entry and keep nothing; a device is never opened.
  struct stat st;
  if (::stat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) throw Error(kNotRegular);
  bool created = create_template_file(target, kMemoryTemplate) == TemplateWrite::created;

  // Opened without following a link, so that a link put in place since the
  // look above is refused rather than written through.
  auto open_for_append = [&](int access) {
    try {
      return open_regular_file(target, access | O_APPEND | O_NOFOLLOW);
    } catch (const Error&) {
      if (::lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) throw Error(kOutsideLink);
      if (::stat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
        throw Error(kNotRegular);
      throw;
    }
  };
  UniqueFd fd;
  try {
    fd.reset(open_for_append(O_RDWR));
  } catch (const Error&) {
    if (::access(target.c_str(), R_OK) == 0) throw;
    fd.reset(open_for_append(O_WRONLY));
  }
  std::string line;
  if (lacks_final_line_end(fd.get())) line += '\n';
  line += "- " + one_line(text) + "\n";
  if (int err = write_all(fd.get(), line); err != 0) throw Error::from_errno(err);
  if (int err = fd.close(); err != 0) throw Error::from_errno(err);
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
