#pragma once
// The table's own variable-length integer: unsigned LEB128 (7-bit groups,
// least significant first, 0x80 on every byte but the last). It is not the
// engine's VInt, which marks the last byte instead; the two never meet.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "sorbix/common/io_error.h"

namespace sorbix::sstable {

inline constexpr std::size_t kMaxVIntLen = 10;

// Writes value at the start of buf; returns the number of bytes used (1..10).
inline std::size_t write_sstable_vint(std::uint64_t value, std::uint8_t* buf) noexcept {
  std::size_t n = 0;
  while (value >= 0x80) {
    buf[n++] = static_cast<std::uint8_t>(value | 0x80);
    value >>= 7;
  }
  buf[n++] = static_cast<std::uint8_t>(value);
  return n;
}

inline void write_sstable_vint(std::uint64_t value, std::vector<std::uint8_t>& out) {
  std::uint8_t buf[kMaxVIntLen];
  const std::size_t n = write_sstable_vint(value, buf);
  out.insert(out.end(), buf, buf + n);
}

// Reads one value at p, never past end. Returns the position after it, or
// nullptr when the input ends first or the encoding runs past ten bytes.
// Bits beyond 64 are dropped.
inline const std::uint8_t* read_sstable_vint(const std::uint8_t* p, const std::uint8_t* end,
                                             std::uint64_t& value) noexcept {
  if (p != end && *p < 0x80) [[likely]] {
    value = *p;
    return p + 1;
  }
  std::uint64_t v = 0;
  unsigned shift = 0;
  for (std::size_t i = 0; i < kMaxVIntLen && p != end; ++i) {
    const std::uint8_t b = *p++;
    v |= std::uint64_t{b & 0x7fu} << shift;
    if (b < 0x80) {
      value = v;
      return p;
    }
    shift += 7;
  }
  return nullptr;
}

// The same over a byte cursor, advanced past the value. A value cut short
// is the invalid-data error "SSTable corruption".
io::Result<std::uint64_t> read_sstable_vint(std::span<const std::uint8_t>& cursor);

// Number of leading bytes a and b share.
inline std::size_t common_prefix_len(std::span<const std::uint8_t> a,
                                     std::span<const std::uint8_t> b) noexcept {
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  std::size_t i = 0;
  while (i + 8 <= n) {
    std::uint64_t x;
    std::uint64_t y;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    const std::uint64_t diff = x ^ y;
    if (diff != 0) return i + static_cast<std::size_t>(__builtin_ctzll(diff) >> 3);
    i += 8;
  }
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

}  // namespace sorbix::sstable
