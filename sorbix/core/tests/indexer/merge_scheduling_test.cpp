#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>

#include <filesystem>
#include <fstream>
#include <string>

#include "sorbix/indexer/index_writer.h"
#include "writer_fixture.h"

namespace sorbix::indexer {
namespace {

using testing::live_ids;
using testing::WriterIndex;

std::size_t merge_threads_alive() {
  std::size_t n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.starts_with("merge_thread_")) ++n;
  }
  return n;
}

std::multiset<std::string> ids_upto(std::uint64_t n) {
  std::multiset<std::string> ids;
  for (std::uint64_t i = 0; i < n; ++i) ids.insert("d" + std::to_string(i));
  return ids;
}

// Eight commits of one document each give eight committed segments; the
// log policy merges them. Dropping the writer right after the eighth commit
// (while that merge runs) lets the merge finish and rewrite meta.json, and
// leaves no merge thread behind.
TEST(MergeScheduling, EightCommittedSegmentsMergeBeforeTheWriterIsDropped) {
  WriterIndex t;
  const std::size_t threads_before = merge_threads_alive();
  {
    IndexWriter w = t.writer();
    for (std::uint64_t i = 0; i < 8; ++i) {
      ASSERT_TRUE(w.add_document(testing::writer_doc(t.fields, i, i % 2)));
      ASSERT_TRUE(w.commit());
    }
  }
  EXPECT_EQ(merge_threads_alive(), threads_before);
  auto index = Index::open_in_dir(t.dir.path());
  ASSERT_TRUE(index);
  auto metas = index->load_metas();
  ASSERT_TRUE(metas);
  EXPECT_EQ(metas->segments.size(), 1u);
  EXPECT_EQ(live_ids(t.dir.path()), ids_upto(8));
  // Only the merged segment's files are left.
  std::size_t store_files = 0;
  for (const auto& f : std::filesystem::directory_iterator(t.dir.path())) store_files += f.path().extension() == ".store";
  EXPECT_EQ(store_files, 1u);
}

// Fewer segments than the policy's level size stay as they are.
TEST(MergeScheduling, SevenSegmentsAreNotMerged) {
  WriterIndex t;
  {
    IndexWriter w = t.writer();
    for (std::uint64_t i = 0; i < 7; ++i) {
      ASSERT_TRUE(w.add_document(testing::writer_doc(t.fields, i, 0)));
      ASSERT_TRUE(w.commit());
    }
  }
  EXPECT_EQ(Index::open_in_dir(t.dir.path())->load_metas()->segments.size(), 7u);
  EXPECT_EQ(live_ids(t.dir.path()), ids_upto(7));
}

// A merge whose sources hold a damaged file (here one flipped byte inside a
// store's blocks, which a merge would copy as they are) is refused by the
// checksum, the sources stay, and the merge is remembered so that later
// commits, in this writer or a later one, do not read them all again.
TEST(MergeScheduling, AMergeThatMeetsDamageIsNotStartedAgain) {
  WriterIndex t;
  {
    IndexWriter w = t.writer();
    for (std::uint64_t i = 0; i < 7; ++i) {
      ASSERT_TRUE(w.add_document(testing::writer_doc(t.fields, i, 0)));
      ASSERT_TRUE(w.commit());
    }
  }
  auto metas = Index::open_in_dir(t.dir.path())->load_metas();
  ASSERT_TRUE(metas);
  const std::string store = metas->segments[3].relative_path(index::SegmentComponent::Store).string();
  std::string bytes = t.dir.read(store);
  bytes[5] = static_cast<char>(bytes[5] ^ 0x40);
  t.dir.write(store, bytes);

  const auto failed = t.dir.path() / ".sorbix-failed-merges";
  {
    IndexWriter w = t.writer();
    ASSERT_TRUE(w.add_document(testing::writer_doc(t.fields, 7, 0)));
    ASSERT_TRUE(w.commit());  // eight segments: the merge starts, and fails
  }
  EXPECT_EQ(Index::open_in_dir(t.dir.path())->load_metas()->segments.size(), 8u);
  ASSERT_TRUE(std::filesystem::exists(failed));
  const std::string record = t.dir.read(".sorbix-failed-merges");
  EXPECT_EQ(std::count(record.begin(), record.end(), '\n'), 1);
  EXPECT_EQ(std::count(record.begin(), record.end(), ' '), 7);  // the eight segments of the merge
  EXPECT_NE(record.find(metas->segments[3].id().uuid_string()), std::string::npos);

  struct stat before {};
  ASSERT_EQ(::stat(failed.c_str(), &before), 0);
  {
    IndexWriter w = t.writer();
    ASSERT_TRUE(w.commit());  // the same eight segments: not merged again
    ASSERT_TRUE(w.commit());
  }
  struct stat after {};
  ASSERT_EQ(::stat(failed.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);  // the record was not written again
  EXPECT_EQ(t.dir.read(".sorbix-failed-merges"), record);
  EXPECT_EQ(Index::open_in_dir(t.dir.path())->load_metas()->segments.size(), 8u);
}

}  // namespace
}  // namespace sorbix::indexer
