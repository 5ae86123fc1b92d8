#pragma once
// The value type of a term, as its one-byte code inside the term. The codes
// are part of the index format: terms are sorted by field, then by this code.

#include <cstdint>
#include <optional>
#include <string_view>

namespace sorbix::schema {

enum class Type : std::uint8_t {
  Str = 's',
  U64 = 'u',
  I64 = 'i',
  F64 = 'f',
  Bool = 'o',
  Date = 'd',
  Facet = 'h',
  Bytes = 'b',
  Json = 'j',
  IpAddr = 'p',
};

constexpr std::uint8_t type_code(Type type) noexcept { return static_cast<std::uint8_t>(type); }

// The type of a code byte, or nothing when the byte is no type code.
constexpr std::optional<Type> type_from_code(std::uint8_t code) noexcept {
  switch (code) {
    case 's': return Type::Str;
    case 'u': return Type::U64;
    case 'i': return Type::I64;
    case 'f': return Type::F64;
    case 'o': return Type::Bool;
    case 'd': return Type::Date;
    case 'h': return Type::Facet;
    case 'b': return Type::Bytes;
    case 'j': return Type::Json;
    case 'p': return Type::IpAddr;
    default: return std::nullopt;
  }
}

// "Str", "U64", "I64", "F64", "Bool", "Date", "Facet", "Bytes", "Json", "IpAddr".
std::string_view type_name(Type type) noexcept;

}  // namespace sorbix::schema
