#pragma once
// Intersection: the documents of every member, found by leapfrogging with
// the rarest member (smallest size hint) in the lead. `L` is the type of the
// two rarest members (the final TermScorer for the common case of term
// clauses, so those calls are direct) and `O` the type of the others. The
// phrase scorers use it over their terms' postings (doc sets, no scores).

#include <algorithm>
#include <memory>
#include <vector>

#include "sorbix/common/assert.h"
#include "sorbix/query/doc_set.h"
#include "sorbix/query/scorer.h"

namespace sorbix::query {

// Seeks every doc set to the largest current document until all stand on
// one document (or all on TERMINATED), and returns it.
template <class D>
DocId align_on_first_common_doc(std::vector<std::unique_ptr<D>>& docsets) {
  SORBIX_ASSERT(!docsets.empty(), "assertion failed: !docsets.is_empty()");
  DocId candidate = 0;
  for (const auto& docset : docsets) candidate = std::max(candidate, docset->doc());
  for (;;) {
    bool moved = false;
    for (auto& docset : docsets) {
      const DocId s = docset->seek(candidate);
      if (s > candidate) {
        candidate = s;
        moved = true;
        break;
      }
    }
    if (!moved) return candidate;
  }
}

// Stable sort by ascending size hint: the rarest member first.
template <class D>
void sort_by_size_hint(std::vector<std::unique_ptr<D>>& docsets) {
  std::stable_sort(docsets.begin(), docsets.end(),
                   [](const auto& a, const auto& b) { return a->size_hint() < b->size_hint(); });
}

template <class L, class O>
class Intersection final : public Scorer {
 public:
  // REQUIRES: the members are sorted by size hint and aligned on a common
  // document (or all exhausted).
  Intersection(std::unique_ptr<L> left, std::unique_ptr<L> right, std::vector<std::unique_ptr<O>> others)
      : left_(std::move(left)), right_(std::move(right)), others_(std::move(others)) {}

  // At least two members, of one type: sorted, aligned, split. An
  // intersection whose alignment found nothing starts exhausted.
  static Intersection create(std::vector<std::unique_ptr<L>> docsets)
    requires std::is_same_v<L, O>
  {
    SORBIX_ASSERT(docsets.size() >= 2, "assertion failed: num_docsets >= 2");
    sort_by_size_hint(docsets);
    align_on_first_common_doc(docsets);
    std::unique_ptr<L> left = std::move(docsets[0]);
    std::unique_ptr<L> right = std::move(docsets[1]);
    docsets.erase(docsets.begin(), docsets.begin() + 2);
    return Intersection(std::move(left), std::move(right), std::move(docsets));
  }

  DocId advance() override {
    DocId candidate = left_->advance();
    return go_to_common(candidate);
  }

  DocId seek(DocId target) override {
    if (left_->doc() >= target) return left_->doc();
    DocId candidate = left_->seek(target);
    return go_to_common(candidate);
  }

  std::size_t fill_buffer(DocBuffer& buffer) override { return doc_set_loops::fill_buffer(*this, buffer); }
  DocId doc() const override { return left_->doc(); }
  std::uint32_t size_hint() const override { return left_->size_hint(); }
  std::uint32_t count(const AliveBitSet& alive) override { return doc_set_loops::count(*this, alive); }
  std::uint32_t count_including_deleted() override { return doc_set_loops::count_including_deleted(*this); }

  Score score() override {
    if constexpr (requires { left_->score(); }) {
      Score others = 0.0f;
      if constexpr (requires(O& o) { o.score(); }) {
        for (auto& other : others_) others += other->score();
      }
      return left_->score() + right_->score() + others;
    } else {
      return 0.0f;
    }
  }

  // Members by ordinal: 0 the rarest (left), 1 the next (right), then the
  // others in ascending size-hint order.
  L& left() noexcept { return *left_; }
  L& right() noexcept { return *right_; }
  O& other(std::size_t i) noexcept { return *others_[i]; }

 private:
  DocId go_to_common(DocId candidate) {
    for (;;) {
      if (candidate == TERMINATED) {
        right_->seek(TERMINATED);
        for (auto& other : others_) other->seek(TERMINATED);
        return TERMINATED;
      }
      DocId r = right_->seek(candidate);
      while (r != candidate) {
        candidate = left_->seek(r);
        if (candidate == TERMINATED) break;
        r = right_->seek(candidate);
      }
      if (candidate == TERMINATED) continue;
      bool restart = false;
      for (auto& other : others_) {
        const DocId s = other->seek(candidate);
        if (s > candidate) {
          candidate = left_->seek(s);
          restart = true;
          break;
        }
      }
      if (!restart) return candidate;
    }
  }

  std::unique_ptr<L> left_;
  std::unique_ptr<L> right_;
  std::vector<std::unique_ptr<O>> others_;
};

// Documents of `underlying` that `excluded` does not contain; scores are the
// underlying scorer's.
template <class U, class E>
class ExclusionScorer final : public Scorer {
 public:
  ExclusionScorer(std::unique_ptr<U> underlying, std::unique_ptr<E> excluded)
      : underlying_(std::move(underlying)), excluded_(std::move(excluded)) {
    for (DocId d = underlying_->doc(); d != TERMINATED && is_excluded(d); d = underlying_->advance()) {
    }
  }

  DocId advance() override {
    DocId d = underlying_->advance();
    while (d != TERMINATED && is_excluded(d)) d = underlying_->advance();
    return d;
  }
  DocId seek(DocId target) override {
    DocId d = underlying_->seek(target);
    if (d == TERMINATED || !is_excluded(d)) return d;
    return advance();
  }
  std::size_t fill_buffer(DocBuffer& buffer) override { return doc_set_loops::fill_buffer(*this, buffer); }
  DocId doc() const override { return underlying_->doc(); }
  std::uint32_t size_hint() const override { return underlying_->size_hint(); }
  std::uint32_t count(const AliveBitSet& alive) override { return doc_set_loops::count(*this, alive); }
  std::uint32_t count_including_deleted() override { return doc_set_loops::count_including_deleted(*this); }
  Score score() override { return underlying_->score(); }

 private:
  bool is_excluded(DocId d) {
    // The excluded set is only sought when it is not already past d.
    return excluded_->doc() <= d && excluded_->seek(d) == d;
  }

  std::unique_ptr<U> underlying_;
  std::unique_ptr<E> excluded_;
};

// The documents of `required`, scored together with `optional` where the
// optional scorer contains them (the optional side never adds documents).
template <class Combiner>
class MustShouldScorer final : public Scorer {
 public:
  MustShouldScorer(std::unique_ptr<Scorer> required, std::unique_ptr<Scorer> optional)
      : required_(std::move(required)), optional_(std::move(optional)) {}

  DocId advance() override {
    cached_ = false;
    return required_->advance();
  }
  DocId seek(DocId target) override {
    cached_ = false;
    return required_->seek(target);
  }
  std::size_t fill_buffer(DocBuffer& buffer) override { return doc_set_loops::fill_buffer(*this, buffer); }
  DocId doc() const override { return required_->doc(); }
  std::uint32_t size_hint() const override { return required_->size_hint(); }
  std::uint32_t count(const AliveBitSet& alive) override { return doc_set_loops::count(*this, alive); }
  std::uint32_t count_including_deleted() override { return doc_set_loops::count_including_deleted(*this); }

  Score score() override {
    if (cached_) return cached_score_;
    Combiner combiner{};
    combiner.update(*required_);
    const DocId d = required_->doc();
    if (optional_->doc() <= d && optional_->seek(d) == d) combiner.update(*optional_);
    cached_score_ = combiner.score();
    cached_ = true;
    return cached_score_;
  }

 private:
  std::unique_ptr<Scorer> required_;
  std::unique_ptr<Scorer> optional_;
  bool cached_ = false;
  Score cached_score_ = 0.0f;
};

// The intersection of the Must clauses' scorers: none gives an empty scorer,
// one gives itself; otherwise sorted and aligned, with the term-scorer kind
// when the two rarest are term scorers.
std::unique_ptr<Scorer> intersection_of_scorers(std::vector<std::unique_ptr<Scorer>> scorers);

}  // namespace sorbix::query
