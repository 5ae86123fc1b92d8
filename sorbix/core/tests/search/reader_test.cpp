// The index reader: its first searcher, generations, reloads after commits
// made here and by another process, and failed reloads.

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "file_reads.h"
#include "query/basic_queries.h"
#include "sorbix/query/term_query.h"
#include "search_fixture.h"

extern char** environ;

namespace sorbix::search_testing {
namespace {

constexpr const char* kChildDirVariable = "SORBIX_READER_TEST_CHILD_DIR";

std::uint64_t num_docs(const search::Searcher& searcher) { return *searcher.total_num_docs(); }

// Waits (up to 10 s) until the reader's searcher holds `expected` documents.
bool wait_for_docs(const IndexReader& reader, std::uint64_t expected) {
  for (int i = 0; i < 200; ++i) {
    if (num_docs(reader.searcher()) == expected) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Counts the broadcasts of an index's meta.json watcher. Subscribed after a
// reader, its callback runs after the reader's in the same broadcast: once it
// has counted a broadcast, the reader has acted on that change.
class Broadcasts {
 public:
  explicit Broadcasts(const index::Index& index) : state_(std::make_shared<State>()) {
    auto handle = index.directory().watch([state = state_] {
      std::lock_guard lock(state->mutex);
      ++state->count;
      state->changed.notify_all();
    });
    if (!handle) std::abort();
    handle_ = std::move(*handle);
  }

  // Waits (up to 30 s) until `count` broadcasts have run.
  bool wait_for(int count) {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, std::chrono::seconds(30), [&] { return state_->count >= count; });
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    int count = 0;
  };
  std::shared_ptr<State> state_;
  directory::WatchHandle handle_;
};

TEST(IndexReader, DefaultsAndTheFirstSearcher) {
  SearchIndex idx;
  const auto builder = idx.index().reader_builder();
  EXPECT_EQ(builder.get_reload_policy(), ReloadPolicy::OnCommitWithDelay);
  EXPECT_EQ(builder.get_num_warming_threads(), 1u);
  EXPECT_EQ(builder.get_doc_store_cache_num_blocks(), 100u);
  auto reader = builder.build();
  ASSERT_TRUE(reader.has_value()) << reader.error().display();
  const auto searcher = reader->searcher();
  EXPECT_TRUE(searcher.segment_readers().empty());
  EXPECT_EQ(*query::AllQuery().count(searcher), 0u);
}

TEST(IndexReader, ManualReloadsTakeNewGenerations) {
  SearchIndex idx;
  auto reader = idx.index().reader_builder().reload_policy(ReloadPolicy::Manual).build();
  ASSERT_TRUE(reader.has_value());
  const auto first = reader->searcher();
  EXPECT_EQ(first.generation().generation_id, 0u);
  idx.commit_segments({{body_doc("one"), body_doc("two")}});
  EXPECT_EQ(num_docs(reader->searcher()), 0u);
  ASSERT_TRUE(reader->reload().has_value());
  const auto second = reader->searcher();
  EXPECT_EQ(second.generation().generation_id, 1u);
  EXPECT_EQ(num_docs(second), 2u);
  EXPECT_EQ(second.generation().segments.size(), 1u);
  // A searcher taken before keeps its segments.
  EXPECT_EQ(num_docs(first), 0u);
  ASSERT_TRUE(reader->reload().has_value());
  EXPECT_EQ(reader->searcher().generation().generation_id, 2u);
}

// A reload after a commit keeps the readers of the segments it did not
// change (sharing their cached per-field readers), gives a segment whose
// deletes changed its new alive set over the same files, and opens the new
// segment; the searcher sees the added documents and not the deleted ones.
TEST(IndexReader, AReloadOpensOnlyWhatTheCommitChanged) {
  SearchIndex idx;
  idx.commit_segments({{body_doc("kept one"), body_doc("kept two")}, {body_doc("old line"), body_doc("other line")}});
  auto reader = idx.index().reader_builder().reload_policy(ReloadPolicy::Manual).build();
  ASSERT_TRUE(reader.has_value()) << reader.error().display();
  const auto before = reader->searcher();
  ASSERT_EQ(before.segment_readers().size(), 2u);
  auto kept_postings = before.segment_readers()[0].inverted_index(kBody);
  auto changed_postings = before.segment_readers()[1].inverted_index(kBody);
  ASSERT_TRUE(kept_postings && changed_postings);

  // The replaced document goes, its new version comes in a new segment.
  idx.delete_docs(1, {0});
  idx.commit_segments({{body_doc("new line")}});
  ASSERT_TRUE(reader->reload().has_value());
  const auto after = reader->searcher();
  ASSERT_EQ(after.segment_readers().size(), 3u);
  const auto& kept = after.segment_readers()[0];
  const auto& changed = after.segment_readers()[1];
  EXPECT_EQ(kept.segment_id(), before.segment_readers()[0].segment_id());
  EXPECT_EQ(*kept.inverted_index(kBody), *kept_postings) << "the unchanged segment was opened again";
  EXPECT_EQ(changed.segment_id(), before.segment_readers()[1].segment_id());
  EXPECT_EQ(*changed.inverted_index(kBody), *changed_postings) << "new deletes need no new postings";
  EXPECT_EQ(changed.num_docs(), 1u);
  EXPECT_TRUE(changed.is_deleted(0));
  EXPECT_FALSE(before.segment_readers()[1].is_deleted(0)) << "the earlier searcher keeps its snapshot";
  EXPECT_EQ(*query::AllQuery().count(after), 4u);
  const auto hits = [&](const search::Searcher& searcher, std::string_view word) {
    return *query::TermQuery(body_term(word), schema::IndexRecordOption::Basic).count(searcher);
  };
  EXPECT_EQ(hits(after, "old"), 0u);
  EXPECT_EQ(hits(after, "new"), 1u);
  EXPECT_EQ(hits(after, "line"), 2u);
  EXPECT_EQ(hits(before, "old"), 1u);
  EXPECT_EQ(hits(before, "new"), 0u);
  // The stores of the segments it kept are not read again: their checked
  // skip indexes are shared, each searcher with a cache of its own; the new
  // segment's store is opened. Every searcher reads its documents.
  const auto& stores_before = before.inner()->store_readers();
  const auto& stores_after = after.inner()->store_readers();
  ASSERT_EQ(stores_after.size(), 3u);
  (void)*before.doc(DocAddress{0, 1});
  EXPECT_EQ(&stores_after[0].skip_index(), &stores_before[0].skip_index());
  EXPECT_EQ(&stores_after[1].skip_index(), &stores_before[1].skip_index());
  EXPECT_NE(&stores_after[2].skip_index(), &stores_before[0].skip_index());
  EXPECT_NE(&stores_after[2].skip_index(), &stores_before[1].skip_index());
  EXPECT_EQ(stores_after[0].cache_stats().num_entries, 0u) << "the cache came along with the store";
  EXPECT_EQ(stores_before[0].cache_stats().num_entries, 1u);
  const auto body_of = [](const search::Searcher& searcher, DocAddress address) {
    auto doc = searcher.doc(address);
    EXPECT_TRUE(doc.has_value());
    const auto* value = doc ? doc->get_first(kBody) : nullptr;
    return value != nullptr && value->as_str() != nullptr ? *value->as_str() : std::string();
  };
  EXPECT_EQ(body_of(after, DocAddress{0, 1}), "kept two");
  EXPECT_EQ(body_of(after, DocAddress{1, 1}), "other line");
  EXPECT_EQ(body_of(after, DocAddress{2, 0}), "new line");
  EXPECT_EQ(body_of(before, DocAddress{1, 0}), "old line");

  // Deleting from a segment again reads its newer alive set, and a segment
  // that left the index (merged away) leaves the searcher.
  idx.delete_docs(1, {0, 1});
  idx.committed.erase(idx.committed.begin());
  idx.save();
  ASSERT_TRUE(reader->reload().has_value());
  const auto last = reader->searcher();
  ASSERT_EQ(last.segment_readers().size(), 2u);
  EXPECT_EQ(last.segment_readers()[0].num_docs(), 0u);
  EXPECT_EQ(hits(last, "line"), 1u);
  EXPECT_EQ(hits(last, "kept"), 0u);
}

TEST(IndexReader, ReloadsAfterACommitAndKeepsTheSearcherWhenReloadFails) {
  SearchIndex idx;
  idx.commit_segments({{body_doc("a")}});
  auto reader = idx.index().reader_builder().build();
  ASSERT_TRUE(reader.has_value());
  EXPECT_EQ(num_docs(reader->searcher()), 1u);
  idx.commit_segments({{body_doc("b"), body_doc("c")}});
  EXPECT_TRUE(wait_for_docs(*reader, 3));

  // meta.json names a segment whose files do not exist: the reload fails,
  // the old searcher keeps serving.
  const auto before = reader->searcher();
  Broadcasts broadcasts(idx.index());
  idx.committed.push_back(idx.index().new_segment_meta(index::SegmentId::generate_random(), 4));
  idx.save();
  EXPECT_FALSE(reader->reload().has_value());
  ASSERT_TRUE(broadcasts.wait_for(1)) << "the watcher never saw the commit";
  EXPECT_EQ(num_docs(reader->searcher()), 3u);
  EXPECT_EQ(reader->searcher().inner(), before.inner());

  // The next good commit is picked up again.
  idx.committed.pop_back();
  idx.commit_segments({{body_doc("d")}});
  EXPECT_TRUE(wait_for_docs(*reader, 4));
}

// Opening a reader on an index nobody changes takes no second searcher: the
// watch starts from the meta the first searcher loaded. A commit afterwards
// is still picked up, by the one reload it causes.
TEST(IndexReader, NoReloadWhileTheMetaIsUnchanged) {
  SearchIndex idx;
  idx.commit_segments({{body_doc("a")}});
  auto reader = idx.index().reader_builder().build();
  ASSERT_TRUE(reader.has_value());
  EXPECT_EQ(reader->searcher().generation().generation_id, 0u);
  // Two reads of meta.json after the build: the watcher has polled, and
  // acted on that poll, at least once.
  sorbix::testing::FileReads reads(idx.test.dir.path(), "meta.json");
  ASSERT_TRUE(reads.wait_for(2));
  Broadcasts broadcasts(idx.index());
  idx.commit_segments({{body_doc("b")}});
  ASSERT_TRUE(broadcasts.wait_for(1));
  EXPECT_EQ(num_docs(reader->searcher()), 2u);
  EXPECT_EQ(reader->searcher().generation().generation_id, 1u) << "reloaded although meta.json did not change";
}

// Run as a child by the test below: commits one segment of two documents
// into the index folder named by the environment.
TEST(ReaderChild, CommitsOneSegment) {
  const char* dir = std::getenv(kChildDirVariable);
  if (dir == nullptr) GTEST_SKIP() << "runs as the child of CommitByAnotherProcess";
  auto index = Index::open_in_dir(dir);
  ASSERT_TRUE(index.has_value()) << index.error().display();
  auto metas = index->load_metas();
  ASSERT_TRUE(metas.has_value());
  index::Segment segment = index->new_segment();
  auto writer = indexer::SegmentWriter::for_segment(indexer::testing::kBudget, segment);
  ASSERT_TRUE(writer.has_value());
  ASSERT_TRUE(writer->add_document(indexer::AddOperation{5000, body_doc("from the child")}).has_value());
  ASSERT_TRUE(writer->add_document(indexer::AddOperation{5001, body_doc("child again")}).has_value());
  const std::uint32_t max_doc = writer->max_doc();
  ASSERT_TRUE(std::move(*writer).finalize().has_value());
  metas->segments.push_back(segment.with_max_doc(max_doc).meta());
  metas->opstamp = 5002;
  ASSERT_TRUE(index->save_metas(*metas).has_value());
}

TEST(IndexReader, SeesACommitByAnotherProcess) {
  SearchIndex idx;
  idx.commit_segments({{body_doc("parent")}});
  auto reader = idx.index().reader_builder().build();
  ASSERT_TRUE(reader.has_value());
  const auto before = reader->searcher();

  const std::string variable = std::string(kChildDirVariable) + "=" + idx.test.dir.path().string();
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  env.push_back(const_cast<char*>(variable.c_str()));
  env.push_back(nullptr);
  std::string filter = "--gtest_filter=ReaderChild.CommitsOneSegment";
  std::string self = "/proc/self/exe";
  char* argv[] = {self.data(), filter.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, env.data()), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  EXPECT_TRUE(wait_for_docs(*reader, 3));
  const auto after = reader->searcher();
  ASSERT_EQ(after.segment_readers().size(), 2u);
  auto doc = after.doc(DocAddress{1, 0});
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(*doc->begin()->value.as_str(), "from the child");
  EXPECT_EQ(num_docs(before), 1u);
}

}  // namespace
}  // namespace sorbix::search_testing
