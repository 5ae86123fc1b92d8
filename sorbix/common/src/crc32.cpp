#include "sorbix/common/crc32.h"

#include <zlib.h>

namespace sorbix {

void Crc32Hasher::update(std::span<const std::uint8_t> bytes) noexcept {
  crc_ = static_cast<std::uint32_t>(::crc32_z(crc_, bytes.data(), bytes.size()));
}

void Crc32Hasher::update(std::string_view text) noexcept {
  update({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

std::uint32_t crc32(std::span<const std::uint8_t> bytes) noexcept {
  Crc32Hasher hasher;
  hasher.update(bytes);
  return hasher.finalize();
}

std::uint32_t crc32(std::string_view text) noexcept {
  Crc32Hasher hasher;
  hasher.update(text);
  return hasher.finalize();
}

}  // namespace sorbix
