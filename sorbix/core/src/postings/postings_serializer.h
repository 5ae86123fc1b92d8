#pragma once

// Writers of one field's postings and positions data.
//
// Postings of a term with n documents: when n >= 128, VInt(skip length) and
// the skip entries, one per full block; then the n div 128 full blocks (the
// 128 doc ids strictly-sorted-delta packed, then, with frequencies, the 128
// frequencies minus 1 plain packed); then the tail of n mod 128 documents:
// VInt doc deltas, then, with frequencies, VInt frequencies.
//
// Skip entry of a full block: u32 last doc, u8 doc width | 0x40; with
// frequencies u8 frequency width, with positions u32 sum of the block's
// frequencies; with frequencies u8 fieldnorm id and u8 term frequency (capped
// at 255) of the block maximum.
//
// Positions of a term: VInt block count k, k width bytes, k plain packed
// blocks of 128 position deltas, then the remaining deltas as VInts.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "sorbix/bitpacker/bitpacker4x.h"
#include "sorbix/common/io_error.h"
#include "sorbix/common/write.h"
#include "sorbix/fieldnorm/fieldnorm_reader.h"
#include "sorbix/postings/postings.h"

namespace sorbix::postings {

using FieldNormReader = fieldnorm::FieldNormReader;

class PostingsSerializer {
 public:
  // `output` is the field's postings part after its header; offsets are
  // counted from there. The fieldnorm reader, when given, must outlive the
  // serializer.
  PostingsSerializer(io::Write& output, IndexRecordOption mode,
                     const FieldNormReader* fieldnorm_reader);

  // Starts a term. Frequencies are written when the field has them and
  // record_term_freq is set (terms of non-text JSON values have none).
  void new_term(std::uint32_t term_doc_freq, bool record_term_freq);
  void write_doc(DocId doc, std::uint32_t term_freq);
  // Writes the term's skip data, blocks and tail.
  io::Status close_term(std::uint32_t doc_freq);

  bool term_has_freq() const noexcept { return term_has_freq_; }
  std::uint64_t written_bytes() const noexcept { return written_; }
  // Appends a whole term's postings as another serializer of the same
  // record option wrote them (a merge copying a term it does not decode).
  // Only between terms.
  io::Status copy_term_bytes(std::span<const std::uint8_t> bytes) { return write(bytes); }

 private:
  void write_block();
  io::Status write(std::span<const std::uint8_t> bytes);

  io::Write* output_;
  std::uint64_t written_ = 0;
  IndexRecordOption mode_;
  const FieldNormReader* fieldnorm_reader_;
  bitpacker::BitPacker4x packer_;
  std::array<std::uint32_t, COMPRESSION_BLOCK_SIZE> docs_{};
  std::array<std::uint32_t, COMPRESSION_BLOCK_SIZE> freqs_{};
  std::size_t block_len_ = 0;
  std::array<std::uint8_t, bitpacker::MAX_BLOCK_BYTES> scratch_{};
  std::vector<std::uint8_t> skip_buffer_;
  std::vector<std::uint8_t> postings_buffer_;
  DocId last_doc_in_previous_block_ = 0;
  bool term_has_freq_ = false;
};

class PositionSerializer {
 public:
  explicit PositionSerializer(io::Write& output);

  void write_positions_delta(std::span<const std::uint32_t> deltas);
  // Writes the term's block count, widths, blocks and tail.
  io::Status close_term();
  io::Status close();

  std::uint64_t written_bytes() const noexcept { return written_; }
  // Appends a whole term's positions as another serializer wrote them.
  // Only between terms.
  io::Status copy_term_bytes(std::span<const std::uint8_t> bytes) { return write(bytes); }

 private:
  void flush_block();
  io::Status write(std::span<const std::uint8_t> bytes);

  io::Write* output_;
  std::uint64_t written_ = 0;
  bitpacker::BitPacker4x packer_;
  std::array<std::uint32_t, COMPRESSION_BLOCK_SIZE> block_{};
  std::size_t block_len_ = 0;
  std::vector<std::uint8_t> bit_widths_;
  std::vector<std::uint8_t> positions_buffer_;
  std::array<std::uint8_t, bitpacker::MAX_BLOCK_BYTES> scratch_{};
};

}  // namespace sorbix::postings
