#pragma once

// The packed bit stream: n unsigned integers of one width (0..56 or 64 bits)
// back to back, least significant bit first (a run of little-endian u64
// words), ceil(n * width / 8) bytes with no padding anywhere.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

namespace sorbix::bitpacker {

// True for the widths a packed stream may use: 0..56 and 64 (every element
// then lies inside one unaligned 8-byte read).
constexpr bool is_valid_num_bits(std::uint8_t num_bits) noexcept {
  return num_bits <= 56 || num_bits == 64;
}

// The width that holds every value up to max_value: its bit length, or 64
// once it needs more than 56 bits.
constexpr std::uint8_t compute_num_bits(std::uint64_t max_value) noexcept {
  std::uint8_t bits = 0;
  while (bits < 64 && (max_value >> bits) != 0) ++bits;
  return bits <= 56 ? bits : 64;
}

// Writes a packed bit stream into a byte vector.
class BitPacker {
 public:
  // Appends val, which must be below 2^num_bits, with num_bits bits. Every
  // value of one stream uses the same width.
  void write(std::uint64_t val, std::uint8_t num_bits, std::vector<std::uint8_t>& out) {
    const unsigned used = used_bits_;
    const unsigned total = used + num_bits;
    buffer_ |= val << used;  // used < 64 always
    if (total > 64) {
      append_word(out);
      buffer_ = val >> (64 - used);
      used_bits_ = total - 64;
    } else if (total == 64) {
      append_word(out);
      buffer_ = 0;
      used_bits_ = 0;
    } else {
      used_bits_ = total;
    }
  }

  // Writes the pending bits as ceil(bits / 8) bytes; the packer starts over.
  void flush(std::vector<std::uint8_t>& out) {
    if (used_bits_ == 0) return;
    std::uint8_t bytes[8];
    store_le(bytes, buffer_);
    out.insert(out.end(), bytes, bytes + (used_bits_ + 7) / 8);
    buffer_ = 0;
    used_bits_ = 0;
  }

  // Ends the stream (the same as flush: a stream has no trailer).
  void close(std::vector<std::uint8_t>& out) { flush(out); }

 private:
  static void store_le(std::uint8_t* p, std::uint64_t v) noexcept {
    for (unsigned i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
  void append_word(std::vector<std::uint8_t>& out) {
    std::uint8_t bytes[8];
    store_le(bytes, buffer_);
    out.insert(out.end(), bytes, bytes + 8);
  }

  std::uint64_t buffer_ = 0;
  unsigned used_bits_ = 0;
};

// Reads elements of a packed bit stream. A plain value: copy freely.
class BitUnpacker {
 public:
  // num_bits must be valid (is_valid_num_bits); anything else is a caller
  // error and stops the program. Readers check widths taken from file bytes
  // first, or use create().
  explicit BitUnpacker(std::uint8_t num_bits) noexcept;

  // nullopt for an invalid width.
  static std::optional<BitUnpacker> create(std::uint8_t num_bits) noexcept;

  std::uint8_t bit_width() const noexcept { return static_cast<std::uint8_t>(num_bits_); }
  std::uint64_t mask() const noexcept { return mask_; }

  // Number of whole elements that data holds (all of them for width 0).
  std::uint64_t num_elements(std::span<const std::uint8_t> data) const noexcept {
    return num_bits_ == 0 ? UINT64_MAX : (std::uint64_t{data.size()} * 8) / num_bits_;
  }

  // Element idx of the stream. Bit addresses are 64-bit, so streams past
  // 2^32 bits read correctly; bits past the end of data read as 0, so a
  // short stream never leads to a read outside it.
  std::uint64_t get(std::uint64_t idx, std::span<const std::uint8_t> data) const noexcept {
    const std::uint64_t addr = idx * num_bits_;
    const std::uint64_t byte = addr >> 3;
    const unsigned shift = static_cast<unsigned>(addr & 7);
    if (byte + 8 <= data.size()) [[likely]] {
      std::uint64_t word;
      std::memcpy(&word, data.data() + byte, 8);
      return (from_le(word) >> shift) & mask_;
    }
    return get_slow(byte, shift, data);
  }

  // Replaces out with the ids in [start, end), ascending, whose element lies
  // in [lo, hi] (inclusive). The row range is cut to the elements data holds.
  void get_ids_for_value_range(std::uint64_t lo, std::uint64_t hi, std::uint32_t start,
                               std::uint32_t end, std::span<const std::uint8_t> data,
                               std::vector<std::uint32_t>& out) const;

 private:
  static std::uint64_t from_le(std::uint64_t v) noexcept {
    if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
    return v;
  }
  std::uint64_t get_slow(std::uint64_t byte, unsigned shift,
                         std::span<const std::uint8_t> data) const noexcept;

  std::uint64_t mask_;
  std::uint32_t num_bits_;
};

}  // namespace sorbix::bitpacker
