#ifdef __linux__
#include "sandbox/supervisor.h"

#include <fcntl.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/child_setup.h"
#include "sandbox/open_beneath.h"

namespace kiv::sandbox {

namespace fs = std::filesystem;

namespace {

// The path's components without empty and "." ones (which change nothing).
std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& part : p.relative_path()) {
    const std::string s = part.string();
    if (!s.empty() && s != ".") out.push_back(s);
  }
  return out;
}

constexpr int kAnswersPerCall = 64;

std::string proc_path(pid_t pid, const char* what) { return "/proc/" + std::to_string(pid) + "/" + what; }

// Where the magic link `link` of /proc leads: an absolute path, or nothing
// (a pipe, a socket, a deleted file).
std::optional<std::string> link_target(const std::string& link) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n <= 0 || n >= static_cast<ssize_t>(sizeof buf) || buf[0] != '/') return std::nullopt;
  std::string target(buf, static_cast<size_t>(n));
  if (target.ends_with(" (deleted)")) return std::nullopt;
  return target;
}

// The NUL-terminated string at `address` in the memory of `pid`, read page
// by page so that the end of a mapping ends the read; errno-style error.
int read_string(int mem, std::uint64_t address, std::string& out) {
  constexpr std::uint64_t kPage = 4096;
  out.clear();
  while (out.size() < PATH_MAX) {
    char buf[kPage];
    const std::uint64_t want = kPage - address % kPage;
    ssize_t n = ::pread(mem, buf, want, static_cast<off_t>(address));
    if (n <= 0) return EFAULT;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == '\0') return 0;
      out += buf[i];
    }
    address += static_cast<std::uint64_t>(n);
  }
  return ENAMETOOLONG;
}

bool in_my_groups(gid_t gid) {
  if (gid == ::getegid()) return true;
  gid_t groups[NGROUPS_MAX];
  int n = ::getgroups(NGROUPS_MAX, groups);
  for (int i = 0; i < n; ++i)
    if (groups[i] == gid) return true;
  return false;
}

// What one held call asks: the file (a path from a base, or a descriptor
// of the child), whether a last link is itself the target, and the change:
// a mode, or times.
struct Ask {
  bool path_given = false;
  std::uint64_t path_address = 0;
  int dir_fd = AT_FDCWD;   // the base of a relative path, or the descriptor itself
  bool empty_path = false;  // AT_EMPTY_PATH
  bool no_follow = false;   // AT_SYMLINK_NOFOLLOW
  mode_t mode = 0;
  // A change of times: where the child keeps them (0: both now) and how.
  bool times = false;
  enum class TimesForm { timespec, timeval, utimbuf } times_form = TimesForm::timespec;
  std::uint64_t times_address = 0;
};

// The call as an Ask; EINVAL for flags the kernel would refuse, ENOSYS for
// a call that is neither a mode change nor a change of times.
int read_ask(const seccomp_data& call, Ask& ask) {
  auto as_int = [](std::uint64_t v) { return static_cast<int>(static_cast<std::uint32_t>(v)); };
  const auto* a = call.args;
  using Form = Ask::TimesForm;
  switch (call.nr) {
    case SYS_chmod:
      ask = {true, a[0], AT_FDCWD, false, false, static_cast<mode_t>(a[1])};
      return 0;
    case SYS_fchmod:
      ask = {false, 0, as_int(a[0]), true, false, static_cast<mode_t>(a[1])};
      return 0;
    case SYS_fchmodat:
      ask = {true, a[1], as_int(a[0]), false, false, static_cast<mode_t>(a[2])};
      return 0;
#ifdef SYS_fchmodat2
    case SYS_fchmodat2:
#else
    case 452:
#endif
    {
      const auto flags = static_cast<std::uint32_t>(a[3]);
      if (flags & ~static_cast<std::uint32_t>(AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH)) return EINVAL;
      ask = {true, a[1], as_int(a[0]), (flags & AT_EMPTY_PATH) != 0, (flags & AT_SYMLINK_NOFOLLOW) != 0,
             static_cast<mode_t>(a[2])};
      return 0;
    }
#ifdef SYS_utime
    case SYS_utime:
      ask = {true, a[0], AT_FDCWD, false, false, 0, true, Form::utimbuf, a[1]};
      return 0;
#endif
#ifdef SYS_utimes
    case SYS_utimes:
      ask = {true, a[0], AT_FDCWD, false, false, 0, true, Form::timeval, a[1]};
      return 0;
#endif
#ifdef SYS_futimesat
    case SYS_futimesat:
      // A null path names the descriptor itself.
      ask = {a[1] != 0, a[1], as_int(a[0]), a[1] == 0, false, 0, true, Form::timeval, a[2]};
      return 0;
#endif
    case SYS_utimensat: {
      // A null path names the descriptor itself (futimens), with no flags.
      const auto flags = static_cast<std::uint32_t>(a[3]);
      if (flags & ~static_cast<std::uint32_t>(AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH)) return EINVAL;
      if (a[1] == 0 && as_int(a[0]) == AT_FDCWD) return EFAULT;
      if (a[1] == 0 && flags != 0) return EINVAL;
      ask = {a[1] != 0, a[1], as_int(a[0]), a[1] == 0 || (flags & AT_EMPTY_PATH) != 0,
             (flags & AT_SYMLINK_NOFOLLOW) != 0, 0, true, Form::timespec, a[2]};
      return 0;
    }
    default:
      return ENOSYS;
  }
}

// Reads `size` bytes at `address` of the child's memory; errno-style error.
int read_memory(int mem, std::uint64_t address, void* out, size_t size) {
  ssize_t n = ::pread(mem, out, size, static_cast<off_t>(address));
  return n == static_cast<ssize_t>(size) ? 0 : EFAULT;
}

// The times of a change as utimensat takes them (UTIME_NOW for a null
// pointer), read from the child's memory and checked as the kernel checks
// them.
int read_times(int mem, const Ask& ask, struct timespec times[2]) {
  using Form = Ask::TimesForm;
  if (ask.times_address == 0) {
    times[0] = times[1] = {0, UTIME_NOW};
    return 0;
  }
  switch (ask.times_form) {
    case Form::timespec: {
      struct timespec given[2];
      if (int err = read_memory(mem, ask.times_address, given, sizeof given)) return err;
      for (int i = 0; i < 2; ++i) {
        const long ns = given[i].tv_nsec;
        if (ns != UTIME_NOW && ns != UTIME_OMIT && (ns < 0 || ns > 999'999'999)) return EINVAL;
        times[i] = given[i];
      }
      return 0;
    }
    case Form::timeval: {
      struct timeval given[2];
      if (int err = read_memory(mem, ask.times_address, given, sizeof given)) return err;
      for (int i = 0; i < 2; ++i) {
        if (given[i].tv_usec < 0 || given[i].tv_usec > 999'999) return EINVAL;
        times[i] = {given[i].tv_sec, given[i].tv_usec * 1000};
      }
      return 0;
    }
    case Form::utimbuf: {
      struct {
        time_t actime, modtime;
      } given;
      if (int err = read_memory(mem, ask.times_address, &given, sizeof given)) return err;
      times[0] = {given.actime, 0};
      times[1] = {given.modtime, 0};
      return 0;
    }
  }
  return EINVAL;
}

// Makes the change `ask` asks for on the file `file` (a descriptor of kiv's
// own, `st` its status): the same checks for a named file and an unnamed
// one.
int make_change(int file, const struct stat& st, const Ask& ask, const struct timespec times[2],
                const std::function<bool()>& still_waiting) {
  const std::string opened = "/proc/self/fd/" + std::to_string(file);
  if (ask.times) {
    if (st.st_uid != ::geteuid()) return EPERM;
    if (!still_waiting()) return EPERM;
    // The file as opened, whatever its name is meanwhile; a link itself
    // only through its descriptor.
    if (::utimensat(file, "", times, AT_EMPTY_PATH) == 0) return 0;
    if (errno != EINVAL || S_ISLNK(st.st_mode)) return errno == EINVAL ? EPERM : errno;
    return ::utimensat(AT_FDCWD, opened.c_str(), times, 0) == 0 ? 0 : errno;
  }
  if (S_ISLNK(st.st_mode)) return EOPNOTSUPP;
  if (st.st_uid != ::geteuid()) return EPERM;
  mode_t mode = ask.mode & 07777;
  if ((mode & (S_ISUID | S_ISVTX)) || ((mode & S_ISGID) && !S_ISDIR(st.st_mode))) return EPERM;
  if ((mode & S_ISGID) && !in_my_groups(st.st_gid)) mode &= ~static_cast<mode_t>(S_ISGID);
  if (!still_waiting()) return EPERM;
  // The file as opened, whatever its name is meanwhile.
  return ::chmod(opened.c_str(), mode) == 0 ? 0 : errno;
}

// The mount a descriptor's file lies on; 0 where the kernel does not say.
std::uint64_t mount_of(int fd) {
  struct statx sx {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &sx) != 0 || !(sx.stx_mask & STATX_MNT_ID)) return 0;
  return sx.stx_mnt_id;
}

constexpr std::string_view kDeleted = " (deleted)";

// The change `ask` asks for on the child's descriptor when its file has no
// name left: a regular file without any link (a hard link elsewhere would
// carry the change out), on the very mount of a folder beneath or at a
// folder the child may write, where the kernel says it was made or removed.
// ENOENT when the file still has a name (the caller judges it by that).
int change_unnamed_file(const WriteFolders& folders, pid_t pid, const Ask& ask, const struct timespec times[2],
                        const std::function<bool()>& still_waiting) {
  // kiv's own descriptor of the child's file: what is judged below is
  // what is changed, whatever the child does with its descriptor meanwhile.
  UniqueFd file(::open(proc_path(pid, ("fd/" + std::to_string(ask.dir_fd)).c_str()).c_str(), O_PATH | O_CLOEXEC));
  if (!file.valid() || !still_waiting()) return EPERM;
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return EPERM;
  char buf[PATH_MAX];
  const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(file.get())).c_str(), buf, sizeof buf);
  if (n <= 0 || n >= static_cast<ssize_t>(sizeof buf)) return EPERM;
  std::string_view target(buf, static_cast<size_t>(n));
  if (st.st_nlink != 0) return target.ends_with(kDeleted) ? EPERM : ENOENT;
  if (!S_ISREG(st.st_mode) || !target.ends_with(kDeleted) || target[0] != '/') return EPERM;
  target.remove_suffix(kDeleted.size());
  // The folder it was made in (an O_TMPFILE file is named "#<inode>" there)
  // or removed from: a write folder itself or a folder beneath one.
  const fs::path where = fs::path(std::string(target)).parent_path();
  UniqueFd folder;
  fs::path rest;
  if (const auto* below = folders.beneath(where, rest)) {
    folder.reset(open_beneath(below->second.get(), rest.c_str(), O_PATH | O_DIRECTORY, 0, Links::none));
  } else if (const auto* own = folders.named(where)) {
    folder.reset(::dup(own->second.get()));
  }
  if (!folder.valid()) return EPERM;
  const std::uint64_t mount = mount_of(file.get());
  struct stat dir {};
  if (::fstat(folder.get(), &dir) != 0 || dir.st_dev != st.st_dev || mount == 0 || mount != mount_of(folder.get()))
    return EPERM;
  return make_change(file.get(), st, ask, times, still_waiting);
}

// Signals, where the kernel does not scope them: the line's processes are
// those of its own process group (the line leads one, and no process of it
// may leave it or make another), or, for a child that runs in kiv's group,
// the descendants of its first process.
class LineProcesses {
 public:
  LineProcesses(pid_t first, pid_t kiv_group) : first_(first), kiv_group_(kiv_group) {}

  // Whether `pid` is one of them, from what /proc says now.
  bool has(pid_t pid, long caller_group) const {
    long ppid = 0, pgrp = 0;
    if (!child_setup::parent_and_group(pid, ppid, pgrp)) return false;
    if (caller_group != kiv_group_ && pgrp == caller_group) return true;
    for (int depth = 0; depth < 256 && first_ > 0; ++depth) {
      if (pid == first_) return true;
      if (ppid <= 1) return false;
      pid = static_cast<pid_t>(ppid);
      if (!child_setup::parent_and_group(pid, ppid, pgrp)) return false;
    }
    return false;
  }
  pid_t kiv_group() const { return kiv_group_; }

 private:
  pid_t first_, kiv_group_;
};

// The number of the line "`field`:" of the /proc file `path` (status,
// fdinfo; neither begins with the fields asked for); 0 when there is none,
// -1 for a negative one.
pid_t proc_field(const std::string& path, std::string_view field) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return 0;
  char buf[4096];
  const ssize_t n = ::read(fd.get(), buf, sizeof buf);
  if (n <= 0) return 0;
  const std::string_view text(buf, static_cast<size_t>(n));
  const std::string wanted = "\n" + std::string(field) + ":";
  size_t at = text.find(wanted);
  if (at == std::string_view::npos) return 0;
  at += wanted.size();
  while (at < text.size() && (text[at] == '\t' || text[at] == ' ')) ++at;
  if (at < text.size() && text[at] == '-') return -1;
  long v = 0;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9' && v < INT_MAX / 10; ++at)
    v = v * 10 + (text[at] - '0');
  return static_cast<pid_t>(v);
}

// The thread group (process) the thread `tid` belongs to; 0 when gone.
pid_t thread_group_of(pid_t tid) { return proc_field(proc_path(tid, "status"), "Tgid"); }

long pidfd_open(pid_t pid) { return ::syscall(SYS_pidfd_open, pid, 0); }
int pidfd_send(int pidfd, int sig, const siginfo_t* info) {
  return ::syscall(SYS_pidfd_send_signal, pidfd, sig, info, 0) == 0 ? 0 : errno;
}

// The process a pidfd of kiv's names; 0 when the descriptor is no pidfd,
// -1 when its process was reaped.
pid_t pid_of_pidfd(int fd) {
  char target[64];
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(self.c_str(), target, sizeof target);
  if (n <= 0 || std::string_view(target, static_cast<size_t>(n)) != "anon_inode:[pidfd]") return 0;
  return proc_field("/proc/self/fdinfo/" + std::to_string(fd), "Pid");
}

constexpr int kLetItRun = -1;  // the kernel makes the call as the caller asked

// Delivers `sig` (with `info`, when given) to the process `target` held by
// the pidfd `pidfd`, when it is one of the line's: checked while the pidfd
// holds it, so that a pid given meanwhile to another process is never hit.
int deliver(int pidfd, pid_t target, int sig, const siginfo_t* info, const LineProcesses& line, long caller_group,
            const std::function<bool()>& still_waiting) {
  if (!line.has(target, caller_group)) return EPERM;
  // Still the process that was looked at: the pidfd's process has not been
  // reaped, so its pid is not another's.
  if (pidfd_send(pidfd, 0, nullptr) != 0) return ESRCH;
  if (!still_waiting()) return EPERM;
  return sig == 0 ? 0 : pidfd_send(pidfd, sig, info);
}

// Answers one of the kill family's calls, or fcntl's F_SETOWN, of the
// thread `tid`: the caller itself, its own group (when that is not kiv's)
// and the line's processes are reached; everything else fails with EPERM.
int answer_signal(const LineProcesses& line, pid_t tid, const seccomp_data& call,
                  const std::function<bool()>& still_waiting) {
  auto as_int = [](std::uint64_t v) { return static_cast<int>(static_cast<std::uint32_t>(v)); };
  const auto* a = call.args;
  const pid_t self = thread_group_of(tid);
  long ppid = 0, group = 0;
  if (self <= 0 || !child_setup::parent_and_group(self, ppid, group) || !still_waiting()) return EPERM;
  // While the caller waits for the answer, it and its group live: a call
  // aimed at them may go on as asked.
  const bool own_group = group != line.kiv_group();
  auto to_process = [&](pid_t target, int sig, std::uint64_t info_address) {
    if (target == self) return kLetItRun;
    if (target <= 0) return EPERM;
    UniqueFd pidfd(static_cast<int>(pidfd_open(target)));
    if (!pidfd.valid()) return errno == EINVAL ? EPERM : ESRCH;
    siginfo_t info{};
    if (info_address != 0) {
      UniqueFd mem(::open(proc_path(tid, "mem").c_str(), O_RDONLY | O_CLOEXEC));
      if (!mem.valid() || !still_waiting()) return EPERM;
      if (int err = read_memory(mem.get(), info_address, &info, sizeof info)) return err;
    }
    return deliver(pidfd.get(), target, sig, info_address ? &info : nullptr, line, group, still_waiting);
  };
  switch (call.nr) {
    case SYS_kill: {
      const int pid = as_int(a[0]), sig = as_int(a[1]);
      if (pid == 0 || (pid < -1 && -pid == group)) return own_group ? kLetItRun : EPERM;
      if (pid < 0) return EPERM;  // every process, or another group
      return to_process(pid, sig, 0);
    }
    case SYS_tkill:
      // Its own thread only: another thread's id may be given to another
      // process meanwhile, and tkill names no process to hold.
      return as_int(a[0]) == tid ? kLetItRun : EPERM;
    case SYS_tgkill:
    case SYS_rt_tgsigqueueinfo: {
      const int pid = as_int(a[0]), thread = as_int(a[1]);
      if (pid == self) return kLetItRun;
      // A thread of another process: its main thread only, through the
      // process it leads.
      if (thread != pid) return EPERM;
      return to_process(pid, as_int(a[2]), call.nr == SYS_rt_tgsigqueueinfo ? a[3] : 0);
    }
    case SYS_rt_sigqueueinfo:
      return to_process(as_int(a[0]), as_int(a[1]), a[2]);
#ifdef SYS_pidfd_send_signal
    case SYS_pidfd_send_signal:
#else
    case 424:
#endif
    {
      if (a[3] != 0) return EPERM;  // to a group, or further
      // kiv's own copy of the caller's pidfd: the process it names cannot
      // change under the check.
      UniqueFd caller(static_cast<int>(pidfd_open(self)));
      if (!caller.valid() || !still_waiting()) return EPERM;
      UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_getfd, caller.get(), as_int(a[0]), 0)));
      if (!pidfd.valid()) return errno == EBADF ? EBADF : EPERM;
      const pid_t target = pid_of_pidfd(pidfd.get());
      if (target <= 0) return target == 0 ? EBADF : ESRCH;
      siginfo_t info{};
      if (a[2] != 0) {
        UniqueFd mem(::open(proc_path(tid, "mem").c_str(), O_RDONLY | O_CLOEXEC));
        if (!mem.valid() || !still_waiting()) return EPERM;
        if (int err = read_memory(mem.get(), a[2], &info, sizeof info)) return err;
      }
      const int sig = as_int(a[1]);
      if (target == self) {
        if (!still_waiting()) return EPERM;
        return sig == 0 ? 0 : pidfd_send(pidfd.get(), sig, a[2] ? &info : nullptr);
      }
      return deliver(pidfd.get(), target, sig, a[2] ? &info : nullptr, line, group, still_waiting);
    }
    case SYS_fcntl: {
      // F_SETOWN and F_SETOWN_EX (the filter hands up no other command):
      // the caller itself (or its thread), its own group, or no owner.
      if (as_int(a[1]) == F_SETOWN) {
        const int owner = as_int(a[2]);
        if (owner == 0 || owner == self || (own_group && owner == -group)) return kLetItRun;
        return EPERM;
      }
      f_owner_ex owner{};
      UniqueFd mem(::open(proc_path(tid, "mem").c_str(), O_RDONLY | O_CLOEXEC));
      if (!mem.valid() || !still_waiting()) return EPERM;
      if (int err = read_memory(mem.get(), a[2], &owner, sizeof owner)) return err;
      switch (owner.type) {
        case F_OWNER_TID:
          if (owner.pid != 0 && owner.pid != tid) return EPERM;
          break;
        case F_OWNER_PID:
          if (owner.pid != 0 && owner.pid != self) return EPERM;
          break;
        case F_OWNER_PGRP:
          if (owner.pid != 0 && !(own_group && owner.pid == group)) return EPERM;
          break;
        default:
          return EINVAL;
      }
      // The owner lies in the caller's memory, which another of its
      // threads may change after the check: kiv sets the owner it checked,
      // on the caller's open file through a copy of its descriptor.
      UniqueFd caller(static_cast<int>(pidfd_open(self)));
      if (!caller.valid() || !still_waiting()) return EPERM;
      UniqueFd file(static_cast<int>(::syscall(SYS_pidfd_getfd, caller.get(), as_int(a[0]), 0)));
      if (!file.valid()) return errno == EBADF ? EBADF : EPERM;
      if (!still_waiting()) return EPERM;
      return ::fcntl(file.get(), F_SETOWN_EX, &owner) == 0 ? 0 : errno;
    }
    default:
      return ENOSYS;
  }
}

// Whether `nr` is a call answer_signal() answers.
bool is_signal_call(int nr) {
  switch (nr) {
    case SYS_kill:
    case SYS_tkill:
    case SYS_tgkill:
    case SYS_rt_sigqueueinfo:
    case SYS_rt_tgsigqueueinfo:
    case SYS_fcntl:
#ifdef SYS_pidfd_send_signal
    case SYS_pidfd_send_signal:
#else
    case 424:
#endif
      return true;
    default:
      return false;
  }
}

}  // namespace

WriteFolders::WriteFolders(const std::vector<fs::path>& folders) {
  for (const auto& f : folders) {
    // Named as granted and where it really is: a child may spell it either
    // way (its TMPDIR, or what getcwd() says).
    std::error_code ec;
    const fs::path real = fs::canonical(f, ec);
    for (const fs::path* name : {&f, &real}) {
      if (name->empty() || (name == &real && real == f)) continue;
      UniqueFd fd(::open(name->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (fd.valid()) folders_.emplace_back(*name, std::move(fd));
    }
  }
}

const std::pair<fs::path, UniqueFd>* WriteFolders::named(const fs::path& path) const {
  const std::vector<std::string> parts = components(path);
  for (const auto& folder : folders_)
    if (components(folder.first) == parts) return &folder;
  return nullptr;
}

const std::pair<fs::path, UniqueFd>* WriteFolders::beneath(const fs::path& path, fs::path& rest) const {
  const std::vector<std::string> parts = components(path);
  const std::pair<fs::path, UniqueFd>* best = nullptr;
  size_t best_len = 0;
  for (const auto& folder : folders_) {
    const std::vector<std::string> top = components(folder.first);
    if (top.size() >= parts.size() || (best && top.size() <= best_len)) continue;
    if (!std::equal(top.begin(), top.end(), parts.begin())) continue;
    best = &folder;
    best_len = top.size();
  }
  if (!best) return nullptr;
  rest.clear();
  for (size_t i = best_len; i < parts.size(); ++i) rest /= parts[i];
  return best;
}

int change_file(const WriteFolders& folders, pid_t pid, const seccomp_data& call,
                const std::function<bool()>& still_waiting) {
  Ask ask;
  if (int err = read_ask(call, ask)) return err;
  // The child's memory: the path, and the times of a change of times.
  UniqueFd mem;
  if (ask.path_given || (ask.times && ask.times_address != 0)) {
    mem.reset(::open(proc_path(pid, "mem").c_str(), O_RDONLY | O_CLOEXEC));
    if (!mem.valid() || !still_waiting()) return EPERM;
  }
  // The file as an absolute path, from the child's own view.
  std::string path;
  if (ask.path_given) {
    if (int err = read_string(mem.get(), ask.path_address, path)) return err;
    if (!still_waiting()) return EPERM;
    if (path.empty() && !ask.empty_path) return ENOENT;
  }
  struct timespec times[2] = {};
  if (ask.times) {
    if (int err = read_times(mem.get(), ask, times)) return err;
    if (!still_waiting()) return EPERM;
  }
  const bool on_descriptor = path.empty();
  if (on_descriptor && ask.dir_fd != AT_FDCWD) {
    // A file no longer named anywhere (a temporary made with O_TMPFILE,
    // or one removed after it was opened) is judged by the folder it was
    // made or removed in.
    int err = change_unnamed_file(folders, pid, ask, times, still_waiting);
    if (err != ENOENT) return err;
  }
  if (path.empty() || path[0] != '/') {
    auto base = link_target(ask.dir_fd == AT_FDCWD ? proc_path(pid, "cwd")
                                                   : proc_path(pid, ("fd/" + std::to_string(ask.dir_fd)).c_str()));
    if (!still_waiting()) return EPERM;
    if (!base) return ask.dir_fd == AT_FDCWD ? ENOENT : EPERM;
    path = path.empty() ? *base : *base + "/" + path;
  }
  fs::path rest;
  const auto* folder = folders.beneath(path, rest);
  if (!folder) return EPERM;
  const int flags = O_PATH | (ask.no_follow ? O_NOFOLLOW : 0);
  UniqueFd file(open_beneath(folder->second.get(), rest.c_str(), flags, 0, Links::none));
  if (!file.valid()) {
    const int err = -file.release();
    return err == EXDEV || err == ELOOP ? EPERM : err;
  }
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return EPERM;
  if (on_descriptor) {
    // The child's descriptor must be this very file.
    struct stat named {};
    UniqueFd theirs(::open(proc_path(pid, ("fd/" + std::to_string(ask.dir_fd)).c_str()).c_str(), O_PATH | O_CLOEXEC));
    if (!theirs.valid() || ::fstat(theirs.get(), &named) != 0 || !still_waiting()) return EPERM;
    if (named.st_dev != st.st_dev || named.st_ino != st.st_ino) return EPERM;
  }
  return make_change(file.get(), st, ask, times, still_waiting);
}

ModeSupervisor::ModeSupervisor(UniqueFd channel, std::shared_ptr<const WriteFolders> folders)
    : channel_(std::move(channel)), folders_(std::move(folders)), kiv_group_(::getpgrp()) {}

void ModeSupervisor::started(pid_t pid) {
  first_ = pid;
  // The child sent the listener before exec, or nothing.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  char byte = 0;
  iovec io{&byte, 1};
  msghdr msg{};
  msg.msg_iov = &io;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  while ((n = ::recvmsg(channel_.get(), &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
  }
  if (n > 0)
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS && c->cmsg_len == CMSG_LEN(sizeof(int))) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
        listener_.reset(fd);
      }
  channel_.reset();
}

void ModeSupervisor::handle() {
  // A bounded number per call: a child that changes modes without pause
  // cannot hold up the caller's own waits (its time limit, its streams).
  for (int answered = 0; answered < kAnswersPerCall && listener_.valid(); ++answered) {
    pollfd p{listener_.get(), POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return;
    if (!(p.revents & POLLIN)) {
      // Every process of the filter is gone: nothing more will come.
      if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) listener_.reset();
      return;
    }
    seccomp_notif request{};
    if (::ioctl(listener_.get(), SECCOMP_IOCTL_NOTIF_RECV, &request) != 0) {
      if (errno == EINTR || errno == ENOENT) continue;  // its caller ended meanwhile
      listener_.reset();
      return;
    }
    const int listener = listener_.get();
    std::uint64_t id = request.id;
    auto still_waiting = [listener, &id] { return ::ioctl(listener, SECCOMP_IOCTL_NOTIF_ID_VALID, &id) == 0; };
    const auto pid = static_cast<pid_t>(request.pid);
    const int err = is_signal_call(request.data.nr)
                        ? answer_signal(LineProcesses(first_, kiv_group_), pid, request.data, still_waiting)
                        : change_file(*folders_, pid, request.data, still_waiting);
    seccomp_notif_resp response{};
    response.id = request.id;
    response.val = 0;
    if (err == kLetItRun)
      response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    else
      response.error = -err;
    // A caller that ended meanwhile is no error of ours.
    (void)::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &response);
  }
}

KIV_BEFORE_EXEC int send_listener(int channel, int listener) noexcept {
  // Every field set by hand: nothing here may call into the C library.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  for (char& c : control) c = 0;
  char byte = 0;
  iovec io;
  io.iov_base = &byte;
  io.iov_len = 1;
  msghdr msg;
  msg.msg_name = nullptr;
  msg.msg_namelen = 0;
  msg.msg_flags = 0;
  msg.msg_iov = &io;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  *reinterpret_cast<int*>(CMSG_DATA(c)) = listener;
  for (;;) {
    long n = ::syscall(SYS_sendmsg, channel, &msg, MSG_NOSIGNAL);
    if (n == 1) return 0;
    if (n < 0 && errno != EINTR) return errno;
  }
}

}  // namespace kiv::sandbox
#endif
