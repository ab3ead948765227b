#include "commands/checkpoint_cmd.h"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/escape.h"
#include "base/line_reader.h"
#include "base/process.h"
#include "base/utf8.h"
#include "commands/page_io.h"
#include "store/checkpoints.h"
#include "git/runner.h"
#include "git/snapshot.h"
#include "term/output.h"
#include "trust/approval.h"
#include "store/audit_log.h"

namespace kiv {

namespace fs = std::filesystem;

namespace {

int fail_outside_repository(std::string_view line) {
  std::fflush(stdout);
  put(stderr, line);
  std::fflush(stderr);
  return 1;
}

}  // namespace

std::string repository_refusal(const std::optional<fs::path>& root, const fs::path& project_dir) {
  if (!root) return no_repository_cause(project_dir);
  return own_repository(*root).refusal;
}

void print_checkpoint_list(const std::optional<fs::path>& repo_root, std::FILE* out) {
  if (repo_root) {
    if (std::string refusal = own_repository(*repo_root).refusal; !refusal.empty()) {
      put(out, "(没有可列的检查点:" + escape_control_chars(refusal) + ")\n");
      return;
    }
  }
  std::vector<CheckpointEntry> entries = list_checkpoints(repo_root);
  if (entries.empty()) {
    put(out, "(暂无检查点;每个任务开始前会自动创建)\n");
    return;
  }
  std::string page;
  for (const CheckpointEntry& e : entries) {
    page += escape_control_chars(e.id);
    page += "  ";
    page += pad_right(escape_control_chars(e.when), 14);
    page += "  ";
    page += escape_control_chars(e.subject);
    page += '\n';
  }
  put(out, page);
}

int cmd_checkpoint(const actions::CheckpointAction& action, const fs::path& project_dir) {
  std::optional<fs::path> root = git_toplevel(project_dir);
  // A rollback writes the work tree back, which a repository's own filters
  // would take part in: refused up front, as the shell's /undo does.
  const bool rollback = std::holds_alternative<actions::CheckpointRollback>(action);
  if (std::string refusal = rollback ? checkpoint_refusal(root, project_dir) : repository_refusal(root, project_dir);
      !refusal.empty())
    return fail_outside_repository(escape_control_chars(refusal) + ",checkpoint 不可用。\n");
  if (!root) return fail_outside_repository("当前目录不是 git 仓库,checkpoint 不可用。\n");
  if (std::holds_alternative<actions::CheckpointList>(action)) {
    print_checkpoint_list(root, stdout);
    return 0;
  }
  const std::string& id = std::get<actions::CheckpointRollback>(action).id;
  restore_checkpoint(root, id);
  put(stdout, "✓ 已回滚工作区到检查点 " + escape_control_chars(id) + "\n");
  put(stdout, "注意:此检查点之后「新建」的文件不会被删除,如需清理请手动处理。\n");
  return 0;
}

int cmd_undo(bool yes, const fs::path& project_dir) {
  std::optional<fs::path> root = git_toplevel(project_dir);
  if (std::string refusal = checkpoint_refusal(root, project_dir); !refusal.empty())
    return fail_outside_repository(escape_control_chars(refusal) + ",不回滚。\n");
  if (!root) return fail_outside_repository("当前目录不是 git 仓库,无检查点。\n");
  AuditLog audit = open_audit_log();
  std::vector<CheckpointEntry> entries = list_checkpoints(root);
  if (entries.empty()) {
    put(stdout, "(暂无检查点)\n");
    return 0;
  }
  const CheckpointEntry& newest = entries.front();
  std::string target = "checkpoint " + newest.id;
  std::string id = escape_control_chars(newest.id);
  std::string subject = escape_control_chars(newest.subject);
  if (!yes) {
    put(stdout, "即将回滚工作区到检查点 " + id + "(" + escape_control_chars(newest.when) + " · " + subject + ")\n");
    put(stdout, "确认? [y]是 [N]否 › ");
    if (std::fflush(stdout) != 0) throw Error::from_errno(errno);
    InputLine answer = read_input_line(stdin);
    if (answer.status == InputLine::Status::error) throw Error::from_errno(answer.error);
    if (!is_yes_answer(answer.text)) {
      append_audit_entry(audit, "bash", target, "rejected", "kiv undo 用户取消", "", std::nullopt);
      put(stdout, "(已取消)\n");
      return 0;
    }
  }
  restore_checkpoint(root, newest.id);
  append_audit_entry(audit, "bash", target, "allow", yes ? "kiv undo -y 自动确认" : "kiv undo 用户确认", "",
                     std::nullopt);
  put(stdout, "✓ 已回滚工作区到检查点 " + id + "(" + subject + ")\n");
  put(stdout, "注意:此检查点之后「新建」的文件不会被删除。\n");
  return 0;
}

namespace {

// A diff as shown on the terminal: its lines (the files' own bytes among
// them) with their control characters made visible, added and removed
// lines coloured as git colours them.
std::string coloured_diff(std::string_view diff) {
  std::string shown;
  for (std::string_view rest = diff; !rest.empty();) {
    const size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    std::string_view style;
    if (line.starts_with("diff --git ") || line.starts_with("index ") || line.starts_with("--- ") ||
        line.starts_with("+++ "))
      style = "\x1b[1m";
    else if (line.starts_with("@@"))
      style = "\x1b[36m";
    else if (line.starts_with("+"))
      style = "\x1b[32m";
    else if (line.starts_with("-"))
      style = "\x1b[31m";
    const std::string text = escape_control_chars(line, LineBreaks::keep);
    shown += style.empty() ? text : std::string(style) + text + "\x1b[0m";
    shown += '\n';
  }
  return shown;
}

}  // namespace

void print_diff_stat(const fs::path& dir, const std::optional<fs::path>& repo_root, std::string_view reference,
                     std::string_view label, std::FILE* out, std::FILE* err,
                     const std::optional<std::string>& to_tree) {
  std::optional<OwnGit> git;
  try {
    if (!repo_root) throw Error("当前目录不是 git 仓库");
    git.emplace(own_repository(*repo_root), std::vector<fs::path>{}, dir);
  } catch (const Error& e) {
    put(err, "✗ git diff 失败:" + escape_control_chars(e.full_text()) + "\n");
    return;
  }
  std::vector<std::string> compared = {std::string(reference)};
  if (to_tree) compared.push_back(*to_tree);
  // The repository's external diff and text conversion programs never run
  // for kiv's own diff.
  std::vector<std::string> args = {"diff", "--no-ext-diff", "--no-textconv", "--stat", "--end-of-options"};
  args.insert(args.end(), compared.begin(), compared.end());
  GitOutcome r;
  try {
    GitChild stat = git->start(args);
    r = git->outcome(stat);
  } catch (const Error& e) {
    put(err, "✗ 无法执行 git:" + escape_control_chars(e.full_text()) + "\n");
    return;
  }
  if (!r.status.success()) {
    put(err, "✗ git diff 失败:" + escape_control_chars(utf8::trim(r.err), LineBreaks::keep) + "\n");
    return;
  }
  std::string shown_label = escape_control_chars(label);
  if (utf8::trim(r.out).empty()) {
    put(out, "(相对 " + shown_label + " 无改动)\n");
    return;
  }
  put(out, "\x1b[1m相对 " + shown_label + " 的改动\x1b[0m\n" + escape_control_chars(r.out, LineBreaks::keep) + "\n");
  args.erase(args.begin() + 3);  // "--stat"
  try {
    GitChild full = git->start(args);
    GitOutcome whole = git->outcome(full);
    if (whole.status.success()) put(out, coloured_diff(whole.out));
  } catch (const Error&) {
    // The summary is shown; the full diff is a bonus.
  }
}

void print_working_tree_diff(const fs::path& dir, const std::optional<fs::path>& repo_root, std::string_view ref,
                             std::string_view label, std::FILE* out, std::FILE* err) {
  // `git diff <ref>` alone leaves out untracked files, so a file created
  // since would not show (or show as deleted against a checkpoint): the
  // working tree is taken as a checkpoint would record it now. Where no
  // snapshot can be made (the repository's own filter programs are not
  // run), the files are compared as they are.
  std::optional<std::string> tree;
  if (repo_root) {
    const OwnRepository own = own_repository(*repo_root);
    if (std::string why = snapshot_refusal(own); !why.empty() && own.ok())
      term::put_dim(out, "(" + escape_control_chars(why) + ",不运行它:按文件原样比较,不含未跟踪的文件)");
    else
      tree = working_tree_snapshot(repo_root);
  }
  print_diff_stat(dir, repo_root, ref, label, out, err, tree);
}

void cmd_diff(const std::optional<std::string>& reference, const fs::path& project_dir) {
  std::optional<fs::path> root = git_toplevel(project_dir);
  if (std::string refusal = repository_refusal(root, project_dir); !refusal.empty()) {
    put(stdout, "(" + escape_control_chars(refusal) + ",无法 diff)\n");
    return;
  }
  if (!root) {
    put(stdout, "(当前目录不是 git 仓库,无法 diff)\n");
    return;
  }
  std::string ref = "HEAD", label = "HEAD(未提交改动)";
  if (reference) {
    if (*reference == "cp" || *reference == "ckpt" || *reference == "checkpoint") {
      std::optional<std::string> latest = latest_checkpoint_ref(root);
      if (!latest) {
        put(stdout, "(暂无检查点)\n");
        return;
      }
      ref = *latest;
      label = "最近检查点(任务开始前)";
    } else {
      ref = label = *reference;
    }
  }
  print_working_tree_diff(project_dir, root, ref, label, stdout, stderr);
}

}  // namespace kiv
