/*
 * Queued deletes are applied to real segments here in three ways: apply_deletes with a bare
 * cursor, advance_deletes on one SegmentEntry, and a SegmentUpdater commit over three entries. The
 * tests write small segments through the fixture index, push DeleteOperations to the shared queue,
 * and then look at the alive set, the entry's meta and the .del files in the directory. Cursors
 * are taken before the pushes they are to meet, and the opstamps decide which documents a delete
 * reaches.
 */
#include "indexer/deletes.h"

#include <atomic>
#include <filesystem>

#include <gtest/gtest.h>

#include "index/fixtures.h"
#include "segment_fixture.h"
#include "sorbix/indexer/segment_updater.h"
#include "sorbix/query/enable_scoring.h"
#include "sorbix/query/term_query.h"
#include "sorbix/query/weight.h"

namespace sorbix::indexer {
namespace {

using index::SegmentComponent;

// Segments of documents whose "title" is one word each.
class DeletesTest : public ::testing::Test {
 protected:
  index::Segment segment(const std::vector<std::string>& titles) {
    std::vector<schema::Document> docs;
    for (const auto& t : titles) {
      schema::Document d;
      d.add_text(schema::Field(0), t);
      docs.push_back(std::move(d));
    }
    return index_.write(docs).segment;  // opstamps 100, 101, ...
  }

  // The weight is built from the schema alone with scoring disabled, so a delete can be made
  // without any segment or searcher at hand.
  DeleteOperation delete_of(const std::string& word, Opstamp opstamp) {
    const query::TermQuery q(schema::Term::from_field_text(schema::Field(0), word), schema::IndexRecordOption::Basic);
    auto w = q.weight(query::EnableScoring::disabled_from_schema(index_.index->schema()));
    EXPECT_TRUE(w.has_value());
    return DeleteOperation{opstamp, std::shared_ptr<const query::Weight>(std::move(*w))};
  }

  // Counts over the whole directory and not per segment, so a test that expects one file works
  // with one segment.
  std::vector<std::filesystem::path> delete_files() const {
    std::vector<std::filesystem::path> out;
    for (const auto& name : index_.dir.names()) {
      if (name.ends_with(".del")) out.emplace_back(name);
    }
    return out;
  }

  testing::TestIndex index_{index::testing::title_schema()};
  DeleteQueue queue_;
};

TEST_F(DeletesTest, ApplyDeletesKeepsDocumentsAddedAfterTheDelete) {
  DeleteCursor cursor = queue_.cursor();
  const index::Segment s = segment({"a", "a", "a", "b"});
  // Opstamps 3, 5, 7 of the first three documents against a delete at 5.
  const std::vector<Opstamp> stamps{3, 5, 7, 8};
  // These explicit stamps replace the 100, 101, ... of the writer; with those, neither delete
  // would reach a document.
  queue_.push(delete_of("a", 5));
  queue_.push(delete_of("b", 9));  // above every document: left for later
  auto alive = apply_deletes(s, cursor, stamps);
  ASSERT_TRUE(alive.has_value()) << alive.error().display();
  ASSERT_NE(*alive, nullptr);
  // Stamp 3 is below 5, so document 0 goes. Document 1 has the delete's own stamp and stays: the
  // comparison is strict.
  EXPECT_FALSE((*alive)->contains(0));
  EXPECT_TRUE((*alive)->contains(1));
  EXPECT_TRUE((*alive)->contains(2));
  EXPECT_TRUE((*alive)->contains(3));
  // The delete at 9 lies above the highest stamp, 8, so the cursor stops on it and does not
  // consume it.
  ASSERT_NE(cursor.get(), nullptr);
  EXPECT_EQ(cursor.get()->opstamp, 9U);
}

TEST_F(DeletesTest, ApplyDeletesWithNothingQueuedOrNothingMatching) {
  const index::Segment s = segment({"a", "b"});
  DeleteCursor at_end = queue_.cursor();
  auto none = apply_deletes(s, at_end, std::vector<Opstamp>{1, 2});
  ASSERT_TRUE(none.has_value());
  // A null set inside a successful result means that no document was deleted, which callers must
  // tell apart from an error.
  EXPECT_EQ(*none, nullptr);
  queue_.push(delete_of("zzz", 10));
  auto unmatched = apply_deletes(s, at_end, std::vector<Opstamp>{1, 2});
  ASSERT_TRUE(unmatched.has_value());
  EXPECT_EQ(*unmatched, nullptr);
}

TEST_F(DeletesTest, AdvanceDeletesWritesOneFileAndOnlyWhenDeletesGrow) {
  const index::Segment s = segment({"a", "b", "a"});
  SegmentEntry entry(s.meta(), queue_.cursor(), nullptr);
  queue_.push(delete_of("zzz", 10));
  ASSERT_TRUE(advance_deletes(s, entry, 11));
  EXPECT_FALSE(entry.meta().has_deletes());  // nothing matched: no file
  EXPECT_TRUE(delete_files().empty());

  queue_.push(delete_of("a", 12));
  // The segment is opened again from the entry's meta, because s still holds the meta from before
  // any delete was recorded.
  ASSERT_TRUE(advance_deletes(index_.index->segment(entry.meta()), entry, 13));
  EXPECT_EQ(entry.meta().num_deleted_docs(), 2U);
  // The meta records the target of the call, 13, and not the delete's own opstamp, 12.
  EXPECT_EQ(entry.meta().delete_opstamp(), 13U);
  EXPECT_EQ(delete_files().size(), 1U);
  // The same target again: up to date, nothing written.
  ASSERT_TRUE(advance_deletes(index_.index->segment(entry.meta()), entry, 13));
  EXPECT_EQ(delete_files().size(), 1U);

  // A later delete of the same documents changes nothing on disk.
  queue_.push(delete_of("a", 14));
  ASSERT_TRUE(advance_deletes(index_.index->segment(entry.meta()), entry, 15));
  EXPECT_EQ(entry.meta().delete_opstamp(), 13U);
  EXPECT_EQ(delete_files().size(), 1U);

  // One more deleted document: a new file carrying all of them.
  queue_.push(delete_of("b", 16));
  ASSERT_TRUE(advance_deletes(index_.index->segment(entry.meta()), entry, 17));
  // Documents 0 and 2 went with "a", and document 1 now joins them.
  EXPECT_EQ(entry.meta().num_deleted_docs(), 3U);
  auto reader = SegmentReader::open(index_.index->segment(entry.meta()));
  ASSERT_TRUE(reader.has_value());
  EXPECT_EQ(reader->num_docs(), 0U);
}

// A weight that fails on its n-th use.
class FailingWeight final : public query::Weight {
 public:
  explicit FailingWeight(int fail_at) : fail_at_(fail_at) {}
  Result<std::unique_ptr<query::Scorer>> scorer(const SegmentReader&, query::Score) const override {
    return std::unexpected(SorbixError::internal_error("no scorer"));
  }
  Result<query::Explanation> explain(const SegmentReader&, query::DocId doc) const override {
    return std::unexpected(query::does_not_match(doc));
  }
  // Reports success without calling the callback, so a use that does not fail matches no document.
  Status for_each_no_score(const SegmentReader&, query::DocBlockCallback) const override {
    if (++calls_ == fail_at_) return std::unexpected(SorbixError::internal_error("weight failed"));
    return {};
  }

 private:
  int fail_at_;
  // Mutable because the counted method is const, and atomic so that the count stays exact if
  // segments are purged at the same time.
  mutable std::atomic<int> calls_{0};
};

TEST_F(DeletesTest, ACommitWhosePurgeFailsChangesNothing) {
  auto updater = SegmentUpdater::create(*index_.index, Stamper(0), queue_.cursor());
  ASSERT_TRUE(updater.has_value());
  for (const char* word : {"a", "b", "c"}) {
    index::Segment s = segment({word});
    s.meta().untrack_temp_docstore();
    ASSERT_TRUE(updater->schedule_add_segment(SegmentEntry(s.meta(), queue_.cursor(), nullptr)).wait());
  }
  const std::string before = index_.dir.read("meta.json");
  // With three segments and a failure on the second use, one purge has already succeeded when the
  // commit fails.
  queue_.push(DeleteOperation{5, std::make_shared<FailingWeight>(2)});
  auto committed = updater->schedule_commit(6, std::nullopt).wait();
  ASSERT_FALSE(committed.has_value());
  EXPECT_EQ(*committed.error().text(), "weight failed");
  EXPECT_EQ(index_.dir.read("meta.json"), before);
  auto entries = updater->segment_entries();
  ASSERT_EQ(entries.size(), 3U);
  EXPECT_TRUE(updater->load_meta()->segments.empty());  // all three still uncommitted
  for (auto& e : entries) {
    // A null here would mean that the cursor had passed the delete, and a later commit would then
    // miss it.
    ASSERT_NE(e.delete_cursor().get(), nullptr);  // registered cursors did not move
    EXPECT_FALSE(e.meta().has_deletes());
  }
}

}  // namespace
}  // namespace sorbix::indexer
