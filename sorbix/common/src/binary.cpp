/*
 * Reads and writes variable-length integers, bools, strings and byte blocks. A number is cut into
 * 7-bit groups, lowest first, and the high bit marks its last byte rather than the ones before it.
 * Readers take a cursor by reference and move it past what they used. A byte block is its length
 * as such a number followed by the bytes, and the string and vector forms are built on that.
 */
#include "sorbix/common/binary.h"

#include <algorithm>

#include "sorbix/common/try.h"
#include "sorbix/common/utf8.h"
#include "vint_batch_impl.h"

namespace sorbix {
namespace detail {

// Decodes byte by byte. 300 is stored as 0x2C 0x82: the first byte gives 44, the second ends the
// number and adds 2 << 7 = 256. Input that stops before a last byte leaves the cursor empty, while
// a bad tenth byte leaves it unmoved.
io::Result<std::uint64_t> vint_deserialize_u64_slow(ByteCursor& cursor) {
  const std::uint8_t* p = cursor.data();
  const std::size_t n = cursor.size();
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t b = p[i];
    if (i == VInt::kMaxLen - 1) {
      // The tenth byte may only carry bit 63 and must end the number.
      if ((b & 0xfe) != 0x80) return io::invalid_data(std::string(kInvalidDataText));
      cursor = cursor.subspan(VInt::kMaxLen);
      return value | (std::uint64_t{b & 1u} << 63);
    }
    value |= std::uint64_t{b & 0x7fu} << (7 * i);
    if (b & 0x80) {
      cursor = cursor.subspan(i + 1);
      return value;
    }
  }
  cursor = cursor.subspan(n);
  return io::invalid_data(std::string(kVIntEofText));
}

// Five bytes are enough, as 5 * 7 = 35 bits cover 32. On failure the cursor stays where it was,
// even when the input ran out, which differs from the 64-bit reader.
io::Result<std::uint32_t> read_u32_vint_slow(ByteCursor& cursor) {
  const std::uint8_t* p = cursor.data();
  const std::size_t n = std::min<std::size_t>(cursor.size(), 5);
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t b = p[i];
    value |= std::uint64_t{b & 0x7fu} << (7 * i);
    if (b & 0x80) {
      cursor = cursor.subspan(i + 1);
      return static_cast<std::uint32_t>(value);
    }
  }
  return io::invalid_data(std::string(kInvalidVInt32Text));
}

}  // namespace detail

io::Status vint_deserialize_u64_batch(ByteCursor& cursor, std::span<std::uint64_t> out) {
#if defined(__x86_64__)
  // The processor is queried on the first call and the answer is kept for later ones.
  static const bool has_bmi2 = __builtin_cpu_supports("bmi2");
  if (has_bmi2) return detail::vint_batch_bmi2(cursor, out);
#endif
  return detail::vint_batch_impl(cursor, out);
}

namespace {

// Zero skips the loop and still takes one byte, 0x80. 128 goes round once and gives 0x00 0x81.
std::size_t vint_u128_into_buf(uint128_t value, std::uint8_t (&buf)[VIntU128::kMaxLen]) noexcept {
  std::size_t len = 0;
  while (value >= 0x80) {
    buf[len++] = static_cast<std::uint8_t>(value & 0x7f);
    value >>= 7;
  }
  buf[len++] = static_cast<std::uint8_t>(value | 0x80);
  return len;
}

}  // namespace

void VIntU128::serialize_into_vec(uint128_t value, std::vector<std::uint8_t>& out) {
  std::uint8_t buf[kMaxLen];
  const std::size_t len = vint_u128_into_buf(value, buf);
  out.insert(out.end(), buf, buf + len);
}

io::Status VIntU128::serialize(uint128_t value, io::Write& out) {
  std::uint8_t buf[kMaxLen];
  const std::size_t len = vint_u128_into_buf(value, buf);
  return out.write_all({buf, len});
}

// Follows the 64-bit reader in its errors too: truncated input empties the cursor, a bad
// nineteenth byte does not move it.
io::Result<uint128_t> VIntU128::deserialize_u128(ByteCursor& cursor) {
  const std::uint8_t* p = cursor.data();
  const std::size_t n = cursor.size();
  uint128_t value = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t b = p[i];
    if (i == kMaxLen - 1) {
      // 18 bytes carry 126 bits; the nineteenth holds the top two and ends the number.
      if ((b & 0xfc) != 0x80) return io::invalid_data(std::string(kInvalidDataText));
      cursor = cursor.subspan(kMaxLen);
      return value | (uint128_t{b & 3u} << 126);
    }
    value |= uint128_t{b & 0x7fu} << (7 * i);
    if (b & 0x80) {
      cursor = cursor.subspan(i + 1);
      return value;
    }
  }
  cursor = cursor.subspan(n);
  return io::invalid_data(std::string(kVIntEofText));
}

io::Status write_vint_counted(uint128_t value, io::CountingWriter& out) {
  return VIntU128::serialize(value, out);
}

// local_count grows only after the whole number was written, so a failed write leaves it
// unchanged. The writer keeps its own total besides.
io::Status write_vint_counted(uint128_t value, io::CountingWriter& out, std::uint64_t& local_count) {
  std::uint8_t buf[VIntU128::kMaxLen];
  const std::size_t len = vint_u128_into_buf(value, buf);
  if (auto status = out.write_all({buf, len}); !status) return status;
  local_count += len;
  return {};
}

// A byte other than 0 or 1 is refused and stays unread.
io::Result<bool> BinarySerializable<bool>::deserialize(ByteCursor& cursor) {
  if (cursor.empty()) return io::fill_buffer_eof();
  const std::uint8_t b = cursor[0];
  if (b > 1) return io::invalid_data("invalid bool value on deserialization, data corrupted");
  cursor = cursor.subspan(1);
  return b == 1;
}

// The length goes out first, so if the second write fails the length has already been written.
io::Status serialize_bytes(std::span<const std::uint8_t> bytes, io::Write& out) {
  if (auto status = VInt::serialize(bytes.size(), out); !status) return status;
  return out.write_all(bytes);
}

// Works on a copy of the cursor and moves the caller's only on success. The result is a view of
// the input, so it must not outlive those bytes.
io::Result<ByteCursor> deserialize_bytes_view(ByteCursor& cursor) {
  ByteCursor rest = cursor;
  SORBIX_ASSIGN_OR_RETURN(auto&& len, VInt::deserialize_u64(rest));
  // The length is checked against what is there before anything is taken or
  // allocated, so a damaged length cannot drive a huge reservation.
  if (len > rest.size()) return io::fill_buffer_eof();
  ByteCursor bytes = rest.first(static_cast<std::size_t>(len));
  cursor = rest.subspan(bytes.size());
  return bytes;
}

io::Status BinarySerializable<std::string>::serialize(const std::string& v, io::Write& out) {
  return serialize_bytes({reinterpret_cast<const std::uint8_t*>(v.data()), v.size()}, out);
}

// The UTF-8 check comes before the cursor moves, so rejected text leaves it at the length.
io::Result<std::string> BinarySerializable<std::string>::deserialize(ByteCursor& cursor) {
  ByteCursor rest = cursor;
  SORBIX_ASSIGN_OR_RETURN(auto&& bytes, deserialize_bytes_view(rest));
  if (!utf8::is_valid(bytes)) return io::invalid_data("stream did not contain valid UTF-8");
  cursor = rest;
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

io::Status BinarySerializable<std::vector<std::uint8_t>>::serialize(const std::vector<std::uint8_t>& v,
                                                                     io::Write& out) {
  return serialize_bytes(v, out);
}

io::Result<std::vector<std::uint8_t>> BinarySerializable<std::vector<std::uint8_t>>::deserialize(
    ByteCursor& cursor) {
  SORBIX_ASSIGN_OR_RETURN(auto&& bytes, deserialize_bytes_view(cursor));
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

}  // namespace sorbix
