// Whether git's configuration names programs that a plain git read
// (status, diff, log, show, branch, remote -v) may start: diff drivers,
// filters, pagers, fsmonitor hooks, ssh and gpg commands. The files are read
// once and then only checked by identity (device, inode, size, times).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kiv {

// Whether the text of one configuration file names such a program. The
// paths of its include and includeIf entries are appended to `includes`
// as written.
bool git_config_text_names_program(std::string_view text, std::vector<std::string>& includes);

// What was read of each configuration file, kept while the file's identity
// (device, inode, size, times) stays the same.
struct GitConfigCache {
  struct File {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    int64_t mtime = 0, ctime = 0;
    bool names = false;
    std::vector<std::string> includes;
  };
  std::map<std::string, File> files;
};

// Whether the effective configuration of git run in `dir` (system, user,
// repository and worktree files, their includes, and configuration given
// through this process's environment) names such a program. Unreadable or
// unusual set-ups count as naming one.
bool git_config_names_program(const std::string& dir, GitConfigCache& cache);

}  // namespace kiv
