/*
 * Finds other spellings of a command so that deny and ask rules still match it. A table of
 * grammars for git, npm, pnpm, yarn, cargo and docker is built once into ProgramGrammar objects.
 * after_global_options uses them to walk past a program's global options. resolve_subcommand then
 * turns an alias, an npm abbreviation or a camel-case name into the subcommand the program runs.
 * canonical_words and resolved_subcommand rest on these two steps, and the rule functions at the
 * end apply the same reading to rule texts.
 */
#include "trust/spellings.h"

#include <algorithm>
#include <memory>
#include <string_view>
#include <utility>

#include "base/text.h"
#include "trust/program_grammar.h"

namespace kiv {

namespace {

// What is known of how a program reads the words before its subcommand.
struct Grammar {
  std::string_view program;
  // Global options taking the next word as their value (unless written
  // "--name=value"); every other option is a flag.
  std::vector<std::string_view> values;
  // Other names of subcommands.
  std::vector<std::pair<std::string_view, std::string_view>> aliases;
  // The subcommands, when the program also takes a unique abbreviation of
  // one or of an alias (npm).
  std::vector<std::string_view> commands;
};

// Built once on first use. built_grammar indexes its own vector by an entry's offset in this one,
// so both keep the same order and every Grammar passed around must point into this vector.
const std::vector<Grammar>& grammars() {
  static const std::vector<Grammar> g = {
      {"git",
       {"-C", "-c", "--git-dir", "--work-tree", "--namespace", "--config-env", "--super-prefix", "--list-cmds",
        "--attr-source"},
       {},
       {}},
      // npm reads an option it does not know as a flag.
      {"npm",
       {"-C",          "--prefix",       "-w",          "--workspace", "--registry",  "--userconfig", "--globalconfig",
        "--cache",     "--loglevel",     "--tag",       "--otp",       "--access",    "--script-shell", "--node-options",
        "-c",          "--call",         "--omit",      "--include",   "--scope",     "--auth-type",  "--before",
        "--cafile",    "--cert",         "--key",       "--ca",        "--proxy",     "--https-proxy", "--noproxy",
        "-L",          "--location",     "--editor",    "--shell",     "--viewer",    "--init-module", "--git",
        "--depth",     "--fetch-retries", "--fetch-timeout", "--umask", "--user-agent", "--package",   "--preid",
        "-m",          "--message",      "--os",        "--cpu",       "--libc",      "--install-strategy",
        "--pack-destination", "--replace-registry-host", "--tag-version-prefix", "--lockfile-version"},
       {{"un", "uninstall"},       {"unlink", "uninstall"},    {"remove", "uninstall"},   {"rm", "uninstall"},
        {"r", "uninstall"},        {"rb", "rebuild"},          {"list", "ls"},            {"ln", "link"},
        {"create", "init"},        {"innit", "init"},          {"i", "install"},          {"in", "install"},
        {"ins", "install"},        {"inst", "install"},        {"insta", "install"},      {"instal", "install"},
        {"isnt", "install"},       {"isnta", "install"},       {"isntal", "install"},     {"isntall", "install"},
        {"add", "install"},        {"it", "install-test"},     {"cit", "install-ci-test"},
        {"clean-install-test", "install-ci-test"},             {"sit", "install-ci-test"},
        {"clean-install", "ci"},   {"ic", "ci"},               {"install-clean", "ci"},   {"isntall-clean", "ci"},
        {"up", "update"},          {"upgrade", "update"},      {"udpate", "update"},      {"c", "config"},
        {"s", "search"},           {"se", "search"},           {"find", "search"},        {"t", "test"},
        {"tst", "test"},           {"ddp", "dedupe"},          {"v", "view"},             {"info", "view"},
        {"show", "view"},          {"run", "run-script"},      {"rum", "run-script"},     {"urn", "run-script"},
        {"x", "exec"},             {"why", "explain"},         {"la", "ll"},              {"verison", "version"},
        {"hlep", "help"},          {"dist-tags", "dist-tag"},  {"ogr", "org"},            {"add-user", "adduser"},
        {"author", "owner"},       {"home", "docs"},           {"issues", "bugs"}},
       {"access",   "adduser",  "audit",   "bugs",     "cache",    "ci",          "completion", "config",
        "dedupe",   "deprecate", "diff",   "dist-tag", "docs",     "doctor",      "edit",       "exec",
        "explain",  "explore",  "find-dupes", "fund",  "get",      "help",        "help-search", "hook",
        "init",     "install",  "install-ci-test", "install-test", "link", "ll",  "login",      "logout",
        "ls",       "org",      "outdated", "owner",   "pack",     "ping",        "pkg",        "prefix",
        "profile",  "prune",    "publish", "query",    "rebuild",  "repo",        "restart",    "root",
        "run-script", "sbom",   "search",  "set",      "shrinkwrap", "star",      "stars",      "start",
        "stop",     "team",     "test",    "token",    "undeprecate", "uninstall", "unpublish", "unstar",
        "update",   "version",  "view",    "whoami"}},
      {"pnpm",
       {"-C", "--dir", "-F", "--filter", "--reporter", "--loglevel", "--workspace-concurrency", "--store-dir"},
       {{"i", "install"}, {"un", "remove"}, {"uninstall", "remove"}, {"rm", "remove"}, {"up", "update"},
        {"upgrade", "update"}, {"t", "test"}, {"tst", "test"}, {"rb", "rebuild"}},
       {}},
      {"yarn",
       {"--cwd", "--cache-folder", "--modules-folder", "--global-folder", "--mutex", "--network-timeout",
        "--registry"},
       {},
       {}},
      {"cargo",
       {"--color", "--config", "-Z", "-C", "--explain"},
       {{"b", "build"}, {"c", "check"}, {"d", "doc"}, {"t", "test"}, {"r", "run"}, {"rm", "remove"}},
       {}},
      {"docker",
       {"-H", "--host", "-c", "--context", "--config", "-l", "--log-level", "--tlscacert", "--tlscert", "--tlskey"},
       {},
       {}},
  };
  return g;
}

// Linear scan, first match; nullptr for any program not in the table, which callers take as no
// subcommand grammar, leaving the words as written.
const Grammar* subcommand_grammar(std::string_view program) {
  for (const auto& g : grammars())
    if (g.program == program) return &g;
  return nullptr;
}

bool is_option(const std::string& w) { return w.size() > 1 && w[0] == '-'; }

// The subcommand `word` names, as the program resolves it: an alias, and
// for npm a camel-case name in its dashed form and a unique abbreviation
// of a subcommand or an alias.
std::string resolve_subcommand(const Grammar& g, std::string word) {
  auto alias = [&](std::string_view w) -> std::optional<std::string_view> {
    for (const auto& [from, to] : g.aliases)
      if (from == w) return to;
    return std::nullopt;
  };
  // Programs without a command list take only an exact alias, with no case change or abbreviation:
  // cargo's "b" becomes "build", but "bu" stays "bu".
  if (g.commands.empty()) {
    if (auto a = alias(word)) return std::string(*a);
    return word;
  }
  // npm reads camel case as dashes: each ASCII capital becomes a dash and its lower-case letter,
  // so "runScript" becomes "run-script".
  std::string dashed;
  for (char c : word) {
    if (c >= 'A' && c <= 'Z') {
      dashed += '-';
      dashed += static_cast<char>(c - 'A' + 'a');
    } else {
      dashed += c;
    }
  }
  if (std::find(g.commands.begin(), g.commands.end(), dashed) != g.commands.end()) return dashed;
  if (auto a = alias(dashed)) return std::string(*a);
  std::optional<std::string_view> found;
  // Names that do not start with the word are skipped, and so is every name when the word is
  // empty. A second, different name that does start with it makes the word ambiguous, and it stays
  // unresolved: "st" starts "star", "stars", "start" and "stop", so it stays "st".
  auto consider = [&](std::string_view name) {
    if (!name.starts_with(dashed) || dashed.empty()) return true;
    if (found && *found != name) return false;  // ambiguous
    found = name;
    return true;
  };
  for (auto c : g.commands)
    if (!consider(c)) return dashed;
  for (const auto& a : g.aliases)
    if (!consider(a.first)) return dashed;
  if (!found) return dashed;
  std::string_view r = *found;
  // An abbreviation may name an alias, which is then followed for at most four steps: "udp" starts
  // only the alias "udpate", which becomes "update".
  for (int guard = 0; guard < 4; ++guard)
    if (auto a = alias(r)) r = *a;
  return std::string(r);
}

// docker's management commands in the short form ("container rm" is
// "rm", "image ls" is "images").
std::optional<std::string_view> docker_short_form(std::string_view group, std::string_view sub) {
  // Only the container and image groups fold. Any other group or subcommand gives nothing, and
  // canonical_words then keeps both words as written.
  if (group == "container") {
    if (sub == "ls" || sub == "list" || sub == "ps") return "ps";
    if (sub == "remove") return "rm";
    for (std::string_view s : {"attach", "commit", "cp", "create", "diff", "exec", "export", "inspect", "kill",
                               "logs", "pause", "port", "rename", "restart", "rm", "run", "start", "stats", "stop",
                               "top", "unpause", "update", "wait"})
      if (sub == s) return s;
  }
  if (group == "image") {
    if (sub == "ls" || sub == "list") return "images";
    if (sub == "rm" || sub == "remove") return "rmi";
    for (std::string_view s : {"build", "history", "import", "inspect", "load", "pull", "push", "save", "tag"})
      if (sub == s) return s;
  }
  return std::nullopt;
}

}  // namespace

namespace {

// A program's options before its subcommand as a grammar: its options
// taking a value, every other option a flag, the first operand ending
// them. npm takes a unique abbreviation of an option, the others only full
// names. The runner grammar is npm's with the options of "npm exec" (-c
// runs its value as a script).
struct BuiltGrammar {
  std::string shorts, longs;
  ProgramGrammar grammar;
  ProgramGrammar runner;
};

// The grammars are built together on the first call, one per row of grammars() and in its order. A
// long value option "--prefix" adds "prefix" to the space-separated long names, and a
// two-character "-C" adds the letter 'C'; git's row gives the letters "Cc".
const BuiltGrammar& built_grammar(const Grammar& g) {
  static const std::vector<std::unique_ptr<BuiltGrammar>> built = [] {
    std::vector<std::unique_ptr<BuiltGrammar>> out;
    for (const auto& gr : grammars()) {
      auto b = std::make_unique<BuiltGrammar>();
      for (auto v : gr.values) {
        if (v.starts_with("--")) b->longs += (b->longs.empty() ? "" : " ") + std::string(v.substr(2));
        else if (v.size() == 2) b->shorts += v[1];
      }
      OptionRow values{b->shorts, b->longs, OptionRole::value};
      // A flag whose name begins the name of an option taking a value is
      // no abbreviation of it ("--global", "--globalconfig").
      OptionRow flags{"", gr.program == "npm" ? "global" : "", OptionRole::flag};
      // The second field is true only for npm, which takes abbreviated option names as the struct
      // comment says.
      b->grammar = ProgramGrammar{{flags, values}, gr.program == "npm", false};
      b->runner = ProgramGrammar{
          {flags, {"c", "call", OptionRole::runs}, {"p", "package", OptionRole::value}, values}, gr.program == "npm",
          false};
      b->grammar.ambiguous_is_flag = b->runner.ambiguous_is_flag = true;
      out.push_back(std::move(b));
    }
    return out;
  }();
  return *built[static_cast<size_t>(&g - grammars().data())];
}

const ProgramGrammar& options_of(const Grammar& g) {
  if (g.program == "git") return *grammar_of("git");
  return built_grammar(g).grammar;
}

// The index of the first word after the global options of the program at
// words[0] read by `g`.
size_t after_global_options(const Grammar& g, const std::vector<sh::ShellWord>& words) {
  // cargo's toolchain word ("+nightly") stands before its options, so for "cargo +nightly -C dir
  // build" the walk starts at word 2.
  size_t i = 1;
  if (g.program == "cargo" && i < words.size() && words[i].known && words[i].text.starts_with("+")) ++i;
  return first_operand_at(walk_words(options_of(g), words, i), words.size());
}

}  // namespace

// Nothing when the program word is missing or only known at run time, when the program has no
// grammar here, or when the subcommand word is missing or unknown. "npm --silent pub x" gives (2,
// "publish").
std::optional<std::pair<size_t, std::string>> resolved_subcommand(const std::vector<sh::ShellWord>& words) {
  if (words.empty() || !words[0].known) return std::nullopt;
  const Grammar* g = subcommand_grammar(strip_dir(words[0].text));
  if (!g) return std::nullopt;
  size_t i = after_global_options(*g, words);
  if (i >= words.size() || !words[i].known) return std::nullopt;
  return std::make_pair(i, resolve_subcommand(*g, words[i].text));
}

// Stops at the first word only known at run time. For a program without a grammar, every known
// word after the program is copied as is. "/usr/bin/docker container rm -f x" reads "docker rm -f
// x".
std::vector<std::string> canonical_words(const std::vector<sh::ShellWord>& words) {
  std::vector<std::string> out;
  if (words.empty() || !words[0].known) return out;
  out.emplace_back(strip_dir(words[0].text));
  size_t i = 1;
  if (const Grammar* g = subcommand_grammar(out[0])) {
    i = after_global_options(*g, words);
    if (i < words.size() && words[i].known) {
      std::string sub = resolve_subcommand(*g, words[i].text);
      ++i;
      if (g->program == "docker" && i < words.size() && words[i].known)
        if (auto s = docker_short_form(sub, words[i].text)) {
          sub = std::string(*s);
          ++i;
        }
      out.push_back(std::move(sub));
    }
  }
  for (; i < words.size() && words[i].known; ++i) out.push_back(words[i].text);
  return out;
}

namespace {

using sh::ShellWord;
using Act = SpelledAct;

// The runner flag is set when the act begins past word 0. git's and find's acts use index 0 and so
// stand as commands of their own. Every act npm_acts makes carries an index of 1 or more, and
// script_act always marks its act a runner.
Act command_act(std::vector<ShellWord> words, size_t at = 0) {
  return {Act::Kind::command, std::move(words), {}, at > 0, at};
}
Act script_act(std::string script, size_t at) { return {Act::Kind::script, {}, std::move(script), true, at}; }
Act hidden_act(size_t at = 0) { return {Act::Kind::hidden, {}, {}, at > 0, at}; }

// The words from `from` on, after `head`.
std::vector<ShellWord> with_head(std::initializer_list<std::string_view> head, const std::vector<ShellWord>& words,
                                 size_t from) {
  std::vector<ShellWord> out;
  for (auto h : head) out.push_back({std::string(h), true, true});
  for (size_t i = from; i < words.size(); ++i) out.push_back(words[i]);
  return out;
}

// git: its programs by path, and the plumbing that pushes.
void git_acts(std::string_view program, const std::vector<ShellWord>& words, std::vector<Act>& out) {
  // A git program named by its path: the base name "git-push" reads "git push" with the same
  // arguments. The length check keeps a bare "git-" out.
  if (program.starts_with("git-") && program.size() > 4) {
    out.push_back(command_act(with_head({"git", program.substr(4)}, words, 1)));
    return;
  }
  if (program != "git") return;
  size_t sub = git_subcommand_index(words);
  if (sub >= words.size() || !words[sub].known) return;
  const std::string& name = words[sub].text;
  if (name == "send-pack" || name == "http-push") out.push_back(command_act(with_head({"git", "push"}, words, sub + 1)));
  if (name == "subtree") {
    // Only a "push" among subtree's words makes it a push. A word only known at run time that
    // comes before any "push" might be one, so the act is hidden. With no "push" nothing is added.
    for (size_t i = sub + 1; i < words.size(); ++i) {
      if (!words[i].known) {
        out.push_back(hidden_act());
        return;
      }
      if (words[i].text == "push") {
        out.push_back(command_act(with_head({"git", "push"}, words, i + 1)));
        return;
      }
    }
  }
}

// The command an npm runner runs: the value of -c/--call as a script; else
// the words from the first operand on ("--" ends the runner's options).
void runner_act(const Grammar& g, const std::vector<ShellWord>& words, size_t from, std::vector<Act>& out) {
  // Reads the runner's options from `from` on. An unknown word hides the act, and the first
  // operand starts the command, which runs to the last word. Other options are passed over, and
  // -c/--call gives a script; a missing, unknown or empty -c value hides the act. A walk with
  // neither an operand nor -c adds nothing. "npx -p pkg cowsay hi" gives the command "cowsay hi"
  // at word 3.
  for (const auto& r : walk_words(built_grammar(g).runner, words, from)) {
    if (r.kind == ReadWord::Kind::unknown) return out.push_back(hidden_act(r.at));
    if (r.kind == ReadWord::Kind::operand)
      return out.push_back(command_act(std::vector<ShellWord>(words.begin() + static_cast<long>(r.at), words.end()), r.at));
    if (r.role != OptionRole::runs) continue;
    if (!r.value || !r.value->known || r.value->text.empty()) return out.push_back(hidden_act(r.at));
    return out.push_back(script_act(r.value->text, r.at));
  }
}

void npm_acts(std::string_view program, const std::vector<ShellWord>& words, std::vector<Act>& out) {
  const Grammar* npm = subcommand_grammar("npm");
  if (program == "npx") {
    runner_act(*npm, words, 1, out);
    return;
  }
  if (program != "npm") return;
  auto sub = resolved_subcommand(words);
  if (!sub) return;
  auto [at, name] = *sub;
  if (name == "exec") return runner_act(*npm, words, at + 1, out);
  if (name == "explore") {
    // "npm explore PKG -- CMD ...": CMD in a shell; without it a shell
    // reading the terminal.
    for (size_t i = at + 1; i < words.size(); ++i)
      if (words[i].known && words[i].text == "--") {
        // "npm explore lodash -- ls -la" gives the script "ls -la" at word 4, its words joined
        // with single spaces. An unknown word after "--" hides the act at that word. Nothing after
        // "--", or no "--" at all, hides it too.
        std::string script;
        for (size_t k = i + 1; k < words.size(); ++k) {
          if (!words[k].known) return out.push_back(hidden_act(k));
          script += (script.empty() ? "" : " ") + words[k].text;
        }
        if (script.empty()) return out.push_back(hidden_act(i));
        return out.push_back(script_act(std::move(script), i + 1));
      }
    return out.push_back(hidden_act(at));
  }
  // A copy, so the change below stays off the shared npm grammar.
  ProgramGrammar after = options_of(*npm);
  after.options_after_operands = true;  // npm reads options among a subcommand's operands too
  std::vector<ReadWord> read = walk_words(after, words, at + 1);
  // What "npm run NAME" runs later.
  if (name == "set-script") {
    // In "npm set-script NAME SCRIPT" the second operand is the script, and its index is its place
    // in `words`. Fewer than two operands add nothing.
    std::vector<const ShellWord*> ops = operand_words(read);
    if (ops.size() >= 2) {
      size_t k = static_cast<size_t>(ops[1] - words.data());
      if (!ops[1]->known) return out.push_back(hidden_act(k));
      out.push_back(script_act(ops[1]->text, k));
    }
    return;
  }
  if (name == "pkg") {
    std::vector<const ShellWord*> ops = operand_words(read);
    if (ops.empty() || !ops[0]->known || ops[0]->text != "set") return;
    for (size_t n = 1; n < ops.size(); ++n) {
      const ShellWord& w = *ops[n];
      size_t i = static_cast<size_t>(&w - words.data());
      if (!w.known) return out.push_back(hidden_act(i));
      std::string_view t = w.text;
      std::string_view key = t.substr(0, t.find('='));
      if (!key.starts_with("scripts")) continue;
      // "scripts.NAME=VALUE"; any other form (JSON, a bracket) is not read here.
      if (!key.starts_with("scripts.") || t.find('=') == std::string_view::npos ||
          key.find_first_of("[]") != std::string_view::npos)
        return out.push_back(hidden_act(i));
      // The script is the text after the first '=': "scripts.build=make" gives "make". A key such
      // as "scriptsx.y" starts with "scripts" but not "scripts.", so the act is hidden.
      out.push_back(script_act(std::string(t.substr(t.find('=') + 1)), i));
    }
  }
}

// find's -delete removes what it finds.
void find_acts(std::string_view program, const std::vector<ShellWord>& words, std::vector<Act>& out) {
  if (program != "find") return;
  for (size_t i = 1; i < words.size(); ++i)
    if (words[i].known && words[i].text == "-delete") {
      out.push_back(command_act({{"rm", true, true}, {"<found>", false, false}}));
      return;
    }
}

}  // namespace

// Each helper checks the base name itself, and the names they accept do not overlap, so at most
// one of them adds acts.
std::vector<SpelledAct> spelled_acts(const std::vector<sh::ShellWord>& words) {
  std::vector<SpelledAct> out;
  if (words.empty() || !words[0].known) return out;
  std::string_view program = strip_dir(words[0].text);
  git_acts(program, words, out);
  npm_acts(program, words, out);
  find_acts(program, words, out);
  return out;
}

// Only runner acts count, and a script gives its first segment as split_bash_command splits it.
// Each act gives up to two texts, which may be equal: the known leading words as written, and
// their canonical form. "npx npm i x" gives "npm i x" and "npm install x".
std::vector<std::string> runner_texts(const std::vector<sh::ShellWord>& words) {
  std::vector<std::string> out;
  for (const auto& act : spelled_acts(words)) {
    if (!act.runner) continue;
    std::vector<sh::ShellWord> run = act.words;
    if (act.kind == Act::Kind::script) {
      auto segs = sh::split_bash_command(act.script, 1);
      if (!segs || segs->empty()) continue;
      run = segs->front().words;
    }
    if (run.empty()) continue;
    std::string as_written, canonical;
    for (const auto& w : run) {
      if (!w.known) break;
      as_written += (as_written.empty() ? "" : " ") + w.text;
    }
    for (const auto& w : canonical_words(run)) canonical += (canonical.empty() ? "" : " ") + w;
    if (!as_written.empty()) out.push_back(std::move(as_written));
    if (!canonical.empty()) out.push_back(std::move(canonical));
  }
  return out;
}

// Only prefix and exact bash rules are rewritten. The rule's text is split on spaces into known
// words and read like a command, so "npm i" gives "npm install".
std::optional<std::string> canonical_rule_text(const Rule& r) {
  if (r.kind != ActionKind::bash || r.matcher.type == RuleMatcher::Type::Glob) return std::nullopt;
  std::vector<sh::ShellWord> words;
  for (auto& w : split_on(r.matcher.text, ' '))
    if (!w.empty()) words.push_back({std::move(w), true, true});
  std::vector<std::string> canonical = canonical_words(words);
  // A rule naming options and no subcommand ("git -c:*") stays as written.
  if (canonical.size() < 2) return std::nullopt;
  std::string text;
  for (const auto& w : canonical) text += (text.empty() ? "" : " ") + w;
  if (text == r.matcher.text) return std::nullopt;
  return text;
}

// Needs at least two rule words, at least three command words, the same program and an option
// right after the program.
bool rule_names_behind_options(const Rule& r, const std::vector<std::string>& canonical) {
  if (r.kind != ActionKind::bash || r.matcher.type == RuleMatcher::Type::Glob) return false;
  std::vector<std::string> named;
  for (auto& w : split_on(r.matcher.text, ' '))
    if (!w.empty()) named.push_back(std::move(w));
  if (named.size() < 2 || canonical.size() < 3 || canonical[0] != named[0] || !is_option(canonical[1]))
    return false;
  bool exact = r.matcher.type == RuleMatcher::Type::Exact;
  // Tries each start `j` at which the rule's remaining words still fit. A start is allowed while
  // one of the two words before it is an option, and the first start with neither ends the search.
  // For "tool deploy" against "tool --x v deploy": j=2 compares "v" and fails; j=3 passes, since
  // "--x" stands two words before, and matches "deploy".
  for (size_t j = 2; j + named.size() - 1 <= canonical.size(); ++j) {
    // canonical[1 .. j-1] stand before: options, and words that follow one.
    if (!is_option(canonical[j - 1]) && !is_option(canonical[j - 2])) break;
    if (exact && j + named.size() - 1 != canonical.size()) continue;
    if (std::equal(named.begin() + 1, named.end(), canonical.begin() + static_cast<long>(j))) return true;
  }
  return false;
}

}  // namespace kiv
