#include "commands/sessions_cmd.h"

#include "commands/not_built.h"

namespace kiv {

void cmd_sessions(const std::filesystem::path&) { not_built(); }

void cmd_export(const std::optional<std::string>&, const std::optional<std::string>&,
                const std::filesystem::path&) {
  not_built();
}

std::filesystem::path export_file_name(const std::optional<std::string>&, std::string_view,
                                       const std::filesystem::path&) {
  not_built();
}

std::string render_session_markdown(const std::vector<ChatMessage>&, std::string_view, std::string_view,
                                    std::string_view, std::string_view) {
  not_built();
}

}  // namespace kiv
