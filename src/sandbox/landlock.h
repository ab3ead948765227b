// Landlock: the kernel's file-access confinement for unprivileged processes.
#pragma once
#ifdef __linux__

#include <filesystem>
#include <vector>

namespace kiv::sandbox::landlock {

// The ABI version the kernel offers; 0 without Landlock.
int abi();

// A ruleset descriptor (close-on-exec) handling every access right of `abi`
// and granting read and execute beneath `read`, read and write on
// `devices`, and every file right beneath the folders `write`; paths that
// do not exist are left out. -1 with errno set on failure.
int make_ruleset(int abi, const std::vector<std::filesystem::path>& read,
                 const std::vector<std::filesystem::path>& devices,
                 const std::vector<std::filesystem::path>& write = {});

// Enforces the ruleset on the calling thread (no_new_privs must be set).
int restrict_self(int ruleset_fd) noexcept;

}  // namespace kiv::sandbox::landlock

#endif
