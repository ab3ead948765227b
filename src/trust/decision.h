// The permission decision: allow, ask or deny for one action, with the
// reason shown to the user and the model.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "sandbox/sandbox.h"
#include "trust/permission_action.h"
#include "trust/rules.h"

namespace kiv {

// Ordered allow < ask < deny.
enum class Verdict { allow, ask, deny };

struct SegmentVerdict {
  std::string text;
  Verdict verdict = Verdict::ask;
  bool operator==(const SegmentVerdict&) const = default;
};

struct PermissionDecision {
  std::string reason;
  std::vector<SegmentVerdict> segments;  // shell command lines only
  Verdict verdict = Verdict::ask;
  // Allowed only because it reads inside the project (every segment on the
  // safe list; a read inside the project; an edit allowed in accept-edits
  // mode): it runs confined to that where the system can confine.
  bool contained = false;
  // Contained, and a segment runs git: git reads the work tree from its
  // top, so the line may read the whole work tree of the repository the
  // project lies in (the other segments read only inside the project).
  bool reads_work_tree = false;
  // Contained: what the line needs beyond the project to answer as it does
  // uncontained (files the user's git configuration names, programs outside
  // the system's folders the line or that configuration starts).
  sandbox::Grants grants;
};

// The reasons of a program looked up through a PATH that names the current
// folder (an empty, "." or relative entry) or a folder of the project.
extern const char* const kPathCurrentFolderReason;
extern const char* const kPathProjectFolderReason;

// The reasons of a git command that what the repository configures makes
// reach beyond the project or fetch, and of one that would start a program
// (one the configuration names, or a signature check).
extern const char* const kGitReachesReason;
extern const char* const kGitStartsProgramReason;
// The reason of a command an allow rule names whose other words it does
// not cover (options that write, read held-back files or run programs).
extern const char* const kRuleHeldBackReason;

// The reason of an edit of a protected path (the repository's hooks and
// configuration, what they run, the project's policy file) asked where an
// edit would otherwise be allowed.
extern const char* const kProtectedEditReason;
// The reason of a read in a folder of the user's secrets (~/.ssh, ~/.gnupg,
// ~/.kiv).
extern const char* const kSecretReadReason;

// The reason of a download piped into a shell.
extern const char* const kDownloadReason;

// Rates one action. `target` is a path for read and edit, the command line
// for bash and "server:tool" for mcp. Never fails.
PermissionDecision decide_permission(const RuleSet& rules, ActionKind kind, std::string_view target);

// Rates a search of every file at or below `target` (the grep tool): a
// read of `target`, asked while a read deny or ask rule may match a file
// the search reaches.
PermissionDecision decide_search(const RuleSet& rules, std::string_view target);

// Whether a piece of a command line runs the program `name` (one leading
// "sudo " is looked through; a path such as /bin/sh is not the program sh).
bool segment_program_is(std::string_view piece, std::string_view name);

}  // namespace kiv
