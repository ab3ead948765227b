// What a child does to itself between its start and exec, in raw system
// calls: a child that shares its parent's memory (see KIV_BEFORE_EXEC) may
// run no library function that keeps state, so these are the whole of it.
// Also the keepers that outlive us use them, after a fork.
#pragma once

#ifdef __linux__

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

#include "base/process.h"

namespace kiv::child_setup {

// The kernel's signal set: one bit for each signal from 1 to _NSIG - 1
// (glibc's _NSIG counts signal 0 too).
using KernelSigset = std::uint64_t;
inline constexpr long kKernelSigsetBytes = (_NSIG - 1) / 8;
static_assert(sizeof(KernelSigset) == kKernelSigsetBytes);

constexpr KernelSigset signal_bits(std::span<const int> signals) {
  KernelSigset bits = 0;
  for (int sig : signals) bits |= KernelSigset{1} << (sig - 1);
  return bits;
}
constexpr KernelSigset signal_bits(std::initializer_list<int> signals) {
  return signal_bits(std::span<const int>(signals.begin(), signals.size()));
}

// A system call: its result, or minus the system's error number.
KIV_BEFORE_EXEC inline long raw(long nr, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0) noexcept {
  long r = ::syscall(nr, a, b, c, d, e);
  return r < 0 ? -errno : r;
}

// The head of one entry of getdents64.
struct DirEntry64 {
  std::uint64_t ino;
  std::int64_t off;
  unsigned short reclen;
  unsigned char type;
  char name[1];
};

// Calls `visit(number, folder)` for each entry of the folder at `path`
// whose whole name is a decimal number below 10^9, until `visit` returns
// false; `folder` is the walk's own descriptor. False when the folder
// cannot be read.
template <class Visit>
KIV_BEFORE_EXEC bool for_each_numbered_entry(const char* path, Visit&& visit) noexcept {
  long dir = raw(SYS_openat, AT_FDCWD, reinterpret_cast<long>(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  alignas(8) char buf[4096];
  bool read_all = true;
  for (bool going = true; going;) {
    long n = raw(SYS_getdents64, dir, reinterpret_cast<long>(buf), sizeof buf);
    if (n <= 0) {
      read_all = n == 0;
      break;
    }
    for (long off = 0; off < n && going;) {
      const auto* entry = reinterpret_cast<const DirEntry64*>(buf + off);
      off += entry->reclen ? entry->reclen : n;
      long number = 0;
      bool numeric = entry->name[0] != '\0';
      for (const char* c = entry->name; *c && numeric; ++c) {
        numeric = *c >= '0' && *c <= '9' && number < 100000000;
        number = number * 10 + (*c - '0');
      }
      if (numeric) going = visit(number, dir);
    }
  }
  raw(SYS_close, dir);
  return read_all;
}

// Gives each signal that has a handler its default action, and so each
// ignored one in `to_default`; other ignored signals stay ignored (as a
// shell passes them on). Run with every signal blocked.
KIV_BEFORE_EXEC void reset_signal_actions(KernelSigset to_default) noexcept;

// Unblocks every signal.
KIV_BEFORE_EXEC void unblock_all_signals() noexcept;

enum class Closing { now, at_exec };

// Closes every descriptor from `first` on, or marks it close-on-exec:
// through close_range where the kernel has it, else each descriptor
// /proc/self/fd lists, else each number below the descriptor limit.
KIV_BEFORE_EXEC void close_from(int first, Closing when) noexcept;

// The parent and process group of `pid` from /proc; false when it is gone.
// Raw calls and the stack only: a keeper may ask after a fork.
bool parent_and_group(pid_t pid, long& ppid, long& pgrp);

// The same read from one line of /proc/<pid>/stat; false when it is not
// such a line or is cut before the group's field has ended.
bool parse_stat_parent_and_group(std::string_view line, long& ppid, long& pgrp);

}  // namespace kiv::child_setup

#endif
