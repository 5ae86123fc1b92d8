#pragma once
// Scorer: a DocSet that also scores its current document, and the small
// pieces that need no postings: EmptyScorer, AllScorer (the doc set of every
// document id of a segment; ConstScorer gives it its score) and ConstScorer
// (one fixed score over any doc set).

#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "sorbix/query/doc_set.h"

namespace sorbix::query {

class TermScorer;

class Scorer : public DocSet {
 public:
  // The score of the current document; meaningful only while it is not
  // TERMINATED.
  virtual Score score() = 0;

  // Type identity: combining scorers take term scorers apart to run their
  // block-max loops. Only TermScorer answers.
  virtual bool is_term_scorer() const noexcept { return false; }
};

// The owned scorer as a term scorer when it is one; otherwise null and the
// scorer stays where it was.
std::unique_ptr<TermScorer> into_term_scorer(std::unique_ptr<Scorer>& scorer) noexcept;

// The lowest finite f32: the threshold a top-K collection starts from.
inline constexpr Score kLowestScore = -3.4028235e38f;

// The iteration bodies of a weight over one scorer.
namespace weight_loops {

template <class S, class Callback>
void for_each(S& scorer, Callback&& callback) {
  for (DocId doc = scorer.doc(); doc != TERMINATED; doc = scorer.advance()) callback(doc, scorer.score());
}

// Full blocks of 64 and one final shorter block (empty when the count is a
// multiple of 64, none included).
template <class S, class Callback>
void for_each_no_score(S& scorer, Callback&& callback) {
  DocBuffer buffer{};
  for (;;) {
    const std::size_t n = scorer.fill_buffer(buffer);
    callback(std::span<const DocId>(buffer.data(), n));
    if (n != BLOCK_BUFFER_LEN) return;
  }
}

template <class S, class Callback>
void for_each_pruning(S& scorer, Score threshold, Callback&& callback) {
  for (DocId doc = scorer.doc(); doc != TERMINATED; doc = scorer.advance()) {
    const Score score = scorer.score();
    if (score > threshold) threshold = callback(doc, score);
  }
}

}  // namespace weight_loops

class EmptyScorer final : public Scorer {
 public:
  DocId advance() override { return TERMINATED; }
  DocId seek(DocId) override { return TERMINATED; }
  std::size_t fill_buffer(DocBuffer&) override { return 0; }
  DocId doc() const override { return TERMINATED; }
  std::uint32_t size_hint() const override { return 0; }
  std::uint32_t count(const AliveBitSet&) override { return 0; }
  std::uint32_t count_including_deleted() override { return 0; }
  Score score() override { return 0.0f; }
};

// Yields 0, 1, ..., max_doc - 1, deleted documents included.
class AllScorer final : public DocSet {
 public:
  explicit AllScorer(std::uint32_t max_doc) noexcept : doc_(max_doc == 0 ? TERMINATED : 0), max_doc_(max_doc) {}

  DocId advance() override {
    doc_ = doc_ + 1 < max_doc_ ? doc_ + 1 : TERMINATED;
    return doc_;
  }
  DocId seek(DocId target) override { return doc_set_loops::seek(*this, target); }
  std::size_t fill_buffer(DocBuffer& buffer) override;
  DocId doc() const override { return doc_; }
  std::uint32_t size_hint() const override { return max_doc_; }
  std::uint32_t count(const AliveBitSet& alive) override;
  std::uint32_t count_including_deleted() override;

 private:
  DocId doc_;
  std::uint32_t max_doc_;
};

// Every DocSet operation is the inner doc set's; score is fixed. `Inner` is a
// concrete doc set held by value, so calls go straight to it.
template <class Inner>
class ConstScorer final : public Scorer {
 public:
  ConstScorer(Inner inner, Score score) : inner_(std::move(inner)), score_(score) {}

  DocId advance() override { return inner_.advance(); }
  DocId seek(DocId target) override { return inner_.seek(target); }
  std::size_t fill_buffer(DocBuffer& buffer) override { return inner_.fill_buffer(buffer); }
  DocId doc() const override { return inner_.doc(); }
  std::uint32_t size_hint() const override { return inner_.size_hint(); }
  std::uint32_t count(const AliveBitSet& alive) override { return inner_.count(alive); }
  std::uint32_t count_including_deleted() override { return inner_.count_including_deleted(); }
  Score score() override { return score_; }

  Inner& inner() noexcept { return inner_; }

 private:
  Inner inner_;
  Score score_;
};

}  // namespace sorbix::query
