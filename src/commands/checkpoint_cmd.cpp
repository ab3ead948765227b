#include "commands/checkpoint_cmd.h"

#include "commands/not_built.h"

namespace kiv {

void cmd_checkpoint(const CheckpointAction&, const std::filesystem::path&) { not_built(); }
void cmd_undo(bool, const std::filesystem::path&) { not_built(); }
void cmd_diff(const std::optional<std::string>&, const std::filesystem::path&) { not_built(); }

}  // namespace kiv
