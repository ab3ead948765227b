// What each system provides for containment; sandbox.cpp holds what is
// the same everywhere.
#pragma once

#include <filesystem>
#include <memory>
#include <vector>

namespace kiv::sandbox::platform {

// Whether children can be confined here at all.
bool available();

// The version of the kernel's file-access confinement (Linux), else 0.
int file_confinement_version();

// What a confined child may reach.
struct Grants {
  std::vector<std::filesystem::path> read;  // folders and files: read and execute
  std::vector<std::filesystem::path> devices;  // device files: read and write
  std::vector<std::filesystem::path> write;    // folders: every file right beneath
};

// Prepares the confinement in the parent. nullptr when it cannot be
// prepared.
std::shared_ptr<const void> prepare(const Grants& grants);

// Applies a prepared confinement to the calling process. Only system calls:
// safe between fork and exec. Returns 0 or the system's error number.
int apply(const void* prepared) noexcept;

}  // namespace kiv::sandbox::platform
