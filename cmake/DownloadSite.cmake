# Checks the download-site settings: KIV_DOWNLOAD_BASE (https, no trailing
# "/"; plain http only to a loopback address and only with
# KIV_DOWNLOAD_ALLOW_HTTP, which is meant for test builds) and
# KIV_UPDATE_PUBKEY (empty, or the base64 line of a minisign public key).
# Also runs on its own with `cmake -D... -P`.

if("${KIV_DOWNLOAD_BASE}" MATCHES "/$")
  message(FATAL_ERROR "KIV_DOWNLOAD_BASE must not end in \"/\": ${KIV_DOWNLOAD_BASE}")
endif()
if("${KIV_DOWNLOAD_BASE}" MATCHES "^http://")
  if(NOT KIV_DOWNLOAD_ALLOW_HTTP)
    message(FATAL_ERROR "KIV_DOWNLOAD_BASE must be an https:// address "
      "(plain http:// only for test builds with KIV_DOWNLOAD_ALLOW_HTTP=ON): ${KIV_DOWNLOAD_BASE}")
  endif()
  if(NOT "${KIV_DOWNLOAD_BASE}" MATCHES "^http://(127\\.[0-9]+\\.[0-9]+\\.[0-9]+|localhost|\\[::1\\])(:[0-9]+)?(/|$)")
    message(FATAL_ERROR "KIV_DOWNLOAD_ALLOW_HTTP allows only a loopback address: ${KIV_DOWNLOAD_BASE}")
  endif()
elseif(NOT "${KIV_DOWNLOAD_BASE}" MATCHES "^https://[^/?#@]+(/[^?#]*)?$")
  message(FATAL_ERROR "KIV_DOWNLOAD_BASE must be an https:// address: ${KIV_DOWNLOAD_BASE}")
endif()
if(NOT "${KIV_UPDATE_PUBKEY}" STREQUAL "" AND NOT "${KIV_UPDATE_PUBKEY}" MATCHES "^[A-Za-z0-9+/]+=*$")
  message(FATAL_ERROR "KIV_UPDATE_PUBKEY must be the base64 line of a minisign public key")
endif()
