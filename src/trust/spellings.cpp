#include "trust/spellings.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "base/text.h"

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

const Grammar* grammar_of(std::string_view program) {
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
  if (g.commands.empty()) {
    if (auto a = alias(word)) return std::string(*a);
    return word;
  }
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
  for (int guard = 0; guard < 4; ++guard)
    if (auto a = alias(r)) r = *a;
  return std::string(r);
}

// docker's management commands in the short form ("container rm" is
// "rm", "image ls" is "images").
std::optional<std::string_view> docker_short_form(std::string_view group, std::string_view sub) {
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

std::vector<std::string> canonical_words(const std::vector<sh::ShellWord>& words) {
  std::vector<std::string> out;
  if (words.empty() || !words[0].known) return out;
  out.emplace_back(strip_dir(words[0].text));
  size_t i = 1;
  if (const Grammar* g = grammar_of(out[0])) {
    if (g->program == "cargo" && i < words.size() && words[i].known && words[i].text.starts_with("+")) ++i;
    while (i < words.size() && words[i].known && is_option(words[i].text) && words[i].text != "--") {
      const std::string& t = words[i].text;
      bool takes = t.find('=') == std::string::npos &&
                   std::find(g->values.begin(), g->values.end(), t) != g->values.end();
      i += takes ? 2 : 1;
    }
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

bool rule_names_behind_options(const Rule& r, const std::vector<std::string>& canonical) {
  if (r.kind != ActionKind::bash || r.matcher.type == RuleMatcher::Type::Glob) return false;
  std::vector<std::string> named;
  for (auto& w : split_on(r.matcher.text, ' '))
    if (!w.empty()) named.push_back(std::move(w));
  if (named.size() < 2 || canonical.size() < 3 || canonical[0] != named[0] || !is_option(canonical[1]))
    return false;
  bool exact = r.matcher.type == RuleMatcher::Type::Exact;
  for (size_t j = 2; j + named.size() - 1 <= canonical.size(); ++j) {
    // canonical[1 .. j-1] stand before: options, and words that follow one.
    if (!is_option(canonical[j - 1]) && !is_option(canonical[j - 2])) break;
    if (exact && j + named.size() - 1 != canonical.size()) continue;
    if (std::equal(named.begin() + 1, named.end(), canonical.begin() + static_cast<long>(j))) return true;
  }
  return false;
}

}  // namespace kiv
