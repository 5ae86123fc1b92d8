#include "sorbix/indexer/index_merger.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "segment_fixture.h"
#include "sorbix/indexer/deletes.h"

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

const schema::Field kTitle(0);
const schema::Field kNumber(1);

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
    const std::size_t n = rng() % 12;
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
          set.remove(static_cast<std::uint32_t>(i));
        }
      }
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

Result<index::Segment> merge(TestIndex& index, std::span<const index::Segment> segments) {
  auto merger = IndexMerger::open(index.index->schema(), index.index->settings(), segments);
  if (!merger) return std::unexpected(std::move(merger).error());
  index::Segment out = index.index->new_segment();
  auto serializer = SegmentSerializer::for_segment(out, true);
  if (!serializer) return std::unexpected(std::move(serializer).error());
  auto max_doc = merger->write(std::move(*serializer));
  if (!max_doc) return std::unexpected(std::move(max_doc).error());
  return out.with_max_doc(*max_doc);
}

// Stored documents, every term's postings and every fast value agree.
void expect_same_segment(const SegmentReader& got, const SegmentReader& want) {
  ASSERT_EQ(got.max_doc(), want.max_doc());
  auto got_store = store::StoreReader::open(got.store_file(), 4);
  auto want_store = store::StoreReader::open(want.store_file(), 4);
  ASSERT_TRUE(got_store && want_store);
  for (index::DocId d = 0; d < want.max_doc(); ++d) EXPECT_EQ(*got_store->get(d), *want_store->get(d)) << d;
  for (const schema::Field field : {kTitle, kNumber}) {
    const auto keys = testing::term_keys(want, field);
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
  ASSERT_EQ(got_n.has_value(), want_n.has_value());
  if (want_n) {
    for (index::DocId d = 0; d < want.max_doc(); ++d) EXPECT_EQ(got_n->first(d), want_n->first(d)) << d;
  }
}

void run_equivalence(bool sorted, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  index::IndexSettings settings;
  if (sorted) settings.sort_by_field = index::IndexSortByField{"n", index::Order::Asc};
  for (int round = 0; round < 3; ++round) {
    TestIndex index(merge_schema(), settings);
    const Built b = build_segments(index, rng, round % 3 != 0);
    auto merged = merge(index, b.segments);
    ASSERT_TRUE(merged) << merged.error().display();
    // The survivors in merged order: stacked, or by number when sorted.
    std::vector<schema::Document> survivors;
    std::vector<std::pair<std::uint64_t, const schema::Document*>> keyed;
    for (std::size_t s = 0; s < b.docs.size(); ++s) {
      for (std::size_t i = 0; i < b.docs[s].size(); ++i) {
        if (b.alive[s][i]) keyed.emplace_back(b.docs[s][i].get_first(kNumber)->as_u64().value_or(0), &b.docs[s][i]);
      }
    }
    if (sorted) std::stable_sort(keyed.begin(), keyed.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    for (const auto& [n, d] : keyed) survivors.push_back(*d);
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
  dead = index.index->segment(*write_delete_file(dead, BitSet::with_max_value(2), 10));
  const index::Segment live = index.write({random_doc(rng, 3)}).segment;
  const std::vector<index::Segment> segments = {dead, live};
  auto merger = IndexMerger::open(index.index->schema(), index.index->settings(), segments);
  ASSERT_TRUE(merger);
  ASSERT_EQ(merger->readers().size(), 1u);
  EXPECT_EQ(merger->max_doc(), 1u);
  // Only dead segments: an empty merge of 0 documents.
  const std::vector<index::Segment> only_dead = {dead};
  auto empty = merge(index, only_dead);
  ASSERT_TRUE(empty) << empty.error().display();
  EXPECT_EQ(testing::open_reader(*empty).max_doc(), 0u);
}

}  // namespace
}  // namespace sorbix::indexer
