// Systems without a containment of their own: nothing is confined and the
// permission policy alone decides.
#if !defined(__linux__) && !defined(__APPLE__)
#include "sandbox/platform.h"

namespace kiv::sandbox::platform {

bool available(std::string* why_not) {
  if (why_not) *why_not = "本系统不提供隔离";
  return false;
}
void try_again() {}
void use_version(std::optional<int>) {}
int file_confinement_version() { return 0; }
Prepared prepare(const Grants&, std::string* cause) {
  if (cause) *cause = "本系统不提供隔离";
  return nullptr;
}
bool attach(SpawnOptions&, Prepared) { return false; }

}  // namespace kiv::sandbox::platform
#endif
