#include "commands/memory_cmd.h"

#include "commands/not_built.h"

namespace kiv {

void cmd_memory(const std::optional<actions::MemoryAction>&, const std::filesystem::path&) { not_built(); }

void show_project_memory(const std::filesystem::path&, std::FILE*) { not_built(); }
bool append_memory_entry(const std::filesystem::path&, std::string_view) { not_built(); }
bool edit_project_memory(const std::filesystem::path&, std::FILE*, std::FILE*) { not_built(); }

}  // namespace kiv
