/*
 * Formats a byte count in decimal units.
 */
#include "sorbix/common/byte_count.h"

#include <fmt/format.h>

namespace sorbix {

std::string ByteCount::display() const {
  struct Unit {
    std::uint64_t threshold;
    const char* name;
  };
  static constexpr Unit kUnits[] = {
      {1'000'000'000'000'000ULL, "PB"}, {1'000'000'000'000ULL, "TB"}, {1'000'000'000ULL, "GB"},
      {1'000'000ULL, "MB"},             {1'000ULL, "KB"},
  };
  // Thresholds run from large to small, so the first match is the largest unit that fits: 1,500
  // gives "1.50 KB", 999 gives "999 B".
  for (const Unit& unit : kUnits) {
    if (bytes >= unit.threshold) {
      return fmt::format("{:.2f} {}", static_cast<double>(bytes) / static_cast<double>(unit.threshold), unit.name);
    }
  }
  return fmt::format("{} B", bytes);
}

}  // namespace sorbix
