#pragma once
// PhraseQuery: the documents in which the terms occur at the given relative
// positions of one text field, exactly or within a slop. Scored, the number of
// phrase occurrences in a document is scored with BM25 like a term frequency.
// The terms' postings are intersected first (rarest term leading), so
// positions are decoded only for documents that hold every term.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "query/intersection.h"
#include "sorbix/fieldnorm/fieldnorm_reader.h"
#include "sorbix/postings/segment_postings.h"
#include "sorbix/query/bm25.h"
#include "sorbix/query/query.h"
#include "sorbix/query/scorer.h"
#include "sorbix/query/weight.h"
#include "sorbix/schema/term.h"

namespace sorbix::query {

// One term's postings with a position shift, so that the shifted positions of
// every phrase term coincide where the phrase occurs.
class PostingsWithOffset final : public DocSet {
 public:
  PostingsWithOffset(postings::SegmentPostings postings, std::uint32_t shift)
      : postings_(std::move(postings)), shift_(shift) {}

  DocId advance() override { return postings_.advance(); }
  DocId seek(DocId target) override { return postings_.seek(target); }
  DocId doc() const override { return postings_.doc(); }
  std::uint32_t size_hint() const override { return postings_.doc_freq(); }

  // The shifted positions of the current document. Positions that cannot be
  // decoded read as none, so a damaged document never matches.
  void positions(std::vector<std::uint32_t>& out) {
    out.clear();
    if (!postings_.positions_with_offset(shift_, out)) out.clear();
  }

 private:
  postings::SegmentPostings postings_;
  std::uint32_t shift_;
};

class PhraseScorer final : public Scorer {
 public:
  // `terms` are (offset, postings) with two or more entries; `extra_offset`
  // shifts every term further (the phrase prefix query uses it).
  PhraseScorer(std::vector<std::pair<std::uint32_t, postings::SegmentPostings>> terms,
               std::optional<Bm25Weight> similarity, fieldnorm::FieldNormReader fieldnorms, std::uint32_t slop,
               std::uint32_t extra_offset = 0);

  DocId advance() override;
  DocId seek(DocId target) override;
  DocId doc() const override { return intersection_.doc(); }
  std::uint32_t size_hint() const override { return intersection_.size_hint(); }
  Score score() override;

  // The phrase occurrences of the current document (scored mode).
  std::uint32_t phrase_count() const noexcept { return phrase_count_; }
  const std::vector<std::uint32_t>& left_positions() const noexcept { return left_; }
  const std::vector<std::uint32_t>& right_positions() const noexcept { return right_; }
  std::uint8_t fieldnorm_id() const noexcept { return fieldnorms_.fieldnorm_id(doc()); }

 private:
  using Members = Intersection<PostingsWithOffset, PostingsWithOffset>;

  PostingsWithOffset& member(std::size_t ordinal);
  bool phrase_match();
  void narrow_exact();
  void narrow_with_budget();
  std::uint32_t count_exact() const;
  std::uint32_t count_pairs() const;
  std::uint32_t count_with_budget() const;
  bool any_within_slop() const;

  Members intersection_;
  std::size_t num_terms_;
  std::vector<std::uint32_t> left_, right_;
  std::vector<std::uint8_t> budget_;
  std::vector<std::uint32_t> scratch_positions_;
  std::vector<std::uint8_t> scratch_budget_;
  std::uint32_t phrase_count_ = 0;
  fieldnorm::FieldNormReader fieldnorms_;
  std::optional<Bm25Weight> similarity_;
  std::uint32_t slop_;
};

using PhrasePostings = std::vector<std::pair<std::uint32_t, postings::SegmentPostings>>;

// What a phrase-like scorer of one segment starts from, shared by the phrase
// and phrase prefix weights: the weight's similarity with the boost applied
// (none when scoring is off), the field-norm reader of the field (the
// constant 1 reader when scoring is off or the field keeps none), and the
// postings with positions of each (offset, term).
struct PhraseSegment {
  std::optional<Bm25Weight> similarity;
  fieldnorm::FieldNormReader fieldnorms;
  PhrasePostings postings;
};
// None when a term is absent from the segment. `terms` are of one field.
Result<std::optional<PhraseSegment>> open_phrase_segment(
    const SegmentReader& reader, const std::vector<std::pair<std::uint32_t, schema::Term>>& terms,
    const std::optional<Bm25Weight>& similarity, Score boost);

// Weight::scorer of a phrase-like weight from its own scorer (none when a
// term is absent from the segment): that scorer, or the empty one.
template <class S>
Result<std::unique_ptr<Scorer>> scorer_or_empty(Result<std::unique_ptr<S>> made) {
  if (!made) return std::unexpected(std::move(made).error());
  if (!*made) return std::unique_ptr<Scorer>(std::make_unique<EmptyScorer>());
  return std::unique_ptr<Scorer>(std::move(*made));
}

// Weight::explain of a phrase-like weight from its own scorer, built with
// boost 1.0: `description` with the score, and with scoring on the BM25
// explanation of the document's field norm and phrase count as its detail.
template <class S>
Result<Explanation> explain_phrase(Result<std::unique_ptr<S>> made, DocId doc, std::string description,
                                   const std::optional<Bm25Weight>& similarity) {
  if (!made) return std::unexpected(std::move(made).error());
  S* s = made->get();
  if (s == nullptr || s->doc() > doc || s->seek(doc) != doc) return std::unexpected(does_not_match(doc));
  Explanation explanation(std::move(description), s->score());
  if (similarity) explanation.add_detail(similarity->explain(s->fieldnorm_id(), s->phrase_count()));
  return explanation;
}

// The BM25 weight of the terms taken together when scoring is enabled.
Result<std::optional<Bm25Weight>> phrase_similarity(const EnableScoring& scoring,
                                                    const std::vector<std::pair<std::uint32_t, schema::Term>>& terms);
// SchemaError "Applied phrase query on field {}, which does not have
// positions indexed" unless the field keeps positions.
Status check_phrase_field(const schema::Schema& schema, schema::Field field);

class PhraseWeight final : public Weight {
 public:
  PhraseWeight(std::vector<std::pair<std::uint32_t, schema::Term>> terms, std::optional<Bm25Weight> similarity,
               std::uint32_t slop)
      : terms_(std::move(terms)), similarity_(std::move(similarity)), slop_(slop) {}

  // The phrase scorer of a segment, or none when a term is absent from it.
  Result<std::unique_ptr<PhraseScorer>> phrase_scorer(const SegmentReader& reader, Score boost) const;

  Result<std::unique_ptr<Scorer>> scorer(const SegmentReader& reader, Score boost) const override;
  Result<Explanation> explain(const SegmentReader& reader, DocId doc) const override;

 private:
  std::vector<std::pair<std::uint32_t, schema::Term>> terms_;
  std::optional<Bm25Weight> similarity_;
  std::uint32_t slop_;
};

class PhraseQuery final : public Query {
 public:
  // REQUIRES: two or more terms, all of one field.
  PhraseQuery(std::vector<std::pair<std::uint32_t, schema::Term>> terms, std::uint32_t slop);
  // Terms at offsets 0, 1, 2, ...
  static PhraseQuery from_terms(std::vector<schema::Term> terms, std::uint32_t slop = 0);

  schema::Field field() const noexcept { return field_; }
  const std::vector<std::pair<std::uint32_t, schema::Term>>& phrase_terms() const noexcept { return terms_; }
  std::uint32_t slop() const noexcept { return slop_; }

  std::unique_ptr<Query> box_clone() const override { return std::make_unique<PhraseQuery>(*this); }
  std::string debug() const override;
  Result<std::unique_ptr<Weight>> weight(const EnableScoring& scoring) const override;
  void query_terms(QueryTermVisitor visitor) const override;

 private:
  schema::Field field_;
  std::vector<std::pair<std::uint32_t, schema::Term>> terms_;
  std::uint32_t slop_;
};

}  // namespace sorbix::query
