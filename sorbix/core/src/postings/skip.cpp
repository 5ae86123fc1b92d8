/*
 * Walks the skip entries of one term's postings, one entry per full block of documents, while
 * keeping the byte offset, position offset and remaining document count of the current block. The
 * constructor loads the first entry, advance adds up the sizes of the block it leaves before it
 * loads the next, and seek repeats advance. These steps read entries without bounds or range
 * checks; validate makes those checks over the same layout, so bytes that may be damaged need to
 * go through it first, with the same doc_freq and option.
 */
#include "sorbix/postings/skip.h"

#include "sorbix/common/binary.h"
#include "corruption.h"

namespace sorbix::postings {

SkipReader::SkipReader(std::span<const std::uint8_t> skip_data, std::uint32_t doc_freq,
                       IndexRecordOption option) noexcept
    : skip_data_(skip_data), option_(option), remaining_docs_(doc_freq), byte_offset_(0) {
  // A doc_freq of 300 gives two packed blocks of 128 and a tail of 44; below 128 there is only a
  // tail and skip_data is not read.
  if (doc_freq < COMPRESSION_BLOCK_SIZE) {
    info_ = BlockInfo{.kind = BlockInfo::Kind::Tail, .tail_num_docs = doc_freq};
    last_doc_in_block_ = TERMINATED;
  } else {
    read_block_info();
  }
}

io::Result<SkipReader::Extent> SkipReader::validate(std::span<const std::uint8_t> skip_data,
                                                   std::uint32_t doc_freq,
                                                   IndexRecordOption option,
                                                   std::uint64_t block_data_len) {
  const std::size_t entry = entry_len(option);
  const std::size_t num_blocks = doc_freq / COMPRESSION_BLOCK_SIZE;
  // Dividing counts whole entries only, so a cut-off last entry is not taken for a block.
  if (skip_data.size() / entry < num_blocks) return corrupted(kSkipDataTooShort);
  Extent extent;
  // The lowest last document the next block may have: 128 strictly rising
  // documents end at 127 at the earliest, and each block ends past the last.
  std::uint64_t lowest_last = COMPRESSION_BLOCK_SIZE - 1;
  for (std::size_t b = 0; b < num_blocks; ++b) {
    const std::uint8_t* e = skip_data.data() + b * entry;
    const DocId last = load_u32_le(e);
    const unsigned doc_bits = e[4] & 0x3F;
    const bool strictly_sorted = (e[4] & 0x40) != 0;
    const unsigned tf_bits = option == IndexRecordOption::Basic ? 0 : e[5];
    // Six bits can hold widths up to 63 and a whole byte up to 255, but the values are 32 bits
    // wide.
    if (doc_bits > 32 || tf_bits > 32) return corrupted(kBitWidthTooLarge);
    // Sorted blocks may repeat a document, so they only must not go back.
    const std::uint64_t lowest = strictly_sorted ? lowest_last : extent.last_doc;
    if (last >= TERMINATED || last < lowest) return corrupted(kBlocksOutOfOrder);
    // After a block ending at 200, a strictly sorted block must end at 328 or later. The sum is
    // 64-bit so that it cannot wrap.
    lowest_last = std::uint64_t{last} + COMPRESSION_BLOCK_SIZE;
    extent.last_doc = last;
    // 128 values of w bits fill 16 * w bytes: 7 document bits and 2 frequency bits make 144 bytes.
    extent.packed_bytes += std::uint64_t{16} * (doc_bits + tf_bits);
  }
  if (extent.packed_bytes > block_data_len) return corrupted(kBlocksPastEnd);
  return extent;
}

void SkipReader::read_block_info() noexcept {
  const std::uint8_t* e = skip_data_.data();
  last_doc_in_block_ = load_u32_le(e);
  BlockInfo info{.kind = BlockInfo::Kind::Packed};
  info.doc_num_bits = e[4] & 0x3F;
  info.strictly_sorted = (e[4] & 0x40) != 0;
  std::uint8_t stored_tf = 0;
  switch (option_) {
    case IndexRecordOption::Basic:
      break;
    case IndexRecordOption::WithFreqs:
      info.tf_num_bits = e[5];
      info.block_wand_fieldnorm_id = e[6];
      stored_tf = e[7];
      break;
    case IndexRecordOption::WithFreqsAndPositions:
      info.tf_num_bits = e[5];
      info.tf_sum = load_u32_le(e + 6);
      info.block_wand_fieldnorm_id = e[10];
      stored_tf = e[11];
      break;
  }
  // The stored byte 255 stands for UINT32_MAX, lower bytes for themselves.
  info.block_wand_term_freq = stored_tf == 255 ? UINT32_MAX : stored_tf;
  info_ = info;
  // skip_data_ now begins at the next unread entry.
  skip_data_ = skip_data_.subspan(entry_len(option_));
}

void SkipReader::advance() noexcept {
  if (info_.kind == BlockInfo::Kind::Packed) {
    remaining_docs_ -= COMPRESSION_BLOCK_SIZE;
    // The offsets use the widths and sum of the block being left, so they must be added before
    // read_block_info replaces info_.
    byte_offset_ += std::uint64_t{16} * (info_.doc_num_bits + info_.tf_num_bits);
    position_offset_ += info_.tf_sum;
    last_doc_in_previous_block_ = last_doc_in_block_;
    if (remaining_docs_ >= COMPRESSION_BLOCK_SIZE) {
      read_block_info();
    } else {
      info_ = BlockInfo{.kind = BlockInfo::Kind::Tail, .tail_num_docs = remaining_docs_};
      last_doc_in_block_ = TERMINATED;
    }
  } else {
    // Leaving the tail gives an empty tail at the maximal offset, and further calls stay there.
    remaining_docs_ = 0;
    byte_offset_ = std::numeric_limits<std::uint64_t>::max();
    last_doc_in_previous_block_ = last_doc_in_block_;
    info_ = BlockInfo{.kind = BlockInfo::Kind::Tail, .tail_num_docs = 0};
    last_doc_in_block_ = TERMINATED;
  }
}

// Returns whether the block changed; a block whose last document equals the target is kept.
bool SkipReader::seek(DocId target) noexcept {
  bool moved = false;
  // Tails end at TERMINATED; stopping there keeps a target above it finite.
  while (info_.kind == BlockInfo::Kind::Packed && last_doc_in_block_ < target) {
    advance();
    moved = true;
  }
  return moved;
}

}  // namespace sorbix::postings
