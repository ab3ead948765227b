// Landlock: the kernel's file-access confinement for unprivileged processes.
#pragma once
#ifdef __linux__

#include <filesystem>
#include <string>
#include <vector>

#include "base/fd.h"
#include "base/process.h"

namespace kiv::sandbox::landlock {

// The ABI version the kernel offers; 0 without Landlock.
int abi();

// A ruleset (close-on-exec) handling every access right of `abi` and
// granting read and execute beneath `read`, read and write on `devices`,
// every file right beneath the folders `write`, and listing of the folders
// `list`; paths that do not exist are left out. Empty, with `cause` set, on
// failure.
UniqueFd make_ruleset(int abi, const std::vector<std::filesystem::path>& read,
                      const std::vector<std::filesystem::path>& devices,
                      const std::vector<std::filesystem::path>& write = {},
                      const std::vector<std::filesystem::path>& list = {}, std::string* cause = nullptr);

// Enforces the ruleset on the calling thread (no_new_privs must be set).
KIV_BEFORE_EXEC int restrict_self(int ruleset_fd) noexcept;

}  // namespace kiv::sandbox::landlock

#endif
