// The system-call filter of a confined child.
#pragma once
#ifdef __linux__

#include <linux/filter.h>

#include <string>
#include <vector>

#include "base/process.h"

namespace kiv::sandbox::seccomp {

// When a row of the table refuses its call.
enum class When {
  always,
  without_truncate_rights,  // only when the file-access confinement cannot refuse truncation
  flag_set,                 // the first argument holds the flag `value`
  other_process,            // the first argument names another process than the caller
  sets_other_process,       // prlimit64: the first argument names another process and a new limit is given
  not_the_caller,           // the target kind (first argument) is not `value`, or the target is not 0
  ioctl_request,            // the request is `value`
};

// One refused call: its name, its number on x86-64, when it is refused,
// the error the caller gets and why it is refused.
struct Refusal {
  const char* call;
  int number;
  When when;
  unsigned long value;
  int error;
  const char* reason;
};

// Every refused call. No socket of any family, none of the calls that would
// get around the confinement (io_uring, ptrace, reading or writing other
// processes, new user namespaces, keys, BPF, performance events, limits and
// priorities of other processes), no change of file modes, owners, times,
// extended attributes or flags, no pushing of input into the terminal, no
// privileged call; everything else allowed.
const std::vector<Refusal>& refusals();

// Calls numbered from here on have the same number on every architecture.
inline constexpr int kSharedNumbersFrom = 424;
inline constexpr int kUnresolved = -1000000;  // the table is wrong: no filter
inline constexpr int kAbsent = -1000001;      // not a call of this architecture

// The number of `row`'s call on this architecture: the library's, else the
// table's where that holds here; kAbsent when the call does not exist here;
// kUnresolved, with `cause` set, when the table's number is not the call's
// on x86-64.
int resolve(const Refusal& row, std::string* cause = nullptr);

// The filter as BPF. `landlock_abi` below 3 leaves truncation to the filter
// too. Empty, with `cause` set, when the filter cannot be built.
std::vector<sock_filter> build(int landlock_abi, std::string* cause = nullptr);

// Loads `filter` for the calling thread (no_new_privs must be set).
KIV_BEFORE_EXEC int load(const sock_fprog& filter) noexcept;

}  // namespace kiv::sandbox::seccomp

#endif
