/*
 * Hashes a handful of inputs with sha1 and compares each result, as lower-case hex text, with its
 * known digest.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/security/security.h"

namespace platform::security {
namespace {

std::string hex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (uint8_t byte : bytes) {
    // High nibble first, so 0xda gives index 13, 'd', then index 10, 'a'.
    text += kDigits[byte >> 4];
    text += kDigits[byte & 15];
  }
  return text;
}

TEST(Sha1, KnownDigests) {
  struct Row {
    std::string input;
    std::string digest;
  };
  const std::vector<Row> rows = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
      {std::string("\0\0", 2), "1489f923c4dca729178b3e3233458550d8dddf29"},
  };
  for (const auto& row : rows) {
    // Cut to 16 characters so that the million-byte row does not flood a failure message.
    SCOPED_TRACE(row.input.substr(0, 16));
    const Bytes input(row.input.begin(), row.input.end());
    EXPECT_EQ(hex(sha1(input)), row.digest);
  }
}

}  // namespace
}  // namespace platform::security
