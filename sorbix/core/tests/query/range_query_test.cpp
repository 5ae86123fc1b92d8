// Range queries: random date and u64 values against a model of the bounds
// (dates compared at whole seconds), every field kind on the term-dictionary
// and fast-field paths against a model of the values' order, and the checks
// of types and bounds.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>

#include "../indexer/segment_fixture.h"
#include "sorbix/query/enable_scoring.h"
#include "sorbix/query/range_query.h"

namespace sorbix::query {
namespace {

using indexer::testing::TestIndex;
using indexer::testing::open_reader;
using Bytes = RangeQuery::Bytes;

// Drains the weight's scorer into a list of document ids. The scorer already stands on its first
// match when it is created, so the loop reads doc() before it calls advance(); an empty scorer
// answers TERMINATED at once and gives an empty list.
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
  // The second date field differs from the first only in its fast flag, so one set of bounds can
  // be run over both fields and held against one model.
  const schema::Field when_fast = builder.add_date_field("when_fast", fast_options);
  // The first flag is indexed and the third is fast, as the numeric helper in field_kinds passes
  // them. This field is indexed but not fast.
  const schema::Field count = builder.add_u64_field("count", indexer::testing::numeric_options(true, false, false, false));
  const schema::Schema schema = std::move(builder).build();
  TestIndex index(schema);
  std::mt19937 rng(3);
  std::vector<std::int64_t> millis;
  std::vector<std::uint64_t> counts;
  std::vector<schema::Document> docs;
  // The model relies on the document id being the insertion position: millis[d] and counts[d] are
  // looked up by the DocId that the scorer returns.
  for (int d = 0; d < 500; ++d) {
    millis.push_back(std::uniform_int_distribution<std::int64_t>(0, 60'000)(rng));
    counts.push_back(std::uniform_int_distribution<std::uint64_t>(0, 40)(rng));
    schema::Document doc;
    doc.add_date(when, *DateTime::from_timestamp_millis(millis.back()));
    // Documents 3, 10, 17 and so on get no when_fast value, so the column has gaps and the scorer
    // must leave those documents out even when their time lies in the range.
    if (d % 7 != 3) doc.add_date(when_fast, *DateTime::from_timestamp_millis(millis.back()));
    doc.add_u64(count, counts.back());
    docs.push_back(std::move(doc));
  }
  auto written = index.write(docs);
  auto reader = open_reader(written.segment);
  const auto scoring = EnableScoring::disabled_from_schema(schema);

  for (int round = 0; round < 40; ++round) {
    // Both bounds reach one second past the data on either side, so some fall below or above every
    // value. They are not put in order either: with a = 9000 and b = 2000 nothing can match, and
    // the query must then give an empty list, not an error.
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
      // The model compares whole seconds on both sides. A lower bound of 1999 ms becomes second 1,
      // so a document at 1200 ms matches although it is earlier. A lower bound of -700 ms becomes
      // second 0, not -1.
      if ((shape == 2 || s >= a / 1000) && (shape == 1 || s <= b / 1000)) want.push_back(d);
    }
    EXPECT_EQ(docs_of(**weight, reader), want) << "round " << round;
    // The fast-field path gives the same documents (those that have a value).
    auto fast_weight = RangeQuery::new_date("when_fast", lower, upper).weight(scoring);
    ASSERT_TRUE(fast_weight.has_value());
    std::vector<DocId> want_fast;
    // The expected list for the fast field is the first list without the documents that were given
    // no value above.
    for (DocId d : want) {
      if (d % 7 != 3) want_fast.push_back(d);
    }
    EXPECT_EQ(docs_of(**fast_weight, reader), want_fast) << "round " << round;
  }

  // The generic constructor takes bounds as the value bytes of a term. The field put into the term
  // does not matter, because only value_bytes() is kept; that is why Field(0) works here although
  // the query is on count.
  auto number_bytes = [](std::uint64_t v) {
    const auto term = schema::Term::from_field_u64(schema::Field(0), v);
    return Bytes(term.value_bytes().begin(), term.value_bytes().end());
  };
  // With both ends excluded, the counts 11 to 19 match while 10 and 20 stay out. Counts are drawn
  // from 0 to 40, so values on and beyond both bounds can occur.
  RangeQuery exclusive("count", schema::Type::U64, Bound<Bytes>::excluded(number_bytes(10)),
                       Bound<Bytes>::excluded(number_bytes(20)));
  auto weight = exclusive.weight(scoring);
  ASSERT_TRUE(weight.has_value());
  std::vector<DocId> want;
  for (DocId d = 0; d < counts.size(); ++d) {
    if (counts[d] > 10 && counts[d] < 20) want.push_back(d);
  }
  EXPECT_EQ(docs_of(**weight, reader), want);

  // Both ends are unbounded, so no bound can be at fault and only the mismatch between the named
  // type and the schema's type is left to refuse. The constructor accepts the query; the error
  // comes from weight(), where the schema is at hand.
  RangeQuery wrong("count", schema::Type::Date, Bound<Bytes>::unbounded(), Bound<Bytes>::unbounded());
  auto refused = wrong.weight(scoring);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(),
            "Schema error: 'Create a range query of the type Date, when the field given was of type U64'");
}

// One field kind of the model test: its value type, how a field of it is
// added (indexed, fast or both), and a table of values in ascending order.
struct FieldKind {
  std::string name;
  schema::Type type;
  std::function<schema::Field(schema::SchemaBuilder&, const std::string&, bool indexed, bool fast)> add_field;
  // Positions run from 0 to num_values - 1. The test draws, stores and compares positions only,
  // and the functions around this field turn them into real values, so the test body needs no
  // knowledge of the value type.
  std::size_t num_values;
  std::function<void(schema::Document&, schema::Field, std::size_t)> add_value;
  std::function<schema::Term(std::size_t)> term;  // the value's term (any field)
};

// Builds a 16-byte address in network order: tail fills the last bytes and fill the ones before
// it. For example, address({0xfe}, 0xff) is fifteen bytes of 0xff followed by 0xfe. The tail may
// hold at most 16 bytes, or the start index would wrap.
schema::Ipv6Addr address(std::initializer_list<std::uint8_t> tail, std::uint8_t fill = 0) {
  schema::Ipv6Addr a;
  a.fill(fill);
  std::size_t i = 16 - tail.size();
  for (std::uint8_t b : tail) a[i++] = b;
  return a;
}

// The tables are static because the returned lambdas read them after this function has returned.
// Each table must be strictly ascending in the order of its field type: the model compares
// positions in place of values, so a swapped or repeated entry would make correct results look
// wrong.
std::vector<FieldKind> field_kinds() {
  using schema::Document;
  using schema::Field;
  using schema::SchemaBuilder;
  using schema::Term;
  // The ends of the type are included with a neighbour at the top. An excluded lower bound at
  // UINT64_MAX must match nothing, and adding one to it would wrap to 0 and match everything.
  static const std::vector<std::uint64_t> u64s = {0, 1, 5, 17, 1000, 1ULL << 20, 1ULL << 32, 1ULL << 40,
                                                  1ULL << 62, UINT64_MAX - 1, UINT64_MAX};
  // Negative values check that the term bytes keep signed order. Compared as plain unsigned bits,
  // -1 would sort after every positive number.
  static const std::vector<std::int64_t> i64s = {INT64_MIN, -(1LL << 40), -1000, -5, -1, 0, 1, 7, 1000, 1LL << 33,
                                                 INT64_MAX - 1, INT64_MAX};
  // NaN is left out because it has no place in an ascending order, and -0.0 because it equals 0.0
  // as a number while its bits differ.
  static const std::vector<double> f64s = {-INFINITY, -1e300, -2.5, -1e-300, 0.0, 1e-300, 0.5, 1.0, 2.5, 1e10, 1e300,
                                           INFINITY};
  // These are whole seconds, so the cut to seconds cannot make two positions equal. The outer
  // values do not fit a signed 32-bit count, yet -5'000'000'000 s is -5e18 ns and still fits a
  // signed 64-bit one.
  static const std::vector<std::int64_t> seconds = {-5'000'000'000, -86'400, -1, 0, 1, 59, 3600, 1'000'000'000,
                                                    1'700'000'000, 4'000'000'000};
  static const std::vector<schema::Ipv6Addr> ips = {
      address({}),                                  // ::
      address({1}),                                 // ::1
      address({0xff, 0xff, 0, 0, 0, 1}),            // ::ffff:0.0.0.1
      address({0xff, 0xff, 10, 0, 0, 1}),           // ::ffff:10.0.0.1
      address({0xff, 0xff, 192, 168, 1, 1}),        // ::ffff:192.168.1.1
      address({0xff, 0xff, 255, 255, 255, 255}),    // ::ffff:255.255.255.255
      address({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}),  // 2001:db8::1
      address({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}),        // fe80::1
      address({0xfe}, 0xff),                        // ffff:...:fffe
      address({}, 0xff),                            // ffff:...:ffff
  };
  // "apple" is a prefix of "apples" and must sort before it, so a bound on either one tells apart
  // words that differ only in length.
  static const std::vector<std::string> words = {"apple", "apples", "banana", "cherry", "date", "fig", "grape", "kiwi"};
  // Turns a pointer to one of the SchemaBuilder add functions into an add_field function, so that
  // the four numeric kinds share one body. The pointer is captured by value because the parameter
  // is gone when the inner lambda runs.
  auto numeric = [](Field (SchemaBuilder::*add)(std::string_view, schema::NumericOptions)) {
    return [add](SchemaBuilder& b, const std::string& name, bool indexed, bool fast) {
      return (b.*add)(name, indexer::testing::numeric_options(indexed, false, fast, false));
    };
  };
  return {
      {"u64", schema::Type::U64, numeric(&SchemaBuilder::add_u64_field), u64s.size(),
       [](Document& d, Field f, std::size_t i) { d.add_u64(f, u64s[i]); },
       [](std::size_t i) { return Term::from_field_u64(Field(0), u64s[i]); }},
      {"i64", schema::Type::I64, numeric(&SchemaBuilder::add_i64_field), i64s.size(),
       [](Document& d, Field f, std::size_t i) { d.add_i64(f, i64s[i]); },
       [](std::size_t i) { return Term::from_field_i64(Field(0), i64s[i]); }},
      {"f64", schema::Type::F64, numeric(&SchemaBuilder::add_f64_field), f64s.size(),
       [](Document& d, Field f, std::size_t i) { d.add_f64(f, f64s[i]); },
       [](std::size_t i) { return Term::from_field_f64(Field(0), f64s[i]); }},
      {"bool", schema::Type::Bool, numeric(&SchemaBuilder::add_bool_field), 2,
       [](Document& d, Field f, std::size_t i) { d.add_bool(f, i == 1); },
       [](std::size_t i) { return Term::from_field_bool(Field(0), i == 1); }},
      {"date", schema::Type::Date,
       [](SchemaBuilder& b, const std::string& name, bool indexed, bool fast) {
         schema::DateOptions o;
         o.indexed = indexed;
         o.fast = fast;
         return b.add_date_field(name, o);
       },
       seconds.size(), [](Document& d, Field f, std::size_t i) { d.add_date(f, *DateTime::from_timestamp_secs(seconds[i])); },
       [](std::size_t i) { return Term::from_field_date(Field(0), *DateTime::from_timestamp_secs(seconds[i])); }},
      {"ip", schema::Type::IpAddr,
       [](SchemaBuilder& b, const std::string& name, bool indexed, bool fast) {
         schema::IpAddrOptions o;
         o.indexed = indexed;
         o.fast = fast;
         return b.add_ip_addr_field(name, o);
       },
       ips.size(), [](Document& d, Field f, std::size_t i) { d.add_ip_addr(f, ips[i]); },
       [](std::size_t i) { return Term::from_field_ip_addr(Field(0), ips[i]); }},
      // Text has no fast-field range path: indexed only.
      {"str", schema::Type::Str,
       [](SchemaBuilder& b, const std::string& name, bool, bool) {
         // Both flags are ignored: the field is indexed text whichever variant asks for it.
         return b.add_text_field(name, indexer::testing::text_options(schema::IndexRecordOption::Basic, false));
       },
       words.size(), [](Document& d, Field f, std::size_t i) { d.add_text(f, words[i]); },
       [](std::size_t i) { return Term::from_field_text(Field(0), words[i]); }},
  };
}

// Every field kind, as a field that is only indexed, only fast, or both:
// random documents of zero, one or two values against random bounds, compared
// with a model over the values' positions in their ascending table.
TEST(RangeQuery, EveryFieldKindIndexedOrFastMatchesTheModel) {
  struct Variant {
    const char* suffix;
    bool indexed, fast;
  };
  const Variant variants[] = {{"_indexed", true, false}, {"_fast", false, true}, {"_both", true, true}};
  const std::vector<FieldKind> kinds = field_kinds();
  schema::SchemaBuilder builder;
  std::vector<std::vector<std::pair<std::string, schema::Field>>> fields(kinds.size());
  for (std::size_t k = 0; k < kinds.size(); ++k) {
    for (const Variant& v : variants) {
      // Only the fast-only variant is dropped for text. The "_both" variant stays and is a second
      // plain indexed field, so text has two fields and every other kind has three.
      if (kinds[k].type == schema::Type::Str && !v.indexed) continue;
      const std::string name = kinds[k].name + v.suffix;
      fields[k].emplace_back(name, kinds[k].add_field(builder, name, v.indexed, v.fast));
    }
  }
  const schema::Schema schema = std::move(builder).build();
  TestIndex index(schema);
  std::mt19937 rng(11);
  std::vector<std::vector<std::vector<std::size_t>>> values(kinds.size());  // [kind][doc] -> value positions
  std::vector<schema::Document> docs;
  constexpr DocId kDocs = 700;  // windows of 128, 256 and 512 docs, so values straddle windows
  for (DocId d = 0; d < kDocs; ++d) {
    schema::Document doc;
    for (std::size_t k = 0; k < kinds.size(); ++k) {
      std::vector<std::size_t> held;
      const int count = std::uniform_int_distribution<int>(0, 5)(rng);  // mostly one value
      // Of the six equally likely draws, 0 gives no value, 1 to 4 give one and 5 gives two. The
      // two positions are drawn independently and may be equal, in which case the document must
      // still be returned just once.
      for (int c = 0; c < (count == 0 ? 0 : count == 5 ? 2 : 1); ++c) {
        held.push_back(std::uniform_int_distribution<std::size_t>(0, kinds[k].num_values - 1)(rng));
      }
      // Every variant of a kind receives the same values, which lets one expected list serve all
      // its fields.
      for (const auto& [name, field] : fields[k]) {
        for (std::size_t i : held) kinds[k].add_value(doc, field, i);
      }
      values[k].push_back(std::move(held));
    }
    docs.push_back(std::move(doc));
  }
  auto written = index.write(docs);
  auto reader = open_reader(written.segment);
  const auto scoring = EnableScoring::disabled_from_schema(schema);

  for (std::size_t k = 0; k < kinds.size(); ++k) {
    const FieldKind& kind = kinds[k];
    for (int round = 0; round < 60; ++round) {
      // A bound: unbounded, or a table value included or excluded.
      auto pick = [&](Bound<Bytes>& bound, std::optional<std::size_t>& at, bool& inclusive) {
        // Shape 0 is unbounded, 1 and 3 are included, 2 and 4 are excluded. An unbounded end
        // returns with the position left empty, and inside() takes that as no limit.
        const int shape = std::uniform_int_distribution<int>(0, 4)(rng);
        if (shape == 0) {
          bound = Bound<Bytes>::unbounded();
          return;
        }
        at = std::uniform_int_distribution<std::size_t>(0, kind.num_values - 1)(rng);
        inclusive = shape % 2 == 1;
        const schema::Term term = kind.term(*at);
        Bytes bytes(term.value_bytes().begin(), term.value_bytes().end());
        bound = inclusive ? Bound<Bytes>::included(std::move(bytes)) : Bound<Bytes>::excluded(std::move(bytes));
      };
      Bound<Bytes> lower = Bound<Bytes>::unbounded(), upper = Bound<Bytes>::unbounded();
      std::optional<std::size_t> lo, hi;
      bool lo_inclusive = false, hi_inclusive = false;
      // The two ends are drawn independently, so lower may lie above upper and the range is then
      // empty. With equal positions, one value matches if both ends are included and none if
      // either is excluded.
      pick(lower, lo, lo_inclusive);
      pick(upper, hi, hi_inclusive);
      auto inside = [&](std::size_t i) {
        // Position 3 as an included lower bound rejects 0 to 2; as an excluded one it rejects 3 as
        // well. The upper check mirrors this.
        if (lo && (lo_inclusive ? i < *lo : i <= *lo)) return false;
        if (hi && (hi_inclusive ? i > *hi : i >= *hi)) return false;
        return true;
      };
      std::vector<DocId> want;
      for (DocId d = 0; d < kDocs; ++d) {
        const auto& held = values[k][d];
        // One value inside is enough, but it has to be a value itself: a document holding
        // positions 1 and 9 does not match the range 3 to 5, although its values lie on both sides
        // of it.
        if (std::any_of(held.begin(), held.end(), inside)) want.push_back(d);
      }
      for (const auto& [name, field] : fields[k]) {
        const RangeQuery query(name, kind.type, lower, upper);
        auto weight = query.weight(scoring);
        ASSERT_TRUE(weight.has_value()) << name << ": " << weight.error().display();
        EXPECT_EQ(docs_of(**weight, reader), want) << query.debug();
      }
    }
  }
}

TEST(RangeQuery, IpBoundsOfAnotherLengthAreRefused) {
  schema::SchemaBuilder builder;
  schema::IpAddrOptions o;
  o.fast = true;
  builder.add_ip_addr_field("ip", o);
  const schema::Schema schema = std::move(builder).build();
  // The bound has four bytes, the length of an IPv4 address, while an address here has sixteen.
  // The field is fast only, and weight() must refuse the bound before any scorer exists.
  const RangeQuery query("ip", schema::Type::IpAddr, Bound<Bytes>::included(Bytes(4, 1)), Bound<Bytes>::unbounded());
  auto weight = query.weight(EnableScoring::disabled_from_schema(schema));
  ASSERT_FALSE(weight.has_value());
  EXPECT_EQ(weight.error().kind(), SorbixErrorKind::InvalidArgument);
}

}  // namespace
}  // namespace sorbix::query
