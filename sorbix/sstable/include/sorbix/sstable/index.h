#pragma once
// The block index of a table: which block may hold a key, which block holds
// an ordinal, and where each block lies.
//
// Written in format version 3 after the end-of-blocks marker, only for
// tables of two blocks or more:
//   FST (separator key of block i -> i) | u64 M | M bytes of group headers |
//   packed block addresses (block_addr.h)
// followed by the table writer's u64 FST length. Version 2 indexes (an inner
// table whose values are block addresses) are read, never written.

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "sorbix/common/io_error.h"
#include "sorbix/common/owned_bytes.h"
#include "sorbix/common/write.h"
#include "sorbix/fst/fst.h"
#include "sorbix/sstable/block_addr.h"

namespace sorbix::sstable {

// Cuts `last` (the last key of a block) to a short separator s with
// last <= s < next, next being the first key of the following block. `last`
// must be smaller than `next`; otherwise this stops the program with
// "assertion failed: &left[..] < right".
void shorten_separator(std::vector<std::uint8_t>& last, std::span<const std::uint8_t> next);

class SSTableIndexBuilder {
 public:
  void add_block(std::span<const std::uint8_t> last_key, const ByteRange& byte_range, std::uint64_t first_ordinal);
  // Shortens the last block's key now that the next block's first key is
  // known; nothing while no block was added.
  void shorten_last_block_key_given_next_key(std::span<const std::uint8_t> next_key);
  // Writes the version 3 index and returns the FST's length, or writes
  // nothing and returns 0 for fewer than two blocks.
  io::Result<std::uint64_t> serialize(io::Write& out) const;

  const std::vector<BlockMeta>& blocks() const noexcept { return blocks_; }

 private:
  std::vector<BlockMeta> blocks_;
};

// Reads the block addresses of a version 2 index block:
//   n | start of the first range | n times (range length, first-ordinal delta)
// where first ordinals accumulate from 0 within the block.
class BlockAddrValueReader {
 public:
  io::Result<std::size_t> load(std::span<const std::uint8_t> bytes);
  BlockAddr value(std::size_t i) const noexcept { return addrs_[i]; }
  std::size_t num_values() const noexcept { return addrs_.size(); }

 private:
  std::vector<BlockAddr> addrs_;
};

class SSTableIndex {
 public:
  enum class Form : std::uint8_t { V2, V3, V3NoIndex };

  // A table of fewer than two blocks: one address [0, index_offset) with
  // first ordinal 0 covers every block.
  static SSTableIndex no_index(std::uint64_t index_offset);
  // The version 2 inner table; anything unreadable is "SSTable corruption".
  static io::Result<SSTableIndex> load_v2(OwnedBytes region);
  // The version 3 region without its trailing u64, whose first fst_len
  // bytes are the FST; damage is "SSTable corruption".
  static io::Result<SSTableIndex> load_v3(OwnedBytes region, std::uint64_t fst_len);

  Form form() const noexcept { return static_cast<Form>(forms_.index()); }

  // The first block whose separator key is >= key; none when key is above
  // every key. Damaged FST nodes met on the way are "SSTable corruption".
  io::Result<std::optional<std::uint64_t>> locate_with_key(std::span<const std::uint8_t> key) const;
  std::optional<BlockAddr> get_block(std::uint64_t block_id) const noexcept;
  io::Result<std::optional<BlockAddr>> get_block_with_key(std::span<const std::uint8_t> key) const;
  // The block that holds the ordinal (the last block past the end).
  std::uint64_t locate_with_ord(std::uint64_t ord) const noexcept;

 private:
  struct V2 {
    std::vector<BlockMeta> blocks;
  };
  struct V3 {
    fst::Fst fst;
    BlockAddrTable addrs;
  };
  struct NoIndex {
    BlockAddr addr;
  };
  using Forms = std::variant<V2, V3, NoIndex>;
  explicit SSTableIndex(Forms forms) : forms_(std::move(forms)) {}

  Forms forms_;
};

}  // namespace sorbix::sstable
