/*
 * Merges segments and compares the result with a reference made another way. run_equivalence uses
 * one writer fed with the surviving documents, the postings test uses a plain document-at-a-time
 * merge, and the last test uses the same merge on one thread. merge and merge_spread take the same
 * path: open an IndexMerger on the inputs, create a new segment and its serializer, write, and put
 * the returned document count on the segment. The inputs are random but come from fixed seeds, so
 * a run can be repeated.
 */
#include "indexer/index_merger.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../postings/postings_fixture.h"
#include "indexer/deletes.h"
#include "postings/serializer.h"
#include "segment_fixture.h"
#include "sorbix/common/try.h"
#include "sorbix/common/work_pool.h"

namespace sorbix::indexer {
namespace {

using testing::TestIndex;

// "title": text with positions, stored; "n": u64, indexed, fast and stored.
schema::Schema merge_schema() {
  schema::SchemaBuilder builder;
  builder.add_text_field("title", testing::text_options(schema::IndexRecordOption::WithFreqsAndPositions, true));
  builder.add_u64_field("n", testing::numeric_options(true, true, true, true));
  return std::move(builder).build();
}

// Field ids follow the order of the add calls in merge_schema, so the two have to change together.
const schema::Field kTitle(0);
const schema::Field kNumber(1);

// One to six words from a vocabulary of six, so terms recur within a title, between documents and
// between segments.
schema::Document random_doc(std::mt19937_64& rng, std::uint64_t n) {
  static const char* const kWords[] = {"alpha", "beta", "gamma", "delta", "eps", "zeta"};
  std::string title;
  for (std::uint64_t k = 1 + rng() % 6; k > 0; --k) {
    if (!title.empty()) title += ' ';
    title += kWords[rng() % 6];
  }
  schema::Document d;
  d.add_text(kTitle, title);
  d.add_u64(kNumber, n);
  return d;
}

// Three parallel lists: entry s of each is about the same segment, and alive[s][i] tells whether
// docs[s][i], which has doc id i, survives.
struct Built {
  std::vector<index::Segment> segments;
  std::vector<std::vector<schema::Document>> docs;
  std::vector<std::vector<bool>> alive;
};

// 2-8 segments of random documents with distinct numbers, some with deletes.
Built build_segments(TestIndex& index, std::mt19937_64& rng, bool deletes) {
  Built b;
  const std::size_t num_segments = 2 + rng() % 7;
  for (std::size_t s = 0; s < num_segments; ++s) {
    std::vector<schema::Document> docs;
    // Between 0 and 11 documents, so empty segments take part in merges too.
    const std::size_t n = rng() % 12;
    // The low six bits hold s * 8 + i % 8, which stays below 64 because s is at most 7, and
    // documents from the ninth on move up by 64000. With a random part of 5, s = 2 and i = 9 the
    // number is 320 + 16 + 1 + 64000 = 64337. No two documents share a number, so sorting by it
    // has one possible result.
    for (std::size_t i = 0; i < n; ++i) docs.push_back(random_doc(rng, (rng() % 1000) * 64 + s * 8 + i % 8 + 1000 * 64 * (i / 8)));
    // Written in number order, so that an index sorted by number keeps the
    // doc ids of this list.
    std::sort(docs.begin(), docs.end(), [](const schema::Document& x, const schema::Document& y) {
      return x.get_first(kNumber)->as_u64() < y.get_first(kNumber)->as_u64();
    });
    index::Segment segment = index.write(docs).segment;
    std::vector<bool> alive(n, true);
    if (deletes && n > 0 && rng() % 2 == 0) {
      BitSet set = BitSet::with_max_value_and_full(static_cast<std::uint32_t>(n));
      for (std::size_t i = 0; i < n; ++i) {
        if (rng() % 3 == 0) {
          alive[i] = false;
          // The bit set and the alive list are changed together, since the expected survivors are
          // later taken from the list alone.
          set.remove(static_cast<std::uint32_t>(i));
        }
      }
      // Written even when the loop happened to remove nothing, so a delete file that deletes no
      // document is possible as well. The segment is then opened from the new meta, which is what
      // makes the deletes known to the merge.
      auto meta = write_delete_file(segment, set, 5000);
      EXPECT_TRUE(meta.has_value());
      segment = index.index->segment(*meta);
    }
    b.segments.push_back(segment);
    b.docs.push_back(std::move(docs));
    b.alive.push_back(std::move(alive));
  }
  return b;
}

// The new segment gets its document count only from what write returns, so the handle passed back
// is the one from with_max_doc. Errors of each step go straight to the caller.
Result<index::Segment> merge(TestIndex& index, std::span<const index::Segment> segments) {
  SORBIX_ASSIGN_OR_RETURN(auto&& merger, IndexMerger::open(index.index->schema(), index.index->settings(), segments));
  index::Segment out = index.index->new_segment();
  SORBIX_ASSIGN_OR_RETURN(auto&& serializer, SegmentSerializer::for_segment(out, true));
  SORBIX_ASSIGN_OR_RETURN(auto&& max_doc, merger.write(std::move(serializer)));
  return out.with_max_doc(max_doc);
}

// Stored documents, every term's postings and every fast value agree.
void expect_same_segment(const SegmentReader& got, const SegmentReader& want) {
  // Has to hold before the rest, because the loops below run up to want's count and read got at
  // the same ids.
  ASSERT_EQ(got.max_doc(), want.max_doc());
  auto got_store = store::StoreReader::open(got.store_file(), 4);
  auto want_store = store::StoreReader::open(want.store_file(), 4);
  ASSERT_TRUE(got_store && want_store);
  for (index::DocId d = 0; d < want.max_doc(); ++d) EXPECT_EQ(*got_store->get(d), *want_store->get(d)) << d;
  for (const schema::Field field : {kTitle, kNumber}) {
    const auto keys = testing::term_keys(want, field);
    // Whole key lists are compared, so a term that is only in the merged segment fails here,
    // although the loop below walks only want's keys.
    EXPECT_EQ(testing::term_keys(got, field), keys);
    const auto option = field == kTitle ? schema::IndexRecordOption::WithFreqsAndPositions : schema::IndexRecordOption::Basic;
    for (const std::string& k : keys) {
      EXPECT_EQ(testing::read_postings(got, field, testing::bytes_of(k), option),
                testing::read_postings(want, field, testing::bytes_of(k), option));
    }
    for (index::DocId d = 0; d < want.max_doc(); ++d) {
      EXPECT_EQ((*got.get_fieldnorms_reader(field)).fieldnorm_id(d), (*want.get_fieldnorms_reader(field)).fieldnorm_id(d));
    }
  }
  const auto got_n = *got.fast_fields().u64("n");
  const auto want_n = *want.fast_fields().u64("n");
  // The column may be absent, but then it has to be absent on both sides.
  ASSERT_EQ(got_n.has_value(), want_n.has_value());
  if (want_n) {
    for (index::DocId d = 0; d < want.max_doc(); ++d) EXPECT_EQ(got_n->first(d), want_n->first(d)) << d;
  }
}

// The settings of a merge test's index: stacked, or sorted by "n".
index::IndexSettings merge_settings(bool sorted) {
  index::IndexSettings settings;
  if (sorted) settings.sort_by_field = index::IndexSortByField{"n", index::Order::Asc};
  return settings;
}

// Three rounds draw from one generator, so each has other data. Round 0 has no deletes, and rounds
// 1 and 2 may have some.
void run_equivalence(bool sorted, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  const index::IndexSettings settings = merge_settings(sorted);
  for (int round = 0; round < 3; ++round) {
    TestIndex index(merge_schema(), settings);
    const Built b = build_segments(index, rng, round % 3 != 0);
    auto merged = merge(index, b.segments);
    ASSERT_TRUE(merged) << merged.error().display();
    // The survivors in merged order: stacked, or by number when sorted.
    std::vector<schema::Document> survivors;
    // Points into b.docs instead of copying; b is const and outlives the list, so the pointers
    // stay good.
    std::vector<std::pair<std::uint64_t, const schema::Document*>> keyed;
    for (std::size_t s = 0; s < b.docs.size(); ++s) {
      for (std::size_t i = 0; i < b.docs[s].size(); ++i) {
        if (b.alive[s][i]) keyed.emplace_back(b.docs[s][i].get_first(kNumber)->as_u64().value_or(0), &b.docs[s][i]);
      }
    }
    // Segments with numbers 5, 9 and 3 give 5, 9, 3 when stacked and 3, 5, 9 when sorted.
    if (sorted) std::stable_sort(keyed.begin(), keyed.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    for (const auto& [n, d] : keyed) survivors.push_back(*d);
    // The reference goes through the same index and settings. Its documents are already in the
    // final order, so a sorted index does not move them.
    const index::Segment want = index.write(survivors).segment;
    expect_same_segment(testing::open_reader(*merged), testing::open_reader(want));
  }
}

TEST(IndexMerger, StackedMergeEqualsOneWriterOverSurvivors) { run_equivalence(false, 3); }
TEST(IndexMerger, SortedMergeEqualsOneWriterOverSurvivors) { run_equivalence(true, 4); }

TEST(IndexMerger, SegmentsWithoutLiveDocumentsGetNoReader) {
  TestIndex index(merge_schema());
  std::mt19937_64 rng(9);
  index::Segment dead = index.write({random_doc(rng, 1), random_doc(rng, 2)}).segment;
  // This set is created without any bit set, so neither of the two documents is alive.
  dead = index.index->segment(*write_delete_file(dead, BitSet::with_max_value(2), 10));
  const index::Segment live = index.write({random_doc(rng, 3)}).segment;
  const std::vector<index::Segment> segments = {dead, live};
  auto merger = IndexMerger::open(index.index->schema(), index.index->settings(), segments);
  ASSERT_TRUE(merger);
  // Two segments went in and one reader came out: a reader's position is not the position of its
  // segment in the input list. Segment ordinals used with a mapping therefore have to index
  // merger.readers().
  ASSERT_EQ(merger->readers().size(), 1u);
  EXPECT_EQ(merger->max_doc(), 1u);
  // Only dead segments: an empty merge of 0 documents.
  const std::vector<index::Segment> only_dead = {dead};
  auto empty = merge(index, only_dead);
  ASSERT_TRUE(empty) << empty.error().display();
  EXPECT_EQ(testing::open_reader(*empty).max_doc(), 0u);
}

// Larger segments for the postings bytes: common words reach full blocks of
// 128 documents within one segment and of 128 positions within one term.
// "body" records positions, "tags" frequencies only, "n" (u64) documents.
schema::Schema postings_schema() {
  schema::SchemaBuilder builder;
  builder.add_text_field("body", testing::text_options(schema::IndexRecordOption::WithFreqsAndPositions, false));
  builder.add_text_field("tags", testing::text_options(schema::IndexRecordOption::WithFreqs, false));
  builder.add_u64_field("n", testing::numeric_options(true, true, true, true));
  return std::move(builder).build();
}

// own_word, when given, goes into every document's body and tags: a term
// of this segment alone, with as many documents as the segment.
std::vector<schema::Document> zipf_docs(std::mt19937_64& rng, std::size_t count, std::uint64_t first_n,
                                        const std::string& own_word = {}) {
  std::vector<double> weights;
  // Word i has weight 1 / (i + 1), so w0 is drawn twice as often as w1 and 300 times as often as
  // w299. That gives a few very long postings lists beside many short ones.
  for (int i = 0; i < 300; ++i) weights.push_back(1.0 / (i + 1));
  std::discrete_distribution<int> word(weights.begin(), weights.end());
  std::vector<schema::Document> docs;
  for (std::size_t i = 0; i < count; ++i) {
    std::string body;
    for (std::uint64_t k = rng() % 90; k > 0; --k) body += "w" + std::to_string(word(rng)) + ' ';
    std::string tags;
    // At most three tags from only 20 words, so tag terms reach many documents and may repeat
    // inside one.
    for (std::uint64_t k = rng() % 4; k > 0; --k) tags += "t" + std::to_string(word(rng) % 20) + ' ';
    if (!own_word.empty()) {
      // Twice in the body gives the term a frequency of 2 and two positions in every document,
      // against a frequency of 1 in the tags.
      body += own_word + ' ' + own_word;
      tags += own_word;
    }
    schema::Document d;
    // A body of no words leaves the field out of the document, while empty tags are still added as
    // an empty text.
    if (!body.empty()) d.add_text(schema::Field(0), body);
    d.add_text(schema::Field(1), tags);
    // Numbers are distinct within a segment as long as count is at most 1000, but they can repeat
    // between segments. With first_n of 0 and 7 and a random part of 0, document 7 of the first
    // and document 0 of the second both get 7, so sorted merges meet ties.
    d.add_u64(schema::Field(2), first_n + (rng() % 50) * 1000 + i);
    docs.push_back(std::move(d));
  }
  // Written in number order, so that an index sorted by "n" keeps these doc ids.
  std::sort(docs.begin(), docs.end(), [](const schema::Document& x, const schema::Document& y) {
    return x.get_first(schema::Field(2))->as_u64() < y.get_first(schema::Field(2))->as_u64();
  });
  return docs;
}

// Bytes of the three postings files. The reference merge uses it first for whole composite files
// and then returns one with a single field's parts.
struct FieldFiles {
  std::vector<std::uint8_t> terms, postings, positions;
};

std::vector<std::uint8_t> field_part(const index::Segment& segment, index::SegmentComponent component,
                                     std::uint32_t field) {
  auto file = segment.open_read(component);
  EXPECT_TRUE(file.has_value());
  auto composite = directory::CompositeFile::open(*file);
  EXPECT_TRUE(composite.has_value());
  const auto part = composite->open_read(field);
  // A field without a part in the file reads as empty bytes, the same answer the reference merge
  // gives, so the two sides still compare.
  if (!part) return {};
  auto bytes = part->read_bytes();
  EXPECT_TRUE(bytes.has_value());
  return {bytes->bytes().begin(), bytes->bytes().end()};
}

// The plain merge the merger must agree with byte for byte: every term of
// every input looked up by key and walked one document at a time, positions
// decoded to absolute values and turned back into gaps, documents sorted by
// their new id.
FieldFiles document_at_a_time_merge(const IndexMerger& merger, const SegmentReader& merged, schema::Field field,
                                    schema::IndexRecordOption option, const SegmentDocIdMapping& mapping) {
  const auto readers = merger.readers();
  // An entry that stays empty marks a deleted document, since the mapping lists only the
  // survivors.
  std::vector<std::vector<std::optional<std::uint32_t>>> old_to_new(readers.size());
  for (std::size_t s = 0; s < readers.size(); ++s) old_to_new[s].resize(readers[s]->max_doc());
  const auto addrs = mapping.new_doc_id_to_old_doc_addr();
  // Turns the mapping around. New ids 0, 1, 2 coming from (0, 0), (0, 2), (1, 0) give {0, none, 1}
  // for reader 0 and {2} for reader 1.
  for (std::uint32_t n = 0; n < addrs.size(); ++n) old_to_new[addrs[n].segment_ord][addrs[n].doc_id] = n;
  // The set drops keys shared by several inputs and yields them in byte order, the order in which
  // the terms are written below.
  std::set<std::string> keys;
  for (const auto& r : readers) {
    for (std::string& k : testing::term_keys(*r, field)) keys.insert(std::move(k));
  }

  FieldFiles out;
  // The serializer writes into the vectors of out, so these have to outlive it and are read only
  // after it is closed.
  postings::InvertedIndexSerializer serializer(postings::testing::composite_over(out.terms),
                                               postings::testing::composite_over(out.postings),
                                               postings::testing::composite_over(out.positions));
  // Norms and token total are taken from the merged segment, so both sides encode their postings
  // from the same figures.
  auto norms = merged.get_fieldnorms_reader(field);
  EXPECT_TRUE(norms.has_value());
  const auto total_tokens = (*merged.inverted_index(field))->total_num_tokens();
  auto fs = serializer.new_field(field.field_id(), option, total_tokens, &*norms);
  EXPECT_TRUE(fs.has_value());
  struct Doc {
    std::uint32_t doc, tf;
    std::vector<std::uint32_t> gaps;
  };
  for (const std::string& key : keys) {
    std::vector<Doc> docs;
    bool with_freqs = false;
    for (std::size_t s = 0; s < readers.size(); ++s) {
      auto postings = (*readers[s]->inverted_index(field))->read_postings(testing::bytes_of(key), option);
      EXPECT_TRUE(postings.has_value());
      // EXPECT does not leave the function, so a failed read is skipped here together with an
      // input that simply lacks the term.
      if (!postings.has_value() || !postings->has_value()) continue;
      auto& p = **postings;
      // An empty frequency block means that the term was stored without frequencies, as for "n";
      // its documents then get a frequency of 0.
      with_freqs = !p.block_cursor().freqs().empty();
      for (; p.doc() != postings::TERMINATED; p.advance()) {
        const auto new_doc = old_to_new[s][p.doc()];
        if (!new_doc) continue;
        std::vector<std::uint32_t> positions;
        EXPECT_TRUE(p.positions(positions).has_value());
        docs.push_back({*new_doc, with_freqs ? p.term_freq() : 0, postings::testing::deltas_of(positions)});
      }
    }
    // A term whose documents were all deleted must not appear in the merged dictionary.
    if (docs.empty()) continue;
    // In a sorted merge the documents of different inputs interleave, so reading input after input
    // does not give rising ids.
    std::sort(docs.begin(), docs.end(), [](const Doc& a, const Doc& b) { return a.doc < b.doc; });
    // The document count is needed before the first document is written, which is why the
    // documents are collected first.
    EXPECT_TRUE(fs->new_term(testing::bytes_of(key), static_cast<std::uint32_t>(docs.size()), with_freqs));
    for (const Doc& d : docs) fs->write_doc(d.doc, d.tf, d.gaps);
    EXPECT_TRUE(fs->close_term());
  }
  EXPECT_TRUE(fs->close());
  EXPECT_TRUE(std::move(serializer).close());
  const auto part = [field](const std::vector<std::uint8_t>& file) {
    auto composite = directory::CompositeFile::open(FileSlice::from_vec(file));
    EXPECT_TRUE(composite.has_value());
    const auto slice = composite->open_read(field.field_id());
    if (!slice) return std::vector<std::uint8_t>();
    auto bytes = slice->read_bytes();
    return std::vector<std::uint8_t>(bytes->bytes().begin(), bytes->bytes().end());
  };
  return {part(out.terms), part(out.postings), part(out.positions)};
}

// `segment` (of `n` documents) with each document deleted at one chance in
// `one_in`, through a deletes file.
index::Segment with_random_deletes(TestIndex& index, const index::Segment& segment, std::size_t n,
                                   std::mt19937_64& rng, std::uint64_t one_in) {
  // n has to be the segment's document count, and one_in must not be 0, as it is used as a
  // divisor. With one_in at 4 about a quarter of the documents go.
  BitSet alive = BitSet::with_max_value_and_full(static_cast<std::uint32_t>(n));
  for (std::uint32_t d = 0; d < n; ++d) {
    if (rng() % one_in == 0) alive.remove(d);
  }
  return index.index->segment(*write_delete_file(segment, alive, 5000));
}

// What one input of a merge holds: `n` zipf documents, with the word `own`
// when not empty, and random deletes at one chance in `delete_one_in` when
// that is not 0.
struct MergeInput {
  std::size_t n;
  std::string own;
  std::uint64_t delete_one_in;
};

// The `count` inputs of a merge, input s as `input_of(s)` says, its documents
// numbered from s * 7.
template <typename InputOf>
std::vector<index::Segment> write_inputs(TestIndex& index, std::mt19937_64& rng, std::size_t count, InputOf input_of) {
  std::vector<index::Segment> segments;
  for (std::size_t s = 0; s < count; ++s) {
    // input_of may draw from the same generator as zipf_docs, so the order of these calls is part
    // of what a seed produces.
    const MergeInput input = input_of(s);
    index::Segment segment = index.write(zipf_docs(rng, input.n, s * 7, input.own)).segment;
    if (input.delete_one_in != 0) segment = with_random_deletes(index, segment, input.n, rng, input.delete_one_in);
    segments.push_back(std::move(segment));
  }
  return segments;
}

// One case of a merge test: an index, sorted or not, and its random source.
struct MergeRun {
  MergeRun(bool sorted, std::uint64_t seed)
      : rng(seed), settings(merge_settings(sorted)), index(postings_schema(), settings) {}
  // Members are initialised in this order and index is built from settings, so settings must stay
  // before it. The tests also unpack the struct by position.
  std::mt19937_64 rng;
  const index::IndexSettings settings;
  TestIndex index;
};

TEST(IndexMerger, PostingsBytesEqualTheDocumentAtATimeMerge) {
  struct Case {
    const char* name;
    bool sorted;
    bool deletes;
    // Each segment gets a word of its own and at least 130 documents: terms
    // of one input with full blocks, in the first input (copied as stored)
    // and in later ones (renumbered).
    bool own_words = false;
  };
  const Case cases[] = {{"stacked", false, false}, {"stacked with deletes", false, true},
                        {"sorted", true, false}, {"sorted with deletes", true, true},
                        {"stacked, words of one segment", false, false, true},
                        {"stacked with deletes, words of one segment", false, true, true}};
  std::uint64_t seed = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MergeRun run(c.sorted, seed++);
    auto& [rng, settings, index] = run;
    const std::vector<index::Segment> segments = write_inputs(index, rng, 3 + rng() % 3, [&](std::size_t s) {
      // Input 1 is always empty. The others have 100 to 599 documents, or 130 to 629 with own
      // words, so an own word fills at least one block of 128 before deletes.
      std::size_t n = s == 1 ? 0 : 100 + rng() % 500;
      if (c.own_words && n > 0) n += 30;
      return MergeInput{n, c.own_words ? "own" + std::to_string(s) : std::string(), c.deletes && n > 0 ? 4u : 0u};
    });
    auto merged = merge(index, segments);
    ASSERT_TRUE(merged) << merged.error().display();
    // The merger used inside merge is gone, so a second one over the same inputs supplies the
    // readers and the mapping for the reference.
    auto merger = IndexMerger::open(index.index->schema(), index.index->settings(), segments);
    ASSERT_TRUE(merger);
    auto mapping = merge_doc_id_mapping(merger->readers(), settings.sort_by_field);
    ASSERT_TRUE(mapping);
    // Stacked merges count as trivial even with deletes: documents are dropped but never
    // reordered.
    EXPECT_EQ(mapping->is_trivial(), !c.sorted);
    const SegmentReader reader = testing::open_reader(*merged);
    const std::pair<schema::Field, schema::IndexRecordOption> fields[] = {
        {schema::Field(0), schema::IndexRecordOption::WithFreqsAndPositions},
        {schema::Field(1), schema::IndexRecordOption::WithFreqs},
        {schema::Field(2), schema::IndexRecordOption::Basic}};
    for (const auto& [field, option] : fields) {
      SCOPED_TRACE(field.field_id());
      const FieldFiles want = document_at_a_time_merge(*merger, reader, field, option, *mapping);
      EXPECT_EQ(field_part(*merged, index::SegmentComponent::Terms, field.field_id()), want.terms);
      EXPECT_EQ(field_part(*merged, index::SegmentComponent::Postings, field.field_id()), want.postings);
      EXPECT_EQ(field_part(*merged, index::SegmentComponent::Positions, field.field_id()), want.positions);
    }
  }
}

// The same path as merge, with the parallelism and the hook set before write, which does the work
// they control.
Result<index::Segment> merge_spread(TestIndex& index, std::span<const index::Segment> segments,
                                    const MergeParallelism& parallelism, std::function<void()> after_own_range = {}) {
  SORBIX_ASSIGN_OR_RETURN(auto&& merger, IndexMerger::open(index.index->schema(), index.index->settings(), segments));
  merger.set_parallelism(parallelism);
  merger.set_after_own_range(std::move(after_own_range));
  index::Segment out = index.index->new_segment();
  SORBIX_ASSIGN_OR_RETURN(auto&& serializer, SegmentSerializer::for_segment(out, true));
  SORBIX_ASSIGN_OR_RETURN(auto&& max_doc, merger.write(std::move(serializer)));
  return out.with_max_doc(max_doc);
}

std::vector<std::uint8_t> component_bytes(const index::Segment& segment, index::SegmentComponent component) {
  auto file = segment.open_read(component);
  EXPECT_TRUE(file.has_value());
  // The failure is already recorded above; returning here avoids using a file that was not opened.
  if (!file) return {};
  auto bytes = file->read_bytes();
  EXPECT_TRUE(bytes.has_value());
  return {bytes->bytes().begin(), bytes->bytes().end()};
}

// Every worker of the pool held, until release(), by a job that only waits.
class HeldPool {
 public:
  HeldPool() {
    // One waiting job for each worker the pool can have. The jobs capture this, so the object has
    // to stay where it is until they end.
    held_ = sorbix::start_helpers(sorbix::work_pool::capacity(), [this] {
      std::unique_lock lock(mutex_);
      // The predicate lets a job that starts only after the release pass without waiting for a
      // notification.
      changed_.wait(lock, [this] { return released_; });
    });
  }
  // Without this release the members' destruction would wait forever for jobs that nobody wakes.
  ~HeldPool() { release(); }
  void release() {
    {
      // The flag changes under the mutex, so a job cannot check it, miss the notification and then
      // sleep. Calling release again, as the destructor does after a hook, changes nothing.
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = false;
  std::vector<sorbix::Task<void>> held_;  // last: waited for before the rest goes
};

// However a merge is spread (threads, term ranges down to a term or two,
// stored documents and fast fields beside the postings), its files are
// those of the merge on one thread, byte for byte.
TEST(IndexMerger, FilesDoNotDependOnHowTheMergeIsSpread) {
  struct Case {
    const char* name;
    bool sorted;
    bool deletes;
  };
  const Case cases[] = {{"stacked", false, false}, {"stacked with deletes", false, true},
                        {"sorted", true, false}, {"sorted with deletes", true, true}};
  const MergeParallelism one{1, MergeParallelism{}.range_bytes, false};
  // Ranges of 1 byte cut the terms as finely as possible, while 20'000 leaves coarse ranges; the
  // thread counts vary independently.
  const MergeParallelism spreads[] = {{2, 1, true}, {3, 700, true}, {4, 20'000, false}, {8, 1, false}};
  std::uint64_t seed = 70;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MergeRun run(c.sorted, seed++);
    auto& [rng, settings, index] = run;
    const std::vector<index::Segment> segments = write_inputs(index, rng, 3 + rng() % 4, [&](std::size_t s) {
      // At least 130 documents, each with its segment's own word. Only even inputs have deletes,
      // so inputs with and without them meet in one merge.
      return MergeInput{130 + rng() % 400, "own" + std::to_string(s), c.deletes && s % 2 == 0 ? 5u : 0u};
    });
    auto want = merge_spread(index, segments, one);
    ASSERT_TRUE(want) << want.error().display();
    // An ASSERT in here leaves only the lambda, so the remaining spreads are still tried after a
    // failed merge.
    const auto expect_same_files = [&](const MergeParallelism& spread, std::function<void()> after_own_range = {}) {
      auto got = merge_spread(index, segments, spread, std::move(after_own_range));
      ASSERT_TRUE(got) << got.error().display();
      for (const auto component : {index::SegmentComponent::Terms, index::SegmentComponent::Postings,
                                   index::SegmentComponent::Positions, index::SegmentComponent::FieldNorms,
                                   index::SegmentComponent::FastFields, index::SegmentComponent::Store}) {
        SCOPED_TRACE(static_cast<int>(component));
        EXPECT_EQ(component_bytes(*got, component), component_bytes(*want, component));
      }
    };
    for (const MergeParallelism& spread : spreads) {
      SCOPED_TRACE(::testing::Message() << spread.postings_threads << " threads, ranges of " << spread.range_bytes);
      expect_same_files(spread);
    }
    // A merge that starts while every worker of the pool is busy encodes its
    // ranges itself, and takes helpers (and its deferred stored documents or
    // fast fields) as the workers free up a moment later.
    {
      SCOPED_TRACE("pool busy for the whole merge");
      HeldPool held;
      // The workers are released only when held goes out of scope, after the merge has returned,
      // so the merge has to finish without any of them. A merge that waited for a helper to start
      // would hang here.
      expect_same_files(MergeParallelism{4, 1, true});
    }
    {
      SCOPED_TRACE("pool busy until the merge encoded a range itself");
      HeldPool held;
      // The hook frees the workers from inside the merge, so helpers can join while ranges may
      // still be left. held is declared first and so outlives the call that uses it.
      expect_same_files(MergeParallelism{4, 1, true}, [&held] { held.release(); });
    }
  }
}

}  // namespace
}  // namespace sorbix::indexer
