// Range queries over the term dictionary: random date and u64 values against
// a model of the bounds (dates compared at whole seconds), and the type check.

#include <gtest/gtest.h>

#include <random>

#include "../indexer/segment_fixture.h"
#include "sorbix/query/enable_scoring.h"
#include "sorbix/query/range_query.h"

namespace sorbix::query {
namespace {

using indexer::testing::TestIndex;
using indexer::testing::open_reader;
using Bytes = RangeQuery::Bytes;

std::vector<DocId> docs_of(const Weight& weight, const index::SegmentReader& reader) {
  auto scorer = weight.scorer(reader, 1.0f);
  EXPECT_TRUE(scorer.has_value());
  std::vector<DocId> out;
  for (DocId d = (*scorer)->doc(); d != TERMINATED; d = (*scorer)->advance()) out.push_back(d);
  return out;
}

TEST(RangeQuery, DateAndNumberBoundsMatchTheModel) {
  schema::SchemaBuilder builder;
  schema::DateOptions date_options;
  date_options.indexed = true;
  const schema::Field when = builder.add_date_field("when", date_options);
  schema::DateOptions fast_options = date_options;
  fast_options.fast = true;
  const schema::Field when_fast = builder.add_date_field("when_fast", fast_options);
  const schema::Field count = builder.add_u64_field("count", indexer::testing::numeric_options(true, false, false, false));
  const schema::Schema schema = std::move(builder).build();
  TestIndex index(schema);
  std::mt19937 rng(3);
  std::vector<std::int64_t> millis;
  std::vector<std::uint64_t> counts;
  std::vector<schema::Document> docs;
  for (int d = 0; d < 500; ++d) {
    millis.push_back(std::uniform_int_distribution<std::int64_t>(0, 60'000)(rng));
    counts.push_back(std::uniform_int_distribution<std::uint64_t>(0, 40)(rng));
    schema::Document doc;
    doc.add_date(when, *DateTime::from_timestamp_millis(millis.back()));
    if (d % 7 != 3) doc.add_date(when_fast, *DateTime::from_timestamp_millis(millis.back()));
    doc.add_u64(count, counts.back());
    docs.push_back(std::move(doc));
  }
  auto written = index.write(docs);
  auto reader = open_reader(written.segment);
  const auto scoring = EnableScoring::disabled_from_schema(schema);

  for (int round = 0; round < 40; ++round) {
    const std::int64_t a = std::uniform_int_distribution<std::int64_t>(-1000, 61'000)(rng);
    const std::int64_t b = std::uniform_int_distribution<std::int64_t>(-1000, 61'000)(rng);
    const int shape = round % 3;  // both ends, lower only, upper only
    auto lower = shape == 2 ? Bound<DateTime>::unbounded() : Bound<DateTime>::included(*DateTime::from_timestamp_millis(a));
    auto upper = shape == 1 ? Bound<DateTime>::unbounded() : Bound<DateTime>::included(*DateTime::from_timestamp_millis(b));
    auto weight = RangeQuery::new_date("when", lower, upper).weight(scoring);
    ASSERT_TRUE(weight.has_value());
    // Bounds are cut toward zero to whole seconds, as C++ division does.
    std::vector<DocId> want;
    for (DocId d = 0; d < millis.size(); ++d) {
      const std::int64_t s = millis[d] / 1000;
      if ((shape == 2 || s >= a / 1000) && (shape == 1 || s <= b / 1000)) want.push_back(d);
    }
    EXPECT_EQ(docs_of(**weight, reader), want) << "round " << round;
    // The fast-field path gives the same documents (those that have a value).
    auto fast_weight = RangeQuery::new_date("when_fast", lower, upper).weight(scoring);
    ASSERT_TRUE(fast_weight.has_value());
    std::vector<DocId> want_fast;
    for (DocId d : want) {
      if (d % 7 != 3) want_fast.push_back(d);
    }
    EXPECT_EQ(docs_of(**fast_weight, reader), want_fast) << "round " << round;
  }

  auto number_bytes = [](std::uint64_t v) {
    const auto term = schema::Term::from_field_u64(schema::Field(0), v);
    return Bytes(term.value_bytes().begin(), term.value_bytes().end());
  };
  RangeQuery exclusive("count", schema::Type::U64, Bound<Bytes>::excluded(number_bytes(10)),
                       Bound<Bytes>::excluded(number_bytes(20)));
  auto weight = exclusive.weight(scoring);
  ASSERT_TRUE(weight.has_value());
  std::vector<DocId> want;
  for (DocId d = 0; d < counts.size(); ++d) {
    if (counts[d] > 10 && counts[d] < 20) want.push_back(d);
  }
  EXPECT_EQ(docs_of(**weight, reader), want);

  RangeQuery wrong("count", schema::Type::Date, Bound<Bytes>::unbounded(), Bound<Bytes>::unbounded());
  auto refused = wrong.weight(scoring);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(),
            "Schema error: 'Create a range query of the type Date, when the field given was of type U64'");
}

}  // namespace
}  // namespace sorbix::query
