/*
 * Checks siphash and blake3_hex against fixed expected outputs, each on an empty input and on one
 * short input.
 */
#include <gtest/gtest.h>

#include "base/hash.h"

namespace kiv {
namespace {

TEST(Hash, SipHashMatchesThePublishedVectors) {
  std::string msg;
  // The message is the 15 bytes 0 through 14, in order.
  for (int i = 0; i < 15; ++i) msg.push_back(static_cast<char>(i));
  const uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
  EXPECT_EQ(siphash(k0, k1, 2, 4, ""), 0x726fdb47dd0e0e31ULL);
  EXPECT_EQ(siphash(k0, k1, 2, 4, msg), 0xa129ca6149be45e5ULL);
}

TEST(Hash, Blake3HexMatchesThePublishedVectors) {
  EXPECT_EQ(blake3_hex(""), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  EXPECT_EQ(blake3_hex("abc"), "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
}

}  // namespace
}  // namespace kiv
