#pragma once
// CRC-32 (the zlib/IEEE polynomial), as recorded in engine file footers.

#include <cstdint>
#include <span>
#include <string_view>

namespace sorbix {

std::uint32_t crc32(std::span<const std::uint8_t> bytes) noexcept;
std::uint32_t crc32(std::string_view text) noexcept;

// The same checksum over bytes given in pieces.
class Crc32Hasher {
 public:
  void update(std::span<const std::uint8_t> bytes) noexcept;
  void update(std::string_view text) noexcept;
  std::uint32_t finalize() const noexcept { return crc_; }
  void reset() noexcept { crc_ = 0; }

 private:
  std::uint32_t crc_ = 0;
};

}  // namespace sorbix
