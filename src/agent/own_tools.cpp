/*
 * The two tools the engine runs itself. run_skill_tool looks up a loaded skill by exact name and
 * returns its rendered instructions. The first time in a session that a skill with grantable
 * allowed_tools is loaded, it asks once; any answer but no adds session-allow rules.
 * run_remember_tool collapses a note's white space, caps its length and appends it to KIV.md in
 * the project directory through append_project_memory, refusing symbolic links and anything but a
 * regular file. Both record successful actions in the agent's audit log.
 */
#include "agent/own_tools.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <optional>

#include "agent/prompt.h"
#include "agent/skills.h"
#include "base/error.h"
#include "base/text.h"
#include "base/json.h"
#include "base/utf8.h"
#include "store/audit_log.h"
#include "trust/rules.h"

namespace kiv {

namespace {

// Counted in UTF-8 characters, not bytes; a longer note keeps this many and gets an ellipsis, so
// the stored note can be 501 characters.
constexpr size_t kMaxNoteChars = 500;

// The text under `key` of the arguments object; empty for anything else.
std::string string_argument(std::string_view arguments, const char* key) {
  // Malformed JSON, a non-object, a missing key or a non-string value all give the empty text,
  // which the callers treat as no argument.
  json args = parse_json_or_discarded(arguments);
  if (!args.is_object()) return {};
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// Splits at runs of white space and joins the pieces with one blank.
std::string normalise_note(std::string_view text) {
  std::string out;
  std::string piece;
  size_t pos = 0;
  auto flush = [&] {
    if (piece.empty()) return;
    if (!out.empty()) out += ' ';
    out += piece;
    piece.clear();
  };
  while (pos < text.size()) {
    size_t start = pos;
    // decode moves pos past one character and the bytes from start to pos are copied, so each
    // piece keeps its exact encoding; for example "  a\tb\n c " becomes "a b c".
    char32_t c = utf8::decode(text, pos);
    if (utf8::is_white_space(c))
      flush();
    else
      piece.append(text.substr(start, pos - start));
  }
  flush();
  return out;
}

}  // namespace

std::string run_skill_tool(Agent& agent, std::string_view arguments, AgentOutput& output) {
  std::string requested = string_argument(arguments, "name");
  const SkillDoc* skill = nullptr;
  // When two skills share a name the first one in the list wins.
  for (const SkillDoc& s : agent.skills)
    if (s.name == requested) {
      skill = &s;
      break;
    }
  if (!skill) {
    std::vector<std::string> names;
    for (const SkillDoc& s : agent.skills) names.push_back(s.name);
    // The reply lists every loaded skill so the model can try again; a failed lookup writes no
    // audit entry.
    return "未找到技能「" + requested + "」。可用技能:" + join(names, ", ");
  }

  append_audit_entry(agent.audit, "skill", requested, "allow", "加载技能", "", std::nullopt);
  std::string result = render_skill(*skill);
  std::string note;
  // The name is marked only when there are grants to ask about, and before the question, so a
  // skill is asked at most once per session whatever the answer.
  if (agent.skill_grants_asked.count(skill->name)) {
    note = "(技能「" + skill->name + "」的工具授权本会话已询问过,按当时选择执行,不再重复请求。)";
  } else {
    std::vector<std::string> grants;
    for (const std::string& entry : skill->allowed_tools)
      if (std::optional<std::string> g = grantable_allowed_tool(entry)) grants.push_back(*g);
    if (!grants.empty()) {
      agent.skill_grants_asked.insert(skill->name);
      std::string grant_list = join(grants, "、");
      std::string description = "技能「" + skill->name + "」申请会话级工具授权";
      std::string reason =
          "批准后,本会话内这些命令将【自动运行、不再逐条确认】(它们可执行任意子操作;"
          "仅危险词命令与 deny 规则仍会拦):" +
          grant_list;
      // Any answer other than no, including always, grants the rules for the whole session.
      ApprovalAnswer answer = output.request_approval(description, reason, {});
      if (answer == ApprovalAnswer::no) {
        append_audit_entry(agent.audit, "skill-grant", skill->name, "rejected", grant_list, "ask",
                           std::nullopt);
        note = "(用户未批准技能「" + skill->name + "」的工具授权,其操作仍将逐条确认。)";
      } else {
        size_t added = 0;
        for (const std::string& g : grants)
          if (std::optional<Rule> rule = parse_rule_spec(g)) {
            agent.rules.session_allow.push_back(std::move(*rule));
            ++added;
          }
        append_audit_entry(agent.audit, "skill-grant", skill->name, "allow", grant_list, "ask",
                           std::nullopt);
        note = "(已为技能「" + skill->name + "」授予 " + std::to_string(added) +
               " 条会话级工具权限,其内部批量操作不再逐条询问。)";
      }
    }
  }
  if (!note.empty()) result += "\n\n" + note;
  return result;
}

std::string run_remember_tool(Agent& agent, std::string_view arguments, AgentOutput& output) {
  static constexpr std::string_view kLinkRefusal =
      "错误: KIV.md 是符号链接,拒绝写入(仅写项目内真实文件)";
  // Plan mode refuses before the arguments are even parsed.
  if (agent.plan_mode) return "错误: 计划模式下不写记忆(改动一律留到执行阶段)";
  std::string note = normalise_note(string_argument(arguments, "note"));
  if (note.empty()) return "错误: remember 需要非空的 note 参数(要记住的一条要点)";
  if (utf8::char_count(note) > kMaxNoteChars)
    note = std::string(utf8::take_chars(note, kMaxNoteChars)) + "…";

  std::filesystem::path path = std::filesystem::path(agent.project_dir) / "KIV.md";
  struct stat st {};
  // lstat catches a link already in place; a failed lstat, as for a file not yet created, falls
  // through so the file can be created.
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return std::string(kLinkRefusal);
  if (std::optional<int> err = append_project_memory(path, note)) {
    // A link that appeared after the look above is refused the same way.
    if (*err == ELOOP) return std::string(kLinkRefusal);
    if (*err == EINVAL) return "错误: KIV.md 不是普通文件,拒绝写入";
    return "错误: 写入 KIV.md 失败:" + Error::from_errno(*err).message();
  }
  // The audit entry and the notice come only after the append succeeded.
  append_audit_entry(agent.audit, "memory", "KIV.md", "allow", note, "", std::nullopt);
  output.notice("📝 已记入项目记忆 KIV.md:" + note);
  return "已记住(写入 KIV.md,下次启动自动预载):" + note;
}

}  // namespace kiv
