// Landlock: the kernel's file-access confinement for unprivileged processes.
#pragma once
#ifdef __linux__

#include <filesystem>
#include <vector>

namespace kiv::sandbox::landlock {

// The ABI version the kernel offers; 0 without Landlock.
int abi();

// A ruleset descriptor (close-on-exec) handling every access right of `abi`
// and granting read and execute beneath `read` and read and write on
// `devices`; paths that do not exist are left out. -1 with errno set on failure.
int make_ruleset(int abi, const std::vector<std::filesystem::path>& read,
                 const std::vector<std::filesystem::path>& devices);

// Enforces the ruleset on the calling thread (no_new_privs must be set).
int restrict_self(int ruleset_fd) noexcept;

}  // namespace kiv::sandbox::landlock

#endif
