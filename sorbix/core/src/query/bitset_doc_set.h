#pragma once
// BitSetDocSet: the documents of an owned BitSet, in ascending order. Weights
// that match many terms collect a segment's matches into a bit set of the
// segment's max doc and iterate it wrapped in a ConstScorer.
//
// One trailing-zero count per document and one word test per empty
// 64-document bucket; seek jumps straight to the target's word.

#include <bit>
#include <cstdint>

#include "sorbix/common/bitset.h"
#include "sorbix/query/doc_set.h"

namespace sorbix::query {

class BitSetDocSet final : public DocSet {
 public:
  explicit BitSetDocSet(BitSet bitset);

  DocId advance() override;
  DocId seek(DocId target) override;
  std::size_t fill_buffer(DocBuffer& buffer) override;
  DocId doc() const override { return doc_; }
  // The number of set bits of the whole set, not the remaining ones.
  std::uint32_t size_hint() const override { return static_cast<std::uint32_t>(bitset_.len()); }
  std::uint32_t count(const AliveBitSet& alive) override { return doc_set_loops::count(*this, alive); }
  std::uint32_t count_including_deleted() override { return doc_set_loops::count_including_deleted(*this); }

  const BitSet& bitset() const noexcept { return bitset_; }

 private:
  // Takes the lowest bit of the cursor word, or moves to the next non-empty
  // word after the cursor bucket.
  DocId next_from_cursor();

  BitSet bitset_;
  std::uint32_t cursor_bucket_ = 0;
  std::uint64_t cursor_word_ = 0;
  DocId doc_ = TERMINATED;
};

}  // namespace sorbix::query
