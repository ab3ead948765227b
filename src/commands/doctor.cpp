#include "commands/doctor.h"

#include "commands/not_built.h"

namespace kiv {

void run_doctor(const std::filesystem::path&) { not_built(); }

}  // namespace kiv
