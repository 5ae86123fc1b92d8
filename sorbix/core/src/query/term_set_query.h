#pragma once
// TermSetQuery: the documents holding any of a set of terms. The terms are
// grouped by field, sorted by their bytes and de-duplicated; each field's
// values become an FST set that drives one automaton weight, and the fields
// are united by a boolean weight without scoring.

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "sorbix/query/query.h"
#include "sorbix/schema/field.h"
#include "sorbix/schema/term.h"

namespace sorbix::query {

class TermSetQuery final : public Query {
 public:
  explicit TermSetQuery(std::vector<schema::Term> terms);

  const std::unordered_map<schema::Field, std::vector<schema::Term>>& terms_map() const noexcept {
    return terms_map_;
  }

  std::unique_ptr<Query> box_clone() const override { return std::make_unique<TermSetQuery>(*this); }
  // TermSetQuery { terms_map: {<field>: [<term>, ...], ...} }
  std::string debug() const override;
  // SchemaError "Field {} is not indexed." for a field that is not indexed.
  Result<std::unique_ptr<Weight>> weight(const EnableScoring& scoring) const override;
  void query_terms(QueryTermVisitor visitor) const override;

 private:
  std::unordered_map<schema::Field, std::vector<schema::Term>> terms_map_;
};

}  // namespace sorbix::query
