#pragma once
// The compact-space codec of 128-bit values (IPv6 addresses, read as
// big-endian u128 numbers). The values a column really uses are mapped onto
// the dense codes 1, 2, ..., amplitude: the u128 space is cut into covered
// ranges, leaving out gaps between used values wherever the packed bits saved
// outweigh the 36 bits a range costs in the footer (and every gap while the
// codes would need more than 32 bits). Codes are bit-packed; the footer holds
// the ranges. Byte layout in docs/formats/columnar.md.
//
// Opening validates what reads rely on: the codec byte, the footer extent,
// the ranges (ascending, disjoint, not touching, codes within u32), a bit
// width of at most 32, the value count of the header against the footer's,
// and the packed codes against that count; accessors never read outside the
// block.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "sorbix/bitpacker/bitpacker.h"
#include "sorbix/columnar/column_values.h"
#include "sorbix/columnar/iterable.h"
#include "sorbix/columnar/monotonic_mapping.h"
#include "sorbix/common/binary.h"
#include "sorbix/common/io_error.h"
#include "sorbix/common/owned_bytes.h"
#include "sorbix/common/write.h"

namespace sorbix::columnar {

inline constexpr std::uint8_t kCompactSpaceCodec = 1;
// Footer bits one covered range costs, against which a cut's saving is set.
inline constexpr std::uint64_t kCompactSpaceGapCost = 36;

inline uint128_t ipv6_to_u128(const Ipv6Addr& addr) noexcept {
  uint128_t v = 0;
  for (std::uint8_t b : addr) v = (v << 8) | b;
  return v;
}
inline Ipv6Addr u128_to_ipv6(uint128_t v) noexcept {
  Ipv6Addr addr;
  for (int i = 15; i >= 0; --i) {
    addr[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
  return addr;
}
// Significant bits (0 for 0).
inline unsigned u128_bit_width(uint128_t v) noexcept {
  const auto hi = static_cast<std::uint64_t>(v >> 64);
  return hi != 0 ? 64 + static_cast<unsigned>(std::bit_width(hi))
                 : static_cast<unsigned>(std::bit_width(static_cast<std::uint64_t>(v)));
}

struct CompactRange {
  uint128_t first = 0;
  uint128_t last = 0;  // inclusive
  std::uint32_t first_code = 0;
  std::uint32_t last_code() const noexcept {
    return first_code + static_cast<std::uint32_t>(last - first);
  }
  friend bool operator==(const CompactRange&, const CompactRange&) = default;
};

class CompactSpace {
 public:
  // From the sorted distinct values and the count of all values (repeats
  // included); nullopt when the values need codes beyond 32 bits.
  static std::optional<CompactSpace> build(std::span<const uint128_t> sorted_distinct,
                                           std::uint32_t total_count);
  // Ranges as read from a footer (first codes recomputed); nullopt when they
  // are not ascending, disjoint and separated, or their codes exceed u32.
  static std::optional<CompactSpace> from_ranges(std::vector<CompactRange> ranges);

  struct Code {
    bool found;            // value lies in a range
    std::uint32_t value;   // its code, or else the insertion position
  };
  Code value_to_code(uint128_t value) const noexcept;
  // For codes 1 .. amplitude (code 0 reads as the first value).
  uint128_t code_to_value(std::uint32_t code) const noexcept;
  // The largest code.
  std::uint32_t amplitude() const noexcept { return ranges_.back().last_code(); }
  std::span<const CompactRange> ranges() const noexcept { return ranges_; }

  // Range count VInt, then per range the VIntU128 distance from the previous
  // range's last value (0 before the first) and the VIntU128 length - 1.
  void serialize(std::vector<std::uint8_t>& out) const;
  static io::Result<CompactSpace> deserialize(ByteCursor& cursor);

 private:
  explicit CompactSpace(std::vector<CompactRange> ranges) : ranges_(std::move(ranges)) {}
  std::vector<CompactRange> ranges_;
};

// The result of a first pass over a column's values.
class CompactSpaceCompressor {
 public:
  // InvalidInput when the distinct values cannot be coded in 32 bits.
  static io::Result<CompactSpaceCompressor> train_from(const Iterable<Ipv6Addr>& values);

  // Packed codes and footer (everything after the codec byte). A value
  // outside the trained space is InvalidData "Could not convert value to
  // compact_space. This is a bug.".
  io::Status compress_into(const Iterable<Ipv6Addr>& values, io::Write& out) const;

  const CompactSpace& space() const noexcept { return space_; }
  uint128_t min_value() const noexcept { return min_; }
  uint128_t max_value() const noexcept { return max_; }
  std::uint32_t num_vals() const noexcept { return num_vals_; }
  std::uint8_t bit_width() const noexcept { return bit_width_; }

 private:
  CompactSpaceCompressor(CompactSpace space, uint128_t min, uint128_t max, std::uint32_t n) noexcept;
  CompactSpace space_;
  uint128_t min_;
  uint128_t max_;
  std::uint32_t num_vals_;
  std::uint8_t bit_width_;
};

// Writes a whole values block: VInt value count, codec byte 1, packed codes,
// footer. Walks values twice.
io::Status write_column_values_with_header(const Iterable<Ipv6Addr>& values, io::Write& out);

// The opened block, shared by its two views.
class CompactSpaceReader {
 public:
  static io::Result<std::shared_ptr<const CompactSpaceReader>> open(OwnedBytes block);

  std::uint32_t get_code(RowId row) const noexcept {
    return static_cast<std::uint32_t>(unpacker_.get(row, codes_));
  }
  Ipv6Addr get_addr(RowId row) const noexcept { return u128_to_ipv6(space_.code_to_value(get_code(row))); }
  // Rows of [start, min(end, num_vals)) whose code lies in [lo, hi].
  void rows_for_codes(std::uint32_t lo, std::uint32_t hi, RowId start, RowId end,
                      std::vector<RowId>& out) const;
  // Rows whose value lies in [from, to].
  void rows_for_values(uint128_t from, uint128_t to, RowId start, RowId end,
                       std::vector<RowId>& out) const;

  const CompactSpace& space() const noexcept { return space_; }
  uint128_t min_value() const noexcept { return min_; }
  uint128_t max_value() const noexcept { return max_; }
  std::uint32_t num_vals() const noexcept { return num_vals_; }
  std::uint8_t bit_width() const noexcept { return unpacker_.bit_width(); }

 private:
  CompactSpaceReader(OwnedBytes block, std::span<const std::uint8_t> codes, CompactSpace space,
                     uint128_t min, uint128_t max, std::uint32_t n, bitpacker::BitUnpacker unpacker) noexcept
      : block_(std::move(block)),
        codes_(codes),
        space_(std::move(space)),
        min_(min),
        max_(max),
        num_vals_(n),
        unpacker_(unpacker) {}

  OwnedBytes block_;
  std::span<const std::uint8_t> codes_;
  CompactSpace space_;
  uint128_t min_;
  uint128_t max_;
  std::uint32_t num_vals_;
  bitpacker::BitUnpacker unpacker_;
};

// Address view: values are the addresses; a value range search turns both
// bounds into codes once and filters the packed codes.
class CompactSpaceAddrValues final : public ColumnValues<Ipv6Addr> {
 public:
  explicit CompactSpaceAddrValues(std::shared_ptr<const CompactSpaceReader> reader) noexcept
      : reader_(std::move(reader)) {}
  Ipv6Addr get_val(RowId row) const override { return reader_->get_addr(row); }
  void get_row_ids_for_value_range(Ipv6Addr lo, Ipv6Addr hi, RowId start, RowId end,
                                   std::vector<RowId>& out) const override {
    reader_->rows_for_values(ipv6_to_u128(lo), ipv6_to_u128(hi), start, end, out);
  }
  Ipv6Addr min_value() const override { return u128_to_ipv6(reader_->min_value()); }
  Ipv6Addr max_value() const override { return u128_to_ipv6(reader_->max_value()); }
  std::uint32_t num_vals() const override { return reader_->num_vals(); }
  const CompactSpaceReader& reader() const noexcept { return *reader_; }

 private:
  std::shared_ptr<const CompactSpaceReader> reader_;
};

// Code view: values are the raw codes (1 .. amplitude).
class CompactSpaceCodeValues final : public ColumnValues<std::uint64_t> {
 public:
  explicit CompactSpaceCodeValues(std::shared_ptr<const CompactSpaceReader> reader) noexcept
      : reader_(std::move(reader)) {}
  std::uint64_t get_val(RowId row) const override { return reader_->get_code(row); }
  void get_row_ids_for_value_range(std::uint64_t lo, std::uint64_t hi, RowId start, RowId end,
                                   std::vector<RowId>& out) const override;
  std::uint64_t min_value() const override;
  std::uint64_t max_value() const override;
  std::uint32_t num_vals() const override { return reader_->num_vals(); }
  const CompactSpaceReader& reader() const noexcept { return *reader_; }

 private:
  std::shared_ptr<const CompactSpaceReader> reader_;
};

// The block as addresses.
io::Result<SharedColumnValues<Ipv6Addr>> open_u128_column_values(OwnedBytes block);
// The block as its raw codes (where any column must read as u64).
io::Result<SharedColumnValues<std::uint64_t>> open_u128_column_codes(OwnedBytes block);

}  // namespace sorbix::columnar
