/*
 * Builds and enforces Landlock rulesets through raw system calls, with its own copies of the
 * constants, so that rights of later ABIs work with older headers. abi() asks the kernel for its
 * version. make_ruleset marks every right that version knows as handled, then adds path rules for
 * four sets of paths, each with fixed rights. restrict_self applies the ruleset to the calling
 * thread. A handled right that no rule grants is denied.
 */
#ifdef __linux__
#include "sandbox/landlock.h"

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace kiv::sandbox::landlock {

namespace {

// Access rights and rule types of later ABIs than the system's headers may
// know.
constexpr std::uint64_t kExecute = 1ull << 0;
constexpr std::uint64_t kWriteFile = 1ull << 1;
constexpr std::uint64_t kReadFile = 1ull << 2;
constexpr std::uint64_t kReadDir = 1ull << 3;
// Bits 0 to 12: the thirteen file rights of ABI 1.
constexpr std::uint64_t kAbi1Fs = (1ull << 13) - 1;   // execute .. make_sym
constexpr std::uint64_t kRefer = 1ull << 13;          // ABI 2
constexpr std::uint64_t kTruncate = 1ull << 14;       // ABI 3
constexpr std::uint64_t kIoctlDev = 1ull << 15;       // ABI 5
constexpr std::uint64_t kNetBindTcp = 1ull << 0;      // ABI 4
constexpr std::uint64_t kNetConnectTcp = 1ull << 1;   // ABI 4
constexpr std::uint64_t kScopeAbstractUnix = 1ull << 0;  // ABI 6
constexpr std::uint64_t kScopeSignal = 1ull << 1;        // ABI 6
constexpr std::uint32_t kCreateVersion = 1u << 0;
constexpr int kRulePathBeneath = 1;

struct RulesetAttr {
  std::uint64_t handled_access_fs;
  std::uint64_t handled_access_net;
  std::uint64_t scoped;
};

struct __attribute__((packed)) PathBeneathAttr {
  std::uint64_t allowed_access;
  std::int32_t parent_fd;
};

long create_ruleset(const RulesetAttr* attr, size_t size, std::uint32_t flags) {
  return ::syscall(SYS_landlock_create_ruleset, attr, size, flags);
}

// Example: ABI 3 gives bits 0 to 14 (ABI 1 plus refer and truncate). ABI 4 adds no file right, so
// it gives the same.
std::uint64_t handled_fs(int abi) {
  std::uint64_t fs = kAbi1Fs;
  if (abi >= 2) fs |= kRefer;
  if (abi >= 3) fs |= kTruncate;
  if (abi >= 5) fs |= kIoctlDev;
  return fs;
}

// Rights that a rule on a single file (not a folder) may carry.
std::uint64_t file_rights(int abi) {
  std::uint64_t r = kExecute | kWriteFile | kReadFile;
  if (abi >= 3) r |= kTruncate;
  if (abi >= 5) r |= kIoctlDev;
  return r;
}

int add_rule(int ruleset, const std::filesystem::path& path, std::uint64_t rights, int abi) {
  UniqueFd fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
  // A missing or unreachable path is skipped rather than treated as a failure. Any other open
  // error fails the whole ruleset.
  if (!fd.valid()) return errno == ENOENT || errno == ENOTDIR || errno == EACCES ? 0 : errno;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return errno;
  // The kernel refuses folder-only rights such as read_dir on a rule for a non-folder, so those
  // rights are masked off here.
  if (!S_ISDIR(st.st_mode)) rights &= file_rights(abi);
  PathBeneathAttr attr{rights, fd.get()};
  return ::syscall(SYS_landlock_add_rule, ruleset, kRulePathBeneath, &attr, 0) == 0 ? 0 : errno;
}

}  // namespace

int abi() {
  // With a null attribute and the version flag, the call returns the ABI number instead of a
  // ruleset. A negative result, as without Landlock, reads as 0.
  long v = create_ruleset(nullptr, 0, kCreateVersion);
  return v < 0 ? 0 : static_cast<int>(v);
}

UniqueFd make_ruleset(int abi, const std::vector<std::filesystem::path>& read,
                      const std::vector<std::filesystem::path>& devices,
                      const std::vector<std::filesystem::path>& write,
                      const std::vector<std::filesystem::path>& list, std::string* cause) {
  auto failed = [&](std::string what, int err) {
    if (cause) *cause = std::move(what) + ": " + std::strerror(err);
    return UniqueFd();
  };
  if (abi < 1) return failed("landlock", ENOSYS);
  RulesetAttr attr{handled_fs(abi), 0, 0};
  // The size tells the kernel how much of the struct to read: 8 bytes (file rights only) below ABI
  // 4, 16 from ABI 4, and all 24 from ABI 6. An older kernel is thus never handed fields it does
  // not know.
  size_t size = sizeof attr.handled_access_fs;
  if (abi >= 4) {
    // No TCP port is granted: neither bind nor connect.
    attr.handled_access_net = kNetBindTcp | kNetConnectTcp;
    size = offsetof(RulesetAttr, scoped);
  }
  if (abi >= 6) {
    // No signal to processes outside, no abstract UNIX socket of theirs.
    attr.scoped = kScopeAbstractUnix | kScopeSignal;
    size = sizeof attr;
  }
  UniqueFd ruleset(static_cast<int>(create_ruleset(&attr, size, 0)));
  if (!ruleset.valid()) return failed("landlock_create_ruleset", errno);
  const std::uint64_t read_rights = kExecute | kReadFile | kReadDir;
  std::uint64_t device_rights = kReadFile | kWriteFile;
  if (abi >= 3) device_rights |= kTruncate;
  if (abi >= 5) device_rights |= kIoctlDev;
  struct Set {
    const std::vector<std::filesystem::path>& paths;
    std::uint64_t rights;
  } sets[] = {{read, read_rights}, {devices, device_rights}, {write, handled_fs(abi)}, {list, kReadDir}};
  for (const auto& set : sets)
    for (const auto& p : set.paths)
      if (int err = add_rule(ruleset.get(), p, set.rights, abi)) return failed("landlock_add_rule " + p.string(), err);
  return ruleset;
}

KIV_BEFORE_EXEC int restrict_self(int ruleset_fd) noexcept {
  // Without no_new_privs a program started later could gain privileges the
  // rules do not foresee.
  if (::syscall(SYS_prctl, PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) != 1) return EPERM;
  return ::syscall(SYS_landlock_restrict_self, ruleset_fd, 0) == 0 ? 0 : errno;
}

}  // namespace kiv::sandbox::landlock
#endif
