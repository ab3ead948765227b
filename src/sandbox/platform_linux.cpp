#ifdef __linux__
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <vector>

#include "base/fd.h"
#include "sandbox/landlock.h"
#include "sandbox/platform.h"
#include "sandbox/seccomp.h"
#include "sandbox/supervisor.h"

namespace kiv::sandbox::platform {

namespace {

// The system call's error number, 0 on success.
// Every argument is passed: prctl refuses stray values in unused ones.
KIV_BEFORE_EXEC int call(long nr, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0) noexcept {
  return ::syscall(nr, a, b, c, d, e) == 0 ? 0 : errno;
}

// Drops every capability, also for a user running as root: with
// no_new_privs set, no program started later gets them back.
KIV_BEFORE_EXEC int drop_capabilities() noexcept {
  for (long cap = 0; cap < 64; ++cap)
    if (call(SYS_prctl, PR_CAPBSET_DROP, cap) == EINVAL) break;
  call(SYS_prctl, PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL);
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2];
  for (auto& d : data) d.effective = d.permitted = d.inheritable = 0;
  return call(SYS_capset, reinterpret_cast<long>(&header), reinterpret_cast<long>(data));
}

// The confinement's version: the kernel's, or a lower one tests ask for.
std::optional<int>& asked_version() {
  static std::optional<int> version;
  return version;
}

// The filter, built once for each version of the file-access confinement.
struct Filter {
  std::vector<sock_filter> code;
  sock_fprog program{};
  std::string cause;
};

const Filter& filter() {
  static std::map<int, Filter>* built = new std::map<int, Filter>;
  const int version = file_confinement_version();
  auto [at, made] = built->try_emplace(version);
  if (made) {
    seccomp::Setting setting;
    setting.landlock_abi = version;
    at->second.code = seccomp::build(setting, &at->second.cause);
    at->second.program = {static_cast<unsigned short>(at->second.code.size()), at->second.code.data()};
  }
  return at->second;
}

// What every child of one confinement shares: the kernel's rules, and the
// folders it may write, where its supervisor makes its mode changes.
class Rules final : public PreparedConfinement {
 public:
  Rules(UniqueFd ruleset, std::shared_ptr<const WriteFolders> folders)
      : ruleset_(std::move(ruleset)), folders_(std::move(folders)) {}
  int ruleset() const { return ruleset_.get(); }
  const std::shared_ptr<const WriteFolders>& folders() const { return folders_; }

 private:
  UniqueFd ruleset_;
  std::shared_ptr<const WriteFolders> folders_;
};

// One child's step before exec: the rules, the filter, the filter's
// listener sent to the parent over `channel` (the program never holds it),
// then no capabilities.
class ChildStep final : public BeforeExec {
 public:
  ChildStep(std::shared_ptr<const Rules> rules, UniqueFd channel)
      : rules_(std::move(rules)), channel_(std::move(channel)), filter_(filter()) {}

  KIV_BEFORE_EXEC int run(const char** step) const noexcept override {
    *step = "no_new_privs";
    if (int err = call(SYS_prctl, PR_SET_NO_NEW_PRIVS, 1)) return err;
    *step = "landlock_restrict_self";
    if (int err = landlock::restrict_self(rules_->ruleset())) return err;
    *step = "seccomp";
    int listener = -1;
    if (int err = seccomp::load(filter_.program, &listener)) return err;
    if (listener >= 0) {
      *step = "sendmsg";
      int err = send_listener(channel_.get(), listener);
      call(SYS_close, listener);
      if (err) return err;
    }
    *step = "capset";
    return drop_capabilities();
  }

 private:
  std::shared_ptr<const Rules> rules_;
  UniqueFd channel_;
  const Filter& filter_;
};

// Tries the steps of a confined child once in a throwaway child: a kernel
// may offer Landlock and seccomp and still refuse them to this process (a
// container's own filter, a seccomp profile). Empty when they work, else
// the step that failed and its error.
std::string try_child_steps() {
  std::string cause;
  UniqueFd ruleset = landlock::make_ruleset(file_confinement_version(), {}, {}, {}, {}, &cause);
  if (!ruleset.valid()) return cause;
  int pair[2], report[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
    return std::string("socketpair: ") + std::strerror(errno);
  UniqueFd parent_end(pair[0]);
  const ChildStep steps(std::make_shared<const Rules>(std::move(ruleset), std::make_shared<const WriteFolders>(
                                                                             std::vector<std::filesystem::path>{})),
                        UniqueFd(pair[1]));
  if (::pipe2(report, O_CLOEXEC) != 0) return std::string("pipe: ") + std::strerror(errno);
  UniqueFd reading(report[0]), writing(report[1]);
  const pid_t pid = ::fork();
  if (pid < 0) return std::string("fork: ") + std::strerror(errno);
  if (pid == 0) {
    const char* step = "";
    if (int err = steps.run(&step)) {
      std::string told = std::string(step) + ": " + std::strerror(err);
      (void)!::write(writing.get(), told.data(), told.size());
    }
    ::_exit(0);
  }
  writing.reset();
  std::string told;
  char buf[256];
  for (ssize_t n; (n = ::read(reading.get(), buf, sizeof buf)) != 0 && told.size() < 4096;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    told.append(buf, static_cast<size_t>(n));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (told.empty() && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) told = "试运行的子进程异常结束";
  return told;
}

std::optional<std::string>& tried() {
  static std::optional<std::string> result;
  return result;
}

}  // namespace

void try_again() { tried().reset(); }

int file_confinement_version() {
  static const int v = landlock::abi();
  return asked_version() ? std::min(*asked_version(), v) : v;
}

void use_version(std::optional<int> version) { asked_version() = version; }

bool available(std::string* why_not) {
  auto no = [&](std::string why) {
    if (why_not) *why_not = std::move(why);
    return false;
  };
  if (file_confinement_version() < 1) return no("内核未提供 Landlock");
  if (::prctl(PR_GET_SECCOMP, 0, 0, 0, 0) < 0) return no(std::string("seccomp 不可用:") + std::strerror(errno));
  if (filter().code.empty()) return no("seccomp 过滤器无法建立:" + filter().cause);
  if (!tried()) tried() = try_child_steps();
  if (!tried()->empty()) return no("内核提供 Landlock,但无法施加(" + *tried() + ")");
  return true;
}

Prepared prepare(const Grants& grants, std::string* cause) {
  if (!available(cause)) return nullptr;
  UniqueFd fd = landlock::make_ruleset(file_confinement_version(), grants.read, grants.devices, grants.write,
                                       grants.list, cause);
  if (!fd.valid()) return nullptr;
  return std::make_shared<const Rules>(std::move(fd), std::make_shared<const WriteFolders>(grants.write));
}

bool attach(SpawnOptions& options, Prepared prepared) {
  auto rules = std::dynamic_pointer_cast<const Rules>(prepared);
  if (!rules) return false;
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return false;
  auto folders = rules->folders();
  options.before_exec = std::make_shared<const ChildStep>(std::move(rules), UniqueFd(pair[1]));
  options.supervisor = std::make_shared<ModeSupervisor>(UniqueFd(pair[0]), std::move(folders));
  return true;
}

}  // namespace kiv::sandbox::platform
#endif
