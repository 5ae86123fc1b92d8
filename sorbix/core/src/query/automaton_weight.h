#pragma once
// AutomatonWeight: the documents of every term of one field that an
// automaton accepts (a Levenshtein DFA for fuzzy terms, an FST set for term
// sets), all scored with the same constant, the boost.
//
// A scorer does its work when it is made: the accepted terms are streamed
// from the segment's term dictionary in order and every one's postings (doc
// ids only) are read into a bit set of the segment's documents, which the
// scorer then iterates. Deleted documents stay in the set; collectors and
// count apply the alive set.
//
// The stream may be held to a key range: for a term inside a JSON field, the
// terms that begin with the path bytes (path, then the end-of-path byte
// 0x00); for a range over the term dictionary, the range's bounds.

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "query/bitset_doc_set.h"
#include "sorbix/common/bitset.h"
#include "sorbix/common/try.h"
#include "sorbix/fst/automaton.h"
#include "sorbix/fst/stream.h"
#include "sorbix/index/segment_reader.h"
#include "sorbix/query/scorer.h"
#include "sorbix/query/weight.h"
#include "sorbix/schema/field.h"
#include "sorbix/termdict/term_streamer.h"

namespace sorbix::query {

namespace detail {
// The smallest key above every key that begins with `prefix`: trailing 0xFF
// bytes dropped, the last byte left increased by one. None when every byte
// is 0xFF (no upper bound).
std::optional<std::vector<std::uint8_t>> prefix_end(std::span<const std::uint8_t> prefix);
}  // namespace detail

// Sets the bit of every document of every term the stream yields (at most
// `limit` terms): the doc set of the automaton and range weights.
template <class Stream>
Status add_docs_of_terms(const postings::InvertedIndexReader& index, Stream& stream, BitSet& docs,
                         std::optional<std::uint64_t> limit = std::nullopt) {
  for (std::uint64_t terms = 0; !limit || terms < *limit; ++terms) {
    SORBIX_ASSIGN_OR_RETURN_WITH(SorbixError, auto&& more, stream.advance());
    if (!more) break;
    SORBIX_ASSIGN_OR_RETURN_WITH(SorbixError, auto&& block,
        index.read_block_postings_from_terminfo(stream.value(), schema::IndexRecordOption::Basic));
    for (auto ids = block.docs(); !ids.empty(); block.advance(), ids = block.docs()) {
      for (const DocId doc : ids) docs.insert(doc);
    }
  }
  return {};
}

template <fst::Automaton A>
class AutomatonWeight final : public Weight {
 public:
  AutomatonWeight(schema::Field field, A automaton) : field_(field), automaton_(std::move(automaton)) {}
  AutomatonWeight(schema::Field field, A automaton, std::vector<std::uint8_t> json_path_bytes)
      : field_(field), automaton_(std::move(automaton)), lower_(fst::Bound::included(json_path_bytes)) {
    if (auto end = detail::prefix_end(json_path_bytes)) upper_ = fst::Bound::excluded(*end);
    json_path_bytes_ = std::move(json_path_bytes);
  }
  // Terms (value bytes) between the bounds.
  AutomatonWeight(schema::Field field, A automaton, fst::Bound lower, fst::Bound upper)
      : field_(field), automaton_(std::move(automaton)), lower_(std::move(lower)), upper_(std::move(upper)) {}

  Result<std::unique_ptr<Scorer>> scorer(const SegmentReader& reader, Score boost) const override {
    SORBIX_ASSIGN_OR_RETURN(auto&& docs, matching_docs(reader));
    return std::make_unique<ConstScorer<BitSetDocSet>>(BitSetDocSet(std::move(docs)), boost);
  }

  Result<Explanation> explain(const SegmentReader& reader, DocId doc) const override {
    SORBIX_ASSIGN_OR_RETURN(auto&& s, scorer(reader, 1.0f));
    if ((s)->seek(doc) != doc) return std::unexpected(SorbixError::invalid_argument("Document does not exist"));
    return Explanation("AutomatonScorer", 1.0f);
  }

  schema::Field field() const noexcept { return field_; }
  const A& automaton() const noexcept { return automaton_; }
  const std::optional<std::vector<std::uint8_t>>& json_path_bytes() const noexcept { return json_path_bytes_; }

 private:
  Result<BitSet> matching_docs(const SegmentReader& reader) const {
    BitSet docs = BitSet::with_max_value(reader.max_doc());
    SORBIX_ASSIGN_OR_RETURN(auto&& inverted, reader.inverted_index(field_));
    const postings::InvertedIndexReader& index = *inverted;
    auto builder = index.terms().search(automaton_);
    builder.set_lower(lower_);
    builder.set_upper(upper_);
    SORBIX_ASSIGN_OR_RETURN_WITH(SorbixError, auto&& stream, std::move(builder).into_stream());
    SORBIX_TRY(add_docs_of_terms(index, stream, docs));
    return docs;
  }

  schema::Field field_;
  A automaton_;
  fst::Bound lower_;
  fst::Bound upper_;
  std::optional<std::vector<std::uint8_t>> json_path_bytes_;
};

}  // namespace sorbix::query
