// Systems without a containment of their own: nothing is confined and the
// permission policy alone decides.
#if !defined(__linux__) && !defined(__APPLE__)
#include "sandbox/platform.h"

namespace kiv::sandbox::platform {

bool available() { return false; }
int file_confinement_version() { return 0; }
std::shared_ptr<const void> prepare(const Grants&) { return nullptr; }
int apply(const void*) noexcept { return 0; }

}  // namespace kiv::sandbox::platform
#endif
