#include "commands/sessions_cmd.h"

#include "commands/not_built.h"

namespace kiv {

void cmd_sessions(const std::filesystem::path&) { not_built(); }

void cmd_export(const std::optional<std::string>&, const std::optional<std::string>&,
                const std::filesystem::path&) {
  not_built();
}

}  // namespace kiv
