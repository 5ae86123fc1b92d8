/*
 * Converts between bytes and padded Base64 text, with both directions driven by one alphabet
 * string. Decoding is strict: it checks symbols, padding and leftover bits before it builds
 * output, so the final loop needs no checks of its own. An accepted text is therefore exactly the
 * one the encoder gives for the decoded bytes.
 */
#include "sorbix/common/base64.h"

#include <array>

#include <fmt/core.h>

namespace sorbix {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverts the alphabet at compile time. -1 marks a byte that is not a symbol, which includes "=".
constexpr std::array<std::int8_t, 256> make_values() {
  std::array<std::int8_t, 256> values{};
  values.fill(-1);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return values;
}
constexpr std::array<std::int8_t, 256> kValues = make_values();

}  // namespace

std::string Base64DecodeError::debug() const {
  switch (kind) {
    case Kind::InvalidByte: return fmt::format("InvalidByte({}, {})", offset, byte);
    case Kind::InvalidLength: return fmt::format("InvalidLength({})", offset);
    case Kind::InvalidLastSymbol: return fmt::format("InvalidLastSymbol({}, {})", offset, byte);
    case Kind::InvalidPadding: return "InvalidPadding";
  }
  return "InvalidPadding";
}

std::string base64_encode(const std::uint8_t* data, std::size_t size) {
  std::string out;
  // Rounds up to whole groups of four: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((size + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(kAlphabet[(v >> shift) & 63]);
  }
  // One or two bytes remain, and absent ones count as zero bits. The single byte 0x4D gives
  // "TQ==".
  if (i < size) {
    std::uint32_t v = std::uint32_t{data[i]} << 16;
    if (i + 1 < size) v |= std::uint32_t{data[i + 1]} << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(i + 1 < size ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, Base64DecodeError> base64_decode(std::string_view text) {
  using Kind = Base64DecodeError::Kind;
  // Symbols end at the first "="; only "=" may follow it.
  std::size_t symbols = text.size();
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b == '=') {
      symbols = i;
      break;
    }
    if (kValues[b] < 0) return std::unexpected(Base64DecodeError{Kind::InvalidByte, i, b});
  }
  for (std::size_t i = symbols; i < text.size(); ++i) {
    if (text[i] != '=') {
      // Padding inside the text: the first "=" is what does not belong.
      return std::unexpected(Base64DecodeError{Kind::InvalidByte, symbols, static_cast<std::uint8_t>('=')});
    }
  }
  // A single leftover symbol carries 6 bits, too few for a byte.
  const std::size_t rest = symbols % 4;
  if (rest == 1) return std::unexpected(Base64DecodeError{Kind::InvalidLength, symbols, 0});
  const std::size_t padding = text.size() - symbols;
  if (padding != (rest == 0 ? 0 : 4 - rest)) return std::unexpected(Base64DecodeError{Kind::InvalidPadding, 0, 0});
  if (rest != 0) {
    // The unused low bits of the last symbol must be zero.
    const auto last = static_cast<unsigned char>(text[symbols - 1]);
    // Two symbols hold 12 bits for one byte, leaving 4 spare; three hold 18 bits for two bytes,
    // leaving 2. "TR==" fails because R is 17 and 17 & 0x0F is 1.
    const int unused_mask = rest == 2 ? 0x0F : 0x03;
    if ((kValues[last] & unused_mask) != 0) {
      return std::unexpected(Base64DecodeError{Kind::InvalidLastSymbol, symbols - 1, last});
    }
  }
  std::vector<std::uint8_t> out;
  out.reserve(symbols * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < symbols; ++i) {
    acc = (acc << 6) | static_cast<std::uint32_t>(kValues[static_cast<unsigned char>(text[i])]);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      // Drops the bits just output, leaving at most 4 for the next symbol to extend.
      acc &= (1u << bits) - 1;
    }
  }
  return out;
}

}  // namespace sorbix
