// Containment: children that may only read. A command line the policy let
// run because it only reads, and the read-only tools, run in a child the
// kernel confines: it reads and executes beneath the project, the system's
// program, library and configuration folders and the repository's git
// folders, writes only to /dev/null and to the folders its caller grants
// (a command line's private temporary folder, the lfs folder of git-lfs,
// what a step of kiv's own git writes), changes modes only beneath those
// through kiv, opens no socket, and cannot get around these limits (no
// io_uring, ptrace, new user namespaces or privileges; no signal beyond its
// own processes).
// Where the system offers no such confinement, nothing is confined and the
// policy alone decides.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/process.h"

namespace kiv::sandbox {

namespace platform {
class PreparedConfinement;
}

// Whether children can be confined on this system (probed once: where the
// kernel offers the confinement but refuses to apply it, as in some
// containers, nothing is confined, as where it offers none).
bool in_force();

// Why children cannot be confined here; empty when they can.
std::string why_not_in_force();

// Tests only: makes in_force() answer `value`; nullopt probes again.
void override_in_force(std::optional<bool> value);

// The version of the kernel's file-access confinement, 0 when there is none.
int landlock_abi();

// Tests only: confines as a kernel of Landlock ABI `abi` would (its rules
// and its filter), when lower than this kernel's; nullopt: this kernel's.
void override_landlock_abi(std::optional<int> abi);

// What the confinement in force leaves open on this kernel, one line for
// the doctor's page; empty when nothing.
std::string left_open();

// How far a confined child reads beyond the system's and git's folders:
// the project, or, for git itself, the whole work tree of the repository
// the project lies in (git reads the work tree from its top; a project in
// a folder of a repository would otherwise see its status half).
enum class Reach { project, work_tree };

// What one child may reach beyond what confine() grants every child of the
// project: files or folders it may read and execute, folders it may write.
struct Grants {
  std::vector<std::filesystem::path> read;
  std::vector<std::filesystem::path> write;
};

// Makes the child `options` describes start confined to read-only access
// for the project whose root is `project_root`, plus `extra`. The
// confinement is prepared here (once for each set of grants: again only
// when a granted path names another file than before, or appeared or went)
// and only applied in the child between fork and exec; the child's
// supervisor (options.supervisor) answers its mode changes while it runs.
// Returns false, leaving `options` as they were, when containment is not
// in force or cannot be prepared; then `cause`, when given, says why.
bool confine(SpawnOptions& options, const std::filesystem::path& project_root, Reach reach = Reach::project,
             const Grants& extra = {}, std::string* cause = nullptr);

// A confinement prepared once and applied to any number of children, for a
// chain of children that all get the same grants: the preparation (the
// grants resolved, the kernel's rules built) is the costly part.
class Confinement {
 public:
  Confinement() = default;
  // Whether it was prepared.
  explicit operator bool() const { return prepared_ != nullptr; }
  // Makes the child `options` describes start confined, with a supervisor
  // of its own (call it once for each child); false, leaving `options` as
  // they were, when it was not prepared or cannot be attached. Whoever
  // waits on the child answers the supervisor (run_process does; a wait of
  // its own polls Child::supervisor_fd() and calls Child::supervise()): a
  // child whose mode change is not answered waits for it.
  bool apply(SpawnOptions& options) const;

 private:
  friend Confinement prepare_confinement(const std::filesystem::path&, Reach, const Grants&, std::string*);
  std::shared_ptr<const platform::PreparedConfinement> prepared_;
};

// Prepares what confine() would attach for these arguments; an empty
// Confinement, with `cause` set, where confine() would answer false.
Confinement prepare_confinement(const std::filesystem::path& project_root, Reach reach = Reach::project,
                                const Grants& extra = {}, std::string* cause = nullptr);

// What a confined child of the project may read (folders and single
// files), real paths, as confine() grants them: the project, the system's
// folders, the git folders that belong to its work tree, the user's git
// files, and for a project in a folder of the work tree the ".git" file at
// its top and the ignore files (.gitignore, .ignore, .rgignore) in the
// folders above the project up to that top.
std::vector<std::filesystem::path> readable_paths(const std::filesystem::path& project_root,
                                                  Reach reach = Reach::project);

// Whether a confined child of the project can start the program at
// `program`: its real path lies beneath what confine() grants.
bool can_start(const std::filesystem::path& program, const std::filesystem::path& project_root);

// The top of the work tree the project lies in, when that is above the
// project's root (the project is a folder inside a repository) and the
// repository's git folders belong to it, real path; nothing otherwise, and
// nothing for a work tree whose top is HOME or one of its parents.
std::optional<std::filesystem::path> enclosing_work_tree(const std::filesystem::path& project_root);

// The files of git's configuration for the user: the global file and the
// files under git's folder of the XDG configuration, as far as they exist.
std::vector<std::filesystem::path> user_git_files();

}  // namespace kiv::sandbox
