#include "commands/checkpoint_cmd.h"

#include "commands/not_built.h"

namespace kiv {

void cmd_checkpoint(const actions::CheckpointAction&, const std::filesystem::path&) { not_built(); }
void cmd_undo(bool, const std::filesystem::path&) { not_built(); }
void cmd_diff(const std::optional<std::string>&, const std::filesystem::path&) { not_built(); }

void print_checkpoint_list(const std::optional<std::filesystem::path>&, std::FILE*) { not_built(); }
void print_diff_stat(const std::filesystem::path&, std::string_view, std::string_view, std::FILE*, std::FILE*) {
  not_built();
}

}  // namespace kiv
