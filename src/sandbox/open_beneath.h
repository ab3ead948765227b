// Opening files of a folder so that the path cannot lead out of it: each
// component is resolved beneath the folder, a link that leads out (".."
// past the top, an absolute link, a /proc magic link) fails at open time,
// whatever the path looked like when it was judged.
#pragma once

#include <sys/types.h>

#include <filesystem>

#include "base/error.h"
#include "base/fd.h"

namespace kiv::sandbox {

// A path that leads out of the folder it was opened beneath.
class LeadsOut : public Error {
 public:
  using Error::Error;
};

// Whether the system resolves paths beneath a folder (Linux openat2).
bool beneath_supported();

// How links on the way are taken.
enum class Links {
  inside,  // followed while they stay beneath the folder
  none,    // none followed (ELOOP); with O_PATH | O_NOFOLLOW a last one is opened itself
};

// openat2 with RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS (and
// RESOLVE_NO_SYMLINKS for Links::none), close-on-exec; `path` is relative
// to `dir_fd`. A lookup that a rename elsewhere keeps disturbing (EAGAIN)
// is tried a few times, then fails with EAGAIN. Returns the descriptor or
// -errno (EXDEV or ELOOP when the path leads out).
int open_beneath(int dir_fd, const char* path, int flags, mode_t mode = 0, Links links = Links::inside) noexcept;

// A folder whose files are opened beneath it.
class BeneathFolder {
 public:
  // Throws Error when `root` cannot be opened as a folder.
  explicit BeneathFolder(const std::filesystem::path& root);

  int fd() const { return fd_.get(); }
  const std::filesystem::path& root() const { return root_; }

  // `path` relative to the root: a relative path as it is, an absolute one
  // with the root (as given, or its real location) taken off the front.
  // Throws LeadsOut for an absolute path elsewhere.
  std::filesystem::path relative(const std::filesystem::path& path) const;

  // Opens `path` (see relative()) beneath the root. Throws LeadsOut when it
  // leads out, Error with the system's error otherwise.
  UniqueFd open(const std::filesystem::path& path, int flags, mode_t mode = 0) const;

 private:
  std::filesystem::path root_, real_root_;
  UniqueFd fd_;
};

// The message of a path that leads out of the project.
inline constexpr const char* kLeadsOutMessage = "路径经链接或 .. 指向项目之外";

}  // namespace kiv::sandbox
