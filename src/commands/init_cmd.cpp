#include "commands/init_cmd.h"

#include "commands/not_built.h"

namespace kiv {

void init_project(const std::filesystem::path&) { not_built(); }

}  // namespace kiv
