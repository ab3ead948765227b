#include "commands/checkpoint_cmd.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/escape.h"
#include "base/io.h"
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

bool repository_has_commit(const fs::path& root) {
  try {
    OwnGit git(own_repository(root), {});
    git.run({"rev-parse", "--verify", "-q", "HEAD^{commit}"});
    return true;
  } catch (const Error&) {
    return false;
  }
}

std::string repository_refusal(const std::optional<fs::path>& root, const fs::path& project_dir) {
  if (!root) return no_repository_cause(project_dir);
  return own_repository(*root).refusal;
}

void print_checkpoint_list(const std::optional<fs::path>& repo_root, std::FILE* out) {
  // A repository where kiv makes no checkpoint (also for a filter program
  // of its own) gets none before a task: said so, with why.
  if (std::string refusal = checkpoint_refusal(repo_root); !refusal.empty()) {
    put(out, "(没有可列的检查点:" + escape_control_chars(refusal) + ")\n");
    return;
  }
  const CheckpointListing listing = list_checkpoints(repo_root);
  const std::vector<CheckpointEntry>& entries = listing.entries;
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
  if (listing.more) page += "(只列出最新的 " + std::to_string(entries.size()) + " 个检查点)\n";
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
  // The newest checkpoint kiv made here, never one the repository ships.
  const LatestCheckpoint latest = latest_own_checkpoint(root);
  if (!latest.entry) {
    put(stdout, latest.last_task_missed ? "(暂无检查点:最近的任务未能建立检查点,无法撤销)\n" : "(暂无检查点)\n");
    return 0;
  }
  const CheckpointEntry& newest = *latest.entry;
  // A task that got no checkpoint is undone too when the one before it is
  // restored: the user learns so before anything is written.
  if (latest.last_task_missed) put(stdout, "注意:最近的任务未能建立检查点,这个检查点在它之前。\n");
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
                     const std::optional<std::string>& to_tree, const std::vector<std::string>& dirty_submodules) {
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
  // Names are printed as they are (the terminal writer escapes control
  // characters), not as octal escapes.
  std::vector<std::string> args = {"-c", "core.quotePath=false", "diff", "--no-ext-diff", "--no-textconv", "--stat",
                                   "--end-of-options"};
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
  // A submodule whose own files changed is the same commit in both trees:
  // git's diff leaves it out, plain `git diff` marks it "-dirty".
  std::string dirty_line;
  if (!dirty_submodules.empty()) {
    std::string names;
    for (const std::string& path : dirty_submodules) names += (names.empty() ? "" : "、") + path;
    dirty_line = "子模块有改动(-dirty):" + names + "\n";
  }
  if (utf8::trim(r.out).empty() && dirty_line.empty()) {
    put(out, "(相对 " + shown_label + " 无改动)\n");
    return;
  }
  const bool terminal = ::isatty(::fileno(out)) == 1;
  if (terminal)
    put(out, "\x1b[1m相对 " + shown_label + " 的改动\x1b[0m\n" + escape_control_chars(r.out, LineBreaks::keep) +
                 escape_control_chars(dirty_line, LineBreaks::keep) + "\n");
  else
    write_all(out, "相对 " + shown_label + " 的改动\n" + r.out + dirty_line + "\n");
  args.erase(std::find(args.begin(), args.end(), "--stat"));
  try {
    GitChild full = git->start(args);
    GitOutcome whole = git->outcome(full);
    // Into a file or a pipe git's bytes go as they are (a patch that
    // applies); on a terminal they are coloured and made visible.
    if (whole.status.success()) {
      if (terminal)
        put(out, coloured_diff(whole.out));
      else
        write_all(out, whole.out);
    }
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
  std::vector<std::string> dirty;
  if (repo_root) {
    const OwnRepository own = own_repository(*repo_root);
    if (std::string why = snapshot_refusal(own); !why.empty() && own.ok()) {
      term::put_dim(out, "(" + escape_control_chars(why) + ",不运行它:按文件原样比较,不含未跟踪的文件)");
    } else if (std::optional<WorkingTreeSnapshot> now = working_tree_snapshot_with_submodules(repo_root)) {
      tree = now->tree;
      dirty = std::move(now->dirty_submodules);
    }
  }
  print_diff_stat(dir, repo_root, ref, label, out, err, tree, dirty);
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
  if (!reference && !repository_has_commit(*root)) {
    put(stdout, "(仓库还没有提交,无法对比 HEAD;可用 `kiv diff cp` 对比最近检查点)\n");
    return;
  }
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
