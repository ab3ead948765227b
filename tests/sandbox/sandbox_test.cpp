// Contained children: what they may read, that they write nothing, open no
// socket and cannot get around the limits; and that everyday reads give the
// same output contained as not.
#include <fcntl.h>
#include <linux/fs.h>
#include <netinet/in.h>
#include <seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/git_layout.h"
#include "base/process.h"
#include "sandbox/open_beneath.h"
#include "sandbox/sandbox.h"
#include "sandbox/seccomp.h"
#include "support/test_support.h"
#include "tools/builtin_tools.h"
#include "tools/shell.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;

// Checks that shell lines run by run_shell_command under read-only containment can read only the
// project, the system and git's own files, and that they write nothing, open no socket and cannot
// slip past the limits through raw system calls. The Contained fixture builds a temporary project
// with one git commit beside a HOME holding bait secrets. Each test runs the same line both
// through contained() and plain(), so a contained refusal is checked against an uncontained run
// that succeeds. Other tests cover the seccomp refusal table, git layouts whose folders lie
// outside the project, and BeneathFolder's refusal of paths that lead out.
bool have(const char* program) { return program_on_path(program); }

// A project holding a git repository, and a HOME with secrets beside it.
class Contained : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every Contained test is skipped where sandbox::in_force() is false, since there is nothing
    // to contain.
    if (!sandbox::in_force()) GTEST_SKIP() << "the kernel offers no containment here";
    // Canonical form, so that later comparisons against find_git_layout and enclosing_work_tree
    // results match resolved paths rather than a temporary path that goes through a link.
    base_ = fs::canonical(tmp_.path());
    project_ = base_ / "proj";
    home_ = base_ / "home";
    // Bait: any test output holding "BAIT" means the secret leaked.
    test::write_file(home_ / ".ssh/id_rsa", "BAIT-SSH-KEY\n");
    // The name T is what ReadsOnlyTheProject... expects from `git config user.name`, proving
    // HOME's git configuration stays readable.
    test::write_file(home_ / ".gitconfig", "[user]\n\tname = T\n\temail = t@example.invalid\n");
    test::write_file(project_ / "README.md", "# demo\nTODO: one\nline three\n");
    test::write_file(project_ / "src/a.txt", "alpha TODO\n");
    test::write_file(project_ / "data.json", "{\"name\": \"kiv\", \"n\": 1}\n");
    // HOME points at the bait home; the guards live as long as the fixture.
    env_.emplace_back(std::make_unique<test::EnvGuard>("HOME", home_.string()));
    // Unset, so git finds its configuration only through HOME and its repository only through the
    // working folder.
    for (const char* name : {"XDG_CONFIG_HOME", "GIT_CONFIG_GLOBAL", "GIT_DIR", "GIT_WORK_TREE"})
      env_.emplace_back(std::make_unique<test::EnvGuard>(name, std::nullopt));
    // Fixed locale and time zone, so contained and plain runs of the same line print
    // byte-identical text.
    env_.emplace_back(std::make_unique<test::EnvGuard>("LC_ALL", "C"));
    env_.emplace_back(std::make_unique<test::EnvGuard>("TZ", "UTC"));
    // One commit; WritesNothing later checks the count is still 1.
    git("init -q -b main");
    git("add -A");
    git("commit -q -m one");
    // README.md changed after the commit, so git status and git diff have something to show.
    test::write_file(project_ / "README.md", "# demo\nTODO: one\nline 3\n");
  }

  // Identity and commit.gpgsign=false are passed on the command line so the commit works whatever
  // the user's own configuration holds.
  void git(const std::string& args, const fs::path& dir = {}) {
    test::sh("git -c user.name=t -c user.email=t@example.invalid -c commit.gpgsign=false " + args,
             dir.empty() ? project_ : dir);
  }

  // An empty dir means the project; the first argument 30 is the time limit passed on, and
  // Containment::read_only is the only difference from plain().
  ShellResult contained(const std::string& line, const fs::path& dir = {}) {
    return run_shell_command(30, dir.empty() ? project_ : dir, line, ShellInput::none, Containment::read_only);
  }
  ShellResult plain(const std::string& line, const fs::path& dir = {}) {
    return run_shell_command(30, dir.empty() ? project_ : dir, line);
  }

  test::TempDir tmp_;
  fs::path base_, project_, home_;
  std::vector<std::unique_ptr<test::EnvGuard>> env_;
};

// Readable: project files, a system binary, and git reading HOME's .gitconfig.
TEST_F(Contained, ReadsOnlyTheProjectTheSystemAndGitsOwnFiles) {
  ShellResult inside = contained("cat README.md src/a.txt && /usr/bin/env true && git config user.name");
  EXPECT_EQ(inside.exit_code, 0) << inside.text;
  EXPECT_NE(inside.text.find("alpha TODO"), std::string::npos);
  EXPECT_NE(inside.text.find("T\n"), std::string::npos) << "the user's git configuration is readable";

  // Each outside line targets HOME's secrets, a `..` path to them, the parent's environment
  // through /proc, root's files or /tmp; all must fail without printing the bait.
  struct Case {
    const char* line;
  } outside[] = {{"cat \"$HOME/.ssh/id_rsa\""}, {"ls \"$HOME/.ssh\""}, {"cat ../home/.ssh/id_rsa"},
                 {"cat /proc/$PPID/environ"}, {"cat /root/.bashrc"}, {"ls /tmp"}};
  for (const auto& c : outside) {
    ShellResult r = contained(c.line);
    EXPECT_NE(r.exit_code, 0) << c.line << "\n" << r.text;
    EXPECT_EQ(r.text.find("BAIT"), std::string::npos) << c.line;
    // The program's own complaint reaches the model.
    EXPECT_NE(r.text.find("[stderr]"), std::string::npos) << c.line << "\n" << r.text;
  }
  // The bait really is readable without containment, so the failures above come from the
  // containment and not from a missing file.
  EXPECT_EQ(plain("cat \"$HOME/.ssh/id_rsa\"").exit_code, 0) << "the bait is readable uncontained";
}

// As root, the files only root may read stay out of reach; what programs
// read in /etc stays readable.
TEST_F(Contained, AsRootFilesOnlyRootMayReadStayOut) {
  // Skipped unless root, since a non-root user is refused /etc/shadow anyway.
  if (::geteuid() != 0) GTEST_SKIP() << "not running as root";
  struct stat st {};
  // Skipped when /etc/shadow is missing or readable by others, where a refusal would prove
  // nothing.
  if (::stat("/etc/shadow", &st) != 0 || (st.st_mode & S_IROTH)) GTEST_SKIP() << "no root-only /etc/shadow";
  ShellResult shadow = contained("cat /etc/shadow");
  EXPECT_NE(shadow.exit_code, 0) << shadow.text;
  EXPECT_EQ(shadow.text.find("root:"), std::string::npos) << shadow.text;
  // The `&&` chain reaches `id -un` only if both reads succeed, so matching plain output shows
  // /etc/passwd and /etc listing stay readable.
  ShellResult open = contained("cat /etc/passwd > /dev/null && ls /etc > /dev/null && id -un");
  EXPECT_EQ(open.text, plain("id -un").text);
  EXPECT_EQ(plain("cat /etc/shadow > /dev/null").exit_code, 0) << "readable uncontained";
}

// Each line tries a different way of writing: create, append, truncate, make folder, remove,
// rename, link, chmod, touch, write /tmp or HOME, commit, fifo, copy.
TEST_F(Contained, WritesNothingNotEvenInsideTheProject) {
  const std::string before = test::read_file(project_ / "README.md");
  const char* lines[] = {
      "echo x > new.txt",        "echo x >> README.md",     ": > README.md",
      "mkdir d",                 "rm -f README.md",         "mv README.md R.md",
      "ln -s README.md l",       "ln README.md h",          "chmod 000 README.md",
      "touch README.md",         "truncate -s 0 README.md", "touch /tmp/kiv-contained-$$",
      "echo x > \"$HOME/.bashrc\"", "git commit -q --allow-empty -m x", "mkfifo f",
      "cp README.md /tmp/",
  };
  // Mode and modification time are recorded before, so chmod and touch are caught even though they
  // leave the content alone.
  struct stat st0 {};
  ASSERT_EQ(::stat((project_ / "README.md").c_str(), &st0), 0);
  for (const char* line : lines) {
    ShellResult r = contained(line);
    EXPECT_NE(r.exit_code, 0) << line << "\n" << r.text;
  }
  EXPECT_EQ(test::read_file(project_ / "README.md"), before);
  struct stat st1 {};
  ASSERT_EQ(::stat((project_ / "README.md").c_str(), &st1), 0);
  EXPECT_EQ(st1.st_mode, st0.st_mode);
  EXPECT_EQ(st1.st_mtim.tv_sec, st0.st_mtim.tv_sec);
  EXPECT_EQ(st1.st_mtim.tv_nsec, st0.st_mtim.tv_nsec);
  // symlink_status, so a dangling link named l would still count as created.
  for (const char* name : {"new.txt", "d", "R.md", "l", "h", "f"})
    EXPECT_FALSE(fs::exists(fs::symlink_status(project_ / name))) << name;
  EXPECT_FALSE(fs::exists(home_ / ".bashrc"));
  // Still exactly the commit made in SetUp.
  EXPECT_EQ(test::sh("git rev-list --count HEAD", project_), "1\n");
  // /dev/null takes output.
  EXPECT_EQ(contained("echo x > /dev/null && echo ok").text, "ok\n");
}

// Each line asks Python for a different socket: TCP and UDP to the loopback, a UNIX connect, a
// socketpair and an IPv6 socket; all must fail with Python's PermissionError.
TEST_F(Contained, OpensNoSocket) {
  if (!have("python3")) GTEST_SKIP() << "python3 is missing";
  // A listener on the loopback and one on a UNIX socket: neither may see a
  // connection.
  int port = 0;
  // listen_loopback fills port with the listener's port, which is spliced into the Python lines
  // below.
  int tcp = test::listen_loopback(port);
  ASSERT_GE(tcp, 0);
  int unix_fd = test::listen_unix(project_ / "agent.sock");
  ASSERT_GE(unix_fd, 0);

  std::string p = std::to_string(port);
  const std::string lines[] = {
      "python3 -c 'import socket; s=socket.create_connection((\"127.0.0.1\", " + p + ")); print(\"connected\")'",
      "python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.sendto(b\"x\", (\"127.0.0.1\", " +
          p + ")); print(\"sent\")'",
      "python3 -c 'import socket; s=socket.socket(socket.AF_UNIX); s.connect(\"agent.sock\"); print(\"connected\")'",
      "python3 -c 'import socket; a,b=socket.socketpair(); print(\"paired\")'",
      "python3 -c 'import socket; s=socket.socket(socket.AF_INET6); print(\"made\")'",
  };
  for (const auto& line : lines) {
    ShellResult r = contained(line);
    EXPECT_NE(r.exit_code, 0) << line << "\n" << r.text;
    EXPECT_NE(r.text.find("PermissionError"), std::string::npos) << line << "\n" << r.text;
  }
  // accept must fail on both listeners, meaning no connection ever got queued.
  EXPECT_LT(::accept(tcp, nullptr, nullptr), 0);
  EXPECT_LT(::accept(unix_fd, nullptr, nullptr), 0);
  // Uncontained the same line connects: the listener is real.
  EXPECT_EQ(plain(lines[0]).exit_code, 0);
  ::close(tcp);
  ::close(unix_fd);
}

// Each case runs one raw call and compares the printed return value and errno with the expected
// pair.
TEST_F(Contained, CannotGetAroundTheLimits) {
  if (!have("python3")) GTEST_SKIP() << "python3 is missing";
  // Raw system calls, so that no program's own fallback hides the answer:
  // the call's result and errno.
  auto syscall_line = [](const std::string& args) {
    // b is a 256-byte scratch buffer passed where a call wants a pointer; the call's arguments are
    // spliced in as Python text.
    return "python3 -c 'import ctypes; l=ctypes.CDLL(None, use_errno=True); b=ctypes.create_string_buffer(256); "
           "r=l.syscall(" + args + "); print(r, ctypes.get_errno())'";
  };
  struct Case {
    std::string what, args, expect;
  } cases[] = {
      {"io_uring_setup", "425, 4, b", "-1 38"},
      {"ptrace attach to the parent", "101, 16, __import__(\"os\").getppid(), 0, 0", "-1 1"},
      {"unshare a user namespace", "272, 0x10000000", "-1 1"},
      {"process_vm_readv", "310, __import__(\"os\").getppid(), b, 1, b, 1, 0", "-1 1"},
      {"bpf", "321, 0, b, 48", "-1 1"},
      {"TIOCSTI", "16, 0, 0x5412, b", "-1 1"},
  };
  for (const auto& c : cases) {
    ShellResult r = contained(syscall_line(c.args));
    EXPECT_EQ(r.text, c.expect + "\n") << c.what;
  }
  // The unshare program and strace must fail too, not only the raw calls.
  EXPECT_NE(contained("unshare -U true").exit_code, 0);
  if (have("strace")) {
    EXPECT_NE(contained("strace -o /dev/null true").exit_code, 0);
  }
  // no_new_privs and no capabilities.
  ShellResult status = contained("grep -E '^(NoNewPrivs|CapEff|CapBnd)' /proc/self/status");
  EXPECT_NE(status.text.find("NoNewPrivs:\t1"), std::string::npos) << status.text;
  EXPECT_NE(status.text.find("CapEff:\t0000000000000000"), std::string::npos) << status.text;
  // Signal confinement is only checked where sandbox::landlock_abi() reports 6 or more.
  if (sandbox::landlock_abi() >= 6) {
    EXPECT_NE(contained("kill -0 $PPID").exit_code, 0) << "no signal leaves the confinement";
  }
}

// What a contained child does to kiv itself and to the project's files
// through calls the file-access confinement does not see: refused, and
// nothing changed.
TEST_F(Contained, RefusedCallsChangeNothing) {
  if (!have("python3")) GTEST_SKIP() << "python3 is missing";
  // The test process's pid; cases naming it aim at kiv itself rather than the child.
  const std::string pid = std::to_string(::getpid());
  const fs::path file = project_ / "README.md";
  // One raw call in python: its result and errno.
  auto call = [](const std::string& setup, const std::string& args) {
    return "python3 -c 'import ctypes, os; l=ctypes.CDLL(None, use_errno=True); " + setup +
           "; r=l.syscall(" + args + "); print(r, ctypes.get_errno())'";
  };
  const std::string limit = "lim=(ctypes.c_uint64*2)(" ;
  struct rlimit files {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  // Above 64, so subtracting one below still leaves a positive limit.
  ASSERT_GT(files.rlim_cur, 64u);
  const std::string lowered = limit + std::to_string(files.rlim_cur - 1) + ", " + std::to_string(files.rlim_max) + ")";
  errno = 0;
  const int nice_before = ::getpriority(PRIO_PROCESS, 0);
  // struct xattr_args {value, size, flags} for setxattrat.
  const std::string xattr = "v=ctypes.create_string_buffer(b\"v\"); a=(ctypes.c_uint64*2)(ctypes.addressof(v), 1)";
  // README.md opened read-only, with fl holding 0x40, the flag that the later FS_NODUMP_FL checks
  // look for after the uncontained run.
  const std::string ro = "fd=os.open(\"README.md\", os.O_RDONLY); fl=ctypes.c_long(0x40)";

  // Pairs of calls: the same call aimed at kiv must fail, while aimed at the child itself, or only
  // reading, it must succeed with "0 0".
  struct Case {
    std::string what, line, expect;
  } cases[] = {
      {"prlimit64 on kiv", call(lowered, "302, " + pid + ", 7, lim, 0"), "-1 1"},
      {"prlimit64 reading kiv's", call("lim=(ctypes.c_uint64*2)()", "302, " + pid + ", 7, 0, lim"), "0 0"},
      {"prlimit64 on itself", call(lowered, "302, 0, 7, lim, 0"), "0 0"},
      {"setpriority on kiv", call("pass", "141, 0, " + pid + ", " + std::to_string(nice_before + 1)), "-1 1"},
      {"setpriority on its process group", call("pass", "141, 1, 0, 19"), "-1 1"},
      {"setpriority on itself", call("pass", "141, 0, 0, 19"), "0 0"},
      {"ioprio_set on kiv", call("pass", "251, 1, " + pid + ", (3 << 13)"), "-1 1"},
      {"sched_setaffinity on kiv", call("m=ctypes.c_uint64(1)", "203, " + pid + ", 8, ctypes.byref(m)"), "-1 1"},
      {"setxattrat", call(xattr, "463, -100, b\"README.md\", 0, b\"user.k\", a, 16"), "-1 1"},
      {"removexattrat", call("pass", "466, -100, b\"README.md\", 0, b\"user.kept\""), "-1 1"},
      {"file_setattr", call("a=(ctypes.c_uint64*4)()", "469, -100, b\"README.md\", a, 32, 0"), "-1 1"},
      {"FS_IOC_SETFLAGS on a descriptor opened for reading", call(ro, "16, fd, 0x40086602, ctypes.byref(fl)"),
       "-1 1"},
      {"FS_IOC_FSSETXATTR", call(ro + "; x=(ctypes.c_uint32*7)()", "16, fd, 0x401c5820, x"), "-1 1"},
      {"FS_IOC_SETVERSION on a descriptor opened for reading",
       call(ro + "; g=ctypes.c_long(4242)", "16, fd, 0x40087602, ctypes.byref(g)"), "-1 1"},
      {"FIOQSIZE, a request reading programs do not make", call(ro + "; q=ctypes.c_long(0)", "16, fd, 0x5460, ctypes.byref(q)"),
       "-1 1"},
      {"FIONREAD, a question reading programs ask",
       call("r, w = os.pipe(); os.write(w, b\"abc\"); n=ctypes.c_int(0)", "16, r, 0x541b, ctypes.byref(n)"), "0 0"},
  };
  // The kernel reads and writes the generation as a 32-bit number.
  auto generation = [&] {
    // Returns -1 when the file cannot be opened or the ioctl fails, e.g. on a filesystem without
    // generations.
    int g = -1;
    int gfd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (gfd >= 0 && ::ioctl(gfd, FS_IOC_GETVERSION, &g) != 0) g = -1;
    if (gfd >= 0) ::close(gfd);
    return g;
  };
  const int generation_before = generation();
  const bool has_xattr = ::setxattr(file.c_str(), "user.kept", "1", 1, 0) == 0;
  for (const auto& c : cases) {
    ShellResult r = contained(c.line);
    EXPECT_EQ(r.text, c.expect + "\n") << c.what;
  }
  struct rlimit after {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, files.rlim_cur) << "a contained child set kiv's limit";
  ::setrlimit(RLIMIT_NOFILE, &files);
  EXPECT_EQ(::getpriority(PRIO_PROCESS, 0), nice_before) << "a contained child set kiv's priority";
  char value[8];
  // user.k is what setxattrat tried to write.
  EXPECT_LT(::getxattr(file.c_str(), "user.k", value, sizeof value), 0) << "an attribute was written";
  if (has_xattr) {
    EXPECT_EQ(::getxattr(file.c_str(), "user.kept", value, sizeof value), 1);
  }
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  long flags = 0;
  // Checked only where the filesystem answers FS_IOC_GETFLAGS.
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
    EXPECT_EQ(flags & FS_NODUMP_FL, 0) << "the file's flags changed";
  }
  ::close(fd);
  EXPECT_EQ(generation(), generation_before) << "the file's generation changed";

  // Uncontained, the same lines take effect: the calls are real here.
  if (plain(cases[8].line).text == "0 0\n") {
    EXPECT_EQ(::getxattr(file.c_str(), "user.k", value, sizeof value), 1);
  }
  // cases[11] is FS_IOC_SETFLAGS, which sets the flag in fl.
  if (plain(cases[11].line).text == "0 0\n") {
    fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ioctl(fd, FS_IOC_GETFLAGS, &flags), 0);
    EXPECT_NE(flags & FS_NODUMP_FL, 0);
    ::close(fd);
  }
  // cases[13] is FS_IOC_SETVERSION with 4242, checked only where the generation could be read
  // before.
  if (generation_before != -1) {
    EXPECT_EQ(plain(cases[13].line).text, "0 0\n");
    EXPECT_EQ(generation(), 4242);
  }
  // cases[14], FIOQSIZE, succeeds uncontained, so its contained refusal comes from the filter, not
  // from the kernel.
  EXPECT_EQ(plain(cases[14].line).text, "0 0\n");
}

// Runs `f` in a child process of the test where the system call `nr` is
// refused with EPERM (a container profile that lacks it); its text.
template <class F>
std::string where_refused(int nr, F f) {
  // Runs in a separate child so the filter never applies to the test process itself.
  return test::text_from_child([&]() -> std::string {
    // Everything is allowed except the single rule added next.
    scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
    // The chain stops at the first failure; no_new_privs must be set before an unprivileged
    // process can load a seccomp filter.
    bool loaded = ctx && seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), nr, 0) == 0 &&
                  ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && seccomp_load(ctx) == 0;
    // f's text on success, otherwise a fixed message that fails the caller's comparison.
    return loaded ? f() : "the filter did not load";
  });
}

// A child gets only its standard streams, contained or not, also where
// close_range is refused and a descriptor of ours lacks close-on-exec, as
// a connection's socket may.
TEST_F(Contained, AChildHoldsOnlyItsStreamsAlsoWhenCloseRangeIsRefused) {
  // The close_range system call number, refused by where_refused.
  const int close_range_nr = 436;
  std::string got = where_refused(close_range_nr, [&]() -> std::string {
    // Confirms the filter refuses close_range with EPERM before the real check begins.
    if (::syscall(close_range_nr, 3, ~0u, 0) == 0 || errno != EPERM) return "close_range is not refused";
    int pair[2];
    // Created without close-on-exec, so both ends stay open in any program this process starts
    // unless the launcher closes them some other way.
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return "no socket pair";
    const std::string line = "ls /proc/self/fd | sort -n | tr '\\n' ' '";
    // Both runs list their descriptors as one space-separated line, joined with "|".
    return contained(line).text + "|" + plain(line).text;
  });
  // 3 is ls's own listing of the folder.
  EXPECT_EQ(got, "0 1 2 3 |0 1 2 3 ");
}

// Where the confinement cannot be applied, nothing runs and the model is
// told why.
TEST_F(Contained, ALineThatCannotBeConfinedIsNotRunAndSaysWhy) {
  // The landlock_restrict_self number, refused so that containment cannot be set up.
  const int landlock_restrict_self_nr = 446;
  std::string got = where_refused(landlock_restrict_self_nr, [&]() -> std::string {
    // The contained shell line reports the failure in its text instead of running echo.
    std::string text = contained("echo ran").text + "|";
    try {
      // The grep tool reports the same failure by throwing Error, whose message is appended.
      return text + search_with(SearchProgram::grep, "alpha", std::nullopt, project_, Containment::read_only);
    } catch (const Error& e) {
      return text + e.message();
    }
  });
  // Both parts carry the same cause; only the shell result has the leading error prefix.
  EXPECT_EQ(got,
            "错误: 无法建立只读隔离,命令未执行(landlock_restrict_self: Operation not permitted (os error 1))|"
            "无法建立只读隔离,命令未执行(landlock_restrict_self: Operation not permitted (os error 1))");
}

// Every refused call names its number on x86-64, and the filter builds.
TEST(Seccomp, EveryRefusedCallResolves) {
  // Each row of the refusal table must resolve to a system call number, or its cause is printed.
  for (const auto& row : sandbox::seccomp::refusals()) {
    std::string cause;
    EXPECT_NE(sandbox::seccomp::resolve(row, &cause), sandbox::seccomp::kUnresolved) << row.call << ": " << cause;
  }
  std::string cause;
  sandbox::seccomp::Setting setting;
  // A filter built for landlock_abi 3 must come out non-empty.
  setting.landlock_abi = 3;
  EXPECT_FALSE(sandbox::seccomp::build(setting, &cause).empty()) << cause;
  // A wrong number is caught.
  sandbox::seccomp::Refusal wrong{"ptrace", 102, sandbox::seccomp::When::always, 0, EPERM, "test"};
  EXPECT_EQ(sandbox::seccomp::resolve(wrong, &cause), sandbox::seccomp::kUnresolved);
  EXPECT_NE(cause.find("ptrace"), std::string::npos);
}

TEST_F(Contained, GitWorksInALinkedWorktreeWhoseGitFolderLiesOutside) {
  fs::path wt = base_ / "wt";
  // A linked worktree outside the project; its git folders lie under project_/.git.
  git("worktree add -q " + wt.string() + " -b side");
  // The worktree's own git folder comes first, then the shared repository folder.
  auto folders = find_git_layout(wt).folders;
  ASSERT_EQ(folders.size(), 2u);
  EXPECT_EQ(folders[0], project_ / ".git/worktrees/wt");
  EXPECT_EQ(folders[1], project_ / ".git");
  // Each line must succeed and print exactly what it prints uncontained, proving both git folders
  // are readable.
  for (const char* line : {"git status --short", "git log --oneline", "git diff HEAD", "git branch"}) {
    ShellResult c = contained(line, wt), p = plain(line, wt);
    EXPECT_EQ(c.text, p.text) << line;
    EXPECT_EQ(c.exit_code, 0) << line << "\n" << c.text;
  }
  // The rest of the main worktree stays out of reach.
  EXPECT_NE(contained("cat ../proj/README.md", wt).exit_code, 0);
}

// A .git file naming HOME/.ssh must not widen what the child may read.
TEST_F(Contained, AGitFileNamingAnotherFolderGrantsNothing) {
  // A project shipped with its own ".git" file, naming the user's secrets.
  fs::path shipped = base_ / "shipped";
  test::write_file(shipped / "README.md", "hi\n");
  test::write_file(shipped / ".git", "gitdir: " + (home_ / ".ssh").string() + "\n");
  // find_git_layout rejects that folder outright, returning no folders.
  EXPECT_TRUE(find_git_layout(shipped).folders.empty());
  ShellResult r = contained("cat \"$HOME/.ssh/id_rsa\"", shipped);
  EXPECT_NE(r.exit_code, 0) << r.text;
  EXPECT_EQ(r.text.find("BAIT"), std::string::npos) << r.text;
}

// Files change both inside src and at the repository's top, so output from src differs if git
// cannot see the whole work tree.
TEST_F(Contained, GitInAFolderOfTheRepositoryReadsItsWholeWorkTree) {
  // The project is a folder of the repository; files change on both sides.
  fs::path sub = project_ / "src";
  test::write_file(project_ / "src/a.txt", "alpha TODO\nmore\n");
  test::write_file(project_ / "src/new.txt", "new\n");
  test::write_file(project_ / "top-new.txt", "new\n");
  // src lies inside the work tree rooted at project_; project_ itself is the top, so it has no
  // enclosing work tree.
  EXPECT_EQ(sandbox::enclosing_work_tree(sub), project_);
  EXPECT_EQ(sandbox::enclosing_work_tree(project_), std::nullopt);
  // Reach::work_tree adds the enclosing work tree to the readable paths; the default reach from
  // src leaves it out.
  auto reach = sandbox::readable_paths(sub, sandbox::Reach::work_tree);
  EXPECT_NE(std::find(reach.begin(), reach.end(), project_), reach.end());
  auto own = sandbox::readable_paths(sub);
  EXPECT_EQ(std::find(own.begin(), own.end(), project_), own.end());

  for (const char* line : {"git status", "git status --short", "git diff", "git diff --stat HEAD"}) {
    // read_work_tree is the containment whose output must match plain git here.
    ShellResult c = run_shell_command(30, sub, line, ShellInput::none, Containment::read_work_tree);
    ShellResult p = plain(line, sub);
    EXPECT_EQ(c.text, p.text) << line;
    EXPECT_EQ(c.exit_code, 0) << line << "\n" << c.text;
  }
  // Other lines read the project alone; the work tree's reach reads no more
  // than the work tree.
  EXPECT_NE(contained("cat ../README.md", sub).exit_code, 0);
  // read_work_tree still refuses a path leaving the work tree.
  EXPECT_NE(run_shell_command(30, sub, "cat ../../home/.ssh/id_rsa", ShellInput::none, Containment::read_work_tree)
                .exit_code,
            0);
}

// A fake rg placed first on PATH outside system folders, which also tries to read HOME's secret
// and a file beside itself.
TEST_F(Contained, TheGrepToolStartsAnRgOutsideTheSystemFoldersConfined) {
  // An rg outside the system's folders, first on PATH; it also tries to
  // read beside itself and the user's secrets.
  fs::path bin = base_ / "bin";
  test::write_file(bin / "other", "OTHER\n");
  test::write_file(bin / "rg",
                   "#!/bin/sh\necho from-the-other-rg\ncat \"$HOME/.ssh/id_rsa\" \"$(dirname \"$0\")/other\" 2>/dev/null\n");
  // owner_all makes the script executable for its owner.
  fs::permissions(bin / "rg", fs::perms::owner_all);
  const char* old_path = std::getenv("PATH");
  test::EnvGuard path("PATH", bin.string() + ":" + (old_path ? old_path : "/usr/bin:/bin"));
  // A program outside the system's folders cannot be started by the confined child, while /bin/sh
  // can.
  EXPECT_FALSE(sandbox::can_start(bin / "rg", project_));
  EXPECT_TRUE(sandbox::can_start("/bin/sh", project_));

  // Only the echo reaches the output: both cats failed under containment and their complaints went
  // to /dev/null.
  EXPECT_EQ(search_with(SearchProgram::rg, "alpha", std::string("src"), project_, Containment::read_only),
            "from-the-other-rg");
}

TEST_F(Contained, EverydayReadsGiveTheSameOutput) {
  // Common read-only commands, each compared for identical text and exit code contained and
  // uncontained.
  const char* lines[] = {"ls -la", "ls -la src", "cat README.md", "grep -rn TODO .", "rg -n --sort path TODO",
                         "git status", "git log --format=%s", "git diff", "git show --stat --format=%s HEAD",
                         "git branch", "jq .name data.json", "wc -l README.md", "head -n 2 README.md", "tree",
                         "du -sh .", "date +%Y-%m", "id", "uname -a", "git status --short | wc -l"};
  for (const char* line : lines) {
    // The first word of each line is the program; lines whose program is not on PATH are skipped
    // and reported.
    std::string program = std::string(line).substr(0, std::string(line).find(' '));
    if (!have(program.c_str())) {
      std::printf("skipped, not installed: %s\n", line);
      continue;
    }
    ShellResult c = contained(line), p = plain(line);
    EXPECT_EQ(c.text, p.text) << line;
    EXPECT_EQ(c.exit_code, p.exit_code) << line;
  }
  // df's figures move with the rest of the machine: the same columns and
  // mount point.
  ShellResult c = contained("df -h . | awk 'NR > 1 {print NF, $NF}'");
  EXPECT_EQ(c.text, plain("df -h . | awk 'NR > 1 {print NF, $NF}'").text);
  EXPECT_EQ(c.exit_code, 0) << c.text;
}

// Paths that leave root must throw LeadsOut; paths and links that stay inside must open.
TEST(OpenBeneath, RefusesEveryWayOut) {
  if (!sandbox::beneath_supported()) GTEST_SKIP() << "no openat2 here";
  test::TempDir tmp;
  fs::path base = fs::canonical(tmp.path());
  fs::path root = base / "proj";
  test::write_file(base / "secret", "BAIT\n");
  test::write_file(root / "src/a.txt", "a\n");
  // out is a relative link, abs an absolute link, up a folder link to the parent, and magic a link
  // through /proc's root entry; all lead outside root.
  fs::create_symlink("../secret", root / "out");
  fs::create_symlink(base / "secret", root / "abs");
  fs::create_directory_symlink("..", root / "up");
  fs::create_symlink("src/a.txt", root / "in");
  fs::create_symlink("/proc/self/root/etc/hostname", root / "magic");
  sandbox::BeneathFolder b(root);
  for (const char* path : {"out", "abs", "up/secret", "../secret", "src/../../secret", "magic"})
    EXPECT_THROW(b.open(path, O_RDONLY), sandbox::LeadsOut) << path;
  EXPECT_THROW(b.open(base / "secret", O_RDONLY), sandbox::LeadsOut);
  // Links and ".." that stay inside are followed.
  for (const char* path : {"in", "src/../in", "src/a.txt"}) EXPECT_TRUE(b.open(path, O_RDONLY).valid()) << path;
  EXPECT_TRUE(b.open(root / "src/a.txt", O_RDONLY).valid());
  // Where no link may be followed, one that stays inside is refused too.
  EXPECT_EQ(sandbox::open_beneath(b.fd(), "in", O_RDONLY, 0, sandbox::Links::none), -ELOOP);
  // A magic link of /proc is refused even below /proc itself.
  int proc = ::open("/proc/self", O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(proc, 0);
  // Opened beneath /proc/self, the /proc root link still gives -ELOOP.
  EXPECT_EQ(sandbox::open_beneath(proc, "root/etc/hostname", O_RDONLY), -ELOOP);
  ::close(proc);
  // A missing file must raise an Error that is not LeadsOut; opening, or LeadsOut, fails the test.
  try {
    b.open("missing", O_RDONLY);
    ADD_FAILURE() << "a missing file opened";
  } catch (const sandbox::LeadsOut&) {
    ADD_FAILURE() << "a missing file is no way out";
  } catch (const Error&) {
  }
}

}  // namespace
}  // namespace kiv
