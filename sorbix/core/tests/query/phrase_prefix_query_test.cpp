// Phrase prefix matching against a brute-force checker over random documents
// of a small vocabulary whose words share prefixes: one, two and three phrase
// words (repeated ones included), gaps before the prefix, counts and scores;
// then the expansion limit, the lone prefix as a term range, and the prefix
// end of byte values.

#include <gtest/gtest.h>

#include <random>

#include "one_segment.h"
#include "query/phrase_prefix_query.h"

namespace sorbix::query {
namespace {

// The words are in byte order, and the prefixes overlap: "c" covers five of them, "ca" covers
// three and "cat" just one. Documents and cases refer to words by index.
constexpr const char* kWords[] = {"a", "b", "c", "ca", "cab", "cat", "cb", "x"};
// Has to equal the length of kWords, because it bounds the random index into that array.
constexpr int kNumWords = 8;

using Terms = std::vector<std::pair<std::uint32_t, schema::Term>>;

// One segment of a "body" text field with positions, one document per text.
struct BodySegment : testing::OneSegment {
  schema::Field body{0};

  explicit BodySegment(const std::vector<std::string>& texts) {
    schema::SchemaBuilder b;
    // Positions must be indexed, as phrase matching compares where the words stand.
    body = b.add_text_field("body", indexer::testing::text_options(schema::IndexRecordOption::WithFreqsAndPositions, false));
    schema = std::move(b).build();
    std::vector<schema::Document> docs;
    for (const std::string& text : texts) {
      schema::Document doc;
      doc.add_text(body, text);
      docs.push_back(std::move(doc));
    }
    // Comes last because write creates the index from the schema member, which must be set by
    // then.
    write(docs);
  }

  schema::Term term(std::string_view text) const { return schema::Term::from_field_text(body, text); }
};

// Random documents over kWords, kept as word indexes for the checker.
struct Random {
  std::vector<std::vector<int>> docs;
  std::vector<std::string> texts;

  explicit Random(std::uint32_t seed, int num_docs = 400) {
    std::mt19937 rng(seed);
    for (int d = 0; d < num_docs; ++d) {
      // Between 1 and 20 words, so no document is empty. docs and texts stay parallel: entry d of
      // each describes document d.
      std::vector<int> words(1 + rng() % 20);
      std::string text;
      for (int& w : words) {
        w = static_cast<int>(rng() % kNumWords);
        text += std::string(kWords[w]) + " ";
      }
      docs.push_back(words);
      texts.push_back(text);
    }
  }
};

// The order of the bases matters. Random is constructed first, so texts is already filled when it
// is passed to BodySegment; swapping them would read a vector that does not exist yet.
struct Fixture : Random, BodySegment {
  explicit Fixture(std::uint32_t seed) : Random(seed), BodySegment(texts) {}
};

// Start positions where every phrase word stands at its offset and a word
// starting with `prefix` stands at prefix_offset.
std::uint32_t brute_count(const std::vector<int>& doc, const std::vector<std::pair<std::uint32_t, int>>& phrase,
                          std::uint32_t prefix_offset, std::string_view prefix) {
  std::uint32_t count = 0;
  // The bound also covers the phrase words, provided their offsets are not above prefix_offset. In
  // "a ca a cat", the phrase "a" with prefix "ca" at offset 1 matches at starts 0 and 2, so the
  // count is 2.
  for (std::size_t s = 0; s + prefix_offset < doc.size(); ++s) {
    bool all = std::string_view(kWords[doc[s + prefix_offset]]).starts_with(prefix);
    for (const auto& [offset, w] : phrase) all = all && doc[s + offset] == w;
    count += all ? 1 : 0;
  }
  return count;
}

// Occurrences of the phrase words alone (the inner phrase count).
std::uint32_t brute_phrase_count(const std::vector<int>& doc, const std::vector<std::pair<std::uint32_t, int>>& phrase) {
  std::uint32_t last = 0;
  for (const auto& [offset, w] : phrase) last = std::max(last, offset);
  std::uint32_t count = 0;
  // Bounded by the largest phrase offset, so a phrase at the very end of a document counts
  // although no word follows it. This is how it can exceed brute_count.
  for (std::size_t s = 0; s + last < doc.size(); ++s) {
    bool all = true;
    for (const auto& [offset, w] : phrase) all = all && doc[s + offset] == w;
    count += all ? 1 : 0;
  }
  return count;
}

TEST(PhrasePrefix, MatchesTheBruteForceChecker) {
  const Fixture f(2215);
  struct Case {
    std::vector<std::pair<std::uint32_t, int>> phrase;
    std::uint32_t prefix_offset;
    std::string_view prefix;
  };
  // Covers a prefix no word has ("z"), repeated phrase words, a gap before the prefix (offset 2
  // after a single word) and a gap inside the phrase (offsets 0 and 2, any word between them).
  const Case cases[] = {
      {{{0, 0}}, 1, "c"},         {{{0, 1}}, 1, "ca"},          {{{0, 0}}, 1, "cat"},
      {{{0, 0}}, 1, "z"},         {{{0, 0}, {1, 1}}, 2, "c"},   {{{0, 0}, {1, 0}}, 2, "ca"},
      {{{0, 7}, {1, 3}, {2, 0}}, 3, "c"}, {{{0, 1}, {1, 1}, {2, 1}}, 3, "b"}, {{{0, 0}}, 2, "c"},
      {{{0, 0}, {1, 1}}, 3, "ca"}, {{{0, 2}, {2, 0}}, 3, "c"},
  };
  const auto weight = Bm25Weight::for_one_term(40, 400, 10.0f);
  for (const Case& c : cases) {
    for (bool scored : {false, true}) {
      Terms terms;
      for (const auto& [offset, w] : c.phrase) terms.emplace_back(offset, f.term(kWords[w]));
      // 50 expansions exceed the eight words of the vocabulary, so the limit cannot cut matches
      // here.
      PhrasePrefixWeight w(terms, {c.prefix_offset, f.term(c.prefix)}, 50,
                           scored ? std::optional<Bm25Weight>(weight) : std::nullopt);
      auto scorer = w.prefix_scorer(*f.reader, 1.0f);
      ASSERT_TRUE(scorer.has_value());
      std::vector<std::pair<DocId, std::uint32_t>> got, want;
      // The call can succeed and still hold no scorer. That counts as no matches, so got stays
      // empty and must equal an empty want.
      if (*scorer) {
        PhrasePrefixScorer& s = **scorer;
        for (DocId d = s.doc(); d != TERMINATED; d = s.advance()) {
          got.emplace_back(d, s.phrase_count());
          // With one phrase word, or without a weight, the score is a flat 1. Otherwise BM25 takes
          // the count of the phrase words alone, whether or not the prefix follows each
          // occurrence.
          const float expected =
              c.phrase.size() == 1 || !scored ? 1.0f
                                              : weight.score(s.fieldnorm_id(), brute_phrase_count(f.docs[d], c.phrase));
          ASSERT_EQ(s.score(), expected) << d;
        }
      }
      for (DocId d = 0; d < f.docs.size(); ++d) {
        if (const auto n = brute_count(f.docs[d], c.phrase, c.prefix_offset, c.prefix); n > 0) want.emplace_back(d, n);
      }
      EXPECT_EQ(got, want) << "prefix " << c.prefix << " offset " << c.prefix_offset << " words " << c.phrase.size();
    }
  }
}

TEST(PhrasePrefix, SeekLandsOnMatchesOnly) {
  const Fixture f(2216);
  PhrasePrefixWeight w({{0, f.term("a")}}, {1, f.term("c")}, 50, std::nullopt);
  // The reference list comes from a plain advance walk of one scorer, and the seeks run on a
  // second, fresh one.
  std::vector<DocId> all;
  {
    auto s = w.scorer(*f.reader, 1.0f);
    for (DocId d = (*s)->doc(); d != TERMINATED; d = (*s)->advance()) all.push_back(d);
  }
  ASSERT_GT(all.size(), 10u);
  auto s = w.scorer(*f.reader, 1.0f);
  for (DocId target = 0; target < f.docs.size(); target += 37) {
    const auto it = std::lower_bound(all.begin(), all.end(), target);
    const DocId want = it == all.end() ? TERMINATED : *it;
    // An earlier seek may already have landed at or past this target, and such steps are skipped
    // because seeks here only go forward. Target 0 is skipped for the same reason.
    if ((*s)->doc() >= target) continue;
    EXPECT_EQ((*s)->seek(target), want) << target;
  }
}

TEST(PhrasePrefix, PartEdgesAndExplanation) {
  const BodySegment seg({"a big cat", "the big cat", "the big dog cat", "the big dog the big cap"});
  auto t = [&](std::string_view s) { return seg.term(s); };
  // Document 2 is left out because "dog" stands between "big" and "cat", so the offsets do not
  // fit.
  EXPECT_EQ(seg.run(PhrasePrefixQuery({{0, t("big")}, {1, t("ca")}}), 1.0f, 1.0f), (std::vector<DocId>{0, 1, 3}));
  EXPECT_EQ(seg.run(PhrasePrefixQuery({{0, t("the")}, {1, t("big")}, {2, t("ca")}})), (std::vector<DocId>{1, 3}));

  // Two occurrences of "the big", one followed by a "ca" word: the count is
  // 1, the score that of the inner count 2.
  const auto bm25 = Bm25Weight::for_one_term(3, 4, 4.0f);
  PhrasePrefixWeight w({{0, t("the")}, {1, t("big")}}, {2, t("ca")}, 50, bm25);
  auto s = w.prefix_scorer(*seg.reader, 1.0f);
  ASSERT_TRUE(s.has_value() && *s);
  ASSERT_EQ((*s)->seek(3), 3u);
  EXPECT_EQ((*s)->phrase_count(), 1u);
  EXPECT_EQ((*s)->score(), bm25.score((*s)->fieldnorm_id(), 2));
  auto explained = w.explain(*seg.reader, 3);
  ASSERT_TRUE(explained.has_value());
  EXPECT_EQ(explained->description(), "Phrase Prefix Scorer");
  EXPECT_EQ(explained->value(), bm25.score((*s)->fieldnorm_id(), 2));
  ASSERT_TRUE(explained->details().has_value());
  // The first detail is scored from 1, the number of occurrences followed by the prefix, while the
  // value of the whole explanation comes from the inner count 2.
  EXPECT_EQ(explained->details()->front().value(), bm25.score((*s)->fieldnorm_id(), 1));
  auto refused = w.explain(*seg.reader, 2);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "An invalid argument was passed: 'Document #(2) does not match'");

  // An absent phrase word: nothing matches; the query's shapes.
  EXPECT_TRUE(seg.run(PhrasePrefixQuery({{0, t("huge")}, {1, t("ca")}})).empty());
  // The terms are given out of order on purpose. The one with the highest offset becomes the
  // prefix, not the one listed last.
  const PhrasePrefixQuery q({{1, t("ca")}, {0, t("big")}});
  EXPECT_EQ(q.prefix().first, 1u);
  EXPECT_EQ(q.phrase_terms().size(), 1u);
  EXPECT_EQ(q.max_expansions(), 50u);
  EXPECT_EQ(q.debug(),
            "PhrasePrefixQuery { field: Field(0), phrase_terms: [(0, Term(field=0, type=Str, \"big\"))], "
            "prefix: (1, Term(field=0, type=Str, \"ca\")), max_expansions: 50 }");
  std::vector<std::string> visited;
  // Only the phrase word is visited. The prefix is not reported, since it is not a complete term
  // of the index.
  q.query_terms([&](const schema::Term& term, bool positions) {
    EXPECT_TRUE(positions);
    visited.emplace_back(*term.as_str());
  });
  EXPECT_EQ(visited, (std::vector<std::string>{"big"}));
}

// Each segment tries only the first max_expansions matching terms, in byte
// order; the lone prefix is a term range limited the same way.
TEST(PhrasePrefix, ExpansionLimitAndLonePrefix) {
  std::vector<std::string> texts;
  for (int i = 0; i < 80; ++i) {
    char word[8];
    std::snprintf(word, sizeof word, "t%03d", 79 - i);  // later documents hold smaller terms
    texts.push_back(std::string("big ") + word);
  }
  const BodySegment seg(texts);
  auto t = [&](std::string_view s) { return seg.term(s); };
  // Document d holds the number 79 - d, so the 50 smallest terms, t000 to t049, belong to
  // documents 79 down to 30.
  std::vector<DocId> first50;
  for (DocId d = 30; d < 80; ++d) first50.push_back(d);
  EXPECT_EQ(seg.run(PhrasePrefixQuery({{0, t("big")}, {1, t("t")}})), first50);
  EXPECT_EQ(seg.run(PhrasePrefixQuery({{0, t("t")}})), first50);
  PhrasePrefixQuery three({{0, t("big")}, {1, t("t0")}});
  three.set_max_expansions(3);
  // The limit follows term order, not document order: t000, t001 and t002 are kept, and they stand
  // in the last three documents.
  EXPECT_EQ(seg.run(three), (std::vector<DocId>{77, 78, 79}));
  // Ten terms match, t070 to t079, which is below the default limit, so nothing is cut.
  EXPECT_EQ(seg.run(PhrasePrefixQuery({{0, t("t07")}})), (std::vector<DocId>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_TRUE(seg.run(PhrasePrefixQuery({{0, t("u")}})).empty());
}

TEST(PhrasePrefix, PrefixEnd) {
  using Bytes = std::vector<std::uint8_t>;
  struct Case {
    Bytes value;
    std::optional<Bytes> end;
  };
  for (const Case& c : std::initializer_list<Case>{
           {{'c', 'a'}, Bytes{'c', 'b'}},
           {{'c', 0xFF}, Bytes{'d'}},
           {{'c', 0xFE, 0xFF, 0xFF}, Bytes{'c', 0xFF}},
           {{0xFF, 0xFF}, std::nullopt},
           {{}, std::nullopt},
       }) {
    // The end is the exclusive upper limit of the range of strings with the prefix. Trailing 0xFF
    // bytes are dropped and the last remaining byte goes up by one, so c FE FF FF becomes c FF. If
    // no byte is left, as for FF FF or the empty prefix, the range has no upper limit.
    EXPECT_EQ(prefix_end(c.value), c.end);
  }
}

}  // namespace
}  // namespace sorbix::query
