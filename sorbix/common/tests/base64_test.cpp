/*
 * Tests base64 encoding and decoding by round trips over random bytes and by a table of malformed
 * texts with the exact error expected for each.
 */
#include <gtest/gtest.h>

#include <random>

#include "sorbix/common/base64.h"

namespace sorbix {
namespace {

TEST(Base64, RoundTripsRandomBytes) {
  std::mt19937_64 rng(64);
  for (int round = 0; round < 500; ++round) {
    // Lengths 0 to 39 cover each remainder modulo 3, hence each amount of padding.
    std::vector<std::uint8_t> bytes(rng() % 40);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    const std::string text = base64_encode(bytes.data(), bytes.size());
    EXPECT_EQ(text.size() % 4, 0U);
    const auto decoded = base64_decode(text);
    ASSERT_TRUE(decoded.has_value()) << text;
    EXPECT_EQ(*decoded, bytes);
  }
}

TEST(Base64, KnownTextsAndErrors) {
  EXPECT_EQ(base64_encode(reinterpret_cast<const std::uint8_t*>("hello"), 5), "aGVsbG8=");
  EXPECT_EQ(*base64_decode("aGVsbG8="), (std::vector<std::uint8_t>{'h', 'e', 'l', 'l', 'o'}));
  EXPECT_TRUE(base64_decode("")->empty());
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // Errors give the index and the byte's numeric value: '@' is 64. In "aGVsbG9=" the '9' stands
  // for 61, whose two lowest bits fall outside the last whole byte and must be zero; '8', which is
  // 60, passes.
  for (const Case& c : {
           Case{"aGV@", "InvalidByte(3, 64)"},
           Case{"aG=sbG8=", "InvalidByte(2, 61)"},
           Case{"aGVsb", "InvalidLength(5)"},
           Case{"aGVsbG8", "InvalidPadding"},
           Case{"aGVsbG8==", "InvalidPadding"},
           Case{"aGVsbA===", "InvalidPadding"},
           Case{"aGVsbG9=", "InvalidLastSymbol(6, 57)"},
           Case{"aB==", "InvalidLastSymbol(1, 66)"},
           Case{"====", "InvalidPadding"},
       }) {
    const auto result = base64_decode(c.text);
    ASSERT_FALSE(result.has_value()) << c.text;
    EXPECT_EQ(result.error().debug(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace sorbix
