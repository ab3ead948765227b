#include "store/checkpoints.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>

#include <unistd.h>

#include "base/error.h"
#include "base/paths.h"
#include "base/utf8.h"
#include "git/runner.h"
#include "git/snapshot.h"

namespace kiv {

namespace fs = std::filesystem;

namespace {

std::atomic<std::uint64_t> checkpoint_counter{0};

constexpr std::string_view kMessagePrefix = "kiv checkpoint: ";

// An id of kiv's form, "<milliseconds>-<counter>", as numbers.
struct IdParts {
  std::uint64_t ms = 0;
  std::uint64_t counter = 0;
  bool operator<(const IdParts& o) const { return ms != o.ms ? ms < o.ms : counter < o.counter; }
};

std::optional<std::uint64_t> number(std::string_view digits) {
  if (digits.empty() || digits.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::optional<IdParts> id_parts(std::string_view id) {
  size_t dash = id.find('-');
  if (dash == std::string_view::npos || dash < 13 || id.size() - dash - 1 < 3) return std::nullopt;
  auto ms = number(id.substr(0, dash));
  auto counter = number(id.substr(dash + 1));
  if (!ms || !counter) return std::nullopt;
  return IdParts{*ms, *counter};
}

std::string format_id(std::uint64_t ms, std::uint64_t counter) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%013llu-%03llu", static_cast<unsigned long long>(ms),
                static_cast<unsigned long long>(counter));
  return buf;
}

std::uint64_t now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

const CheckpointIds& ids() {
  static const CheckpointIds ids{next_checkpoint_id, next_checkpoint_id_after};
  return ids;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line;
    if (nl == std::string::npos) {
      line = std::string_view(text).substr(pos);
      pos = text.size();
    } else {
      line = std::string_view(text).substr(pos, nl - pos);
      pos = nl + 1;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    }
    out.emplace_back(line);
  }
  return out;
}

}  // namespace

std::string next_checkpoint_id() { return format_id(now_ms(), checkpoint_counter.fetch_add(1)); }

std::uint64_t checkpoint_counter_value() { return checkpoint_counter.load(); }

void raise_checkpoint_counter(std::uint64_t value) {
  std::uint64_t now = checkpoint_counter.load();
  while (now < value && !checkpoint_counter.compare_exchange_weak(now, value)) {
  }
}

std::string next_checkpoint_id_after(const std::vector<std::string>& existing) {
  const IdParts drawn{now_ms(), checkpoint_counter.fetch_add(1)};
  std::optional<IdParts> newest;
  for (const std::string& id : existing)
    if (auto parts = id_parts(id); parts && (!newest || *newest < *parts)) newest = parts;
  if (!newest || *newest < drawn) return format_id(drawn.ms, drawn.counter);
  // The newest one's time, with a counter after its own (and after every
  // counter this process drew).
  std::uint64_t counter = std::max(newest->counter + 1, drawn.counter);
  if (counter == 0) return format_id(newest->ms + 1, drawn.counter);  // the counter ran over
  return format_id(newest->ms, counter);
}

bool checkpoint_newer(std::string_view a, std::string_view b) {
  auto pa = id_parts(a), pb = id_parts(b);
  if (pa && pb) return *pb < *pa || (!(*pa < *pb) && a > b);
  if (pa != std::nullopt || pb != std::nullopt) return pa.has_value();
  return a > b;
}

std::string checkpoint_refusal(const std::optional<fs::path>& repo) {
  if (!repo) return {};
  return snapshot_refusal(own_repository(*repo));
}

std::string checkpoint_refusal(const std::optional<fs::path>& repo, const fs::path& project_dir) {
  return repo ? checkpoint_refusal(repo) : no_repository_cause(project_dir);
}

std::string checkpoint_unavailable(const std::optional<fs::path>& repo) {
  if (!repo) return {};
  const OwnRepository own = own_repository(*repo);
  if (std::string why = snapshot_refusal(own); !why.empty()) return why;
  auto writable = [](const fs::path& p) { return ::access(p.c_str(), W_OK | X_OK) == 0; };
  const fs::path& common = own.layout.common_dir;
  if (!writable(common / "objects")) return "无法写入仓库的对象文件夹";
  fs::path refs = common / "refs";
  for (const char* part : {"kiv", "ckpt"}) {
    if (::access((refs / part).c_str(), F_OK) != 0) break;
    refs /= part;
  }
  if (!writable(refs)) return "无法写入仓库的 refs 文件夹";
  std::error_code ec;
  if (!writable(fs::absolute(temp_dir(), ec))) return "无法写入临时目录";
  try {
    OwnGit git(own, {});
    git.run({"rev-parse", "--git-dir"});
  } catch (const Error& e) {
    return own_git_failure_text(e.full_text());
  }
  return {};
}

std::optional<std::string> working_tree_snapshot(const std::optional<fs::path>& repo) {
  if (!repo) return std::nullopt;
  return snapshot_tree_id(own_repository(*repo), next_checkpoint_id);
}

CheckpointAttempt try_checkpoint(const std::optional<fs::path>& repo, std::string_view label) {
  CheckpointAttempt attempt;
  if (!repo) return attempt;
  try {
    std::string message = std::string(kMessagePrefix) + std::string(utf8::trim(utf8::lossy(label)));
    SnapshotMade made = commit_snapshot(own_repository(*repo), message, kCheckpointRefPrefix, ids());
    attempt.id = made.id;
    attempt.missed = std::move(made.missed);
  } catch (const Error& e) {
    // A refusal is said as it is; a failed step by git's own complaint.
    attempt.cause = e.full_text().starts_with("git ") || e.full_text().starts_with("无法执行 git")
                        ? own_git_failure_text(e.full_text())
                        : e.full_text();
  } catch (const std::exception& e) {
    attempt.cause = e.what();
  }
  return attempt;
}

std::optional<std::string> create_checkpoint(const std::optional<fs::path>& repo, std::string_view label) {
  return try_checkpoint(repo, label).id;
}

void restore_checkpoint(const std::optional<fs::path>& repo, std::string_view id) {
  if (!repo) throw Error("当前不在 git 仓库,无 checkpoint");
  const OwnRepository own = own_repository(*repo);
  if (!own.ok()) throw Error(own.refusal + ",不回滚");
  if (std::string why = snapshot_refusal(own); !why.empty()) throw Error(why + ",kiv 不运行它,不回滚");
  const std::string ref = std::string(kCheckpointRefPrefix) + std::string(id);
  try {
    OwnGit git(own, {});
    git.run({"rev-parse", "--verify", "-q", ref});
  } catch (const Error&) {
    throw Error("找不到 checkpoint「" + std::string(id) + "」,用 `kiv checkpoint list` 查看");
  }
  std::vector<std::string> missed;
  try {
    missed = restore_snapshot(own, kCheckpointRefPrefix, std::string(id));
  } catch (const Error& e) {
    throw Error(e).context("回滚没有完成:工作区可能只还原了一部分,可以再次回滚");
  }
  if (!missed.empty()) {
    std::string names;
    for (const std::string& m : missed) names += (names.empty() ? "" : "、") + m;
    throw Error("工作区已回滚,但这些子模块没有回滚:" + names);
  }
}

CheckpointEntry parse_checkpoint_line(std::string_view line) {
  CheckpointEntry e;
  size_t t1 = line.find('\t');
  if (t1 == std::string_view::npos) {
    e.id = std::string(line);
    return e;
  }
  e.id = std::string(line.substr(0, t1));
  std::string_view rest = line.substr(t1 + 1);
  size_t t2 = rest.find('\t');
  if (t2 == std::string_view::npos) {
    e.when = std::string(rest);
    return e;
  }
  e.when = std::string(rest.substr(0, t2));
  std::string_view subject = rest.substr(t2 + 1);
  if (subject.size() >= kMessagePrefix.size() && subject.substr(0, kMessagePrefix.size()) == kMessagePrefix) {
    e.subject = std::string(subject.substr(kMessagePrefix.size()));
  }
  return e;
}

std::vector<CheckpointEntry> list_checkpoints(const std::optional<fs::path>& repo) {
  std::vector<CheckpointEntry> out;
  if (!repo) return out;
  std::string text;
  try {
    OwnGit git(own_repository(*repo), {});
    try {
      text = git.run({"for-each-ref", "--sort=-refname",
                      "--format=%(refname:strip=3)\t%(creatordate:relative)\t%(subject)", "refs/kiv/ckpt"});
    } catch (const Error&) {
      // A checkpoint whose commit is missing (a repository that ships the
      // ref, a partial clone) costs its date and subject, not the list:
      // the names alone read no object.
      text = git.run({"for-each-ref", "--sort=-refname", "--format=%(refname:strip=3)", "refs/kiv/ckpt"});
    }
  } catch (const Error&) {
    return out;
  }
  for (const std::string& line : lines_of(text)) out.push_back(parse_checkpoint_line(line));
  std::stable_sort(out.begin(), out.end(),
                   [](const CheckpointEntry& a, const CheckpointEntry& b) { return checkpoint_newer(a.id, b.id); });
  return out;
}

std::optional<std::string> latest_checkpoint_ref(const std::optional<fs::path>& repo) {
  auto all = list_checkpoints(repo);
  if (all.empty()) return std::nullopt;
  return std::string(kCheckpointRefPrefix) + all.front().id;
}

}  // namespace kiv
