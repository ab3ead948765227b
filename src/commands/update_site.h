// The download site of the update command and the start-up hint: its base
// address and the key its installer is signed with. Both are build settings;
// nothing at run time changes them.
#pragma once

#include <string>

namespace kiv {

struct UpdateSite {
  std::string base;        // "https://host/downloads/kivcode", no trailing "/"
  std::string public_key;  // base64 line of a minisign public key; "" when none
  bool allow_http = false; // test builds: the base may be plain http on loopback

  std::string version_url() const { return base + "/stable.txt"; }
  std::string installer_url() const { return base + "/install.sh"; }
  std::string signature_url() const { return base + "/install.sh.minisig"; }
};

// The site this build was made for.
const UpdateSite& built_in_update_site();

// The host name of a URL: what lies between "://" and the next "/", without
// a user part and without a port.
std::string url_host(const std::string& url);

}  // namespace kiv
