#pragma once
// TopDocs: the best `limit` hits after skipping `offset`, ranked by BM25
// score. Each segment is collected into its own bounded buffer whose
// threshold is fed back to the weight (pruning); the segment fruits are then
// merged through one more buffer. Ties go to the smaller DocAddress (segment
// ordinal, then doc id); NaN scores rank below every other score.
//
// TopDocsByField ranks by the first value of a fast field instead (no
// scoring): descending or ascending, documents without a value last.
//
// Collectors are plain values the searcher is templated on
// (Searcher::search_with_executor): requires_scoring, collect_segment and
// merge_fruits, with the segment result type as Fruit and the merged one as
// Output.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "sorbix/common/error.h"
#include "sorbix/index/index_meta.h"
#include "sorbix/query/weight.h"
#include "sorbix/schema/type.h"
#include "sorbix/query/doc_address.h"

namespace sorbix::collector {

using query::DocId;
using query::Score;
using query::SegmentReader;

using ScoredHits = std::vector<std::pair<Score, DocAddress>>;
// (sort key, address): the key is the value for Desc, its complement for Asc.
using KeyedHits = std::vector<std::pair<std::uint64_t, DocAddress>>;
// (field value, address) in the requested order.
using FieldHits = std::vector<std::pair<std::int64_t, DocAddress>>;
using index::Order;

class TopDocsByField;

class TopDocs {
 public:
  using Fruit = ScoredHits;
  using Output = ScoredHits;

  // InvalidArgument "Limit must be strictly greater than 0." for 0.
  static Result<TopDocs> with_limit(std::size_t limit);
  // The same limit, skipping the `offset` best hits first.
  TopDocs and_offset(std::size_t offset) const noexcept {
    TopDocs t = *this;
    t.offset_ = offset;
    return t;
  }

  std::size_t limit() const noexcept { return limit_; }
  std::size_t offset() const noexcept { return offset_; }

  // The same limit and offset, ranked by the fast field's first value; the
  // field must be of `value_type` (the program orders by dates).
  TopDocsByField order_by_fast_field(std::string field_name, Order order,
                                     schema::Type value_type = schema::Type::Date) const;

  bool requires_scoring() const noexcept { return true; }
  // The segment's best limit + offset hits, best first.
  Result<ScoredHits> collect_segment(const query::Weight& weight, std::uint32_t segment_ord,
                                     const SegmentReader& reader) const;
  // The fruits in segment-ordinal order, merged; offset skipped.
  Result<ScoredHits> merge_fruits(std::vector<ScoredHits> fruits) const;

 private:
  TopDocs(std::size_t limit, std::size_t offset) noexcept : limit_(limit), offset_(offset) {}
  std::size_t limit_;
  std::size_t offset_;
};

class TopDocsByField {
 public:
  using Fruit = KeyedHits;
  using Output = FieldHits;

  TopDocsByField(TopDocs top_docs, std::string field_name, Order order, schema::Type value_type)
      : top_docs_(top_docs), field_name_(std::move(field_name)), order_(order), value_type_(value_type) {}

  const TopDocs& top_docs() const noexcept { return top_docs_; }
  const std::string& field_name() const noexcept { return field_name_; }
  Order order() const noexcept { return order_; }

  bool requires_scoring() const noexcept { return false; }
  // FieldNotFound for an unknown name; SchemaError "Field {} is not a fast
  // field.", "Field {} is of type {}!={}" (requested, then actual type) and
  // "Fast field not available: '{}'" (the segment has no column of it).
  Result<KeyedHits> collect_segment(const query::Weight& weight, std::uint32_t segment_ord,
                                    const SegmentReader& reader) const;
  // The values are the signed codes the column stores (dates and i64 as
  // they are); a document without a value reports the smallest i64 under
  // Desc and the largest under Asc.
  Result<FieldHits> merge_fruits(std::vector<KeyedHits> fruits) const;

 private:
  TopDocs top_docs_;
  std::string field_name_;
  Order order_;
  schema::Type value_type_;
};

}  // namespace sorbix::collector

namespace sorbix {
using collector::TopDocs;
using collector::TopDocsByField;
}  // namespace sorbix
