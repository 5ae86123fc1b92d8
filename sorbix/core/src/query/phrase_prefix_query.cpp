/*
 * Matches an exact phrase followed by a word of which only the start is given. The query splits
 * off the term with the highest offset as the prefix; for each segment the weight opens the phrase
 * words, then the dictionary terms starting with the prefix, and hands both to the scorer. There
 * the phrase part proposes documents and prefix_match accepts those where a suffix term stands at
 * a shifted phrase position. It also refills positions_ and phrase_count_, so it has to run after
 * each move of the phrase part. With no phrase words the query becomes a range query.
 */
#include "query/phrase_prefix_query.h"

#include <algorithm>

#include <fmt/format.h>

#include "sorbix/common/try.h"
#include "sorbix/index/segment_reader.h"
#include "sorbix/query/range_query.h"

namespace sorbix::query {
namespace {

std::uint32_t largest_offset(const PhrasePostings& phrase) {
  std::uint32_t m = 0;
  for (const auto& [offset, postings] : phrase) m = std::max(m, offset);
  return m;
}

// Calls on_equal for each value present in both ascending lists, each equal
// pair once.
template <class OnEqual>
void for_each_common(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b, OnEqual on_equal) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (a[i] < b[j]) {
      ++i;
    } else if (a[i] > b[j]) {
      ++j;
    } else {
      on_equal(a[i]);
      ++i;
      ++j;
    }
  }
}

}  // namespace

// Trailing 0xFF bytes must go first, since incrementing one would wrap it to 0x00: the bytes 61 FF
// shrink to 61 and then become 62.
std::optional<std::vector<std::uint8_t>> prefix_end(std::span<const std::uint8_t> value) {
  std::vector<std::uint8_t> end(value.begin(), value.end());
  while (!end.empty() && end.back() == 0xFF) end.pop_back();
  if (end.empty()) return std::nullopt;
  ++end.back();
  return end;
}

// Every phrase word is shifted so that its positions land where the prefix
// stands: a word at offset o found at position p reads p + prefix_offset - o,
// and so does the prefix itself (shift 0) when the whole phrase occurs.
PhrasePrefixScorer::PhrasePart PhrasePrefixScorer::make_phrase_part(PhrasePostings phrase,
                                                                    std::optional<Bm25Weight> similarity,
                                                                    fieldnorm::FieldNormReader fieldnorms,
                                                                    std::uint32_t prefix_offset) {
  SORBIX_ASSERT(!phrase.empty(), "PhrasePrefixScorer must have at least two terms");
  // One word needs no phrase scorer, so similarity and field norms go unused here. With the word
  // at offset 0 and the prefix at 1 the shift is 1: the word at position 7 reads 8, where the
  // prefix must stand.
  if (phrase.size() == 1) {
    auto& [offset, postings] = phrase.front();
    return Single{std::move(postings), prefix_offset - offset};
  }
  // PhraseScorer aligns its terms on their own largest offset; the extra shift carries them on to
  // the prefix. Offsets 0 and 1 with the prefix at 2 give 1, hence shifts of 2 and 1. This has to
  // be computed before the phrase is moved away.
  const std::uint32_t extra = prefix_offset - largest_offset(phrase);
  return std::make_unique<PhraseScorer>(std::move(phrase), std::move(similarity), std::move(fieldnorms), 0, extra);
}

// The phrase part gets a copy of fieldnorms before the original is moved into fieldnorms_, which
// relies on phrase_ being declared first.
PhrasePrefixScorer::PhrasePrefixScorer(PhrasePostings phrase, std::optional<Bm25Weight> similarity,
                                       fieldnorm::FieldNormReader fieldnorms,
                                       std::vector<postings::SegmentPostings> suffixes, std::uint32_t prefix_offset)
    : phrase_(make_phrase_part(std::move(phrase), std::move(similarity), fieldnorms, prefix_offset)),
      suffixes_(std::move(suffixes)),
      fieldnorms_(std::move(fieldnorms)) {
  positions_.reserve(100);
  suffix_positions_.reserve(100);
  // The phrase part already stands on its first document, which must be tested before anything
  // advances or a match there would be lost.
  if (doc() != TERMINATED && !prefix_match()) advance();
}

DocId PhrasePrefixScorer::doc() const {
  if (const auto* single = std::get_if<Single>(&phrase_)) return single->postings.doc();
  return std::get<1>(phrase_)->doc();
}

// Comes from the phrase part alone; the prefix check can only lower the number of matches.
std::uint32_t PhrasePrefixScorer::size_hint() const {
  if (const auto* single = std::get_if<Single>(&phrase_)) return single->postings.doc_freq();
  return std::get<1>(phrase_)->size_hint();
}

DocId PhrasePrefixScorer::advance() {
  for (;;) {
    DocId doc;
    if (auto* single = std::get_if<Single>(&phrase_)) {
      doc = single->postings.advance();
    } else {
      doc = std::get<1>(phrase_)->advance();
    }
    if (doc == TERMINATED || prefix_match()) return doc;
  }
}

DocId PhrasePrefixScorer::seek(DocId target) {
  // Nothing moves here, so positions_ and phrase_count_ still describe the current document.
  if (doc() >= target) return doc();
  DocId doc;
  if (auto* single = std::get_if<Single>(&phrase_)) {
    doc = single->postings.seek(target);
  } else {
    doc = std::get<1>(phrase_)->seek(target);
  }
  if (doc == TERMINATED || prefix_match()) return doc;
  return advance();
}

Score PhrasePrefixScorer::score() {
  if (std::holds_alternative<Single>(phrase_)) return positions_.empty() ? 0.0f : 1.0f;
  return std::get<1>(phrase_)->score();
}

// Suffix postings are only ever sought forward, which works because the phrase part hands in
// rising document numbers.
bool PhrasePrefixScorer::prefix_match() {
  const DocId d = doc();
  if (auto* single = std::get_if<Single>(&phrase_)) {
    // Positions that cannot be decoded read as none: a damaged document
    // never matches.
    if (!single->postings.positions_with_offset(single->shift, positions_)) positions_.clear();
  } else {
    const PhraseScorer& inner = *std::get<1>(phrase_);
    positions_.clear();
    // The inner scorer has slop 0 and keeps its last term's positions apart from the others, so
    // the values common to both lists are the occurrences of the whole phrase, with scoring on or
    // off.
    for_each_common(inner.left_positions(), inner.right_positions(), [this](std::uint32_t p) { positions_.push_back(p); });
  }
  std::uint32_t count = 0;
  if (!positions_.empty()) {
    for (postings::SegmentPostings& suffix : suffixes_) {
      // A suffix already past d cannot hold it and stays where it is for a later document.
      if (suffix.doc() > d || suffix.seek(d) != d) continue;
      if (!suffix.positions(suffix_positions_)) continue;
      // Counts add up over all suffix terms instead of stopping at the first hit, because
      // phrase_count() reports the total.
      for_each_common(positions_, suffix_positions_, [&count](std::uint32_t) { ++count; });
    }
  }
  phrase_count_ = count;
  return count > 0;
}

Result<std::unique_ptr<PhrasePrefixScorer>> PhrasePrefixWeight::prefix_scorer(const SegmentReader& reader,
                                                                              Score boost) const {
  SORBIX_ASSIGN_OR_RETURN(auto&& phrase, open_phrase_segment(reader, phrase_terms_, similarity_, boost));
  // A missing phrase word rules out every match, so the prefix is not expanded at all.
  if (!phrase) return std::unique_ptr<PhrasePrefixScorer>();

  std::vector<postings::SegmentPostings> suffixes;
  const schema::Term& prefix = prefix_.second;
  SORBIX_ASSIGN_OR_RETURN(auto&& inverted, reader.inverted_index(prefix.field()));
  const postings::InvertedIndexReader& index = *inverted;
  auto builder = index.terms().range();
  builder.ge(prefix.value_bytes());
  const auto end = prefix_end(prefix.value_bytes());
  // The prefix "ca" gives the terms from "ca" up to but not including "cb". With no end the range
  // runs to the last term, which is still exact: whatever sorts at or above a run of 0xFF bytes
  // starts with it.
  if (end) builder.lt(*end);
  SORBIX_ASSIGN_OR_RETURN_WITH(SorbixError, auto&& stream, std::move(builder).into_stream());
  // Terms beyond the limit are left out without an error, so documents holding only those are not
  // found. A limit of 0 opens no suffix, and the scorer then matches nothing.
  while (suffixes.size() < max_expansions_) {
    SORBIX_ASSIGN_OR_RETURN_WITH(SorbixError, auto&& more, stream.advance());
    if (!more) break;
    SORBIX_ASSIGN_OR_RETURN_WITH(SorbixError::io, auto&& opened,
        index.read_postings_from_terminfo(stream.value(), schema::IndexRecordOption::WithFreqsAndPositions));
    suffixes.push_back(std::move(opened));
  }
  return std::make_unique<PhrasePrefixScorer>(std::move(phrase->postings), std::move(phrase->similarity),
                                              std::move(phrase->fieldnorms), std::move(suffixes), prefix_.first);
}

Result<std::unique_ptr<Scorer>> PhrasePrefixWeight::scorer(const SegmentReader& reader, Score boost) const {
  return scorer_or_empty(prefix_scorer(reader, boost));
}

Result<Explanation> PhrasePrefixWeight::explain(const SegmentReader& reader, DocId doc) const {
  return explain_phrase(prefix_scorer(reader, 1.0f), doc, "Phrase Prefix Scorer", similarity_);
}

PhrasePrefixQuery::Parts PhrasePrefixQuery::split(std::vector<std::pair<std::uint32_t, schema::Term>> terms) {
  SORBIX_ASSERT(!terms.empty(), "A phrase prefix query is required to have at least one term.");
  // Of several terms sharing the highest offset, the one given last becomes the prefix: (0, a),
  // (1, b), (1, c) makes it c.
  std::stable_sort(terms.begin(), terms.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  const schema::Field field = terms.front().second.field();
  for (const auto& [offset, term] : terms) {
    SORBIX_ASSERT(term.field() == field, "All terms from a phrase query must belong to the same field");
  }
  auto prefix = std::move(terms.back());
  terms.pop_back();
  return Parts{field, std::move(terms), std::move(prefix)};
}

std::string PhrasePrefixQuery::debug() const {
  std::string terms;
  for (const auto& [offset, term] : phrase_terms_) {
    if (!terms.empty()) terms += ", ";
    terms += fmt::format("({}, {})", offset, term.debug());
  }
  return fmt::format("PhrasePrefixQuery {{ field: Field({}), phrase_terms: [{}], prefix: ({}, {}), max_expansions: {} }}",
                     field_.field_id(), terms, prefix_.first, prefix_.second.debug(), max_expansions_);
}

Result<std::unique_ptr<Weight>> PhrasePrefixQuery::weight(const EnableScoring& scoring) const {
  // A lone prefix needs no positions, so this path comes before the field check and also serves
  // fields indexed without them.
  if (phrase_terms_.empty()) {
    const schema::Term& prefix = prefix_.second;
    const auto type = schema::type_from_code(prefix.type_code_byte());
    SORBIX_ASSERT(type.has_value(), "The term has an invalid type code");
    const auto value = prefix.value_bytes();
    auto upper = Bound<RangeQuery::Bytes>::unbounded();
    if (auto end = prefix_end(value)) upper = Bound<RangeQuery::Bytes>::excluded(std::move(*end));
    const RangeQuery range(scoring.schema().get_field_name(field_), *type,
                           Bound<RangeQuery::Bytes>::included(RangeQuery::Bytes(value.begin(), value.end())),
                           std::move(upper), max_expansions_);
    return range.weight(scoring);
  }
  SORBIX_TRY(check_phrase_field(scoring.schema(), field_));
  // Only the phrase words enter the BM25 weight; the prefix adds nothing to it.
  SORBIX_ASSIGN_OR_RETURN(auto&& similarity, phrase_similarity(scoring, phrase_terms_));
  return std::unique_ptr<Weight>(
      std::make_unique<PhrasePrefixWeight>(phrase_terms_, prefix_, max_expansions_, std::move(similarity)));
}

void PhrasePrefixQuery::query_terms(QueryTermVisitor visitor) const {
  for (const auto& [offset, term] : phrase_terms_) visitor(term, true);
}

}  // namespace sorbix::query
