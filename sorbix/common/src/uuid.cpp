/*
 * Generates random UUIDs, parses them from four text forms and prints them in lowercase with or
 * without hyphens. Parsing picks the form by length alone, strips any braces or URN prefix, and
 * leaves the digits to one shared reader. Version and variant bits are not checked.
 */
#include "sorbix/common/uuid.h"

#include <uuid/uuid.h>

namespace sorbix {
namespace {

constexpr char kHex[] = "0123456789abcdef";

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads 32 hex digits from text, skipping hyphens exactly at the positions of
// the hyphenated form when `hyphens` is set.
std::optional<Uuid> parse_digits(std::string_view text, bool hyphens) noexcept {
  // The exact length keeps the unchecked indexing below in bounds: 16 pairs of digits, plus four
  // hyphens when expected.
  if (text.size() != (hyphens ? 36u : 32u)) return std::nullopt;
  Uuid uuid;
  std::size_t pos = 0;
  for (std::size_t i = 0; i < 16; ++i) {
    // Hyphens stand before bytes 4, 6, 8 and 10, which are text positions 8, 13, 18 and 23.
    if (hyphens && (i == 4 || i == 6 || i == 8 || i == 10)) {
      if (text[pos] != '-') return std::nullopt;
      ++pos;
    }
    const int hi = hex_value(text[pos]);
    const int lo = hex_value(text[pos + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The first digit is the high half: "a7" gives 10 << 4 | 7 = 167.
    uuid.bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    pos += 2;
  }
  return uuid;
}

// Only text is folded to lowercase, so prefix must already be lowercase.
bool starts_with_ignore_case(std::string_view text, std::string_view prefix) noexcept {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

Uuid Uuid::new_v4() {
  uuid_t raw;
  uuid_generate_random(raw);
  Uuid uuid;
  for (std::size_t i = 0; i < 16; ++i) uuid.bytes[i] = raw[i];
  return uuid;
}

std::optional<Uuid> Uuid::parse(std::string_view text) noexcept {
  // 38 is the hyphenated form plus two braces, and 45 is that form after the nine characters of
  // "urn:uuid:".
  switch (text.size()) {
    case 32: return parse_digits(text, false);
    case 36: return parse_digits(text, true);
    case 38:
      if (text.front() != '{' || text.back() != '}') return std::nullopt;
      return parse_digits(text.substr(1, 36), true);
    case 45:
      if (!starts_with_ignore_case(text, "urn:uuid:")) return std::nullopt;
      return parse_digits(text.substr(9), true);
    default: return std::nullopt;
  }
}

std::string Uuid::hyphenated() const {
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 15]);
  }
  return out;
}

std::string Uuid::simple() const {
  std::string out;
  out.reserve(32);
  for (const std::uint8_t b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

}  // namespace sorbix
