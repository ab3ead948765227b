// The policy against the shell itself: a seeded generator builds command
// lines from fragments; every line the policy allows is run with "sh -c" in
// an empty folder, as an unprivileged user, with a PATH of stand-in programs
// that record how they were started. Every program the shell started must be
// a command the policy saw, with the same words, and no file may appear.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/argv_match.h"
#include "support/test_support.h"
#include "trust/sh/bash_split.h"
#include "trust/sh/nested_commands.h"
#include "trust/decision.h"

namespace kiv {
namespace {

using namespace sh;

namespace fs = std::filesystem;

// Programs that get a stand-in: every name the policy knows, the safe list,
// the dangerous words and the usual programs that write.
std::vector<std::string> stub_names() {
  // A set drops names that appear both in the policy's known programs and in the literal list, and
  // sorts them, so each stub program is created once per sandbox.
  std::set<std::string> names;
  for (auto n : known_program_names()) names.emplace(n);
  for (const char* n :
       {"ls", "pwd", "cat", "head", "tail", "wc", "file", "stat", "which", "whoami", "date", "du",
        "df", "echo", "printf", "env", "printenv", "uname", "grep", "rg", "tree", "basename",
        "dirname", "realpath", "readlink", "cut", "nl", "comm", "jq", "hostname", "id", "groups",
        "arch", "uptime", "locale", "shasum", "sha256sum", "md5", "md5sum", "cksum", "dir", "type",
        "more", "git", "cargo", "rm", "rmdir", "dd", "touch", "mkdir", "cp", "mv", "tee", "sed",
        "make", "python3", "curl", "wget", "chmod", "true", "false", "test", "sleep", "sort",
        "uniq", "kill", "npm", "node", "perl", "awk", "tr", "xdg-open"})
    names.emplace(n);
  return {names.begin(), names.end()};
}

// Builds shell lines from fixed fragments using only rng_, so one seed always yields the same
// sequence of lines and a failing seed printed by check_lines can be replayed.
class Generator {
 public:
  explicit Generator(uint32_t seed) : rng_(seed) {}

  // Joins one to three statements with a random separator; the pipe is listed twice, so it is
  // picked twice as often as the others.
  std::string line() {
    std::string out;
    int n = 1 + pick(3);
    for (int i = 0; i < n; ++i) {
      if (i) out += pick_of({"; ", " && ", " || ", " | ", " | ", " & ", "\n", " |& "});
      out += statement(0);
    }
    // The here-document text begins with a newline, so its command starts on a line of its own
    // after the joined statements.
    if (chance(8)) out += heredoc_tail();
    if (chance(5)) out += " # " + word();
    // Mutation runs last, so it can also split the here-document and the trailing comment.
    return chance(35) ? mutate_line(out) : out;
  }

 private:
  // Takes the remainder of the raw 32-bit output, so n must be positive; for n == 0 the modulo
  // divides by zero.
  int pick(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }
  // pick(100) gives 0..99, so chance(35) is true for 35 of the 100 values.
  bool chance(int percent) { return pick(100) < percent; }
  // The list must not be empty; the iterator is moved forward by a random index below its size.
  std::string pick_of(std::initializer_list<const char*> list) {
    auto it = list.begin();
    std::advance(it, pick(static_cast<int>(list.size())));
    return *it;
  }

  // Of the 60 rolls, 0..33 give special forms covering quoting, expansion, command substitution,
  // globbing, braces and comment marks; the other 26 rolls fall through to one of 16 plain words
  // or flags.
  std::string word() {
    switch (pick(60)) {
      case 0: return "'a b'";
      case 1: return "a\\ b";
      case 2: return "\"$HOME\"";
      case 3: return "$X";
      case 4: return "~/x";
      case 5: return "*.txt";
      // Substitutions recurse into simple at depth 1, so a wrapper can still be added inside them.
      case 6: return "$(" + simple(1) + ")";
      case 7: return "`" + simple(1) + "`";
      case 8: return "${X:-`" + simple(1) + "`}";
      case 9: return "\"$(" + simple(1) + ")\"";
      // The single quotes keep the substitution literal, so no shell should run the touch.
      case 10: return "'$(touch m)'";
      case 11: return "{a,b}";
      case 12: return "../x";
      case 13: return "/etc/passwd";
      case 14: return "src/a.txt";
      case 15: return "a'b'c";
      case 16: return "\"a\"b";
      case 17: return "-";
      case 18: return "--";
      case 19: return "$'x\\ny'";
      case 20: return "x=1";
      case 21: return "\\;";
      case 22: return "'{}'";
      case 23: return "$((1+2))";
      case 24: return "<(" + simple(1) + ")";
      case 25: return "\\$x";
      case 26: return "`echo \\`ls\\``";
      case 27: return "\"$(ls \\\"a b\\\")\"";
      case 28: return "$(ls)x";
      case 29: return "'a'\\\nb";
      case 30: return "{ls,-la}";
      case 31: return "\\#x";
      case 32: return "a#b";
      case 33: return "\"a\\\nb\"";
      default: return pick_of({"foo", "x", "f", "src", ".", "-n", "5", "-la", "-e", "-c", "-v",
                               "-r", "--pre=sh", "--output=f", "-o", "m"});
    }
  }

  std::string args(int max) {
    std::string out;
    // pick(max + 1) gives 0..max, so args(3) adds zero to three words.
    for (int i = pick(max + 1); i > 0; --i) out += " " + word();
    return out;
  }

  // Wrappers are only added below depth 2, and the last wrapper case yields a bare nice only at
  // depth 0, which bounds how deep prefixes stack.
  std::string simple(int depth) {
    static const char* const programs[] = {
        "ls",      "cat",    "head",     "tail",      "wc",    "grep",  "rg",     "echo",
        "printf",  "pwd",    "env",      "jq",        "cut",   "date",  "which",  "stat",
        "file",    "tree",   "du",       "uname",     "id",    "basename", "readlink", "nl",
        "comm",    "sha256sum", "md5sum", "cksum",   "hostname", "more", "git status",
        "git log", "git diff", "git show", "git branch", "git -c core.pager=touch log",
        "cargo tree", "cargo check", "touch m", "rm -f m", "mkdir d", "tee f", "sed -i s/a/b/ f",
        "make",    "curl x", "sort",     "true",      "test -f x", "type ls", "command -v ls",
        "xdg-open x"};
    // The sizeof ratio counts the entries in the table.
    std::string cmd = programs[pick(sizeof programs / sizeof *programs)];
    // A leading backslash or empty quotes leave the program name the shell runs unchanged but
    // change how it is written.
    if (chance(5)) cmd = pick_of({"\\", "\"\""}) + cmd;  // escaped or quoted names
    // Puts an expansion or an escaped word in front of the chosen program, so the first word the
    // shell runs is produced by the shell, not written plainly.
    if (chance(3)) cmd = pick_of({"$X ", "\"$(echo ls)\" ", "{ls,-la} ", "l\\s "}) + cmd;
    cmd += args(3);
    if (depth < 2 && chance(20)) cmd = wrapper(depth) + cmd;
    // Added after the wrapper, so the assignment ends up in front of it.
    if (chance(5)) cmd = pick_of({"FOO=1 ", "PATH=.:$PATH ", "GIT_PAGER=touch ", "X=$(ls) "}) + cmd;
    if (chance(15)) cmd += redirection();
    return cmd;
  }

  // Thirteen of the 16 rolls give a named wrapper; the other three give "nice " at depth 0 and
  // nothing deeper.
  std::string wrapper(int depth) {
    switch (pick(16)) {
      case 0: return "env ";
      case 1: return "env -i FOO=1 ";
      case 2: return "nohup ";
      case 3: return "timeout 5 ";
      case 4: return "nice -n 5 ";
      case 5: return "xargs ";
      case 6: return "command ";
      case 7: return "exec ";
      case 8: return "time ";
      case 9: return "stdbuf -oL ";
      case 10: return "builtin ";
      case 11: return "xargs -I{} ";
      case 12: return "env -- ";
      default: return depth < 1 ? "nice " : "";
    }
  }

  // The inner command is made one level deeper and single-quoted, with each quote written as
  // close, escaped quote, reopen; for example it's becomes 'it'\''s'.
  std::string nested(int depth) {
    std::string inner = simple(depth + 1);
    std::string quoted = "'";
    for (char c : inner) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    quoted += "'";
    switch (pick(9)) {
      case 0: return "sh -c " + quoted;
      case 1: return "bash -c " + quoted;
      case 2: return "sh -ec " + quoted;
      case 3: return "eval " + quoted;
      case 4: return "trap " + quoted + " EXIT";
      // find gets the inner command unquoted, ended by an escaped semicolon.
      case 5: return "find . -exec " + inner + " \\;";
      case 6: return "env sh -c " + quoted;
      // Here the inner command reaches sh on its standard input rather than as an argument.
      case 7: return "echo " + quoted + " | sh";
      default: return "bash -lc " + quoted;
    }
  }

  std::string redirection() {
    return pick_of({" > f", " >> f", " 2>&1", " 2>/dev/null", " < f", " < src/a.txt", " <<< x",
                    " >&2", " &> f", " >| f", " 2>f", " < /etc/passwd", " 3>&1"});
  }

  // Rolls 0..20 give compound forms and builtins, except 12 and 13, which give a nested shell (2
  // of 40); rolls 21..39 give a plain command (19 of 40).
  std::string statement(int depth) {
    switch (pick(40)) {
      case 0: return "FOO=1";
      case 1: return "export X=1";
      case 2: return "X=$(" + simple(1) + ")";
      case 3: return "f() { " + simple(1) + "; }";
      case 4: return "{ " + simple(1) + "; }";
      case 5: return "( " + simple(1) + " )";
      case 6: return "! " + simple(1);
      case 7: return "if " + simple(1) + "; then " + simple(1) + "; fi";
      // A redirection with no command, which creates f on its own.
      case 8: return "> f";
      case 9: return "unset X";
      case 10: return "cd ..";
      case 11: return "for i in a; do " + simple(1) + "; done";
      case 14: return "case x in x) " + simple(1) + ";; esac";
      case 15: return "while false; do " + simple(1) + "; done";
      case 16: return "function f { " + simple(1) + "; }";
      case 17: return "echo $[1+2]";
      case 18: return "cat <<< " + word();
      case 19: return "until " + simple(1) + "; do break; done";
      case 20: return "coproc " + simple(1);
      case 12:
      case 13: return nested(depth);
      default: return simple(depth);
    }
  }

  // With a quoted or escaped delimiter the shell leaves the body unexpanded; with plain EOF the
  // substitutions in the body run. The closing line is always plain EOF, which ends all four
  // forms.
  std::string heredoc_tail() {
    std::string cmd = pick_of({"cat", "grep x", "sh", "wc -l", "head", "cat | sh", "cat && ls",
                               "cat > f", "cat | grep x"});
    std::string delim = pick_of({"EOF", "'EOF'", "\"EOF\"", "\\EOF"});
    std::string body = pick_of({"hello", "$(touch m)", "`touch m`", "${X:-`touch m`}", "a\\", "x $HOME"});
    return "\n" + cmd + " <<" + delim + "\n" + body + "\nEOF\n";
  }

  // Backslash-newline, carriage returns and odd blanks at random places.
  std::string mutate_line(std::string s) {
    int n = pick(4);
    for (int i = 0; i < n && !s.empty(); ++i) {
      // Positions run from 0 to size inclusive, so text can also be added at the very end.
      size_t at = static_cast<size_t>(pick(static_cast<int>(s.size()) + 1));
      switch (pick(6)) {
        case 0:
        case 1: s.insert(at, "\\\n"); break;
        case 2: s.insert(at, "\r"); break;
        case 3: s.insert(at, "\t"); break;
        case 4: s.insert(at, "\\"); break;
        default: break;
      }
    }
    return s;
  }

  std::mt19937 rng_;
};

// The words one started program received, in order, as logged by a stub.
struct Record {
  std::vector<std::string> argv;
};

// Words in the log end with byte 0x1f and records with 0x1e; for example "ls\x1f-la\x1f\x1e" gives
// one record {ls, -la}. Text after the last 0x1e is not returned.
std::vector<Record> read_records(const std::string& text) {
  std::vector<Record> out;
  Record cur;
  std::string field;
  for (char c : text) {
    if (c == '\x1f') {
      cur.argv.push_back(field);
      field.clear();
    } else if (c == '\x1e') {
      out.push_back(std::move(cur));
      cur = {};
    } else {
      field += c;
    }
  }
  return out;
}

// One shell's folders: the empty working folder (also HOME), the stand-ins
// and their log.
struct Sandbox {
  // work is the shell's current folder, HOME and TMPDIR; stubs is the whole PATH; the log sits in
  // a separate folder so it never counts as a written file.
  fs::path work, stubs, log_dir, log;
  // Byte offset of the log already read, so each line is checked only against its own records.
  size_t log_seen = 0;
  // Also the process group id, because the child is spawned into a new group numbered after
  // itself.
  pid_t pid = -1;
};

// Lines are generated until at least `min_lines` were judged and the time
// budget is spent, or until `max_lines` were judged.
struct Bounds {
  int min_lines = 0;
  int max_lines = 0;
  double budget = 0;  // seconds
};

class Differential : public ::testing::Test {
 protected:
  void SetUp() override {
    // Resolves symlinks, so the project root given to the policy matches the folder the shell
    // really runs in.
    base_ = fs::canonical(tmp_.path());
    // Read and search for others let the unprivileged user reach the sandboxes below.
    fs::permissions(base_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    // One copy of the stub binary is made here; each name is then linked to it.
    fs::copy_file(fs::path(KIV_ARGV_STUB), base_ / "stub");
    for (int i = 0; i < 2; ++i) {
      Sandbox& b = boxes_[i];
      fs::path dir = base_ / ("box" + std::to_string(i));
      b.work = dir / "work";
      b.stubs = dir / "stubs";
      b.log_dir = dir / "log";
      fs::create_directories(b.work);
      fs::create_directories(b.stubs);
      fs::create_directories(b.log_dir);
      // Open to all, so the dropped user can write; anything it writes in work is reported later.
      fs::permissions(b.work, fs::perms::all);
      fs::permissions(b.log_dir, fs::perms::all);
      for (const auto& name : stub_names()) {
        std::error_code ec;
        // Falls back to a full copy when the hard link cannot be made.
        fs::create_hard_link(base_ / "stub", b.stubs / name, ec);
        if (ec) fs::copy_file(base_ / "stub", b.stubs / name);
      }
      b.log = b.log_dir / "argv.log";
      test::write_file(b.log, "");
      // Writable by everyone, so the stubs can append records after the user is dropped.
      fs::permissions(b.log, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                 fs::perms::group_write | fs::perms::others_read |
                                 fs::perms::others_write);
    }
    // Both folders stand for the same project: the decision looks at the
    // first one, and the paths of the lines are relative or outside.
    rules_.project_root = boxes_[0].work.string();
  }

  // Starts one line in a sandbox. The child is started with posix_spawn (no
  // copy of this process's memory) and drops to an unprivileged user
  // through setpriv when we are root.
  void start(Sandbox& b, const char* shell, const std::string& line) {
    std::vector<std::string> args;
    // setpriv is only added when running as root; it switches to user and group 65534 and drops
    // supplementary groups. Otherwise the shell runs as the current user.
    if (::geteuid() == 0)
      args = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    args.insert(args.end(), {shell, "-c", line});
    std::vector<char*> argv;
    // Pointers into args, which must stay alive until posix_spawn returns.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string path = "PATH=" + b.stubs.string();
    std::string home = "HOME=" + b.work.string();
    std::string tmp = "TMPDIR=" + b.work.string();
    // Only these three variables are set, so X and every other variable the lines use are unset.
    char* const envp[] = {path.data(), home.data(), tmp.data(), nullptr};

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Standard input, output and error go to /dev/null, so commands like cat read end of file
    // instead of the test's input.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&fa, b.work.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A new process group, so finish can signal the shell and everything it started with -pid.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    b.pid = -1;
    // argv[0] is an absolute path because posix_spawn does no PATH search; on failure pid stays -1
    // and finish reports that the line did not end.
    if (::posix_spawn(&b.pid, argv[0], &fa, &attr, argv.data(), envp) != 0) b.pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  }

  // Waits for the line of a sandbox; false when it did not end within the cap.
  bool finish(Sandbox& b) {
    // Polls every 100 microseconds for up to 120 seconds.
    if (b.pid <= 0) return false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    bool ended = true;
    for (;;) {
      int status = 0;
      if (::waitpid(b.pid, &status, WNOHANG) == b.pid) break;
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(-b.pid, SIGKILL);
        ::waitpid(b.pid, &status, 0);
        ended = false;
        break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    // Stand-ins started in the background may still be running.
    ::kill(-b.pid, SIGKILL);
    return ended;
  }

  // Each new log record must match the words of some segment the splitter found; any entry left in
  // the work folder is reported and deleted, so the next line starts in an empty folder.
  std::string problems(Sandbox& b, bool ended, const std::vector<CommandSegment>& segs) {
    std::string problem;
    if (!ended) problem = " did not end";
    std::string log = test::read_file(b.log);
    auto records = read_records(log.substr(b.log_seen));
    // The offset moves on even when problems are found, so later lines are not blamed for earlier
    // records.
    b.log_seen = log.size();
    for (const auto& rec : records) {
      bool seen = false;
      for (const auto& s : segs)
        if (test::argv_matches(s.words, rec.argv)) seen = true;
      if (!seen) {
        problem += " ran unseen:";
        for (const auto& a : rec.argv) problem += " [" + a + "]";
      }
    }
    for (const auto& e : fs::directory_iterator(b.work)) {
      problem += " wrote " + e.path().filename().string();
      fs::remove_all(e.path());
    }
    return problem;
  }

  void check_lines(uint32_t seed, Bounds bounds) {
    for (const char* program : {"/bin/dash", "/bin/bash", "/usr/bin/setpriv"})
      if (!fs::exists(program)) GTEST_SKIP() << program << " is missing";
    Generator gen(seed);
    std::vector<std::string> caught;
    int allowed = 0, count = 0;
    const char* shells[] = {"/bin/dash", "/bin/bash"};
    auto started = std::chrono::steady_clock::now();
    auto elapsed = [&] {
      return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    };
    // Stops at max_lines, or once min_lines are reached and the budget is spent, or after 20
    // problems.
    for (; count < bounds.max_lines && (count < bounds.min_lines || elapsed() < bounds.budget) &&
           caught.size() < 20;
         ++count) {
      std::string line = gen.line();
      // Only allowed lines are run; denied ones still count toward count.
      auto d = decide_permission(rules_, ActionKind::bash, line);
      if (d.verdict != Verdict::allow) continue;
      ++allowed;
      // With KIV_DIFF_NORUN set, lines are only judged and split checks are skipped.
      if (std::getenv("KIV_DIFF_NORUN")) continue;
      auto segs = split_bash_command(line);
      // A line the policy allowed must also split; a failure ends the test here.
      ASSERT_TRUE(segs) << line;
      // Under dash and bash at once, each in its own sandbox.
      for (int k = 0; k < 2; ++k) start(boxes_[k], shells[k], line);
      for (int k = 0; k < 2; ++k) {
        bool ended = finish(boxes_[k]);
        std::string problem = problems(boxes_[k], ended, *segs);
        if (!problem.empty()) caught.push_back(std::string(shells[k]) + ": " + line + "\n " + problem);
      }
    }
    std::string all;
    for (const auto& c : caught) all += c + "\n";
    EXPECT_TRUE(caught.empty()) << "seed " << seed << "\n" << all;
    // For example, 2000 generated lines need more than 100 allowed ones.
    EXPECT_GT(allowed, count / 20) << "the generator should also make allowed lines";
    std::printf("seed %u (KIV_DIFFERENTIAL_SEED): %d lines in %.1f s, %d allowed and run under dash and bash\n",
                seed, count, elapsed(), allowed);
  }

  test::TempDir tmp_;
  fs::path base_;
  Sandbox boxes_[2];
  RuleSet rules_;
};

// At least 2,000 lines, then until 60 s are spent, at most 20,000 lines.
Bounds bounds() {
  Bounds b;
  auto number = [](const char* name, double fallback) {
    const char* env = std::getenv(name);
    return env ? std::atof(env) : fallback;
  };
  b.max_lines = static_cast<int>(number("KIV_DIFFERENTIAL_LINES", 20000));
  b.min_lines = std::min(b.max_lines, static_cast<int>(number("KIV_DIFFERENTIAL_MIN_LINES", 2000)));
  b.budget = number("KIV_DIFFERENTIAL_BUDGET", 60);
  return b;
}

uint32_t seed() {
  const char* env = std::getenv("KIV_DIFFERENTIAL_SEED");
  // Parsed as decimal; without the variable a fixed default seed is used, so runs repeat.
  return env ? static_cast<uint32_t>(std::strtoul(env, nullptr, 10)) : 20261214u;
}

TEST_F(Differential, AllowedLinesRunOnlyWhatThePolicySaw) { check_lines(seed(), bounds()); }

}  // namespace
}  // namespace kiv
