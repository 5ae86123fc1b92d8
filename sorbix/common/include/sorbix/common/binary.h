#pragma once
// The engine's byte-level encodings.
//
// VInt: 7 value bits per byte, least significant group first; the high bit is
// SET on the last byte (this is not LEB128). At most 10 bytes for a u64.
// Fixed-width integers are little-endian. Strings and byte vectors carry a
// VInt length.
//
// Readers take a byte cursor (std::span<const uint8_t>&) and advance it past
// what they read.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "sorbix/common/io_error.h"
#include "sorbix/common/try.h"
#include "sorbix/common/write.h"

namespace sorbix {

__extension__ typedef unsigned __int128 uint128_t;

using ByteCursor = std::span<const std::uint8_t>;

// ---- unaligned little-endian loads and stores (memcpy, never casts) ----

static_assert(std::endian::native == std::endian::little, "the engine assumes a little-endian host");

inline std::uint16_t load_u16_le(const std::uint8_t* p) noexcept {
  std::uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline std::uint32_t load_u32_le(const std::uint8_t* p) noexcept {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline std::uint64_t load_u64_le(const std::uint8_t* p) noexcept {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void store_u16_le(std::uint8_t* p, std::uint16_t v) noexcept { std::memcpy(p, &v, sizeof v); }
inline void store_u32_le(std::uint8_t* p, std::uint32_t v) noexcept { std::memcpy(p, &v, sizeof v); }
inline void store_u64_le(std::uint8_t* p, std::uint64_t v) noexcept { std::memcpy(p, &v, sizeof v); }

namespace detail {

// Squeezes the low 7 bits of each of the 8 bytes of x (high bits already
// clear) into a 56-bit value, byte 0 lowest.
inline std::uint64_t vint_compact(std::uint64_t x) noexcept {
  x = (x & 0x007f007f007f007fULL) | ((x & 0x7f007f007f007f00ULL) >> 1);
  x = (x & 0x00003fff00003fffULL) | ((x & 0x3fff00003fff0000ULL) >> 2);
  x = (x & 0x000000000fffffffULL) | ((x & 0x0fffffff00000000ULL) >> 4);
  return x;
}

// The inverse: spreads the low 56 bits of x into 8 groups of 7 bits, one per
// byte, high bits clear.
inline std::uint64_t vint_spread(std::uint64_t x) noexcept {
  x = (x & 0x000000000fffffffULL) | ((x & 0x00fffffff0000000ULL) << 4);
  x = (x & 0x00003fff00003fffULL) | ((x & 0x0fffc0000fffc000ULL) << 2);
  x = (x & 0x007f007f007f007fULL) | ((x & 0x3f803f803f803f80ULL) << 1);
  return x;
}

// Out-of-line paths: short inputs near the end of a buffer and errors.
io::Result<std::uint64_t> vint_deserialize_u64_slow(ByteCursor& cursor);
io::Result<std::uint32_t> read_u32_vint_slow(ByteCursor& cursor);

}  // namespace detail

inline constexpr std::string_view kVIntEofText = "Reach end of buffer while reading VInt";
inline constexpr std::string_view kInvalidVInt32Text = "Corrupted data. Invalid VInt 32";
inline constexpr std::string_view kInvalidDataText = "Invalid data";

struct VInt {
  static constexpr std::size_t kMaxLen = 10;

  // Bytes the encoding of value takes (1 to 10).
  static constexpr std::size_t encoded_len(std::uint64_t value) noexcept {
    const int bits = std::bit_width(value | 1);
    return static_cast<std::size_t>((bits + 6) / 7);
  }

  // Writes the encoding at the start of buf and returns its length. Bytes of
  // buf after that length may be overwritten with scratch.
  static std::size_t serialize_into_buf(std::uint64_t value, std::uint8_t (&buf)[kMaxLen]) noexcept {
    // Whole-word stores only: byte stores followed by the caller's wider copy
    // of the buffer would defeat store forwarding.
    std::uint64_t spread = detail::vint_spread(value & ((std::uint64_t{1} << 56) - 1));
    if (value < (std::uint64_t{1} << 56)) {
      const std::size_t len = encoded_len(value);
      spread |= std::uint64_t{0x80} << (8 * (len - 1));
      store_u64_le(buf, spread);
      return len;
    }
    store_u64_le(buf, spread);
    // Nine bytes below 2^63 (the ninth ends the number), else ten with 0x81
    // last; the tenth byte is scratch in the nine-byte case.
    const std::uint64_t top = value >> 56;
    const std::uint64_t ten = top >> 7;
    const std::uint64_t b8 = (top & 0x7f) | ((ten ^ 1) << 7);
    store_u16_le(buf + 8, static_cast<std::uint16_t>(b8 | (0x81 << 8)));
    return 9 + static_cast<std::size_t>(ten);
  }

  static void serialize_into_vec(std::uint64_t value, std::vector<std::uint8_t>& out) {
    std::uint8_t buf[kMaxLen];
    const std::size_t len = serialize_into_buf(value, buf);
    out.insert(out.end(), buf, buf + len);
  }

  static io::Status serialize(std::uint64_t value, io::Write& out) {
    std::uint8_t buf[kMaxLen];
    const std::size_t len = serialize_into_buf(value, buf);
    return out.write_all({buf, len});
  }

  // Reads one VInt. Input that ends before a byte with the stop bit fails with
  // InvalidData "Reach end of buffer while reading VInt" and leaves the
  // cursor at the end. An encoding that does not fit 64 bits (no stop bit in
  // ten bytes, or a tenth byte above 0x81) fails with InvalidData
  // "Invalid data" and leaves the cursor where it was.
  static io::Result<std::uint64_t> deserialize_u64(ByteCursor& cursor) {
    const std::uint8_t* p = cursor.data();
    const std::size_t n = cursor.size();
    if (n >= 10) [[likely]] {
      const std::uint64_t word = load_u64_le(p);
      const std::uint64_t stop = word & 0x8080808080808080ULL;
      if (stop != 0) [[likely]] {
        const std::size_t len = static_cast<std::size_t>(std::countr_zero(stop) >> 3) + 1;
        const std::uint64_t value = detail::vint_compact(word & (stop ^ (stop - 1)) & 0x7f7f7f7f7f7f7f7fULL);
        cursor = ByteCursor(p + len, n - len);
        return value;
      }
      // Nine or ten bytes, chosen without a branch: in random data both are
      // equally likely and a mispredicted branch costs more than the decode.
      const std::uint64_t low = detail::vint_compact(word);
      const std::uint64_t b8 = p[8];
      const std::uint64_t b9 = p[9];
      const std::uint64_t nine = b8 >> 7;
      if (nine | ((b9 & 0xfe) == 0x80)) [[likely]] {
        const std::size_t len = 10 - static_cast<std::size_t>(nine);
        cursor = ByteCursor(p + len, n - len);
        return low | ((b8 & 0x7f) << 56) | ((b9 & (nine ^ 1)) << 63);
      }
    }
    return detail::vint_deserialize_u64_slow(cursor);
  }
};

// Decodes exactly out.size() values, the same as that many deserialize_u64
// calls (same values, same errors, and on error the cursor where that
// sequence of calls would leave it). Several values are found per load, so long runs decode
// much faster than one call per value.
io::Status vint_deserialize_u64_batch(ByteCursor& cursor, std::span<std::uint64_t> out);

// Reads a VInt of at most five bytes whose value is kept modulo 2^32 (upper
// bits of the fifth byte are dropped). No stop bit among the first five bytes,
// or input ending first, is InvalidData "Corrupted data. Invalid VInt 32".
inline io::Result<std::uint32_t> read_u32_vint(ByteCursor& cursor) {
  const std::uint8_t* p = cursor.data();
  const std::size_t n = cursor.size();
  if (n >= 8) [[likely]] {
    const std::uint64_t word = load_u64_le(p);
    const std::uint64_t stop = word & 0x0000008080808080ULL;
    if (stop != 0) [[likely]] {
      const std::size_t len = static_cast<std::size_t>(std::countr_zero(stop) >> 3) + 1;
      const std::uint64_t value = detail::vint_compact(word & (stop ^ (stop - 1)) & 0x7f7f7f7f7f7f7f7fULL);
      cursor = ByteCursor(p + len, n - len);
      return static_cast<std::uint32_t>(value);
    }
  }
  return detail::read_u32_vint_slow(cursor);
}

// Appends the VInt encoding of a u32 (same bytes as VInt::serialize_into_vec).
inline void write_u32_vint(std::uint32_t value, std::vector<std::uint8_t>& out) {
  VInt::serialize_into_vec(value, out);
}

struct VIntU128 {
  static constexpr std::size_t kMaxLen = 19;
  static void serialize_into_vec(uint128_t value, std::vector<std::uint8_t>& out);
  static io::Status serialize(uint128_t value, io::Write& out);
  // Same failures as VInt::deserialize_u64; at most 19 bytes, the last
  // carrying only the top two value bits.
  static io::Result<uint128_t> deserialize_u128(ByteCursor& cursor);
};

// Encodes value with VIntU128 and writes it; the writer's count grows by the
// encoded length on success.
io::Status write_vint_counted(uint128_t value, io::CountingWriter& out);
// The same, also adding the encoded length to the caller's running count;
// on failure neither count changes.
io::Status write_vint_counted(uint128_t value, io::CountingWriter& out, std::uint64_t& local_count);

// ---- fixed-width little-endian ----

inline void write_u16_le(std::uint16_t v, std::vector<std::uint8_t>& out) {
  std::uint8_t b[2];
  store_u16_le(b, v);
  out.insert(out.end(), b, b + 2);
}
inline void write_u32_le(std::uint32_t v, std::vector<std::uint8_t>& out) {
  std::uint8_t b[4];
  store_u32_le(b, v);
  out.insert(out.end(), b, b + 4);
}
inline void write_u64_le(std::uint64_t v, std::vector<std::uint8_t>& out) {
  std::uint8_t b[8];
  store_u64_le(b, v);
  out.insert(out.end(), b, b + 8);
}
inline io::Status write_u16_le(std::uint16_t v, io::Write& out) {
  std::uint8_t b[2];
  store_u16_le(b, v);
  return out.write_all({b, 2});
}
inline io::Status write_u32_le(std::uint32_t v, io::Write& out) {
  std::uint8_t b[4];
  store_u32_le(b, v);
  return out.write_all({b, 4});
}
inline io::Status write_u64_le(std::uint64_t v, io::Write& out) {
  std::uint8_t b[8];
  store_u64_le(b, v);
  return out.write_all({b, 8});
}

// Short input fails with UnexpectedEof "failed to fill whole buffer" and
// leaves the cursor unchanged.
inline io::Result<std::uint8_t> read_u8(ByteCursor& cursor) {
  if (cursor.empty()) return io::fill_buffer_eof();
  const std::uint8_t v = cursor[0];
  cursor = cursor.subspan(1);
  return v;
}
inline io::Result<std::uint16_t> read_u16_le(ByteCursor& cursor) {
  if (cursor.size() < 2) return io::fill_buffer_eof();
  const std::uint16_t v = load_u16_le(cursor.data());
  cursor = cursor.subspan(2);
  return v;
}
inline io::Result<std::uint32_t> read_u32_le(ByteCursor& cursor) {
  if (cursor.size() < 4) return io::fill_buffer_eof();
  const std::uint32_t v = load_u32_le(cursor.data());
  cursor = cursor.subspan(4);
  return v;
}
inline io::Result<std::uint64_t> read_u64_le(ByteCursor& cursor) {
  if (cursor.size() < 8) return io::fill_buffer_eof();
  const std::uint64_t v = load_u64_le(cursor.data());
  cursor = cursor.subspan(8);
  return v;
}
// Takes exactly n bytes off the front of the cursor.
inline io::Result<ByteCursor> read_exact(ByteCursor& cursor, std::size_t n) {
  if (cursor.size() < n) return io::fill_buffer_eof();
  ByteCursor taken = cursor.first(n);
  cursor = cursor.subspan(n);
  return taken;
}

// ---- BinarySerializable: the engine's fixed encodings per type ----
//
//   u8: 1 byte; bool: 1 byte, 0 or 1 (else InvalidData); u16/u32/u64/i64/f64:
//   little-endian; std::string: VInt byte length then UTF-8 (checked);
//   std::vector<uint8_t>: VInt length then the bytes.
// A length running past the input is UnexpectedEof "failed to fill whole
// buffer".

template <class T>
struct BinarySerializable;

template <>
struct BinarySerializable<std::uint8_t> {
  static io::Status serialize(const std::uint8_t& v, io::Write& out) { return out.write_byte(v); }
  static io::Result<std::uint8_t> deserialize(ByteCursor& cursor) { return read_u8(cursor); }
};

template <>
struct BinarySerializable<bool> {
  static io::Status serialize(const bool& v, io::Write& out) { return out.write_byte(v ? 1 : 0); }
  static io::Result<bool> deserialize(ByteCursor& cursor);
};

template <>
struct BinarySerializable<std::uint16_t> {
  static io::Status serialize(const std::uint16_t& v, io::Write& out) { return write_u16_le(v, out); }
  static io::Result<std::uint16_t> deserialize(ByteCursor& cursor) { return read_u16_le(cursor); }
};

template <>
struct BinarySerializable<std::uint32_t> {
  static io::Status serialize(const std::uint32_t& v, io::Write& out) { return write_u32_le(v, out); }
  static io::Result<std::uint32_t> deserialize(ByteCursor& cursor) { return read_u32_le(cursor); }
};

template <>
struct BinarySerializable<std::uint64_t> {
  static io::Status serialize(const std::uint64_t& v, io::Write& out) { return write_u64_le(v, out); }
  static io::Result<std::uint64_t> deserialize(ByteCursor& cursor) { return read_u64_le(cursor); }
};

template <>
struct BinarySerializable<std::int64_t> {
  static io::Status serialize(const std::int64_t& v, io::Write& out) {
    return write_u64_le(static_cast<std::uint64_t>(v), out);
  }
  static io::Result<std::int64_t> deserialize(ByteCursor& cursor) {
    SORBIX_ASSIGN_OR_RETURN(auto&& v, read_u64_le(cursor));
    return static_cast<std::int64_t>(v);
  }
};

template <>
struct BinarySerializable<double> {
  static io::Status serialize(const double& v, io::Write& out) {
    return write_u64_le(std::bit_cast<std::uint64_t>(v), out);
  }
  static io::Result<double> deserialize(ByteCursor& cursor) {
    SORBIX_ASSIGN_OR_RETURN(auto&& v, read_u64_le(cursor));
    return std::bit_cast<double>(v);
  }
};

template <>
struct BinarySerializable<std::string> {
  static io::Status serialize(const std::string& v, io::Write& out);
  static io::Result<std::string> deserialize(ByteCursor& cursor);
};

template <>
struct BinarySerializable<std::vector<std::uint8_t>> {
  static io::Status serialize(const std::vector<std::uint8_t>& v, io::Write& out);
  static io::Result<std::vector<std::uint8_t>> deserialize(ByteCursor& cursor);
};

// Writes a VInt length and the bytes (the string / byte-vector encoding).
io::Status serialize_bytes(std::span<const std::uint8_t> bytes, io::Write& out);
// Reads a VInt length and views that many bytes of the cursor in place.
io::Result<ByteCursor> deserialize_bytes_view(ByteCursor& cursor);

}  // namespace sorbix
