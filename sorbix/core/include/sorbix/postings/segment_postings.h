#pragma once

// A cursor over a term's postings one document at a time, with its term
// frequency and, when opened with positions, its positions.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "sorbix/common/bitset.h"
#include "sorbix/common/io_error.h"
#include "sorbix/postings/block_segment_postings.h"
#include "sorbix/postings/position_reader.h"
#include "sorbix/postings/postings.h"

namespace sorbix::postings {

class InvertedIndexReader;

class SegmentPostings {
 public:
  // A cursor with no documents (doc() is TERMINATED).
  static SegmentPostings empty();

  explicit SegmentPostings(BlockSegmentPostings block) : block_(std::move(block)) {}
  SegmentPostings(BlockSegmentPostings block, std::optional<PositionReader> positions)
      : block_(std::move(block)), positions_(std::move(positions)) {}

  DocId doc() const noexcept { return block_.doc(cur_); }
  std::uint32_t term_freq() const noexcept { return block_.freq(cur_); }
  std::uint32_t doc_freq() const noexcept { return block_.doc_freq(); }

  DocId advance() noexcept {
    if (cur_ == COMPRESSION_BLOCK_SIZE - 1) {
      cur_ = 0;
      block_.advance();
    } else {
      ++cur_;
    }
    return doc();
  }

  // The first document >= target, or TERMINATED. Never moves backwards.
  DocId seek(DocId target) noexcept;

  // Moves the skip data alone to the block that ends at or after target,
  // without decoding it (block-max pruning); the next seek decodes it.
  // Until then doc() is meaningless.
  void shallow_seek(DocId target) noexcept {
    if (block_.skip_reader().last_doc_in_block() < target) {
      block_.shallow_seek(target);
      cur_ = 0;
    }
  }

  // The positions of the current document, each plus offset. Empty without
  // positions; an error when the positions bytes hold fewer than the term
  // frequency says.
  io::Status positions_with_offset(std::uint32_t offset, std::vector<std::uint32_t>& out);
  io::Status positions(std::vector<std::uint32_t>& out) { return positions_with_offset(0, out); }
  bool has_positions() const noexcept { return positions_.has_value(); }
  // The reader of the term's position deltas (all documents' in doc order),
  // or null without positions: a merge reads them in one forward pass.
  PositionReader* position_reader() noexcept { return positions_ ? &*positions_ : nullptr; }

  // Documents from the current one on whose bit is set in `alive` (bit d % 8
  // of byte d / 8; documents past the bytes count as deleted).
  std::uint32_t doc_freq_given_deletes(std::span<const std::uint8_t> alive) const;
  // The same over a segment's set of alive documents.
  std::uint32_t doc_freq_given_deletes(const AliveBitSet& alive) const;

  BlockSegmentPostings& block_cursor() noexcept { return block_; }
  const BlockSegmentPostings& block_cursor() const noexcept { return block_; }

 private:
  friend class InvertedIndexReader;  // resets cursors in place

  template <class IsAlive>
  std::uint32_t count_alive(IsAlive is_alive) const;

  BlockSegmentPostings block_;
  std::size_t cur_ = 0;
  std::optional<PositionReader> positions_;
};

}  // namespace sorbix::postings
