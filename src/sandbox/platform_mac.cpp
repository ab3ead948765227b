// macOS: the system's sandbox profile language, applied by the system's
// sandbox-exec, which the child is started through: nothing runs between
// fork and exec. Reads beneath the granted paths, writes to the devices
// only, no network, and only the system services programs need.
#ifdef __APPLE__
#include <unistd.h>

#include <string>
#include <vector>

#include "sandbox/platform.h"

namespace kiv::sandbox::platform {

namespace {

constexpr const char* kSandboxExec = "/usr/bin/sandbox-exec";

// The services of the system that everyday programs look up: logging,
// notifications, user and group lookups, preferences.
constexpr const char* kServices[] = {
    "com.apple.system.logger",
    "com.apple.system.notification_center",
    "com.apple.system.opendirectoryd.libinfo",
    "com.apple.system.opendirectoryd.membership",
    "com.apple.cfprefsd.daemon",
    "com.apple.cfprefsd.agent",
};

std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The profile; the child itself does nothing before exec.
class Profile final : public PreparedConfinement {
 public:
  explicit Profile(std::string text) : text_(std::move(text)) {}
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

}  // namespace

bool available(std::string* why_not) {
  if (::access(kSandboxExec, X_OK) == 0) return true;
  if (why_not) *why_not = "缺少 sandbox-exec";
  return false;
}

void try_again() {}
void use_version(std::optional<int>) {}
int file_confinement_version() { return 0; }

Prepared prepare(const Grants& grants, std::string* cause) {
  if (!available(cause)) return nullptr;
  std::string profile = "(version 1)\n(deny default)\n(allow process-fork)\n(allow process-exec)\n"
                        "(allow signal (target self))\n(allow sysctl-read)\n(allow file-read-metadata)\n";
  for (const char* service : kServices) profile += "(allow mach-lookup (global-name " + quoted(service) + "))\n";
  for (const auto& p : grants.read) profile += "(allow file-read* (subpath " + quoted(p.string()) + "))\n";
  for (const auto& p : grants.list) profile += "(allow file-read-data (literal " + quoted(p.string()) + "))\n";
  for (const auto& p : grants.devices)
    profile += "(allow file-read* file-write-data (literal " + quoted(p.string()) + "))\n";
  for (const auto& p : grants.write) profile += "(allow file-read* file-write* (subpath " + quoted(p.string()) + "))\n";
  return std::make_shared<const Profile>(std::move(profile));
}

bool attach(SpawnOptions& options, Prepared prepared) {
  const auto* profile = dynamic_cast<const Profile*>(prepared.get());
  if (!profile) return false;
  std::vector<std::string> argv = {kSandboxExec, "-p", profile->text()};
  argv.insert(argv.end(), options.argv.begin(), options.argv.end());
  options.argv = std::move(argv);
  return true;
}

}  // namespace kiv::sandbox::platform
#endif
