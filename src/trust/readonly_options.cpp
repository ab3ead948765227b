// The whole surface of what runs without asking, one entry per program.
// Options absent here ask: an unknown long option, an unknown letter in a
// cluster of short options, and every option that writes, runs a program
// or reads a file it is not given as an operand, unless that file is named
// here as such ('@') and then read only inside the project.
#include "trust/readonly_options.h"

namespace kiv {

namespace {

// Options of git's diff machinery shared by diff, log and show, without
// --output, --ext-diff, --textconv and --no-index.
#define KIV_GIT_DIFF_LONGS                                                                        \
  "patch no-patch unified= output-indicator-new= output-indicator-old= "                        \
  "output-indicator-context= raw patch-with-raw indent-heuristic no-indent-heuristic minimal "   \
  "patience histogram anchored= diff-algorithm= stat? numstat shortstat dirstat? cumulative "    \
  "dirstat-by-file? summary patch-with-stat name-only name-status submodule? color? no-color "   \
  "color-moved? no-color-moved color-moved-ws= no-color-moved-ws word-diff? word-diff-regex= "  \
  "color-words? no-renames rename-empty no-rename-empty check ws-error-highlight= full-index "   \
  "binary abbrev? no-abbrev break-rewrites? find-renames? find-copies? find-copies-harder "      \
  "irreversible-delete find-object= diff-filter= pickaxe-all pickaxe-regex skip-to= rotate-to= " \
  "relative? no-relative text ignore-cr-at-eol ignore-space-at-eol ignore-space-change "         \
  "ignore-all-space ignore-blank-lines ignore-matching-lines= inter-hunk-context= "             \
  "function-context exit-code quiet no-ext-diff no-textconv ignore-submodules? src-prefix= "     \
  "dst-prefix= no-prefix default-prefix line-prefix= ita-invisible-in-index "                   \
  "ita-visible-in-index stat-width= stat-name-width= stat-graph-width= stat-count= "             \
  "compact-summary orderfile@ "

// Short diff options: -p -u -s -z -R -a -b -w -W -D; -S -G -I take a
// value; -U -M -C -B -X -l an attached one; -O names a file.
#define KIV_GIT_DIFF_SHORTS "puszRabwWDS:G:I:U?M?C?B?X?l?O@"

// Options of the revision walk (log and show).
#define KIV_GIT_REV_LONGS                                                                          \
  "max-count= skip= since= after= until= before= author= committer= grep-reflog= grep= "        \
  "all-match invert-grep regexp-ignore-case basic-regexp extended-regexp fixed-strings "          \
  "perl-regexp remove-empty merges no-merges min-parents= max-parents= no-min-parents "           \
  "no-max-parents first-parent exclude-first-parent-only not all branches? tags? remotes? glob= " \
  "exclude= reflog alternate-refs single-worktree ignore-missing bisect cherry-mark cherry-pick "  \
  "left-only right-only cherry walk-reflogs merge boundary simplify-by-decoration show-pulls "    \
  "full-history dense sparse simplify-merges ancestry-path? no-walk? do-walk date-order "         \
  "author-date-order topo-order reverse decorate? no-decorate decorate-refs= "                   \
  "decorate-refs-exclude= clear-decorations source mailmap no-mailmap use-mailmap "              \
  "no-use-mailmap full-diff log-size follow graph oneline pretty? format= abbrev-commit "        \
  "no-abbrev-commit encoding= expand-tabs? no-expand-tabs notes? no-notes show-notes? "          \
  "standard-notes no-standard-notes relative-date date= parents children left-right cc "        \
  "diff-merges= no-diff-merges combined-all-paths dd remerge-diff? count "

#define KIV_GIT_REV_SHORTS "gimctEFPn:L:"

// ls and dir (the same program).
#define KIV_LS_OPTIONS                                                                           \
  "1ACDFGHNQRSUXZabcdfghiklmnopqrstuvwxI:T:w:",                                                   \
      "all almost-all author block-size= classify? color? context "                               \
      "dereference-command-line dereference-command-line-symlink-to-dir directory dired escape "  \
      "file-type format= full-time group-directories-first hide= hide-control-chars "             \
      "human-readable hyperlink? ignore= ignore-backups indicator-style= inode kibibytes literal " \
      "no-group numeric-uid-gid quote-name quoting-style= recursive reverse show-control-chars si " \
      "size sort= tabsize= time= time-style= width= zero help version"

const std::vector<ReadOnlyProgram> kPrograms = {
    // Not -L/--dereference: a listing below the operands would follow links
    // out of the project.
    {"ls", KIV_LS_OPTIONS,
     Operands::paths},
    {"pwd", "LP", "logical physical help version", Operands::none},
    {"cat", "AbeEnstTuv",
     "show-all number-nonblank show-ends number squeeze-blank show-tabs show-nonprinting help "
     "version",
     Operands::files},
    {"head", "qvzc:n:", "bytes= lines= quiet silent verbose zero-terminated help version",
     Operands::files, true, true},
    {"tail", "fFqvzc:n:s:",
     "bytes= follow? lines= max-unchanged-stats= pid= quiet retry silent sleep-interval= "
     "verbose zero-terminated help version",
     Operands::files, true, true},
    // Not --files0-from (reads the names of the files to open from a file).
    {"wc", "clmwL", "bytes chars lines words max-line-length total= help version",
     Operands::files},
    // Not -f (reads the names of the files to open from a file), -C (writes a compiled magic file), -p (sets the access times
    // back), -z/-Z (may start decompressors), -S (no sandbox).
    {"file", "0bcdEhiklLnNrsve:F:P:m@",
     "apple brief checking-printout debug dereference exclude= exclude-quiet= extension "
     "keep-going list magic-file@ mime mime-encoding mime-type no-buffer "
     "no-dereference no-pad print0 raw separator= special-files parameter= help version",
     Operands::files},
    {"stat", "Lftc:", "cached= dereference file-system format= printf= terse help version",
     Operands::files},
    {"which", "a", "", Operands::texts, false},
    {"whoami", "", "help version", Operands::none},
    // Not -s/--set; an operand that is not "+FORMAT" sets the clock.
    {"date", "RuI?d:f@r@",
     "date= debug file@ iso-8601? reference@ resolution rfc-3339= rfc-email universal utc help "
     "version",
     Operands::date},
    // Not -L/--dereference (follows links out of the project), nor
    // --files0-from (lists the files a list names, wherever they lie).
    {"du", "0abcDhHklmPsSxB:d:t:X@",
     "all apparent-size block-size= bytes count-links dereference-args exclude= "
     "exclude-from@ human-readable inodes max-depth= no-dereference null "
     "one-file-system separate-dirs si summarize threshold= time? time-style= total help version",
     Operands::paths},
    {"df", "ahHiklPTvB:t:x:",
     "all block-size= exclude-type= human-readable inodes local no-sync output? portability "
     "print-type si sync total type= help version",
     Operands::paths},
    // Every word of echo and printf is a text ("printf -v" is a statement).
    {"echo", "", "", Operands::texts, false},
    {"printf", "", "", Operands::texts, false},
    {"env", "i0vu:", "ignore-environment null debug unset= help version", Operands::env},
    {"printenv", "0", "null help version", Operands::texts},
    {"uname", "asnrvmpio",
     "all kernel-name nodename kernel-release kernel-version machine processor "
     "hardware-platform operating-system help version",
     Operands::none},
    // Not -R/--dereference-recursive (follows links out of the project).
    {"grep", "EFGPiyvwxcLlmoqsbHhnTZzUaIrA:B:C:m:d:D:e:f@",
     "extended-regexp fixed-strings basic-regexp perl-regexp regexp= file@ ignore-case "
     "no-ignore-case word-regexp line-regexp null-data no-messages invert-match version help "
     "max-count= byte-offset line-number line-buffered with-filename no-filename label= "
     "only-matching quiet silent binary-files= text directories= devices= recursive include= "
     "exclude= exclude-from@ exclude-dir= files-without-match files-with-matches count "
     "initial-tab null before-context= after-context= context= color? colour? binary "
     "no-group-separator group-separator=",
     Operands::pattern, true, true},
    // Not --pre/--pre-glob, --hostname-bin (run programs), -z/--search-zip
    // (runs decompressors), -L/--follow (follows links out of the project).
    {"rg", ".abcFhHiIlnNopPqsSuUvVwx0A:B:C:d:E:e:g:j:M:m:r:t:T:f@",
     "after-context= auto-hybrid-regex before-context= binary block-buffered byte-offset "
     "case-sensitive color= colors= column context= context-separator= count count-matches crlf "
     "debug dfa-size-limit= encoding= engine= field-context-separator= field-match-separator= "
     "file@ files files-with-matches files-without-match fixed-strings glob= "
     "glob-case-insensitive heading help hidden iglob= ignore-case ignore-file@ "
     "ignore-file-case-insensitive include-zero invert-match json line-buffered line-number "
     "line-regexp max-columns= max-columns-preview max-count= max-depth= maxdepth= "
     "max-filesize= mmap multiline multiline-dotall no-auto-hybrid-regex no-binary "
     "no-block-buffered no-column no-config no-context-separator no-crlf no-encoding "
     "no-filename no-fixed-strings no-follow no-glob-case-insensitive no-heading no-hidden "
     "no-ignore-file-case-insensitive no-max-columns-preview no-stats no-ignore no-ignore-dot no-ignore-exclude no-ignore-files "
     "no-ignore-global no-ignore-messages no-ignore-parent no-ignore-vcs no-include-zero "
     "no-invert-match no-json no-line-buffered no-line-number no-messages no-mmap no-multiline "
     "no-multiline-dotall no-one-file-system no-pcre2 no-pcre2-unicode no-pre no-require-git "
     "no-search-zip no-sort-files no-text no-trim no-unicode null null-data one-file-system "
     "only-matching passthru passthrough path-separator= pcre2 pcre2-version pretty quiet "
     "regex-size-limit= regexp= replace= smart-case sort= sort-files sortr= stats text "
     "threads= trace trim type= type-add= type-clear= type-list type-not= unicode "
     "unrestricted version vimgrep with-filename word-regexp",
     Operands::pattern, false, false, true},
    // Not -o (writes the listing), -R (writes pages with -H), -l (follows
    // links out of the project).
    {"tree", "adfxpsughDFqNQvtcUrCnASiJXL:P:I:H:T:",
     "gitignore gitfile@ ignore-case matchdirs metafirst prune info infofile@ noreport "
     "charset= filelimit= timefmt= si du inodes device dirsfirst filesfirst sort= nolinks "
     "hintro@ houtro@ fromfile fromtabfile fflinks condense help version",
     Operands::paths},
    {"basename", "azs:", "multiple suffix= zero help version", Operands::texts},
    {"dirname", "z", "zero help version", Operands::texts},
    {"realpath", "eLmPqsz",
     "canonicalize-existing canonicalize-missing logical physical quiet relative-to= "
     "relative-base= strip no-symlinks zero help version",
     Operands::paths},
    {"readlink", "efmnqsvz",
     "canonicalize canonicalize-existing canonicalize-missing no-newline quiet silent verbose "
     "zero help version",
     Operands::paths},
    {"cut", "nszb:c:d:f:",
     "bytes= characters= delimiter= fields= complement only-delimited output-delimiter= "
     "zero-terminated help version",
     Operands::files},
    {"nl", "pb:d:f:h:i:l:n:s:v:w:",
     "body-numbering= section-delimiter= footer-numbering= header-numbering= line-increment= "
     "join-blank-lines= number-format= no-renumber number-separator= starting-line-number= "
     "number-width= help version",
     Operands::files},
    {"comm", "123z", "check-order nocheck-order output-delimiter= total zero-terminated help version",
     Operands::files},
    // Long options of jq take their values as the next words; a filter that
    // imports or includes a module is asked (the decision checks it).
    {"jq", "cnesrRCMSajhVL@f@",
     "seq stream slurp raw-input null-input compact-output tab indent= color-output "
     "monochrome-output ascii-output unbuffered sort-keys raw-output join-output exit-status "
     "arg% argjson% slurpfile& rawfile& args jsonargs from-file@ help version",
     Operands::filter, false},
    // Only the forms that show names; the others set the name or ask a
    // name server.
    {"hostname", "sIV", "short all-ip-addresses help version", Operands::none},
    {"id", "aGgnruZz", "context group groups name real user zero help version", Operands::texts},
    {"groups", "", "help version", Operands::texts},
    {"arch", "", "help version", Operands::none},
    {"uptime", "hpsV", "help pretty since version", Operands::none},
    // No charmap list: it reads the compressed charmaps through gzip.
    {"locale", "akcv", "all-locales category-name keyword-name verbose help usage version", Operands::texts},
    // No check mode: it opens the files a list names.
    {"shasum", "btUa:", "algorithm= binary text UNIVERSAL tag help version", Operands::files},
    {"sha256sum", "btz", "binary tag text zero help version", Operands::files},
    {"md5", "pqrts:", "", Operands::files, false},
    {"md5sum", "btz", "binary tag text zero help version", Operands::files},
    {"cksum", "rza:l:",
     "algorithm= base64 debug length= raw tag untagged zero help version", Operands::files},
    {"dir", KIV_LS_OPTIONS,
     Operands::paths},
    {"type", "afpPt", "", Operands::texts, false},
    {"where", "", "", Operands::texts, false},
    {"findstr", "", "", Operands::pattern, false},
    {"more", "dlfpcsun:",
     "silent logical no-pause print-over clean-print squeeze plain lines= help version",
     Operands::files},
    {"ver", "", "", Operands::none, false},
    {"git status", "sbvzu?M?",
     "short branch show-stash porcelain? long verbose untracked-files? ignore-submodules? "
     "ignored? column? no-column ahead-behind no-ahead-behind renames no-renames find-renames? "
     "null",
     Operands::paths},
    {"git diff", KIV_GIT_DIFF_SHORTS "0123",
     KIV_GIT_DIFF_LONGS "cached staged merge-base base ours theirs", Operands::git, true, true},
    {"git log", KIV_GIT_DIFF_SHORTS KIV_GIT_REV_SHORTS, KIV_GIT_DIFF_LONGS KIV_GIT_REV_LONGS,
     Operands::git, true, true},
    {"git show", KIV_GIT_DIFF_SHORTS KIV_GIT_REV_SHORTS, KIV_GIT_DIFF_LONGS KIV_GIT_REV_LONGS,
     Operands::git, true, true},
    // Listing forms only: an operand names a branch to create unless a
    // listing option came first (the decision checks it).
    {"git branch", "arlvqi",
     "all remotes list verbose quiet color? no-color column? no-column sort= merged? no-merged? "
     "contains? no-contains? points-at= format= abbrev= no-abbrev show-current ignore-case "
     "omit-empty",
     Operands::texts},
    {"git remote -v", "", "", Operands::exact},
};

// Options that write, delete, read outside the project or run a program.
const std::vector<DangerousOptions> kDangerous = {
    {"find", "", "", "-delete -exec -execdir -ok -okdir -fprint -fprint0 -fprintf -fls"},
    {"sort", "oT", "output compress-program temporary-directory random-source files0-from", ""},
    {"sed", "i", "in-place", ""},
    {"tree", "oR", "fromfile infofile", ""},
    {"file", "Cpzm", "compile preserve-date uncompress magic-file files-from", ""},
    {"date", "sfr", "set file reference", ""},
    {"hostname", "bF", "boot file", ""},
    {"rg", "zLf", "pre pre-glob hostname-bin search-zip follow file ignore-file", ""},
    {"grep", "fR", "file exclude-from dereference-recursive", ""},
    {"jq", "Lf", "from-file slurpfile rawfile", ""},
    {"du", "X", "exclude-from files0-from", ""},
    {"wc", "", "files0-from", ""},
    {"tar", "IFx", "to-command use-compress-program checkpoint-action info-script new-volume-script rsh-command extract get", ""},
    {"curl", "oOKTDc",
     "output remote-name remote-name-all config upload-file dump-header cookie-jar output-dir trace trace-ascii "
     "libcurl stderr etag-save hsts alt-svc",
     ""},
    {"wget", "oOaPe",
     "output-document output-file append-output directory-prefix post-file body-file save-cookies warc-file execute",
     ""},
    {"git diff", "", "output ext-diff textconv no-index", ""},
    {"git log", "", "output ext-diff textconv show-signature", ""},
    {"git show", "", "output ext-diff textconv show-signature", ""},
    {"git format-patch", "o", "output-directory output", ""},
    {"git archive", "o", "output remote exec", ""},
    {"git grep", "O", "open-files-in-pager ext-grep", ""},
    {"git branch", "dDmMcCfu",
     "delete move copy force set-upstream-to unset-upstream edit-description track", ""},
    {"git remote", "", "", "add remove rm rename set-url set-head set-branches prune update"},
    {"git fetch", "", "upload-pack", ""},
    {"git pull", "", "upload-pack", ""},
    {"git clone", "u", "upload-pack template separate-git-dir", ""},
    {"git ls-remote", "", "upload-pack", ""},
    {"git rebase", "x", "exec", ""},
    {"git difftool", "xt", "extcmd tool", ""},
    {"git mergetool", "t", "tool", ""},
    {"git config", "e", "edit add unset unset-all replace-all rename-section remove-section global system file", ""},
    {"git tag", "dfs", "delete force sign", ""},
    {"git stash", "", "", "drop clear"},
    {"git commit", "S", "gpg-sign", ""},
};

}  // namespace

const std::vector<ReadOnlyProgram>& readonly_programs() { return kPrograms; }

const std::vector<DangerousOptions>& dangerous_options() { return kDangerous; }

}  // namespace kiv
