/*
 * Finds the documents where several terms stand at given relative offsets, exactly or within a
 * slop. Positions are shifted so that an exact occurrence reads as the same number in every term;
 * the intersection proposes documents holding all terms, and phrase_match compares the shifted
 * lists. There left_ starts as the first member's positions and is narrowed by each middle member,
 * while right_ holds the member being compared, finally the last. With a slop, budget_ runs
 * parallel to left_ and holds the slop already spent. The free functions open postings and
 * statistics for phrase and phrase prefix weights alike.
 */
#include "query/phrase_query.h"

#include <algorithm>

#include <fmt/format.h>

#include "sorbix/common/try.h"
#include "sorbix/index/segment_reader.h"

namespace sorbix::query {
namespace {

using Members = Intersection<PostingsWithOffset, PostingsWithOffset>;

// Shifts each term by its distance to the largest offset, so no shift is negative. Offsets 0, 1
// and 3 get shifts 3, 2 and 0, and an occurrence at positions 5, 6 and 8 reads 8 in all three
// lists. The postings are moved out of `terms`, but its entries remain.
Members build_members(std::vector<std::pair<std::uint32_t, postings::SegmentPostings>>& terms,
                      std::uint32_t extra_offset) {
  std::uint32_t max_offset = 0;
  for (const auto& [offset, postings] : terms) max_offset = std::max(max_offset, offset);
  max_offset += extra_offset;
  std::vector<std::unique_ptr<PostingsWithOffset>> docsets;
  docsets.reserve(terms.size());
  for (auto& [offset, postings] : terms) {
    docsets.push_back(std::make_unique<PostingsWithOffset>(std::move(postings), max_offset - offset));
  }
  return Members::create(std::move(docsets));
}

// Keeps, in order, the values of `left` that also occur in `right`.
void intersect_sorted(std::vector<std::uint32_t>& left, const std::vector<std::uint32_t>& right) {
  // Works in place: out never runs ahead of i, so no unread value is overwritten. The lists 3, 5,
  // 9 and 5, 9, 12 leave 5, 9.
  std::size_t i = 0, j = 0, out = 0;
  while (i < left.size() && j < right.size()) {
    if (left[i] < right[j]) {
      ++i;
    } else if (left[i] > right[j]) {
      ++j;
    } else {
      left[out++] = left[i];
      ++i;
      ++j;
    }
  }
  left.resize(out);
}

// A plain unsigned subtraction would wrap around when b is the larger.
std::uint32_t abs_diff(std::uint32_t a, std::uint32_t b) noexcept { return a > b ? a - b : b - a; }

}  // namespace

// build_members takes the postings out of `terms` without shrinking it, so terms.size() still
// gives the number of terms afterwards.
PhraseScorer::PhraseScorer(std::vector<std::pair<std::uint32_t, postings::SegmentPostings>> terms,
                           std::optional<Bm25Weight> similarity, fieldnorm::FieldNormReader fieldnorms,
                           std::uint32_t slop, std::uint32_t extra_offset)
    : intersection_(build_members(terms, extra_offset)),
      num_terms_(terms.size()),
      fieldnorms_(std::move(fieldnorms)),
      similarity_(std::move(similarity)),
      slop_(slop) {
  left_.reserve(100);
  right_.reserve(100);
  scratch_positions_.reserve(100);
  scratch_budget_.reserve(100);
  // The intersection may already stand on a document that holds every term but not the phrase;
  // advance then finds the first real match.
  if (intersection_.doc() != TERMINATED && !phrase_match()) advance();
}

// Numbers the members in the intersection's own order, which need not be the phrase order. The
// shifts make the lists comparable in whichever order they come. Ordinal 2 is other(0).
PostingsWithOffset& PhraseScorer::member(std::size_t ordinal) {
  if (ordinal == 0) return intersection_.left();
  if (ordinal == 1) return intersection_.right();
  return intersection_.other(ordinal - 2);
}

DocId PhraseScorer::advance() {
  for (;;) {
    const DocId doc = intersection_.advance();
    if (doc == TERMINATED || phrase_match()) return doc;
  }
}

DocId PhraseScorer::seek(DocId target) {
  const DocId doc = intersection_.seek(target);
  // The position lists must be rebuilt for the document now reached before anyone reads them or
  // the count.
  if (doc == TERMINATED || phrase_match()) return doc;
  return advance();
}

// Without a similarity each match scores 1.0, and phrase_count_ plays no part since phrase_match
// does not set it then.
Score PhraseScorer::score() {
  if (!similarity_) return 1.0f;
  return similarity_->score(fieldnorms_.fieldnorm_id(doc()), phrase_count_);
}

// Loads member 0, narrows by the members in between and leaves the last one in right_. Neither
// list is changed after that, because the phrase prefix scorer intersects them again to get the
// occurrences.
bool PhraseScorer::phrase_match() {
  member(0).positions(left_);
  // An empty budget_ reads as nothing spent, which is the right start for the first member's
  // positions.
  if (slop_ > 0) budget_.clear();
  // Does not run for two terms, where the final comparison does all the work.
  for (std::size_t k = 1; k + 1 < num_terms_; ++k) {
    member(k).positions(right_);
    if (slop_ == 0) {
      narrow_exact();
    } else {
      narrow_with_budget();
    }
    // Once no position survives, the remaining members need not be decoded.
    if (left_.empty()) return false;
  }
  member(num_terms_ - 1).positions(right_);
  // Without scoring one occurrence settles the match, so the walk stops there and nothing is
  // counted.
  if (!similarity_) {
    if (slop_ == 0) {
      std::size_t i = 0, j = 0;
      while (i < left_.size() && j < right_.size()) {
        if (left_[i] == right_[j]) return true;
        if (left_[i] < right_[j]) {
          ++i;
        } else {
          ++j;
        }
      }
      return false;
    }
    return any_within_slop();
  }
  if (slop_ == 0) {
    phrase_count_ = count_exact();
  } else if (num_terms_ == 2) {
    // With two terms no narrowing took place, so there is no spent slop to add.
    phrase_count_ = count_pairs();
  } else {
    phrase_count_ = count_with_budget();
  }
  return phrase_count_ > 0;
}

void PhraseScorer::narrow_exact() { intersect_sorted(left_, right_); }

std::uint32_t PhraseScorer::count_exact() const {
  std::uint32_t count = 0;
  std::size_t i = 0, j = 0;
  while (i < left_.size() && j < right_.size()) {
    if (left_[i] == right_[j]) {
      ++count;
      ++i;
      ++j;
    } else if (left_[i] < right_[j]) {
      ++i;
    } else {
      ++j;
    }
  }
  return count;
}

bool PhraseScorer::any_within_slop() const {
  // Both lists ascend: a two-pointer walk finds a pair within the slop if
  // there is one.
  std::size_t i = 0, j = 0;
  while (i < left_.size() && j < right_.size()) {
    const std::uint32_t l = left_[i], r = right_[j];
    if (abs_diff(l, r) <= slop_) return true;
    // The smaller value is out of reach of the other list's current value and of all later ones,
    // which are larger still, so it can be dropped.
    if (l < r) {
      ++i;
    } else {
      ++j;
    }
  }
  return false;
}

// Pairs each position at most once. Before pairing, the left side moves up to the last position
// not above r: with slop 2, left 3, 4 and right 5, 6, the 5 takes 4 rather than 3, and the count
// is 1.
std::uint32_t PhraseScorer::count_pairs() const {
  std::size_t i = 0, j = 0;
  std::uint32_t count = 0;
  while (i < left_.size() && j < right_.size()) {
    const std::uint32_t l = left_[i], r = right_[j];
    if (l < r && r - l > slop_) {
      ++i;
    } else if (l >= r && l - r > slop_) {
      ++j;
    } else {
      while (i + 1 < left_.size() && left_[i + 1] <= r) ++i;
      ++count;
      ++i;
      ++j;
    }
  }
  return count;
}

// Replaces left_ by the positions from both lists that lie within the slop of each other, each
// with the slop spent to get there. With slop 3 and nothing spent, left 4 and right 6 leave 4 and
// 6, both at cost 2, so the next member may lie at most 1 away from either.
void PhraseScorer::narrow_with_budget() {
  scratch_positions_.clear();
  scratch_budget_.clear();
  // A position equal to the one stored just before is merged into it, and the lower cost wins.
  auto put = [&](std::uint32_t p, std::uint32_t b) {
    const auto b8 = static_cast<std::uint8_t>(b);
    if (!scratch_positions_.empty() && scratch_positions_.back() == p) {
      scratch_budget_.back() = std::min(scratch_budget_.back(), b8);
    } else {
      scratch_positions_.push_back(p);
      scratch_budget_.push_back(b8);
    }
  };
  auto budget_at = [&](std::size_t i) -> std::uint32_t { return i < budget_.size() ? budget_[i] : 0; };
  std::size_t i = 0, j = 0;
  while (i < left_.size() && j < right_.size()) {
    const std::uint32_t l = left_[i], r = right_[j], b0 = budget_at(i);
    bool left_small = false;
    std::uint32_t d = 0;
    if (l < r) {
      d = (r - l) + b0;
      if (d > slop_) {
        ++i;
        continue;
      }
      left_small = true;
    } else {
      d = (l - r) + b0;
      if (d > slop_) {
        ++j;
        continue;
      }
    }
    const std::vector<std::uint32_t>& small_side = left_small ? left_ : right_;
    const std::size_t start = left_small ? i : j;
    const std::uint32_t small = left_small ? l : r, big = left_small ? r : l;
    put(small, d);
    std::uint32_t t = d;
    // Further positions on the smaller side, up to big, lie closer to it than the first did, so
    // their cost stays within the slop and needs no test. The last one's cost is the one stored
    // for big.
    for (std::size_t k = start + 1; k < small_side.size() && small_side[k] <= big; ++k) {
      t = abs_diff(big, small_side[k]) + b0;
      put(small_side[k], t);
    }
    put(big, t);
    ++i;
    ++j;
  }
  // The walk ends with the shorter list, yet leftovers may still be near its last value. With slop
  // 3, left 4 and right 5, 7, the walk keeps 4 and 5 at cost 1, and the 7 is added below at cost
  // 3.
  if (i < left_.size()) {
    // An empty right_ has no last value to compare with; nothing is stored then, left_ ends up
    // empty and phrase_match fails.
    if (!right_.empty()) {
      for (std::size_t k = i; k < left_.size(); ++k) {
        const std::uint32_t d = abs_diff(right_.back(), left_[k]) + budget_at(k);
        if (d <= slop_) put(left_[k], d);
      }
    }
  } else if (j < right_.size() && !left_.empty()) {
    const std::uint32_t last_budget = budget_.empty() ? 0 : budget_.back();
    for (std::size_t k = j; k < right_.size(); ++k) {
      const std::uint32_t d = abs_diff(right_[k], left_.back()) + last_budget;
      if (d <= slop_) put(right_[k], d);
    }
  }
  // Both swaps belong together, since budget_ is read by the index of left_. Swapping also keeps
  // the old buffers for the next round.
  std::swap(left_, scratch_positions_);
  std::swap(budget_, scratch_budget_);
  scratch_positions_.clear();
  scratch_budget_.clear();
}

// Adds the slop spent earlier to the distance from the last member. With slop 3, left 4, 6 at cost
// 2 each and right 6, the 4 would cost 4 and is passed over, while the 6 costs 2 and counts.
std::uint32_t PhraseScorer::count_with_budget() const {
  std::size_t i = 0, j = 0;
  std::uint32_t count = 0;
  while (i < left_.size() && j < right_.size()) {
    const std::uint32_t l = left_[i], r = right_[j];
    const std::uint32_t b0 = i < budget_.size() ? budget_[i] : 0;
    const std::uint32_t d = (l < r ? r - l : l - r) + b0;
    if (d > slop_) {
      if (l < r) {
        ++i;
      } else {
        ++j;
      }
      continue;
    }
    ++count;
    ++i;
    ++j;
  }
  return count;
}

namespace {

// The stored field norms are read only when they will affect a score.
Result<fieldnorm::FieldNormReader> phrase_fieldnorms(const SegmentReader& reader, schema::Field field, bool scored) {
  if (scored) {
    SORBIX_ASSIGN_OR_RETURN_WITH(SorbixError::io, auto&& found, reader.fieldnorm_readers().get_field(field));
    if (found) return std::move(*found);
  }
  return fieldnorm::FieldNormReader::constant(reader.max_doc(), 1);
}

}  // namespace

// `terms` must not be empty, as the first one names the field; the phrase prefix query sends a
// lone prefix elsewhere for that reason.
Result<std::optional<PhraseSegment>> open_phrase_segment(
    const SegmentReader& reader, const std::vector<std::pair<std::uint32_t, schema::Term>>& terms,
    const std::optional<Bm25Weight>& similarity, Score boost) {
  std::optional<Bm25Weight> boosted;
  // The boost goes into a new value, so the weight's own similarity stays as it was for other
  // segments.
  if (similarity) boosted = similarity->boost_by(boost);
  SORBIX_ASSIGN_OR_RETURN(auto&& fieldnorms,
                          phrase_fieldnorms(reader, terms.front().second.field(), boosted.has_value()));
  PhrasePostings postings;
  postings.reserve(terms.size());
  for (const auto& [offset, term] : terms) {
    SORBIX_ASSIGN_OR_RETURN(auto&& inverted, reader.inverted_index(term.field()));
    SORBIX_ASSIGN_OR_RETURN_WITH(SorbixError::io, auto&& opened,
        (inverted)->read_postings(term.value_bytes(), schema::IndexRecordOption::WithFreqsAndPositions));
    // An absent term is not an error: the result is none, and the terms after it are not opened.
    if (!opened.has_value()) return std::optional<PhraseSegment>();
    postings.emplace_back(offset, std::move(*opened));
  }
  return std::optional<PhraseSegment>(PhraseSegment{std::move(boosted), std::move(fieldnorms), std::move(postings)});
}

Result<std::optional<Bm25Weight>> phrase_similarity(const EnableScoring& scoring,
                                                    const std::vector<std::pair<std::uint32_t, schema::Term>>& terms) {
  const Bm25StatisticsProvider* statistics = scoring.statistics_provider();
  // No statistics provider means scoring is off; the empty similarity then switches the scorers to
  // their unscored path.
  if (statistics == nullptr) return std::optional<Bm25Weight>();
  std::vector<schema::Term> plain;
  plain.reserve(terms.size());
  for (const auto& [offset, term] : terms) plain.push_back(term);
  SORBIX_ASSIGN_OR_RETURN(auto&& bm25, Bm25Weight::for_terms(*statistics, plain));
  return std::optional<Bm25Weight>(std::move(bm25));
}

// Matching compares positions, so a field that keeps only documents or frequencies is refused when
// the weight is made, before a segment is opened.
Status check_phrase_field(const schema::Schema& schema, schema::Field field) {
  const schema::FieldEntry& entry = schema.get_field_entry(field);
  if (entry.field_type().index_record_option() != schema::IndexRecordOption::WithFreqsAndPositions) {
    return std::unexpected(SorbixError::schema_error(
        fmt::format("Applied phrase query on field {}, which does not have positions indexed", debug_quote(entry.name()))));
  }
  return {};
}

Result<std::unique_ptr<PhraseScorer>> PhraseWeight::phrase_scorer(const SegmentReader& reader, Score boost) const {
  SORBIX_ASSIGN_OR_RETURN(auto&& segment, open_phrase_segment(reader, terms_, similarity_, boost));
  // None is passed on as a null scorer, which scorer_or_empty turns into an empty scorer and
  // explain_phrase into a does-not-match error.
  if (!segment) return std::unique_ptr<PhraseScorer>();
  return std::make_unique<PhraseScorer>(std::move(segment->postings), std::move(segment->similarity),
                                        std::move(segment->fieldnorms), slop_);
}

Result<std::unique_ptr<Scorer>> PhraseWeight::scorer(const SegmentReader& reader, Score boost) const {
  return scorer_or_empty(phrase_scorer(reader, boost));
}

Result<Explanation> PhraseWeight::explain(const SegmentReader& reader, DocId doc) const {
  return explain_phrase(phrase_scorer(reader, 1.0f), doc, "Phrase Scorer", similarity_);
}

// The initializers run before the size assert, so the field is read only if there is a first term,
// and before `terms` is moved.
PhraseQuery::PhraseQuery(std::vector<std::pair<std::uint32_t, schema::Term>> terms, std::uint32_t slop)
    : field_(terms.empty() ? schema::Field(0) : terms.front().second.field()), terms_(std::move(terms)), slop_(slop) {
  SORBIX_ASSERT(terms_.size() > 1, "A phrase query is required to have strictly more than one term.");
  // Ascending offsets put the terms in phrase order for debug and query_terms; terms sharing an
  // offset keep the order given.
  std::stable_sort(terms_.begin(), terms_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  field_ = terms_.front().second.field();
  for (const auto& [offset, term] : terms_) {
    SORBIX_ASSERT(term.field() == field_, "All terms from a phrase query must belong to the same field");
  }
}

PhraseQuery PhraseQuery::from_terms(std::vector<schema::Term> terms, std::uint32_t slop) {
  std::vector<std::pair<std::uint32_t, schema::Term>> with_offsets;
  with_offsets.reserve(terms.size());
  for (std::size_t i = 0; i < terms.size(); ++i) with_offsets.emplace_back(static_cast<std::uint32_t>(i), std::move(terms[i]));
  return PhraseQuery(std::move(with_offsets), slop);
}

std::string PhraseQuery::debug() const {
  std::string terms;
  for (const auto& [offset, term] : terms_) {
    if (!terms.empty()) terms += ", ";
    terms += fmt::format("({}, {})", offset, term.debug());
  }
  // Doubled braces are how fmt writes a literal brace.
  return fmt::format("PhraseQuery {{ field: Field({}), phrase_terms: [{}], slop: {} }}", field_.field_id(), terms, slop_);
}

Result<std::unique_ptr<Weight>> PhraseQuery::weight(const EnableScoring& scoring) const {
  SORBIX_TRY(check_phrase_field(scoring.schema(), field_));
  SORBIX_ASSIGN_OR_RETURN(auto&& similarity, phrase_similarity(scoring, terms_));
  // The weight gets its own copy of the terms, so it does not depend on the query staying alive.
  return std::unique_ptr<Weight>(std::make_unique<PhraseWeight>(terms_, std::move(similarity), slop_));
}

void PhraseQuery::query_terms(QueryTermVisitor visitor) const {
  for (const auto& [offset, term] : terms_) visitor(term, true);
}

}  // namespace sorbix::query
