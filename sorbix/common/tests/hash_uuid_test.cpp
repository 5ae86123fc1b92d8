/*
 * Checks the CRC-32, MurmurHash2 and UUID code against published values, slow reference models and
 * round trips. Each model computes its result in the simplest way, so the library's faster paths
 * can be compared with it over many lengths, alignments and cuts. The random generators for hash
 * input have fixed seeds, so a failure there repeats on the next run; the UUIDs are freshly
 * generated each time.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "sorbix/common/crc32.h"
#include "sorbix/common/murmurhash2.h"
#include "sorbix/common/uuid.h"

namespace sorbix {
namespace {

TEST(Crc32Test, KnownValuesAndIncrementalUpdates) {
  EXPECT_EQ(crc32(std::string_view("")), 0u);
  EXPECT_EQ(crc32(std::string_view("123456789")), 0xCBF43926u);
  EXPECT_EQ(crc32(std::string_view("The quick brown fox jumps over the lazy dog")), 0x414FA339u);
  const std::string text = "incremental checksums equal the one-shot checksum";
  // The text has 49 bytes, so cuts at 0, 7 and so on up to 49 include an empty first piece and an
  // empty second piece. Neither may change the checksum.
  for (std::size_t cut = 0; cut <= text.size(); cut += 7) {
    Crc32Hasher h;
    h.update(std::string_view(text).substr(0, cut));
    h.update(std::string_view(text).substr(cut));
    EXPECT_EQ(h.finalize(), crc32(text));
  }
}

// Bit-at-a-time CRC-32, the model for the table and folding code paths.
std::uint32_t crc32_model(std::span<const std::uint8_t> bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (const std::uint8_t b : bytes) {
    crc ^= b;
    // Subtracting the low bit from zero gives a mask of all ones when it is set and 0 when it is
    // not, so the polynomial is applied without a branch. Bits leave at the low end, which is why
    // the byte was mixed into the low bits.
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// Long inputs take the folding path, whose lanes, 16-byte tail and
// unaligned starts all have to agree with the model, at every length
// around the lane and block boundaries and for pieces cut anywhere.
TEST(Crc32Test, AgreesWithTheBitwiseModelAtEveryLengthAndCut) {
  std::mt19937 rng(29);
  std::vector<std::uint8_t> data(1 << 20);
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  const std::span<const std::uint8_t> all(data);
  for (std::size_t offset = 0; offset < 4; ++offset) {
    for (std::size_t len = 0; len <= 300; ++len) {
      const auto piece = all.subspan(offset, len);
      // ASSERT ends the test at the first mismatch; a broken path could otherwise report over a
      // thousand failures.
      ASSERT_EQ(crc32(piece), crc32_model(piece)) << "offset " << offset << " length " << len;
    }
  }
  EXPECT_EQ(crc32(all), crc32_model(all));
  // Dropping 13 bytes from 1'048'576 leaves a length with remainder 3 modulo 16, so a long input
  // also ends in a partial block.
  EXPECT_EQ(crc32(all.first(data.size() - 13)), crc32_model(all.first(data.size() - 13)));
  // Zeros and ones: the folding constants must hold for every bit pattern.
  const std::vector<std::uint8_t> zeros(4096, 0), ones(4096, 0xFF);
  EXPECT_EQ(crc32(zeros), crc32_model(zeros));
  EXPECT_EQ(crc32(ones), crc32_model(ones));
  for (int round = 0; round < 50; ++round) {
    Crc32Hasher h;
    std::size_t at = 0;
    while (at < 20'000) {
      // A piece can be 0 to 699 bytes, so empty updates occur as well, and the minimum makes the
      // last piece end exactly at 20'000.
      const std::size_t n = std::min<std::size_t>(rng() % 700, 20'000 - at);
      h.update(all.subspan(at, n));
      at += n;
    }
    ASSERT_EQ(h.finalize(), crc32_model(all.first(20'000))) << "round " << round;
  }
}

// Byte-at-a-time form of the hash, the model for the word loop.
std::uint32_t murmur_model(const std::vector<std::uint8_t>& key, std::uint32_t seed) {
  const std::uint32_t m = 0x5BD1E995;
  std::uint32_t h = seed ^ static_cast<std::uint32_t>(key.size());
  std::size_t i = 0;
  for (; i + 4 <= key.size(); i += 4) {
    // Assembles the word with the lowest byte first, whatever the machine's byte order. The top
    // byte is widened to unsigned first, because as an int a value of 0x80 or more shifted by 24
    // would reach the sign bit.
    std::uint32_t k = key[i] | key[i + 1] << 8 | key[i + 2] << 16 | static_cast<std::uint32_t>(key[i + 3]) << 24;
    k *= m;
    k ^= k >> 24;
    k *= m;
    h *= m;
    h ^= k;
  }
  const std::size_t rest = key.size() - i;
  // The three tests build on each other: with 3 bytes left all of them apply, with 1 just the
  // last. The multiplication runs once for a non-empty tail and not at all when the length is a
  // multiple of 4.
  if (rest == 3) h ^= static_cast<std::uint32_t>(key[i + 2]) << 16;
  if (rest >= 2) h ^= static_cast<std::uint32_t>(key[i + 1]) << 8;
  if (rest >= 1) {
    h ^= key[i];
    h *= m;
  }
  h ^= h >> 13;
  h *= m;
  h ^= h >> 15;
  return h;
}

TEST(MurmurHash2Test, MatchesModelForEveryTailLength) {
  EXPECT_EQ(murmurhash2(std::span<const std::uint8_t>(), 0), 0u);
  std::mt19937_64 rng(4);
  for (std::size_t len = 0; len < 40; ++len) {
    // One spare byte in front keeps the view at offset 1 within the buffer, even for length 0.
    std::vector<std::uint8_t> key(len + 1);
    for (auto& b : key) b = static_cast<std::uint8_t>(rng());
    // Hash from offset 1 so the word loads are unaligned.
    const std::span<const std::uint8_t> view(key.data() + 1, len);
    const std::vector<std::uint8_t> owned(view.begin(), view.end());
    EXPECT_EQ(murmurhash2(view, kMurmurHash2DefaultSeed), murmur_model(owned, kMurmurHash2DefaultSeed)) << len;
    EXPECT_EQ(murmurhash2(view, 0), murmur_model(owned, 0));
  }
  EXPECT_NE(murmurhash2("abc"), murmurhash2("abd"));
}

TEST(UuidTest, ParsesTheStandardFormsInEitherCase) {
  const std::string hyphen = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  const auto want = Uuid::parse(hyphen);
  ASSERT_TRUE(want);
  EXPECT_EQ(want->bytes[0], 0x67);
  EXPECT_EQ(want->bytes[15], 0xc8);
  // Letter case is ignored in the digits and in the urn prefix. Braces and the prefix are accepted
  // around the hyphenated form, but the list below shows both refused around the plain 32 digits.
  for (const char* text : {"67e5504410b1426f9247bb680e5fe0c8", "67E5504410B1426F9247BB680E5FE0C8",
                           "67E55044-10B1-426F-9247-BB680E5FE0C8", "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
                           "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
                           "URN:UUID:67E55044-10b1-426f-9247-bb680e5fe0c8"}) {
    EXPECT_EQ(Uuid::parse(text), want) << text;
  }
  // Near misses: a non-hex digit, a hyphen moved to the end so that the length is still 36, a
  // wrong separator, and a trailing space, which is not trimmed.
  for (const char* bad : {"", "67e55044", "67e5504410b1426f9247bb680e5fe0cg", "67e55044-10b1-426f-9247bb680e5fe0c8-",
                          "67e55044-10b1-426f-9247_bb680e5fe0c8", "{67e5504410b1426f9247bb680e5fe0c8}",
                          "(67e55044-10b1-426f-9247-bb680e5fe0c8)", "urn:uid:67e55044-10b1-426f-9247-bb680e5fe0c8",
                          "urn:uuid:67e5504410b1426f9247bb680e5fe0c8", "67e55044-10b1-426f-9247-bb680e5fe0c8 "}) {
    EXPECT_EQ(Uuid::parse(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(want->hyphenated(), hyphen);
  EXPECT_EQ(want->simple(), "67e5504410b1426f9247bb680e5fe0c8");
}

TEST(UuidTest, RandomUuidsAreVersion4AndRoundTrip) {
  std::set<Uuid> seen;
  for (int i = 0; i < 1000; ++i) {
    const Uuid u = Uuid::new_v4();
    // The high half of byte 6 holds the version, and the top two bits of byte 8 must be 10, the
    // standard variant. The other 122 bits are random, so a repeat within 1000 values is not a
    // practical concern.
    EXPECT_EQ(u.bytes[6] >> 4, 4);
    EXPECT_EQ(u.bytes[8] & 0xc0, 0x80);
    EXPECT_EQ(Uuid::parse(u.hyphenated()), u);
    EXPECT_EQ(Uuid::parse(u.simple()), u);
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 1000u);
  EXPECT_EQ(Uuid{}.hyphenated(), "00000000-0000-0000-0000-000000000000");
}

}  // namespace
}  // namespace sorbix
