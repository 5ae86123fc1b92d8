#include "sorbix/indexer/index_writer.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "indexer/deletes.h"
#include "process_threads.h"
#include "sorbix/common/thread_name.h"
#include "sorbix/common/work_pool.h"
#include "sorbix/reader/index_reader.h"
#include "writer_fixture.h"

namespace sorbix::indexer {
namespace {

using testing::live_ids;
using sorbix::testing::process_thread_names;
using testing::WriterIndex;

std::multiset<std::string> ids_of(std::initializer_list<std::uint64_t> ids) {
  std::multiset<std::string> out;
  for (auto id : ids) out.insert("d" + std::to_string(id));
  return out;
}

TEST(SplitMemoryBudget, Table) {
  struct Case {
    std::size_t processors;
    std::size_t budget;
    ThreadSplit expected;
  };
  const Case cases[] = {
      {16, 512'000'000, {8, 64'000'000}}, {8, 50'000'000, {3, 16'666'666}},  {1, 10'000'000, {1, 10'000'000}},
      {1, 15'000'000, {1, 15'000'000}},   {8, 100'000'000, {6, 16'666'666}}, {4, 512'000'000, {4, 128'000'000}},
      {0, 30'000'000, {1, 30'000'000}},   {8, 29'999'999, {1, 29'999'999}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(split_memory_budget(c.processors, c.budget), c.expected) << c.processors << " " << c.budget;
  }
}

TEST(IndexWriter, BudgetOutOfRangeIsRefusedAndTheLockReleased) {
  WriterIndex t;
  struct Case {
    std::size_t budget;
    const char* text;
  };
  for (const Case c : {Case{14'999'999, "The memory arena in bytes per thread needs to be at least 15000000."},
                       Case{4'293'967'295, "The memory arena in bytes per thread cannot exceed 4293967295"}}) {
    auto w = t.index->writer_with_num_threads(1, c.budget);
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error().kind(), SorbixErrorKind::InvalidArgument);
    EXPECT_EQ(*w.error().text(), c.text);
  }
  EXPECT_TRUE(t.index->writer_with_num_threads(1, 15'000'000).has_value());
}

TEST(IndexWriter, OneWriterAtATime) {
  WriterIndex t;
  {
    IndexWriter first = t.writer();
    auto second = t.index->writer(testing::kWriterBudget);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().kind(), SorbixErrorKind::LockFailure);
    ASSERT_NE(second.error().lock_failure(), nullptr);
    EXPECT_TRUE(second.error().lock_failure()->error.is_busy());
    EXPECT_EQ(second.error().lock_failure()->explanation,
              "Failed to acquire index lock. If you are using a regular directory, this means there is already an "
              "`IndexWriter` working on this `Directory`, in this process or in a different process.");
  }
  EXPECT_TRUE(t.index->writer(testing::kWriterBudget).has_value());
}

TEST(IndexWriter, OpstampsAndDeleteOrder) {
  WriterIndex t;
  IndexWriter w = t.writer(2);
  EXPECT_EQ(*w.add_document(testing::writer_doc(t.fields, 0, 7)), 0U);
  EXPECT_EQ(w.delete_term(testing::group_term(t.fields, 7)), 1U);
  EXPECT_EQ(*w.add_document(testing::writer_doc(t.fields, 1, 7)), 2U);
  auto committed = w.commit();
  ASSERT_TRUE(committed.has_value()) << committed.error().display();
  // After the considerations of merges of one or two registered segments
  // (two workers may each have built one).
  EXPECT_TRUE(*committed == 4U || *committed == 5U) << *committed;
  EXPECT_EQ(live_ids(t.dir.path()), ids_of({1}));
  // The next writer continues from the committed opstamp.
  { IndexWriter unused = std::move(w); }
  IndexWriter next = t.writer();
  EXPECT_EQ(*next.add_document(testing::writer_doc(t.fields, 2, 1)), *committed);
}

TEST(IndexWriter, FirstOpstampIsTheCommittedOne) {
  WriterIndex t;
  IndexMeta meta = IndexMeta::for_new_index(t.index->schema(), t.index->settings());
  meta.opstamp = 41;
  ASSERT_TRUE(t.index->save_metas(meta));
  IndexWriter w = t.writer();
  EXPECT_EQ(*w.add_document(testing::writer_doc(t.fields, 0, 0)), 41U);
  EXPECT_EQ(w.delete_term(testing::group_term(t.fields, 0)), 42U);
}

// Every consideration of merges takes an opstamp: once after a segment is
// registered and once after each commit, merging or not.
TEST(IndexWriter, OpstampsCountEveryConsiderationOfMerges) {
  struct Case {
    const char* ops;  // a: add, d: delete, c: commit
    std::vector<Opstamp> commits;
    Opstamp next;  // the opstamp of an add after the last commit
  };
  const Case cases[] = {
      {"aac", {3}, 5},        // adds 0 and 1, segment 2, commit 3, after it 4
      {"adac", {4}, 6},       // adds 0 and 2, delete 1, segment 3, commit 4
      {"c", {0}, 2},          // no segment: commit 0, after it 1
      {"acc", {2, 4}, 6},     // the second commit registers no segment
      {"acac", {2, 6}, 8},    // add 4, segment 5, commit 6
  };
  for (const Case& c : cases) {
    WriterIndex t;
    IndexWriter w = t.writer();
    std::vector<Opstamp> commits;
    for (std::size_t i = 0; c.ops[i] != '\0'; ++i) {
      switch (c.ops[i]) {
        case 'a': ASSERT_TRUE(w.add_document(testing::writer_doc(t.fields, i, 0))); break;
        case 'd': w.delete_term(testing::group_term(t.fields, 9)); break;
        default: {
          auto committed = w.commit();
          ASSERT_TRUE(committed) << committed.error().display();
          commits.push_back(*committed);
        }
      }
    }
    EXPECT_EQ(commits, c.commits) << c.ops;
    EXPECT_EQ(*w.add_document(testing::writer_doc(t.fields, 99, 0)), c.next) << c.ops;
  }
}

TEST(IndexWriter, EmptyCommitWritesTheNewOpstampOnly) {
  WriterIndex t;
  IndexWriter w = t.writer();
  ASSERT_TRUE(w.add_document(testing::writer_doc(t.fields, 0, 0)));
  ASSERT_EQ(*w.commit(), 2U);
  ASSERT_EQ(*w.commit(), 4U);
  auto reopened = Index::open_in_dir(t.dir.path());
  ASSERT_TRUE(reopened);
  auto metas = reopened->load_metas();
  ASSERT_TRUE(metas);
  EXPECT_EQ(metas->opstamp, 4U);
  EXPECT_EQ(metas->segments.size(), 1U);
  EXPECT_EQ(live_ids(t.dir.path()), ids_of({0}));
}

TEST(IndexWriter, DroppedWithoutCommitLeavesTheIndexAndReleasesTheLock) {
  WriterIndex t;
  const std::string before = t.dir.read("meta.json");
  {
    IndexWriter w = t.writer(2);
    for (std::uint64_t i = 0; i < 50; ++i) ASSERT_TRUE(w.add_document(testing::writer_doc(t.fields, i, 0)));
  }
  EXPECT_EQ(t.dir.read("meta.json"), before);
  IndexWriter again = t.writer();
  ASSERT_TRUE(again.commit());
  EXPECT_TRUE(live_ids(t.dir.path()).empty());
}

TEST(IndexWriter, DeleteOnAFieldNotIndexedOnlyTakesAnOpstamp) {
  WriterIndex t;
  IndexWriter w = t.writer();
  ASSERT_TRUE(w.add_document(testing::writer_doc(t.fields, 0, 0)));
  EXPECT_EQ(w.delete_term(schema::Term::from_field_text(t.fields.note, "n")), 1U);
  ASSERT_TRUE(w.commit());
  EXPECT_EQ(live_ids(t.dir.path()), ids_of({0}));
}

TEST(IndexWriter, ABadDocumentIsRefusedAlone) {
  WriterIndex t;
  IndexWriter w = t.writer();
  ASSERT_TRUE(w.add_document(testing::writer_doc(t.fields, 0, 0)));
  schema::Document bad = testing::writer_doc(t.fields, 1, 0);
  bad.add_text(schema::Field(99), "x");  // a field the schema lacks
  auto refused = w.add_document(std::move(bad));
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().kind(), SorbixErrorKind::ErrorInThread);
  EXPECT_EQ(*w.add_document(testing::writer_doc(t.fields, 2, 0)), 1U);  // nothing was stamped for it
  ASSERT_TRUE(w.commit());
  EXPECT_EQ(live_ids(t.dir.path()), ids_of({0, 2}));
}

// Deletes reach committed segments (a deletes file) and the segments
// written since, and only documents added before the delete.
TEST(IndexWriter, DeletesAcrossCommitsWriteDeleteFiles) {
  WriterIndex t;
  IndexWriter w = t.writer();
  for (std::uint64_t i = 0; i < 70; ++i) ASSERT_TRUE(w.add_document(testing::writer_doc(t.fields, i, i % 2)));
  ASSERT_TRUE(w.commit());
  w.delete_term(testing::group_term(t.fields, 1));
  ASSERT_TRUE(w.add_document(testing::writer_doc(t.fields, 71, 1)));
  const Opstamp committed = *w.commit();
  std::multiset<std::string> expected;
  for (std::uint64_t i = 0; i < 70; i += 2) expected.insert("d" + std::to_string(i));
  expected.insert("d71");
  EXPECT_EQ(live_ids(t.dir.path()), expected);

  auto metas = Index::open_in_dir(t.dir.path())->load_metas();
  ASSERT_TRUE(metas);
  ASSERT_EQ(metas->segments.size(), 2U);
  const SegmentMeta& big = metas->segments[0];
  EXPECT_EQ(big.max_doc(), 70U);
  EXPECT_EQ(big.num_deleted_docs(), 35U);
  EXPECT_EQ(big.delete_opstamp(), committed);
  auto del = t.index->directory().open_read(big.relative_path(index::SegmentComponent::Delete));
  ASSERT_TRUE(del.has_value());
  EXPECT_EQ(del->len(), 4U + 16U);  // 70 documents: max value and two words
  EXPECT_FALSE(metas->segments[1].has_deletes());
}

// Commits may apply their deletes through segment readers a searcher opened
// before: a reader that no longer has the segment's latest deletes (taken
// before an earlier commit) must not bring deleted documents back, and a
// segment the readers do not know is opened as usual.
TEST(IndexWriter, DeletesThroughReadersOpenedBefore) {
  WriterIndex t;
  {
    IndexWriter w = t.writer();
    for (std::uint64_t i = 0; i < 6; ++i) ASSERT_TRUE(w.add_document(testing::writer_doc(t.fields, i, i % 3)));
    ASSERT_TRUE(w.commit());
  }
  auto reader = t.index->reader_builder().reload_policy(reader::ReloadPolicy::Manual).build();
  ASSERT_TRUE(reader.has_value()) << reader.error().display();
  const search::Searcher before = reader->searcher();
  ASSERT_EQ(before.segment_readers().size(), 1u);
  const std::vector<std::set<std::string>> expected = {
      {"d1", "d2", "d4", "d5", "d6"}, {"d2", "d5", "d6", "d7"}, {"d6", "d7", "d8"}};
  for (std::uint64_t round = 0; round < 3; ++round) {
    IndexWriter w = t.writer();
    w.offer_open_readers(before.segment_readers());  // stale from the second round on
    w.delete_term(testing::group_term(t.fields, round));
    ASSERT_TRUE(w.add_document(testing::writer_doc(t.fields, 6 + round, 3)));
    ASSERT_TRUE(w.commit());
    const auto live = live_ids(t.dir.path());
    EXPECT_EQ(std::set<std::string>(live.begin(), live.end()), expected[round]) << "round " << round;
    EXPECT_EQ(live.size(), expected[round].size());
  }
}

TEST(IndexWriter, FullyDeletedSegmentsLeaveTheIndex) {
  WriterIndex t;
  IndexWriter w = t.writer();
  for (std::uint64_t i = 0; i < 5; ++i) ASSERT_TRUE(w.add_document(testing::writer_doc(t.fields, i, 3)));
  ASSERT_TRUE(w.commit());
  w.delete_term(testing::group_term(t.fields, 3));
  ASSERT_TRUE(w.commit());
  auto metas = Index::open_in_dir(t.dir.path())->load_metas();
  ASSERT_TRUE(metas);
  EXPECT_TRUE(metas->segments.empty());
}

// A log that grows is indexed again whole: each update deletes every
// document of the small segment the last one made. Such a segment leaves
// the index without a deletes file ever written or recorded for it (one
// more file, record write and sync per update): a folder standing where
// that file would go does not stop the commit. Deletes in a segment that
// keeps documents are written as before.
TEST(IndexWriter, ASegmentLeftWithoutDocumentsGetsNoDeletesFile) {
  WriterIndex t;
  {
    IndexWriter w = t.writer();
    for (std::uint64_t i = 0; i < 4; ++i) ASSERT_TRUE(w.add_document(testing::writer_doc(t.fields, i, i % 2)));
    ASSERT_TRUE(w.commit());
  }
  for (std::uint64_t round = 0; round < 3; ++round) {
    auto before = Index::open_in_dir(t.dir.path())->load_metas();
    ASSERT_TRUE(before);
    IndexWriter w = t.writer();  // a new writer each time, as each update of the command line makes
    w.delete_term(testing::group_term(t.fields, 5 + round));
    auto added = w.add_document(testing::writer_doc(t.fields, 10 + round, 5 + round + 1));
    ASSERT_TRUE(added);
    if (round > 0) {
      // The last round's segment of one document, all of it deleted now, and
      // the commit's opstamp (a consideration of merges takes one first).
      const auto small = std::find_if(before->segments.begin(), before->segments.end(),
                                      [](const SegmentMeta& m) { return m.max_doc() == 1; });
      ASSERT_NE(small, before->segments.end());
      const std::string in_the_way = small->id().uuid_string() + "." + std::to_string(*added + 2) + ".del";
      std::filesystem::create_directories(t.dir.path() / in_the_way);
      t.dir.write(in_the_way + "/x", "a folder where the deletes file would go");
    }
    auto committed = w.commit();
    ASSERT_TRUE(committed) << "round " << round << ": " << committed.error().display();
    ASSERT_EQ(*committed, *added + 2);  // the name the folder took: the commit's own stamp follows one more
    EXPECT_EQ(t.dir.read(".managed.json").find(".del"), std::string::npos) << t.dir.read(".managed.json");
    auto metas = Index::open_in_dir(t.dir.path())->load_metas();
    ASSERT_TRUE(metas);
    EXPECT_EQ(metas->segments.size(), 2U) << "round " << round;
    EXPECT_EQ(live_ids(t.dir.path()),
              (std::multiset<std::string>{"d0", "d1", "d2", "d3", "d" + std::to_string(10 + round)}));
  }
  IndexWriter w = t.writer();
  w.delete_term(testing::group_term(t.fields, 1));
  ASSERT_TRUE(w.commit());
  EXPECT_EQ(live_ids(t.dir.path()), (std::multiset<std::string>{"d0", "d2", "d12"}));
  EXPECT_NE(t.dir.read(".managed.json").find(".del"), std::string::npos);
}

// A run killed after it wrote a deletes file but before its meta.json leaves
// a file no committed meta names. The next run stamps the same operations,
// so it comes to the same deletes file name; the leftover is garbage and
// must not stop the commit, whether ".managed.json" recorded it or not.
TEST(IndexWriter, ADeletesFileLeftByAKilledRunIsReplaced) {
  for (const bool recorded : {false, true}) {
    SCOPED_TRACE(recorded ? "recorded in .managed.json" : "unknown to .managed.json");
    WriterIndex t;
    {
      IndexWriter w = t.writer();
      for (std::uint64_t i = 0; i < 70; ++i) ASSERT_TRUE(w.add_document(testing::writer_doc(t.fields, i, i % 2)));
      ASSERT_TRUE(w.commit());
    }
    directory::testing::TempDir snapshot;
    for (const auto& e : std::filesystem::directory_iterator(t.dir.path())) {
      std::filesystem::copy_file(e.path(), snapshot.path() / e.path().filename());
    }
    // The run that is "killed": it deletes group 1 and commits.
    std::string del_name;
    std::string del_bytes;
    {
      auto index = Index::open_in_dir(t.dir.path());
      ASSERT_TRUE(index);
      auto w = index->writer_with_num_threads(1, testing::kWriterBudget);
      ASSERT_TRUE(w);
      w->delete_term(testing::group_term(t.fields, 1));
      ASSERT_TRUE(w->commit());
    }
    for (const std::string& name : t.dir.names()) {
      if (name.ends_with(".del")) del_name = name;
    }
    ASSERT_FALSE(del_name.empty());
    del_bytes = t.dir.read(del_name);
    const std::string managed_after = t.dir.read(".managed.json");
    // Back to before that run, with its deletes file (and, when recorded,
    // its record) left behind.
    for (const std::string& name : t.dir.names()) std::filesystem::remove(t.dir.path() / name);
    for (const auto& e : std::filesystem::directory_iterator(snapshot.path())) {
      std::filesystem::copy_file(e.path(), t.dir.path() / e.path().filename());
    }
    t.dir.write(del_name, del_bytes.substr(0, del_bytes.size() / 2));  // cut short by the kill
    if (recorded) t.dir.write(".managed.json", managed_after);

    {
      auto index = Index::open_in_dir(t.dir.path());
      ASSERT_TRUE(index);
      auto w = index->writer_with_num_threads(1, testing::kWriterBudget);
      ASSERT_TRUE(w);
      w->delete_term(testing::group_term(t.fields, 1));
      auto committed = w->commit();
      ASSERT_TRUE(committed) << committed.error().display();
    }
    std::multiset<std::string> expected;
    for (std::uint64_t i = 0; i < 70; i += 2) expected.insert("d" + std::to_string(i));
    EXPECT_EQ(live_ids(t.dir.path()), expected);
    EXPECT_EQ(t.dir.read(del_name), del_bytes);
  }
}

// After a commit, every engine file in the folder belongs to a segment of
// meta.json: abandoned segments, older deletes files and temporary stores
// are gone.
TEST(IndexWriter, GarbageCollectionLeavesOnlyFilesInUse) {
  WriterIndex t;
  {
    IndexWriter dropped = t.writer(2);
    for (std::uint64_t i = 0; i < 30; ++i) ASSERT_TRUE(dropped.add_document(testing::writer_doc(t.fields, i, i % 3)));
  }
  IndexWriter w = t.writer(2);
  for (std::uint64_t i = 0; i < 30; ++i) ASSERT_TRUE(w.add_document(testing::writer_doc(t.fields, i, i % 3)));
  ASSERT_TRUE(w.commit());
  w.delete_term(testing::group_term(t.fields, 0));
  ASSERT_TRUE(w.commit());
  w.delete_term(testing::group_term(t.fields, 1));
  ASSERT_TRUE(w.commit());

  auto metas = Index::open_in_dir(t.dir.path())->load_metas();
  ASSERT_TRUE(metas);
  std::set<std::string> allowed = {"meta.json"};
  for (const auto& s : metas->segments) {
    for (const auto& f : s.list_files()) allowed.insert(f.string());
  }
  for (const std::string& name : t.dir.names()) {
    if (name.starts_with(".")) continue;  // lock files and the managed-file record
    EXPECT_TRUE(allowed.contains(name)) << name;
  }
  std::multiset<std::string> expected;
  for (std::uint64_t i = 2; i < 30; i += 3) expected.insert("d" + std::to_string(i));
  EXPECT_EQ(live_ids(t.dir.path()), expected);
}

// A worker that fails (here: its segment writer cannot be made, the body's
// tokenizer does not exist) kills the writer: adds fail with the killed
// text carrying the worker's own error, and the commit reports that error.
TEST(IndexWriter, AFailedWorkerKillsTheWriter) {
  WriterIndex t("no-such-tokenizer");
  IndexWriter w = t.writer();
  ASSERT_TRUE(w.add_document(testing::writer_doc(t.fields, 0, 0)));
  // Runs queue only while fewer wait than there are workers, and the dead
  // worker takes none: the next run waits until the kill shuts the queue,
  // and fails then. So the loop ends after a few runs, however late the
  // worker fails.
  Result<Opstamp> run = 0;
  for (int i = 0; i < 100 && run.has_value(); ++i) {
    std::vector<schema::Document> docs;
    docs.push_back(testing::writer_doc(t.fields, 1, 0));
    run = w.add_documents(std::move(docs));
  }
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error().kind(), SorbixErrorKind::ErrorInThread);
  const Result<Opstamp> added = w.add_document(testing::writer_doc(t.fields, 2, 0));
  ASSERT_FALSE(added.has_value());
  EXPECT_EQ(added.error().kind(), SorbixErrorKind::ErrorInThread);
  EXPECT_EQ(*added.error().text(), *run.error().text());
  const std::string killed = *added.error().text();
  EXPECT_TRUE(killed.starts_with("An index writer was killed.. A worker thread encountered an error: ")) << killed;
  auto committed = w.commit();
  ASSERT_FALSE(committed.has_value());
  EXPECT_EQ(committed.error().kind(), SorbixErrorKind::SchemaError);
  EXPECT_TRUE(killed.ends_with(committed.error().display())) << killed;
}

// Random adds and deletes by group from 1-4 threads, commits and
// rollbacks (a writer dropped without committing), checked after every
// commit against a model that replays the operations in opstamp order.
TEST(IndexWriter, RandomOperationsAgainstAModel) {
  std::mt19937_64 rng(20261215);
  for (std::size_t threads = 1; threads <= 4; ++threads) {
    SCOPED_TRACE(threads);
    WriterIndex t;
    std::multiset<std::string> committed;  // the model's live documents
    std::map<std::string, std::uint64_t> group_of;
    std::optional<IndexWriter> w;
    std::uint64_t next_id = 0;
    for (int round = 0; round < 5; ++round) {
      if (!w) w.emplace(t.writer(threads == 4 ? 2 : 1));
      struct Op {
        bool is_delete;
        std::uint64_t value;  // id of an add, group of a delete
        std::uint64_t group;
      };
      std::mutex mutex;
      std::map<Opstamp, Op> ops;
      std::vector<std::thread> producers;
      for (std::size_t p = 0; p < threads; ++p) {
        const std::uint64_t seed = rng();
        const std::uint64_t first_id = next_id;
        next_id += 1000;
        producers.emplace_back([&, seed, first_id] {
          std::mt19937_64 local(seed);
          std::uint64_t id = first_id;
          const int n = 10 + static_cast<int>(local() % 40);
          for (int i = 0; i < n; ++i) {
            const std::uint64_t group = local() % 5;
            if (local() % 6 == 0) {
              const Opstamp s = w->delete_term(testing::group_term(t.fields, group));
              std::lock_guard lock(mutex);
              ops[s] = Op{true, group, group};
            } else {
              auto s = w->add_document(testing::writer_doc(t.fields, id, group));
              ASSERT_TRUE(s.has_value()) << s.error().display();
              std::lock_guard lock(mutex);
              ops[*s] = Op{false, id, group};
              ++id;
            }
          }
        });
      }
      for (auto& p : producers) p.join();
      if (rng() % 4 == 0) {
        w.reset();  // rollback: nothing of this round survives
        continue;
      }
      auto c = w->commit();
      ASSERT_TRUE(c.has_value()) << c.error().display();
      for (const auto& [stamp, op] : ops) {
        if (op.is_delete) {
          for (auto it = committed.begin(); it != committed.end();) {
            if (group_of[*it] == op.value) {
              it = committed.erase(it);
            } else {
              ++it;
            }
          }
        } else {
          const std::string id = "d" + std::to_string(op.value);
          group_of[id] = op.group;
          committed.insert(id);
        }
      }
      EXPECT_EQ(live_ids(t.dir.path()), committed) << "round " << round;
    }
  }
}

}  // namespace
}  // namespace sorbix::indexer

namespace sorbix::indexer {
namespace {

// A worker flushes its segment once its memory use reaches the budget
// minus the margin, and goes on with a new segment: nothing is lost across
// the flush.
TEST(IndexWriter, AFullBudgetFlushesAndStartsANewSegment) {
  WriterIndex t;
  IndexWriter w = t.writer(1);
  std::mt19937_64 rng(5);
  std::multiset<std::string> expected;
  std::string body;
  for (std::uint64_t i = 0; i < 1500; ++i) {
    body.clear();
    for (int k = 0; k < 300; ++k) body += "w" + std::to_string(rng() % 1'000'000) + " ";
    schema::Document doc = testing::writer_doc(t.fields, i, 0);
    doc.add_text(t.fields.body, body);
    ASSERT_TRUE(w.add_document(std::move(doc)));
    expected.insert("d" + std::to_string(i));
  }
  ASSERT_TRUE(w.commit());
  auto metas = Index::open_in_dir(t.dir.path())->load_metas();
  ASSERT_TRUE(metas);
  EXPECT_GE(metas->segments.size(), 2U);
  EXPECT_EQ(live_ids(t.dir.path()), expected);
}

// Workers carry the name "thrd-sorbix-index{n}" (the OS keeps its first 15
// bytes); a commit replaces them, so their number stays the same.
TEST(IndexWriter, WorkerThreadsAreNamedAndReplacedByACommit) {
  auto count_workers = [] { return process_thread_names().count(os_thread_name("thrd-sorbix-index0")); };
  WriterIndex t;
  {
    IndexWriter w = t.writer(3);
    EXPECT_EQ(count_workers(), 3U);
    ASSERT_TRUE(w.add_document(testing::writer_doc(t.fields, 0, 0)));
    ASSERT_TRUE(w.commit());
    EXPECT_EQ(count_workers(), 3U);
  }
  EXPECT_EQ(count_workers(), 0U);
}

// A dropped writer leaves no thread behind, not even the one that ran its
// last commit: a thread still freeing the writer's state after the drop
// would run on into the program's exit, or hold an allocator's lock in a
// child forked meanwhile. Whether the last hold on that state goes on the
// updater thread depends on timing, hence the rounds.
TEST(IndexWriter, NoThreadOutlivesTheWriter) {
  // The process's pool of helpers keeps its workers, at most one a
  // processor; every thread of the writer's own goes with it.
  const std::string pool_worker = "sorbix-work-";
  auto own_threads = [&] {
    std::multiset<std::string> names = process_thread_names();
    std::erase_if(names, [&](const std::string& name) { return name.starts_with(pool_worker); });
    return names;
  };
  // A joined thread can stay listed for a moment after its join returned:
  // the writer's own names are left out of the listing taken before, and
  // each later listing may take a while to come back to it (a thread that
  // outlives its writer never does).
  auto writer_thread = [](const std::string& name) {
    return name.starts_with("thrd-sorbix-index") || name.starts_with("segment_updater") ||
           name.starts_with("merge_thread_");
  };
  auto comes_back_to = [&](const std::multiset<std::string>& expected) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (own_threads() != expected) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
    return true;
  };
  WriterIndex t;
  // A first writer starts what a runtime starts once per process with the
  // first thread (ThreadSanitizer's background thread): counted as before.
  {
    IndexWriter w = t.writer(1);
    ASSERT_TRUE(w.add_document(testing::writer_doc(t.fields, 50, 0)));
    ASSERT_TRUE(w.commit());
  }
  std::multiset<std::string> before = own_threads();
  std::erase_if(before, writer_thread);
  for (std::uint64_t round = 0; round < 50; ++round) {
    {
      IndexWriter w = t.writer(1);
      ASSERT_TRUE(w.add_document(testing::writer_doc(t.fields, round, 0)));
      ASSERT_TRUE(w.commit());
    }
    ASSERT_TRUE(comes_back_to(before)) << "after round " << round << ": " << ::testing::PrintToString(own_threads());
    ASSERT_LE(work_pool::started_workers(), work_pool::capacity());
  }
}

}  // namespace
}  // namespace sorbix::indexer
