#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <random>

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

// Fewer segments than the policy's level size stay as they are, and a
// writer that never merges never starts a merge thread.
TEST(MergeScheduling, SevenSegmentsAreNotMerged) {
  WriterIndex t;
  const std::size_t threads_before = merge_threads_alive();
  {
    IndexWriter w = t.writer();
    for (std::uint64_t i = 0; i < 7; ++i) {
      ASSERT_TRUE(w.add_document(testing::writer_doc(t.fields, i, 0)));
      ASSERT_TRUE(w.commit());
    }
    EXPECT_EQ(merge_threads_alive(), threads_before);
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


// A merge that runs out of disk space leaves nothing of its output: the
// index folder holds the files of the committed segments only, so the
// space is free again at once, not at some later commit (which the full
// disk would fail). The folder is a small tmpfs (mounting needs root).
TEST(MergeScheduling, AMergeThatRunsOutOfSpaceLeavesNoFiles) {
  directory::testing::TempDir outer;
  const std::filesystem::path disk = outer.path() / "disk";
  std::filesystem::create_directories(disk);
  if (::geteuid() != 0 || ::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=4m") != 0) {
    GTEST_SKIP() << "needs root to mount a small tmpfs";
  }
  struct Unmount {
    std::filesystem::path path;
    ~Unmount() { ::umount(path.c_str()); }
  } unmount{disk};
  const std::filesystem::path folder = disk / "index";
  std::filesystem::create_directories(folder);
  testing::WriterFields fields;
  IndexSettings settings;
  settings.docstore_compress_dedicated_thread = false;
  auto index = IndexBuilder().schema(testing::writer_schema(&fields)).settings(settings).create_in_dir(folder);
  ASSERT_TRUE(index) << index.error().display();
  // Stored text that compresses badly, about 200 KB a segment.
  std::mt19937 rng(5);
  const auto big_doc = [&](std::uint64_t id) {
    schema::Document doc = testing::writer_doc(fields, id, 0);
    std::string note(200'000, ' ');
    for (char& c : note) c = static_cast<char>('!' + rng() % 90);
    doc.add_text(fields.note, note);
    return doc;
  };
  std::optional<IndexWriter> w;
  {
    auto made = index->writer_with_num_threads(1, testing::kWriterBudget);
    ASSERT_TRUE(made) << made.error().display();
    w.emplace(std::move(*made));
  }
  for (std::uint64_t i = 0; i < 7; ++i) {
    ASSERT_TRUE(w->add_document(big_doc(i)));
    ASSERT_TRUE(w->commit());
  }
  // Room for the eighth segment and its commit, not for the merge of all
  // eight that the commit starts.
  const std::filesystem::path filler = disk / "filler";
  {
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'x');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
    std::filesystem::resize_file(filler, std::filesystem::file_size(filler) - 600'000);
  }
  ASSERT_TRUE(w->add_document(big_doc(7)));
  ASSERT_TRUE(w->commit());
  w.reset();  // waits for the merge, which fails for space

  auto reopened = Index::open_in_dir(folder);
  ASSERT_TRUE(reopened);
  auto metas = reopened->load_metas();
  ASSERT_TRUE(metas);
  EXPECT_EQ(metas->segments.size(), 8u) << "the merge was expected to fail";
  std::set<std::string> named;
  for (const SegmentMeta& meta : metas->segments) {
    for (const auto& file : meta.list_files()) named.insert(file.string());
  }
  std::vector<std::string> strays;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".") || name == "meta.json" || named.contains(name)) continue;
    strays.push_back(name);
  }
  EXPECT_TRUE(strays.empty()) << strays.size() << " files no segment names, first " << strays.front();
  EXPECT_EQ(live_ids(folder), ids_upto(8));
}

// A pass killed while it merges leaves its committed segments unmerged, one
// of them with a deletes file dated at the last commit's opstamp. The next
// writer's opstamps begin at that opstamp, so its first delete carries it
// too, and the merge that its first segment starts (of the committed
// segments, up to that same opstamp) finds that segment's deletes already
// dated at its target. The delete must still reach that segment's
// documents, whether the writer's commit comes before the merge ends or
// after, and whichever source the merge lists first. The state of the
// killed pass is made by a merge that meets a damaged file (it is then
// remembered and not started again), the damage and the record undone.
TEST(MergeScheduling, TheFirstDeleteOfAWriterReachesASegmentDatedAtTheLastCommit) {
  for (const bool ordered : {true, false}) {
    SCOPED_TRACE(ordered ? "documents kept in order" : "largest segments first");
    WriterIndex t;
    const auto writer = [&] {
      IndexWriter w = t.writer();
      if (ordered) w.preserve_document_order();
      return w;
    };
    const auto commit_each = [&](IndexWriter& w, std::initializer_list<std::pair<std::uint64_t, std::uint64_t>> docs) {
      for (const auto& [id, group] : docs) ASSERT_TRUE(w.add_document(testing::writer_doc(t.fields, id, group)));
      ASSERT_TRUE(w.commit());
    };
    {
      // Seven segments: the first the largest, the third the one whose
      // deletes get dated at the last commit (it keeps a live document, so
      // that it stays); it is listed first by neither order.
      IndexWriter w = writer();
      commit_each(w, {{0, 0}, {1, 0}, {2, 0}, {3, 0}});
      commit_each(w, {{4, 4}});
      commit_each(w, {{5, 50}, {6, 51}, {7, 7}});
      for (std::uint64_t id = 8; id < 12; ++id) commit_each(w, {{id, id}});
    }
    auto metas = Index::open_in_dir(t.dir.path())->load_metas();
    ASSERT_TRUE(metas);
    ASSERT_EQ(metas->segments.size(), 7u);
    const auto single = std::find_if(metas->segments.begin(), metas->segments.end(),
                                     [](const SegmentMeta& m) { return m.max_doc() == 1; });
    ASSERT_NE(single, metas->segments.end());
    const std::string store = single->relative_path(index::SegmentComponent::Store).string();
    const std::string intact = t.dir.read(store);
    std::string damaged = intact;
    damaged[5] = static_cast<char>(damaged[5] ^ 0x40);
    t.dir.write(store, damaged);
    Opstamp last_commit = 0;
    {
      // The eighth segment and a delete in the third: the commit dates the
      // third's deletes at its opstamp, and the merge it starts fails.
      IndexWriter w = writer();
      ASSERT_TRUE(w.add_document(testing::writer_doc(t.fields, 12, 12)));
      w.delete_term(testing::group_term(t.fields, 50));
      auto committed = w.commit();
      ASSERT_TRUE(committed);
      last_commit = *committed;
    }
    t.dir.write(store, intact);
    std::filesystem::remove(t.dir.path() / ".sorbix-failed-merges");
    metas = Index::open_in_dir(t.dir.path())->load_metas();
    ASSERT_TRUE(metas);
    ASSERT_EQ(metas->segments.size(), 8u) << "the merge was expected to fail";
    const auto dated = std::find_if(metas->segments.begin(), metas->segments.end(),
                                    [](const SegmentMeta& m) { return m.max_doc() == 3; });
    ASSERT_NE(dated, metas->segments.end());
    ASSERT_EQ(dated->delete_opstamp(), last_commit);

    {
      IndexWriter w = writer();
      EXPECT_EQ(w.delete_term(testing::group_term(t.fields, 51)), last_commit);
      ASSERT_TRUE(w.add_document(testing::writer_doc(t.fields, 13, 13)));
      ASSERT_TRUE(w.commit());
    }
    EXPECT_EQ(Index::open_in_dir(t.dir.path())->load_metas()->segments.size(), 2u) << "the eight were to merge";
    std::multiset<std::string> expected = ids_upto(14);
    expected.erase("d5");
    expected.erase("d6");
    EXPECT_EQ(live_ids(t.dir.path()), expected);
  }
}

}  // namespace
}  // namespace sorbix::indexer
