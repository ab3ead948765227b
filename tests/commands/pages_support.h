// Runs of the built kiv binary for the page tests: a temporary HOME and
// project folder, an environment without the user's settings, stdin fed from
// a string.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/process.h"
#include "support/test_support.h"
#include "store/audit_log.h"

namespace kiv::test {

inline bool running_as_root() { return ::geteuid() == 0; }

// Answers to a subcommand's yes/no question, and whether each says yes.
struct YesNoAnswer {
  std::string text;
  bool yes;
};
inline const std::vector<YesNoAnswer> kYesNoAnswers = {
    {"Y\n", true},   {" 是 \n", true}, {"YES\n", true}, {" yes \n", true}, {"\n", false},
    {"", false},     {"n\n", false},   {"no\n", false},
};

// Gives a tree to the unprivileged user the permission cases run as.
inline void give_to_nobody(const fs::path& root) {
  ::lchown(root.c_str(), 65534, 65534);
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    ::lchown(it->path().c_str(), 65534, 65534);
}

struct KivRun {
  int status = -1;
  std::string out;
  std::string err;
};

class KivProject {
 public:
  const fs::path& home() const { return home_.path(); }
  const fs::path& dir() const { return project_.path(); }
  fs::path kiv_dir() const { return home() / ".kiv"; }
  fs::path config_path() const { return kiv_dir() / "config.toml"; }

  // Runs kiv in the project folder. `env` adds or replaces variables; the
  // user's KIV_*, VISUAL and EDITOR are never passed on. With `as_nobody`
  // (when running as root) the run drops to uid and gid 65534 and the two
  // folders are given to that user first.
  // `wrapper` comes before the binary (a shell that sets limits, say).
  KivRun run(std::vector<std::string> args, std::string_view input = {},
             std::vector<std::pair<std::string, std::string>> env = {}, bool as_nobody = false,
             std::vector<std::string> wrapper = {}) const {
    SpawnOptions o;
    if (as_nobody && running_as_root()) {
      give_to_nobody(home());
      give_to_nobody(dir());
      o.argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    }
    o.argv.insert(o.argv.end(), wrapper.begin(), wrapper.end());
    o.argv.push_back(KIV_BINARY);
    for (std::string& a : args) o.argv.push_back(std::move(a));
    o.cwd = dir().string();
    o.unset_env = {"KIV_API_BASE", "KIV_API_KEY", "KIV_MODEL", "KIV_CONTEXT_WINDOW", "KIV_MODEL_TIER",
                   "KIV_VERIFY_CMD", "KIV_MCP_MAX_TOOLS", "VISUAL", "EDITOR"};
    o.set_env = {{"HOME", home().string()}, {"KIV_NO_UPDATE_CHECK", "1"}};
    for (auto& given : env) {
      std::erase_if(o.set_env, [&](const auto& p) { return p.first == given.first; });
      o.set_env.push_back(std::move(given));
    }
    o.in = Stdio::pipe;
    RunResult r = run_process(o, std::chrono::minutes(2), input);
    return KivRun{r.status.exited ? r.status.code : 128 + r.status.signal, std::move(r.out), std::move(r.err)};
  }

  // Every record of the audit log, oldest first.
  std::vector<AuditEntry> audit() const {
    std::vector<AuditEntry> out;
    fs::path path = kiv_dir() / "audit.jsonl";
    if (!fs::exists(path)) return out;
    std::string text = read_file(path);
    size_t start = 0;
    while (start < text.size()) {
      size_t nl = text.find('\n', start);
      if (nl == std::string::npos) nl = text.size();
      if (nl > start) out.push_back(parse_audit_entry(std::string_view(text).substr(start, nl - start)));
      start = nl + 1;
    }
    return out;
  }

  // The whole audit log as text ("" when missing).
  std::string audit_text() const {
    fs::path path = kiv_dir() / "audit.jsonl";
    return fs::exists(path) ? read_file(path) : std::string();
  }

 private:
  TempDir home_;
  TempDir project_;
};

// The permission bits of `path` without following a link.
inline unsigned mode_of(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

}  // namespace kiv::test
