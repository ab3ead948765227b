/*
 * Provides the download site that the build sets, and extracts the host part of a URL. The #error
 * stops compilation when any of the three build macros is missing.
 */
#include "commands/update_site.h"

#if !defined(KIV_DOWNLOAD_BASE) || !defined(KIV_UPDATE_PUBKEY) || !defined(KIV_DOWNLOAD_ALLOW_HTTP)
#error "the download site must be set by the build"
#endif

namespace kiv {

const UpdateSite& built_in_update_site() {
  // Built once on first use; HTTP is allowed only when the build macro is nonzero.
  static const UpdateSite site{KIV_DOWNLOAD_BASE, KIV_UPDATE_PUBKEY, KIV_DOWNLOAD_ALLOW_HTTP != 0};
  return site;
}

std::string url_host(const std::string& url) {
  size_t start = url.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  size_t end = url.find_first_of("/?#", start);
  std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  if (size_t at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    // An unclosed bracket returns the whole authority.
    return close == std::string::npos ? authority : authority.substr(0, close + 1);
  }
  if (size_t colon = authority.find(':'); colon != std::string::npos) authority.erase(colon);
  return authority;
}

}  // namespace kiv
