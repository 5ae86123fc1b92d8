/*
 * Iterates the set bits of a bit set in ascending order, one 64-bit word at a time. cursor_word_
 * holds the bits of bucket cursor_bucket_ that are still to come, and the bit of the current doc_
 * is already cleared from it. Advancing, seeking and buffer filling all keep to this, so they can
 * be mixed freely.
 */
#include "query/bitset_doc_set.h"

namespace sorbix::query {

BitSetDocSet::BitSetDocSet(BitSet bitset) : bitset_(std::move(bitset)) {
  const auto words = bitset_.words();
  cursor_word_ = words.empty() ? 0 : words[0];
  // Stands on the first document at once, or on TERMINATED for an empty set.
  advance();
}

DocId BitSetDocSet::next_from_cursor() {
  if (cursor_word_ == 0) {
    const auto words = bitset_.words();
    std::uint32_t bucket = cursor_bucket_ + 1;
    while (bucket < words.size() && words[bucket] == 0) ++bucket;
    if (bucket >= words.size()) {
      doc_ = TERMINATED;
      return doc_;
    }
    cursor_bucket_ = bucket;
    cursor_word_ = words[bucket];
  }
  const auto bit = static_cast<std::uint32_t>(std::countr_zero(cursor_word_));
  cursor_word_ ^= std::uint64_t{1} << bit;
  // Bucket 2 with bit 5 is document 133.
  doc_ = cursor_bucket_ * 64 + bit;
  return doc_;
}

DocId BitSetDocSet::advance() { return next_from_cursor(); }

DocId BitSetDocSet::seek(DocId target) {
  // This check keeps the word index below in range.
  if (target >= bitset_.max_value()) {
    doc_ = TERMINATED;
    cursor_word_ = 0;
    cursor_bucket_ = static_cast<std::uint32_t>(bitset_.num_buckets());
    return doc_;
  }
  const std::uint32_t t = target / 64;
  // A target in the current bucket is reached by the loop below; one at or before doc_ moves
  // nothing.
  if (cursor_bucket_ < t) {
    cursor_bucket_ = t;
    const std::uint64_t word = bitset_.words()[t];
    const unsigned low = target % 64;
    // For target 70, bits 0 to 5 of word 1 are cleared, which drops documents 64 to 69.
    cursor_word_ = word & ~((std::uint64_t{1} << low) - 1);
    return next_from_cursor();
  }
  while (doc_ < target) next_from_cursor();
  return doc_;
}

std::size_t BitSetDocSet::fill_buffer(DocBuffer& buffer) {
  if (doc_ == TERMINATED) return 0;
  std::size_t n = 0;
  // The current document goes in first because its bit has already left the cursor.
  buffer[n++] = doc_;
  const auto words = bitset_.words();
  while (n < BLOCK_BUFFER_LEN) {
    while (cursor_word_ != 0 && n < BLOCK_BUFFER_LEN) {
      const auto bit = static_cast<std::uint32_t>(std::countr_zero(cursor_word_));
      cursor_word_ &= cursor_word_ - 1;
      buffer[n++] = cursor_bucket_ * 64 + bit;
    }
    if (n == BLOCK_BUFFER_LEN) break;
    std::uint32_t bucket = cursor_bucket_ + 1;
    while (bucket < words.size() && words[bucket] == 0) ++bucket;
    if (bucket >= words.size()) {
      cursor_bucket_ = static_cast<std::uint32_t>(words.size());
      doc_ = TERMINATED;
      // A count below BLOCK_BUFFER_LEN therefore means the set is exhausted.
      return n;
    }
    cursor_bucket_ = bucket;
    cursor_word_ = words[bucket];
  }
  // Stand on the document after the last one stored.
  next_from_cursor();
  return n;
}

}  // namespace sorbix::query
