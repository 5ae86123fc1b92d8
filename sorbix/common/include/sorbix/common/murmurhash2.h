/*
 * Folds a key into 32 bits, four bytes at a time and then the tail; both shorter overloads forward
 * to the seeded span version, so equal bytes and seed hash alike.
 */
#pragma once
// 32-bit MurmurHash2 (Austin Appleby), the hash of the arena hash maps and of
// the columnar dictionaries. Inline: it sits on the indexing hot path.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

namespace sorbix {

inline constexpr std::uint32_t kMurmurHash2DefaultSeed = 0xC13F64AF;

inline std::uint32_t murmurhash2(std::span<const std::uint8_t> key, std::uint32_t seed) noexcept {
  constexpr std::uint32_t m = 0x5BD1E995;
  const std::size_t len = key.size();
  const std::uint8_t* p = key.data();
  std::uint32_t h = seed ^ static_cast<std::uint32_t>(len);
  std::size_t i = 0;
  for (; i + 4 <= len; i += 4) {
    std::uint32_t k;
    // Copied because the key may be unaligned; the word takes the host's byte order, so hashes
    // differ between little- and big-endian machines.
    std::memcpy(&k, p + i, 4);
    k *= m;
    k ^= k >> 24;
    k *= m;
    h *= m;
    h ^= k;
  }
  // A 7-byte key leaves i = 4 and three bytes: p[6], p[5] and p[4] are xored in, then multiplied
  // once.
  switch (len - i) {
    case 3: h ^= static_cast<std::uint32_t>(p[i + 2]) << 16; [[fallthrough]];
    case 2: h ^= static_cast<std::uint32_t>(p[i + 1]) << 8; [[fallthrough]];
    case 1:
      h ^= static_cast<std::uint32_t>(p[i]);
      h *= m;
      break;
    default: break;
  }
  // Spreads the last bytes' influence over the whole hash.
  h ^= h >> 13;
  h *= m;
  h ^= h >> 15;
  return h;
}

inline std::uint32_t murmurhash2(std::string_view key, std::uint32_t seed = kMurmurHash2DefaultSeed) noexcept {
  return murmurhash2({reinterpret_cast<const std::uint8_t*>(key.data()), key.size()}, seed);
}

inline std::uint32_t murmurhash2(std::span<const std::uint8_t> key) noexcept {
  return murmurhash2(key, kMurmurHash2DefaultSeed);
}

}  // namespace sorbix
