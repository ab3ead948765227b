/*
 * Verifies minisign detached signatures with libsodium. parse_minisign_key decodes a public key
 * line, and minisign_check splits the signature file into lines, matches the key id, verifies the
 * Ed25519 signature over the BLAKE2b hash of the data, then verifies the global signature binding
 * the trusted comment. Every check returns a reason text on failure and the empty string when all
 * pass; sodium_ready gates both entry points.
 */
#include "commands/minisign.h"

#include <sodium.h>

#include <cstring>
#include <vector>

namespace kiv {

namespace {

constexpr size_t kSigFileLimit = 4096;

bool sodium_ready() {
  // A static local, so sodium_init runs once per process and its result is cached; a failed start
  // is never retried.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Decodes standard base64 (with padding) into exactly `size` bytes.
std::optional<std::vector<unsigned char>> decode_exact(std::string_view text, size_t size) {
  std::vector<unsigned char> out(size + 1);
  size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  // The whole text must be consumed and the length must be exact: a key is 2 + 8 + 32 = 42 bytes,
  // which is 56 base64 characters.
  if (end != text.data() + text.size() || len != size) return std::nullopt;
  out.resize(size);
  return out;
}

// Splits the signature file into its lines, without "\n" or a final "\r".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  // A valid file has 4 lines, or 5 with an empty last one, so the cap of 8 only bounds work on
  // text that is rejected anyway.
  while (!text.empty() && lines.size() < 8) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    // A final "\n" leaves `text` empty and ends the loop, so "a\nb\n" gives two lines, not three.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

}  // namespace

std::optional<MinisignKey> parse_minisign_key(std::string_view base64_line) {
  if (!sodium_ready()) return std::nullopt;
  auto bytes = decode_exact(base64_line, 2 + 8 + 32);
  // Layout: 2 algorithm bytes, 8 key id bytes, 32 key bytes, hence the offsets 2 and 10 below.
  if (!bytes || (*bytes)[0] != 'E' || (*bytes)[1] != 'd') return std::nullopt;
  MinisignKey key;
  std::memcpy(key.key_id.data(), bytes->data() + 2, 8);
  std::memcpy(key.public_key.data(), bytes->data() + 10, 32);
  return key;
}

std::string minisign_check(const MinisignKey& key, std::string_view data, std::string_view sig_file) {
  if (!sodium_ready()) return "签名库无法初始化";
  // The size is checked before splitting, so all parsing below works on a bounded text.
  if (sig_file.size() > kSigFileLimit) return "签名文件过大";
  std::vector<std::string_view> lines = lines_of(sig_file);
  // Four lines; an empty fifth one is the final line end.
  if (lines.size() < 4 || (lines.size() > 4 && !(lines.size() == 5 && lines[4].empty())))
    return "签名文件格式不对";
  constexpr std::string_view kUntrusted = "untrusted comment: ";
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (!lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) return "签名文件格式不对";

  auto sig = decode_exact(lines[1], 2 + 8 + crypto_sign_BYTES);
  if (!sig) return "签名文件格式不对";
  if ((*sig)[0] != 'E' || (*sig)[1] != 'D') return "签名算法不受支持";
  // The key id is compared before any verification, so a file signed with another key is reported
  // as such rather than as a bad signature.
  if (std::memcmp(sig->data() + 2, key.key_id.data(), 8) != 0) return "签名不是用内置公钥签的";
  const unsigned char* signature = sig->data() + 10;

  // The signature covers the unkeyed BLAKE2b hash at its largest size, not the data itself.
  unsigned char hash[crypto_generichash_BYTES_MAX];
  crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                     nullptr, 0);
  if (crypto_sign_verify_detached(signature, hash, sizeof hash, key.public_key.data()) != 0)
    return "签名不符";

  // The fourth line signs the 64 signature bytes followed by the trusted comment text after its
  // prefix, which ties that comment to this signature.
  auto global = decode_exact(lines[3], crypto_sign_BYTES);
  if (!global) return "签名文件格式不对";
  std::string_view comment = lines[2].substr(kTrusted.size());
  std::vector<unsigned char> signed_part(signature, signature + crypto_sign_BYTES);
  signed_part.insert(signed_part.end(), comment.begin(), comment.end());
  if (crypto_sign_verify_detached(global->data(), signed_part.data(), signed_part.size(),
                                  key.public_key.data()) != 0)
    return "可信注释的签名不符";
  return "";
}

}  // namespace kiv
