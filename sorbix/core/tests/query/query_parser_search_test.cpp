// Parsed queries run over a real segment: the shapes the conversion builds
// and the documents they match.

#include <gtest/gtest.h>

#include "one_segment.h"
#include "query/basic_queries.h"
#include "sorbix/query/boolean_query.h"
#include "sorbix/query/query_parser.h"
#include "sorbix/query/term_query.h"

namespace sorbix::query {
namespace {

// Five small documents in one segment, built anew by each test that declares an Index. Expected
// DocIds in the tests are positions in the titles array, so reordering or inserting titles changes
// the tables below.
struct Index : testing::OneSegment {
  schema::Field title{0}, id{0}, count{0}, when{0}, plain{0};

  Index() {
    schema::SchemaBuilder b;
    title = b.add_text_field("title", indexer::testing::text_options(schema::IndexRecordOption::WithFreqsAndPositions, false));
    schema::TextOptions raw;
    // The raw tokenizer keeps "id-4" as one term, which lets id:id-4 match a whole value despite
    // the dash.
    raw.indexing = schema::TextFieldIndexing{schema::IndexRecordOption::Basic, true, "raw"};
    id = b.add_text_field("id", raw);
    count = b.add_u64_field("count", indexer::testing::numeric_options(true, false, true, false));
    schema::DateOptions d;
    d.indexed = true;
    d.fast = true;
    when = b.add_date_field("when", d);
    // No document fills this field. It is there for the error cases, which need a text field
    // indexed without positions.
    plain = b.add_text_field("plain", indexer::testing::text_options(schema::IndexRecordOption::WithFreqs, false));
    schema = std::move(b).build();
    const char* titles[] = {"the big cat", "a big dog", "cat and dog", "the well-known cat", "small bird"};
    std::vector<schema::Document> docs;
    for (std::uint64_t i = 0; i < 5; ++i) {
      schema::Document doc;
      doc.add_text(title, titles[i]);
      doc.add_text(id, "id-" + std::to_string(i));
      // Values follow from the DocId: document 2 has count 3 and a date two days after document 0.
      // The first timestamp is 2023-11-14T22:13:20Z, so the date range in the table, from the 15th
      // to the 16th with both ends included, finds documents 1 and 2.
      doc.add_u64(count, i + 1);
      doc.add_date(when, *DateTime::from_timestamp_secs(1700000000 + static_cast<std::int64_t>(i) * 86400));
      docs.push_back(std::move(doc));
    }
    write(docs);
  }

  QueryParser parser() const { return QueryParser(schema, {title, id}, tokenizer::TokenizerManager::make_default()); }

  std::vector<DocId> run(const QueryParser& parser, std::string_view text) const {
    auto query = parser.parse_query(text);
    EXPECT_TRUE(query.has_value()) << text << ": " << query.error().display();
    // EXPECT_TRUE does not stop the function, so this return keeps a failed parse from being
    // dereferenced below.
    if (!query) return {};
    // The qualified name is needed because this struct's own run hides the one in the base.
    return OneSegment::run(**query);
  }
};

TEST(QueryParserSearch, ParsedQueriesMatchTheirDocuments) {
  const Index ix;
  const QueryParser parser = ix.parser();
  struct Case {
    std::string_view text;
    std::vector<DocId> docs;
  };
  // Each row can be worked out from the titles. "cat dog" is a union of {0, 2, 3} and {1, 2},
  // while "+cat +dog" leaves 2. With "the cat"~1, document 0 has one word in between and matches;
  // document 3 has two, "well" and "known", and does not. Empty text and bare punctuation are
  // accepted and match nothing.
  for (const Case& c : std::initializer_list<Case>{
           {"cat", {0, 2, 3}},
           {"cat dog", {0, 1, 2, 3}},
           {"+cat +dog", {2}},
           {"cat AND dog", {2}},
           {"cat -dog", {0, 3}},
           {"\"big cat\"", {0}},
           {"\"the cat\"~1", {0}},
           {"title:'big ca'*", {0}},
           {"title:'the big c'*", {0}},
           {"title:'cat and d'*", {2}},
           {"title:'big d'*", {1}},
           {"title:'big x'*", {}},
           {"well-known", {3}},
           {"id:id-4", {4}},
           {"id-2", {2}},
           {"count:[2 TO 4}", {1, 2}},
           {"count:>=4", {3, 4}},
           {"when:[2023-11-15T22:13:20Z TO 2023-11-16T22:13:20Z]", {1, 2}},
           {"count:IN [1 5 5]", {0, 4}},
           {"title:IN [bird dog]", {1, 2, 4}},
           {"*", {0, 1, 2, 3, 4}},
           {"* -cat", {1, 4}},
           {"(cat OR bird)^2 -big", {2, 3, 4}},
           {"", {}},
           {"!!!", {}},
       }) {
    EXPECT_EQ(ix.run(parser, c.text), c.docs) << c.text;
  }
}

TEST(QueryParserSearch, FuzzyFieldsAndShapes) {
  const Index ix;
  QueryParser parser = ix.parser();
  // The second value is the edit distance: "czt" is one substitution away from "cat". The third
  // makes a swap of neighbours count as one edit, so "cta" matches here and stops matching once it
  // is false.
  parser.set_field_fuzzy(ix.title, Fuzzy{false, 1, true});
  EXPECT_EQ(ix.run(parser, "title:cat"), (std::vector<DocId>{0, 2, 3}));
  EXPECT_EQ(ix.run(parser, "title:czt"), (std::vector<DocId>{0, 2, 3}));
  EXPECT_EQ(ix.run(parser, "title:cta"), (std::vector<DocId>{0, 2, 3}));
  parser.set_field_fuzzy(ix.title, Fuzzy{false, 1, false});
  EXPECT_TRUE(ix.run(parser, "title:cta").empty());
  // With the first value true and distance 0, the word matches as a prefix: "bi" finds "big" in
  // documents 0 and 1 and "bird" in 4.
  parser.set_field_fuzzy(ix.title, Fuzzy{true, 0, true});
  EXPECT_EQ(ix.run(parser, "title:bi"), (std::vector<DocId>{0, 1, 4}));

  // A fresh parser carries no fuzzy settings, so its words become plain TermQuery objects, as the
  // casts below require.
  const QueryParser plain = ix.parser();
  auto empty = plain.parse_query("  ");
  ASSERT_TRUE(empty.has_value());
  EXPECT_NE(dynamic_cast<const EmptyQuery*>(empty->get()), nullptr);
  // One word over two default fields: a union of term queries.
  auto word = plain.parse_query("Cat");
  ASSERT_TRUE(word.has_value());
  const auto* union_of = dynamic_cast<const BooleanQuery*>(word->get());
  ASSERT_NE(union_of, nullptr);
  ASSERT_EQ(union_of->clauses().size(), 2U);
  for (const auto& [occur, sub] : union_of->clauses()) {
    EXPECT_EQ(occur, Occur::Should);
    const auto* term = dynamic_cast<const TermQuery*>(sub.get());
    ASSERT_NE(term, nullptr);
    EXPECT_EQ(term->record_option(), schema::IndexRecordOption::WithFreqs);
  }
  auto boosted = plain.parse_query("title:cat^2");
  ASSERT_TRUE(boosted.has_value());
  const auto* boost = dynamic_cast<const BoostQuery*>(boosted->get());
  ASSERT_NE(boost, nullptr);
  EXPECT_EQ(boost->boost(), 2.0f);
  // A boost of 1 adds no wrapper, so the term query itself is on top.
  auto unboosted = plain.parse_query("title:cat^1");
  ASSERT_TRUE(unboosted.has_value());
  EXPECT_NE(dynamic_cast<const TermQuery*>(unboosted->get()), nullptr);
}

TEST(QueryParserSearch, ErrorsAndInterimLimits) {
  const Index ix;
  const QueryParser parser = ix.parser();
  auto error_of = [&](std::string_view text) {
    auto q = parser.parse_query(text);
    // An accepted text yields "ok", so a missing error shows up as a plain mismatch in the
    // comparison.
    return q ? std::string("ok") : q.error().display();
  };
  EXPECT_EQ(error_of("-cat"), "Invalid query: Only excluding terms given");
  EXPECT_EQ(error_of("plain:\"a b\""), "The field 'plain' does not have positions indexed");
  EXPECT_EQ(error_of("cat AND"), "Syntax Error: cat AND");
  EXPECT_EQ(error_of("title:'ca'*"),
            "The phrase '\"ca\"' does not produce at least two terms using the tokenizer '\"default\"'");
  EXPECT_EQ(error_of("plain:'a b'*"), "The field 'plain' does not have positions indexed");
}

}  // namespace
}  // namespace sorbix::query
