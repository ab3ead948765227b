// Every long option each program of the safe list knows, from its own
// "--help" (coreutils, grep, file, procps, util-linux, glibc's locale, perl's
// shasum) and "git <cmd> --git-completion-helper-all" on Debian 12. A long
// option written on a line is resolved against this whole list, as the
// program's option parser does, before the read-only table is consulted: an
// exact name missing from the table ("du --dereference") is then not taken
// for an abbreviation of a name in it.
#include "trust/program_options.h"

#include <optional>
#include <string>
#include <vector>

namespace kiv {

namespace {

// One program's full list of long option names, keyed by the same entry names the read-only table
// uses ("git status").
struct LongOptionList {
  std::string_view entry;
  // Plain names with no trailing markers, unlike the read-only table's longs.
  std::string_view names;  // blank separated, without "--"
};

// Searched linearly by `program_long_options`. It holds names the read-only table leaves out (du's
// "dereference"), so such a name resolves exactly to itself instead of as an abbreviation of a
// longer listed one.
const LongOptionList kLongOptions[] = {
    {"ls",
     "all almost-all author block-size classify color context dereference "
     "dereference-command-line dereference-command-line-symlink-to-dir directory dired escape "
     "file-type format full-time group-directories-first help hide hide-control-chars "
     "human-readable hyperlink ignore ignore-backups indicator-style inode kibibytes literal "
     "no-group numeric-uid-gid quote-name quoting-style recursive reverse show-control-chars "
     "si size sort tabsize time time-style version width zero"},
    {"pwd",
     "help logical physical version"},
    {"cat",
     "help number number-nonblank show-all show-ends show-nonprinting show-tabs squeeze-blank "
     "version"},
    {"head",
     "bytes help lines quiet silent verbose version zero-terminated"},
    {"tail",
     "bytes follow help lines max-unchanged-stats pid quiet retry silent sleep-interval "
     "verbose version zero-terminated"},
    {"wc",
     "bytes chars files0-from help lines max-line-length version words"},
    {"file",
     "apple brief checking-printout compile debug dereference exclude exclude-quiet extension "
     "files-from help keep-going list magic-file mime mime-encoding mime-type no-buffer "
     "no-dereference no-pad no-sandbox parameter preserve-date print0 raw separator "
     "special-files uncompress uncompress-noreport version"},
    {"stat",
     "cached dereference file-system format help printf terse version"},
    {"date",
     "date debug file help iso-8601 reference resolution rfc-3339 rfc-email set universal utc "
     "version"},
    {"du",
     "all apparent-size block-size bytes count-links dereference dereference-args exclude "
     "exclude-from files0-from help human-readable inodes max-depth no-dereference null "
     "one-file-system separate-dirs si summarize threshold time time-style total version"},
    {"df",
     "all block-size exclude-type help human-readable inodes local no-sync output portability "
     "print-type si sync total type version"},
    {"env",
     "block-signal chdir debug default-signal help ignore-environment ignore-signal "
     "list-signal-handling null split-string unset version"},
    {"printenv",
     "help null version"},
    {"uname",
     "all hardware-platform help kernel-name kernel-release kernel-version machine nodename "
     "operating-system processor version"},
    {"grep",
     "after-context basic-regexp before-context binary binary-files byte-offset color colour "
     "context count dereference-recursive devices directories exclude exclude-dir exclude-from "
     "extended-regexp file files-with-matches files-without-match fixed-strings "
     "group-separator help ignore-case include initial-tab invert-match label line-buffered "
     "line-number line-regexp max-count no-filename no-group-separator no-ignore-case "
     "no-messages null null-data only-matching perl-regexp quiet recursive regexp silent text "
     "version with-filename word-regexp"},
    {"basename",
     "help multiple suffix version zero"},
    {"dirname",
     "help version zero"},
    {"realpath",
     "canonicalize-existing canonicalize-missing help logical no-symlinks physical quiet "
     "relative-base relative-to strip version zero"},
    {"readlink",
     "canonicalize canonicalize-existing canonicalize-missing help no-newline quiet silent "
     "verbose version zero"},
    {"cut",
     "bytes characters complement delimiter fields help only-delimited output-delimiter "
     "version zero-terminated"},
    {"nl",
     "body-numbering footer-numbering header-numbering help join-blank-lines line-increment "
     "no-renumber number-format number-separator number-width section-delimiter "
     "starting-line-number version"},
    {"comm",
     "check-order help nocheck-order output-delimiter total version zero-terminated"},
    {"hostname",
     "alias all-fqdns all-ip-addresses boot domain file fqdn help ip-address long nis short "
     "version yp"},
    {"id",
     "context group groups help name real user version zero"},
    {"groups",
     "help version"},
    {"arch",
     "help version"},
    {"uptime",
     "help pretty since version"},
    {"locale",
     "all-locales category-name charmaps help keyword-name usage verbose version"},
    {"shasum",
     "01 UNIVERSAL algorithm binary check help ignore-missing quiet status strict tag text "
     "version warn"},
    {"sha256sum",
     "binary check help ignore-missing quiet status strict tag text version warn zero"},
    {"md5sum",
     "binary check help ignore-missing quiet status strict tag text version warn zero"},
    {"cksum",
     "algorithm check debug help ignore-missing length quiet status strict tag untagged "
     "version warn zero"},
    {"more",
     "clean-print exit-on-eof help lines logical no-pause plain print-over silent squeeze "
     "version"},
    {"git status",
     "ahead-behind branch column find-renames ignore-submodules ignored long no-ahead-behind "
     "no-branch no-column no-ignore-submodules no-ignored no-long no-null no-porcelain "
     "no-renames no-short no-show-stash no-untracked-files no-verbose null porcelain renames "
     "short show-stash untracked-files verbose"},
    {"git branch",
     "abbrev all color column contains copy create-reflog delete edit-description force format "
     "ignore-case list merged move no-abbrev no-all no-color no-column no-contains no-copy "
     "no-create-reflog no-delete no-edit-description no-force no-format no-ignore-case no-list "
     "no-merged no-move no-points-at no-quiet no-recurse-submodules no-remotes no-set-upstream "
     "no-set-upstream-to no-show-current no-sort no-track no-unset-upstream no-verbose "
     "points-at quiet recurse-submodules remotes set-upstream set-upstream-to show-current "
     "sort track unset-upstream verbose with without"},
};

}  // namespace

std::optional<std::string_view> program_long_options(std::string_view entry) {
  // "dir" shares ls's list. Entries absent from `kLongOptions` (rg, tree, jq, git diff) give
  // nullopt.
  if (entry == "dir") entry = "ls";  // the same program
  for (const auto& l : kLongOptions)
    if (l.entry == entry) return l.names;
  return std::nullopt;
}

std::optional<std::string> resolve_long_option(const ReadOnlyProgram& p, std::string_view name) {
  // Needs "--" and at least one more character, so a lone "--" resolves to nothing.
  if (name.substr(0, 2) != "--" || name.size() < 3) return std::nullopt;
  name.remove_prefix(2);
  // The program's own names and the table's (a table name the program does
  // not know can only make a word more ambiguous).
  std::vector<std::string_view> names;
  // Splits a blank-separated list into `names`. For the read-only table (`marked`), one trailing
  // marker from "=@?%&" is stripped: "bytes=" becomes "bytes" and "file@" becomes "file".
  auto add = [&](std::string_view list, bool marked) {
    size_t pos = 0;
    while (pos < list.size()) {
      size_t end = list.find(' ', pos);
      if (end == std::string_view::npos) end = list.size();
      std::string_view n = list.substr(pos, end - pos);
      pos = end + 1;
      if (marked && !n.empty() && std::string_view("=@?%&").find(n.back()) != std::string_view::npos)
        n.remove_suffix(1);
      if (!n.empty()) names.push_back(n);
    }
  };
  add(p.longs, true);
  auto whole = program_long_options(p.entry);
  // The program's whole list is added after its read-only names, so a name often appears twice;
  // the ambiguity test below compares text, so duplicates do not count.
  if (whole) add(*whole, false);
  // An exact name wins before any prefix is tried: grep's "--null" resolves to itself even though
  // it also prefixes "null-data".
  for (auto n : names)
    if (n == name) return "--" + std::string(n);
  // Programs that take no abbreviation, or whose whole list is not known
  // here: only exact names.
  if (!p.abbreviations || !whole) return std::nullopt;
  std::optional<std::string_view> found;
  for (auto n : names) {
    // A `name` longer than `n` yields `n` itself here, which differs from `name`, so it is
    // skipped.
    if (n.substr(0, name.size()) != name) continue;
    // Two different names sharing the prefix give nothing: ls's "--dere" names dereference and
    // dereference-command-line.
    if (found && *found != n) return std::nullopt;  // ambiguous
    found = n;
  }
  if (!found) return std::nullopt;
  // A unique prefix resolves to the full name with its dashes: ls's "--almost" gives
  // "--almost-all".
  return "--" + std::string(*found);
}

}  // namespace kiv
