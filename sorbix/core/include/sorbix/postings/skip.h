#pragma once

// Walk over a term's skip entries: which block the cursor stands on, where
// its bytes and positions start, and its block maximum, without decoding
// blocks (the shallow seek of block-max pruning).

#include <cstdint>
#include <limits>
#include <span>

#include "sorbix/common/io_error.h"
#include "sorbix/postings/postings.h"

namespace sorbix::postings {

struct BlockInfo {
  enum class Kind : std::uint8_t { Packed, Tail };
  Kind kind = Kind::Tail;
  // Packed blocks.
  std::uint8_t doc_num_bits = 0;
  bool strictly_sorted = false;
  std::uint8_t tf_num_bits = 0;
  std::uint32_t tf_sum = 0;
  std::uint8_t block_wand_fieldnorm_id = 0;
  // u32::MAX when the stored frequency was capped at 255.
  std::uint32_t block_wand_term_freq = 0;
  // Tails.
  std::uint32_t tail_num_docs = 0;
};

class SkipReader {
 public:
  // Bytes of one skip entry for a record option: 5, 8 or 12.
  static constexpr std::size_t entry_len(IndexRecordOption option) noexcept {
    switch (option) {
      case IndexRecordOption::Basic: return 5;
      case IndexRecordOption::WithFreqs: return 8;
      case IndexRecordOption::WithFreqsAndPositions: return 12;
    }
    return 5;
  }

  // A reader in a tail of 0 documents.
  SkipReader() = default;

  // `skip_data` must hold doc_freq div 128 entries of `option`'s size and
  // have been checked with validate(); the reader never looks past them.
  SkipReader(std::span<const std::uint8_t> skip_data, std::uint32_t doc_freq,
             IndexRecordOption option) noexcept;

  // What validate() learnt of the packed blocks.
  struct Extent {
    std::uint64_t packed_bytes = 0;  // where the tail starts
    DocId last_doc = 0;              // of the last packed block, 0 without one
  };
  // Checks every entry (widths at most 32; last documents below TERMINATED
  // and rising by at least a block's worth, so that every seek moves
  // forward) and that the packed blocks they announce fit in
  // `block_data_len` bytes.
  static io::Result<Extent> validate(std::span<const std::uint8_t> skip_data,
                                     std::uint32_t doc_freq, IndexRecordOption option,
                                     std::uint64_t block_data_len);

  // Moves to the next block.
  void advance() noexcept;
  // Advances while the current block ends before target; true when it moved.
  bool seek(DocId target) noexcept;

  const BlockInfo& block_info() const noexcept { return info_; }
  // TERMINATED while in the tail.
  DocId last_doc_in_block() const noexcept { return last_doc_in_block_; }
  DocId last_doc_in_previous_block() const noexcept { return last_doc_in_previous_block_; }
  // Offset of the current block in the term's block data; u64::MAX at the end.
  std::uint64_t byte_offset() const noexcept { return byte_offset_; }
  // Positions of all documents before the current block.
  std::uint64_t position_offset() const noexcept { return position_offset_; }

 private:
  void read_block_info() noexcept;

  std::span<const std::uint8_t> skip_data_;
  IndexRecordOption option_ = IndexRecordOption::Basic;
  DocId last_doc_in_block_ = TERMINATED;
  DocId last_doc_in_previous_block_ = 0;
  std::uint32_t remaining_docs_ = 0;
  std::uint64_t byte_offset_ = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t position_offset_ = 0;
  BlockInfo info_;
};

}  // namespace sorbix::postings
