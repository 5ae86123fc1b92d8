#pragma once
// Weight: a query bound to one searcher (statistics, scoring mode), shared
// read-only by the searches of every segment; per segment it makes a Scorer.
// Collectors drive a weight through its three iteration operations.
//
// Pruning contract: for_each_pruning calls back only for scores strictly
// above the threshold, and the callback returns the threshold to use from
// then on.
//
// The default iteration bodies are the templates of scorer.h over the
// scorer interface; a weight that knows its scorer's concrete type runs them
// on that type, without a virtual call per document.

#include <cstdint>
#include <memory>
#include <span>

#include "sorbix/common/error.h"
#include "sorbix/common/function_ref.h"
#include "sorbix/query/explanation.h"
#include "sorbix/query/scorer.h"

namespace sorbix::index {
class SegmentReader;
}  // namespace sorbix::index

namespace sorbix::query {

using index::SegmentReader;

using ScoredDocCallback = FunctionRef<void(DocId, Score)>;
using DocBlockCallback = FunctionRef<void(std::span<const DocId>)>;
using PruningCallback = FunctionRef<Score(DocId, Score)>;

class Weight {
 public:
  Weight() = default;
  Weight(const Weight&) = delete;
  Weight& operator=(const Weight&) = delete;
  virtual ~Weight() = default;

  // The scorer of one segment; boost multiplies every score (1.0 for none).
  virtual Result<std::unique_ptr<Scorer>> scorer(const SegmentReader& reader, Score boost) const = 0;
  // InvalidArgument "Document #({}) does not match" for a document that does
  // not match.
  virtual Result<Explanation> explain(const SegmentReader& reader, DocId doc) const = 0;
  // Alive matching documents of the segment.
  virtual Result<std::uint32_t> count(const SegmentReader& reader) const;
  virtual Status for_each(const SegmentReader& reader, ScoredDocCallback callback) const;
  virtual Status for_each_no_score(const SegmentReader& reader, DocBlockCallback callback) const;
  virtual Status for_each_pruning(Score threshold, const SegmentReader& reader, PruningCallback callback) const;
};

// "Document #({}) does not match".
SorbixError does_not_match(DocId doc);

}  // namespace sorbix::query
