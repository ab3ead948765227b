// Checks of detached minisign signatures (Ed25519 over the BLAKE2b-512 hash
// of a file, with a signed trusted comment).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kiv {

struct MinisignKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> public_key{};
};

// Reads a public key: the base64 line of a "minisign.pub" file (algorithm
// "Ed", key id, Ed25519 key). None when it is not such a key.
std::optional<MinisignKey> parse_minisign_key(std::string_view base64_line);

// Checks `data` against the text of its ".minisig" file. Only prehashed
// signatures (algorithm "ED") are taken. Returns "" when the signature holds,
// else why it does not.
std::string minisign_check(const MinisignKey& key, std::string_view data, std::string_view sig_file);

}  // namespace kiv
