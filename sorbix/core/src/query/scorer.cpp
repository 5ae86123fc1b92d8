/*
 * Moves a scorer into a term scorer pointer, and runs a scan over consecutive document ids: in
 * blocks, or as a count with or without deletes.
 */
#include "sorbix/query/scorer.h"

#include "sorbix/query/term_scorer.h"

namespace sorbix::query {

std::unique_ptr<TermScorer> into_term_scorer(std::unique_ptr<Scorer>& scorer) noexcept {
  if (!scorer || !scorer->is_term_scorer()) return nullptr;
  // The caller's pointer is emptied only here; when null is returned, it still owns its scorer.
  return std::unique_ptr<TermScorer>(static_cast<TermScorer*>(scorer.release()));
}

std::size_t AllScorer::fill_buffer(DocBuffer& buffer) {
  if (doc_ == TERMINATED) return 0;
  // Strictly less, so doc_ is still a valid document after the jump.
  if (doc_ + BLOCK_BUFFER_LEN < max_doc_) {
    for (std::size_t i = 0; i < BLOCK_BUFFER_LEN; ++i) buffer[i] = doc_ + static_cast<DocId>(i);
    doc_ += BLOCK_BUFFER_LEN;
    return BLOCK_BUFFER_LEN;
  }
  return doc_set_loops::fill_buffer(*this, buffer);
}

std::uint32_t AllScorer::count(const AliveBitSet& alive) {
  std::uint32_t n = 0;
  if (doc_ != TERMINATED) {
    for (DocId d = doc_; d < max_doc_; ++d) n += alive.is_alive(d) ? 1 : 0;
  }
  doc_ = TERMINATED;
  return n;
}

std::uint32_t AllScorer::count_including_deleted() {
  const std::uint32_t n = doc_ == TERMINATED ? 0 : max_doc_ - doc_;
  doc_ = TERMINATED;
  return n;
}

}  // namespace sorbix::query
