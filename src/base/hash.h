// Hash functions: SipHash for quick comparisons, BLAKE3 for records that
// others check.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kiv {

// SipHash with the given keys and numbers of compression and finalisation
// rounds (2 and 4 for SipHash-2-4).
uint64_t siphash(uint64_t k0, uint64_t k1, int c_rounds, int d_rounds, std::string_view data);

// The 32-byte BLAKE3 hash of `data` as 64 lower-case hex digits.
std::string blake3_hex(std::string_view data);

}  // namespace kiv
