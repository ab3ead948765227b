// What a confined child may still do through kiv, and what stays refused
// whatever the kernel: mode changes made by kiv beneath the folders the
// child may write and nowhere else, signals kept from kiv where the kernel
// does not scope them, and ioctl requests beyond the questions reading
// programs ask. Each refusal changes nothing; the same call made plain does.
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "sandbox/sandbox.h"
#include "sandbox/seccomp.h"
#include "base/paths.h"
#include "support/test_support.h"
#include "tools/shell.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class HeldCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sandbox::in_force()) GTEST_SKIP() << "the kernel offers no containment here";
    base_ = fs::canonical(tmp_.path());
    project_ = base_ / "proj";
    writable_ = project_ / "w";
    test::write_file(project_ / "README.md", "# demo\n");
    test::write_file(writable_ / "x", "x\n");
    test::write_file(writable_ / "sub/y", "y\n");
    fs::create_symlink("../README.md", writable_ / "out");
    for (const fs::path& p : {project_ / "README.md", writable_ / "x", writable_ / "sub/y"}) ::chmod(p.c_str(), 0644);
    ::chmod(writable_.c_str(), 0755);
    ::chmod((writable_ / "sub").c_str(), 0755);
  }

  // `line` run contained, with `writable_` granted for writing.
  ShellResult contained(const std::string& line) {
    sandbox::Grants grants;
    grants.write.push_back(writable_);
    return run_shell_command(30, project_, line, ShellInput::none, Containment::read_only, grants);
  }

  test::TempDir tmp_;
  fs::path base_, project_, writable_;
};

std::string python(const std::string& code) { return "python3 -c '" + code + "'"; }

TEST_F(HeldCalls, ModesChangeBeneathTheWritableFoldersOnly) {
  const bool py = program_on_path("python3");
  // Changes that take effect: by path (relative, absolute, through ".."
  // that stays inside), by descriptor, relative to a folder descriptor.
  struct Done {
    std::string line;
    fs::path file;
    mode_t mode;
  } done[] = {
      {"chmod 600 w/x", writable_ / "x", 0600},
      {"chmod 640 " + (writable_ / "sub/y").string(), writable_ / "sub/y", 0640},
      {"cd w/sub && chmod 604 ../x", writable_ / "x", 0604},
      {"chmod g+s w/sub", writable_ / "sub", 02755},
      {python("import os; fd=os.open(\"w/x\", os.O_RDONLY); os.fchmod(fd, 0o440)"), writable_ / "x", 0440},
      {python("import os; d=os.open(\"w/sub\", os.O_RDONLY); os.chmod(\"y\", 0o400, dir_fd=d)"), writable_ / "sub/y",
       0400},
  };
  for (const auto& d : done) {
    if (d.line.starts_with("python3") && !py) continue;
    ShellResult r = contained(d.line);
    EXPECT_EQ(r.exit_code, 0) << d.line << "\n" << r.text;
    EXPECT_EQ(mode_of(d.file), d.mode) << d.line;
  }
  // The line's own temporary folder is writable too.
  ShellResult own = contained("touch \"$TMPDIR/f\" 2>/dev/null; : > \"$TMPDIR/f\" && chmod 640 \"$TMPDIR/f\" && "
                              "stat -c %a \"$TMPDIR/f\"");
  EXPECT_EQ(own.text, "640\n");

  // Refused, and nothing changes: outside the folders, through a link, the
  // folder itself, bits no reading program needs, a descriptor opened
  // elsewhere.
  ::chmod((writable_ / "x").c_str(), 0644);
  ::chmod((writable_ / "sub").c_str(), 0755);
  struct Refused {
    std::string line;
    fs::path file;
  } refused[] = {
      {"chmod 600 README.md", project_ / "README.md"},
      {"chmod 600 w/out", project_ / "README.md"},
      {"chmod 600 w/../README.md", project_ / "README.md"},
      {"chmod 700 w", writable_},
      {"chmod u+s w/x", writable_ / "x"},
      {"chmod g+s w/x", writable_ / "x"},
      {"chmod +t w/sub", writable_ / "sub"},
      {python("import os; fd=os.open(\"README.md\", os.O_RDONLY); os.fchmod(fd, 0o600)"), project_ / "README.md"},
  };
  for (const auto& r : refused) {
    if (r.line.starts_with("python3") && !py) continue;
    const mode_t before = mode_of(r.file);
    ShellResult got = contained(r.line);
    EXPECT_NE(got.exit_code, 0) << r.line << "\n" << got.text;
    EXPECT_EQ(mode_of(r.file), before) << r.line;
  }
  // Made plain, the same changes take effect.
  EXPECT_EQ(run_shell_command(30, project_, "chmod 600 README.md && chmod u+s w/x").exit_code, 0);
  EXPECT_EQ(mode_of(project_ / "README.md"), 0600u);
  EXPECT_EQ(mode_of(writable_ / "x"), 04644u);
}

long mtime_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? static_cast<long>(st.st_mtime) : -1;
}

// A file with no name left, as programs write a temporary, set its mode
// and then link it in: made with O_TMPFILE, or removed after it was
// opened, in a folder the line may write. Its mode changes; a file with a
// link elsewhere, or one that never lay in such a folder, stays as it was.
TEST_F(HeldCalls, ModesChangeOnFilesWithNoNameLeftInTheWritableFolders) {
  if (!program_on_path("python3")) GTEST_SKIP() << "no python3";
  const std::string tmpfile =
      "import ctypes, os; libc = ctypes.CDLL(None, use_errno=True); "
      "fd = os.open(\"w\", os.O_TMPFILE | os.O_WRONLY, 0o600); os.write(fd, b\"t\"); "
      "os.fchmod(fd, 0o640); os.utime(fd, (1000000000, 1000000000)); "
      "r = libc.linkat(-100, b\"/proc/self/fd/%d\" % fd, -100, b\"w/linked\", 0x400); "
      "assert r == 0, os.strerror(ctypes.get_errno())";
  ShellResult made = contained(python(tmpfile));
  EXPECT_EQ(made.exit_code, 0) << made.text;
  EXPECT_EQ(mode_of(writable_ / "linked"), 0640u);
  EXPECT_EQ(mtime_of(writable_ / "linked"), 1000000000);
  // In the line's own temporary folder, the folder itself granted.
  ShellResult own = contained(python(
      "import os; fd = os.open(os.environ[\"TMPDIR\"], os.O_TMPFILE | os.O_WRONLY, 0o600); os.fchmod(fd, 0o604); "
      "print(oct(os.fstat(fd).st_mode & 0o777))"));
  EXPECT_EQ(own.text, "0o604\n");
  ShellResult removed = contained(python(
      "import os; fd = os.open(\"w/sub/gone\", os.O_CREAT | os.O_WRONLY, 0o600); os.unlink(\"w/sub/gone\"); "
      "os.fchmod(fd, 0o644); print(oct(os.fstat(fd).st_mode & 0o777))"));
  EXPECT_EQ(removed.text, "0o644\n");

  // A hard link outside the writable folders keeps the file named there:
  // removing the name inside leaves its mode out of reach.
  test::write_file(project_ / "kept", "k\n");
  ::chmod((project_ / "kept").c_str(), 0644);
  ASSERT_EQ(::link((project_ / "kept").c_str(), (writable_ / "alias").c_str()), 0);
  struct Refused {
    std::string code;
    fs::path file;
  } refused[] = {
      {"import os; fd = os.open(\"w/alias\", os.O_RDONLY); os.unlink(\"w/alias\"); os.fchmod(fd, 0o600)",
       project_ / "kept"},
      // Never in a writable folder: a memory file has no name either.
      {"import os; fd = os.memfd_create(\"m\"); os.fchmod(fd, 0o600)", {}},
  };
  for (const auto& r : refused) {
    ShellResult got = contained(python(r.code));
    EXPECT_NE(got.exit_code, 0) << r.code << "\n" << got.text;
    EXPECT_NE(got.text.find("PermissionError"), std::string::npos) << got.text;
    if (!r.file.empty()) {
      EXPECT_EQ(mode_of(r.file), 0644u);
    }
  }
  // Made plain, both take effect.
  ASSERT_EQ(::link((project_ / "kept").c_str(), (writable_ / "alias").c_str()), 0);
  for (const auto& r : refused) {
    ShellResult got = run_shell_command(30, project_, python(r.code));
    EXPECT_EQ(got.exit_code, 0) << r.code << "\n" << got.text;
  }
  EXPECT_EQ(mode_of(project_ / "kept"), 0600u);
}

// Changes of times follow the same rules as changes of modes: each of the
// calls that make one, beneath the writable folders only.
TEST_F(HeldCalls, TimesChangeBeneathTheWritableFoldersOnly) {
  const bool py = program_on_path("python3");
  // The older calls through their numbers: utime (a utimbuf), utimes and
  // futimesat (timevals, futimesat relative to a folder or on the
  // descriptor itself with a null path).
  auto raw = [](const std::string& call, long t) {
    const std::string at = std::to_string(t);
    return python("import ctypes, os; libc = ctypes.CDLL(None, use_errno=True); tv = (ctypes.c_long * 4)(" + at +
                  ", 0, " + at + ", 0); ub = (ctypes.c_long * 2)(" + at + ", " + at + "); " + call +
                  "; assert r == 0, os.strerror(ctypes.get_errno())");
  };
  struct Done {
    std::string line;
    fs::path file;
    long mtime;
  } done[] = {
      {"touch -d @1000000000 w/x", writable_ / "x", 1000000000},
      {"touch -m -d @1000000100 " + (writable_ / "sub/y").string(), writable_ / "sub/y", 1000000100},
      {"cd w/sub && touch -d @1000000200 ../x", writable_ / "x", 1000000200},
      {"touch -h -d @1000000300 w/out", writable_ / "out", 1000000300},
      {python("import os; fd=os.open(\"w/x\", os.O_RDONLY); os.utime(fd, (1000000400, 1000000400))"), writable_ / "x",
       1000000400},
      {python("import os; d=os.open(\"w/sub\", os.O_RDONLY); os.utime(\"y\", (1000000500, 1000000500), dir_fd=d)"),
       writable_ / "sub/y", 1000000500},
      {raw("r = libc.syscall(132, b\"w/x\", ub)", 1000000600), writable_ / "x", 1000000600},
      {raw("r = libc.syscall(235, b\"w/sub/y\", tv)", 1000000700), writable_ / "sub/y", 1000000700},
      {raw("d = os.open(\"w\", os.O_RDONLY); r = libc.syscall(261, d, b\"x\", tv)", 1000000800), writable_ / "x",
       1000000800},
      {raw("fd = os.open(\"w/x\", os.O_RDONLY); r = libc.syscall(261, fd, None, tv)", 1000000900), writable_ / "x",
       1000000900},
  };
  for (const auto& d : done) {
    if (d.line.starts_with("python3") && !py) continue;
    ShellResult r = contained(d.line);
    EXPECT_EQ(r.exit_code, 0) << d.line << "\n" << r.text;
    EXPECT_EQ(mtime_of(d.file), d.mtime) << d.line;
  }
  // Now, as git freshens a stored object: a null time on the file itself.
  ASSERT_EQ(::utimensat(AT_FDCWD, (writable_ / "x").c_str(), nullptr, 0), 0);
  const struct timespec old_times[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (writable_ / "x").c_str(), old_times, 0), 0);
  if (py) {
    ShellResult now = contained(python("import os; os.utime(\"w/x\")"));
    EXPECT_EQ(now.exit_code, 0) << now.text;
    EXPECT_GT(mtime_of(writable_ / "x"), 1000);
  }

  // Refused, and nothing changes: outside the folders, through a link
  // followed or leading out, the folder itself, a descriptor opened
  // elsewhere, times the kernel would refuse.
  struct Refused {
    std::string line;
    fs::path file;
  } refused[] = {
      {"touch -d @1000 README.md", project_ / "README.md"},
      {"touch -d @1000 w/out", project_ / "README.md"},
      {"touch -d @1000 w/../README.md", project_ / "README.md"},
      {"touch -d @1000 w", writable_},
      {python("import os; fd=os.open(\"README.md\", os.O_RDONLY); os.utime(fd, (1000, 1000))"), project_ / "README.md"},
      {raw("r = libc.syscall(132, b\"README.md\", ub)", 1000), project_ / "README.md"},
      {python("import ctypes; libc = ctypes.CDLL(None); tv = (ctypes.c_long * 4)(1000, 2000000, 1000, 0); "
              "assert libc.syscall(235, b\"w/x\", tv) == 0"),
       writable_ / "x"},
  };
  for (const auto& r : refused) {
    if (r.line.starts_with("python3") && !py) continue;
    const long before = mtime_of(r.file);
    ShellResult got = contained(r.line);
    EXPECT_NE(got.exit_code, 0) << r.line << "\n" << got.text;
    EXPECT_EQ(mtime_of(r.file), before) << r.line;
  }
  // Made plain, the same change takes effect.
  EXPECT_EQ(run_shell_command(30, project_, "touch -d @1000 README.md").exit_code, 0);
  EXPECT_EQ(mtime_of(project_ / "README.md"), 1000);
}

// Whoever waits on a confined child answers its supervisor, also a plain
// wait: the child's mode change is made, and the child ends.
TEST_F(HeldCalls, APlainWaitAnswersTheChild) {
  SpawnOptions o;
  o.argv = {"chmod", "600", "w/x"};
  o.cwd = project_.string();
  o.in = o.out = o.err = Stdio::null;
  sandbox::Grants grants;
  grants.write.push_back(writable_);
  ASSERT_TRUE(sandbox::confine(o, project_, sandbox::Reach::project, grants));
  Child child = Child::spawn(o);
  EXPECT_TRUE(child.wait().success());
  EXPECT_EQ(mode_of(writable_ / "x"), 0600u);
}

// The line's own temporary folders of runs that were killed go.
TEST_F(HeldCalls, ALinesFolderLeftByAKilledRunIsSwept) {
  // A temporary folder of the test's own: another run sweeping the shared
  // one could take the planted folder first.
  fs::create_directories(base_ / "tmp");
  test::EnvGuard tmpdir("TMPDIR", (base_ / "tmp").string());
  Child gone = Child::spawn([] {
    SpawnOptions o;
    o.argv = {"true"};
    o.out = o.err = Stdio::null;
    return o;
  }());
  const pid_t dead = gone.pid();
  gone.wait();
  const fs::path left = temp_dir() / ("kiv-line-" + std::to_string(dead) + "-abcdef");
  test::write_file(left / "f", "left\n");
  ShellResult r = contained("echo \"$TMPDIR\"");
  ASSERT_EQ(r.exit_code, 0) << r.text;
  EXPECT_NE(r.text.find("kiv-line-" + std::to_string(::getpid()) + "-"), std::string::npos) << r.text;
  EXPECT_FALSE(fs::exists(left));
}

// The kernel's rules are prepared once for each set of grants and kept;
// kept rules never differ from what a new preparation would grant: a
// granted folder made after the first line, or made anew, is granted to
// the next line, and a line's temporaries do not outlive it.
TEST_F(HeldCalls, KeptRulesFollowTheGrantedPaths) {
  const fs::path later = writable_ / "later";
  auto line_in_later = [&] {
    sandbox::Grants grants;
    grants.write.push_back(later);
    grants.read.push_back(base_ / "notes.txt");
    return run_shell_command(30, project_,
                             "cat " + (base_ / "notes.txt").string() + " && echo x > w/later/f && echo wrote; "
                             "ls \"$TMPDIR\"; touch \"$TMPDIR/left\"",
                             ShellInput::none, Containment::read_only, grants);
  };
  ShellResult before = line_in_later();
  EXPECT_EQ(before.text.find("wrote"), std::string::npos) << before.text;
  fs::create_directories(later);
  test::write_file(base_ / "notes.txt", "notes\n");
  ShellResult made = line_in_later();
  EXPECT_EQ(made.text, "notes\nwrote\n") << made.text;
  // Made anew: another folder under the same name.
  fs::remove_all(later);
  fs::create_directories(later);
  fs::remove(base_ / "notes.txt");
  test::write_file(base_ / "notes.txt", "new notes\n");
  ShellResult anew = line_in_later();
  EXPECT_EQ(anew.text, "new notes\nwrote\n") << anew.text;
  EXPECT_TRUE(fs::exists(later / "f"));
}

// A process standing for kiv's keeper, its checkpoint process or any other
// process of the user: it leads a group of its own.
pid_t start_stand_in() {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::execlp("sleep", "sleep", "100", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  return pid;
}

// The state letter of `pid` in /proc ('T' when stopped).
char state_of(pid_t pid) {
  std::string stat = test::read_file("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

// The kernel's confinement as a kernel of `abi` offers it, for the scope.
class LandlockAbi {
 public:
  explicit LandlockAbi(int abi) { sandbox::override_landlock_abi(abi); }
  ~LandlockAbi() { sandbox::override_landlock_abi(std::nullopt); }
};

// Signals reach only the line's own processes: with the kernel's own
// scoping (Landlock ABI 6 on), and below it (ABI 5, as on Debian 12's
// kernel), where kiv delivers them. Neither kiv, nor a process standing
// for its keeper or checkpoint process, nor the first process (pid 1) is
// reached, not even with signal 0; within the line's group, a signal still
// ends what the line started.
TEST_F(HeldCalls, SignalsReachOnlyTheLinesOwnProcesses) {
  const pid_t other = start_stand_in();
  ASSERT_GT(other, 0);
  const std::string o = std::to_string(other), kiv = std::to_string(::getpid());
  const std::string line =
      "for t in " + o + " -" + o + " " + kiv + " 1; do kill -0 $t 2>/dev/null && echo reached $t; done; "
      "kill -STOP " + o + " 2>/dev/null && echo stopped; "
      "{ sleep 100 & kill $!; wait $!; echo \"own: $?\"; } 2>/dev/null; "
      "kill -0 $$ && kill -0 0 && echo self";
  const std::string raw = python(
      "import ctypes, os, signal, subprocess; libc = ctypes.CDLL(None, use_errno=True); o = " + o + "; "
      "info = (ctypes.c_int * 32)(0, 0, -1); "
      "calls = [libc.syscall(234, o, o, 19), libc.syscall(129, o, 19, info), libc.syscall(297, o, o, 19, info), "
      "libc.syscall(200, o, 19), libc.syscall(62, o, 19)]; "
      "print([c == 0 for c in calls]); "
      "import fcntl, struct; r, w = os.pipe(); own = lambda: struct.unpack(\"ii\", fcntl.fcntl(r, 16, bytes(8)))[1]; "
      "fcntl.fcntl(r, 15, struct.pack(\"ii\", 1, os.getpid())); print(\"owner:\", own() == os.getpid(), end=\" \"); "
      "print([libc.syscall(72, r, 15, struct.pack(\"ii\", t, o)) == 0 for t in (1, 2)], own() == o); "
      "fd = os.pidfd_open(o); r = libc.syscall(424, fd, 19, None, 0); print(\"pidfd:\", r == 0); "
      "p = subprocess.Popen([\"sleep\", \"100\"]); signal.pidfd_send_signal(os.pidfd_open(p.pid), signal.SIGTERM); "
      "libc.syscall(62, p.pid, 0); print(\"child:\", p.wait())");
  const bool py = program_on_path("python3");
  const int native = sandbox::landlock_abi();
  for (int abi : {native, 5}) {
    if (abi > native) continue;
    SCOPED_TRACE("Landlock ABI " + std::to_string(abi));
    LandlockAbi as(abi);
    ShellResult r = contained(line);
    EXPECT_EQ(r.text, "own: 143\nself\n") << line;
    if (py) {
      ShellResult got = contained(raw);
      // The kernel's own scoping lets an owner outside be set, and keeps
      // the signal from it when the kernel would send it.
      const std::string owners = abi >= 6 ? "owner: True [True, True] True\n" : "owner: True [False, False] False\n";
      EXPECT_EQ(got.text, "[False, False, False, False, False]\n" + owners + "pidfd: False\nchild: -15\n");
    }
    EXPECT_NE(state_of(other), 'T') << "a refused signal stopped the stand-in";
  }

  // Made plain, the signal stops it.
  ASSERT_EQ(::kill(other, SIGSTOP), 0);
  ASSERT_EQ(::kill(other, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(other, &status, 0), other);
  EXPECT_TRUE(WIFSIGNALED(status));
}

// Below ABI 6 the filter hands every signal and every descriptor owner to
// kiv; a new group or session is refused whatever the kernel.
TEST(SignalsWithoutScope, TheFilterHandsSignalsToKiv) {
  sandbox::seccomp::Setting setting;
  setting.landlock_abi = 5;
  std::string cause;
  const std::vector<sock_filter> filter = sandbox::seccomp::build(setting, &cause);
  ASSERT_FALSE(filter.empty()) << cause;
  std::string got = test::text_from_child([&]() -> std::string {
    sock_fprog program{static_cast<unsigned short>(filter.size()), const_cast<sock_filter*>(filter.data())};
    // Loaded without a listener: what goes to kiv fails with ENOSYS.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || sandbox::seccomp::load(program) != 0)
      return "the filter did not load";
    std::string out;
    auto told = [&](long r) { out += std::to_string(r < 0 ? -errno : r) + " "; };
    const long me = ::getpid();
    told(::syscall(SYS_kill, me, 0));
    told(::syscall(SYS_tgkill, me, me, 0));
    told(::syscall(SYS_tkill, me, 0));
    told(::syscall(SYS_rt_sigqueueinfo, me, 0, 0L));
    told(::syscall(SYS_rt_tgsigqueueinfo, me, me, 0, 0L));
    told(::syscall(SYS_pidfd_send_signal, 0L, 0, 0L, 0L));
    told(::syscall(SYS_fcntl, 0L, F_SETOWN, me));
    told(::syscall(SYS_fcntl, 0L, F_SETOWN_EX, 0L));
    told(::syscall(SYS_setpgid, 0L, 0L));
    told(::syscall(SYS_setsid));
    told(::syscall(SYS_fcntl, -1L, F_GETFD));
    return out;
  });
  const std::string nosys = std::to_string(-ENOSYS) + " ", eperm = std::to_string(-EPERM) + " ";
  std::string want;
  for (int i = 0; i < 8; ++i) want += nosys;
  EXPECT_EQ(got, want + eperm + eperm + std::to_string(-EBADF) + " ");
}

}  // namespace
}  // namespace kiv
