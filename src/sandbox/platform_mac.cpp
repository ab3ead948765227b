// macOS: the system's sandbox profile language. Reads beneath the granted
// paths, writes to the devices only, no network.
#ifdef __APPLE__
#include <sandbox.h>

#include <string>

#include "sandbox/platform.h"

extern "C" int sandbox_init(const char* profile, uint64_t flags, char** errorbuf);

namespace kiv::sandbox::platform {

namespace {

std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

bool available() { return true; }
int file_confinement_version() { return 0; }

std::shared_ptr<const void> prepare(const Grants& grants) {
  std::string profile = "(version 1)\n(deny default)\n(allow process-fork)\n(allow process-exec)\n"
                        "(allow signal (target self))\n(allow sysctl-read)\n(allow mach-lookup)\n"
                        "(allow file-read-metadata)\n";
  for (const auto& p : grants.read)
    profile += "(allow file-read* (subpath " + quoted(p.string()) + "))\n";
  for (const auto& p : grants.devices)
    profile += "(allow file-read* file-write-data (literal " + quoted(p.string()) + "))\n";
  for (const auto& p : grants.write)
    profile += "(allow file-read* file-write* (subpath " + quoted(p.string()) + "))\n";
  return std::make_shared<const std::string>(std::move(profile));
}

int apply(const void* prepared) noexcept {
  char* err = nullptr;
  if (sandbox_init(static_cast<const std::string*>(prepared)->c_str(), 0, &err) != 0) return 1;
  return 0;
}

}  // namespace kiv::sandbox::platform
#endif
