/*
 * Parses SKILL.md texts into SkillDoc values, finds them under the user's and the project's skills
 * directories, and turns them into prompt text, tool output and lint warnings. parse_skill_md
 * reads the front matter between an opening and a closing dashed line with a small line-based
 * subset of YAML: top-level keys only, name and description as scalars or block text, and
 * allowed-tools as an inline list or dash items. scan_skills_dir reads each entry's SKILL.md
 * through read_confined_text and lets a later skill replace a same-named one, so discover_skills,
 * scanning the user directory and then the project, lets project skills win before sorting by
 * name. render_skill appends the scripts, references and assets found through
 * list_skill_resources.
 */
#include "agent/skills.h"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "agent/confined_read.h"
#include "base/paths.h"
#include "base/utf8.h"

namespace kiv {

namespace fs = std::filesystem;

namespace {

bool is_quote(char c) { return c == '\'' || c == '"'; }

// Decodes only the first code point, so a line indented with any Unicode white space counts as a
// continuation or nested line rather than a key.
bool starts_with_white_space(std::string_view line) {
  if (line.empty()) return false;
  size_t pos = 0;
  return utf8::is_white_space(utf8::decode(line, pos));
}

// Walks every code point; the parser skips any key that contains white space.
bool contains_white_space(std::string_view s) {
  size_t pos = 0;
  while (pos < s.size())
    if (utf8::is_white_space(utf8::decode(s, pos))) return true;
  return false;
}

// Cuts a comment: "#" outside quotes at the start or after a blank or tab.
std::string_view cut_comment(std::string_view value) {
  // The open quote character is tracked so a '#' inside 'a # b' or "a # b" survives, and an
  // unclosed quote protects the rest of the value. Example: `foo # note` becomes `foo `, while
  // `a#b` is unchanged because its '#' follows no blank.
  char quote = 0;
  for (size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (is_quote(c)) {
      quote = c;
    } else if (c == '#' && (i == 0 || value[i - 1] == ' ' || value[i - 1] == '\t')) {
      return value.substr(0, i);
    }
  }
  return value;
}

// Trims, then removes one pair of surrounding quotes (and trims inside).
std::string_view unquote(std::string_view s) {
  s = utf8::trim(s);
  // Only a matching pair is removed: `'x"` stays as it is, and `""` becomes empty.
  if (s.size() >= 2 && is_quote(s.front()) && s.back() == s.front())
    s = utf8::trim(s.substr(1, s.size() - 2));
  return s;
}

void finish_list_item(std::string_view item, std::vector<std::string>& out) {
  std::string_view v = unquote(item);
  // Empty items, such as the middle of `a,,b` or a bare `''`, are dropped.
  if (!v.empty()) out.emplace_back(v);
}

void split_inline_list(std::string_view value, std::vector<std::string>& out) {
  // Any number of brackets are stripped from both ends, so `[Read, Bash(git:*)]` is split as
  // `Read, Bash(git:*)`.
  std::string_view v = utf8::trim(cut_comment(value));
  if (v.empty()) return;
  while (!v.empty() && v.front() == '[') v.remove_prefix(1);
  while (!v.empty() && v.back() == ']') v.remove_suffix(1);
  // depth counts open brackets so commas inside `Bash(a, b)` do not split, and quoted text is
  // skipped whole. Example: `Read, Bash(x, y)` yields `Read` and `Bash(x, y)`.
  int depth = 0;
  char quote = 0;
  size_t start = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    if (quote) {
      if (c == quote) quote = 0;
      continue;
    }
    if (is_quote(c)) {
      quote = c;
    } else if (c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if (c == ')' || c == ']' || c == '}') {
      --depth;
    } else if (c == ',' && depth <= 0) {
      finish_list_item(v.substr(start, i - start), out);
      start = i + 1;
    }
  }
  // The text after the last comma always becomes the final item, subject to the empty check.
  finish_list_item(v.substr(start), out);
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

bool is_allowed_tools_key(std::string_view key) {
  return key == "allowed-tools" || key == "allowed_tools" || key == "allowedTools";
}

}  // namespace

std::string clean_front_matter_scalar(std::string_view value) {
  return std::string(unquote(cut_comment(value)));
}

std::optional<SkillDoc> parse_skill_md(std::string_view text) {
  static constexpr std::string_view kBom = "\xEF\xBB\xBF";
  while (text.substr(0, kBom.size()) == kBom) text.remove_prefix(kBom.size());
  size_t fm_start;
  if (text.substr(0, 4) == "---\n")
    fm_start = 4;
  else if (text.substr(0, 5) == "---\r\n")
    fm_start = 5;
  else
    return std::nullopt;
  // The front matter ends at the first later line that begins with three dashes; front excludes
  // that line's newline.
  size_t close = text.find("\n---", fm_start);
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view front = text.substr(fm_start, close - fm_start);
  // The rest of the closing line is skipped; a text that ends on the closing line has an empty
  // body.
  size_t body_nl = text.find('\n', close + 1);
  std::string_view body =
      body_nl == std::string_view::npos ? std::string_view() : utf8::trim(text.substr(body_nl + 1));

  SkillDoc doc;
  doc.body = std::string(body);
  std::optional<std::string> name;
  std::vector<std::string_view> lines = split_lines(front);
  size_t i = 0;
  while (i < lines.size()) {
    std::string_view line = lines[i++];
    // Indented and comment lines reached here are ignored, so nested YAML maps under any key
    // contribute nothing.
    if (starts_with_white_space(line) || (!line.empty() && line.front() == '#')) continue;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = utf8::trim(line.substr(0, colon));
    std::string_view value = line.substr(colon + 1);
    if (key.empty() || contains_white_space(key)) continue;
    // A repeated key overwrites the earlier value: the last name or description line wins.
    if (key == "name") {
      name = clean_front_matter_scalar(value);
    } else if (key == "description") {
      std::string_view v = utf8::trim(value);
      // `|` keeps line breaks between the indented lines and `>` joins them with spaces; anything
      // after the indicator, such as `-` in `|-`, is ignored. Example with `>`: `  Runs tests`
      // then `  quickly` gives `Runs tests quickly`.
      if (!v.empty() && (v.front() == '|' || v.front() == '>')) {
        std::string_view sep = v.front() == '|' ? "\n" : " ";
        std::string joined;
        bool first = true;
        while (i < lines.size()) {
          std::string_view next = lines[i];
          std::string_view piece;
          // Blank lines add empty pieces inside the block; the first non-blank unindented line
          // ends it and is parsed as a key by the outer loop.
          if (utf8::trim(next).empty()) {
            piece = {};
          } else if (starts_with_white_space(next)) {
            piece = utf8::trim(next);
          } else {
            break;
          }
          if (!first) joined += sep;
          joined += piece;
          first = false;
          ++i;
        }
        // Trimming drops the separators added for leading or trailing blank lines.
        doc.description = std::string(utf8::trim(joined));
      } else {
        doc.description = clean_front_matter_scalar(value);
      }
    } else if (is_allowed_tools_key(key)) {
      // The inline value is split first, then following indented `- item` lines are appended, so
      // both styles can mix; the list stops at the first line that is unindented or does not start
      // with a dash.
      split_inline_list(value, doc.allowed_tools);
      while (i < lines.size()) {
        std::string_view next = lines[i];
        if (!starts_with_white_space(next)) break;
        std::string_view t = utf8::trim(next);
        if (t.empty() || t.front() != '-') break;
        finish_list_item(utf8::trim(cut_comment(t.substr(1))), doc.allowed_tools);
        ++i;
      }
    }
  }
  // A missing or empty name rejects the whole text, keeping SkillDoc::name non-empty.
  if (!name || name->empty()) return std::nullopt;
  doc.name = std::move(*name);
  return doc;
}

void scan_skills_dir(const fs::path& dir, std::vector<SkillDoc>& skills,
                     const fs::path& boundary) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  // With no boundary given, the scanned directory itself bounds where SKILL.md files may be read
  // from.
  const fs::path& root = boundary.empty() ? dir : boundary;
  // An iteration error stops the scan but keeps the skills already added.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    fs::path entry = it->path();
    std::optional<std::string> text = read_confined_text(entry / "SKILL.md", root);
    // Entries without a readable SKILL.md, and texts that fail to parse, are skipped silently.
    if (!text) continue;
    std::optional<SkillDoc> doc = parse_skill_md(*text);
    if (!doc) continue;
    doc->dir = entry;
    // Removing an earlier same-named skill before appending makes the last one read win, across
    // directories and within one.
    std::erase_if(skills, [&](const SkillDoc& s) { return s.name == doc->name; });
    skills.push_back(std::move(*doc));
  }
}

std::vector<SkillDoc> discover_skills(const fs::path& project_dir) {
  std::vector<SkillDoc> skills;
  if (home_dir()) {
    fs::path user_dir = kiv_dir() / "skills";
    // The user directory is its own boundary, while the project scan is bounded by the whole
    // project directory.
    scan_skills_dir(user_dir, skills, user_dir);
  }
  scan_skills_dir(project_dir / ".kiv" / "skills", skills, project_dir);
  // Names are unique after the scans, so the resulting order depends on the names alone.
  std::stable_sort(skills.begin(), skills.end(),
                   [](const SkillDoc& a, const SkillDoc& b) { return a.name < b.name; });
  return skills;
}

std::optional<std::string> grantable_allowed_tool(std::string_view entry) {
  std::string_view t = utf8::trim(entry);
  // Needs at least `Bash(` plus `)`. Example: ` Bash(git status:*) ` returns `Bash(git status:*)`,
  // while `Bash()`, `Bash(  )` and `Read(x)` return nothing.
  if (t.size() < 6 || t.substr(0, 5) != "Bash(" || t.back() != ')') return std::nullopt;
  if (utf8::trim(t.substr(5, t.size() - 6)).empty()) return std::nullopt;
  return std::string(t);
}

std::vector<std::string> lint_skill(const SkillDoc& skill) {
  std::vector<std::string> warnings;
  std::string_view desc = utf8::trim(skill.description);
  // The description's length is counted in characters with char_count, not in bytes.
  if (desc.empty())
    warnings.emplace_back("缺少 description:模型靠它判断何时加载本技能,强烈建议补上");
  else if (utf8::char_count(skill.description) > kMaxSkillDescriptionChars)
    warnings.emplace_back("description 过长(>" + std::to_string(kMaxSkillDescriptionChars) +
                          " 字):它常驻上下文,建议精简到一两句");

  // Only lowercase ASCII letters, digits and hyphens pass; an uppercase letter, an underscore or
  // any non-ASCII byte triggers the warning.
  bool odd_name = std::any_of(skill.name.begin(), skill.name.end(), [](char c) {
    return !((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-');
  });
  if (odd_name)
    warnings.push_back("技能名「" + skill.name + "」建议用小写字母/数字/连字符(跨 agent 生态惯例)");

  static constexpr std::string_view kSupported[] = {"Bash", "Read", "Edit",
                                                    "Write", "Mcp", "MCPTool"};
  bool any_grantable = false;
  for (const std::string& raw : skill.allowed_tools) {
    std::string_view entry = utf8::trim(raw);
    // The tool name is everything before the first '(' or the whole entry; the comparison is
    // case-sensitive, so `bash` is reported as unsupported.
    std::string_view tool = entry.substr(0, entry.find('('));
    bool supported =
        !tool.empty() && std::find(std::begin(kSupported), std::end(kSupported), tool) !=
                             std::end(kSupported);
    if (!supported)
      warnings.push_back("allowed-tools 条目「" + std::string(entry) +
                         "」是本 agent 不支持的工具,加载时忽略");
    if (grantable_allowed_tool(raw)) any_grantable = true;
  }
  // Warns only when there is at least one entry and none passes grantable_allowed_tool.
  if (!skill.allowed_tools.empty() && !any_grantable)
    warnings.emplace_back(
        "allowed-tools 没有可被会话级授权的条目(仅 `Bash(命令:*)` "
        "作用域规则可批量授权);加载时其操作仍逐条确认");
  return warnings;
}

std::string skills_prompt_block(const std::vector<SkillDoc>& skills) {
  if (skills.empty()) return {};
  std::string lines;
  for (const SkillDoc& s : skills) {
    // Each skill becomes one `- name:description` line; the returned block starts with two
    // newlines so it can be appended straight to the prompt.
    if (!lines.empty()) lines += "\n";
    lines += "- " + s.name + ":" + s.description;
  }
  return "\n\n<skills>\n本项目声明了以下技能,每条 description "
         "后是其适用场景。这些 description 只是索引,完整规则在技能正文里——凡任务命中某技能的场景,"
         "你【必须】在动手前先用 skill 工具按 name 加载其正文并严格遵守,不得凭 description "
         "猜测或跳过:\n" +
         lines + "\n</skills>";
}

std::vector<std::string> list_skill_resources(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // An iteration error ends the listing, but the names gathered so far are still sorted and
    // returned.
    if (ec) break;
    std::string name = it->path().filename().string();
    // Names that are not valid UTF-8 are skipped so the listing placed in the model's text stays
    // valid UTF-8.
    if (!utf8::is_valid(name)) continue;
    struct stat st {};
    // stat follows symbolic links, so a link to a regular file is listed, while directories and
    // broken links are not.
    if (::stat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string render_skill(const SkillDoc& skill) {
  std::string out = "# 技能:" + skill.name + "\n" + skill.body;
  // A skill with no directory gets only its heading and body.
  if (skill.dir.empty()) return out;
  struct Kind {
    std::string_view sub;
    std::string_view description;
  };
  static constexpr Kind kKinds[] = {
      {"scripts",
       "可执行脚本;用 bash 运行(如 `bash <目录>/scripts/x.sh`、`python3 "
       "<目录>/scripts/x.py`),回收其 stdout"},
      {"references", "参考资料;需要时用 read_file 按需读取,勿全量预读"},
      {"assets", "素材文件(模板/图片等);按正文说明取用"},
  };
  // At most 40 names are listed per kind; a folder of 45 files shows 40 names followed by a note
  // of the total, 45.
  static constexpr size_t kMaxListed = 40;
  std::string lines;
  for (const Kind& k : kKinds) {
    std::vector<std::string> files = list_skill_resources(skill.dir / k.sub);
    if (files.empty()) continue;
    std::string listing;
    for (size_t i = 0; i < files.size() && i < kMaxListed; ++i) {
      if (i > 0) listing += "、";
      listing += std::string(k.sub) + "/" + files[i];
    }
    if (files.size() > kMaxListed) listing += "(等共 " + std::to_string(files.size()) + " 个)";
    if (!lines.empty()) lines += "\n";
    lines += "- **" + std::string(k.sub) + "/**(" + std::string(k.description) + "):" + listing;
  }
  // When no kind has any file, no resource block is appended.
  if (lines.empty()) return out;
  // The lossy conversion keeps the path valid UTF-8 even when the directory name is not.
  std::string dir = utf8::lossy(skill.dir.string());
  out += "\n\n<skill-resources dir=\"" + dir + "\">\n本技能目录位于 `" + dir +
         "`,以下资源按需取用(路径均相对该目录,请用绝对路径访问):\n" + lines +
         "\n</skill-resources>";
  return out;
}

}  // namespace kiv
