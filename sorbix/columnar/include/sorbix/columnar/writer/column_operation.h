#pragma once
// The operation log of a column being written: for every row that receives
// values, one NewDoc(row) followed by that row's values, appended to an
// ExpUnrolledLinkedList in the columnar writer's arena until the segment is
// flushed.
//
// Each operation is a metadata byte, then its payload:
//   bit 7 always 0; bit 6: 0 NewDoc, 1 Value; bits 0-5: payload length.
// Payloads are little-endian, integers "trimmed" of their high zero bytes:
//   NewDoc(row)          the row, trimmed u32 (0 to 4 bytes)
//   numerical / date     the NumericalType code, then I64 as the trimmed
//                        zigzag code, U64 trimmed, F64 all 8 bits (1 to 9)
//   term id (bytes, str) trimmed u32 (0 to 4)
//   bool                 1 or 0 (1)
//   IPv6 address         the 16 bytes in network order (16)
// The log is written and read by the same process: a malformed operation is
// an internal fault and stops the program.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "sorbix/columnar/column_type.h"
#include "sorbix/common/assert.h"
#include "sorbix/common/binary.h"

namespace sorbix::columnar {

// The most bytes one operation takes (metadata + a 16-byte address).
inline constexpr std::size_t kMaxOperationLen = 17;

namespace detail {

inline constexpr std::uint8_t kOpValueBit = 0x40;
inline constexpr std::uint8_t kOpLenMask = 0x3F;

// Bytes of v without its high zero bytes (0 for 0).
inline constexpr std::size_t trimmed_len(std::uint64_t v) noexcept {
  return static_cast<std::size_t>((std::bit_width(v) + 7) / 8);
}
// Stores v's low bytes at out and returns how many (out has room for 8).
inline std::size_t put_trimmed(std::uint8_t* out, std::uint64_t v) noexcept {
  store_u64_le(out, v);
  return trimmed_len(v);
}
inline std::uint64_t get_trimmed(std::span<const std::uint8_t> bytes) noexcept {
  std::uint64_t v = 0;
  for (std::size_t i = bytes.size(); i-- > 0;) v = (v << 8) | bytes[i];
  return v;
}

[[noreturn]] void invalid_operation(const char* what) noexcept;

inline constexpr std::uint64_t zigzag_encode(std::int64_t v) noexcept {
  return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
}
inline constexpr std::int64_t zigzag_decode(std::uint64_t c) noexcept {
  return static_cast<std::int64_t>((c >> 1) ^ (~(c & 1) + 1));
}

}  // namespace detail

// How each logged value type is written into and read from a payload.
// encode writes at most kMaxOperationLen - 1 bytes (out has 16 + 8 bytes of
// room, since trimmed integers store whole words).
template <class V>
struct OperationValue;

template <>
struct OperationValue<NumericalValue> {
  static std::size_t encode(const NumericalValue& v, std::uint8_t* out) noexcept {
    out[0] = static_cast<std::uint8_t>(v.type());
    switch (v.type()) {
      case NumericalType::I64: return 1 + detail::put_trimmed(out + 1, detail::zigzag_encode(v.as_i64()));
      case NumericalType::U64: return 1 + detail::put_trimmed(out + 1, v.as_u64());
      case NumericalType::F64: store_u64_le(out + 1, v.bits()); return 9;
    }
    return 1;
  }
  static NumericalValue decode(std::span<const std::uint8_t> p) noexcept {
    if (p.empty()) detail::invalid_operation("numerical value without its type byte");
    if (p.size() > 9) detail::invalid_operation("numerical value over 8 bytes");
    const std::uint64_t bits = detail::get_trimmed(p.subspan(1));
    switch (p[0]) {
      case 0: return NumericalValue::i64(detail::zigzag_decode(bits));
      case 1: return NumericalValue::u64(bits);
      case 2: return NumericalValue::from_bits(NumericalType::F64, bits);
      default: detail::invalid_operation("numerical type code above 2");
    }
  }
};

template <>
struct OperationValue<bool> {
  static std::size_t encode(bool v, std::uint8_t* out) noexcept {
    out[0] = v ? 1 : 0;
    return 1;
  }
  static bool decode(std::span<const std::uint8_t> p) noexcept {
    if (p.empty()) detail::invalid_operation("bool value without its byte");
    return p[0] == 1;
  }
};

template <>
struct OperationValue<Ipv6Addr> {
  static std::size_t encode(const Ipv6Addr& v, std::uint8_t* out) noexcept {
    std::memcpy(out, v.data(), 16);
    return 16;
  }
  static Ipv6Addr decode(std::span<const std::uint8_t> p) noexcept {
    if (p.size() < 16) detail::invalid_operation("IP address value under 16 bytes");
    Ipv6Addr v;
    std::memcpy(v.data(), p.data(), 16);
    return v;
  }
};

// Unordered term ids of bytes and str columns.
template <>
struct OperationValue<std::uint32_t> {
  static std::size_t encode(std::uint32_t v, std::uint8_t* out) noexcept { return detail::put_trimmed(out, v); }
  static std::uint32_t decode(std::span<const std::uint8_t> p) noexcept {
    if (p.size() > 4) detail::invalid_operation("term id over 4 bytes");
    return static_cast<std::uint32_t>(detail::get_trimmed(p));
  }
};

template <class V>
struct ColumnOperation {
  enum class Kind : std::uint8_t { NewDoc, Value };
  Kind kind = Kind::NewDoc;
  RowId row = 0;  // NewDoc
  V value{};      // Value

  static ColumnOperation new_doc(RowId r) noexcept { return {Kind::NewDoc, r, V{}}; }
  static ColumnOperation of_value(const V& v) noexcept { return {Kind::Value, 0, v}; }
  bool is_new_doc() const noexcept { return kind == Kind::NewDoc; }

  // Only the field of the operation's kind counts.
  friend bool operator==(const ColumnOperation& a, const ColumnOperation& b) noexcept {
    if (a.kind != b.kind) return false;
    return a.is_new_doc() ? a.row == b.row : a.value == b.value;
  }
};

// One encoded operation.
struct EncodedOperation {
  std::uint8_t bytes[kMaxOperationLen + 8];  // slack for whole-word stores
  std::size_t len = 0;
  std::span<const std::uint8_t> span() const noexcept { return {bytes, len}; }
};

// Writes the operation at out and returns its length; out has room for
// kMaxOperationLen + 8 bytes (trimmed integers are stored as whole words).
inline std::size_t put_new_doc(RowId row, std::uint8_t* out) noexcept {
  const std::size_t n = detail::put_trimmed(out + 1, row);
  out[0] = static_cast<std::uint8_t>(n);
  return 1 + n;
}
template <class V>
std::size_t put_value(const V& value, std::uint8_t* out) noexcept {
  const std::size_t n = OperationValue<V>::encode(value, out + 1);
  out[0] = static_cast<std::uint8_t>(detail::kOpValueBit | n);
  return 1 + n;
}

inline EncodedOperation encode_new_doc(RowId row) noexcept {
  EncodedOperation op;
  op.len = put_new_doc(row, op.bytes);
  return op;
}

template <class V>
EncodedOperation encode_value(const V& value) noexcept {
  EncodedOperation op;
  op.len = put_value(value, op.bytes);
  return op;
}

template <class V>
EncodedOperation encode_operation(const ColumnOperation<V>& op) noexcept {
  return op.is_new_doc() ? encode_new_doc(op.row) : encode_value(op.value);
}

// Decodes the operations of a byte buffer one at a time.
template <class V>
class ColumnOperationReader {
 public:
  explicit ColumnOperationReader(std::span<const std::uint8_t> bytes) noexcept : bytes_(bytes) {}

  // False once the bytes are used up.
  bool next(ColumnOperation<V>& op) noexcept {
    if (bytes_.empty()) return false;
    const std::uint8_t meta = bytes_[0];
    if (meta & 0x80) detail::invalid_operation("Invalid op metadata byte");
    const std::size_t len = meta & detail::kOpLenMask;
    if (len + 1 > bytes_.size()) detail::invalid_operation("payload longer than the bytes left");
    const std::span<const std::uint8_t> payload = bytes_.subspan(1, len);
    bytes_ = bytes_.subspan(1 + len);
    if (meta & detail::kOpValueBit) {
      op.kind = ColumnOperation<V>::Kind::Value;
      op.value = OperationValue<V>::decode(payload);
    } else {
      if (len > 4) detail::invalid_operation("NewDoc row over 4 bytes");
      op.kind = ColumnOperation<V>::Kind::NewDoc;
      op.row = static_cast<RowId>(detail::get_trimmed(payload));
    }
    return true;
  }

 private:
  std::span<const std::uint8_t> bytes_;
};

}  // namespace sorbix::columnar
