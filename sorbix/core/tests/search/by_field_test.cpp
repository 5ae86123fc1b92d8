// The top-docs collector ordered by a date fast field.

#include <gtest/gtest.h>

#include <limits>

#include "query/basic_queries.h"
#include "search_fixture.h"
#include "sorbix/collector/top_docs.h"
#include "sorbix/query/term_query.h"

namespace sorbix::search_testing {
namespace {

using collector::FieldHits;
using index::Order;

// body (text), timestamp (date: indexed, fast, stored), title (text, fast),
// plain (text, not fast).
schema::Schema dated_schema() {
  schema::SchemaBuilder builder;
  builder.add_text_field("body", indexer::testing::text_options(schema::IndexRecordOption::WithFreqs, true));
  schema::DateOptions date;
  date.indexed = true;
  date.fast = true;
  date.stored = true;
  builder.add_date_field("timestamp", date);
  auto title = indexer::testing::text_options(schema::IndexRecordOption::Basic, false);
  // Fast but not a date: FieldErrors needs such a column to reach the type mismatch.
  title.fast = schema::FastFieldTextOptions::enabled(true);
  builder.add_text_field("title", title);
  builder.add_text_field("plain", indexer::testing::text_options(schema::IndexRecordOption::Basic, false));
  return std::move(builder).build();
}

// Matches the order of the add calls in dated_schema(), where the date comes second; inserting a
// field before it would shift this id.
constexpr Field kTimestamp{1};

// Without a value the field is left out altogether, and the document still has a body.
schema::Document dated(std::optional<std::int64_t> secs) {
  schema::Document doc = body_doc("message");
  if (secs) doc.add_date(kTimestamp, *DateTime::from_timestamp_secs(*secs));
  return doc;
}

FieldHits by_field(const search::Searcher& searcher, std::size_t limit, Order order, std::string field = "timestamp") {
  const auto top = TopDocs::with_limit(limit)->order_by_fast_field(std::move(field), order);
  auto hits = searcher.search_with_executor_by_field(query::AllQuery(), top);
  // The error is read only when the check fails, as gtest evaluates the streamed part only then.
  // The empty list returned afterwards lets the caller carry on.
  EXPECT_TRUE(hits.has_value()) << hits.error().display();
  return hits.value_or(FieldHits{});
}

// Dates are given in seconds but ranked in nanoseconds, so 30 becomes 30,000,000,000.
std::int64_t nanos(std::int64_t secs) { return secs * 1'000'000'000; }

TEST(TopDocsByField, NewestOrOldestFirstAndMissingValuesLast) {
  SearchIndex idx(dated_schema());
  // Both segments hold a 30, to show how ties fall, and the document without a date is {0, 1}.
  idx.commit_segments({{dated(30), dated(std::nullopt), dated(10)}, {dated(20), dated(30), dated(5)}});
  const auto searcher = idx.searcher();

  const FieldHits desc = by_field(searcher, 10, Order::Desc);
  ASSERT_EQ(desc.size(), 6u);
  // The tie on 30 goes to the lower address. The missing date ranks as the smallest integer, which
  // puts it last.
  const FieldHits want_desc{{nanos(30), {0, 0}}, {nanos(30), {1, 1}}, {nanos(20), {1, 0}},
                            {nanos(10), {0, 2}}, {nanos(5), {1, 2}},
                            {std::numeric_limits<std::int64_t>::min(), {0, 1}}};
  EXPECT_EQ(desc, want_desc);

  const FieldHits asc = by_field(searcher, 10, Order::Asc);
  const FieldHits want_asc{{nanos(5), {1, 2}}, {nanos(10), {0, 2}}, {nanos(20), {1, 0}},
                           {nanos(30), {0, 0}}, {nanos(30), {1, 1}},
                           {std::numeric_limits<std::int64_t>::max(), {0, 1}}};
  EXPECT_EQ(asc, want_asc);

  EXPECT_EQ(by_field(searcher, 2, Order::Desc), FieldHits(want_desc.begin(), want_desc.begin() + 2));
  // Skipping four of the six hits leaves the 5 and the missing date, fewer than or equal to the
  // limit of two.
  auto offset = searcher.search_with_executor_by_field(
      query::AllQuery(), TopDocs::with_limit(2)->and_offset(4).order_by_fast_field("timestamp", Order::Desc));
  ASSERT_TRUE(offset.has_value());
  EXPECT_EQ(*offset, FieldHits(want_desc.begin() + 4, want_desc.end()));

  // Deleted documents are skipped; the query decides what is ranked.
  idx.delete_docs(0, {0});
  // Taken anew, because a searcher keeps the snapshot it was opened on. With {0, 0} gone, the
  // other 30 at {1, 1} leads.
  const auto after = idx.searcher();
  EXPECT_EQ(by_field(after, 1, Order::Desc), (FieldHits{{nanos(30), {1, 1}}}));
  auto none = after.search_with_executor_by_field(query::EmptyQuery(),
                                                  TopDocs::with_limit(3)->order_by_fast_field("timestamp", Order::Asc));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST(TopDocsByField, FieldErrors) {
  SearchIndex idx(dated_schema());
  // At least one segment is needed for the field to be checked; on an index without segments the
  // same search just returns nothing.
  idx.commit_segments({{dated(std::nullopt)}});
  const auto searcher = idx.searcher();
  struct Case {
    std::string field;
    SorbixErrorKind kind;
    std::string text;
  };
  // Three different refusals: an unknown name, a field that is not fast, and a fast field of
  // another type. An empty text means that only the error kind is compared.
  for (const Case& c : {Case{"nope", SorbixErrorKind::FieldNotFound, ""},
                        Case{"plain", SorbixErrorKind::SchemaError, "Field \"plain\" is not a fast field."},
                        Case{"title", SorbixErrorKind::SchemaError, "Field \"title\" is of type Date!=Str"}}) {
    auto result = searcher.search_with_executor_by_field(
        query::AllQuery(), TopDocs::with_limit(3)->order_by_fast_field(c.field, Order::Desc));
    ASSERT_FALSE(result.has_value()) << c.field;
    EXPECT_EQ(result.error().kind(), c.kind) << c.field;
    if (!c.text.empty()) {
      EXPECT_EQ(*result.error().text(), c.text);
    }
  }
  // The segment writer keeps a column for every fast field, so a segment
  // whose documents carry no date still ranks them, with the default.
  EXPECT_EQ(by_field(searcher, 3, Order::Desc), (FieldHits{{std::numeric_limits<std::int64_t>::min(), {0, 0}}}));
  // No segments: an empty result, whatever the field.
  SearchIndex empty(dated_schema());
  EXPECT_TRUE(by_field(empty.searcher(), 3, Order::Desc).empty());
}

}  // namespace
}  // namespace sorbix::search_testing
