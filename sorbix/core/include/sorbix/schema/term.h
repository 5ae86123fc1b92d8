#pragma once
// A Term: the key of the inverted index, a field and a typed value flattened
// into one byte string whose unsigned byte order is the value order.
//
//   bytes 0..3  field number, u32 big-endian
//   byte  4     type code (type.h)
//   bytes 5..   value bytes: text as UTF-8; u64 big-endian; i64 with the sign
//               bit flipped, big-endian; f64 in order-preserving form (below),
//               big-endian; bool as u64 0/1; date as i64 of nanoseconds cut to
//               whole seconds; facet encoded path; raw bytes; JSON path, 0x00,
//               type code, value; IPv6 address, 16 bytes network order.
//
// Terms are reused in the indexing loop: set_* keep the 5-byte header and only
// rewrite the value bytes, so no term is rebuilt per token.

#include <array>
#include <bit>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sorbix/common/datetime.h"
#include "sorbix/common/monotonic.h"
#include "sorbix/schema/field.h"
#include "sorbix/schema/type.h"

namespace sorbix::schema {

// An IPv6 address as its 16 octets in network order (IPv4 addresses are held
// in their IPv4-mapped form).
using Ipv6Addr = std::array<std::uint8_t, 16>;

// The order-preserving u64 maps of numbers (sorbix/common/monotonic.h); their
// big-endian bytes are the value order of numeric terms.
using sorbix::f64_to_u64;
using sorbix::i64_to_u64;
using sorbix::u64_to_f64;
using sorbix::u64_to_i64;

class Term {
 public:
  static constexpr std::size_t kHeaderLen = 5;

  // Header of five zero bytes (field 0, type byte 0), room for n value bytes.
  static Term with_capacity(std::size_t n);

  static Term from_field_text(Field field, std::string_view text);
  static Term from_field_u64(Field field, std::uint64_t value);
  static Term from_field_i64(Field field, std::int64_t value);
  static Term from_field_f64(Field field, double value);
  static Term from_field_bool(Field field, bool value);
  // The date is cut to whole seconds (toward zero) first.
  static Term from_field_date(Field field, DateTime value);
  static Term from_field_ip_addr(Field field, const Ipv6Addr& value);
  static Term from_field_bytes(Field field, std::span<const std::uint8_t> bytes);
  // Header plus the bytes unchanged (for example type Facet with a facet's
  // encoded path).
  static Term from_typed_bytes(Type type, Field field, std::span<const std::uint8_t> bytes);

  // Drops the value bytes and writes field and type into the header.
  void clear_with_field_and_type(Type type, Field field);
  void set_field_and_type(Type type, Field field) noexcept;

  // Replace the value bytes; the type code is left as it is (set it first).
  void set_u64(std::uint64_t value);
  void set_i64(std::int64_t value) { set_u64(i64_to_u64(value)); }
  void set_f64(double value) { set_u64(f64_to_u64(value)); }
  void set_bool(bool value) { set_u64(value ? 1 : 0); }
  void set_date(DateTime value);
  void set_bytes(std::span<const std::uint8_t> bytes);
  void set_text(std::string_view text);
  void set_ip_addr(const Ipv6Addr& value);

  // Appends to the value bytes.
  void append_bytes(std::span<const std::uint8_t> bytes);
  void append_text(std::string_view text);
  void push_byte(std::uint8_t byte) { data_.push_back(byte); }
  // Keeps the header and the first n value bytes (no effect when shorter).
  void truncate_value_bytes(std::size_t n) noexcept;

  Field field() const noexcept;
  // The type of the code byte; an invalid code stops the program ("The term
  // has an invalid type code"): terms are built by the engine.
  Type typ() const;
  // The raw code byte.
  std::uint8_t type_code_byte() const noexcept { return data_[4]; }

  // True when the term holds no value bytes.
  bool is_empty() const noexcept { return data_.size() == kHeaderLen; }
  std::size_t value_len() const noexcept { return data_.size() - kHeaderLen; }
  std::span<const std::uint8_t> value_bytes() const noexcept {
    return std::span<const std::uint8_t>(data_).subspan(kHeaderLen);
  }
  // The whole term, header included.
  std::span<const std::uint8_t> serialized_term() const noexcept { return data_; }
  std::span<std::uint8_t> mutable_bytes() noexcept { return data_; }

  // Value readers: nothing when the type differs or the value is malformed.
  std::optional<std::string_view> as_str() const noexcept;
  std::optional<std::uint64_t> as_u64() const noexcept;
  std::optional<std::int64_t> as_i64() const noexcept;
  std::optional<double> as_f64() const noexcept;
  std::optional<bool> as_bool() const noexcept;
  std::optional<DateTime> as_date() const noexcept;

  // For a Json term, the type whose code follows the first 0x00 of the value.
  std::optional<Type> json_value_type() const noexcept;

  // "Term(field=2, type=Str, \"hello\")" (see term.cpp for every type).
  std::string debug() const;

  friend bool operator==(const Term&, const Term&) = default;
  friend std::strong_ordering operator<=>(const Term& a, const Term& b) noexcept;

 private:
  Term() { data_.assign(kHeaderLen, 0); }
  std::vector<std::uint8_t> data_;
};

// Helpers shared with readers of term value bytes.
inline std::uint64_t load_u64_be(const std::uint8_t* p) noexcept {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}
inline void store_u64_be(std::uint8_t* p, std::uint64_t v) noexcept {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
}

// The text form of an IPv6 address (IPv4-mapped addresses as ::ffff:a.b.c.d).
std::string ip_addr_to_string(const Ipv6Addr& addr);

}  // namespace sorbix::schema
