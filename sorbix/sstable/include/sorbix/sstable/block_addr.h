#pragma once
// Where the blocks of a table lie, and the block address store of the index:
// per group of 128 blocks a 36-byte header and the blocks' byte ranges and
// first ordinals packed as deviations from two lines.
//
// Group header (little-endian, no gaps):
//   u64 offset of the group's packed bits in the packed area
//   u64 R, u64 O: start and first ordinal of the group's first block
//   u32 a, u32 b: range slope, ordinal slope
//   u8 wo, u8 wr: ordinal and range bit widths
//   u16 L: blocks in the group minus one
// Packed bits, from a byte boundary: for blocks i = 1..L the entry
//   (start_i - R - i*a + 2^(wr-1)) in wr bits, (ord_i - O - i*b + 2^(wo-1)) in wo bits,
// then the end of the last block as (end - R - (L+1)*a + 2^(wr-1)) in wr bits.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "sorbix/common/io_error.h"
#include "sorbix/common/owned_bytes.h"
#include "sorbix/common/write.h"
#include "sorbix/sstable/value.h"

namespace sorbix::sstable {

struct BlockAddr {
  ByteRange byte_range;
  std::uint64_t first_ordinal = 0;
  friend bool operator==(const BlockAddr&, const BlockAddr&) = default;
};

struct BlockMeta {
  // The block's last key, or a separator between it and the next block's
  // first key (never below the last key, always below the next block's keys).
  std::vector<std::uint8_t> last_key_or_greater;
  BlockAddr block_addr;
};

inline constexpr std::size_t kBlocksPerGroup = 128;
inline constexpr std::size_t kGroupMetaLen = 36;

class BlockAddrTableWriter {
 public:
  void write_block_meta(const BlockAddr& addr);
  // u64 metadata length, the group headers, the packed area.
  io::Status serialize(io::Write& out);

 private:
  void pack_group();

  std::vector<BlockAddr> pending_;
  std::vector<std::uint8_t> meta_;
  std::vector<std::uint8_t> packed_;
};

// The read side, over views of the index bytes (nothing is copied).
class BlockAddrTable {
 public:
  BlockAddrTable() = default;
  // `bytes` starts with the u64 metadata length; too short for it or for
  // the headers it announces is "SSTable corruption".
  static io::Result<BlockAddrTable> open(OwnedBytes bytes);

  std::size_t num_groups() const noexcept { return meta_.size() / kGroupMetaLen; }
  // None for a block past the end or whose bits are cut or damaged.
  std::optional<BlockAddr> get(std::uint64_t block_id) const noexcept;
  // The block that holds the ordinal (the last block for ordinals past the
  // end); 0 for an empty table.
  std::uint64_t locate_with_ord(std::uint64_t ord) const noexcept;

 private:
  struct Group {
    std::uint64_t offset;
    std::uint64_t ref_start;
    std::uint64_t ref_ord;
    std::uint32_t range_slope;
    std::uint32_t ord_slope;
    std::uint8_t ord_bits;
    std::uint8_t range_bits;
    std::uint16_t last;  // blocks in the group minus one
  };
  Group group(std::size_t g) const noexcept;
  std::optional<BlockAddr> decode(const Group& grp, std::size_t j) const noexcept;
  std::optional<std::uint64_t> decode_ord(const Group& grp, std::size_t j) const noexcept;

  OwnedBytes meta_;
  OwnedBytes packed_;
};

}  // namespace sorbix::sstable
