// Opening files of the project so that the path cannot lead out of it: each
// component is resolved beneath the project's folder, a link that leads out
// (".." past the top, an absolute link, a /proc magic link) fails at open
// time, whatever the path looked like when it was judged.
#pragma once

#include <sys/types.h>

#include <filesystem>

#include "base/error.h"

namespace kiv::sandbox {

// A path that leads out of the folder it was opened beneath.
class LeadsOut : public Error {
 public:
  using Error::Error;
};

// Whether the system resolves paths beneath a folder (Linux openat2).
bool beneath_supported();

// openat2 with RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS, close-on-exec;
// `path` is relative to `dir_fd`. Returns the descriptor or -errno
// (EXDEV or ELOOP when the path leads out).
int open_beneath(int dir_fd, const char* path, int flags, mode_t mode = 0) noexcept;

// A folder whose files are opened beneath it.
class Beneath {
 public:
  // Throws Error when `root` cannot be opened as a folder.
  explicit Beneath(const std::filesystem::path& root);
  ~Beneath();
  Beneath(const Beneath&) = delete;
  Beneath& operator=(const Beneath&) = delete;

  int fd() const { return fd_; }
  const std::filesystem::path& root() const { return root_; }

  // `path` relative to the root: a relative path as it is, an absolute one
  // with the root (as given, or its real location) taken off the front.
  // Throws LeadsOut for an absolute path elsewhere.
  std::filesystem::path relative(const std::filesystem::path& path) const;

  // Opens `path` (see relative()) beneath the root. Throws LeadsOut when it
  // leads out, Error with the system's error otherwise.
  int open(const std::filesystem::path& path, int flags, mode_t mode = 0) const;

 private:
  std::filesystem::path root_, real_root_;
  int fd_ = -1;
};

// The message of a path that leads out of the project.
inline constexpr const char* kLeadsOutMessage = "路径经链接或 .. 指向项目之外";

}  // namespace kiv::sandbox
