// Other spellings of the dangerous acts: git commands that throw away work,
// commands that delete or overwrite a file, code given on the line, and what
// git runs through aliases and the programs its configuration names.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "base/text.h"
#include "base/utf8.h"
#include "trust/danger.h"
#include "git/config.h"
#include "trust/paths.h"
#include "trust/program_grammar.h"
#include "trust/script_args.h"
#include "trust/spellings.h"
#include "trust/writers.h"

namespace kiv {

using sh::CommandSegment;
using sh::ShellWord;

namespace {

constexpr size_t kMaxGitSettings = 256;
constexpr size_t kMaxGitRuns = 32;

size_t git_sub_at(const std::vector<ShellWord>& words) { return git_subcommand_index(words); }

bool is_git(const CommandSegment& seg) {
  return !seg.words.empty() && seg.words[0].known && strip_dir(seg.words[0].text) == "git";
}

// The operands of a command from `from` on, read by its grammar; the
// value of a target-folder option (-t, --target-directory) apart.
struct Operands {
  std::vector<ReadWord> read;
  std::vector<const ShellWord*> words;
  std::optional<ShellWord> target_value;
};

Operands operands(const std::vector<ShellWord>& words, size_t from, const ProgramGrammar& g) {
  Operands out;
  out.read = walk_words(g, words, from);
  out.words = operand_words(out.read);
  for (const auto& r : out.read)
    if (r.kind == ReadWord::Kind::option && r.role == OptionRole::writes && r.value) out.target_value = r.value;
  return out;
}

// cp, mv, install and ln.
const ProgramGrammar& transfer_grammar(std::string_view program) {
  static const ProgramGrammar install = {{
      {"gmoS", "owner group mode suffix strip-program", OptionRole::value},
      {"t", "target-directory", OptionRole::writes},
      {"dnfT", "directory no-clobber force no-target-directory", OptionRole::flag},
  }};
  static const ProgramGrammar other = {{
      {"S", "suffix no-preserve sparse", OptionRole::value},
      {"t", "target-directory", OptionRole::writes},
      {"nfTs", "no-clobber force no-target-directory update symbolic", OptionRole::flag},
  }};
  return program == "install" ? install : other;
}

// What is at a path a command names: nothing, a folder, something else, or
// not known before the line runs.
enum class Found { nothing, folder, file, unknown };

std::string project_path(PolicyContext& ctx, const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  return ctx.rules.project_root + "/" + path;
}

Found found_at(PolicyContext& ctx, const ShellWord& w) {
  if (!w.known || w.text.empty()) return Found::unknown;
  // Relative paths name files of another folder once the line changed it.
  if (ctx.dir_changed && w.text[0] != '/') return Found::unknown;
  struct stat st;
  std::string p = project_path(ctx, w.text);
  if (::lstat(p.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR ? Found::nothing : Found::unknown;
  if (S_ISDIR(st.st_mode)) return Found::folder;
  // A link to a folder is a folder to cp, mv and install.
  if (S_ISLNK(st.st_mode) && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Found::folder;
  return Found::file;
}

ShellWord in_folder(const ShellWord& folder, const ShellWord& name) {
  std::string_view path = name.text;
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return {folder.text + "/" + std::string(strip_dir(path)), folder.known && name.known, true};
}

// Whether copying (or moving, installing, linking) `sources` to `dest`
// replaces a file that is there: `dest` itself, or in a folder `dest` the
// file of each source's name.
bool replaces_file(PolicyContext& ctx, const std::vector<const ShellWord*>& sources, const ShellWord& dest,
                   bool into_folder) {
  Found d = found_at(ctx, dest);
  if (d == Found::unknown || d == Found::file) return true;
  if (d == Found::nothing) return false;
  if (!into_folder) return true;  // onto the folder itself
  for (const ShellWord* s : sources)
    if (found_at(ctx, in_folder(dest, *s)) != Found::nothing) return true;
  return false;
}

// cp, mv, install and ln: the destination and the sources.
struct Transfer {
  std::vector<const ShellWord*> sources;
  std::optional<ShellWord> dest;
  bool into_folder = true;
};

Transfer transfer(const Operands& ops, bool no_target_folder) {
  Transfer t;
  t.into_folder = !no_target_folder;
  if (ops.target_value) {
    t.dest = *ops.target_value;
    t.sources = ops.words;
    return t;
  }
  if (ops.words.size() < 2) return t;
  t.dest = *ops.words.back();
  t.sources.assign(ops.words.begin(), ops.words.end() - 1);
  return t;
}

bool any_option(const Operands& ops, char letter, std::string_view name) {
  return has_option(ops.read, letter, name.substr(name.starts_with("--") ? 2 : 0));
}

// A path that leaves the project, as written (links are not followed).
bool outside_project(PolicyContext& ctx, const ShellWord& w) {
  if (in_run_temp(ctx, w)) return false;  // no checkpoint needed there
  if (!w.known || w.text.empty() || (ctx.dir_changed && w.text[0] != '/')) return true;
  return !path_forms(ctx, w.text).inside;
}

// --- git

// git's subcommand at `sub` read by its grammar (flags only when it has none).
std::vector<ReadWord> git_sub_read(const std::vector<ShellWord>& words, size_t sub) {
  static const ProgramGrammar flags;
  const ProgramGrammar* g = grammar_of("git " + words[sub].text);
  return walk_words(g ? *g : flags, words, sub + 1);
}

std::optional<std::string> git_checkout_act(const std::vector<ShellWord>& words, size_t sub, PolicyContext& ctx) {
  std::vector<ReadWord> read = git_sub_read(words, sub);
  if (has_option(read, 'f', "force") || has_option(read, 0, "pathspec-from-file")) return "git checkout";
  bool new_branch = has_option(read, 'b') || has_option(read, 'B') || has_option(read, 0, "orphan");
  std::vector<const ShellWord*> ops;
  for (const auto& r : read) {
    if (r.kind == ReadWord::Kind::option) continue;
    if (r.after_dashes) return "git checkout";  // paths follow
    ops.push_back(r.word);
  }
  if (new_branch || ops.empty()) return std::nullopt;
  // A commit and paths, or one operand that is a path: the files are
  // overwritten from the index or the commit.
  if (ops.size() >= 2) return "git checkout";
  const ShellWord& op = *ops[0];
  if (op.known && op.text == "-") return std::nullopt;  // the branch before
  if (!op.known || op.text == "." || op.text.starts_with(":") ||
      op.text.find_first_of("*?[") != std::string::npos || found_at(ctx, op) != Found::nothing)
    return "git checkout";
  return std::nullopt;
}

std::optional<std::string> git_act(PolicyContext& ctx, const std::vector<ShellWord>& words) {
  size_t sub = git_sub_at(words);
  if (sub >= words.size() || !words[sub].known) return std::nullopt;
  const std::string& name = words[sub].text;
  if (name == "checkout") return git_checkout_act(words, sub, ctx);
  std::vector<ReadWord> read = git_sub_read(words, sub);
  if (name == "restore") {
    // Only the index is restored with --staged alone.
    if (!has_option(read, 'S', "staged") || has_option(read, 'W', "worktree")) return "git restore";
    return std::nullopt;
  }
  if (name == "switch") {
    if (has_option(read, 'f', "force") || has_option(read, 0, "discard-changes")) return "git switch";
    return std::nullopt;
  }
  if (name == "rm") {
    if (has_option(read, 0, "cached") || has_option(read, 'n', "dry-run")) return std::nullopt;
    return "git rm";
  }
  return std::nullopt;
}

// git commands that drop what no checkpoint of the work tree holds:
// commits only a ref or the reflog still reach, stashes, another
// worktree's or a submodule's changes.
// Whether git's options before the subcommand at `sub` set a "gc.*" key
// ("-c gc.pruneExpire=now", "--config-env=gc.reflogExpire=V"): gc then
// expires reflogs or prunes as the line says.
bool sets_gc_config(const std::vector<ShellWord>& words) {
  for (const auto& r : walk_words(*grammar_of("git"), words, 1)) {
    if (r.kind != ReadWord::Kind::option) break;
    if ((r.letter != 'c' && r.name != "config-env") || !r.value) continue;
    if (!r.value->known) return true;
    if (utf8::ascii_lower(std::string_view(r.value->text).substr(0, 3)) == "gc.") return true;
  }
  return false;
}

std::optional<std::string> git_unrecoverable_act(const std::vector<ShellWord>& words) {
  size_t sub = git_sub_at(words);
  if (sub >= words.size()) return std::nullopt;
  if (!words[sub].known) return "git";
  const std::string& name = words[sub].text;
  std::vector<ReadWord> read = git_sub_read(words, sub);
  auto opts = [&](size_t, char letter, std::string_view lname) {
    // A word only known at run time may be the option.
    for (const auto& r : read)
      if (r.kind == ReadWord::Kind::unknown && !r.after_dashes) return true;
    return has_option(read, letter, lname.substr(lname.starts_with("--") ? 2 : 0));
  };
  // The first word after the subcommand that is not an option.
  auto verb = [&]() -> std::optional<std::string> {
    for (const auto& r : read) {
      if (r.kind == ReadWord::Kind::unknown) return std::string();
      if (r.kind == ReadWord::Kind::operand) return r.word->text;
    }
    return std::nullopt;
  };
  // A new value of all zeros deletes the ref, and its reflog with it.
  auto zero_id = [&] {
    return std::any_of(words.begin() + static_cast<long>(sub) + 1, words.end(), [](const ShellWord& w) {
      return w.known && (w.text.size() == 40 || w.text.size() == 64) &&
             w.text.find_first_not_of('0') == std::string::npos;
    });
  };
  if (name == "update-ref" && (opts(sub + 1, 'd', "--delete") || opts(sub + 1, 0, "--stdin") || zero_id()))
    return "git update-ref -d";
  if (name == "tag" && opts(sub + 1, 'd', "--delete")) return "git tag -d";
  // Expiry settings written for later: a plain "git gc" then prunes as
  // they say.
  if (name == "config") {
    bool reads = false, sets_expiry = false;
    for (size_t i = sub + 1; i < words.size(); ++i) {
      if (!words[i].known) continue;
      const std::string w = utf8::ascii_lower(words[i].text);
      reads = reads || w == "get" || w == "list" || w.starts_with("--get") || w == "-l" || w == "--list";
      sets_expiry = sets_expiry || (w.starts_with("gc.") && w.find("expire") != std::string::npos);
    }
    if (sets_expiry && !reads) return "git config gc.*Expire";
  }
  if (name == "reflog") {
    auto v = verb();
    if (v && (v->empty() || *v == "expire" || *v == "delete" || *v == "drop")) return "git reflog " + *v;
  }
  if (name == "prune" && !opts(sub + 1, 'n', "--dry-run")) return "git prune";
  if (name == "gc" && (opts(sub + 1, 0, "--prune") || sets_gc_config(words))) return "git gc --prune";
  if (name == "worktree") {
    auto v = verb();
    if (v && (v->empty() || *v == "remove") && opts(sub + 1, 'f', "--force")) return "git worktree remove --force";
  }
  if (name == "submodule") {
    auto v = verb();
    if (v && (v->empty() || *v == "deinit") && opts(sub + 1, 'f', "--force")) return "git submodule deinit -f";
  }
  if (name == "stash" && sub + 1 < words.size()) {
    const ShellWord& w = words[sub + 1];
    if (!w.known) return "git stash";
    if (w.text == "drop" || w.text == "clear" || w.text == "pop") return "git stash " + w.text;
  }
  if (name == "branch") {
    if (opts(sub + 1, 'D', "")) return "git branch -D";
    if (opts(sub + 1, 'd', "--delete") && opts(sub + 1, 'f', "--force")) return "git branch -D";
  }
  return std::nullopt;
}

// Where a write of the segment lands outside the project: its output
// redirections and the files it writes by name (also a target only known
// at run time, or relative after the line changed folders).
bool writes_outside(PolicyContext& ctx, std::string_view program, const CommandSegment& seg) {
  for (const ShellWord& w : through_links(ctx, named_write_targets(program, seg)))
    if (outside_project(ctx, w)) return true;
  return false;
}

// --- files

std::optional<std::string> file_act(PolicyContext& ctx, std::string_view program, const std::vector<ShellWord>& words) {
  if (program == "unlink") return "unlink";
  if (program == "sed") {
    static const ProgramGrammar sed = {
        {{"efl", "expression file line-length", OptionRole::value}, {"i", "in-place", OptionRole::flag}}};
    std::vector<ReadWord> read = walk_words(sed, words, 1);
    // A word only known at run time may be -i when the line runs.
    if (has_option(read, 'i', "in-place") || has_role(read, OptionRole::runs)) return "sed -i";
    return std::nullopt;
  }
  if (program == "tee") {
    Operands ops = operands(words, 1, writer_grammar("tee"));
    if (any_option(ops, 'a', "--append")) return std::nullopt;
    for (const ShellWord* w : ops.words) {
      Found f = found_at(ctx, *w);
      if (f == Found::unknown) return "tee";
      if (f == Found::file) {
        struct stat st;
        std::string p = project_path(ctx, w->text);
        if (::stat(p.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return "tee";
      }
    }
    return std::nullopt;
  }
  if (program == "cp" || program == "mv" || program == "install" || program == "ln") {
    Operands ops = operands(words, 1, transfer_grammar(program));
    if (program == "install" && any_option(ops, 'd', "--directory")) return std::nullopt;
    if (program == "ln" && !any_option(ops, 'f', "--force")) return std::nullopt;
    bool update_none = std::any_of(ops.read.begin(), ops.read.end(), [](const ReadWord& r) {
      return r.kind == ReadWord::Kind::option && r.word->text.starts_with("--update=none");
    });
    bool no_clobber = program != "ln" && (any_option(ops, 'n', "--no-clobber") || update_none);
    Transfer t = transfer(ops, any_option(ops, 'T', "--no-target-directory"));
    if (program == "ln" && !t.dest && ops.words.size() == 1)
      t = Transfer{{ops.words[0]}, ShellWord{std::string(strip_dir(ops.words[0]->text)), ops.words[0]->known, true}, false};
    if (!t.dest) return std::nullopt;
    // A file moved out of the project is gone from it.
    if (program == "mv" && outside_project(ctx, *t.dest)) return "mv";
    if (!no_clobber && replaces_file(ctx, t.sources, *t.dest, t.into_folder)) return std::string(program);
    return std::nullopt;
  }
  return std::nullopt;
}

// --- code given on the line

bool is_python(std::string_view p) {
  return p.starts_with("python") || p.starts_with("pypy");
}

// An interpreter's words read by its grammar: true for code on the line
// (an option that runs its value) or no script at all (the program comes
// from standard input), unless the line only asks for the version or help;
// false once a script or a module (an option that reads) is named.
bool interpreter_code(const std::vector<ShellWord>& words, const ProgramGrammar& g) {
  bool info = false;
  for (const auto& r : walk_words(g, words, 1)) {
    if (r.kind == ReadWord::Kind::unknown) return true;
    if (r.kind == ReadWord::Kind::operand) return r.word->text == "-";  // "-" is standard input
    if (r.role == OptionRole::runs) return true;
    if (r.role == OptionRole::reads) return false;
    if (r.letter == 'V' || r.letter == 'v' || r.letter == 'h' || r.name == "version" || r.name == "help")
      info = true;
  }
  return !info;
}

bool make_code(const std::vector<ShellWord>& words) {
  static const ProgramGrammar make = {{
      {"E", "eval", OptionRole::runs},
      {"f", "file makefile", OptionRole::reads},
      {"CIoW", "directory include-dir old-file assume-old what-if new-file assume-new", OptionRole::value},
  }};
  std::vector<ReadWord> read = walk_words(make, words, 1);
  if (has_role(read, OptionRole::runs)) return true;
  // A makefile read from standard input or a descriptor.
  for (const ShellWord& v : option_values(read, OptionRole::reads))
    if (v.text == "-" || v.text.starts_with("/dev/") || v.text.starts_with("/proc/")) return true;
  for (const ShellWord* w : operand_words(read)) {
    // Variables through which make runs its recipes or reads options.
    const std::string& t = w->text;
    size_t eq = t.find('=');
    if (eq == std::string::npos) continue;
    std::string name = t.substr(0, eq);
    // A name make expands runs what it says ("$(file >>../x,y)=1").
    if (name.find_first_of("$(`") != std::string::npos) return true;
    while (!name.empty() && (name.back() == ':' || name.back() == '+' || name.back() == '?' || name.back() == '!'))
      name.pop_back();
    name = std::string(utf8::trim(name));
    if (name == "SHELL" || name == ".SHELLFLAGS" || name == "MAKEFLAGS" || name == "MFLAGS" || name == "MAKESHELL")
      return true;
  }
  return false;
}

// rsync's remote shell and remote program.
bool rsync_code(const std::vector<ShellWord>& words) {
  for (const auto& r : walk_words(writer_grammar("rsync"), words, 1))
    if (r.kind == ReadWord::Kind::option && r.role == OptionRole::runs) return true;
  return false;
}

// --- git configuration

// The key of an alias for the subcommand `name`.
std::string alias_key(std::string_view name) { return "alias." + utf8::ascii_lower(name); }

void add_run(std::vector<std::string>& runs, std::string line) {
  if (runs.size() >= kMaxGitRuns) {
    if (runs.back() != "") runs.push_back("");
    return;
  }
  if (std::find(runs.begin(), runs.end(), line) == runs.end()) runs.push_back(std::move(line));
}

}  // namespace

std::vector<ShellWord> named_write_targets(std::string_view program, const CommandSegment& seg,
                                          const std::function<bool(const ShellWord&)>& is_folder) {
  std::vector<ShellWord> out(seg.outputs.begin(), seg.outputs.end());
  const auto& words = seg.words;
  if (program == "cp" || program == "mv" || program == "install" || program == "ln") {
    Operands ops = operands(words, 1, transfer_grammar(program));
    Transfer t = transfer(ops, any_option(ops, 'T', "--no-target-directory"));
    if (program == "install" && any_option(ops, 'd', "--directory")) {
      for (const ShellWord* w : ops.words) out.push_back(*w);
    } else if (t.dest) {
      out.push_back(*t.dest);
      // mv removes its sources.
      if (program == "mv")
        for (const ShellWord* from : t.sources) out.push_back(*from);
      if (t.into_folder && t.dest->known && is_folder && is_folder(*t.dest))
        for (const ShellWord* from : t.sources) {
          ShellWord made = *from;
          if (made.known) made.text = t.dest->text + "/" + std::string(strip_dir(from->text));
          out.push_back(std::move(made));
        }
    }
  } else {
    for (auto& w : written_by(program, words)) out.push_back(std::move(w));
  }
  // The devices that keep nothing are no write.
  std::erase_if(out, [](const ShellWord& w) {
    return w.known && (w.text == "/dev/null" || w.text == "/dev/stdout" || w.text == "/dev/stderr" ||
                       w.text == "/dev/tty" || w.text.starts_with("/dev/fd/"));
  });
  return out;
}

namespace {

// The commands npm's runners in `seg` run, as segments of their own.
std::vector<CommandSegment> runner_commands(const CommandSegment& seg) {
  std::vector<CommandSegment> out;
  for (auto& act : spelled_acts(seg.words)) {
    if (!act.runner || act.kind != SpelledAct::Kind::command) continue;
    CommandSegment run = seg;
    run.words = std::move(act.words);
    out.push_back(std::move(run));
  }
  return out;
}

}  // namespace

void note_links_made(PolicyContext& ctx, const CommandSegment& seg) {
  const auto& words = seg.words;
  if (words.empty() || !words[0].known || strip_dir(words[0].text) != "ln") return;
  Operands ops = operands(words, 1, transfer_grammar("ln"));
  Transfer t = transfer(ops, any_option(ops, 'T', "--no-target-directory"));
  if (!t.dest && ops.words.size() == 1)
    t = Transfer{{ops.words[0]}, ShellWord{std::string(strip_dir(ops.words[0]->text)), ops.words[0]->known, true},
                 false};
  if (!t.dest || !t.dest->known) return;  // a link only known at run time: its writes are unknown anyway
  bool symbolic = any_option(ops, 's', "--symbolic");
  for (const ShellWord* from : t.sources) {
    std::string link = t.dest->text;
    if (t.into_folder && found_at(ctx, *t.dest) == Found::folder) link += "/" + std::string(strip_dir(from->text));
    ShellWord target = *from;
    // A relative symbolic link leads from the link's own folder.
    if (symbolic && target.known && !target.text.starts_with("/") && link.find('/') != std::string::npos)
      target = ShellWord{"<link target>", false, false};
    while (link.size() > 1 && link.back() == '/') link.pop_back();
    if (ctx.links_made.size() < 64) ctx.links_made[link] = target;
  }
}

std::vector<ShellWord> through_links(PolicyContext& ctx, std::vector<ShellWord> targets) {
  if (ctx.links_made.empty()) return targets;
  for (auto& w : targets) {
    if (!w.known) continue;
    for (int guard = 0; guard < 8; ++guard) {
      std::string path = w.text;
      if (path.starts_with("./")) path = path.substr(2);
      bool moved = false;
      for (const auto& [link, target] : ctx.links_made) {
        if (path != link && !path.starts_with(link + "/")) continue;
        if (!target.known) {
          w = target;
        } else {
          w.text = target.text + path.substr(link.size());
          moved = true;
        }
        break;
      }
      if (!moved || !w.known) break;
    }
  }
  return targets;
}

std::optional<std::string> dangerous_act(PolicyContext& ctx, const CommandSegment& seg) {
  const auto& words = seg.words;
  if (words.empty() || !words[0].known) return std::nullopt;
  std::string_view program = strip_dir(words[0].text);
  for (const auto& run : runner_commands(seg))
    if (auto act = dangerous_act(ctx, run)) return act;
  if (program == "git") return git_act(ctx, words);
  return file_act(ctx, program, words);
}

std::optional<std::string> unrecoverable_act(PolicyContext& ctx, const CommandSegment& seg) {
  const auto& words = seg.words;
  std::string_view program = words.empty() || !words[0].known ? "" : strip_dir(words[0].text);
  for (const auto& run : runner_commands(seg))
    if (auto act = unrecoverable_act(ctx, run)) return act;
  if (program == "git")
    if (auto act = git_unrecoverable_act(words)) return act;
  if (writes_outside(ctx, program, seg)) return "项目外写入";
  return std::nullopt;
}

bool runs_code_on_line(const CommandSegment& seg) {
  const auto& words = seg.words;
  if (words.empty() || !words[0].known) return false;
  // A script npm runs or writes for "npm run" to run.
  for (const auto& act : spelled_acts(words))
    if (act.runner && act.kind == SpelledAct::Kind::script) return true;
  for (const auto& run : runner_commands(seg))
    if (runs_code_on_line(run)) return true;
  std::string program = utf8::ascii_lower(strip_dir(words[0].text));
  if (is_python(program)) return interpreter_code(words, *grammar_of("python"));
  if (program == "ruby" || program == "jruby") return interpreter_code(words, *grammar_of("ruby"));
  if (program == "node" || program == "nodejs" || program == "bun") return interpreter_code(words, *grammar_of("node"));
  if (program == "deno") return words.size() > 1 && words[1].known && words[1].text == "eval";
  if (program == "perl" || program == "php") return interpreter_code(words, *grammar_of(program));
  if (program == "lua" || program == "luajit") return interpreter_code(words, *grammar_of("lua"));
  if (program == "rscript") {
    for (const auto& r : walk_words(*grammar_of("rscript"), words, 1))
      if (r.kind == ReadWord::Kind::unknown || r.role == OptionRole::runs) return true;
    return false;
  }
  if (is_awk(program)) {
    ScriptWords sw = awk_program_words(words);
    if (sw.unknown) return true;
    // A program read from standard input ("-f -", mawk's "-W exec /dev/stdin").
    for (const auto& f : sw.files)
      if (!f.known || f.text == "-" || f.text.starts_with("/dev/") || f.text.starts_with("/proc/")) return true;
    for (const auto& s : sw.scripts)
      if (!words[s.at].known || awk_program_effects(s.text).runs) return true;
    return false;
  }
  if (program == "make" || program == "gmake") return make_code(words);
  if (program == "rsync") return rsync_code(words);
  return false;
}

std::vector<std::string> git_runs(PolicyContext& ctx, const CommandSegment& seg, bool programs) {
  std::vector<std::string> runs;
  if (!is_git(seg)) return runs;
  const auto& words = seg.words;
  size_t sub = git_sub_at(words);
  const auto& noted = ctx.cache.git_settings;
  if (noted.count("*")) add_run(runs, "");  // a key only known at run time
  if (sub < words.size() && words[sub].known) {
    std::string key = alias_key(words[sub].text);
    std::string rest;
    for (size_t i = sub + 1; i < words.size(); ++i) rest += " " + words[i].text;
    auto expand = [&](const std::optional<std::string>& value) {
      if (!value) return add_run(runs, "");
      if (!value->empty() && (*value)[0] == '!') return add_run(runs, value->substr(1) + rest);
      add_run(runs, "git " + *value + rest);
    };
    if (auto it = noted.find(key); it != noted.end()) expand(it->second);
    for (const auto& [k, v] : ctx.git_facts().aliases)
      if (k == key) expand(v);
  }
  if (programs)
    for (const auto& [k, v] : noted)
      if (k != "*" && !k.starts_with("alias.")) add_run(runs, v ? *v : "");
  return runs;
}

void note_git_settings(PolicyContext& ctx, const CommandSegment& seg) {
  if (!is_git(seg)) return;
  const auto& w = seg.words;
  size_t sub = git_sub_at(w);
  if (sub >= w.size() || !w[sub].known || w[sub].text != "config") return;
  auto& noted = ctx.cache.git_settings;
  size_t i = sub + 1;
  if (i < w.size() && w[i].known) {
    const std::string& verb = w[i].text;
    if (verb == "set") ++i;
    else if (verb == "get" || verb == "list" || verb == "unset" || verb == "edit" || verb == "rename-section" ||
             verb == "remove-section")
      return;
  }
  std::vector<ReadWord> read = walk_words(*grammar_of("git config"), w, i);
  // Options that read, remove or edit instead of setting.
  for (std::string_view reader : {"get", "get-all", "get-regexp", "get-urlmatch", "get-color", "get-colorbool", "list",
                                  "unset", "unset-all", "remove-section", "rename-section", "edit"})
    if (has_option(read, 0, reader)) return;
  if (has_option(read, 'l') || has_option(read, 'e')) return;
  std::vector<const ShellWord*> ops = operand_words(read);
  if (ops.size() < 2) return;  // "git config KEY" only reads
  auto put = [&](std::string key, std::optional<std::string> value) {
    if (noted.size() >= kMaxGitSettings) key = "*", value.reset();
    noted[key] = std::move(value);
  };
  if (!ops[0]->known) return put("*", std::nullopt);
  std::string key = utf8::ascii_lower(ops[0]->text);
  bool alias = key.starts_with("alias.") && key.size() > 6;
  if (!alias && !git_key_runs_program(key)) return;
  put(key, ops[1]->known ? std::optional<std::string>(ops[1]->text) : std::nullopt);
}

}  // namespace kiv
