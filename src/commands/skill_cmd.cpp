/*
 * Lists the skills found for a project, or installs one skill from a SKILL.md file or from a
 * directory that holds one. Installation reads and parses the file, checks the skill name, and
 * refuses a source that overlaps the target or the staging area. It then prints a plan and asks
 * for confirmation. The new tree is copied into a private folder under skills/.staging and swapped
 * into skills/<name>, and the staging folder is removed afterwards. Skipped entries are reported
 * and an audit entry is appended, only after a successful swap.
 */
#include "commands/skill_cmd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <utility>

#include "agent/confined_read.h"
#include "agent/skills.h"
#include "base/error.h"
#include "base/escape.h"
#include "base/fd.h"
#include "base/io.h"
#include "base/paths.h"
#include "base/temp_folder.h"
#include "base/tree_copy.h"
#include "base/utf8.h"
#include "commands/page_io.h"
#include "store/audit_log.h"

namespace kiv {

namespace fs = std::filesystem;

namespace {

// Never returns, so callers can use it as the whole failure branch; the path is escaped before it
// goes into the message.
[[noreturn]] void copy_failure(const fs::path& path, int err) {
  throw Error::from_errno(err).context("复制 " + escape_control_chars(path.string()) + " 失败");
}

// ------------------------------------------------------------ paths

fs::path resolved(const fs::path& path) {
  // Making the path absolute and then weakly canonical resolves symbolic links in the existing
  // prefix, so different spellings of one place compare equal; if either step fails, the absolute
  // path is only normalised lexically.
  std::error_code ec;
  fs::path out = fs::weakly_canonical(fs::absolute(path, ec), ec);
  return ec ? fs::absolute(path, ec).lexically_normal() : out;
}

// A name that is exactly one ordinary path component, free of control
// characters and backslashes.
bool valid_skill_name(std::string_view name) {
  // For example, "a/b", "..", "x\\y" and "" are all rejected here, before any decoding.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\\') != std::string_view::npos)
    return false;
  size_t pos = 0;
  while (pos < name.size()) {
    char32_t cp = utf8::decode(name, pos);
    // Rejects C0 controls, DEL and the C1 range 0x80 to 0x9F.
    if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) return false;
  }
  return true;
}

fs::path skills_root() {
  return kiv_dir() / "skills";
}

// ------------------------------------------------------------ list and add

void list_skills(const fs::path& project_dir) {
  // An empty result prints a hint instead; otherwise the page has a count line, then one line per
  // skill with its escaped name and description, plus a tool count when it declares tools.
  std::vector<SkillDoc> skills = discover_skills(project_dir);
  if (skills.empty()) {
    put(stdout, "(无技能;用 `kiv skill add <路径>` 安装,或放 ~/.kiv/skills/<名>/SKILL.md)\n");
    return;
  }
  std::string page = "已发现 " + std::to_string(skills.size()) + " 个技能(全局 + 项目):\n";
  for (const SkillDoc& s : skills) {
    page += "  " + escape_control_chars(s.name) + " — " + escape_control_chars(s.description);
    if (!s.allowed_tools.empty()) page += "  [工具×" + std::to_string(s.allowed_tools.size()) + "]";
    page += "\n";
  }
  put(stdout, page);
}

void add_skill(const std::string& source_text) {
  fs::path source(source_text);
  struct stat st;
  // stat follows links, so a link to a directory counts as a directory; a failed stat treats the
  // source as a file path.
  bool is_dir = ::stat(source.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  fs::path skill_file = is_dir ? source / "SKILL.md" : source;

  std::string text = with_context(
      "读取 " + skill_file.string() + " 失败(需要一个 SKILL.md 文件,或含 SKILL.md 的目录)", [&] {
        // The read is capped at kConfinedReadMaxBytes, and text that is not valid UTF-8 is
        // rejected; both failures carry the context message from with_context.
        std::string t = read_regular_file(skill_file, kConfinedReadMaxBytes);
        if (!utf8::is_valid(t)) throw Error("stream did not contain valid UTF-8");
        return t;
      });
  std::optional<SkillDoc> skill = parse_skill_md(text);
  if (!skill) throw Error(skill_file.string() + " 不是有效的 SKILL.md(缺 frontmatter 的 name 字段)");
  const std::string& name = skill->name;
  if (!valid_skill_name(name))
    throw Error("技能名「" + escape_control_chars(name) + "」不是合法目录名(不能含 / \\ .. 或为空),拒绝安装");

  fs::path root = skills_root();
  fs::path dest = root / name;
  fs::path staging_root = root / ".staging";
  // An existing target does not block installation; it only adds the overwrite warning to the
  // plan.
  bool dest_exists = ::stat(dest.c_str(), &st) == 0;

  // The source must stay untouched by the installation and the copy must
  // never reach its own output.
  fs::path source_real = resolved(is_dir ? source : skill_file);
  fs::path dest_real = resolved(dest);
  // An identical source and target gets its own message before the general overlap check.
  if (is_dir && source_real == dest_real)
    throw Error("源与安装目标是同一目录(" + dest.string() + "),无需重装");
  fs::path staging_real = resolved(staging_root);
  // Containment is tested in both directions for the target and for the staging root. For example,
  // a source under ~/.kiv/skills/x/sub with target ~/.kiv/skills/x is refused.
  if (path_within(source_real, dest_real) || path_within(dest_real, source_real) ||
      path_within(source_real, staging_real) || path_within(staging_real, source_real))
    throw Error("源与安装目标重叠(" + dest.string() + "),拒绝安装");

  std::string plan = "\n将安装技能「" + name + "」\n";
  plan += "  描述:" + (skill->description.empty() ? std::string("(无)") : escape_control_chars(skill->description)) + "\n";
  plan += "  来源:" + source_text + "\n";
  plan += "  目标:" + dest.string() + "\n";
  if (!skill->allowed_tools.empty()) {
    std::string tools;
    for (const std::string& t : skill->allowed_tools) {
      if (!tools.empty()) tools += "、";
      tools += escape_control_chars(t);
    }
    plan += "  声明工具:" + tools + "(运行加载时会请求一次会话授权)\n";
  }
  for (const std::string& warning : lint_skill(*skill)) plan += "  ⚠ " + escape_control_chars(warning) + "\n";
  if (dest_exists) plan += "  ⚠ 已存在同名技能,将覆盖。\n";
  put(stdout, plan);
  if (!ask_yes_no("确认安装? [y]是 [N]否 › ", stdin, stdout)) {
    put(stdout, "已取消,未安装。\n");
    return;
  }

  // The new tree is built beside the installed skill and swapped in only
  // once it is complete: a failed copy leaves the installed skill as it was.
  if (home_dir()) ensure_private_dir(kiv_dir());
  create_dirs(root);
  // A private folder for this installation under .staging: deeper than
  // skill discovery looks, so that a leftover is never loaded as a skill.
  create_dirs(staging_root, 0700);
  // The folder is made with an empty prefix under .staging, and its removal covers both the new
  // tree and any old tree moved beside it.
  TempFolder staging(staging_root, "");
  if (!staging.ok()) throw_errno("创建临时安装目录失败", staging.error());
  fs::path fresh = staging.path() / "skill";
  std::vector<std::string> skipped;
  // The copy or write targets a directory created here, so it starts empty.
  if (::mkdir(fresh.c_str(), 0777) != 0) throw_errno("创建 " + fresh.string() + " 失败", errno);
  if (is_dir) {
    copy_tree(source, fresh, skipped);
  } else {
    // The text that was already validated and parsed is written, rather than the source being read
    // again, so the installed file is exactly what the plan described.
    UniqueFd out(::open((fresh / "SKILL.md").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!out.valid()) copy_failure(skill_file, errno);
    if (int err = write_all(out.get(), text); err != 0) copy_failure(skill_file, err);
    if (int err = out.close(); err != 0) copy_failure(skill_file, err);
  }
  // An installed skill of the same name is moved aside and removed with the
  // staging folder once the new tree is in place.
  if (SwapResult swap = swap_into_place(fresh, dest, staging.path() / "old"); swap.err != 0) {
    // moving_old tells whether the failure happened while moving the installed skill aside or
    // while placing the new one.
    if (swap.moving_old) throw_errno("移开已安装的技能 " + escape_control_chars(dest.string()) + " 失败", swap.err);
    throw_errno("安装到 " + escape_control_chars(dest.string()) + " 失败", swap.err);
  }
  staging.remove();

  std::string notes;
  for (const std::string& rel : skipped) notes += "  · 未复制 " + escape_control_chars(rel) + "(符号链接或特殊文件)\n";
  put(stdout, notes);
  AuditLog audit = open_audit_log();
  append_audit_entry(audit, "skill", name, "added", "从 " + source_text + " 安装技能", "", std::nullopt);
  put(stdout, "✓ 已安装技能「" + name + "」。下次启动 kiv 生效(/skills 可查看)。\n");
}

}  // namespace

void cmd_skill(const std::optional<actions::SkillAction>& action, const fs::path& project_dir) {
  // Only a SkillAdd action installs; any other action, or none, lists the skills.
  if (action)
    if (const auto* add = std::get_if<actions::SkillAdd>(&*action)) {
      add_skill(add->source);
      return;
    }
  list_skills(project_dir);
}

}  // namespace kiv
