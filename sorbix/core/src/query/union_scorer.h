#pragma once
// Union: the documents of any of its sub-scorers, each once, with the scores
// of the sub-scorers that contain it combined. Instead of a priority queue it
// reads every sub-scorer in runs of up to 4,096 documents into a window (a
// bit set of 64 words and one combiner per position), then hands the window's
// documents out in order. Nothing is allocated per document.
//
// `S` is the sub-scorer type (Scorer, or the final TermScorer so that every
// call is direct) and `Combiner` the score combiner.

#include <array>
#include <bit>
#include <cstdint>
#include <memory>
#include <vector>

#include "query/score_combiner.h"
#include "sorbix/query/scorer.h"

namespace sorbix::query {

inline constexpr std::uint32_t UNION_WINDOW = 4096;

template <class S, class Combiner>
class Union final : public Scorer {
 public:
  // Drops the sub-scorers that are already exhausted and stands on the first
  // document (TERMINATED when there is none).
  explicit Union(std::vector<std::unique_ptr<S>> scorers, Combiner fresh = Combiner{})
      : combiners_(UNION_WINDOW, fresh) {
    for (auto& scorer : scorers) {
      if (scorer->doc() != TERMINATED) docsets_.push_back(std::move(scorer));
    }
    if (refill()) {
      advance();
    } else {
      doc_ = TERMINATED;
    }
  }

  DocId advance() override {
    for (;;) {
      while (cursor_ < kWords) {
        std::uint64_t& word = window_[cursor_];
        if (word != 0) {
          const unsigned bit = static_cast<unsigned>(std::countr_zero(word));
          word &= word - 1;
          const std::uint32_t delta = static_cast<std::uint32_t>(cursor_) * 64 + bit;
          doc_ = offset_ + delta;
          score_ = combiners_[delta].score();
          combiners_[delta].clear();
          return doc_;
        }
        ++cursor_;
      }
      if (!refill()) {
        doc_ = TERMINATED;
        return TERMINATED;
      }
    }
  }

  DocId seek(DocId target) override {
    if (doc_ >= target) return doc_;
    const std::uint32_t gap = target - offset_;
    if (gap < UNION_WINDOW) {
      const std::size_t new_cursor = gap / 64;
      for (std::size_t w = cursor_; w < new_cursor; ++w) window_[w] = 0;
      for (std::size_t p = cursor_ * 64; p < new_cursor * 64; ++p) combiners_[p].clear();
      cursor_ = new_cursor;
      DocId doc = advance();
      while (doc < target) doc = advance();
      return doc;
    }
    window_.fill(0);
    for (Combiner& combiner : combiners_) combiner.clear();
    for (std::size_t i = 0; i < docsets_.size();) {
      S& scorer = *docsets_[i];
      if (scorer.doc() < target) scorer.seek(target);
      if (scorer.doc() == TERMINATED) {
        docsets_.erase(docsets_.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
        ++i;
      }
    }
    if (!refill()) {
      doc_ = TERMINATED;
      return TERMINATED;
    }
    return advance();
  }

  std::size_t fill_buffer(DocBuffer& buffer) override { return doc_set_loops::fill_buffer(*this, buffer); }
  DocId doc() const override { return doc_; }
  std::uint32_t size_hint() const override {
    std::uint32_t hint = 0;
    for (const auto& scorer : docsets_) hint = std::max(hint, scorer->size_hint());
    return hint;
  }
  std::uint32_t count(const AliveBitSet& alive) override { return doc_set_loops::count(*this, alive); }

  // Counts whole windows by their set bits; the union is used up afterwards.
  std::uint32_t count_including_deleted() override {
    if (doc_ == TERMINATED) return 0;
    std::uint32_t count = 1;
    for (std::size_t w = cursor_; w < kWords; ++w) count += static_cast<std::uint32_t>(std::popcount(window_[w]));
    window_.fill(0);
    while (refill()) {
      for (std::uint64_t& word : window_) {
        count += static_cast<std::uint32_t>(std::popcount(word));
        word = 0;
      }
    }
    cursor_ = kWords;
    doc_ = TERMINATED;
    return count;
  }

  Score score() override { return score_; }

 private:
  static constexpr std::size_t kWords = UNION_WINDOW / 64;

  // Reads every sub-scorer up to the end of the next window; false when no
  // sub-scorer remains. Exhausted sub-scorers are erased, not swapped out,
  // so a document's score is always summed in the sub-scorers' given order
  // (the pruning loop of a term union sums in that order too).
  bool refill() {
    if (docsets_.empty()) return false;
    DocId min = TERMINATED;
    for (const auto& scorer : docsets_) min = std::min(min, scorer->doc());
    offset_ = min;
    cursor_ = 0;
    doc_ = min;
    const DocId horizon = min + UNION_WINDOW;  // min < 2^31, no overflow
    for (std::size_t i = 0; i < docsets_.size();) {
      S& scorer = *docsets_[i];
      bool removed = false;
      for (DocId d = scorer.doc(); d < horizon; d = scorer.doc()) {
        const std::uint32_t delta = d - min;
        window_[delta / 64] |= std::uint64_t{1} << (delta % 64);
        combiners_[delta].update(scorer);
        if (scorer.advance() == TERMINATED) {
          docsets_.erase(docsets_.begin() + static_cast<std::ptrdiff_t>(i));
          removed = true;
          break;
        }
      }
      if (!removed) ++i;
    }
    return true;
  }

  std::vector<std::unique_ptr<S>> docsets_;
  std::array<std::uint64_t, kWords> window_{};
  std::vector<Combiner> combiners_;
  std::size_t cursor_ = kWords;
  DocId offset_ = 0;
  DocId doc_ = 0;
  Score score_ = 0.0f;
};

}  // namespace sorbix::query
