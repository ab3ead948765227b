// What each system provides for containment; sandbox.cpp holds what is
// the same everywhere.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/process.h"

namespace kiv::sandbox::platform {

// Whether children can be confined here at all (the steps a confined child
// takes are tried once in a throwaway child); when not, `why_not` says why.
bool available(std::string* why_not = nullptr);

// Tests only: available() tries a confined child's steps again at its
// next call (they are tried once per process).
void try_again();

// The version of the kernel's file-access confinement (Linux), else 0.
int file_confinement_version();

// Tests only: confines as a kernel of the file-access confinement's
// `version` would (when lower than this kernel's); nullopt: this kernel's.
void use_version(std::optional<int> version);

// What a confined child may reach.
struct Grants {
  std::vector<std::filesystem::path> read;     // folders and files: read and execute
  std::vector<std::filesystem::path> list;     // folders: their entries listed, nothing read
  std::vector<std::filesystem::path> devices;  // device files: read and write
  std::vector<std::filesystem::path> write;    // folders: every file right beneath
};

// A confinement prepared in the parent, for any number of children. What
// a child does with it before exec is a few system calls; the start then
// fails with the step that failed.
class PreparedConfinement {
 public:
  virtual ~PreparedConfinement() = default;
};
using Prepared = std::shared_ptr<const PreparedConfinement>;

// Prepares the confinement in the parent. nullptr, with `cause` set, when
// it cannot be prepared.
Prepared prepare(const Grants& grants, std::string* cause);

// Makes the child `options` describes start confined by `prepared`: a
// step before exec and a supervisor of its own (each child gets its own),
// or where the system confines through a program of its own, that program
// starting the child's. False when it cannot.
bool attach(SpawnOptions& options, Prepared prepared);

}  // namespace kiv::sandbox::platform
