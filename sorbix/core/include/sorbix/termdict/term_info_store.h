#pragma once
// The term infos of one field, by term ordinal, packed in blocks of 256.
//
// Layout: u64 B (bytes of block metas), u64 num_terms, B bytes of 39-byte
// block metas, then the packed entries of every block. A meta holds the
// block's byte offset in the packed data, the block's first TermInfo in full
// and the bit widths of the three packed fields; the other terms of the block
// cost (postings offset, positions offset, doc_freq) bits each, and the block
// ends with the last term's end offsets. A lookup is one meta read and a few
// unaligned loads.

#include <cstdint>
#include <vector>

#include "sorbix/common/file_slice.h"
#include "sorbix/common/io_error.h"
#include "sorbix/common/owned_bytes.h"
#include "sorbix/common/write.h"
#include "sorbix/termdict/term_info.h"

namespace sorbix::termdict {

inline constexpr std::size_t kTermInfoBlockSize = 256;
inline constexpr std::size_t kTermInfoBlockMetaSize = 39;
// Readers load a packed field with one 8-byte read shifted by up to 7 bits,
// so no field may be wider than this.
inline constexpr unsigned kMaxTermInfoFieldBits = 56;

// The 39-byte header of one block of 256 term infos: where its packed
// entries start, its first term in full, and the bit widths of the packed
// fields of the others.
struct TermInfoBlockMeta {
  std::uint64_t offset = 0;  // byte offset of the block's entries in the packed data
  TermInfo ref_term_info;    // the block's first term
  std::uint8_t doc_freq_nbits = 0;
  std::uint8_t postings_offset_nbits = 0;
  std::uint8_t positions_offset_nbits = 0;

  void serialize(std::vector<std::uint8_t>& out) const;
  // Reads the kTermInfoBlockMetaSize bytes at `in`; the caller guarantees
  // they are there.
  static TermInfoBlockMeta deserialize(const std::uint8_t* in) noexcept;
};

class TermInfoStoreWriter {
 public:
  TermInfoStoreWriter();

  // Term infos come in term-ordinal order with contiguous ranges (each term's
  // postings and positions start where the previous term's end). Refused,
  // with InvalidInput and nothing recorded: a range that does not follow the
  // previous term's; as the first term of a block, which is stored whole, a
  // length of 4 GiB or more; as any other, an end 2^56 bytes or more past the
  // block's first start, which no reader could decode.
  io::Status write_term_info(const TermInfo& info);

  // Packs the pending terms and writes the whole store.
  io::Status serialize(io::Write& out);

  std::uint64_t num_terms() const noexcept { return num_terms_; }

 private:
  void flush_block();

  std::vector<std::uint8_t> block_metas_;
  std::vector<std::uint8_t> packed_;
  std::vector<TermInfo> buffer_;
  TermInfo last_;  // the term info written last
  std::uint64_t num_terms_ = 0;
};

class TermInfoStore {
 public:
  // Checks that the header agrees with the bytes: the metas fit and their
  // number matches num_terms.
  static io::Result<TermInfoStore> open(const FileSlice& slice);

  std::uint64_t num_terms() const noexcept { return num_terms_; }

  // InvalidData for an ordinal past num_terms (an FST output that does not
  // belong to this store) and for damaged block bytes.
  io::Result<TermInfo> get(std::uint64_t term_ord) const;

 private:
  TermInfoStore(std::uint64_t num_terms, OwnedBytes metas, OwnedBytes packed)
      : num_terms_(num_terms), metas_(std::move(metas)), packed_(std::move(packed)) {}

  std::uint64_t num_terms_ = 0;
  OwnedBytes metas_;
  OwnedBytes packed_;
};

}  // namespace sorbix::termdict
