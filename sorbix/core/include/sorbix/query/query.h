#pragma once
// Query: a search request as a tree of immutable values. Binding it with a
// scoring mode gives a Weight. count and explain bind the query to a
// searcher and walk its segments (their default bodies live with the
// searcher); query_terms reports every term the query reads from the
// inverted index. Concrete query types are told apart with dynamic_cast.

#include <cstdint>
#include <memory>
#include <string>

#include "sorbix/common/error.h"
#include "sorbix/common/function_ref.h"
#include "sorbix/query/enable_scoring.h"
#include "sorbix/query/explanation.h"
#include "sorbix/query/weight.h"
#include "sorbix/schema/term.h"
#include "sorbix/query/doc_address.h"

namespace sorbix::query {

// (term, needs positions).
using QueryTermVisitor = FunctionRef<void(const schema::Term&, bool)>;

class Query {
 public:
  Query() = default;
  Query(const Query&) = default;
  Query& operator=(const Query&) = default;
  virtual ~Query() = default;

  virtual std::unique_ptr<Query> box_clone() const = 0;
  virtual std::string debug() const = 0;
  virtual Result<std::unique_ptr<Weight>> weight(const EnableScoring& scoring) const = 0;
  // The explanation of one document's score; the address must come from this
  // searcher (InvalidArgument otherwise).
  virtual Result<Explanation> explain(const search::Searcher& searcher, DocAddress address) const;
  // Alive matching documents over the searcher's segments.
  virtual Result<std::uint64_t> count(const search::Searcher& searcher) const;
  virtual void query_terms(QueryTermVisitor /*visitor*/) const {}
};

}  // namespace sorbix::query
