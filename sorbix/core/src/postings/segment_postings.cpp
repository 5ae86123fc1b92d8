/*
 * Moves a postings cursor forward to a target document, decodes the positions of the current
 * document and counts the live documents that remain. All three rest on the block cursor plus
 * cur_, the index inside the decoded block, so seek must leave the two in agreement.
 */
#include "sorbix/postings/segment_postings.h"

#include <numeric>

#include "corruption.h"

namespace sorbix::postings {

SegmentPostings SegmentPostings::empty() {
  return SegmentPostings(BlockSegmentPostings::empty());
}

DocId SegmentPostings::seek(DocId target) noexcept {
  if (doc() >= target) return doc();
  if (block_.skip_reader().last_doc_in_block() < target) {
    block_.shallow_seek(target);
    cur_ = 0;
  }
  block_.load_block();
  // The block's last document (or the TERMINATED padding) is >= target, so
  // the search over fixed steps always lands; entries before the current one
  // are below target, so it never moves backwards.
  const auto& docs = block_.full_docs();
  // Each halved step skips docs known to be below target. In a block of eight holding 2, 4, ...,
  // 16 with target 7, steps 4, 2, 1 give i = 0, 2, 3, and docs[3] is 8.
  std::size_t i = 0;
  for (std::size_t step = COMPRESSION_BLOCK_SIZE / 2; step > 0; step /= 2) {
    i += docs[i + step - 1] < target ? step : 0;
  }
  cur_ = i;
  return docs[i];
}

io::Status SegmentPostings::positions_with_offset(std::uint32_t offset,
                                                  std::vector<std::uint32_t>& out) {
  out.clear();
  if (!positions_ || doc() == TERMINATED) return {};
  const std::uint32_t tf = term_freq();
  const auto freqs = block_.full_freqs();
  // Skips the values of earlier documents in the block: frequencies 2, 3, 1 with cur_ = 2 add 5.
  const std::uint64_t value_offset =
      block_.skip_reader().position_offset() +
      std::accumulate(freqs.begin(), freqs.begin() + static_cast<std::ptrdiff_t>(cur_), std::uint64_t{0});
  if (auto s = positions_->read(value_offset, tf, out); !s) return s;
  // Stored values are gaps: offset 10 with gaps 3, 4 yields 13, 17.
  std::uint32_t position = offset;
  for (auto& p : out) {
    position += p;
    p = position;
  }
  return {};
}

template <class IsAlive>
std::uint32_t SegmentPostings::count_alive(IsAlive is_alive) const {
  // Iterates over a copy, so this cursor stays put; documents before cur_ are not counted.
  BlockSegmentPostings block = block_;
  std::size_t i = cur_;
  std::uint32_t count = 0;
  while (true) {
    block.load_block();
    for (; i < block.block_len(); ++i) count += is_alive(block.doc(i)) ? 1 : 0;
    if (block.skip_reader().block_info().kind == BlockInfo::Kind::Tail) break;
    block.advance();
    i = 0;
  }
  return count;
}

std::uint32_t SegmentPostings::doc_freq_given_deletes(std::span<const std::uint8_t> alive) const {
  // Bits run from the lowest up, so document 10 is bit 2 of byte 1; ids past the bitmap count as
  // deleted.
  return count_alive([alive](DocId d) { return d / 8 < alive.size() && ((alive[d / 8] >> (d % 8)) & 1) != 0; });
}

std::uint32_t SegmentPostings::doc_freq_given_deletes(const AliveBitSet& alive) const {
  return count_alive([&alive](DocId d) { return alive.is_alive(d); });
}

}  // namespace sorbix::postings
