// The supervisor of a confined child: the kernel holds each of the child's
// mode changes (chmod, fchmod, fchmodat, fchmodat2) and changes of times
// (utime, utimes, futimesat, utimensat, futimens) until kiv has answered
// it, and kiv makes the change itself where it is sound:
//   - the file lies beneath a folder the child may write (not that folder
//     itself), reached from that folder's descriptor without following any
//     link (openat2 RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS), and a descriptor
//     the child names is that very file; or, for a descriptor whose file
//     has no name left (made with O_TMPFILE, or removed after it was
//     opened), a regular file with no link anywhere, on the mount of the
//     folder it was made or removed in, which is a write folder or lies
//     beneath one;
//   - the file is the user's own (a child running as root has no right to
//     change another user's file, and neither does kiv for it);
//   - a mode sets no set-user-id and no sticky bit, and set-group-id only
//     on a folder (git's shared repositories keep their group that way);
//     set-group-id on a folder of a group the user is not in is dropped, as
//     the kernel drops it for an unprivileged caller.
// git sets the times of an object it finds stored already instead of
// writing it again, git-lfs and archivers those of files they write.
// Everything else fails with EPERM (a path that does not exist beneath the
// folder with the kernel's own error), and nothing is changed.
// Where the kernel does not scope signals (Landlock before ABI 6), the
// kill family (kill, tkill, tgkill, rt_sigqueueinfo, rt_tgsigqueueinfo,
// pidfd_send_signal) and fcntl's F_SETOWN and F_SETOWN_EX are held too: a call aimed at
// the caller itself or its own process group (not kiv's) goes on as asked;
// one aimed at another of the line's processes (its group's, or for a
// child in kiv's group the descendants of its first process) kiv delivers
// itself, through a pidfd that holds the target while it is checked; every
// other target (kiv, its keeper, any other process of the user, every
// process at once) fails with EPERM. The
// notification's id is checked after every look into the child (its
// memory, its working folder, its descriptors), so that a child that ended
// meanwhile, and a pid given to another process, are never acted on.
#pragma once
#ifdef __linux__

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "base/fd.h"
#include "base/process.h"

struct seccomp_data;

namespace kiv::sandbox {

// The folders a confined child may write, each opened once: real paths.
class WriteFolders {
 public:
  // Folders that cannot be opened are left out.
  explicit WriteFolders(const std::vector<std::filesystem::path>& folders);
  bool empty() const { return folders_.empty(); }
  // The folder `path` (absolute, no link in it) lies beneath, and the rest
  // of the path below it; nullptr when it lies beneath none (or is one).
  const std::pair<std::filesystem::path, UniqueFd>* beneath(const std::filesystem::path& path,
                                                            std::filesystem::path& rest) const;
  // The folder named `path` itself (absolute, no link in it); nullptr when
  // it is none of them.
  const std::pair<std::filesystem::path, UniqueFd>* named(const std::filesystem::path& path) const;

 private:
  std::vector<std::pair<std::filesystem::path, UniqueFd>> folders_;
};

// Makes the change of mode or times `call` of the process `pid` asks for
// where it is sound (see above); `still_waiting()` tells whether the call
// is still held for this process. Returns 0 or the error the call fails
// with.
int change_file(const WriteFolders& folders, pid_t pid, const seccomp_data& call,
                const std::function<bool()>& still_waiting);

// Answers one child's held calls. The child's step before exec sends the
// listener over `channel`'s other end and closes its own copy; started()
// takes it. Without a listener (a container's filter already has one) the
// calls fail with ENOSYS in the child, and fd() is -1.
class ModeSupervisor final : public ChildSupervisor {
 public:
  ModeSupervisor(UniqueFd channel, std::shared_ptr<const WriteFolders> folders);
  void started(pid_t pid) override;
  int fd() const override { return listener_.get(); }
  void handle() override;

 private:
  UniqueFd channel_, listener_;
  std::shared_ptr<const WriteFolders> folders_;
  pid_t kiv_group_ = 0;  // kiv's process group
  pid_t first_ = 0;      // the child's first process
};

// Sends `listener` over the socket `channel` (raw calls, for the child's
// step before exec); 0 or the system's error number.
KIV_BEFORE_EXEC int send_listener(int channel, int listener) noexcept;

}  // namespace kiv::sandbox

#endif
