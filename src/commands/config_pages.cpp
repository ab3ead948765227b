#include "commands/config_pages.h"

#include "commands/not_built.h"

namespace kiv {

void cmd_config() { not_built(); }
void cmd_permissions(const std::filesystem::path&) { not_built(); }

}  // namespace kiv
