/*
 * Runs SegmentUpdater against an index in a temporary directory and checks what its tasks leave in
 * meta.json, in memory and on disk. The fixture makes segments whose files are mere placeholders,
 * hands them over with schedule_add_segment and makes them visible with schedule_commit, waiting
 * on the returned futures before it looks at the result. The last two tests call write_delete_file
 * and save_new_metas directly, without an updater.
 */
#include "sorbix/indexer/segment_updater.h"

#include <algorithm>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "directory/mmap_directory.h"
#include "directory/temp_dir.h"
#include "index/fixtures.h"
#include "indexer/deletes.h"

namespace sorbix::indexer {
namespace {

using directory::testing::TempDir;
using index::SegmentComponent;

class SegmentUpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = IndexBuilder().schema(index::testing::title_schema()).create_in_dir(tmp_.path());
    ASSERT_TRUE(created) << created.error().display();
    index_.emplace(std::move(*created));
  }

  // Creates an updater over the shared index, with a fresh cursor into the shared delete queue. A
  // test that starts a second updater passes a start no lower than the last committed opstamp, so
  // stamps do not run backwards.
  SegmentUpdater updater(Opstamp start = 0) {
    auto u = SegmentUpdater::create(*index_, Stamper(start), queue_.cursor());
    EXPECT_TRUE(u) << u.error().display();
    return std::move(*u);
  }

  // Writes through the index's directory and not through tmp_, so the managed directory knows the
  // file and may collect it later. A file written with tmp_.write is unknown to it and survives.
  void write_file(const std::filesystem::path& name) {
    auto w = index_->directory().open_write(name);
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->write_all(directory::testing::as_bytes("x")));
    ASSERT_TRUE(std::move(*w).terminate());
  }

  // A written segment as an indexing worker hands it over: postings and
  // store files on disk, the temporary store no longer tracked.
  SegmentEntry written_segment(std::uint32_t max_doc) {
    // The count is set on the meta alone; the files hold a single "x" and would not open as a
    // segment. That is enough here because these tests never read a segment's content.
    SegmentMeta meta = index_->new_segment().meta().with_max_doc(max_doc);
    write_file(meta.relative_path(SegmentComponent::Postings));
    write_file(meta.relative_path(SegmentComponent::Store));
    meta.untrack_temp_docstore();
    return SegmentEntry(meta, queue_.cursor(), nullptr);
  }

  bool on_disk(const std::filesystem::path& name) const { return std::filesystem::exists(tmp_.path() / name); }

  // Declared first and so destroyed last: the index is released before its directory is removed.
  TempDir tmp_;
  std::optional<Index> index_;
  DeleteQueue queue_;
};

TEST_F(SegmentUpdaterTest, CommitWritesSegmentsLargestFirstWithTheOpstamp) {
  SegmentUpdater u = updater();
  for (std::uint32_t docs : {3U, 10U, 7U}) {
    ASSERT_TRUE(u.schedule_add_segment(written_segment(docs)).wait());
  }
  auto committed = u.schedule_commit(12, std::nullopt).wait();
  ASSERT_TRUE(committed) << committed.error().display();
  EXPECT_EQ(*committed, 12U);

  // Reopening reads the state from disk, while load_meta() below gives the updater's own copy;
  // both must carry the same commit. The sizes were added as 3, 10, 7 and must come back as 10, 7,
  // 3.
  auto reopened = Index::open_in_dir(tmp_.path());
  ASSERT_TRUE(reopened);
  auto meta = reopened->load_metas();
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->opstamp, 12U);
  std::vector<std::uint32_t> docs;
  for (const auto& s : meta->segments) docs.push_back(s.max_doc());
  EXPECT_EQ(docs, (std::vector<std::uint32_t>{10, 7, 3}));
  EXPECT_EQ(u.load_meta()->opstamp, 12U);
  EXPECT_EQ(u.load_meta()->segments.size(), 3U);
}

TEST_F(SegmentUpdaterTest, MetaFileForm) {
  SegmentUpdater u = updater();
  ASSERT_TRUE(u.schedule_add_segment(written_segment(4)).wait());
  ASSERT_TRUE(u.schedule_commit(3, std::string("note")).wait());
  const std::string text = tmp_.read("meta.json");
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.substr(0, 4), "{\n  ");
  const auto settings = text.find("\"index_settings\"");
  const auto segments = text.find("\"segments\"");
  const auto schema = text.find("\"schema\"");
  const auto opstamp = text.find("\"opstamp\": 3");
  const auto payload = text.find("\"payload\": \"note\"");
  // With payload known to be found, the chain of comparisons also catches a missing earlier key:
  // find would return npos, the largest value, which cannot be less than the position that
  // follows.
  ASSERT_NE(payload, std::string::npos);
  EXPECT_LT(settings, segments);
  EXPECT_LT(segments, schema);
  EXPECT_LT(schema, opstamp);
  EXPECT_LT(opstamp, payload);
  EXPECT_NE(text.find("\"max_doc\": 4"), std::string::npos);

  // Without a payload the key is absent; an empty commit keeps the segments.
  ASSERT_TRUE(u.schedule_commit(9, std::nullopt).wait());
  const std::string again = tmp_.read("meta.json");
  EXPECT_EQ(again.find("payload"), std::string::npos);
  EXPECT_NE(again.find("\"opstamp\": 9"), std::string::npos);
  EXPECT_NE(again.find("\"max_doc\": 4"), std::string::npos);
}

TEST_F(SegmentUpdaterTest, GarbageCollectionKeepsLiveFilesAndRemovesTheRest) {
  SegmentUpdater u = updater();
  SegmentEntry kept = written_segment(5);
  // The paths are taken before the entry is moved into the updater.
  const auto kept_postings = kept.meta().relative_path(SegmentComponent::Postings);
  std::filesystem::path abandoned_store;
  std::filesystem::path temp_store;
  {
    // A worker's segment abandoned before registration, and the temporary
    // store of a segment that no longer needs it.
    SegmentMeta abandoned = index_->new_segment().meta();
    abandoned_store = abandoned.relative_path(SegmentComponent::Store);
    write_file(abandoned_store);
    temp_store = kept.meta().relative_path(SegmentComponent::TempStore);
    write_file(temp_store);
  }
  tmp_.write("not-managed.txt", "left alone");
  ASSERT_TRUE(u.schedule_add_segment(std::move(kept)).wait());
  // No collection is asked for explicitly; the commit has to bring it about before its future
  // completes, or the checks below would still find the files.
  ASSERT_TRUE(u.schedule_commit(1, std::nullopt).wait());
  EXPECT_TRUE(on_disk(kept_postings));
  EXPECT_FALSE(on_disk(abandoned_store));
  EXPECT_FALSE(on_disk(temp_store));
  EXPECT_TRUE(on_disk("not-managed.txt"));
  EXPECT_TRUE(on_disk("meta.json"));
}

TEST_F(SegmentUpdaterTest, FullyDeletedSegmentLeavesMetaAndItsFilesGo) {
  std::filesystem::path postings;
  {
    SegmentUpdater u = updater();
    SegmentEntry entry = written_segment(3);
    postings = entry.meta().relative_path(SegmentComponent::Postings);
    // Three deleted of three documents, so nothing in the segment is alive and the commit must
    // drop it instead of listing it.
    entry.set_meta(entry.meta().with_delete_meta(3, 0));
    ASSERT_TRUE(u.schedule_add_segment(std::move(entry)).wait());
    ASSERT_TRUE(u.schedule_commit(1, std::nullopt).wait());
    EXPECT_TRUE(u.load_meta()->segments.empty());
    EXPECT_TRUE(u.segment_entries().empty());
  }
  // Once no holder keeps its meta, the next collection removes its files.
  SegmentUpdater next = updater(2);
  ASSERT_TRUE(next.schedule_commit(2, std::nullopt).wait());
  EXPECT_FALSE(on_disk(postings));
}

TEST_F(SegmentUpdaterTest, AKilledUpdaterRefusesTasksAndWritesNothing) {
  SegmentUpdater u = updater();
  ASSERT_TRUE(u.schedule_commit(4, std::nullopt).wait());
  const std::string before = tmp_.read("meta.json");
  u.kill();
  EXPECT_FALSE(u.is_alive());
  auto added = u.schedule_add_segment(written_segment(1)).wait();
  auto committed = u.schedule_commit(5, std::nullopt).wait();
  // A task that succeeded gives a null pointer here, so the first check in the loop fails for it
  // before the error is read.
  for (const SorbixError* e : {added ? nullptr : &added.error(), committed ? nullptr : &committed.error()}) {
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->kind(), SorbixErrorKind::SystemError);
    EXPECT_EQ(*e->text(), "Segment updater killed");
  }
  // Saving after the kill reports success but skips the write, which is why the file is compared
  // with its earlier text.
  EXPECT_TRUE(u.save_metas(6, std::nullopt));
  EXPECT_EQ(tmp_.read("meta.json"), before);
}

TEST_F(SegmentUpdaterTest, StartsFromTheCommittedSegments) {
  {
    SegmentUpdater u = updater();
    ASSERT_TRUE(u.schedule_add_segment(written_segment(2)).wait());
    ASSERT_TRUE(u.schedule_commit(3, std::nullopt).wait());
  }
  // Nothing is added to this updater, so the entry it lists can only come from the commit recorded
  // in meta.json.
  SegmentUpdater again = updater(3);
  auto entries = again.segment_entries();
  ASSERT_EQ(entries.size(), 1U);
  EXPECT_EQ(entries[0].meta().max_doc(), 2U);
  EXPECT_EQ(again.load_meta()->opstamp, 3U);
}

// The last handle may be a queued task's: the updater (and its thread pool)
// is then released on its own thread.
TEST_F(SegmentUpdaterTest, ReleasedWhileATaskIsQueued) {
  // The lambda's end destroys the local updater as soon as the commit is queued, possibly before
  // either task has run. The future must still deliver opstamp 1 and not an error.
  auto future = [&] {
    SegmentUpdater u = updater();
    (void)u.schedule_add_segment(written_segment(1));
    return u.schedule_commit(1, std::nullopt);
  }();
  auto r = std::move(future).wait();
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, 1U);
}

TEST_F(SegmentUpdaterTest, DeleteFileHoldsTheAliveBits) {
  SegmentMeta meta = index_->new_segment().meta().with_max_doc(70);
  // Starts with all 70 bits set and clears two, one in each 64-bit word; 69 is the last valid bit.
  // The deleted count must follow from the bits as 70 - 68 = 2.
  BitSet alive = BitSet::with_max_value_and_full(70);
  alive.remove(3);
  alive.remove(69);
  auto updated = write_delete_file(index_->segment(meta), alive, 17);
  ASSERT_TRUE(updated) << updated.error().display();
  EXPECT_EQ(updated->num_deleted_docs(), 2U);
  EXPECT_EQ(updated->delete_opstamp(), 17U);
  const auto name = updated->relative_path(SegmentComponent::Delete);
  EXPECT_EQ(name.string(), meta.id().uuid_string() + ".17.del");
  auto body = index_->directory().open_read(name);
  ASSERT_TRUE(body);
  // Four bytes precede the bits, and 70 bits round up to two words of 8 bytes, which makes 16.
  EXPECT_EQ(body->len(), 4U + 16U);  // footer removed by the managed directory
}

TEST(SaveNewMetas, WritesAnIndexWithoutSegments) {
  TempDir tmp;
  auto dir = directory::MmapDirectory::open(tmp.path());
  ASSERT_TRUE(dir);
  // Works on a plain directory with no Index made beforehand. The result must already parse as a
  // complete meta, with opstamp 0 and no payload key.
  ASSERT_TRUE(save_new_metas(index::testing::title_schema(), IndexSettings{}, *dir));
  auto parsed = index::parse_index_meta(tmp.read("meta.json"));
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->segments.empty());
  EXPECT_EQ(parsed->opstamp, 0U);
  EXPECT_FALSE(parsed->payload.has_value());
}

}  // namespace
}  // namespace sorbix::indexer
