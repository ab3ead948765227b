// Where a file named by an action or a command line really lies: the path
// forms rules are matched against, whether it is inside the project, and
// the paths that stay protected from edits.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "trust/decision.h"
#include "trust/grep_reach.h"
#include "trust/policy_context.h"

namespace kiv {

// A file target in the forms rules are matched against. Every form is
// normalised: "." and ".." are gone, and the real forms follow symbolic links.
struct PathForms {
  std::vector<std::string> real;     // the file that will be opened
  std::vector<std::string> lexical;  // the path as written, normalised
  bool inside = false;
  bool protected_path = false;
};

// The components of the real path of an absolute path: symbolic links are
// followed as far as the path exists, the missing rest is added as written.
// ".." is taken after the link before it was followed, as the system does
// ("link/.." is the parent of the link's target). Nothing for a link loop.
// With `start`, `path` is taken relative to the real path `start`.
std::optional<std::vector<std::string>> real_components(
    std::string_view path, const std::vector<std::string>* start = nullptr);

PathForms path_forms(PolicyContext& ctx, std::string_view target);

// Whether a path lies in a folder of the user's secrets (~/.ssh, ~/.gnupg,
// ~/.kiv): reading it is asked wherever the project lies.
bool names_secret(PolicyContext& ctx, const PathForms& f);

// The first rule of `list` matching one of the texts of `a` or `b`.
const Rule* first_match(const std::vector<Rule>& list, ActionKind kind,
                        const std::vector<std::string>& a, const std::vector<std::string>& b = {});

// Whether a file named on a command line may be read without asking: known
// when the line is written, inside the project by the test read_file passes,
// matched by no read deny or ask rule, and a regular file or a folder (or
// missing) once links are followed: a device, pipe or socket the
// repository ships reads like nothing in the project.
bool readable_without_asking(PolicyContext& ctx, const sh::ShellWord& w);

// The same, with why a read is asked: `outside` only when the word names a
// file outside the project that no rule holds back, `secret` for one in a
// folder of the user's secrets.
enum class ReadAccess { readable, outside, secret, asked };
ReadAccess read_access(PolicyContext& ctx, const sh::ShellWord& w);

// Whether a read deny or ask rule matches the file a word names.
bool read_rule_matches(PolicyContext& ctx, const sh::ShellWord& w);
// The same, or the word names a file in a folder of the user's secrets
// (~/.ssh, ~/.gnupg, ~/.kiv), which an allow rule never opens either.
bool read_held_back(PolicyContext& ctx, const sh::ShellWord& w);

// The paths a word of a command line may name, read every way a program
// may read it: the word itself, an option's or a setting's value
// ("--file=F", "post_file=F"), the rest of a short option ("-oF"), a value
// after "@" or "<" (curl's "-d @F", "-F k=<F"), a "file://" URL, a path
// after a revision or host ("HEAD:F"), and the strings inside the word
// (SQL's 'F', a script's "F"). A reading that begins with "~" is read in
// HOME too, as some programs expand it themselves. `whole` marks the word
// itself and the values it gives; pieces taken from inside it are not.
struct WordReading {
  std::string path;
  bool whole = true;
};
void word_readings(std::string_view text, std::vector<WordReading>& out);

// What holds back reading a path a word may name: a read deny or ask rule
// matching it, or a folder of the user's secrets it lies in or, for a
// `whole` reading, holds (HOME, "/"). `bases` are folders an option made
// the relative paths of the segment relative to (tar -C, git -C), besides
// the project.
struct ReadHold {
  Verdict verdict = Verdict::allow;  // allow: nothing holds it back
  const Rule* rule = nullptr;        // the rule, when one decided
  bool unexpanded = false;           // a glob not expanded here, asked for what it may match
};
ReadHold reading_hold(PolicyContext& ctx, const WordReading& r, const std::vector<std::string>& bases);

// What holds back reading the files a glob word names: each match sh
// makes of it (bracket expressions too), read like a whole word; and a
// component that may match a folder of the user's secrets where sh matches
// it in HOME, or anywhere when the folder of a relative glob is unknown
// (`folder_unknown`, or the line changed folders). A glob not expanded here
// is asked where read rules or the secrets' names may hold a match back.
ReadHold glob_hold(PolicyContext& ctx, std::string_view pattern, const std::vector<std::string>& bases,
                   bool folder_unknown);

// The edit deny or ask rule matching a file a command writes, if any; with
// `deny` set when it is a deny rule.
const Rule* edit_rule_for(PolicyContext& ctx, const sh::ShellWord& w, bool& deny);

// Why no checkpoint of the work tree brings back a file a line writes,
// truncates or removes: the path as shown, when it lies in a git folder, or
// it is an existing file git neither tracks nor keeps, ignored by a pattern
// naming the file itself (not one inside an ignored folder, which builds
// remake). Nothing when a checkpoint holds it or it lies outside.
std::optional<std::string> checkpoint_misses(PolicyContext& ctx, const sh::ShellWord& w);

// Whether a file a line writes lies beneath the run's temporary folder as
// the line spells it: "$TMPDIR/…" while TMPDIR is set and the line leaves
// it, or a variable the line set to what mktemp made ("$f", "$d/x"). No
// checkpoint is needed there.
bool in_run_temp(PolicyContext& ctx, const sh::ShellWord& w);

// Whether some read deny or ask rule exists.
bool has_read_rules(const RuleSet& rules);

// A read (or edit) deny or ask rule that may cover a relative path used
// from a folder not known before the line runs (after a cd, or below an
// option's folder only known then): its last name against the last part
// of each rule's pattern, and for a pattern covering a whole folder, the
// names found below that folder (a bounded walk), whatever folder it lies in.
const Rule* moved_rule(PolicyContext& ctx, std::string_view relative, ActionKind kind);

// Whether a read deny or ask rule may match a file at or below `root`, or
// a folder of the user's secrets lies below it inside the project (a word
// only known at run time may name any folder).
// Only a file that exists there counts, found by a bounded walk (its
// bound reached counts too); for a git read (`git`), one the index lists.
// With a `view`, a file the search leaves out (rg's hidden and ignored
// files, grep's excluded ones) counts as none.
bool search_may_reach_denied(PolicyContext& ctx, const sh::ShellWord& root, bool git = false,
                             const SearchView* view = nullptr);
// The same for the folders of the user's secrets alone.
bool search_may_reach_secret(PolicyContext& ctx, const sh::ShellWord& root);

}  // namespace kiv
