#pragma once
// PhrasePrefixQuery: a phrase whose last word is only a prefix ("big ca*"):
// the other words must occur as an exact phrase, and right where the prefix
// stands (its own offset after the phrase words) one of the field's terms
// starting with the prefix must occur. Each segment expands the prefix into
// at most max_expansions terms (its smallest matching ones in byte order).
// A lone prefix becomes a term range of the field, limited the same way.
//
// Scored, a phrase of two or more words scores its inner phrase occurrences
// with BM25 (whatever follows them); a single word before the prefix scores
// 1.0 per match.

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "query/phrase_query.h"

namespace sorbix::query {

class PhrasePrefixScorer final : public Scorer {
 public:
  // `phrase` holds one or more (offset, postings with positions); every
  // offset is at most `prefix_offset`. Stands on the first match.
  PhrasePrefixScorer(PhrasePostings phrase, std::optional<Bm25Weight> similarity,
                     fieldnorm::FieldNormReader fieldnorms, std::vector<postings::SegmentPostings> suffixes,
                     std::uint32_t prefix_offset);

  DocId advance() override;
  DocId seek(DocId target) override;
  DocId doc() const override;
  std::uint32_t size_hint() const override;
  Score score() override;

  // Prefix occurrences right after the phrase words in the current document.
  std::uint32_t phrase_count() const noexcept { return phrase_count_; }
  std::uint8_t fieldnorm_id() const noexcept { return fieldnorms_.fieldnorm_id(doc()); }

 private:
  struct Single {
    postings::SegmentPostings postings;
    std::uint32_t shift;
  };

  using PhrasePart = std::variant<Single, std::unique_ptr<PhraseScorer>>;
  static PhrasePart make_phrase_part(PhrasePostings phrase, std::optional<Bm25Weight> similarity,
                                     fieldnorm::FieldNormReader fieldnorms, std::uint32_t prefix_offset);
  bool prefix_match();

  PhrasePart phrase_;
  std::vector<postings::SegmentPostings> suffixes_;
  fieldnorm::FieldNormReader fieldnorms_;
  std::vector<std::uint32_t> positions_;
  std::vector<std::uint32_t> suffix_positions_;
  std::uint32_t phrase_count_ = 0;
};

class PhrasePrefixWeight final : public Weight {
 public:
  PhrasePrefixWeight(std::vector<std::pair<std::uint32_t, schema::Term>> phrase_terms,
                     std::pair<std::uint32_t, schema::Term> prefix, std::uint32_t max_expansions,
                     std::optional<Bm25Weight> similarity)
      : phrase_terms_(std::move(phrase_terms)),
        prefix_(std::move(prefix)),
        max_expansions_(max_expansions),
        similarity_(std::move(similarity)) {}

  // The scorer of a segment, or none when a phrase word is absent from it.
  Result<std::unique_ptr<PhrasePrefixScorer>> prefix_scorer(const SegmentReader& reader, Score boost) const;

  Result<std::unique_ptr<Scorer>> scorer(const SegmentReader& reader, Score boost) const override;
  Result<Explanation> explain(const SegmentReader& reader, DocId doc) const override;

 private:
  std::vector<std::pair<std::uint32_t, schema::Term>> phrase_terms_;
  std::pair<std::uint32_t, schema::Term> prefix_;
  std::uint32_t max_expansions_;
  std::optional<Bm25Weight> similarity_;
};

class PhrasePrefixQuery final : public Query {
 public:
  static constexpr std::uint32_t kDefaultMaxExpansions = 50;

  // REQUIRES: one or more terms, all of one field. After a stable sort by
  // offset the last term is the prefix.
  explicit PhrasePrefixQuery(std::vector<std::pair<std::uint32_t, schema::Term>> terms)
      : PhrasePrefixQuery(split(std::move(terms))) {}

  schema::Field field() const noexcept { return field_; }
  const std::vector<std::pair<std::uint32_t, schema::Term>>& phrase_terms() const noexcept { return phrase_terms_; }
  const std::pair<std::uint32_t, schema::Term>& prefix() const noexcept { return prefix_; }
  std::uint32_t max_expansions() const noexcept { return max_expansions_; }
  void set_max_expansions(std::uint32_t n) noexcept { max_expansions_ = n; }

  std::unique_ptr<Query> box_clone() const override { return std::make_unique<PhrasePrefixQuery>(*this); }
  // PhrasePrefixQuery { field: Field(0), phrase_terms: [(0, Term(..))], prefix: (1, Term(..)), max_expansions: 50 }
  std::string debug() const override;
  Result<std::unique_ptr<Weight>> weight(const EnableScoring& scoring) const override;
  // The phrase words (needing positions); the prefix is not visited.
  void query_terms(QueryTermVisitor visitor) const override;

 private:
  struct Parts {
    schema::Field field;
    std::vector<std::pair<std::uint32_t, schema::Term>> phrase_terms;
    std::pair<std::uint32_t, schema::Term> prefix;
  };
  static Parts split(std::vector<std::pair<std::uint32_t, schema::Term>> terms);
  explicit PhrasePrefixQuery(Parts parts)
      : field_(parts.field), phrase_terms_(std::move(parts.phrase_terms)), prefix_(std::move(parts.prefix)) {}

  schema::Field field_;
  std::vector<std::pair<std::uint32_t, schema::Term>> phrase_terms_;
  std::pair<std::uint32_t, schema::Term> prefix_;
  std::uint32_t max_expansions_ = kDefaultMaxExpansions;
};

// The smallest byte string above every string that starts with `value`:
// trailing 0xFF bytes dropped, then the last byte incremented. None for an
// empty value or one of only 0xFF bytes.
std::optional<std::vector<std::uint8_t>> prefix_end(std::span<const std::uint8_t> value);

}  // namespace sorbix::query
