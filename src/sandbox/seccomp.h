// The system-call filter of a confined child.
#pragma once
#ifdef __linux__

#include <linux/filter.h>

#include <vector>

namespace kiv::sandbox::seccomp {

// The filter as BPF: no socket of any family, none of the calls that would
// get around the confinement (io_uring, ptrace, reading or writing other
// processes, new user namespaces, keys, BPF, performance events), no change
// of file modes, owners, times or extended attributes, no pushing of input
// into the terminal; everything else allowed. `landlock_abi` below 3 leaves
// truncation to the filter too. Empty when the filter cannot be built.
std::vector<sock_filter> build(int landlock_abi);

// Loads `filter` for the calling thread (no_new_privs must be set).
int load(const sock_fprog& filter) noexcept;

}  // namespace kiv::sandbox::seccomp

#endif
