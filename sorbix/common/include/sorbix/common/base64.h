#pragma once
// Base64 with the standard alphabet ("+" and "/") and "=" padding, as bytes
// values are written in query texts and JSON documents. Decoding is strict:
// the padding must be exactly what the length calls for and the unused bits
// of the last symbol must be zero, so every byte string has one text form.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace sorbix {

struct Base64DecodeError {
  enum class Kind : std::uint8_t {
    InvalidByte,        // offset and byte: not a symbol, or "=" before the end
    InvalidLength,      // length: symbols (without padding) leave one in the last group
    InvalidLastSymbol,  // offset and byte: the last symbol has bits set past the data
    InvalidPadding,     // the padding is missing, short or too long
  };
  Kind kind = Kind::InvalidPadding;
  std::size_t offset = 0;  // InvalidByte, InvalidLastSymbol; the length for InvalidLength
  std::uint8_t byte = 0;

  // "InvalidByte(3, 64)", "InvalidLength(5)", "InvalidLastSymbol(2, 66)",
  // "InvalidPadding".
  std::string debug() const;
  friend bool operator==(const Base64DecodeError&, const Base64DecodeError&) = default;
};

std::string base64_encode(const std::uint8_t* data, std::size_t size);
std::expected<std::vector<std::uint8_t>, Base64DecodeError> base64_decode(std::string_view text);

}  // namespace sorbix
