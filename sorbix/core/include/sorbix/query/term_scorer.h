#pragma once
// TermScorer: the scorer of one term in one segment, over the term's
// postings, the field's norms and the term's BM25 weight; and
// block_wand_single_scorer, the block-max loop through which a term serves
// top-K collection, skipping whole 128-document blocks whose score bound is
// below the collector's threshold.
//
// Everything here is a concrete final type with inline bodies: the loops of
// the collector run without a virtual call per document.

#include <cstdint>
#include <utility>

#include "sorbix/fieldnorm/fieldnorm_reader.h"
#include "sorbix/postings/segment_postings.h"
#include "sorbix/query/bm25.h"
#include "sorbix/query/scorer.h"

namespace sorbix::query {

using fieldnorm::FieldNormReader;

class TermScorer final : public Scorer {
 public:
  // `weight` already carries the boost.
  TermScorer(postings::SegmentPostings postings, FieldNormReader fieldnorm_reader, Bm25Weight weight)
      : postings_(std::move(postings)),
        fieldnorm_reader_(std::move(fieldnorm_reader)),
        similarity_weight_(std::move(weight)) {}

  DocId advance() override { return postings_.advance(); }
  DocId seek(DocId target) override { return postings_.seek(target); }
  std::size_t fill_buffer(DocBuffer& buffer) override { return doc_set_loops::fill_buffer(*this, buffer); }
  DocId doc() const override { return postings_.doc(); }
  // The term's document frequency in the segment, deleted documents included.
  std::uint32_t size_hint() const override { return postings_.doc_freq(); }
  std::uint32_t count(const AliveBitSet& alive) override { return doc_set_loops::count(*this, alive); }
  std::uint32_t count_including_deleted() override { return doc_set_loops::count_including_deleted(*this); }

  Score score() override {
    return similarity_weight_.score(fieldnorm_reader_.fieldnorm_id(postings_.doc()), postings_.term_freq());
  }
  bool is_term_scorer() const noexcept override { return true; }

  std::uint32_t term_freq() const noexcept { return postings_.term_freq(); }
  std::uint8_t fieldnorm_id(DocId doc) const noexcept { return fieldnorm_reader_.fieldnorm_id(doc); }

  // Calls back (doc, score) for the current and every following document.
  template <class Callback>
  void for_each_scored(Callback&& callback) {
    for (DocId doc = postings_.doc(); doc != TERMINATED; doc = postings_.advance()) callback(doc, score());
  }

  // The last document of the current block; TERMINATED in the final block
  // (the only one of a term with fewer than 128 documents).
  DocId last_doc_in_block() const noexcept { return postings_.block_cursor().skip_reader().last_doc_in_block(); }
  // Moves the skip data alone forward until the current block ends at or
  // after target; the block is decoded by the next seek.
  void seek_block(DocId target) noexcept { postings_.shallow_seek(target); }
  // An upper bound of the scores of the current block, computed once per
  // block (full blocks from their skip entry; the final block from its
  // documents once decoded, max_score before).
  float block_max_score() noexcept {
    return postings_.block_cursor().block_max_score(fieldnorm_reader_, similarity_weight_);
  }
  float max_score() const noexcept { return similarity_weight_.max_score(); }
  // True when the postings decode term frequencies (the term is present and
  // the weight reads them).
  bool reads_term_frequencies() const noexcept {
    return postings_.block_cursor().freq_decode_mode() == postings::FreqDecodeMode::Decode;
  }

  const Bm25Weight& similarity_weight() const noexcept { return similarity_weight_; }
  postings::SegmentPostings& postings() noexcept { return postings_; }

 private:
  postings::SegmentPostings postings_;
  FieldNormReader fieldnorm_reader_;
  Bm25Weight similarity_weight_;
};

// Calls back (doc, score) only for scores strictly above the running
// threshold; the callback returns the threshold to use from then on. Blocks
// whose bound is strictly below the threshold are skipped through the skip
// data alone. Deleted documents are the callback's concern.
template <class Callback>
void block_wand_single_scorer(TermScorer& scorer, float threshold, Callback&& callback) {
  DocId doc = scorer.doc();
  for (;;) {
    while (scorer.block_max_score() < threshold) {
      const DocId last = scorer.last_doc_in_block();
      if (last == TERMINATED) return;
      doc = last + 1;
      scorer.seek_block(doc);
    }
    doc = scorer.seek(doc);
    if (doc == TERMINATED) return;
    for (;;) {
      const float score = scorer.score();
      if (score > threshold) threshold = callback(doc, score);
      if (doc == scorer.last_doc_in_block()) break;
      doc = scorer.advance();
      if (doc == TERMINATED) return;
    }
    doc += 1;
    scorer.seek_block(doc);
  }
}

}  // namespace sorbix::query
