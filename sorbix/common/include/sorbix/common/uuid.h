#pragma once
// 128-bit UUIDs: random (version 4) generation, the standard text forms.

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sorbix {

class Uuid {
 public:
  std::array<std::uint8_t, 16> bytes{};

  static Uuid from_bytes(const std::array<std::uint8_t, 16>& bytes) noexcept { return Uuid{bytes}; }
  // A random (version 4, RFC 4122 variant) UUID.
  static Uuid new_v4();

  // Accepts, in either case: 32 hex digits; the hyphenated 8-4-4-4-12 form;
  // the hyphenated form in braces; and "urn:uuid:" followed by the hyphenated
  // form. Anything else gives nullopt.
  static std::optional<Uuid> parse(std::string_view text) noexcept;

  // "67e55044-10b1-426f-9247-bb680e5fe0c8" (lower case).
  std::string hyphenated() const;
  // "67e5504410b1426f9247bb680e5fe0c8" (lower case).
  std::string simple() const;

  friend auto operator<=>(const Uuid&, const Uuid&) = default;
  friend bool operator==(const Uuid&, const Uuid&) = default;
};

}  // namespace sorbix
