/*
 * Turns a term query into a weight, and the weight into a scorer over one segment. The weight
 * carries BM25 statistics when the scoring context provides them and a constant weight otherwise.
 * term_scorer joins the term's postings, the field norms and the boosted weight; scoring,
 * explaining and pruning all start from it, and so does counting when the segment has deletes.
 */
#include "sorbix/query/term_query.h"

#include <fmt/format.h>

#include "sorbix/common/try.h"
#include "sorbix/index/segment_reader.h"

namespace sorbix::query {

std::string TermQuery::debug() const { return fmt::format("TermQuery({})", term_.debug()); }

Result<std::unique_ptr<TermWeight>> TermQuery::specialized_weight(const EnableScoring& scoring) const {
  const schema::Schema& schema = scoring.schema();
  const schema::Field field = term_.field();
  const schema::FieldEntry& entry = schema.get_field_entry(field);
  if (!entry.is_indexed()) {
    return std::unexpected(SorbixError::schema_error(fmt::format("Field {} is not indexed.", debug_quote(entry.name()))));
  }
  if (const Bm25StatisticsProvider* statistics = scoring.statistics_provider()) {
    SORBIX_ASSIGN_OR_RETURN(auto&& bm25, Bm25Weight::for_terms(*statistics, std::span(&term_, 1)));
    return std::make_unique<TermWeight>(term_, record_option_, std::move(bm25), true);
  }
  // Without statistics the query's own record option is not used, and the false flag keeps
  // term_scorer from looking up the field norms.
  return std::make_unique<TermWeight>(term_, schema::IndexRecordOption::Basic, Bm25Weight::constant(), false);
}

Result<std::unique_ptr<Weight>> TermQuery::weight(const EnableScoring& scoring) const {
  SORBIX_ASSIGN_OR_RETURN(auto&& weight, specialized_weight(scoring));
  return std::unique_ptr<Weight>(std::move(weight));
}

Result<TermScorer> TermWeight::term_scorer(const SegmentReader& reader, Score boost) const {
  const schema::Field field = term_.field();
  SORBIX_ASSIGN_OR_RETURN(auto&& inverted, reader.inverted_index(field));
  std::optional<FieldNormReader> fieldnorms;
  if (scoring_enabled_) {
    SORBIX_ASSIGN_OR_RETURN_WITH(SorbixError::io, auto&& found, reader.fieldnorm_readers().get_field(field));
    fieldnorms = std::move(found);
  }
  // Reached when scoring is off or no norms were found for the field; the scorer always needs a
  // reader, so a constant one covers the segment's documents.
  if (!fieldnorms) fieldnorms = FieldNormReader::constant(reader.max_doc(), 1);
  auto postings = (inverted)->read_postings(term_.value_bytes(), record_option_);
  if (!postings) return std::unexpected(SorbixError::io(std::move(postings.error())));
  // A term the segment does not hold is no error: the scorer gets empty postings.
  return TermScorer(postings->has_value() ? std::move(**postings) : postings::SegmentPostings::empty(),
                    std::move(*fieldnorms), similarity_weight_.boost_by(boost));
}

Result<std::unique_ptr<Scorer>> TermWeight::scorer(const SegmentReader& reader, Score boost) const {
  SORBIX_ASSIGN_OR_RETURN(auto&& scorer, term_scorer(reader, boost));
  return std::unique_ptr<Scorer>(std::make_unique<TermScorer>(std::move(scorer)));
}

Result<Explanation> TermWeight::explain(const SegmentReader& reader, DocId doc) const {
  SORBIX_ASSIGN_OR_RETURN(auto&& scorer, term_scorer(reader, 1.0f));
  // A scorer already past doc cannot contain it, and seeking only goes forward, so that is tested
  // first. Otherwise seek stops at the first document not before doc, and any other result than
  // doc means no match.
  if (scorer.doc() > doc || scorer.seek(doc) != doc) return std::unexpected(does_not_match(doc));
  Explanation explanation = scorer.similarity_weight().explain(scorer.fieldnorm_id(doc), scorer.term_freq());
  explanation.add_context(fmt::format("Term={}", term_.debug()));
  return explanation;
}

Result<std::uint32_t> TermWeight::count(const SegmentReader& reader) const {
  // The document frequency of a term still includes deleted documents, so with deletes the
  // postings are walked against the bit set.
  if (const AliveBitSet* alive = reader.alive_bitset()) {
    SORBIX_ASSIGN_OR_RETURN(auto&& scorer, term_scorer(reader, 1.0f));
    return scorer.count(*alive);
  }
  SORBIX_ASSIGN_OR_RETURN(auto&& inverted, reader.inverted_index(term_.field()));
  return to_sorbix((inverted)->doc_freq(term_));
}

Status TermWeight::for_each(const SegmentReader& reader, ScoredDocCallback callback) const {
  SORBIX_ASSIGN_OR_RETURN(auto&& scorer, term_scorer(reader, 1.0f));
  scorer.for_each_scored(callback);
  return {};
}

Status TermWeight::for_each_no_score(const SegmentReader& reader, DocBlockCallback callback) const {
  SORBIX_ASSIGN_OR_RETURN(auto&& scorer, term_scorer(reader, 1.0f));
  weight_loops::for_each_no_score(scorer, callback);
  return {};
}

Status TermWeight::for_each_pruning(Score threshold, const SegmentReader& reader, PruningCallback callback) const {
  SORBIX_ASSIGN_OR_RETURN(auto&& scorer, term_scorer(reader, 1.0f));
  // Block WAND can skip blocks whose best possible score does not pass the threshold.
  block_wand_single_scorer(scorer, threshold, callback);
  return {};
}

}  // namespace sorbix::query
