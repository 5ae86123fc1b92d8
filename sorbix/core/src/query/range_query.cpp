#include "sorbix/query/range_query.h"

#include <fmt/format.h>

#include "sorbix/index/segment_reader.h"
#include "sorbix/query/bitset_doc_set.h"
#include "sorbix/schema/term.h"

namespace sorbix::query {
namespace {

using Bytes = RangeQuery::Bytes;

std::string bound_debug(const Bound<Bytes>& bound) {
  if (bound.is_unbounded()) return "Unbounded";
  std::string bytes = "[";
  for (std::size_t i = 0; i < bound.value().size(); ++i) {
    if (i > 0) bytes += ", ";
    bytes += fmt::format("{}", bound.value()[i]);
  }
  bytes += "]";
  return fmt::format("{}({})", bound.kind() == Bound<Bytes>::Kind::Included ? "Included" : "Excluded", bytes);
}

// The term-dictionary path: every term between the bounds, all its documents.
class RangeWeight final : public Weight {
 public:
  RangeWeight(std::string field, Bound<Bytes> lower, Bound<Bytes> upper, std::optional<std::uint64_t> limit)
      : field_(std::move(field)), lower_(std::move(lower)), upper_(std::move(upper)), limit_(limit) {}

  Result<std::unique_ptr<Scorer>> scorer(const SegmentReader& reader, Score boost) const override {
    BitSet docs = BitSet::with_max_value(reader.max_doc());
    auto field = reader.schema().get_field(field_);
    if (!field) return std::unexpected(std::move(field.error()));
    auto inverted = reader.inverted_index(*field);
    if (!inverted) return std::unexpected(std::move(inverted.error()));
    const postings::InvertedIndexReader& index = **inverted;
    auto builder = index.terms().range();
    switch (lower_.kind()) {
      case Bound<Bytes>::Kind::Included: builder.ge(lower_.value()); break;
      case Bound<Bytes>::Kind::Excluded: builder.gt(lower_.value()); break;
      case Bound<Bytes>::Kind::Unbounded: break;
    }
    switch (upper_.kind()) {
      case Bound<Bytes>::Kind::Included: builder.le(upper_.value()); break;
      case Bound<Bytes>::Kind::Excluded: builder.lt(upper_.value()); break;
      case Bound<Bytes>::Kind::Unbounded: break;
    }
    auto stream = std::move(builder).into_stream();
    if (!stream) return std::unexpected(SorbixError(std::move(stream).error()));
    for (std::uint64_t terms = 0;; ++terms) {
      if (limit_ && terms >= *limit_) break;
      auto more = stream->advance();
      if (!more) return std::unexpected(SorbixError(std::move(more).error()));
      if (!*more) break;
      auto block = index.read_block_postings_from_terminfo(stream->value(), schema::IndexRecordOption::Basic);
      if (!block) return std::unexpected(SorbixError(std::move(block).error()));
      for (auto ids = block->docs(); !ids.empty(); block->advance(), ids = block->docs()) {
        for (const DocId doc : ids) docs.insert(doc);
      }
    }
    return std::unique_ptr<Scorer>(std::make_unique<ConstScorer<BitSetDocSet>>(BitSetDocSet(std::move(docs)), boost));
  }

  Result<Explanation> explain(const SegmentReader& reader, DocId doc) const override {
    auto s = scorer(reader, 1.0f);
    if (!s) return std::unexpected(std::move(s.error()));
    if ((*s)->seek(doc) != doc) return std::unexpected(does_not_match(doc));
    return Explanation("RangeQuery", 1.0f);
  }

 private:
  std::string field_;
  Bound<Bytes> lower_;
  Bound<Bytes> upper_;
  std::optional<std::uint64_t> limit_;
};

}  // namespace

RangeQuery RangeQuery::new_date(std::string field, const Bound<DateTime>& lower, const Bound<DateTime>& upper) {
  auto bytes = [](const DateTime& value) {
    const schema::Term term = schema::Term::from_field_date(schema::Field(0), value.truncate(DateTimePrecision::Seconds));
    const auto view = term.value_bytes();
    return Bytes(view.begin(), view.end());
  };
  return RangeQuery(std::move(field), schema::Type::Date, lower.map(bytes), upper.map(bytes));
}

std::string RangeQuery::debug() const {
  return fmt::format("RangeQuery {{ field: {}, value_type: {}, lower_bound: {}, upper_bound: {}, limit: {} }}",
                     debug_quote(field_), schema::type_name(value_type_), bound_debug(lower_), bound_debug(upper_),
                     limit_ ? fmt::format("Some({})", *limit_) : std::string("None"));
}

Result<std::unique_ptr<Weight>> RangeQuery::weight(const EnableScoring& scoring) const {
  const schema::Schema& schema = scoring.schema();
  auto field = schema.get_field(field_);
  if (!field) return std::unexpected(std::move(field.error()));
  const schema::Type field_type = schema.get_field_entry(*field).field_type().value_type();
  if (field_type != value_type_) {
    return std::unexpected(SorbixError::schema_error(
        fmt::format("Create a range query of the type {}, when the field given was of type {}",
                    schema::type_name(value_type_), schema::type_name(field_type))));
  }
  return std::unique_ptr<Weight>(std::make_unique<RangeWeight>(field_, lower_, upper_, limit_));
}

}  // namespace sorbix::query
