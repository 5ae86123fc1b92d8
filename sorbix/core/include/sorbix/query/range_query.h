#pragma once
// RangeQuery: the documents whose value in one field lies between two bounds
// (each included, excluded or open); every match scores the same constant.
// Bounds are a term's value bytes, whose byte order follows the values' order
// for every fixed-width type (dates: seconds, sign bit flipped, big-endian).
//
// A fast number, bool, date or IP address field is searched through its
// fast-field column, scanned in growing windows of documents (addresses as
// 128-bit numbers, bounds of exactly 16 bytes); any other field through its
// term dictionary, where every term between the bounds contributes all its
// documents to a bit set. Both give the same documents; a field that is only
// fast has no terms, so only its column can answer.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sorbix/common/datetime.h"
#include "sorbix/query/bound.h"
#include "sorbix/query/query.h"
#include "sorbix/schema/type.h"

namespace sorbix::query {

class RangeQuery final : public Query {
 public:
  using Bytes = std::vector<std::uint8_t>;

  RangeQuery(std::string field, schema::Type value_type, Bound<Bytes> lower, Bound<Bytes> upper,
             std::optional<std::uint64_t> limit = std::nullopt)
      : field_(std::move(field)),
        value_type_(value_type),
        lower_(std::move(lower)),
        upper_(std::move(upper)),
        limit_(limit) {}

  // A date range; each bound is cut to its whole second.
  static RangeQuery new_date(std::string field, const Bound<DateTime>& lower, const Bound<DateTime>& upper);

  const std::string& field() const noexcept { return field_; }
  schema::Type value_type() const noexcept { return value_type_; }
  const Bound<Bytes>& lower_bound() const noexcept { return lower_; }
  const Bound<Bytes>& upper_bound() const noexcept { return upper_; }
  const std::optional<std::uint64_t>& limit() const noexcept { return limit_; }

  std::unique_ptr<Query> box_clone() const override { return std::make_unique<RangeQuery>(*this); }
  // RangeQuery { field: "f", value_type: Date, lower_bound: Included([..]), upper_bound: Unbounded, limit: None }
  std::string debug() const override;
  // FieldNotFound for a name not in the schema; SchemaError "Create a range
  // query of the type {}, when the field given was of type {}" when the
  // field's type differs.
  Result<std::unique_ptr<Weight>> weight(const EnableScoring& scoring) const override;

 private:
  std::string field_;
  schema::Type value_type_;
  Bound<Bytes> lower_;
  Bound<Bytes> upper_;
  std::optional<std::uint64_t> limit_;
};

}  // namespace sorbix::query
