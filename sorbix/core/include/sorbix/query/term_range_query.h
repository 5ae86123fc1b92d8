#pragma once
// TermRangeQuery: the documents holding a term of one field whose value
// bytes lie between two bounds, found by walking the field's term dictionary
// over that range; every match scores the boost.
//
// Interim: this is the term-dictionary path of the range query only. The
// query parser builds it for ranges until RangeQuery, with its fast-field
// path for fields that are fast but not indexed, replaces it; such a field
// is refused here with SchemaError "Field {} is not indexed.".

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sorbix/query/bound.h"
#include "sorbix/query/query.h"
#include "sorbix/schema/field.h"

namespace sorbix::query {

class TermRangeQuery final : public Query {
 public:
  using Bytes = std::vector<std::uint8_t>;

  TermRangeQuery(schema::Field field, Bound<Bytes> lower, Bound<Bytes> upper)
      : field_(field), lower_(std::move(lower)), upper_(std::move(upper)) {}

  schema::Field field() const noexcept { return field_; }
  const Bound<Bytes>& lower() const noexcept { return lower_; }
  const Bound<Bytes>& upper() const noexcept { return upper_; }

  std::unique_ptr<Query> box_clone() const override { return std::make_unique<TermRangeQuery>(*this); }
  // TermRangeQuery { field: 3, lower: Included([0, 1]), upper: Unbounded }
  std::string debug() const override;
  Result<std::unique_ptr<Weight>> weight(const EnableScoring& scoring) const override;

 private:
  schema::Field field_;
  Bound<Bytes> lower_;
  Bound<Bytes> upper_;
};

}  // namespace sorbix::query
