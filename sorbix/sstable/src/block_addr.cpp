/*
 * Stores block addresses compactly, in groups of up to kBlocksPerGroup. Within a group, starts and
 * first ordinals are predicted by two straight lines, and just the small deviations are bit-packed
 * into packed_, while meta_ gets one fixed-size entry with references, slopes and widths. A
 * block's end is not kept apart from the next block's start, so the blocks of a group must lie
 * back to back. The reading side decodes single blocks in place from the two byte regions, so
 * packing order and decoding arithmetic must change together.
 */
#include "sorbix/sstable/block_addr.h"

#include <bit>
#include <cstring>

#include "sorbix/bitpacker/bitpacker.h"
#include "sorbix/common/assert.h"
#include "sorbix/common/binary.h"

namespace sorbix::sstable {
namespace {

// pos is the distance in blocks from the group's first block and starts at 1, since fit_line
// divides by it; value is relative to the group's reference.
struct Element {
  std::uint64_t pos;
  std::uint64_t value;
};

// width counts the sign as well as the magnitude, so it is at least 1 even when every deviation is
// zero.
struct Line {
  std::uint32_t slope = 0;
  std::uint8_t width = 1;
};

// The 64-bit case is split off because shifting a 64-bit value by 64 is undefined.
std::uint64_t low_mask(unsigned bits) noexcept {
  return bits >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
}

// Half the range of a width: added to signed deviations so they pack as
// unsigned values.
std::uint64_t half(unsigned bits) noexcept { return bits == 0 ? 0 : std::uint64_t{1} << ((bits - 1) & 63); }

// A line through the elements of lowest and highest value/position quotient
// (a heuristic, found in one pass), and the width that holds every
// element's deviation from it.
Line fit_line(std::span<const Element> elements) noexcept {
  // These stand in for an empty input, which the ordinals of a one-block group produce: den is
  // then 2, the slope 0 and the width 1.
  Element low{1, 0};
  Element high{1, 0};
  if (!elements.empty()) {
    low = high = elements[0];
    auto quotient = [](const Element& e) { return static_cast<std::uint32_t>(e.value / e.pos); };
    std::uint32_t q_low = quotient(low);
    std::uint32_t q_high = q_low;
    for (std::size_t k = 1; k < elements.size(); ++k) {
      const std::uint32_t q = quotient(elements[k]);
      if (q <= q_low) {
        low = elements[k];
        q_low = q;
      }
      if (q >= q_high) {
        high = elements[k];
        q_high = q;
      }
    }
  }
  const std::uint64_t den = low.pos + high.pos;
  Line line;
  // Adding den / 2 rounds to nearest. For (1,100), (2,210), (3,300) the quotients are 100, 105,
  // 100, so low is (3,300), high is (2,210) and the slope is (510 + 2) / 5 = 102. The deviations
  // are -2, 6 and -6.
  line.slope = static_cast<std::uint32_t>((low.value + high.value + den / 2) / den);
  std::uint64_t max_dev = 0;
  for (const Element& e : elements) {
    // The subtraction may wrap; read as signed, the result is the true deviation, and 0 - diff
    // gives its magnitude.
    const std::uint64_t diff = e.value - std::uint64_t{line.slope} * e.pos;
    const std::uint64_t dev = static_cast<std::int64_t>(diff) < 0 ? 0 - diff : diff;
    if (dev > max_dev) max_dev = dev;
  }
  const unsigned significant = max_dev >= (std::uint64_t{1} << 56) ? 64u : static_cast<unsigned>(std::bit_width(max_dev));
  // The extra bit makes room for the sign. A largest deviation of 6 needs 3 bits, so the width is
  // 4 and half(4) = 8 shifts -2, 6, -6 to 6, 14, 2, which all fit 4 bits.
  const unsigned width = 1 + significant;
  // Byte positions and ordinals of real tables stay far below 2^55.
  SORBIX_ASSERT(width <= 56, "assertion failed: block address deviation fits 56 bits");
  line.width = static_cast<std::uint8_t>(width);
  return line;
}

// The `width` bits at bit position `pos` of data; bits past its end read as
// zero. width <= 56, so one unaligned 8-byte load covers them.
std::uint64_t read_bits(std::span<const std::uint8_t> data, std::uint64_t pos, unsigned width) noexcept {
  const std::uint64_t byte = pos >> 3;
  std::uint64_t word = 0;
  if (byte + 8 <= data.size()) {
    std::memcpy(&word, data.data() + byte, 8);
  } else if (byte < data.size()) {
    std::memcpy(&word, data.data() + byte, static_cast<std::size_t>(data.size() - byte));
  }
  return (word >> (pos & 7)) & low_mask(width);
}

}  // namespace

// Packing as soon as a group is full keeps pending_ within the fixed arrays of pack_group.
void BlockAddrTableWriter::write_block_meta(const BlockAddr& addr) {
  pending_.push_back(addr);
  if (pending_.size() == kBlocksPerGroup) pack_group();
}

void BlockAddrTableWriter::pack_group() {
  const std::size_t n = pending_.size();
  if (n == 0) return;
  const std::uint64_t ref_start = pending_[0].byte_range.start;
  const std::uint64_t ref_ord = pending_[0].first_ordinal;

  Element ranges[kBlocksPerGroup];
  Element ords[kBlocksPerGroup];
  for (std::size_t i = 1; i < n; ++i) {
    // The start of block i also serves as the end of block i - 1, so one value covers both.
    ranges[i - 1] = {i, pending_[i].byte_range.start - ref_start};
    ords[i - 1] = {i, pending_[i].first_ordinal - ref_ord};
  }
  // The last block has no successor to supply its end, so that end is added at position n. Ranges
  // thus have n elements and ordinals n - 1.
  ranges[n - 1] = {n, pending_[n - 1].byte_range.end - ref_start};
  const Line range_line = fit_line({ranges, n});
  const Line ord_line = fit_line({ords, n - 1});

  const std::size_t meta_at = meta_.size();
  meta_.resize(meta_at + kGroupMetaLen);
  std::uint8_t* m = meta_.data() + meta_at;
  // The group's byte offset must be taken before its bits are appended to packed_.
  store_u64_le(m, packed_.size());
  store_u64_le(m + 8, ref_start);
  store_u64_le(m + 16, ref_ord);
  store_u32_le(m + 24, range_line.slope);
  store_u32_le(m + 28, ord_line.slope);
  m[32] = ord_line.width;
  m[33] = range_line.width;
  // Stores the index of the last block, not the count; decode compares j with it directly.
  store_u16_le(m + 34, static_cast<std::uint16_t>(n - 1));

  const unsigned wr = range_line.width;
  const unsigned wo = ord_line.width;
  const std::uint64_t hr = half(wr);
  const std::uint64_t ho = half(wo);
  bitpacker::BitPacker packer;
  // Fields alternate, range then ordinal, giving a fixed stride of wr + wo bits, and the final end
  // follows as a lone range field. decode relies on this order.
  for (std::size_t i = 1; i < n; ++i) {
    const Element& r = ranges[i - 1];
    const Element& o = ords[i - 1];
    packer.write((r.value - r.pos * range_line.slope + hr) & low_mask(wr), static_cast<std::uint8_t>(wr), packed_);
    packer.write((o.value - o.pos * ord_line.slope + ho) & low_mask(wo), static_cast<std::uint8_t>(wo), packed_);
  }
  const Element& e = ranges[n - 1];
  packer.write((e.value - e.pos * range_line.slope + hr) & low_mask(wr), static_cast<std::uint8_t>(wr), packed_);
  // Flushing the leftover bits lets the next group begin at a whole byte, as its offset is counted
  // in bytes.
  packer.flush(packed_);
  pending_.clear();
}

// Packs the last, possibly partial group first, so it must come after the final write_block_meta.
// The metadata length goes in front because open needs it to find where the packed bits begin.
io::Status BlockAddrTableWriter::serialize(io::Write& out) {
  pack_group();
  if (io::Status s = write_u64_le(meta_.size(), out); !s) return s;
  if (io::Status s = out.write_all(meta_); !s) return s;
  return out.write_all(packed_);
}

io::Result<BlockAddrTable> BlockAddrTable::open(OwnedBytes bytes) {
  if (bytes.size() < 8) return corruption();
  const std::uint64_t meta_len = load_u64_le(bytes.data());
  // The size check above keeps the subtraction from wrapping; the remainder check ensures whole
  // group entries.
  if (meta_len > bytes.size() - 8 || meta_len % kGroupMetaLen != 0) return corruption();
  BlockAddrTable table;
  table.meta_ = bytes.slice(8, 8 + static_cast<std::size_t>(meta_len));
  table.packed_ = bytes.slice_from(8 + static_cast<std::size_t>(meta_len));
  return table;
}

BlockAddrTable::Group BlockAddrTable::group(std::size_t g) const noexcept {
  const std::uint8_t* m = meta_.data() + g * kGroupMetaLen;
  return Group{load_u64_le(m),      load_u64_le(m + 8), load_u64_le(m + 16), load_u32_le(m + 24),
               load_u32_le(m + 28), m[32],              m[33],               load_u16_le(m + 34)};
}

// Rebuilds block j of a group from its bit fields, or returns nothing when the entry does not fit
// the data.
std::optional<BlockAddr> BlockAddrTable::decode(const Group& grp, std::size_t j) const noexcept {
  const unsigned wr = grp.range_bits;
  const unsigned wo = grp.ord_bits;
  if (j > grp.last || wr > 56 || wo > 56 || grp.offset > packed_.size()) return std::nullopt;
  const std::span<const std::uint8_t> data = packed_.bytes().subspan(static_cast<std::size_t>(grp.offset));
  const std::uint64_t w = wr + wo;
  // The end of block j is the furthest field read. With wr = 4, wo = 3 and j = 2 it stops at bit 2
  // * 7 + 4 = 18, so three bytes are needed.
  if (data.size() * 8 < j * w + wr) return std::nullopt;
  const std::uint64_t hr = half(wr);
  const std::uint64_t ho = half(wo);
  const std::uint64_t a = grp.range_slope;
  const std::uint64_t b = grp.ord_slope;
  BlockAddr addr;
  if (j == 0) {
    addr.byte_range.start = grp.ref_start;
    addr.first_ordinal = grp.ref_ord;
  } else {
    // Block 0 lives in the metadata, so the fields of block j sit at slot j - 1. Undoing the shift
    // by hr or ho may wrap midway, which cancels out in unsigned arithmetic.
    const std::uint64_t at = (j - 1) * w;
    addr.byte_range.start = grp.ref_start + read_bits(data, at, wr) + j * a - hr;
    addr.first_ordinal = grp.ref_ord + read_bits(data, at + wr, wo) + j * b - ho;
  }
  addr.byte_range.end = grp.ref_start + read_bits(data, j * w, wr) + (j + 1) * a - hr;
  return addr;
}

std::optional<std::uint64_t> BlockAddrTable::decode_ord(const Group& grp, std::size_t j) const noexcept {
  const auto addr = decode(grp, j);
  if (!addr) return std::nullopt;
  return addr->first_ordinal;
}

std::optional<BlockAddr> BlockAddrTable::get(std::uint64_t block_id) const noexcept {
  const std::uint64_t g = block_id / kBlocksPerGroup;
  if (g >= num_groups()) return std::nullopt;
  return decode(group(static_cast<std::size_t>(g)), static_cast<std::size_t>(block_id % kBlocksPerGroup));
}

// Searches the group metadata first and unpacks bits only inside the chosen group. An ordinal past
// the last key gives the last block, as no upper limit is known here.
std::uint64_t BlockAddrTable::locate_with_ord(std::uint64_t ord) const noexcept {
  // The last group whose first ordinal is <= ord.
  std::size_t lo = 0;
  std::size_t hi = num_groups();
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    const std::uint64_t o = load_u64_le(meta_.data() + mid * kGroupMetaLen + 16);
    if (o == ord) return std::uint64_t{mid} * kBlocksPerGroup;
    if (o < ord) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  // No group starts at or below ord, which includes a table without groups; block 0 is the answer.
  if (lo == 0) return 0;
  const std::size_t g = lo - 1;
  const Group grp = group(g);
  // The last block among 1..L whose first ordinal is <= ord; block 0 when none.
  std::size_t blo = 1;
  // With first ordinals 0, 10, 25, 40 and ord 30, mid 2 moves blo to 3, mid 3 moves bhi to 3, and
  // the result is block 2. An entry that fails to decode counts as above ord.
  std::size_t bhi = std::size_t{grp.last} + 1;
  while (blo < bhi) {
    const std::size_t mid = blo + (bhi - blo) / 2;
    const auto o = decode_ord(grp, mid);
    if (o && *o <= ord) {
      blo = mid + 1;
    } else {
      bhi = mid;
    }
  }
  return std::uint64_t{g} * kBlocksPerGroup + (blo - 1);
}

}  // namespace sorbix::sstable
