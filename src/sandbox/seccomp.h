// The system-call filter of a confined child.
#pragma once
#ifdef __linux__

#include <linux/filter.h>
#include <sys/types.h>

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
  ioctl_not_allowed,        // the request is none of ioctl_allow_list()
  supervised,               // always handed to kiv, which does the call itself where it is sound
  // Signals, only where the file-access confinement does not scope them
  // (Landlock before ABI 6):
  signal_supervised,        // handed to kiv, which delivers within the line's own group
  owner_supervised,         // fcntl: F_SETOWN and F_SETOWN_EX handed to kiv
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
// priorities of other processes), no change of file owners, extended
// attributes or flags, no ioctl beyond what reading programs ask of a
// terminal or a file, no privileged call; a change of file modes or times
// goes to kiv (see supervisor.h), and so does, where the kernel does not
// scope signals, every signal; everything else allowed.
const std::vector<Refusal>& refusals();

// One ioctl request reading programs make: its value and what asks for it.
struct IoctlRequest {
  const char* name;
  unsigned int request;
  const char* use;
};

// The only ioctl requests a confined child may make: questions to a
// terminal or about a file, and the descriptor's own flags.
const std::vector<IoctlRequest>& ioctl_allow_list();

// Calls numbered from here on have the same number on every architecture.
inline constexpr int kSharedNumbersFrom = 424;
inline constexpr int kUnresolved = -1000000;  // the table is wrong: no filter
inline constexpr int kAbsent = -1000001;      // not a call of this architecture

// The number of `row`'s call on this architecture: the library's, else the
// table's where that holds here; kAbsent when the call does not exist here;
// kUnresolved, with `cause` set, when the table's number is not the call's
// on x86-64.
int resolve(const Refusal& row, std::string* cause = nullptr);

// What the filter depends on beyond the table.
struct Setting {
  // The version of the file-access confinement: below 3 the filter refuses
  // truncation too, below 6 it hands signals to kiv (see supervisor.h).
  int landlock_abi = 0;
};

// The filter as BPF. Empty, with `cause` set, when it cannot be built.
std::vector<sock_filter> build(const Setting& setting, std::string* cause = nullptr);

// Loads `filter` for the calling thread (no_new_privs must be set). With
// `listener`, the calls the filter hands to a supervisor go to a new
// listener descriptor (close-on-exec), returned there; where a filter of
// an enclosing container already has one, the filter is loaded without,
// those calls fail with ENOSYS and `*listener` is -1.
KIV_BEFORE_EXEC int load(const sock_fprog& filter, int* listener = nullptr) noexcept;

}  // namespace kiv::sandbox::seccomp

#endif
