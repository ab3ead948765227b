#include "commands/config_pages.h"

#include "commands/not_built.h"

namespace kiv {

std::string mask_url_password(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  size_t start = scheme + 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  std::string_view authority = url.substr(start, end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  size_t colon = authority.find(':');
  if (colon == std::string_view::npos || colon > at) return std::string(url);
  std::string out(url.substr(0, start + colon + 1));
  out += "***";
  out += url.substr(start + at);
  return out;
}

std::string_view permission_mode_label(PermissionMode) { not_built(); }

void cmd_config() { not_built(); }
void cmd_permissions(const std::filesystem::path&) { not_built(); }
void print_permission_rules(const Permissions&, PermissionMode, const std::filesystem::path&, std::FILE*) {
  not_built();
}

}  // namespace kiv
