// What one permission decision works with: the rule set, the caches the
// policy keeps between decisions (directory listings, git configuration),
// and the project's real path. Internal to trust/.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.h"
#include "base/file_stamp.h"
#include "git/config.h"
#include "trust/rules.h"
#include "trust/sh/bash_split.h"

namespace kiv {

struct PathForms;

struct DirListing {
  dev_t dev = 0;
  ino_t ino = 0;
  int64_t mtime = 0;
  std::vector<std::string> names;
};

// Whether PATH reaches into the project, for one PATH value and project
// root. Kept by value: a PATH folder that became a link into the project
// since is not seen (making that link is a write the policy asks for).
enum class PathReach {
  none,
  current_folder,  // an empty, "." or other relative entry
  project_folder,  // an entry inside the project
};
struct PathVerdict {
  std::string path, root;
  PathReach reaches = PathReach::none;
};

// The real path of the project root, kept while nothing on the way to it
// changed.
struct RootVerdict {
  std::string path;
  WatchedEntries read_from;
  std::vector<std::string> real;
  int links = 0;  // symbolic links followed on the way
  // The root's folder itself: paths below the root are resolved from it
  // instead of from "/" (opened with O_PATH, closed with its last
  // holder). Empty when the root is no folder.
  std::shared_ptr<const UniqueFd> folder;
};

// Kept from one decision to the next; every entry is checked against its
// file's identity before it is used.
// A walk below a folder that found nothing a read rule names: kept while
// no folder it read and nothing on the way to its start changed.
struct QuietWalk {
  WatchedEntries read_from;
  size_t folders = 0;
};

// Whether the index of the project's repository may list a name: kept
// while the index file, the layout and the project's .git entry stay the
// same.
struct IndexAnswer {
  WatchedEntries read_from;
  bool may_list = true;
};

struct PolicyCache {
  std::map<std::string, DirListing> listings;  // by directory path
  std::map<std::string, QuietWalk> quiet_walks;  // by rule and folder
  std::map<std::string, IndexAnswer> index_answers;  // by project and name
  GitConfigCache git;
  std::optional<PathVerdict> path;
  std::optional<RootVerdict> root;
  // What "git config" set on the lines judged so far in this run: aliases
  // ("alias.NAME") and keys naming a program, with the value (nothing when
  // only known at run time; the key "*" when the key itself is). Such a line
  // may have run since, also where no file read here keeps it.
  std::map<std::string, std::optional<std::string>> git_settings;
};

// What git's configuration for the project makes of any git command: it
// may reach beyond the project and this repository's git folders, or fetch
// (asked contained or not), or start a program (confined where the line
// runs contained).
enum class GitHold { none, reaches_outside, runs_program };

class PolicyContext {
 public:
  explicit PolicyContext(const RuleSet& rules);
  PolicyContext(const PolicyContext&) = delete;
  PolicyContext& operator=(const PolicyContext&) = delete;

  const RuleSet& rules;
  PolicyCache& cache;
  // A segment of the line runs in another directory: relative paths no
  // longer name files of the project.
  bool dir_changed = false;
  // Git aliases defined earlier on the line (lower-cased name; the value,
  // or nothing when it is only known at run time).
  std::map<std::string, std::optional<std::string>> git_aliases;
  // Links made earlier on the line (the link's path as written; what it
  // leads to, unknown when not known before the line runs).
  std::map<std::string, sh::ShellWord> links_made;
  // Variables the line sets once, to a file or folder mktemp makes in the
  // temporary folder ("f=$(mktemp)"), and whether it sets TMPDIR itself.
  std::vector<std::string> temp_vars;
  bool tmpdir_set = false;
  // Variables a word may be read through: those the line sets once to
  // plain text ("f=~/.ssh/id_rsa"), and PWD while the line stays in the
  // project's folder.
  std::map<std::string, std::string> text_vars;
  // The names found below the folder a read rule covers, looked up for
  // relative paths read after the line changed folders (nothing when the
  // folder holds more than is walked).
  std::map<std::string, std::optional<std::set<std::string>>> names_below;
  // Lines the safe list allows run contained; and whether a segment was
  // allowed only because of that.
  bool containment_counts = false;
  bool leaned_on_containment = false;

  // The components of the project root's real path, resolved once per
  // decision (a line names many files of the same project); nothing when
  // it cannot be resolved.
  const std::optional<std::vector<std::string>>& real_root();
  // The folder of that real path, held open (-1 when not), and the
  // symbolic links followed to reach it from the root's written path.
  int real_root_folder() const { return root_folder_ ? root_folder_->get() : -1; }
  int real_root_links() const { return root_links_; }
  // The root as written: its components with "." and ".." taken
  // lexically, and the normalised text.
  const std::vector<std::string>& root_components();
  const std::string& root_text();
  // What git's configuration makes of git run in the project, read once
  // per decision (a line asks it for each of its git segments and again
  // for the grants of its containment).
  const GitConfigFacts& git_facts();
  // Whether git's configuration for the project names a program.
  bool git_names_program();
  // Whether a git read may reach beyond the project and this repository's
  // git folders, or fetch.
  bool git_reaches_outside();
  // Both facts, the one asked in every case first: the one test of the
  // safe list and of allow rules.
  GitHold git_hold();
  // Whether a name looked up through PATH may find a program of the
  // project: an empty or relative entry, or one inside the project.
  bool path_reaches_project() { return path_reach() != PathReach::none; }
  PathReach path_reach();
  // The folders of the user's secrets (~/.ssh, ~/.gnupg, ~/.kiv), as
  // written from HOME and with links followed; empty without a home.
  const std::vector<std::vector<std::string>>& secret_folders();
  // The forms of each path worked out in this decision (path_forms): the
  // file system is looked at once per word.
  std::vector<std::pair<std::string, std::shared_ptr<const PathForms>>> forms_seen;

 private:
  std::shared_ptr<const std::vector<std::vector<std::string>>> secret_folders_;
  std::optional<GitConfigFacts> git_facts_;
  bool root_resolved_ = false;
  std::optional<PathReach> path_reach_;
  std::optional<std::vector<std::string>> real_root_;
  std::shared_ptr<const UniqueFd> root_folder_;
  int root_links_ = 0;
  std::optional<std::vector<std::string>> root_components_;
  std::optional<std::string> root_text_;
};

}  // namespace kiv
