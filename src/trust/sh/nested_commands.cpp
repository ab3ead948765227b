// Programs the splitter knows by name, and the commands that a command runs:
// wrappers, shells given a script, eval, find -exec and the like.
#include "trust/sh/nested_commands.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "trust/program_grammar.h"
#include "trust/script_args.h"
#include "trust/writers.h"
#include "trust/spellings.h"
#include "trust/sh/shell_words.h"

namespace kiv::sh {

// ---------------------------------------------------------------------------
// Programs.

constexpr std::array<std::string_view, 8> kPosixShells = {"sh",  "bash", "dash", "ash",
                                                          "ksh", "mksh", "posh", "yash"};
constexpr std::array<std::string_view, 12> kOtherShells = {
    "zsh", "fish", "csh", "tcsh", "pwsh", "nu", "xonsh", "elvish", "rc", "es", "ksh93", "oksh"};

// Programs that run commands given to them in ways not read here: a segment
// running one of them is asked in every mode.
constexpr std::array<std::string_view, 36> kOpaqueRunners = {
    "chroot",   "strace",     "ltrace",    "nsenter",   "unshare",  "firejail",
    "gdb",      "valgrind",   "parallel",  "ssh",       "pkexec",   "doas",
    "sg",       "newgrp",     "at",        "batch",     "systemd-run", "xvfb-run",
    "dbus-run-session", "start-stop-daemon", "setpriv", "capsh", "prlimit", "numactl",
    "cpulimit", "faketime",   "fakeroot",  "proxychains", "torsocks", "catchsegv",
    "expect",   "script",     "su",        "runuser",   "osascript", "open"};

// Builtins that change the shell's own state.
constexpr std::array<std::string_view, 12> kStateBuiltins = {
    "read", "mapfile", "readarray", "getopts", "let", "set",
    "shopt", "ulimit", "umask", "unalias", "local", "shift"};
// Builtins that make a later word run something else.
constexpr std::array<std::string_view, 4> kHidingBuiltins = {"alias", "hash", "enable", "bind"};

// Variables through which a program or the shell runs other code or finds
// other programs.
bool runs_code_variable(std::string_view name) {
  static constexpr std::array<std::string_view, 33> names = {
      "PATH",          "IFS",           "ENV",          "BASH_ENV",     "SHELLOPTS",
      "BASHOPTS",      "PS4",           "PROMPT_COMMAND", "CDPATH",     "HOME",
      "XDG_CONFIG_HOME", "PAGER",       "MANPAGER",     "EDITOR",       "VISUAL",
      "SHELL",         "BROWSER",       "LESSOPEN",     "LESSCLOSE",    "SSH_ASKPASS",
      "SUDO_ASKPASS",  "NODE_OPTIONS",  "PERL5OPT",     "PERL5LIB",     "PERLLIB",
      "RUBYOPT",       "RUBYLIB",       "PYTHONSTARTUP", "PYTHONPATH",  "PYTHONHOME",
      "JAVA_TOOL_OPTIONS", "RIPGREP_CONFIG_PATH", "GREP_OPTIONS"};
  if (contains(names, name)) return true;
  for (std::string_view p : {"LD_", "DYLD_", "GIT_", "BASH_FUNC_"})
    if (starts_with(name, p)) return true;
  return false;
}

bool is_name(std::string_view s) {
  if (s.empty() || !(std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_')) return false;
  for (char c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  return true;
}

// "NAME=value": the name, else nothing.
std::optional<std::string_view> assignment_name(std::string_view w) {
  size_t eq = w.find('=');
  if (eq == std::string_view::npos || eq == 0) return std::nullopt;
  std::string_view name = w.substr(0, eq);
  if (!name.empty() && name.back() == '+') name.remove_suffix(1);
  if (!is_name(name)) return std::nullopt;
  return name;
}

namespace {

using kiv::OptionRole;
using kiv::OptionRow;
using kiv::ProgramGrammar;
using kiv::ReadWord;

// A wrapper's own options as a grammar: flags, options taking a value
// (those changing the folder the command runs in as folders, those running
// something the line does not show as runs), options whose value is only
// attached (xargs -i). Every wrapper stops reading options at the first
// operand; an option not in the grammar is not read here (fail closed).
struct WrapperSpec {
  std::string_view name;
  ProgramGrammar grammar;
  int positionals = 0;          // operands before the command (timeout's duration)
  bool assignments = false;     // NAME=value words before the command (env, sudo)
  std::string_view hiding;      // short flags that run something not shown
  std::string_view no_command;  // short options after which no command runs
};

ProgramGrammar wrapper_grammar(std::vector<OptionRow> rows) {
  ProgramGrammar g{std::move(rows), false, false};
  return g;
}

const std::vector<WrapperSpec>& wrapper_specs() {
  using R = OptionRole;
  static const std::vector<WrapperSpec> specs = {
      {"env",
       wrapper_grammar({{"i0v", "ignore-environment null debug", R::flag},
                        {"u", "unset block-signal default-signal ignore-signal", R::value},
                        {"C", "chdir", R::folder},
                        {"S", "split-string", R::runs}}),
       0, true, "", ""},
      {"command", wrapper_grammar({{"pvV", "", R::flag}}), 0, false, "", "vV"},
      {"builtin", wrapper_grammar({}), 0, false, "", ""},
      {"exec", wrapper_grammar({{"cl", "", R::flag}, {"a", "", R::value}}), 0, false, "", ""},
      {"nohup", wrapper_grammar({}), 0, false, "", ""},
      // "nice -5 CMD" is "nice -n 5 CMD".
      {"nice", wrapper_grammar({{"0123456789", "", R::flag}, {"n", "adjustment", R::value}}), 0, false, "", ""},
      {"time",
       wrapper_grammar({{"pvaq", "portability verbose append quiet", R::flag},
                        {"f", "format", R::value},
                        {"o", "output", R::writes}}),
       0, false, "", ""},
      {"timeout",
       wrapper_grammar(
           {{"v", "preserve-status foreground verbose", R::flag}, {"sk", "signal kill-after", R::value}}),
       1, false, "", ""},
      {"stdbuf", wrapper_grammar({{"ioe", "input output error", R::value}}), 0, false, "", ""},
      {"setsid", wrapper_grammar({{"cfw", "ctty fork wait", R::flag}}), 0, false, "", ""},
      {"ionice", wrapper_grammar({{"t", "ignore", R::flag}, {"cnp", "class classdata", R::value}}), 0, false, "",
       "p"},
      {"taskset", wrapper_grammar({{"ac", "all-tasks cpu-list", R::flag}}), 1, false, "", "p"},
      {"chrt", wrapper_grammar({{"bdfiormRva", "", R::flag}, {"TPD", "", R::value}}), 1, false, "", "p"},
      {"unbuffer", wrapper_grammar({{"p", "", R::flag}}), 0, false, "", ""},
      {"busybox", wrapper_grammar({}), 0, false, "", ""},
      {"coproc", wrapper_grammar({}), 0, false, "", ""},
      {"sudo",
       wrapper_grammar({{"AbEHKknPSVBsiel",
                         "askpass background preserve-env set-home non-interactive preserve-groups stdin "
                         "reset-timestamp",
                         R::flag},
                        {"ugChprtTU",
                         "user group close-from host prompt role type command-timeout other-user", R::value},
                        {"DR", "chdir chroot", R::folder}}),
       0, true, "siel", "vkK"},
      {"xargs",
       wrapper_grammar({{"0rtpx", "null no-run-if-empty verbose interactive exit open-tty", R::flag},
                        {"ILnPsdEa",
                         "arg-file delimiter max-args max-procs max-chars process-slot-var", R::value},
                        {"ile", "replace max-lines eof", R::value, true}}),
       0, false, "", ""},
  };
  return specs;
}

const WrapperSpec* find_wrapper(std::string_view program) {
  for (const auto& s : wrapper_specs())
    if (s.name == program) return &s;
  return nullptr;
}

// Reads a wrapper's own options; `at` is left on the first word of the
// wrapped command. Nothing when an option is not known, runs what the line
// does not show, or a word only known at run time stands before the
// command (fail closed).
std::optional<Nested> read_wrapper(const WrapperSpec& spec, const std::vector<ShellWord>& words,
                                   size_t& at) {
  Nested n;
  std::string xargs_replace;
  bool no_command = false;
  int positionals = spec.positionals;
  at = words.size();
  for (const ReadWord& r : kiv::walk_words(spec.grammar, words, 1)) {
    if (r.kind == ReadWord::Kind::unknown) return std::nullopt;
    if (r.kind == ReadWord::Kind::operand) {
      const std::string& t = r.word->text;
      if (spec.assignments) {
        if (auto name = assignment_name(t)) {
          n.assigned.emplace_back(*name);
          continue;
        }
      }
      if (positionals > 0) {
        --positionals;
        continue;
      }
      at = r.at;
      break;
    }
    if (!r.listed || r.role == OptionRole::runs || r.role == OptionRole::writes) return std::nullopt;
    if (r.letter && spec.hiding.find(r.letter) != std::string_view::npos) return std::nullopt;
    if (r.letter && r.value && !r.value->known) return std::nullopt;
    if (r.letter && spec.no_command.find(r.letter) != std::string_view::npos) no_command = true;
    if (r.role == OptionRole::folder) n.changes_dir = true;
    if (spec.name == "xargs" && (r.letter == 'I' || r.letter == 'i' || r.name == "replace"))
      xargs_replace = r.value ? r.value->text : "{}";
  }
  if (no_command || at >= words.size()) {
    n.words.clear();
    return n;
  }
  n.words.assign(words.begin() + static_cast<long>(at), words.end());
  if (spec.name == "xargs") {
    if (!xargs_replace.empty())
      for (auto& w : n.words)
        if (w.text.find(xargs_replace) != std::string::npos) w.known = false;
    n.words.push_back({"<stdin>", false, false});
  }
  return n;
}

// Subcommands of git that run a command given on the line.
bool git_subcommand_runs_code(const std::vector<ShellWord>& words) {
  size_t i = kiv::git_subcommand_index(words);
  if (i >= words.size() || !words[i].known) return false;
  const std::string& sub = words[i].text;
  if (sub == "filter-branch") return true;
  static const ProgramGrammar flags;
  const ProgramGrammar* g = kiv::grammar_of("git " + sub);
  if (!g && sub == "archive") g = &kiv::writer_grammar("git archive");
  std::vector<ReadWord> read = kiv::walk_words(g ? *g : flags, words, i + 1);
  // An option that runs its value, or a word only known at run time that
  // may be one.
  auto runs = [&] {
    for (const auto& r : read)
      if ((r.kind == ReadWord::Kind::unknown && !r.after_dashes) ||
          (r.kind == ReadWord::Kind::option && r.role == OptionRole::runs))
        return true;
    return false;
  };
  auto verb_is = [&](std::string_view w) {
    for (const auto& r : read)
      if (r.kind != ReadWord::Kind::option) return r.kind == ReadWord::Kind::unknown || r.word->text == w;
    return false;
  };
  if (sub == "rebase" || sub == "grep" || sub == "difftool" || sub == "mergetool") return runs();
  if (sub == "bisect") return verb_is("run");
  if (sub == "submodule") return runs() || verb_is("foreach");
  if (sub == "fetch" || sub == "clone" || sub == "pull" || sub == "ls-remote" || sub == "archive" ||
      sub == "push" || sub == "send-pack" || sub == "fetch-pack")
    return runs();
  return false;
}

// A script file that is really a stream: standard input or a descriptor.
bool reads_descriptor(std::string_view path) {
  return starts_with(path, "/dev/") || starts_with(path, "/proc/");
}

NestedCommands hidden_code() {
  NestedCommands r;
  r.hidden = true;
  return r;
}

NestedCommands runs_script(std::string script) {
  NestedCommands r;
  Nested n;
  n.kind = Nested::run_script;
  n.script = std::move(script);
  r.commands.push_back(std::move(n));
  return r;
}

NestedCommands runs_command(const std::vector<ShellWord>& words, size_t from) {
  NestedCommands r;
  Nested n;
  n.words.assign(words.begin() + static_cast<long>(from), words.end());
  r.commands.push_back(std::move(n));
  return r;
}

// The words from `from` on joined into one script; nothing when one is
// only known at run time.
std::optional<std::string> joined_script(const std::vector<ShellWord>& words, size_t from) {
  std::string script;
  for (size_t i = from; i < words.size(); ++i) {
    if (!words[i].known) return std::nullopt;
    if (i > from) script += ' ';
    script += words[i].text;
  }
  return script;
}

// How a command reads one word among its options.
struct OptionWord {
  enum Kind {
    option,   // an option: the options go on after it and its values
    last,     // the options end after it ("--")
    operand,  // not an option: the options end before it
    hidden,   // runs code the line does not show
  } kind = option;
  size_t values = 0;  // the words after an option that it takes as values
};

// Reads a command's options from words[1] on, each word through `read`
// (with its index and text); a word only known at run time reads as hidden.
// The index of the first word after the options (past the end when a value
// is missing), or nothing when a word read as hidden.
template <typename Read>
std::optional<size_t> read_options(const std::vector<ShellWord>& words, Read&& read) {
  size_t i = 1;
  for (; i < words.size(); ++i) {
    if (!words[i].known) return std::nullopt;
    OptionWord w = read(i, words[i].text);
    if (w.kind == OptionWord::hidden) return std::nullopt;
    if (w.kind == OptionWord::last) return i + 1;
    if (w.kind == OptionWord::operand) return i;
    i += w.values;
  }
  return i;
}

// sh, bash, dash ...: a "-c" script, else a script file or standard input.
NestedCommands posix_shell(const std::vector<ShellWord>& words) {
  bool cmode = false, stdin_mode = false;
  auto read = [&](size_t, const std::string& t) -> OptionWord {
    if (t == "--") return {OptionWord::last};
    if (t == "-") {
      stdin_mode = true;
      return {OptionWord::last};
    }
    if (starts_with(t, "--")) return {OptionWord::option, t == "--rcfile" || t == "--init-file" ? 1u : 0u};
    if (t.size() > 1 && (t[0] == '-' || t[0] == '+')) {
      OptionWord w;
      for (size_t k = 1; k < t.size(); ++k) {
        if (t[k] == 'c') cmode = true;
        if (t[k] == 's' || t[k] == 'i') stdin_mode = true;
        if (t[k] == 'o' || t[k] == 'O') ++w.values;
      }
      return w;
    }
    return {OptionWord::operand};
  };
  std::optional<size_t> at = read_options(words, read);
  if (!at) return hidden_code();
  size_t i = *at;
  if (cmode) {
    if (i >= words.size()) return {};  // "-c" without a script: sh refuses
    if (!words[i].known) return hidden_code();
    return runs_script(words[i].text);
  }
  // The script comes from standard input, or from a descriptor.
  if (stdin_mode || i >= words.size() || !words[i].known || reads_descriptor(words[i].text))
    return hidden_code();
  return {};
}

// source FILE, . FILE
NestedCommands source_file(const std::vector<ShellWord>& words) {
  if (words.size() < 2 || !words[1].known || reads_descriptor(words[1].text)) return hidden_code();
  return {};
}

NestedCommands eval_words(const std::vector<ShellWord>& words) {
  auto script = joined_script(words, 1);
  if (!script) return hidden_code();
  if (script->empty()) return {};
  return runs_script(std::move(*script));
}

// trap [-lpP] [--] ACTION SIGNAL...
NestedCommands trap_action(const std::vector<ShellWord>& words) {
  size_t i = 1;
  while (i < words.size() && words[i].known &&
         (words[i].text == "-p" || words[i].text == "-l" || words[i].text == "-P"))
    ++i;
  if (i < words.size() && words[i].known && words[i].text == "--") ++i;
  if (i >= words.size()) return {};
  if (!words[i].known) return hidden_code();
  if (words[i].text == "-") return {};
  return runs_script(words[i].text);
}

// find ... -exec CMD ... ; (and -execdir, -ok, -okdir)
NestedCommands find_actions(const std::vector<ShellWord>& words) {
  NestedCommands r;
  for (size_t i = 1; i < words.size(); ++i) {
    const auto& t = words[i].text;
    if (!words[i].known || !(t == "-exec" || t == "-execdir" || t == "-ok" || t == "-okdir")) continue;
    Nested n;
    size_t j = i + 1;
    for (; j < words.size(); ++j) {
      if (words[j].known && (words[j].text == ";" || words[j].text == "+")) break;
      ShellWord w = words[j];
      if (w.text.find("{}") != std::string::npos) w.known = false;
      n.words.push_back(std::move(w));
    }
    if (j >= words.size()) return hidden_code();  // no terminator known: find's reading is not ours
    if (!n.words.empty()) r.commands.push_back(std::move(n));
    i = j;
  }
  return r;
}

NestedCommands git_command(const std::vector<ShellWord>& words) {
  static constexpr std::array<std::string_view, 13> harmless = {
      "--no-pager",          "-P",                   "--no-optional-locks",
      "--literal-pathspecs", "--glob-pathspecs",     "--noglob-pathspecs",
      "--icase-pathspecs",   "--no-replace-objects", "--paginate",
      "-p",                  "--no-lazy-fetch",      "--no-advice",
      "--version"};
  auto read = [&](size_t, const std::string& t) -> OptionWord {
    if (t.empty() || t[0] != '-') return {OptionWord::operand};
    // -c, --config-env, -C, --git-dir, --exec-path ... run other code
    if (!contains(harmless, t)) return {OptionWord::hidden};
    return {};
  };
  if (!read_options(words, read) || git_subcommand_runs_code(words)) return hidden_code();
  return {};
}

// printf -v NAME assigns a variable.
NestedCommands printf_command(const std::vector<ShellWord>& words) {
  NestedCommands r;
  auto read = [&](size_t i, const std::string& t) -> OptionWord {
    if (t == "--" || t.empty() || t[0] != '-') return {OptionWord::operand};
    if (starts_with(t, "-v")) {
      r.statement = true;
      std::string name = t.size() > 2 ? t.substr(2) : (i + 1 < words.size() ? words[i + 1].text : "");
      if (runs_code_variable(name) || !is_name(name)) r.hidden = true;
      return {OptionWord::operand};
    }
    return {};
  };
  read_options(words, read);  // a word only known at run time ends the options too
  return r;
}

// flock [options] file (-c script | command ...)
NestedCommands flock_command(const std::vector<ShellWord>& words) {
  bool file_seen = false, script = false;
  auto read = [&](size_t, const std::string& t) -> OptionWord {
    if (t == "-c" || t == "--command") {
      script = true;
      return {OptionWord::last};
    }
    if (t == "-w" || t == "-E" || t == "--timeout" || t == "--conflict-exit-code") return {OptionWord::option, 1};
    if (t.size() > 1 && t[0] == '-') {
      if (t.find('c') != std::string::npos && !starts_with(t, "--")) return {OptionWord::hidden};
      return {};
    }
    if (!file_seen) {
      file_seen = true;
      return {};
    }
    return {OptionWord::operand};
  };
  std::optional<size_t> at = read_options(words, read);
  if (!at) return hidden_code();
  size_t i = *at;
  if (script) {
    if (i >= words.size() || !words[i].known) return hidden_code();
    return runs_script(words[i].text);
  }
  if (i < words.size()) return runs_command(words, i);
  return {};
}

// watch [options] command: a script for sh -c, or with -x the command itself.
NestedCommands watch_command(const std::vector<ShellWord>& words) {
  bool exec = false;
  auto read = [&](size_t, const std::string& t) -> OptionWord {
    if (t == "--") return {OptionWord::last};
    if (t == "-n" || t == "--interval") return {OptionWord::option, 1};
    if (t == "-x" || t == "--exec") {
      exec = true;
      return {};
    }
    if (t.size() > 1 && t[0] == '-') {
      bool cluster = !starts_with(t, "--");
      if (cluster && t.find('x') != std::string::npos) exec = true;
      return {OptionWord::option, cluster && t.back() == 'n' ? 1u : 0u};
    }
    return {OptionWord::operand};
  };
  std::optional<size_t> at = read_options(words, read);
  if (!at) return hidden_code();
  size_t i = *at;
  if (i >= words.size()) return {};
  if (exec) return runs_command(words, i);
  auto script = joined_script(words, i);
  if (!script) return hidden_code();
  return runs_script(std::move(*script));
}

// sed: an "e command" runs the command; "e" alone and s///e run text only
// known at run time.
NestedCommands sed_commands(const std::vector<ShellWord>& words) {
  ScriptWords sw = sed_script_words(words);
  NestedCommands r;
  for (const auto& script : sw.scripts) {
    if (!words[script.at].known) return hidden_code();
    ScriptEffects e = sed_script_effects(script.text);
    if (e.unknown_command) return hidden_code();
    for (auto& c : e.commands) {
      Nested n;
      n.kind = Nested::run_script;
      n.script = std::move(c);
      r.commands.push_back(std::move(n));
    }
  }
  return r;
}

// rg --pre COMMAND runs COMMAND with each file searched.
NestedCommands rg_commands(const std::vector<ShellWord>& words) {
  NestedCommands r;
  for (const auto& o : kiv::walk_words(*kiv::grammar_of("rg"), words, 1)) {
    if (o.kind != ReadWord::Kind::option || o.role != OptionRole::runs || !o.value) continue;
    if (!o.value->known) return hidden_code();
    if (o.value->text.empty()) continue;
    Nested n;
    n.words = {*o.value, ShellWord{"<file>", false, false}};
    r.commands.push_back(std::move(n));
  }
  return r;
}

// tar's options that run a command: --to-command, --checkpoint-action=exec=,
// --use-compress-program (-I), --info-script (-F), --new-volume-script,
// --rsh-command; abbreviations of them count.
NestedCommands tar_commands(const std::vector<ShellWord>& words) {
  NestedCommands r;
  auto run = [&](const ShellWord& w, std::string_view text) {
    if (!w.known) {
      r.hidden = true;
      return;
    }
    if (text.empty()) return;
    Nested n;
    n.kind = Nested::run_script;
    n.script = std::string(text);
    r.commands.push_back(std::move(n));
  };
  static constexpr std::array<std::string_view, 6> runs = {
      "--to-command", "--use-compress-program", "--info-script", "--new-volume-script",
      "--rsh-command", "--checkpoint-action"};
  // Letters of the old form ("tar cIf PROG a.tar") that take the next word.
  constexpr std::string_view value_letters = "fbCIFgKLNTVXH";
  for (size_t i = 1; i < words.size(); ++i) {
    const ShellWord& w = words[i];
    if (!w.known) continue;
    const std::string& t = w.text;
    if (t == "--") break;
    if (starts_with(t, "--") && t.size() > 3) {
      std::string_view name = std::string_view(t).substr(0, t.find('='));
      std::string_view full;
      for (auto n : runs)
        if (starts_with(n, name)) full = n;
      if (full.empty()) continue;
      std::string value;
      const ShellWord* from = &w;
      if (t.find('=') != std::string::npos) {
        value = t.substr(t.find('=') + 1);
      } else if (i + 1 < words.size()) {
        from = &words[++i];
        value = from->text;
      }
      if (full == "--checkpoint-action") {
        if (!starts_with(value, "exec=")) continue;
        value = value.substr(5);
      }
      run(*from, value);
      continue;
    }
    bool old_form = i == 1 && !t.empty() && t[0] != '-';
    if (!old_form && (t.size() < 2 || t[0] != '-')) continue;
    size_t next = i + 1;
    for (size_t k = old_form ? 0 : 1; k < t.size(); ++k) {
      char c = t[k];
      if (value_letters.find(c) == std::string_view::npos) continue;
      if (!old_form && k + 1 < t.size()) {
        if (c == 'I' || c == 'F') run(w, std::string_view(t).substr(k + 1));
        break;
      }
      if (next < words.size()) {
        if (c == 'I' || c == 'F') run(words[next], words[next].text);
        ++next;
      }
      if (!old_form) break;
    }
    i = next - 1;
  }
  if (r.hidden) r.commands.clear();
  return r;
}

NestedCommands wrapped_command(const WrapperSpec& spec, const std::vector<ShellWord>& words) {
  size_t at = 0;
  auto n = read_wrapper(spec, words, at);
  if (!n) return hidden_code();
  NestedCommands r;
  if (!n->words.empty()) r.commands.push_back(std::move(*n));
  return r;
}

// What the segment runs by its own grammar.
NestedCommands commands_run(const CommandSegment& seg) {
  const auto& words = seg.words;
  if (words.empty() || !words[0].known) return {};
  std::string_view program = base_name(words[0].text);
  if (contains(kOtherShells, program) || contains(kOpaqueRunners, program) ||
      contains(kHidingBuiltins, program))
    return hidden_code();
  if (contains(kStateBuiltins, program)) {
    NestedCommands r;
    r.statement = true;
    return r;
  }
  if (is_posix_shell(program)) return posix_shell(words);
  if (program == "source" || program == ".") return source_file(words);
  if (program == "eval") return eval_words(words);
  if (program == "trap") return trap_action(words);
  if (program == "find") return find_actions(words);
  if (program == "git") return git_command(words);
  if (program == "printf") return printf_command(words);
  if (program == "flock") return flock_command(words);
  if (program == "watch") return watch_command(words);
  if (program == "sed") return sed_commands(words);
  if (program == "rg") return rg_commands(words);
  if (program == "tar") return tar_commands(words);
  if (const WrapperSpec* spec = find_wrapper(program)) return wrapped_command(*spec, words);
  return {};
}

}  // namespace

NestedCommands nested_commands(const CommandSegment& seg) {
  NestedCommands r = commands_run(seg);
  // Another spelling of an act is judged as that act.
  for (auto& act : spelled_acts(seg.words)) {
    if (act.runner && act.kind != SpelledAct::Kind::hidden) continue;  // read in place of the runner's words
    switch (act.kind) {
      case SpelledAct::Kind::hidden: r.hidden = true; break;
      case SpelledAct::Kind::script: {
        Nested n;
        n.kind = Nested::run_script;
        n.script = std::move(act.script);
        r.commands.push_back(std::move(n));
        break;
      }
      case SpelledAct::Kind::command: {
        Nested n;
        n.words = std::move(act.words);
        r.commands.push_back(std::move(n));
        break;
      }
    }
  }
  return r;
}

bool is_wrapper(std::string_view program) { return find_wrapper(program) != nullptr; }

std::optional<size_t> wrapped_command_at(const std::vector<ShellWord>& words) {
  if (words.empty() || !words[0].known) return std::nullopt;
  const WrapperSpec* spec = find_wrapper(base_name(words[0].text));
  if (!spec) return std::nullopt;
  size_t at = 0;
  if (!read_wrapper(*spec, words, at)) return std::nullopt;
  return at;
}

bool is_posix_shell(std::string_view program) { return contains(kPosixShells, program); }

bool is_shell_builtin(std::string_view name) {
  // Builtins of dash and bash alike: no PATH lookup starts them.
  static constexpr std::array<std::string_view, 16> builtins = {
      "cd",   "echo", "printf", "pwd", "type",   "test", "[",    "true",
      "false", ":",   "export", "set", "unset", "exit", "return", "wait"};
  return contains(builtins, name);
}

const std::vector<std::string_view>& known_program_names() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> v;
    for (auto n : kPosixShells) v.push_back(n);
    for (auto n : kOtherShells) v.push_back(n);
    for (auto n : kOpaqueRunners) v.push_back(n);
    for (const auto& s : wrapper_specs()) v.push_back(s.name);
    for (auto n : {"find", "git", "flock", "watch", "eval", "trap", "printf"}) v.push_back(n);
    return v;
  }();
  return names;
}

}  // namespace kiv::sh
