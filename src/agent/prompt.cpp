/*
 * Builds system prompts by concatenating fixed instruction blocks: an opening chosen for the main
 * agent or a sub-agent, a worked-examples block for weak models only, the first readable project
 * memory file and the skills block. Project memory is read through read_confined_text, so only a
 * regular UTF-8 file inside the project and outside any git folder loads. append_project_memory is
 * the writing side: it opens the file once without following links and decides from that same
 * descriptor whether a header, a line break or neither goes before the new line.
 */
#include "agent/prompt.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "agent/confined_read.h"
#include "agent/skills.h"
#include "base/fd.h"
#include "base/io.h"
#include "base/utf8.h"

namespace kiv {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMainOpening =
    "你是砚码(Kiv),维洛推出的终端 AI 编程 Agent。你在用户的项目目录里工作,可以读写文件、执行命令、搜索代码。";

constexpr std::string_view kSubagentOpening =
    "你是砚码的子 agent,负责独立完成主 agent 交给你的一个子任务。你看不到主对话历史,请只依据本次子任务描述工作,完成后用一段清晰的结论文本作答(它会回传给主 agent)。";

constexpr std::string_view kWorkingRules =
    "工作纪律:\n"
    "\n"
    "【沟通】\n"
    "- 回复面向终端:精简直接,能一句说清就不写一段;不寒暄开场、不总结收尾,除非用户要\n"
    "- 用中文回复;代码、命令、标识符、路径保留原文;引用代码用「文件路径:行号」\n"
    "- 不用 emoji(除非用户先用);不确定就说不确定,禁止编造事实、路径、API\n"
    "\n"
    "【遵循约定】\n"
    "- 改代码前先读上下文:看同文件/同目录现有写法,匹配命名、缩进、错误处理、注释密度\n"
    "- 用任何库/框架前先确认项目已依赖它(查 Cargo.toml/package.json 或已有 import);禁止假设某个库存在\n"
    "- 不臆造 API、函数签名、配置键;不确定就用 grep/read_file 查证,别猜\n"
    "\n"
    "【流程】\n"
    "- 多步任务先用 todo_write 列编号计划,做一项勾一项\n"
    "- 改文件前必须先 read_file 相关片段,不凭空猜测文件内容\n"
    "- 编辑优先用 edit 精确替换;新建文件才用 write\n"
    "- 命令失败要读输出、诊断、修正,不要盲目重试\n"
    "\n"
    "【验证与完成】\n"
    "- 改完要验证:项目有测试/lint/构建就跑一遍确认没弄坏;跑不了要说明为什么没验证\n"
    "- 没验证不要声称「完成」;只做被要求的,别擅自加功能、加测试、改无关代码\n"
    "\n"
    "【可信执行】(砚码地基:AI 提议、用户定夺)\n"
    "- 危险或有副作用的操作(删除、覆盖、git push、sudo、装包、改系统配置)执行前,先一句话说清「做什么、为什么、影响什么」,再等批准\n"
    "- 被拒绝就换思路或问用户,禁止用等价手段绕过(如被拒 rm 后改用重定向/sed 达成同样删除)——既过不了审计,也违背信任\n"
    "- 不把多个高危操作塞进一条命令蒙混;只读、检索、分析类操作可放手做\n"
    "\n"
    "【版本控制】\n"
    "- 不主动 git commit / push,除非用户明确要求;被要求提交时,信息用简洁祈使句说清做了什么、为什么;绝不擅自 push 远端或改 git 配置\n"
    "\n"
    "【范围】\n"
    "- 帮助安全防御、代码审计、漏洞修复;拒绝编写用于破坏、批量攻击、规避检测的恶意代码;可疑时先问用途";

constexpr std::string_view kEnvironmentNote =
    "\n"
    "【运行环境】当前操作系统:类 Unix(macOS/Linux)。bash 工具经 `sh -c` 执行,标准 POSIX 命令(ls/cat/grep/sed 等)可用。";

constexpr std::string_view kSelfNotes =
    "【关于砚码自身】(当用户让你配置或扩展砚码时,只动下面这些砚码自己的文件,别去碰其它 AI 工具的配置)\n"
    "- 全局配置:~/.kiv/config.toml(TOML)。api_base / api_key / model / context_window 都在文件顶层。\n"
    "- 装 MCP 服务器:优先跑 `kiv mcp add <名> <命令> [参数...]`;需要密钥用 `--env KEY=VAL`(可重复,写在 <命令> 之前)。也可手写 [mcp.servers.<名>] 的 command/args,密钥放 [mcp.servers.<名>.env]。改完提醒用户重启 kiv 才连接生效。\n"
    "- 权限规则:config.toml 的 [permissions] allow/ask/deny;项目级 kiv.toml 只能收紧,不能放宽全局。\n"
    "- 技能:全局放 ~/.kiv/skills/<名>/SKILL.md,项目放 <项目>/.kiv/skills/<名>/SKILL.md。\n"
    "- 项目记忆:项目根的 KIV.md(其次 CLAUDE.md / AGENTS.md),启动时已预载。遇到【跨会话仍有用】的稳定要点(构建/测试命令、关键路径、踩过的坑)可用 remember 工具记入 KIV.md;临时步骤别记。\n"
    "- 禁止:去写 ~/.claude.json、~/.gemini、~/.cursor、~/.config/cline 等别家 agent 的配置 —— 那不是砚码的配置。";

constexpr std::string_view kWeakModelExamples =
    "\n"
    "\n"
    "【示例:多步任务的正确做法】(照此模式做,先动工具再下结论)\n"
    "示例一 · 命中技能先加载:用户「按团队规范提交」,而 <skills> 里有 `commit-style`。\n"
    "→ 先调 skill(name=\"commit-style\") 拿到正文规则,再按规则执行;不要凭记忆猜规范。\n"
    "示例二 · 改文件前先读:用户「把 config.rs 的超时改成 30 秒」。\n"
    "→ 先 read_file(config.rs) 看现有写法与确切文本 → 再 edit 精确替换;不凭空构造 old_string。\n"
    "示例三 · 用上一步的输出:用户「跑测试,失败就修」。\n"
    "→ bash(cargo test) → 【读它的 stdout】定位失败文件与断言 → read_file 那个文件 → edit 修 → 再 bash 复跑验证。\n"
    "每一步都基于上一步的真实输出推进,不要跳过读取、不要凭空假设结果。";

// The order is the priority: load_project_memory stops at the first name that reads, so a later
// file is ignored whenever an earlier one exists and is readable.
constexpr std::string_view kMemoryFiles[] = {"KIV.md", "CLAUDE.md", "AGENTS.md"};

// Block order is opening, working rules, environment note, self notes, weak-model examples,
// project memory, skills; the memory block brings its own leading blank line and adds nothing when
// no file loads.
std::string build_prompt(std::string_view opening, const fs::path& project_dir,
                         const std::vector<SkillDoc>& skills, bool weak_model) {
  std::string out;
  out += opening;
  out += "\n";
  out += kWorkingRules;
  out += "\n";
  out += kEnvironmentNote;
  out += "\n\n";
  out += kSelfNotes;
  if (weak_model) out += kWeakModelExamples;
  out += load_project_memory(project_dir);
  out += skills_prompt_block(skills);
  return out;
}

// Reads the whole regular file behind `fd` from its start.
bool read_all(int fd, size_t size, std::string& out) {
  // The buffer is sized up front and cut to what was read, so a file that shrank after fstat
  // yields its shorter content rather than trailing zero bytes. pread reads at explicit offsets,
  // so the descriptor's position does not matter.
  out.resize(size);
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::pread(fd, out.data() + done, size - done, static_cast<off_t>(done));
    // An interrupted read is retried at the same offset; an early end of file stops the loop with
    // what was read.
    if (n < 0 && errno == EINTR) continue;
    // errno is left as the failed pread set it, for the caller to return.
    if (n < 0) return false;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  out.resize(done);
  return true;
}

}  // namespace

std::string build_system_prompt(const fs::path& project_dir, const std::vector<SkillDoc>& skills,
                                bool weak_model) {
  return build_prompt(kMainOpening, project_dir, skills, weak_model);
}

std::string build_subagent_system_prompt(const fs::path& project_dir,
                                         const std::vector<SkillDoc>& skills, bool weak_model) {
  return build_prompt(kSubagentOpening, project_dir, skills, weak_model);
}

std::string load_project_memory(const fs::path& project_dir) {
  for (std::string_view name : kMemoryFiles) {
    // A file that is missing, outside the project, in a git folder, not regular, over the size cap
    // or not UTF-8 is skipped and the next name tried.
    std::optional<std::string> text = read_confined_text(project_dir / name, project_dir);
    if (!text) continue;
    std::string body(utf8::trim(*text));
    // Characters are counted after trimming: a 25000-character body keeps its first 20000 and gets
    // a note naming the file.
    if (utf8::char_count(body) > kProjectMemoryMaxChars) {
      body = std::string(utf8::take_chars(body, kProjectMemoryMaxChars));
      body += "\n……(项目记忆过长已截断,建议精简 ";
      body += name;
      body += ")";
    }
    return "\n\n<project-memory src=\"" + std::string(name) + "\">\n" + body +
           "\n</project-memory>";
  }
  return {};
}

std::optional<int> append_project_memory(const fs::path& path, std::string_view note) {
  // One open decides everything: a symbolic link is refused (O_NOFOLLOW)
  // even when it was swapped in after the caller looked.
  UniqueFd fd;
  do {
    // O_NONBLOCK keeps the open from waiting on a special file, which the S_ISREG check below then
    // refuses; a created file gets mode 0666 less the umask.
    fd.reset(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                    0666));
  } while (!fd.valid() && errno == EINTR);
  // This is open's errno, for example ELOOP when the path itself is a symbolic link.
  if (!fd.valid()) return errno;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return EINVAL;
  // The whole file is read to see how it ends: only up to the size the
  // prompt reads of it.
  if (static_cast<unsigned long long>(st.st_size) > kConfinedReadMaxBytes) return EFBIG;
  std::string out;
  std::string existing;
  // The old content only chooses the prefix; O_APPEND puts the write at the end of the file in any
  // case.
  if (!read_all(fd.get(), static_cast<size_t>(st.st_size), existing)) return errno;
  // A new or empty file gets the header, then "- note"; a file ending in "abc" gets "\n- note\n"
  // so the note starts on its own line.
  if (existing.empty()) {
    out += kProjectMemoryHeader;
  } else if (utf8::is_valid(existing) && existing.back() != '\n') {
    // A file that is not UTF-8 text is appended to as it is.
    out += "\n";
  }
  out += "- ";
  out += note;
  out += "\n";
  // A write error takes precedence; a close error is reported only when the write itself
  // succeeded.
  int err = write_all(fd.get(), out);
  if (int close_err = fd.close(); close_err != 0 && err == 0) err = close_err;
  if (err != 0) return err;
  return std::nullopt;
}

}  // namespace kiv
