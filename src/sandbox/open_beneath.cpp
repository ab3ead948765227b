/*
 * Opens paths beneath a folder with openat2, so that the kernel rejects, at open time, any
 * component or link that would leave the folder. BeneathFolder keeps an O_PATH descriptor of the
 * root and makes absolute paths relative to it. It also turns the kernel's escape errors into
 * LeadsOut.
 */
#include "sandbox/open_beneath.h"

#include <fcntl.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/openat2.h>
#include <sys/syscall.h>
#endif

#include <cerrno>
#include <optional>

namespace kiv::sandbox {

namespace fs = std::filesystem;

namespace {

// Tries of a lookup that a rename elsewhere disturbed: one that keeps
// renaming in a loop cannot keep the caller spinning.
constexpr int kRenameRetries = 16;

}  // namespace

int open_beneath(int dir_fd, const char* path, int flags, mode_t mode, Links links) noexcept {
#ifdef __linux__
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  // openat2 rejects a nonzero mode unless a file may be created, so the mode is passed only in
  // that case.
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | (links == Links::none ? RESOLVE_NO_SYMLINKS : 0);
  for (int renamed = 0;;) {
    long fd = ::syscall(SYS_openat2, dir_fd, path, &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    // EAGAIN means a rename raced the lookup. The call is made at most 16 times in all, after
    // which -EAGAIN is returned. EINTR retries without limit.
    if (errno == EAGAIN && ++renamed < kRenameRetries) continue;
    if (errno != EINTR) return -errno;
  }
#else
  (void)dir_fd, (void)path, (void)flags, (void)mode, (void)links;
  return -ENOSYS;
#endif
}

bool beneath_supported() {
  static const bool supported = [] {
    const int fd = open_beneath(AT_FDCWD, ".", O_PATH | O_DIRECTORY);
    const UniqueFd opened(fd >= 0 ? fd : -1);
    // Only ENOSYS counts as no support. Any other failure of the probe still shows that the call
    // exists.
    return fd != -ENOSYS;
  }();
  return supported;
}

BeneathFolder::BeneathFolder(const fs::path& root)
    : root_(root.lexically_normal()), fd_(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {
  if (!fd_.valid()) throw Error::from_errno(errno);
  std::error_code ec;
  real_root_ = fs::canonical(root, ec);
  // When the real location cannot be found, both roots are the same. An absolute path must then
  // begin with the root as given.
  if (ec) real_root_ = root_;
}

namespace {

// What follows `root` in `path`, component by component; nothing when
// `path` does not begin with it.
std::optional<fs::path> after(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r) {
    if (r->empty()) continue;
    // Components compare whole: root /p does not cover /pq/x, while /p/src/a.c gives src/a.c.
    // Empty components, such as one from a trailing slash, are skipped.
    if (p == path.end() || *p != *r) return std::nullopt;
    ++p;
  }
  fs::path rest;
  for (; p != path.end(); ++p)
    if (!p->empty()) rest /= *p;
  return rest;
}

}  // namespace

fs::path BeneathFolder::relative(const fs::path& path) const {
  if (path.is_relative()) return path;
  for (const fs::path* root : {&root_, &real_root_})
    if (auto rest = after(path, *root)) return *rest;
  throw LeadsOut(kLeadsOutMessage);
}

UniqueFd BeneathFolder::open(const fs::path& path, int flags, mode_t mode) const {
  fs::path rel = relative(path);
  // A path equal to the root leaves nothing, so the root itself is opened.
  const char* name = rel.empty() ? "." : rel.c_str();
  // openat2 takes no flag beyond these with O_PATH.
  if (!(flags & O_PATH)) flags |= O_NOCTTY;
  int fd = open_beneath(fd_.get(), name, flags, mode);
  if (fd == -EXDEV || fd == -ELOOP) throw LeadsOut(kLeadsOutMessage);
  if (fd < 0) throw Error::from_errno(-fd);
  return UniqueFd(fd);
}

}  // namespace kiv::sandbox
