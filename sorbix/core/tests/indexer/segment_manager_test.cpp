/*
 * Checks the bookkeeping of segments in two registers, committed and uncommitted, without an index
 * or files on disk. Metas come from an in-memory inventory, become entries with a cursor into a
 * delete queue, and enter the manager either through from_segments (committed) or add_segment
 * (uncommitted). The tests then commit, list or merge them and look at what the registers hold
 * afterwards. Listings put uncommitted entries first, so several checks read entries[0] to reach
 * the uncommitted one.
 */
#include "sorbix/indexer/segment_manager.h"

#include <algorithm>

#include <gtest/gtest.h>

namespace sorbix::indexer {
namespace {

class SegmentManagerTest : public ::testing::Test {
 protected:
  // Each call draws a random id, so two metas with equal counts are still different segments. With
  // deleted at 0 the meta carries no delete information at all.
  SegmentMeta meta(std::uint32_t max_doc, std::uint32_t deleted = 0) {
    SegmentMeta m = inventory_->new_segment_meta(SegmentId::generate_random(), max_doc);
    if (deleted > 0) m = m.with_delete_meta(deleted, 1);
    return m;
  }
  SegmentEntry entry(const SegmentMeta& m) { return SegmentEntry(m, queue_.cursor(), nullptr); }
  static std::vector<SegmentId> ids(const std::vector<SegmentEntry>& entries) {
    std::vector<SegmentId> out;
    for (const auto& e : entries) out.push_back(e.segment_id());
    return out;
  }
  // Lets a test compare ids as a set where the order inside one register is not part of what it
  // checks.
  static std::vector<SegmentId> sorted(std::vector<SegmentId> v) {
    std::sort(v.begin(), v.end());
    return v;
  }

  std::shared_ptr<SegmentInventory> inventory_ = SegmentInventory::create();
  DeleteQueue queue_;
};

TEST_F(SegmentManagerTest, EntriesListUncommittedFirstAndAreCopies) {
  const SegmentMeta a = meta(5);
  const SegmentMeta b = meta(6);
  const SegmentMeta c = meta(7);
  const std::vector<SegmentMeta> committed{a, b};
  SegmentManager manager = SegmentManager::from_segments(committed, queue_.cursor());
  auto alive = std::make_shared<BitSet>(BitSet::with_max_value_and_full(7));
  manager.add_segment(SegmentEntry(c, queue_.cursor(), alive));

  auto entries = manager.segment_entries();
  ASSERT_EQ(entries.size(), 3U);
  EXPECT_EQ(entries[0].segment_id(), c.id());
  EXPECT_EQ(sorted({entries[1].segment_id(), entries[2].segment_id()}), sorted({a.id(), b.id()}));
  EXPECT_EQ(entries[0].alive_bitset(), alive.get());

  // A copy's cursor moves on its own.
  queue_.push(DeleteOperation{9, nullptr});
  // The operation was pushed after the entries were listed, yet their cursors still reach it. One
  // advance passes the only operation in the queue, so the cursor then gives null, while a fresh
  // listing still stands before it.
  ASSERT_NE(entries[0].delete_cursor().get(), nullptr);
  entries[0].delete_cursor().advance();
  EXPECT_EQ(entries[0].delete_cursor().get(), nullptr);
  auto again = manager.segment_entries();
  ASSERT_NE(again[0].delete_cursor().get(), nullptr);
  EXPECT_EQ(again[0].delete_cursor().get()->opstamp, 9U);
}

TEST_F(SegmentManagerTest, CommitReplacesBothRegistersAndAddReplacesSameId) {
  const SegmentMeta a = meta(5);
  SegmentManager manager = SegmentManager::from_segments(std::vector<SegmentMeta>{a}, queue_.cursor());
  const SegmentMeta b = meta(3);
  manager.add_segment(entry(b));
  manager.add_segment(entry(b.with_delete_meta(1, 4)));  // same id: replaced
  auto entries = manager.segment_entries();
  ASSERT_EQ(entries.size(), 2U);
  // The deleted document shows that the second entry for b took the place of the first: entries
  // are b and a, two and not three.
  EXPECT_EQ(entries[0].meta().num_deleted_docs(), 1U);

  // The list handed in becomes the whole committed register, so b moves over from the uncommitted
  // one and a stays because it is in the list.
  manager.commit(std::move(entries));
  auto [committed, uncommitted] = manager.get_mergeable_segments({});
  EXPECT_EQ(committed.size(), 2U);
  EXPECT_TRUE(uncommitted.empty());

  // An empty list therefore clears the manager.
  manager.commit({});
  EXPECT_TRUE(manager.segment_entries().empty());
}

TEST_F(SegmentManagerTest, CommittedMetasDropSegmentsWithoutLiveDocuments) {
  const SegmentMeta full = meta(3, 3);
  const SegmentMeta partial = meta(3, 2);
  const SegmentMeta empty_max = meta(0);
  SegmentManager manager =
      SegmentManager::from_segments(std::vector<SegmentMeta>{full, partial, empty_max}, queue_.cursor());
  // Live documents are 3 - 3 = 0, 3 - 2 = 1 and 0, so only partial remains. The manager's own
  // listing is checked too, not just the returned metas.
  auto metas = manager.committed_segment_metas();
  ASSERT_EQ(metas.size(), 1U);
  EXPECT_EQ(metas[0].id(), partial.id());
  EXPECT_EQ(manager.segment_entries().size(), 1U);
}

TEST_F(SegmentManagerTest, MergeableSegmentsLeaveOutThoseInMerge) {
  const SegmentMeta a = meta(1);
  const SegmentMeta b = meta(2);
  SegmentManager manager = SegmentManager::from_segments(std::vector<SegmentMeta>{a, b}, queue_.cursor());
  const SegmentMeta c = meta(3);
  manager.add_segment(entry(c));
  auto [committed, uncommitted] = manager.get_mergeable_segments(SegmentIdSet{a.id()});
  ASSERT_EQ(committed.size(), 1U);
  EXPECT_EQ(committed[0].id(), b.id());
  ASSERT_EQ(uncommitted.size(), 1U);
  EXPECT_EQ(uncommitted[0].id(), c.id());
}

TEST_F(SegmentManagerTest, StartMergeNeedsAllIdsInOneRegister) {
  const SegmentMeta a = meta(1);
  const SegmentMeta b = meta(2);
  SegmentManager manager = SegmentManager::from_segments(std::vector<SegmentMeta>{a, b}, queue_.cursor());
  // The ids are given in the reverse of the order they were registered in, and the entries must
  // follow the request.
  auto got = manager.start_merge(std::vector<SegmentId>{b.id(), a.id()});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(ids(*got), (std::vector<SegmentId>{b.id(), a.id()}));

  const SegmentMeta c = meta(3);
  manager.add_segment(entry(c));
  // Both ids are known to the manager, but a is committed and c is not, so no single register
  // holds them all.
  auto mixed = manager.start_merge(std::vector<SegmentId>{a.id(), c.id()});
  ASSERT_FALSE(mixed.has_value());
  EXPECT_EQ(*mixed.error().text(), "Merge operation sent for segments that are not all uncommitted or committed.");
  auto unknown = manager.start_merge(std::vector<SegmentId>{SegmentId::generate_random()});
  EXPECT_FALSE(unknown.has_value());
}

TEST_F(SegmentManagerTest, EndMergeReplacesSourcesInTheirRegister) {
  const SegmentMeta a = meta(1);
  const SegmentMeta b = meta(2);
  SegmentManager manager = SegmentManager::from_segments(std::vector<SegmentMeta>{a, b}, queue_.cursor());
  const SegmentMeta u1 = meta(3);
  const SegmentMeta u2 = meta(4);
  manager.add_segment(entry(u1));
  manager.add_segment(entry(u2));

  const SegmentMeta merged = meta(7);
  // The register that holds the sources decides the status and where the merged entry goes: two
  // committed plus one merged makes three.
  auto status = manager.end_merge(std::vector<SegmentId>{u1.id(), u2.id()}, entry(merged));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, SegmentsStatus::Uncommitted);
  auto entries = manager.segment_entries();
  ASSERT_EQ(entries.size(), 3U);
  EXPECT_EQ(entries[0].segment_id(), merged.id());

  // A merge that produced nothing only removes its sources.
  auto committed = manager.end_merge(std::vector<SegmentId>{a.id()}, std::nullopt);
  ASSERT_TRUE(committed.has_value());
  EXPECT_EQ(*committed, SegmentsStatus::Committed);
  EXPECT_EQ(manager.segment_entries().size(), 2U);

  // The previous merge already removed a, so neither register has it. The call must fail without
  // adding the new entry, leaving b and merged.
  auto gone = manager.end_merge(std::vector<SegmentId>{a.id()}, entry(meta(1)));
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(*gone.error().text(),
            "The segments that were merged could not be found in the SegmentManager. This is not necessarily a bug, "
            "and can happen after a rollback for instance.");
  EXPECT_EQ(manager.segment_entries().size(), 2U);
}

}  // namespace
}  // namespace sorbix::indexer
