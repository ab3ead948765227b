#include "commands/memory_cmd.h"

#include "commands/not_built.h"

namespace kiv {

void cmd_memory(const std::optional<MemoryAction>&, const std::filesystem::path&) { not_built(); }

}  // namespace kiv
