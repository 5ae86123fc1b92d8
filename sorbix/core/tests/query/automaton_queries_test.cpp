// Fuzzy and term-set queries over a random segment, against a plain model:
// the documents holding a word within the edit distance (or with a prefix
// within it), the documents holding any word of the set.

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "../edit_distance.h"
#include "one_segment.h"
#include "query/fuzzy_term_query.h"
#include "query/term_set_query.h"
#include "schema/json_path.h"

namespace sorbix::query {
namespace {

// Pairs the indexed segment with a plain copy of its words, from which the tests work out the
// expected hits without touching the index.
struct Corpus : testing::OneSegment {
  // The zeros are placeholders; the constructor replaces them with the ids that the schema builder
  // hands out.
  schema::Field words{0}, tags{0}, stored{0}, count{0};
  // Indexed by document id. This holds because documents are written in the order in which their
  // words are pushed here.
  std::vector<std::vector<std::string>> words_of;  // per document
  std::set<std::string> vocabulary;

  Corpus() {
    schema::SchemaBuilder b;
    schema::TextOptions ws;
    ws.indexing = schema::TextFieldIndexing{schema::IndexRecordOption::Basic, true, "whitespace"};
    words = b.add_text_field("words", ws);
    tags = b.add_text_field("tags", ws);
    schema::TextOptions s;
    // Stored but without indexing options, so a query on this field has to be refused.
    s.stored = true;
    stored = b.add_text_field("stored", s);
    count = b.add_u64_field("count", indexer::testing::numeric_options(true, false, false, false));
    schema = std::move(b).build();
    // The fixed seed gives every test the same 400 documents.
    std::mt19937_64 rng(77);
    std::vector<schema::Document> docs;
    for (int d = 0; d < 400; ++d) {
      std::vector<std::string> ws_of;
      std::string text;
      for (std::size_t k = 0, n = 1 + rng() % 3; k < n; ++k) {
        ws_of.push_back(random_word(rng));
        text += ws_of.back() + " ";
        vocabulary.insert(ws_of.back());
      }
      schema::Document doc;
      doc.add_text(words, text);
      // Documents 0, 3, 6 and so on also carry their first word as a tag. This must precede the
      // move of ws_of below.
      if (d % 3 == 0) doc.add_text(tags, ws_of.front());
      docs.push_back(std::move(doc));
      words_of.push_back(std::move(ws_of));
    }
    write(docs);
  }

  // Builds words of 1 to 5 characters. The small alphabet makes near matches frequent, and its
  // two- and three-byte UTF-8 characters tell edits counted in characters from edits counted in
  // bytes: swapping a three-byte character for "a" has to cost 1.
  static std::string random_word(std::mt19937_64& rng) {
    static const std::vector<std::string_view> alphabet = {"a", "b", "c", "d", "\xc3\xa9", "\xe2\x82\xac"};
    std::string w;
    for (std::size_t i = 0, n = 1 + rng() % 5; i < n; ++i) w += alphabet[rng() % alphabet.size()];
    return w;
  }

  // Hides the base class's run, so the call inside has to be qualified.
  std::vector<DocId> run(const Query& query, Score boost = 1.0f) const { return OneSegment::run(query, boost, boost); }
};

TEST(FuzzyTermQuery, MatchesTheNaiveDistanceOverRandomWords) {
  const Corpus c;
  std::mt19937_64 rng(3);
  for (int round = 0; round < 60; ++round) {
    const std::string text = Corpus::random_word(rng);
    const auto q = sorbix::testing::chars_of(text);
    // Gives 0, 1 or 2, the distances that the query accepts; 3 is refused in the Errors test.
    const auto distance = static_cast<std::uint8_t>(rng() % 3);
    const bool transpositions = rng() % 2;
    const bool prefix = rng() % 2;
    const schema::Term term = schema::Term::from_field_text(c.words, text);
    const FuzzyTermQuery query = prefix ? FuzzyTermQuery::new_prefix(term, distance, transpositions)
                                        : FuzzyTermQuery(term, distance, transpositions);
    // Filled in ascending document order, so the comparison below checks the order of the hits as
    // well as their set.
    std::vector<DocId> want;
    for (DocId d = 0; d < c.words_of.size(); ++d) {
      const bool hit = std::any_of(c.words_of[d].begin(), c.words_of[d].end(), [&](const std::string& w) {
        const auto cs = sorbix::testing::chars_of(w);
        // In prefix mode a word matches if some beginning of it lies within the distance, so
        // "abcd" matches "ab" at distance 0. Otherwise the whole word is measured.
        return prefix ? sorbix::testing::some_prefix_within(q, cs, distance, transpositions)
                      : sorbix::testing::naive_distance(q, cs, transpositions) <= distance;
      });
      if (hit) want.push_back(d);
    }
    EXPECT_EQ(c.run(query, 2.5f), want) << query.debug();
  }
}

TEST(FuzzyTermQuery, Errors) {
  const Corpus c;
  // The constructor accepts any input; the checks run when the weight is built, so errors are
  // collected from there.
  const auto error_of = [&](const FuzzyTermQuery& q) {
    auto weight = q.weight(EnableScoring::disabled_from_schema(c.schema));
    return weight ? std::string("ok") : weight.error().display();
  };
  EXPECT_EQ(error_of(FuzzyTermQuery(schema::Term::from_field_text(c.words, "a"), 3, true)),
            "An invalid argument was passed: 'Levenshtein distance of 3 is not allowed. Choose a value less than 3'");
  EXPECT_EQ(error_of(FuzzyTermQuery(schema::Term::from_field_u64(c.count, 5), 1, true)),
            "An invalid argument was passed: 'The fuzzy term query requires a string term.'");
  // The byte 0xff never occurs in valid UTF-8, so this text term gets the same error as a numeric
  // one.
  EXPECT_EQ(error_of(FuzzyTermQuery(schema::Term::from_field_text(c.words, "a\xff"), 1, true)),
            "An invalid argument was passed: 'The fuzzy term query requires a string term.'");
  EXPECT_EQ(error_of(FuzzyTermQuery(schema::Term::from_field_text(c.words, std::string(1025, 'a')), 1, true)),
            "An invalid argument was passed: 'The fuzzy term query text has 1025 characters. Choose a text of at "
            "most 1024 characters'");
  // The limit is inclusive: 1024 characters pass and 1025 fail.
  EXPECT_EQ(error_of(FuzzyTermQuery(schema::Term::from_field_text(c.words, std::string(1024, 'a')), 1, true)), "ok");
  EXPECT_EQ(FuzzyTermQuery(schema::Term::from_field_text(c.words, "ab"), 1, true).debug(),
            "FuzzyTermQuery { term: Term(field=0, type=Str, \"ab\"), distance: 1, transposition_cost_one: true, "
            "prefix: false }");
}

TEST(FuzzyTermQuery, ExplainsMatchesOnly) {
  const Corpus c;
  // Distance 0 accepts only the exact word, and taking it from document 0 guarantees that document
  // 0 matches.
  const FuzzyTermQuery query(schema::Term::from_field_text(c.words, c.words_of[0][0]), 0, true);
  auto weight = query.weight(EnableScoring::disabled_from_schema(c.schema));
  ASSERT_TRUE(weight.has_value());
  auto hit = (*weight)->explain(*c.reader, 0);
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(hit->value(), 1.0f);
  DocId miss = 0;
  // Finds the first document without the word. The bound comes first in the condition so that
  // words_of is not read past its end.
  while (miss < c.words_of.size() &&
         std::find(c.words_of[miss].begin(), c.words_of[miss].end(), c.words_of[0][0]) != c.words_of[miss].end()) {
    ++miss;
  }
  ASSERT_LT(miss, c.words_of.size());
  auto none = (*weight)->explain(*c.reader, miss);
  ASSERT_FALSE(none.has_value());
  // Explaining a document that does not match is an error, not an explanation with value zero.
  EXPECT_EQ(none.error().display(), "An invalid argument was passed: 'Document does not exist'");
}

TEST(TermSetQuery, MatchesAnyTermOfTheSet) {
  const Corpus c;
  std::mt19937_64 rng(9);
  const std::vector<std::string> vocab(c.vocabulary.begin(), c.vocabulary.end());
  for (int round = 0; round < 40; ++round) {
    std::vector<schema::Term> terms;
    std::set<std::string> set;
    // Draws 0 to 5 words, so some rounds query an empty set, which must match nothing.
    for (std::size_t k = 0, n = rng() % 6; k < n; ++k) {
      // Words of the corpus (some twice) and words it lacks.
      const std::string w = rng() % 4 ? vocab[rng() % vocab.size()] : Corpus::random_word(rng) + "zz";
      // The set drops duplicates while the term list keeps them, which makes it the reference for
      // both the hits and the term count.
      set.insert(w);
      terms.push_back(schema::Term::from_field_text(c.words, w));
      if (rng() % 3 == 0) terms.push_back(schema::Term::from_field_text(c.words, w));
    }
    const TermSetQuery query(terms);
    std::vector<DocId> want;
    for (DocId d = 0; d < c.words_of.size(); ++d) {
      if (std::any_of(c.words_of[d].begin(), c.words_of[d].end(), [&](const auto& w) { return set.contains(w); })) {
        want.push_back(d);
      }
    }
    EXPECT_EQ(c.run(query), want) << query.debug();
    // With no terms there may be no entry for the field, so the lookup is skipped. Otherwise
    // repeated terms must have been merged: "a", "a", "b" count as 2.
    if (!set.empty()) {
      EXPECT_EQ(query.terms_map().at(c.words).size(), set.size());
    }
  }
}

TEST(TermSetQuery, SeveralFieldsAndErrors) {
  const Corpus c;
  const std::string& w = c.words_of[0][0];
  // One query over two fields. "zzz" cannot occur in words because the alphabet has no z, so the
  // hits come from tags alone.
  const TermSetQuery both({schema::Term::from_field_text(c.tags, w), schema::Term::from_field_text(c.words, "zzz")});
  std::vector<DocId> want;
  // Steps by 3 because only those documents have a tag, and compares the first word because that
  // is the one tagged.
  for (DocId d = 0; d < c.words_of.size(); d += 3) {
    if (c.words_of[d].front() == w) want.push_back(d);
  }
  EXPECT_EQ(c.run(both), want);
  EXPECT_TRUE(c.run(TermSetQuery({})).empty());

  const TermSetQuery not_indexed({schema::Term::from_field_text(c.stored, "x")});
  auto weight = not_indexed.weight(EnableScoring::disabled_from_schema(c.schema));
  ASSERT_FALSE(weight.has_value());
  EXPECT_EQ(weight.error().display(), "Schema error: 'Field \"stored\" is not indexed.'");

  std::vector<std::pair<std::string, bool>> seen;
  TermSetQuery({schema::Term::from_field_text(c.words, "b"), schema::Term::from_field_text(c.words, "a")})
      .query_terms([&](const schema::Term& t, bool positions) { seen.emplace_back(std::string(*t.as_str()), positions); });
  // The terms were given as "b", "a" but are visited in sorted order, and none of them asks for
  // positions.
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, bool>>{{"a", false}, {"b", false}}));
}

}  // namespace
}  // namespace sorbix::query

namespace sorbix::query {
namespace {

// A fuzzy term inside a JSON field: the automaton runs over the path and the
// text, and the walk stays inside the path's terms.
TEST(FuzzyTermQuery, JsonPathTerms) {
  testing::OneSegment seg;
  schema::SchemaBuilder b;
  schema::JsonObjectOptions jo;
  jo.indexing = schema::TextFieldIndexing{schema::IndexRecordOption::Basic, true, "default"};
  const schema::Field attrs = b.add_json_field("attrs", jo);
  seg.schema = std::move(b).build();
  std::vector<schema::Document> docs;
  // "red" is a color in document 0 and a shape in document 1, which shows whether a search stays
  // within its path.
  for (const auto& [color, shape] : std::vector<std::pair<std::string, std::string>>{
           {"red", "round"}, {"rad", "red"}, {"blue", "square"}}) {
    schema::Document doc;
    doc.add_field_value(attrs, schema::OwnedValue::object({{"color", schema::OwnedValue::str(color)},
                                                           {"shape", schema::OwnedValue::str(shape)}}));
    docs.push_back(std::move(doc));
  }
  seg.write(docs);
  // The order matters: the path goes into the term first, then the closing of the path with the
  // string type, and the text last.
  auto json_term = [&](std::string_view path, std::string_view text) {
    schema::Term t = schema::Term::with_capacity(0);
    auto writer = schema::JsonTermWriter::from_field_and_json_path(attrs, path, false, t);
    writer.close_path_and_set_type(schema::Type::Str);
    t.append_text(text);
    return t;
  };
  EXPECT_EQ(seg.run(FuzzyTermQuery(json_term("color", "red"), 0, true)), (std::vector<DocId>{0}));
  // "rad" is one substitution away from "red", so document 1 joins at distance 1.
  EXPECT_EQ(seg.run(FuzzyTermQuery(json_term("color", "red"), 1, true)), (std::vector<DocId>{0, 1}));
  // "red" under "shape" is not reached from the path "color".
  EXPECT_EQ(seg.run(FuzzyTermQuery(json_term("shape", "red"), 0, true)), (std::vector<DocId>{1}));
  // "squ" begins "square", so prefix mode finds document 2 without spending any edits.
  EXPECT_EQ(seg.run(FuzzyTermQuery::new_prefix(json_term("shape", "squ"), 0, true)), (std::vector<DocId>{2}));

  // This term stops after its path and type, with no value appended. The U64 type alone is enough
  // for the weight to be refused.
  schema::Term number = schema::Term::with_capacity(0);
  auto writer = schema::JsonTermWriter::from_field_and_json_path(attrs, "n", false, number);
  writer.close_path_and_set_type(schema::Type::U64);
  auto weight = FuzzyTermQuery(number, 1, true).weight(EnableScoring::disabled_from_schema(seg.schema));
  ASSERT_FALSE(weight.has_value());
  EXPECT_EQ(weight.error().display(),
            "An invalid argument was passed: 'The fuzzy term query requires a string path type for a json term. "
            "Found U64'");
}

}  // namespace
}  // namespace sorbix::query
