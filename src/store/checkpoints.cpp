#include "store/checkpoints.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>

#include "base/error.h"
#include "base/utf8.h"
#include "git/runner.h"
#include "git/snapshot.h"

namespace kiv {

namespace fs = std::filesystem;

namespace {

std::atomic<std::uint64_t> checkpoint_counter{0};

constexpr std::string_view kMessagePrefix = "kiv checkpoint: ";

}  // namespace

std::string next_checkpoint_id() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  if (ms < 0) ms = 0;
  std::uint64_t n = checkpoint_counter.fetch_add(1);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%013lld-%03llu", ms, static_cast<unsigned long long>(n));
  return buf;
}

std::optional<std::string> working_tree_snapshot(const std::optional<fs::path>& repo) {
  if (!repo) return std::nullopt;
  return snapshot_tree_id(*repo, next_checkpoint_id);
}

std::optional<std::string> create_checkpoint(const std::optional<fs::path>& repo, std::string_view label) {
  if (!repo) return std::nullopt;
  try {
    std::string message = std::string(kMessagePrefix) + std::string(utf8::trim(utf8::lossy(label)));
    return commit_snapshot(*repo, message, kCheckpointRefPrefix, next_checkpoint_id);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void restore_checkpoint(const std::optional<fs::path>& repo, std::string_view id) {
  if (!repo) throw Error("当前不在 git 仓库,无 checkpoint");
  std::string ref = std::string(kCheckpointRefPrefix) + std::string(id);
  try {
    run_git(*repo, {"rev-parse", "--verify", "-q", ref});
  } catch (const Error&) {
    throw Error("找不到 checkpoint「" + std::string(id) + "」,用 `kiv checkpoint list` 查看");
  }
  restore_worktree(*repo, ref);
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
    text = run_git(*repo, {"for-each-ref", "--sort=-refname",
                           "--format=%(refname:strip=3)\t%(creatordate:relative)\t%(subject)",
                           "refs/kiv/ckpt"});
  } catch (const Error&) {
    return out;
  }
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
    out.push_back(parse_checkpoint_line(line));
  }
  return out;
}

std::optional<std::string> latest_checkpoint_ref(const std::optional<fs::path>& repo) {
  auto all = list_checkpoints(repo);
  if (all.empty()) return std::nullopt;
  return "refs/kiv/ckpt/" + all.front().id;
}

}  // namespace kiv
