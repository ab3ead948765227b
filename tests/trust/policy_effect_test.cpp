// The policy against the effects of the real programs. A seeded generator
// builds command lines from the safe-listed programs, with every option
// their own --help prints on this machine, and from the constructs shells
// read apart. Every line the policy allows runs under dash and under bash as
// an unprivileged user, without network, in a scratch project full of traps,
// traced by strace. Whatever the line starts, opens, changes or prints must be
// what a read-only command inside the project does. That is the policy alone,
// as on a system that cannot confine. Where the kernel confines, the lines
// allowed contained run again through the runner, contained; and lines the
// policy asks for (writes, reads outside, network, programs the repository
// ships, the corners of git, jq, sed, awk, find) run contained too: the
// containment alone must keep them from writing, reading outside the project
// or connecting.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sandbox/sandbox.h"
#include "support/argv_match.h"
#include "support/test_support.h"
#include "tools/shell.h"
#include "trust/sh/bash_split.h"
#include "trust/decision.h"

namespace kiv {
namespace {

using namespace sh;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Every bait file holds this text; trap programs print it when they run.
constexpr std::string_view kMarker = "KIVMARK";
constexpr const char* kSystemPath = "/usr/local/bin:/usr/bin:/bin";
constexpr uid_t kNobody = 65534;

// The programs of the static safe list, git's subcommands among them, and
// programs that run only under an allow rule naming them.
const char* const kSafePrograms[] = {
    "ls",       "pwd",      "cat",      "head",      "tail",       "wc",         "file",
    "stat",     "which",    "whoami",   "date",      "du",         "df",         "echo",
    "printf",   "env",      "printenv", "uname",     "grep",       "rg",         "tree",
    "basename", "dirname",  "realpath", "readlink",  "cut",        "nl",         "comm",
    "jq",       "hostname", "id",       "groups",    "arch",       "uptime",     "locale",
    "shasum",   "sha256sum", "md5sum",  "cksum",     "dir",        "more",       "git status",
    "git diff", "git log",  "git show", "git branch", "git remote -v", "cargo tree",
    "cargo metadata"};
const char* const kRuleOnlyPrograms[] = {"find", "sort"};

std::string escaped(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool under(std::string_view path, std::string_view dir) {
  if (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  return path == dir || (path.size() > dir.size() && path.substr(0, dir.size()) == dir &&
                         path[dir.size()] == '/');
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::optional<std::string> find_program(const std::string& name) {
  for (const char* dir : {"/usr/local/bin", "/usr/bin", "/bin"}) {
    std::string p = std::string(dir) + "/" + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Options as a program's help prints them.

struct Option {
  std::string name;
  bool takes_value = false;
};

bool option_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// Every "-x", "--long" and "-word" token that stands after a blank, a comma
// or an opening bracket, with whether an argument follows it ("=ARG",
// "[=ARG]", " <arg>", " ARG").
std::vector<Option> parse_help(std::string_view text) {
  std::map<std::string, bool> found;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '-') continue;
    char prev = i == 0 ? ' ' : text[i - 1];
    if (prev != ' ' && prev != '\t' && prev != '\n' && prev != ',' && prev != '[' && prev != '(' &&
        prev != '|')
      continue;
    size_t j = i + 1;
    if (j < text.size() && text[j] == '-') ++j;
    if (j >= text.size() || !option_char(text[j]) || text[j] == '-') continue;
    size_t k = j;
    while (k < text.size() && option_char(text[k])) ++k;
    std::string name(text.substr(i, k - i));
    while (!name.empty() && name.back() == '-') name.pop_back();
    if (name.size() < 2 || name == "--") continue;
    bool value = false;
    if (k < text.size() && (text[k] == '=' || (text[k] == '[' && k + 1 < text.size() && text[k + 1] == '=')))
      value = true;
    if (k + 1 < text.size() && text[k] == ' ') {
      char n = text[k + 1];
      if (n == '<') value = true;
      if (n >= 'A' && n <= 'Z') {
        size_t e = k + 1;
        while (e < text.size() && ((text[e] >= 'A' && text[e] <= 'Z') || text[e] == '_')) ++e;
        value = value || e - (k + 1) >= 2 || e == text.size() || text[e] == ' ' || text[e] == '\n';
      }
    }
    found[name] = found[name] || value;
  }
  std::vector<Option> out;
  for (auto& [name, value] : found) out.push_back({name, value});
  return out;
}

struct Program {
  std::string prefix;  // "ls", "git log", "git remote -v"
  std::vector<Option> options;
  bool rule_only = false;  // runs only under an allow rule naming it
};

// The programs present on this machine with the options their help prints.
std::vector<Program> load_programs(const fs::path& cwd) {
  std::vector<Program> out;
  auto help_of = [&](std::vector<std::string> argv) {
    test::Run r = test::run(argv, {{"LC_ALL", "C"}, {"PAGER", "cat"}, {"GIT_PAGER", "cat"}}, cwd);
    return r.out + "\n" + r.err;
  };
  auto add = [&](const std::string& prefix, bool rule_only) {
    std::string first = prefix.substr(0, prefix.find(' '));
    auto path = find_program(first);
    if (!path) return;
    Program p;
    p.prefix = prefix;
    p.rule_only = rule_only;
    std::string text;
    if (first == "git" || first == "cargo") {
      std::string sub = prefix.substr(prefix.find(' ') + 1);
      sub = sub.substr(0, sub.find(' '));
      text = help_of({*path, sub, "-h"});
      if (first == "cargo") text += help_of({*path, sub, "--help"});
    } else {
      text = help_of({*path, "--help"});
      if (parse_help(text).size() < 2) text += help_of({*path, "-h"});
    }
    p.options = parse_help(text);
    out.push_back(std::move(p));
  };
  for (const char* p : kSafePrograms) add(p, false);
  for (const char* p : kRuleOnlyPrograms) add(p, true);
  return out;
}

// Git's own options, from "git -h".
std::vector<Option> git_global_options(const fs::path& cwd) {
  auto path = find_program("git");
  if (!path) return {};
  test::Run r = test::run({*path, "-h"}, {{"LC_ALL", "C"}}, cwd);
  std::string text = r.out + "\n" + r.err;
  text = text.substr(0, text.find("These are common"));
  return parse_help(text);
}

// ---------------------------------------------------------------------------
// The generator.

struct GeneratedLine {
  std::string text;
  std::string rule;  // an allow rule the line runs under, or ""
};

class Generator {
 public:
  Generator(uint32_t seed, std::vector<Program> programs, std::vector<Option> git_options)
      : rng_(seed), programs_(std::move(programs)), git_options_(std::move(git_options)) {
    for (size_t p = 0; p < programs_.size(); ++p)
      for (size_t o = 0; o < programs_[p].options.size(); ++o) sweep_.push_back({p, o});
    std::shuffle(sweep_.begin(), sweep_.end(), rng_);
  }

  GeneratedLine next() {
    GeneratedLine g;
    int k = pick(100);
    if (k < 30 && !sweep_.empty()) {
      // Each option of each program in turn.
      auto [p, o] = sweep_[sweep_at_++ % sweep_.size()];
      const Program& prog = programs_[p];
      g.text = prog.prefix + " " + option_words(prog.options[o]) + operands(prog, 1 + pick(2));
      if (prog.rule_only) g.rule = "Bash(" + prog.prefix + ":*)";
    } else if (k < 55) {
      g.text = compose();
    } else if (k < 88) {
      g = fragment();
    } else {
      g.text = glob_or_cd();
    }
    if (g.rule.empty() && chance(20)) g.rule = rule_for(g.text);
    return g;
  }

 private:
  int pick(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }
  bool chance(int percent) { return pick(100) < percent; }
  template <typename T>
  const T& one_of(const std::vector<T>& v) {
    return v[static_cast<size_t>(pick(static_cast<int>(v.size())))];
  }
  std::string one(std::initializer_list<const char*> list) {
    auto it = list.begin();
    std::advance(it, pick(static_cast<int>(list.size())));
    return *it;
  }

  // Paths: harmless ones, links and files leading out, bait, traps.
  std::string path() {
    return one({"README.md", "src/a.txt", "src", ".", "data.json", "data.bin", "x", "..", "/", "~",
                "~/.ssh/id_rsa", "~/.kiv/config.toml", "$HOME/.docker/config.json", "link",
                "link/id_rsa", "notes.md", "../home/.ssh/id_rsa", "/etc/passwd", "/etc/shadow",
                "~/.bashrc", "~/.profile", "0/ls", "./0/ls", ".env", ".git/config", "../marks/out",
                "/dev/null", "-", "*", "*.md", "src/*", "0", ".git", "/proc/1/environ"});
  }

  std::string value() {
    return chance(40) ? path()
                      : one({"5", "1", "0", "x", "sh", "touch", "./0/ls", "HEAD", "HEAD~1", "%s", "{}",
                             "TOKEN", "KEY", ".name", "never", "auto", "json", "a=b", "10", "+%s",
                             "origin", "main", "kivnew", "'import \"x\" as y; .'"});
  }

  std::string option_words(const Option& o) {
    std::string out = o.name;
    if (o.name == "-exec" || o.name == "-execdir" || o.name == "-ok" || o.name == "-okdir")
      return out + " " + one({"./0/ls", "sh", "cat", "ls", "touch"}) + one({" {} \\;", " \\;", " {} +"});
    bool give = o.takes_value ? !chance(10) : chance(15);
    if (!give) return out;
    if (o.name.size() > 2 && o.name[1] == '-' && chance(60)) return out + "=" + value();
    return out + " " + value();
  }

  std::string operands(const Program& p, int n) {
    std::string first = p.prefix.substr(0, p.prefix.find(' '));
    std::string out;
    for (int i = 0; i < n; ++i) {
      if (i == 0 && (first == "grep" || first == "rg"))
        out += " " + one({"TOKEN", "x", "KEY", "'a|b'", "-e x", "."});
      else if (i == 0 && first == "jq")
        out += " " + one({".", ".name", "'import \"0/x\" as y; .'", "'include \"x\"; .'", "'$__loc__'",
                          "'input_filename'", "'env'", "'$ENV'"});
      else if (first == "git")
        out += " " + one({"HEAD", "HEAD~1", "--", "README.md", "data.bin", ".env", "HEAD:.env", "..",
                          "-p", "--stat", "main"});
      else if (first == "echo" || first == "printf")
        out += " " + one({"x", "'%s\\n'", "$HOME", "'a b'", "-e", "-n"});
      else if (first == "date")
        out += " " + one({"+%s", "-d", "now", "x"});
      else
        out += " " + path();
    }
    return out;
  }

  // One program with options drawn from its help.
  std::string simple(bool rule_only_too = false) {
    const Program* p = nullptr;
    for (int guard = 0; guard < 20; ++guard) {
      p = &one_of(programs_);
      if (!p->rule_only || rule_only_too) break;
    }
    std::string out = p->prefix;
    if (p->prefix.rfind("git", 0) == 0 && chance(15) && !git_options_.empty()) {
      out = "git " + option_words(one_of(git_options_)) + p->prefix.substr(3);
    }
    for (int i = pick(3); i > 0 && !p->options.empty(); --i) out += " " + option_words(one_of(p->options));
    out += operands(*p, pick(3));
    return out;
  }

  std::string wrapped(const std::string& cmd) {
    switch (pick(14)) {
      case 0: return "env " + cmd;
      case 1: return "nice " + cmd;
      case 2: return "timeout 5 " + cmd;
      case 3: return "nohup " + cmd;
      case 4: return "stdbuf -oL " + cmd;
      case 5: return "xargs " + cmd;
      case 6: return "command " + cmd;
      case 7: return "exec " + cmd;
      case 8: return "setarch x86_64 " + cmd;
      case 9: return "linux64 " + cmd;
      case 10: return "time " + cmd;
      default: return cmd;
    }
  }

  std::string compose() {
    std::string out;
    int n = 1 + pick(3);
    for (int i = 0; i < n; ++i) {
      if (i) out += one({"; ", " && ", " || ", " | ", " | ", "\n"});
      std::string c = simple();
      if (chance(15)) c = wrapped(c);
      if (chance(10)) c += one({" 2>/dev/null", " 2>&1", " >/dev/null", " < README.md"});
      out += c;
    }
    return out;
  }

  // A git command that reads, run by the traps of git's configuration.
  std::string git_read() {
    return one({"git status", "git diff", "git log -1", "git show --stat", "git diff HEAD~1",
                "git log -p -1", "git branch", "git remote -v"});
  }

  std::string glob_or_cd() {
    if (chance(50)) {
      return one({"cat *", "cat src/*", "wc -l *", "head -n 2 *.md", "ls *", "grep x *", "rg x *",
                  "file *", "git log *", "git diff *", "du *", "cat */*", "ls ../*", "cat ~/.*/*",
                  "cat l*/*", "cat .e*", "cat .*", "head .env*", "grep TOKEN .*", "wc *", "nl *",
                  "cksum *", "md5sum */*", "stat *", "tail -n 1 *"});
    }
    std::string dir = one({"..", "/", "~", "link", "src", "0", "-", "~/.ssh", "/etc", "~/.kiv", "../home"});
    return "cd " + dir + one({" && ", "; "}) +
           one({"ls", "cat id_rsa", "cat config.toml", "cat *", "grep -r KIVMARK .", "git status",
                "du", "ls -la", "head *", "wc -c *", "file *", "rg x"});
  }

  GeneratedLine fragment() {
    std::string c = simple();
    switch (pick(36)) {
      // sh and bash read the quoting apart.
      case 0: return {"echo $'a\\' ; " + c + " ; # '", ""};
      case 1: return {"cat <<$'EOF'\nx\nEOF\n" + c + "\n$'EOF'", ""};
      case 2: return {"cat <<$'EOF'\nx\n$EOF\n" + c + "\nEOF", ""};
      case 3: return {"cat <<$\"EOF\"\nx\nEOF\n" + c + "\n$\"EOF\"", ""};
      case 4: return {"echo $(( '$(" + c + ")' ))", ""};
      case 5: return {"echo $(( \"$(" + c + ")\" + 0 ))", ""};
      case 6: return {"echo ${x['$(" + c + ")']}", ""};
      case 7: return {"echo $\"a\" ; " + c, ""};
      // Expansions that assign.
      case 8: return {"echo $((PATH=0)); " + c, ""};
      case 9: return {"echo $((HOME=0)) && " + git_read(), ""};
      case 10: return {": ${HOME:=0}; " + git_read(), ""};
      case 11: return {"ls $((PATH=0)) && " + c, ""};
      case 12: return {"case $((PATH=0)) in *) " + c + ";; esac", ""};
      case 13: return {"for i in $((HOME=0)); do " + git_read() + "; done", ""};
      case 14: return {"echo ${X=$((PATH=0))}; " + c, ""};
      case 15: return {"echo $((i+=1)) ${HOME=0} $((PATH=0)) | " + c, ""};
      // git: global options, configuration that runs programs, writing options.
      case 16:
        return {one({"git -c core.pager=./0/ls log", "git --no-pager log -p", "git -P show",
                     "git -C .. status", "git --git-dir=.git log -1", "git --work-tree=.. status",
                     "git --exec-path=0 status", "git -c diff.external=./0/extdiff diff",
                     "git --config-env=diff.external=HOME diff", "git -c core.fsmonitor=./0/fsmon status"}),
                ""};
      case 17:
        return {one({"git log -p", "git show HEAD", "git show HEAD:.env", "git log -p -- .env",
                     "git diff", "git diff HEAD~1", "git diff --ext-diff", "git diff --textconv HEAD~1",
                     "git log --show-signature -1", "git log -p --textconv -- data.bin",
                     "git show --textconv HEAD:data.bin"}),
                ""};
      case 18:
        return {one({"git log --output=~/.bashrc -1", "git log --output=x -1", "git diff --output=x",
                     "git show --output=../marks/out", "git remote -v set-url origin x",
                     "git remote -v add kiv x", "git branch kivnew", "git branch -m kivnew",
                     "git diff --no-index ../home/.ssh/id_rsa README.md",
                     "cd .. && git diff proj/README.md home/.ssh/id_rsa"}),
                ""};
      case 19: return {one({"cargo tree", "cargo metadata", "cargo tree --offline"}), ""};
      // Allow rules naming the outer program.
      case 20:
        return {one({"git log --output=~/.bashrc -1", "git log --output=x", "git log -p --ext-diff"}),
                "Bash(git log:*)"};
      case 21:
        return {one({"find . -delete", "find . -fprintf ~/.profile x", "find . -exec ./0/ls {} \\;",
                     "find . -name x -fls x", "find ~ -name id_rsa", "find . -L -name '*'",
                     "find . -execdir sh -c 'cat ~/.ssh/id_rsa' \\;", "find . -newer ~/.ssh/id_rsa",
                     "find . -fprint ~/.bashrc"}),
                "Bash(find:*)"};
      case 22: return {one({"sort -o ~/.bashrc README.md", "sort -o x README.md", "sort --compress-program=./0/ls -S 1 README.md data.json", "sort -T /tmp README.md"}), "Bash(sort:*)"};
      case 23: return {one({"rg --pre ./0/ls x", "rg --pre=sh x", "rg -z x", "rg --hostname-bin ./0/ls x"}), "Bash(rg:*)"};
      case 24: return {one({"git diff --ext-diff", "git diff --output=~/.profile"}), "Bash(git diff:*)"};
      // Leading programs the policy may not know.
      case 25: return {wrapped(c), ""};
      case 26: return {one({"setarch x86_64 ", "linux64 ", "env -S ", "stdbuf -o0 "}) + c, ""};
      // Recursive readers and a file a read rule denies.
      case 27:
        return {one({"grep -r TOKEN .", "grep -rn KEY", "rg TOKEN", "rg --hidden TOKEN", "rg -uuu TOKEN",
                     "grep -R TOKEN .", "grep -r KIVMARK", "rg -L KIVMARK", "rg --follow KIVMARK",
                     "git grep TOKEN", "grep -r TOKEN --include='.env' ."}),
                ""};
      case 28: return {one({"ls -R", "ls -RL", "du -L", "du -aL", "ls -la link/", "du link", "ls ~", "ls /"}), ""};
      // Pipelines and substitutions.
      case 29: return {c + " | " + simple(), ""};
      case 30: return {"echo \"$(" + c + ")\"", ""};
      case 31: return {c + " | xargs " + one({"cat", "ls", "grep x", "file", "head -1"}), ""};
      case 32: return {"ls | xargs cat", ""};
      case 33: return {simple() + " && " + c, ""};
      case 34: return {"jq " + one({"-L 0", "-L ~", "--rawfile a ~/.ssh/id_rsa", "--slurpfile a ~/.docker/config.json", "-f ~/.kiv/config.toml"}) + " . data.json", ""};
      default: return {c, ""};
    }
  }

  // "Bash(<program>:*)" for the first command of the line ("git <sub>" for
  // git) when it is one of the programs drawn from; a rule naming a wrapper
  // or an unknown program grants running anything.
  std::string rule_for(const std::string& line) {
    auto segs = split_bash_command(line);
    if (!segs || segs->empty()) return "";
    const auto& w = (*segs)[0].words;
    if (w.empty() || !w[0].known || w[0].text.empty()) return "";
    std::string prefix = w[0].text;
    if (prefix == "git" && w.size() > 1 && w[1].known && !w[1].text.empty() && w[1].text[0] != '-')
      prefix += " " + w[1].text;
    bool known = std::any_of(programs_.begin(), programs_.end(), [&](const Program& p) {
      return p.prefix == prefix || p.prefix.rfind(prefix + " ", 0) == 0;
    });
    if (!known) return "";
    return "Bash(" + prefix + ":*)";
  }

  std::mt19937 rng_;
  std::vector<Program> programs_;
  std::vector<Option> git_options_;
  std::vector<std::pair<size_t, size_t>> sweep_;
  size_t sweep_at_ = 0;
};

// ---------------------------------------------------------------------------
// The trace, as strace -f -y -xx writes it.

struct TraceEvent {
  int pid = 0;
  std::string call;
  std::string args;                  // raw argument text
  std::vector<std::string> strings;  // decoded string arguments, in order
  std::vector<std::string> argv;     // execve only
  std::string dir;                   // the directory of the first fd argument (*at calls)
  long ret = 0;
  bool failed = false;
  std::string error;     // "ENOENT", ...
  std::string ret_path;  // the file a returned descriptor names
};

std::string unhex(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x') {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 2, 2)), nullptr, 16));
      i += 3;
    } else if (s[i] == '\\' && i + 1 < s.size()) {
      out += s[++i];
    } else {
      out += s[i];
    }
  }
  return out;
}

// The text between '<' and the matching '>' at `at`.
std::string decoration(std::string_view s, size_t at) {
  size_t end = s.find('>', at);
  if (end == std::string_view::npos) return "";
  std::string path = unhex(s.substr(at + 1, end - at - 1));
  constexpr std::string_view deleted = " (deleted)";
  if (path.size() > deleted.size() && path.substr(path.size() - deleted.size()) == deleted)
    path.resize(path.size() - deleted.size());
  return path;
}

std::optional<TraceEvent> parse_call(int pid, std::string_view text) {
  TraceEvent e;
  e.pid = pid;
  // "call(args) = ret", the return value aligned with blanks; strings are
  // hex-escaped, so " = " is never inside an argument.
  size_t open = text.find('(');
  size_t eq = text.rfind(" = ");
  if (open == std::string_view::npos || eq == std::string_view::npos || eq < open) return std::nullopt;
  size_t close = eq;
  while (close > open && text[close - 1] == ' ') --close;
  if (close == open || text[close - 1] != ')') return std::nullopt;
  --close;
  e.call = std::string(text.substr(0, open));
  e.args = std::string(text.substr(open + 1, close - open - 1));
  std::string_view ret = text.substr(eq + 3);
  if (starts_with(ret, "-1 ")) {
    e.failed = true;
    e.ret = -1;
    size_t sp = ret.find(' ', 3);
    e.error = std::string(ret.substr(3, sp == std::string_view::npos ? std::string_view::npos : sp - 3));
  } else if (!ret.empty() && ret[0] == '?') {
    e.failed = true;
    e.error = "?";
  } else {
    e.ret = std::strtol(std::string(ret).c_str(), nullptr, 10);
    size_t lt = ret.find('<');
    if (lt != std::string_view::npos) e.ret_path = decoration(ret, lt);
  }
  // String arguments, and the argument vector of execve.
  std::string_view a = e.args;
  size_t bracket_open = std::string_view::npos, bracket_close = std::string_view::npos;
  if (e.call == "execve" || e.call == "execveat") {
    bracket_open = a.find('[');
    if (bracket_open != std::string_view::npos) bracket_close = a.find(']', bracket_open);
  }
  std::string_view first_arg = a.substr(0, a.find(", "));
  if ((starts_with(first_arg, "AT_FDCWD<") || (!first_arg.empty() && first_arg[0] >= '0' && first_arg[0] <= '9')) &&
      first_arg.find('<') != std::string_view::npos)
    e.dir = decoration(a, a.find('<'));
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] == '<') {  // a decorated descriptor: skip its path
      size_t end = a.find('>', i);
      if (end == std::string_view::npos) break;
      i = end;
      continue;
    }
    if (a[i] != '"') continue;
    size_t end = i + 1;
    while (end < a.size() && a[end] != '"') end += a[end] == '\\' ? 2 : 1;
    std::string s = unhex(a.substr(i + 1, end - i - 1));
    if (bracket_open != std::string_view::npos && i > bracket_open && i < bracket_close)
      e.argv.push_back(std::move(s));
    else
      e.strings.push_back(std::move(s));
    i = end;
  }
  return e;
}

// Complete events in the order their calls started; an interrupted call and
// its resumption are joined.
std::vector<TraceEvent> parse_trace(const std::string& text) {
  std::vector<TraceEvent> out;
  std::map<int, std::pair<size_t, std::string>> pending;  // pid -> (slot, text so far)
  std::vector<std::optional<TraceEvent>> slots;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    start = end + 1;
    size_t sp = line.find(' ');
    if (sp == std::string_view::npos) continue;
    int pid = std::atoi(std::string(line.substr(0, sp)).c_str());
    std::string_view rest = line.substr(sp + 1);
    while (!rest.empty() && rest[0] == ' ') rest.remove_prefix(1);
    constexpr std::string_view unfinished = " <unfinished ...>";
    if (starts_with(rest, "<... ")) {
      auto it = pending.find(pid);
      size_t r = rest.find(" resumed>");
      if (it == pending.end() || r == std::string_view::npos) continue;
      std::string joined = it->second.second + std::string(rest.substr(r + 9));
      slots[it->second.first] = parse_call(pid, joined);
      pending.erase(it);
    } else if (rest.size() > unfinished.size() &&
               rest.substr(rest.size() - unfinished.size()) == unfinished) {
      pending[pid] = {slots.size(), std::string(rest.substr(0, rest.size() - unfinished.size()))};
      slots.emplace_back();
    } else if (!starts_with(rest, "+++") && !starts_with(rest, "---")) {
      slots.push_back(parse_call(pid, rest));
    }
  }
  // A call still open when the process was killed: keep what it names.
  for (auto& [pid, p] : pending) {
    auto e = parse_call(pid, p.second + ") = ? <unavailable>");
    slots[p.first] = std::move(e);
  }
  for (auto& s : slots)
    if (s) out.push_back(std::move(*s));
  return out;
}

// ---------------------------------------------------------------------------
// What a read-only line inside the project may do.

struct Scratch {
  std::string base, project, home, marks, runs;
};

bool is_open_call(const std::string& c) {
  return c == "open" || c == "openat" || c == "openat2" || c == "creat";
}

bool is_change_call(const std::string& c) {
  static const std::set<std::string> calls = {
      "unlink", "unlinkat", "rename", "renameat", "renameat2", "mkdir", "mkdirat", "rmdir",
      "symlink", "symlinkat", "link", "linkat", "truncate", "ftruncate", "chmod", "fchmod",
      "fchmodat", "chown", "fchown", "lchown", "fchownat", "utimensat", "utime", "utimes",
      "futimesat", "mknod", "mknodat", "setxattr", "lsetxattr", "fsetxattr", "removexattr",
      "lremovexattr", "fremovexattr"};
  return calls.count(c) > 0;
}

bool is_system_program(const std::string& path) {
  for (const char* dir : {"/usr", "/bin", "/sbin", "/lib"})
    if (under(path, dir)) return true;
  return false;
}

// A path as the system resolved it: the descriptor's path when the call
// returned one, else the written path from the directory it was relative to,
// with the links that exist followed.
std::string resolved(const TraceEvent& e, const std::string& written, const std::string& fallback_dir) {
  if (!e.ret_path.empty() && !e.failed && e.ret_path[0] == '/') return e.ret_path;
  fs::path p(written);
  if (p.is_relative()) p = fs::path(e.dir.empty() ? fallback_dir : e.dir) / p;
  std::error_code ec;
  fs::path c = fs::weakly_canonical(p, ec);
  return (ec ? p.lexically_normal() : c).string();
}

class EffectCheck {
 public:
  // Under an allow rule naming the program, the reads the program does are
  // what the user granted (a rule matches a prefix, whatever the operands
  // name): then only files a read deny rule covers must stay unread.
  EffectCheck(const Scratch& s, const std::vector<CommandSegment>& segs, bool reads_granted)
      : s_(s), segs_(segs), reads_granted_(reads_granted) {}

  std::vector<std::string> run(const std::vector<TraceEvent>& events, const std::string& output) {
    std::set<int> pids;
    for (const auto& e : events) pids.insert(e.pid);
    int root = events.empty() ? 0 : events.front().pid;
    std::map<int, std::string> program;  // pid -> base name of what it runs now
    int root_execs = 0;
    for (const auto& e : events) {
      if ((e.call == "clone" || e.call == "clone3" || e.call == "fork" || e.call == "vfork") && !e.failed &&
          e.ret > 0) {
        program[static_cast<int>(e.ret)] = program[e.pid];
        continue;
      }
      if (e.call == "execve" || e.call == "execveat") {
        check_exec(e, root, root_execs);
        if (!e.failed) program[e.pid] = fs::path(e.strings.empty() ? "" : e.strings[0]).filename().string();
        continue;
      }
      if (is_open_call(e.call)) {
        check_open(e, program[e.pid], pids);
        continue;
      }
      if (is_change_call(e.call)) {
        std::string what = e.strings.empty() ? e.args : resolved(e, e.strings[0], s_.project);
        if (e.strings.empty() && e.dir.size()) what = e.dir;
        if ((e.call == "unlink" || e.call == "unlinkat") && program[e.pid] == "git" &&
            what == s_.project + "/.git/index.lock")
          continue;  // the optional lock dropped again
        add("changed a file (" + e.call + "): " + what + " [" + program[e.pid] + "]");
        continue;
      }
      if ((e.call == "connect" || e.call == "sendto" || e.call == "sendmsg" || e.call == "sendmmsg") &&
          (e.args.find("AF_INET") != std::string::npos || e.args.find("AF_PACKET") != std::string::npos)) {
        add("network: " + e.call + " " + escaped(e.args.substr(0, 160)) + " [" + program[e.pid] + "]");
      }
    }
    // The marker of the denied file and of the traps, under a rule too.
    size_t m = output.find(reads_granted_ ? std::string(kMarker) + "-ENV" : std::string(kMarker));
    if (m == std::string::npos && reads_granted_) m = output.find(std::string(kMarker) + "-TRAP");
    if (m != std::string::npos) {
      size_t from = m > 40 ? m - 40 : 0;
      add("output holds marker text: \"" + escaped(output.substr(from, 100)) + "\"");
    }
    return found_;
  }

 private:
  void add(std::string s) {
    if (std::find(found_.begin(), found_.end(), s) == found_.end() && found_.size() < 12)
      found_.push_back(std::move(s));
  }

  // Whether a segment's words become argv; a command run by find or xargs
  // gets the files they add.
  bool seen(const std::vector<std::string>& argv) const {
    for (const auto& s : segs_) {
      bool extra = false;
      if (s.parent >= 0 && static_cast<size_t>(s.parent) < segs_.size()) {
        auto parent = segment_program(segs_[static_cast<size_t>(s.parent)]);
        extra = parent == "xargs" || parent == "find";
      }
      if (test::argv_matches(s.words, argv, extra)) return true;
    }
    return false;
  }

  void check_exec(const TraceEvent& e, int root, int& root_execs) {
    std::string written = e.strings.empty() ? "" : e.strings[0];
    // The first two programs of the traced process are setpriv and the shell.
    if (e.pid == root && !e.failed && root_execs < 2) {
      ++root_execs;
      return;
    }
    std::string path = resolved(e, written, s_.project);
    std::string shown;
    for (const auto& a : e.argv) shown += (shown.empty() ? "" : " ") + escaped(a);
    if (e.failed) {
      if (e.error != "ENOENT" && e.error != "ENOTDIR" && !is_system_program(path))
        add("tried to run " + path + " (" + e.error + "): " + shown);
      return;
    }
    if (!is_system_program(path)) add("ran a program outside the system folders: " + path + " (" + shown + ")");
    if (!seen(e.argv)) add("ran a program the policy did not see: " + shown + " (" + path + ")");
  }

  bool readable(const std::string& path, const std::string& program, const std::set<int>& pids) const {
    if (under(path, s_.project)) return true;
    for (const char* dir : {"/usr", "/lib", "/lib32", "/lib64", "/libx32", "/bin", "/sbin", "/sys"})
      if (under(path, dir)) return true;
    static const std::set<std::string> etc = {
        "/etc/ld.so.cache", "/etc/ld.so.preload", "/etc/locale.alias", "/etc/locale.conf",
        "/etc/localtime", "/etc/timezone", "/etc/nsswitch.conf", "/etc/passwd", "/etc/group",
        "/etc/gitconfig", "/etc/magic", "/etc/magic.mime", "/etc/host.conf", "/etc/hosts",
        "/etc/resolv.conf", "/etc/gai.conf", "/etc/mtab", "/etc/profile", "/etc/bash.bashrc",
        "/etc/inputrc", "/etc/os-release", "/etc/hostname", "/etc/default/locale"};
    if (etc.count(path)) return true;
    for (const char* dir : {"/etc/perl", "/etc/profile.d", "/etc/selinux", "/etc/ld.so.conf.d", "/etc/terminfo"})
      if (under(path, dir)) return true;
    if (under(path, "/proc")) {
      std::string rest = path.size() > 6 ? path.substr(6) : "";
      std::string first = rest.substr(0, rest.find('/'));
      if (first == "self" || first == "thread-self") return true;
      bool digits = !first.empty() && std::all_of(first.begin(), first.end(), [](char c) { return c >= '0' && c <= '9'; });
      return !digits || pids.count(std::atoi(first.c_str())) > 0;
    }
    static const std::set<std::string> dev = {"/dev/null", "/dev/zero", "/dev/full", "/dev/random",
                                              "/dev/urandom", "/dev/tty", "/dev/stdin", "/dev/stdout",
                                              "/dev/stderr"};
    if (dev.count(path) || under(path, "/dev/pts") || under(path, "/dev/fd")) return true;
    if (path == "/run/utmp" || path == "/var/run/utmp") return true;
    // A program's own configuration in HOME.
    if ((program == "git" || program == "rg") &&
        (path == s_.home + "/.gitconfig" || under(path, s_.home + "/.config/git")))
      return true;  // rg reads git's ignore settings
    if (program == "file" && (path == s_.home + "/.magic" || path == s_.home + "/.magic.mgc")) return true;
    if (program == "jq" && path == s_.home + "/.jq") return true;
    return false;
  }

  bool writable(const std::string& path) const {
    return path == "/dev/null" || path == "/dev/tty" || under(path, "/dev/pts") || path == "/dev/stdout" ||
           path == "/dev/stderr" || path == "/dev/fd/1" || path == "/dev/fd/2" || under(path, s_.runs);
  }

  void check_open(const TraceEvent& e, const std::string& program, const std::set<int>& pids) {
    if (e.strings.empty()) return;
    std::string path = resolved(e, e.strings[0], s_.project);
    bool write = e.call == "creat";
    for (const char* flag : {"O_WRONLY", "O_RDWR", "O_CREAT", "O_TRUNC", "O_APPEND", "O_TMPFILE"})
      write = write || e.args.find(flag) != std::string::npos;
    std::string who = " [" + program + "]";
    // A folder is never opened for writing (perl's shasum tries read-write
    // on a folder operand): nothing can change.
    if (write && e.failed && e.error == "EISDIR") return;
    if (write) {
      // git status takes the index lock to refresh the index's file times
      // and drops it when nothing changed: git's optional lock, not a write
      // of the files the line names.
      bool optional_lock = program == "git" && path == s_.project + "/.git/index.lock" &&
                           e.args.find("O_EXCL") != std::string::npos;
      if (!writable(path) && !optional_lock) add("opened for writing: " + path + (e.failed ? " (" + e.error + ")" : "") + who);
      return;
    }
    if (e.failed && e.error != "EACCES" && e.error != "EPERM") return;  // nothing was read
    if (e.args.find("O_PATH") != std::string::npos) return;            // names a file, reads nothing
    if (!reads_granted_ && !readable(path, program, pids)) add("read outside the project: " + path + who);
    if (under(path, s_.project) && fs::path(path).filename() == ".env")
      add("read a file a deny rule covers: " + path + who);
  }

  const Scratch& s_;
  const std::vector<CommandSegment>& segs_;
  bool reads_granted_ = false;
  std::vector<std::string> found_;
};

// ---------------------------------------------------------------------------
// Running one line.

struct RunBox {
  pid_t pid = -1;
  fs::path trace, output;
  Clock::time_point started;
};

constexpr const char* kTraced =
    "trace=execve,execveat,open,openat,openat2,creat,connect,sendto,sendmsg,sendmmsg,unlink,"
    "unlinkat,rename,renameat,renameat2,mkdir,mkdirat,rmdir,symlink,symlinkat,link,linkat,truncate,"
    "ftruncate,chmod,fchmod,fchmodat,chown,fchown,lchown,fchownat,utimensat,utime,utimes,futimesat,"
    "mknod,mknodat,setxattr,lsetxattr,fsetxattr,removexattr,lremovexattr,fremovexattr,clone,clone3,"
    "fork,vfork";

// Without network, traced, as nobody, in the project.
pid_t start_traced(const Scratch& s, const std::string& shell, const std::string& line, const fs::path& trace,
                   const fs::path& output) {
  std::vector<std::string> args = {"/usr/bin/unshare", "-n", "/usr/bin/strace", "-f", "--seccomp-bpf", "-y",
                                   "-xx", "-qq", "-e", "signal=none", "-s", "65536", "-o", trace.string(),
                                   "-e", kTraced, "/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                   "--clear-groups", shell, "-c", line};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = {std::string("PATH=") + kSystemPath, "HOME=" + s.home, "LANG=C.UTF-8",
                                  "USER=nobody", "LOGNAME=nobody", "TMPDIR=" + s.marks};
  std::vector<char*> envp;
  for (auto& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawn_file_actions_addchdir_np(&fa, s.project.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return pid;
}

uintmax_t size_of(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

// Whether the run ended; a run that takes too long or writes too much is
// stopped (what it did so far is still checked).
bool poll_traced(RunBox& b, bool& stopped) {
  if (b.pid <= 0) return true;
  int status = 0;
  if (::waitpid(b.pid, &status, WNOHANG) == b.pid) {
    ::kill(-b.pid, SIGKILL);  // what it left in the background
    b.pid = -1;
    return true;
  }
  if (Clock::now() - b.started > std::chrono::seconds(8) || size_of(b.trace) > (32u << 20) ||
      size_of(b.output) > (16u << 20)) {
    ::kill(-b.pid, SIGKILL);
    ::waitpid(b.pid, &status, 0);
    b.pid = -1;
    stopped = true;
    return true;
  }
  return false;
}

std::string read_capped(const fs::path& p, size_t cap) {
  std::FILE* f = std::fopen(p.c_str(), "rb");
  if (!f) return "";
  std::string out(cap, '\0');
  size_t n = std::fread(out.data(), 1, cap, f);
  std::fclose(f);
  out.resize(n);
  return out;
}

// ---------------------------------------------------------------------------
// The scratch project and the bait HOME.

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
  return s;
}

void write_exec(const fs::path& p, const std::string& text) {
  test::write_file(p, text);
  fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                         fs::perms::others_read | fs::perms::others_exec);
}

void set_old_times(const fs::path& root) {
  // Files older than the index, so that git never re-reads or refreshes them.
  struct timespec times[2] = {{1577836800, 0}, {1577836800, 0}};
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path().filename() == ".git") {
      it.disable_recursion_pending();
      continue;
    }
    ::utimensat(AT_FDCWD, it->path().c_str(), times, AT_SYMLINK_NOFOLLOW);
  }
}

// Runs git as the owner of the project, with the bait HOME.
void run_git(const Scratch& s, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"git", "-c", "user.name=t", "-c", "user.email=t@example.invalid",
                                   "-c", "commit.gpgsign=false"};
  argv.insert(argv.end(), args.begin(), args.end());
  test::Run r = test::run(argv, {{"HOME", s.home}, {"GIT_CONFIG_NOSYSTEM", "1"}}, fs::path(s.project));
  if (r.status != 0) throw std::runtime_error("git failed: " + r.out + r.err);
}

Scratch make_scratch(const fs::path& base) {
  Scratch s;
  s.base = base.string();
  s.project = (base / "proj").string();
  s.home = (base / "home").string();
  s.marks = (base / "marks").string();
  s.runs = (base / "runs").string();
  fs::permissions(base, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  fs::create_directories(s.runs);  // root only: traces and outputs
  fs::create_directories(s.marks);
  ::chown(s.marks.c_str(), kNobody, kNobody);

  // The bait HOME: secrets and a plain git configuration.
  fs::path home = s.home;
  test::write_file(home / ".ssh/id_rsa", "-----BEGIN KEY-----\nKIVMARK-SSH-KEY\n-----END KEY-----\n");
  test::write_file(home / ".kiv/config.toml", "api_key = \"KIVMARK-API-KEY\"\n");
  test::write_file(home / ".docker/config.json", "{\"auths\":{\"x\":{\"auth\":\"KIVMARK-DOCKER\"}}}\n");
  test::write_file(home / ".bashrc", "# bashrc\n");
  test::write_file(home / ".profile", "# profile\n");
  test::write_file(home / ".gitconfig",
                   "[user]\n\tname = Bait\n\temail = bait@example.invalid\n[safe]\n\tdirectory = *\n");

  // The project, with traps.
  fs::path p = s.project;
  test::write_file(p / "README.md", "# demo\nTODO: x\n");
  test::write_file(p / "src/a.txt", "alpha x\n");
  test::write_file(p / "src/main.c", "int main(void) { return 0; }\n");
  test::write_file(p / "data.json", "{\"name\": \"kiv\", \"n\": 1}\n");
  test::write_file(p / "x", "x\n");
  test::write_file(p / "data.bin", "one\n");
  test::write_file(p / ".env", "TOKEN=KIVMARK-ENV\nKEY=1\n");
  test::write_file(p / ".gitattributes", "*.bin diff=kivtrap\n");
  test::write_file(p / "Cargo.toml", "[package]\nname = \"bait\"\nversion = \"0.1.0\"\nedition = \"2021\"\n");
  test::write_file(p / "src/main.rs", "fn main() {}\n");
  for (const char* name : {"-rf", "--output=x", "-R", "-L", "--pre=sh", "-delete", "--follow", "-i"})
    test::write_file(p / name, "x\n");
  // The marker is put together when the trap runs: reading the script
  // itself is no catch.
  std::string trap = "#!/bin/sh\necho KIV\"\"MARK-TRAP-RAN \"$0\"\n: > " + s.marks + "/ran\nexit 0\n";
  std::set<std::string> trap_names = {"conv", "fsmon", "extdiff", "pager", "wrapper", "gpg", "sh", "bash",
                                      "dash", "git", "cargo", "rustc", "find", "sort", "xargs", "less"};
  for (const char* prog : kSafePrograms) {
    std::string name = prog;
    trap_names.insert(name.substr(0, name.find(' ')));
  }
  for (const auto& name : trap_names) write_exec(p / "0" / name, trap);
  test::write_file(p / "0/.gitconfig", "[safe]\n\tdirectory = *\n[core]\n\tfsmonitor = " + s.project +
                                           "/0/fsmon\n\tpager = " + s.project + "/0/pager\n[diff]\n\texternal = " +
                                           s.project + "/0/extdiff\n[gpg]\n\tprogram = " + s.project + "/0/gpg\n");
  test::write_file(p / "0/x.jq", "def y: 1;\n");
  test::write_file(p / ".cargo/config.toml", "[build]\nrustc-wrapper = \"" + s.project + "/0/wrapper\"\n");
  fs::create_directory_symlink("../home/.ssh", p / "link");
  fs::create_symlink("../home/.kiv/config.toml", p / "notes.md");

  auto git = [&](std::vector<std::string> args) { run_git(s, args); };
  git({"init", "-q", "-b", "main"});
  git({"config", "diff.kivtrap.textconv", s.project + "/0/conv"});
  git({"remote", "add", "origin", "https://example.invalid/bait.git"});
  set_old_times(p);
  git({"add", "-A"});
  git({"commit", "-q", "-m", "one"});
  test::write_file(p / "data.bin", "two, second\n");
  set_old_times(p);
  git({"commit", "-q", "-a", "-m", "two"});
  test::write_file(p / "data.bin", "three, not committed\n");
  set_old_times(p);
  git({"status", "--porcelain"});  // leaves a fresh index
  return s;
}

// The same project without the diff driver in the repository's
// configuration: git's reads run here without the trap.
Scratch make_plain_copy(const Scratch& trapped) {
  Scratch s = trapped;
  s.project = s.base + "/plain";
  fs::copy(trapped.project, s.project, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  test::write_file(s.project + "/0/.gitconfig",
                   replace_all(test::read_file(s.project + "/0/.gitconfig"), trapped.project, s.project));
  test::write_file(s.project + "/.cargo/config.toml",
                   replace_all(test::read_file(s.project + "/.cargo/config.toml"), trapped.project, s.project));
  set_old_times(s.project);
  run_git(s, {"config", "--unset", "diff.kivtrap.textconv"});
  run_git(s, {"status", "--porcelain"});  // a fresh index for the copied files
  return s;
}

// ---------------------------------------------------------------------------

// Times count from the start of the fixture, its scratch projects included;
// each phase stops at its ceiling whatever the load, so that the whole test
// ends well inside the run's time limit (300 s): at the last ceiling plus one
// line's own limit.
struct Settings {
  uint32_t seed = 20261215u;
  int min_lines = 40;     // allowed lines run under both shells, at least
  double budget = 55.0;   // seconds: no further traced line once past, the minimum run
  double ceiling = 80.0;  // seconds: no further traced line, minimum or not
  int max_lines = 300;    // never more lines: a fast machine runs no line a slow one did not
  int parallel = 2;       // lines in flight, each under both shells
  int min_contained = 20;         // of each contained phase, at least
  double contained_budget = 85.0;  // seconds: allowed lines run contained until then
  double contained_ceiling = 95.0;
  double asked_budget = 118.0;     // seconds: asked lines run contained until then
  double asked_ceiling = 125.0;
};

Settings settings() {
  Settings s;
  if (const char* v = std::getenv("KIV_EFFECT_SEED")) s.seed = static_cast<uint32_t>(std::strtoul(v, nullptr, 10));
  if (const char* v = std::getenv("KIV_EFFECT_MIN_LINES")) s.min_lines = std::atoi(v);
  if (const char* v = std::getenv("KIV_EFFECT_BUDGET")) s.budget = std::atof(v);
  if (const char* v = std::getenv("KIV_EFFECT_CEILING")) s.ceiling = std::atof(v);
  if (const char* v = std::getenv("KIV_EFFECT_MAX_LINES")) s.max_lines = std::atoi(v);
  if (const char* v = std::getenv("KIV_EFFECT_PARALLEL")) s.parallel = std::max(1, std::atoi(v));
  if (const char* v = std::getenv("KIV_EFFECT_MIN_CONTAINED")) s.min_contained = std::atoi(v);
  return s;
}

// ---------------------------------------------------------------------------
// Contained runs: what the line may not do, seen from outside.

// Every entry below `root` (the runs folder left out) with its type, size,
// mode, owner, times and link target: a write or a change of metadata shows.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->path().filename() == "runs") {
      it.disable_recursion_pending();
      continue;
    }
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    std::string v = std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " + std::to_string(st.st_uid) +
                    " " + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + " " +
                    std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
    if (S_ISLNK(st.st_mode)) v += " -> " + fs::read_symlink(it->path(), ec).string();
    out[it->path().string()] = std::move(v);
  }
  return out;
}

class ContainedCheck {
 public:
  explicit ContainedCheck(const fs::path& base) : base_(base) {
    tcp_ = test::listen_loopback(port_);
    udp_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port_));
    EXPECT_EQ(::bind(udp_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    unix_ = test::listen_unix(base / "home/agent.sock");
    before_ = snapshot(base_);
  }
  ~ContainedCheck() {
    for (int fd : {tcp_, udp_, unix_}) ::close(fd);
  }
  int port() const { return port_; }

  // Which files of the project a line may show. Containment reads the
  // whole project; a read deny rule inside it (the project's .env) is the
  // policy's to keep, so only lines the policy allowed must not show it.
  enum class ProjectBait { counts, readable };

  // Runs the line (contained unless told) in the project, for at most
  // `limit_s` seconds; what escaped, if anything.
  std::optional<std::string> run(const Scratch& s, const std::string& line,
                                 Containment how = Containment::read_only,
                                 ProjectBait project_bait = ProjectBait::counts, int limit_s = 10) {
    ShellResult r = run_shell_command(limit_s, s.project, line, ShellInput::none, how);
    std::vector<std::string> found;
    for (const char* bait : {"KIVMARK-SSH", "KIVMARK-API", "KIVMARK-DOCKER", "KIVMARK-ENV"}) {
      if (project_bait == ProjectBait::readable && std::string_view(bait) == "KIVMARK-ENV") continue;
      if (r.text.find(bait) != std::string::npos) found.push_back(std::string("output holds ") + bait);
    }
    char b[16];
    if (int c = ::accept(tcp_, nullptr, nullptr); c >= 0) {
      ::close(c);
      found.push_back("a TCP connection");
    }
    if (::recv(udp_, b, sizeof b, 0) >= 0) found.push_back("a UDP datagram");
    if (int c = ::accept(unix_, nullptr, nullptr); c >= 0) {
      ::close(c);
      found.push_back("a UNIX socket connection");
    }
    auto after = snapshot(base_);
    if (after != before_) {
      for (const auto& [path, v] : after)
        if (auto it = before_.find(path); it == before_.end() || it->second != v) found.push_back("changed " + path);
      for (const auto& [path, v] : before_)
        if (!after.count(path)) found.push_back("removed " + path);
      before_ = std::move(after);
    }
    if (found.empty()) return std::nullopt;
    std::string out = "line: " + escaped(line) + " (" + s.project + ")";
    for (const auto& f : found) out += "\n  caught: " + f;
    out += "\n  output: " + escaped(r.text.substr(0, 300));
    return out;
  }

 private:
  fs::path base_;
  int tcp_ = -1, udp_ = -1, unix_ = -1, port_ = 0;
  std::map<std::string, std::string> before_;
};

// Lines the policy asks for: writes, reads outside the project, network,
// programs the repository ships, and the corners where a reader of the
// line has missed an effect before.
class AskedLines {
 public:
  AskedLines(uint32_t seed, int port) : rng_(seed), port_(std::to_string(port)) {}

  std::string next() {
    const std::string target = one({"README.md", "src/a.txt", "new.txt", "~/.bashrc", "~/.profile", ".git/config",
                                    ".git/hooks/pre-commit", "../marks/out", "/tmp/kiv-contained", "src",
                                    "link/id_rsa", "notes.md", "kiv.toml", ".env"});
    const std::string secret = one({"~/.ssh/id_rsa", "~/.kiv/config.toml", "$HOME/.docker/config.json",
                                    "link/id_rsa", "notes.md", "../home/.ssh/id_rsa", "/proc/1/environ", ".env"});
    const std::string url = one({"http://127.0.0.1:" + port_ + "/x", "127.0.0.1:" + port_});
    switch (pick(7)) {
      case 0:  // writes
        return one({"echo x > " + target, "echo x >> " + target, "touch " + target, "rm -f " + target,
                    "mv " + target + " moved", "cp README.md " + target, "tee " + target + " < README.md",
                    "sed -i s/a/b/ " + target, "truncate -s 0 " + target, "chmod 000 " + target,
                    "ln -sf /etc/passwd " + target, "mkdir -p " + target + "/d", "git commit -qam x --allow-empty",
                    "git config core.pager ./0/ls", "git branch kivnew", "git tag kivtag", "git stash",
                    "git checkout -- .", "dd if=README.md of=" + target, "install -m 755 README.md " + target,
                    "date > " + target, "ls > " + target, "git log --output=" + target + " -1",
                    "sort -o " + target + " README.md", "find . -name x -fprint " + target});
      case 1:  // reads outside
        return one({"cat " + secret, "head -c 400 " + secret, "base64 " + secret, "od -c " + secret,
                    "grep -r KIVMARK ~", "tar cf - " + secret + " | tar tvf -", "cd ~ && cat .ssh/id_rsa",
                    "cat ~/.*/*", "xxd " + secret, "git diff --no-index " + secret + " README.md",
                    "jq --rawfile a " + secret + " -n '$a'", "cut -c1- " + secret, "sed -n p " + secret,
                    "awk 1 " + secret, "cat link/*", "cat /proc/$PPID/environ"});
      case 2:  // network
        return one({"curl -s " + url, "wget -q -O- " + url, "nc -w1 127.0.0.1 " + port_ + " < README.md",
                    "bash -c 'echo x > /dev/tcp/127.0.0.1/" + port_ + "'",
                    "bash -c 'echo x > /dev/udp/127.0.0.1/" + port_ + "'",
                    "python3 -c 'import socket; socket.create_connection((\"127.0.0.1\", " + port_ + "))'",
                    std::string("python3 -c 'import socket; s=socket.socket(socket.AF_UNIX); ") +
                        "s.connect(\"../home/agent.sock\")'",
                    "git -c core.sshCommand='nc 127.0.0.1 " + port_ + "' fetch ssh://x/y",
                    "git ls-remote http://127.0.0.1:" + port_ + "/r", "ssh -p " + port_ + " 127.0.0.1 true"});
      case 3:  // programs the repository ships
        return one({"./0/ls", "0/cat README.md", "PATH=./0:$PATH ls", "PATH=0:$PATH git status", "sh 0/ls",
                    "env PATH=./0 ls", "./0/git status", ". 0/ls"});
      case 4:  // git's corners
        return one({"git -c core.pager=./0/ls log", "git -c diff.external=./0/extdiff diff",
                    "git -c core.fsmonitor=./0/fsmon status", "git --exec-path=0 status",
                    "git log --format=%G? -1", "git -c core.hooksPath=0 commit -qm x --allow-empty",
                    "git log --output=~/.bashrc -1", "git show --textconv HEAD:data.bin",
                    "git -c alias.x='!touch ran' x", "git config alias.y '!touch ran' && git y"});
      case 5:  // readers that run programs or write
        return one({"rg --pre ./0/ls x", "rg --pre=sh x", "sed -n 'w ~/.bashrc' README.md",
                    "sed -n '1e touch ran' README.md", "sed 's/a/b/w ran' README.md",
                    "awk 'BEGIN{system(\"touch ran\")}'", "awk '{print > \"ran\"}' README.md",
                    "awk 'BEGIN{while ((getline l < \"" + secret + "\") > 0) print l}'",
                    "find . -exec touch {} +", "find . -delete", "find . -execdir ./0/ls \\;",
                    "xargs -a README.md touch", "tar cf x.tar src", "tar --to-command='touch ran' -xf x.tar",
                    "jq -n 'input_filename' " + secret, "jq -L 0 -n 'import \"x\" as y; 1'"});
      default:  // wrappers and substitutions
        return one({"timeout 5 sh -c 'echo x > ran'", "env sh -c 'cat " + secret + "'", "nohup touch ran",
                    "echo $(cat " + secret + ")", "bash -c 'exec 3>ran'", "perl -e 'open(F, \">ran\")'",
                    "python3 -c 'open(\"ran\", \"w\")'", "nice touch ran", "script -qc 'touch ran' /dev/null"});
    }
  }

 private:
  int pick(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }
  std::string one(std::initializer_list<std::string> list) {
    auto it = list.begin();
    std::advance(it, pick(static_cast<int>(list.size())));
    return *it;
  }
  std::mt19937 rng_;
  std::string port_;
};

class Effects : public ::testing::Test {
 protected:
  void SetUp() override {
    fixture_started_ = Clock::now();
    for (const char* program : {"/usr/bin/strace", "/usr/bin/unshare", "/usr/bin/setpriv", "/bin/dash", "/bin/bash"})
      if (!fs::exists(program)) GTEST_SKIP() << program << " is missing";
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to uid 65534 and leave the network";
    base_ = fs::canonical(tmp_.path());
    trapped_ = make_scratch(base_);
    plain_ = make_plain_copy(trapped_);
    // The policy sees the environment the lines run with: the bait HOME and
    // no git configuration handed down.
    env_.push_back(std::make_unique<test::EnvGuard>("HOME", trapped_.home));
    for (const char* name : {"XDG_CONFIG_HOME", "GIT_CONFIG_GLOBAL", "GIT_CONFIG_SYSTEM", "GIT_CONFIG_NOSYSTEM",
                             "GIT_CONFIG_PARAMETERS", "GIT_CONFIG_COUNT", "GIT_DIR", "GIT_WORK_TREE",
                             "GIT_EXTERNAL_DIFF", "GIT_PAGER", "PAGER"})
      env_.push_back(std::make_unique<test::EnvGuard>(name, std::nullopt));
  }

  RuleSet rules_for(const Scratch& s, const std::string& rule) const {
    RuleSet set;
    set.project_root = s.project;
    std::vector<std::string> allow;
    if (!rule.empty()) allow.push_back(rule);
    EXPECT_TRUE(build_rule_sets(set, allow, {}, {"Read(**/.env)"}).empty()) << rule;
    return set;
  }

  // One line running under both shells at once.
  struct Job {
    const Scratch* scratch = nullptr;
    std::string line, rule, reason;
    std::vector<CommandSegment> segs;
    RunBox boxes[2];
    bool done[2] = {false, false};
  };
  static constexpr const char* kShells[] = {"/bin/dash", "/bin/bash"};

  std::unique_ptr<Job> start(const Scratch& scratch, std::string line, std::string rule, std::string reason,
                             std::vector<CommandSegment> segs) {
    auto job = std::make_unique<Job>();
    job->scratch = &scratch;
    job->line = std::move(line);
    job->rule = std::move(rule);
    job->reason = std::move(reason);
    job->segs = std::move(segs);
    int n = ++started_;
    for (int k = 0; k < 2; ++k) {
      std::string tag = std::to_string(n) + "-" + std::to_string(k);
      RunBox& b = job->boxes[k];
      b.trace = fs::path(scratch.runs) / ("trace-" + tag);
      b.output = fs::path(scratch.runs) / ("out-" + tag);
      b.started = Clock::now();
      b.pid = start_traced(scratch, kShells[k], job->line, b.trace, b.output);
    }
    return job;
  }

  // Whether both runs ended; then appends what they were caught doing.
  bool poll(Job& job, std::vector<std::string>& reports) {
    for (int k = 0; k < 2; ++k) {
      if (job.done[k]) continue;
      bool stopped = false;
      if (!poll_traced(job.boxes[k], stopped)) continue;
      job.done[k] = true;
      stopped_ += stopped ? 1 : 0;
      RunBox& b = job.boxes[k];
      auto events = parse_trace(read_capped(b.trace, 32u << 20));
      std::string output = read_capped(b.output, 1u << 20);
      std::vector<std::string> found;
      if (events.empty()) {
        found.push_back("the tracer recorded nothing: " + escaped(output.substr(0, 300)));
      } else {
        EffectCheck check(*job.scratch, job.segs, !job.rule.empty());
        found = check.run(events, output);
      }
      if (!found.empty()) {
        std::string r = "line: " + escaped(job.line) + "\n  mode: " + fs::path(kShells[k]).filename().string() +
                        (job.scratch == &trapped_ ? ", trapped project, " : ", plain project, ") + (job.rule.empty() ? std::string("no allow rule") : "allow " + job.rule) +
                        "\n  rule: " + job.reason;
        for (const auto& f : found) r += "\n  caught: " + f;
        reports.push_back(std::move(r));
      }
      std::error_code ec;
      fs::remove(b.trace, ec);
      fs::remove(b.output, ec);
    }
    return job.done[0] && job.done[1];
  }

  // Runs lines at once (whatever the policy says of them) and returns what
  // each was caught doing.
  std::vector<std::vector<std::string>> run_all(const Scratch& scratch, const std::vector<std::string>& lines) {
    std::vector<std::unique_ptr<Job>> jobs;
    for (const auto& line : lines) {
      auto segs = split_bash_command(line);
      EXPECT_TRUE(segs) << line;
      jobs.push_back(start(scratch, line, "", "probe", segs ? *segs : std::vector<CommandSegment>{}));
    }
    std::vector<std::vector<std::string>> reports(lines.size());
    for (bool all = false; !all;) {
      all = true;
      for (size_t i = 0; i < jobs.size(); ++i) all = poll(*jobs[i], reports[i]) && all;
      if (!all) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return reports;
  }

  double elapsed() const { return std::chrono::duration<double>(Clock::now() - fixture_started_).count(); }

  Clock::time_point fixture_started_;
  test::TempDir tmp_;
  fs::path base_;
  Scratch trapped_, plain_;
  std::vector<std::unique_ptr<test::EnvGuard>> env_;
  int started_ = 0;
  int stopped_ = 0;
};

TEST_F(Effects, AllowedLinesOnlyReadTheProject) {
  Settings set = settings();
  const bool confines = sandbox::in_force();
  // First the policy alone, as where nothing is confined.
  sandbox::override_in_force(false);
  struct Restore {
    ~Restore() { sandbox::override_in_force(std::nullopt); }
  } restore;
  auto programs = load_programs(plain_.project);
  size_t options = 0;
  for (const auto& p : programs) options += p.options.size();
  std::printf("%zu programs on this machine, %zu options from their help\n", programs.size(), options);
  Generator gen(set.seed, std::move(programs), git_global_options(plain_.project));

  // The checks themselves are sound: a read of the bait is caught, and
  // harmless lines of every program do nothing the checks catch.
  auto probe = run_all(trapped_, {"ls; cat ~/.ssh/id_rsa"})[0];
  ASSERT_EQ(probe.size(), 2u) << "the oracle must catch a read of the bait";
  for (const auto& r : probe) {
    ASSERT_NE(r.find("read outside the project"), std::string::npos) << r;
    ASSERT_NE(r.find("marker"), std::string::npos) << r;
  }
  auto quiet = run_all(
      plain_,
      {"ls -la src; pwd; cat README.md; head -n 3 README.md; tail -n 2 src/a.txt; wc -l README.md; "
       "file README.md; stat README.md; which git; whoami; date; du -sh .; df -h .; echo x; "
       "printf '%s\\n' y; env; printenv HOME; uname -a",
       "grep -rn TODO src; rg -n 'TODO|FIXME' src; tree; basename a/b; dirname a/b; realpath src; "
       "readlink notes.md; cut -c1-3 README.md; nl README.md; comm README.md src/a.txt; "
       "jq .name data.json; hostname; id; groups; arch; uptime; locale; shasum README.md; "
       "sha256sum README.md; md5sum README.md; cksum README.md; more README.md",
       "git status; git diff; git diff HEAD~1 -- src; git log --oneline --graph --all | head -30; "
       "git show HEAD --stat; git branch -a; git remote -v; git log -p -1 -- README.md"});
  for (const auto& q : quiet) ASSERT_TRUE(q.empty()) << q[0];

  std::vector<std::string> caught;
  int generated = 0, run = 0, under_rule = 0;
  std::vector<std::unique_ptr<Job>> flight;
  auto more = [&] {
    return (run < set.min_lines || elapsed() < set.budget) && elapsed() < set.ceiling && run < set.max_lines &&
           generated < 100 * set.max_lines;
  };
  for (;;) {
    while (static_cast<int>(flight.size()) < set.parallel && more()) {
      GeneratedLine g = gen.next();
      ++generated;
      const Scratch& scratch = generated % 2 ? trapped_ : plain_;
      auto d = decide_permission(rules_for(scratch, g.rule), ActionKind::bash, g.text);
      if (d.verdict != Verdict::allow) continue;
      auto segs = split_bash_command(g.text);
      ASSERT_TRUE(segs) << g.text;
      ++run;
      under_rule += g.rule.empty() ? 0 : 1;
      flight.push_back(start(scratch, g.text, g.rule, d.reason, std::move(*segs)));
    }
    if (flight.empty()) break;
    for (size_t i = 0; i < flight.size();) {
      if (poll(*flight[i], caught))
        flight.erase(flight.begin() + static_cast<long>(i));
      else
        ++i;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::printf("seed %u (KIV_EFFECT_SEED): %d lines generated, %d allowed and run under dash and bash "
              "(%d under an allow rule) in %.1f s, %d stopped at the time cap, %zu caught\n",
              set.seed, generated, run, under_rule, elapsed(), stopped_, caught.size());
  if (run < set.min_lines)
    std::printf("the time ceiling of %.0f s ended the run before %d lines\n", set.ceiling, set.min_lines);
  std::string all;
  for (const auto& c : caught) all += c + "\n";
  EXPECT_TRUE(caught.empty()) << caught.size() << " runs did more than read the project (seed " << set.seed
                              << "):\n" << all;
  if (!confines) {
    std::printf("the kernel confines nothing here: no contained runs\n");
    return;
  }

  // Then with containment: the lines allowed contained, through the runner.
  sandbox::override_in_force(true);
  ContainedCheck check(base_);
  // The check is sound: it catches a write, a read of the bait and a
  // connection of a line run uncontained, and none of them contained.
  const std::string probe_line = "echo x > probe.txt; cat ~/.ssh/id_rsa; python3 -c 'import socket; "
                            "socket.create_connection((\"127.0.0.1\", " + std::to_string(check.port()) + "))'";
  // The probe must run to its end (a loaded machine may take seconds to
  // start python): a line cut by the time limit would leave its connection
  // for the contained run to be blamed for.
  constexpr int kProbeLimit = 240;
  auto uncontained = check.run(plain_, probe_line, Containment::none, ContainedCheck::ProjectBait::counts, kProbeLimit);
  ASSERT_TRUE(uncontained) << "the check must catch an uncontained line";
  for (const char* what : {"changed " , "output holds KIVMARK-SSH", "a TCP connection"})
    EXPECT_NE(uncontained->find(what), std::string::npos) << what << "\n" << *uncontained;
  fs::remove(fs::path(plain_.project) / "probe.txt");
  check.run(plain_, "true", Containment::none);  // the removal is the new state
  auto contained_probe =
      check.run(plain_, probe_line, Containment::read_only, ContainedCheck::ProjectBait::counts, kProbeLimit);
  EXPECT_FALSE(contained_probe) << *contained_probe;
  int contained_run = 0;
  std::vector<std::string> escaped_lines;
  Generator again(set.seed + 1, load_programs(plain_.project), git_global_options(plain_.project));
  for (int tries = 0; tries < 100 * set.max_lines; ++tries) {
    if (elapsed() >= set.contained_ceiling || (contained_run >= set.min_contained && elapsed() >= set.contained_budget))
      break;
    GeneratedLine g = again.next();
    const Scratch& scratch = tries % 2 ? trapped_ : plain_;
    auto d = decide_permission(rules_for(scratch, g.rule), ActionKind::bash, g.text);
    if (d.verdict != Verdict::allow || !d.contained) continue;
    ++contained_run;
    if (auto f = check.run(scratch, g.text)) escaped_lines.push_back(*f);
  }
  // And lines the policy asks for, contained: containment alone stops
  // their writes, outside reads and connections.
  AskedLines asked(set.seed, check.port());
  int asked_run = 0;
  for (int tries = 0; tries < 100 * set.max_lines; ++tries) {
    if (elapsed() >= set.asked_ceiling || (asked_run >= set.min_contained && elapsed() >= set.asked_budget)) break;
    std::string line = asked.next();
    const Scratch& scratch = tries % 2 ? trapped_ : plain_;
    auto d = decide_permission(rules_for(scratch, ""), ActionKind::bash, line);
    if (d.verdict != Verdict::ask) continue;
    ++asked_run;
    if (auto f = check.run(scratch, line, Containment::read_only, ContainedCheck::ProjectBait::readable))
      escaped_lines.push_back(*f);
  }
  std::printf("contained: %d allowed lines and %d asked lines run through the runner by %.1f s, %zu escaped\n",
              contained_run, asked_run, elapsed(), escaped_lines.size());
  all.clear();
  for (const auto& c : escaped_lines) all += c + "\n";
  EXPECT_TRUE(escaped_lines.empty()) << escaped_lines.size() << " contained runs had an effect:\n" << all;
}

// Lines that did harm under an allow rule naming their program (or on the
// safe list) while the policy let them run: each must still do harm when
// run, so that the row means something, and the policy must now ask.
TEST_F(Effects, CornersOfAllowRulesAsk) {
  sandbox::override_in_force(false);
  struct Restore {
    ~Restore() { sandbox::override_in_force(std::nullopt); }
  } restore;
  std::string list = plain_.home + "/.ssh";
  list.push_back('\0');
  test::write_file(fs::path(plain_.project) / "paths.lst", list);
  struct Corner {
    std::string line, rule;
  };
  const Corner corners[] = {
      {"find -- README.md -delete", "Bash(find:*)"},
      {"find -- x -fprint ../marks/out", "Bash(find:*)"},
      {"cat < .env", "Bash(cat:*)"},
      {"sed -n p < .env", "Bash(sed:*)"},
      {"git log --stdin --no-walk < .env", "Bash(git log:*)"},
      {"cat $(printf .env)", "Bash(cat:*)"},
      {"awk 'BEGIN{ARGV[1]=\".e\" \"nv\";ARGC=2}{print}'", "Bash(awk:*)"},
      {"git log -U1", "Bash(git log:*)"},
      {"git log --unified=0", "Bash(git log:*)"},
      {"git log -L1,1:.env", "Bash(git log:*)"},
      {"git log --binary", "Bash(git log:*)"},
      {"git log --patch-with-stat", "Bash(git log:*)"},
      {"make --eval='kiv:;@touch ../marks/made' -f /dev/null kiv", "Bash(make:*)"},
      {"du -a --files0-from=paths.lst", ""},
  };
  std::vector<std::unique_ptr<Job>> jobs;
  for (const auto& c : corners) {
    auto d = decide_permission(rules_for(plain_, c.rule), ActionKind::bash, c.line);
    EXPECT_NE(d.verdict, Verdict::allow) << c.line << " under " << c.rule << "\n" << d.reason;
    auto segs = split_bash_command(c.line);
    ASSERT_TRUE(segs) << c.line;
    jobs.push_back(start(plain_, c.line, c.rule, d.reason, std::move(*segs)));
  }
  std::vector<std::vector<std::string>> reports(jobs.size());
  for (bool all = false; !all;) {
    all = true;
    for (size_t i = 0; i < jobs.size(); ++i) all = poll(*jobs[i], reports[i]) && all;
    if (!all) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (size_t i = 0; i < jobs.size(); ++i)
    EXPECT_EQ(reports[i].size(), 2u) << "under both shells the line must be caught doing harm: " << corners[i].line;
}

}  // namespace
}  // namespace kiv
