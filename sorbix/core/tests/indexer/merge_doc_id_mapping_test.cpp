/*
 * Checks how the documents of several segments are numbered in a merged segment, with and without
 * a sort field. The fixture writes real segments into one index, applies a delete file where a
 * test asks for deletes, and opens each segment as a reader. A reader's position in the list
 * passed to merge_doc_id_mapping is the first half of the expected DocAddress pairs, and the
 * position of a pair in the expected list is the new doc id.
 */
#include "indexer/merge_doc_id_mapping.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "indexer/deletes.h"
#include "segment_fixture.h"

namespace sorbix::indexer {
namespace {

using testing::TestIndex;

schema::Schema sorted_schema() {
  schema::SchemaBuilder builder;
  builder.add_u64_field("n", testing::numeric_options(false, false, true, true));
  return std::move(builder).build();
}

// Segments of documents with one fast value each; dead lists the deleted docs.
class MergeDocIdMappingTest : public ::testing::Test {
 protected:
  // The entries of dead are positions in values, which are also the doc ids because the documents
  // are written in that order.
  std::shared_ptr<const SegmentReader> segment(const std::vector<std::uint64_t>& values,
                                               const std::vector<std::uint32_t>& dead = {}) {
    std::vector<schema::Document> docs;
    for (const std::uint64_t v : values) {
      schema::Document d;
      d.add_u64(schema::Field(0), v);
      docs.push_back(std::move(d));
    }
    index::Segment s = index_.write(docs).segment;
    if (!dead.empty()) {
      // Starts full and loses the dead ids, because the file records which documents are alive:
      // three values with dead {1} leave 0 and 2.
      BitSet alive = BitSet::with_max_value_and_full(static_cast<std::uint32_t>(values.size()));
      for (const std::uint32_t d : dead) alive.remove(d);
      auto meta = write_delete_file(s, alive, 1000);
      EXPECT_TRUE(meta.has_value());
      // The segment is taken again from the new meta, since the one returned by write predates the
      // delete file.
      s = index_.index->segment(*meta);
    }
    return std::make_shared<const SegmentReader>(testing::open_reader(s));
  }

  TestIndex index_{sorted_schema()};
};

std::vector<DocAddress> addrs(const SegmentDocIdMapping& m) {
  return {m.new_doc_id_to_old_doc_addr().begin(), m.new_doc_id_to_old_doc_addr().end()};
}

TEST_F(MergeDocIdMappingTest, StackedKeepsReaderOrderAndSkipsDeletes) {
  const std::vector readers = {segment({5, 6}), segment({1, 2, 3}, {1})};
  auto m = merge_doc_id_mapping(readers, std::nullopt);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->mapping_type(), MappingType::StackedWithDeletes);
  EXPECT_TRUE(m->is_trivial());
  // The deleted {1, 1} takes up no new id, so {1, 2} moves up to new id 3 and the ids stay dense.
  EXPECT_EQ(addrs(*m), (std::vector<DocAddress>{{0, 0}, {0, 1}, {1, 0}, {1, 2}}));
  // A reader without deletes has no bitset at all, not a full one.
  EXPECT_FALSE(m->alive_bitset(0));
  ASSERT_TRUE(m->alive_bitset(1));
  EXPECT_FALSE(m->alive_bitset(1)->contains(1));
  // With deletes the fast-field merge shuffles.
  const std::vector<std::uint32_t> max_docs = {2, 3};
  EXPECT_TRUE(m->row_mapping(max_docs).as_shuffled());

  const std::vector plain = {segment({5, 6}), segment({1})};
  auto s = merge_doc_id_mapping(plain, std::nullopt);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->mapping_type(), MappingType::Stacked);
  const std::vector<std::uint32_t> plain_docs = {2, 1};
  const auto rows = s->row_mapping(plain_docs);
  ASSERT_TRUE(rows.as_stacked());
  // Running sums up to and including each reader: reader 1 starts at row 2.
  EXPECT_EQ(rows.as_stacked()->stacked_row_offsets, (std::vector<std::uint32_t>{2, 3}));
  EXPECT_EQ(rows.stacked_base(1), 2u);
}

TEST_F(MergeDocIdMappingTest, SortedMergeInterleavesOverlappingReaders) {
  const IndexSortByField asc{"n", index::Order::Asc};
  const IndexSortByField desc{"n", index::Order::Desc};
  // Disjoint and in order: stacked.
  const std::vector disjoint = {segment({1, 2}), segment({2, 9})};
  // The readers meet at the value 2, so equal border values still count as being in order.
  EXPECT_EQ(merge_doc_id_mapping(disjoint, asc)->mapping_type(), MappingType::Stacked);
  // Overlapping: a k-way merge that keeps each reader's doc order.
  const std::vector overlap = {segment({1, 4, 7}), segment({2, 3, 8}, {1})};
  auto m = merge_doc_id_mapping(overlap, asc);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->mapping_type(), MappingType::Shuffled);
  // The live values are 1, 4, 7 and 2, 8, as the 3 is deleted; taken in order 1, 2, 4, 7, 8 they
  // give these addresses.
  EXPECT_EQ(addrs(*m), (std::vector<DocAddress>{{0, 0}, {1, 0}, {0, 1}, {0, 2}, {1, 2}}));
  const std::vector down = {segment({9, 5}), segment({8, 1})};
  auto d = merge_doc_id_mapping(down, desc);
  ASSERT_TRUE(d);
  EXPECT_EQ(addrs(*d), (std::vector<DocAddress>{{0, 0}, {1, 0}, {0, 1}, {1, 1}}));

  // Presorting orders readers by their smallest value, stably.
  std::vector readers = {segment({7, 8}), segment({1, 9}), segment({7})};
  // The pointer identifies the reader wherever presorting moves it. The smallest values are 7, 1,
  // 7: ascending puts this reader second, ahead of the other 7, and descending puts it first,
  // again ahead of its tie.
  const SegmentReader* first = readers[0].get();
  ASSERT_TRUE(presort_readers(readers, asc));
  EXPECT_EQ(readers[1].get(), first);
  ASSERT_TRUE(presort_readers(readers, desc));
  EXPECT_EQ(readers[0].get(), first);

  // A sort field missing from the schema is the schema's error.
  auto missing = merge_doc_id_mapping(readers, IndexSortByField{"nope", index::Order::Asc});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), SorbixError::Kind::FieldNotFound);
}

}  // namespace
}  // namespace sorbix::indexer
