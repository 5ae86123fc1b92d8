#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "directory/mmap_directory.h"
#include "file_reads.h"
#include "process_threads.h"
#include "sorbix/common/crc32.h"
#include "sorbix/directory/watch.h"
#include "temp_dir.h"

namespace sorbix::directory {
namespace {

using namespace std::chrono_literals;
using sorbix::testing::FileReads;
using testing::as_bytes;
using testing::TempDir;

// Waits generously for a counter to reach a value; never a timing assertion.
bool wait_for(const std::atomic<int>& counter, int at_least, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (counter.load() < at_least) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(WatchCallbackList, EmptyBroadcastCompletesAtOnce) {
  WatchCallbackList list;
  EXPECT_TRUE(list.broadcast().wait());
}

TEST(WatchCallbackList, RunsLiveCallbacksAndPrunesDroppedOnes) {
  WatchCallbackList list;
  std::atomic<int> a{0}, b{0};
  auto ha = list.subscribe([&] { ++a; });
  auto hb = list.subscribe([&] { ++b; });
  ASSERT_TRUE(list.broadcast().wait());
  EXPECT_EQ(a.load(), 1);
  EXPECT_EQ(b.load(), 1);
  ha = WatchHandle::empty();
  EXPECT_EQ(list.size(), 2u);
  ASSERT_TRUE(list.broadcast().wait());
  EXPECT_EQ(a.load(), 1);
  EXPECT_EQ(b.load(), 2);
  EXPECT_EQ(list.size(), 1u);
}

TEST(WatchCallbackList, ThrowingCallbackIsReportedNotFatal) {
  WatchCallbackList list;
  std::atomic<int> after{0};
  auto h1 = list.subscribe([] { throw std::runtime_error("boom"); });
  auto h2 = list.subscribe([&] { ++after; });
  auto result = list.broadcast().wait();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), SorbixError::Kind::SystemError);
  EXPECT_EQ(*result.error().text(), "One of the callback panicked.");
  EXPECT_EQ(after.load(), 0) << "later callbacks skipped in that broadcast";
  h1 = WatchHandle::empty();
  EXPECT_TRUE(list.broadcast().wait());
  EXPECT_EQ(after.load(), 1);
}

TEST(FileWatcher, ChecksumIgnoresLineEndings) {
  TempDir t;
  t.write("a", "line one\nline two\n");
  t.write("b", "line one\r\nline two");
  t.write("c", "line one\nline three\n");
  t.write("bad", "ok\n\xff\xfe\n");
  auto a = FileWatcher::compute_checksum(t.path() / "a");
  auto b = FileWatcher::compute_checksum(t.path() / "b");
  auto c = FileWatcher::compute_checksum(t.path() / "c");
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(*a, *b);
  EXPECT_NE(*a, *c);
  EXPECT_EQ(*a, crc32(std::string_view("line oneline two")));
  EXPECT_FALSE(FileWatcher::compute_checksum(t.path() / "bad"));
  EXPECT_FALSE(FileWatcher::compute_checksum(t.path() / "missing"));
}

TEST(FileWatcher, FiresOnFirstReadAndOnEveryChange) {
  TempDir t;
  t.write("meta.json", "{}\n");
  auto d = MmapDirectory::open(t.path(), 10ms);
  ASSERT_TRUE(d);
  FileReads polls(t.path(), "meta.json");
  std::atomic<int> calls{0};
  auto h = d->watch([&] { ++calls; });
  ASSERT_TRUE(h);
  ASSERT_TRUE(wait_for(calls, 1)) << "runs once after the first successful read";

  ASSERT_TRUE(d->atomic_write("meta.json", as_bytes("{}\r\n")));  // same lines
  polls.forget();
  ASSERT_TRUE(polls.wait_for(3)) << "a poll that read the new bytes has acted on them";
  EXPECT_EQ(calls.load(), 1);

  ASSERT_TRUE(d->atomic_write("meta.json", as_bytes("{\"opstamp\":1}\n")));
  EXPECT_TRUE(wait_for(calls, 2));
}

// The checksum of bytes already read is the file's checksum, so a reader can
// hand the watcher the checksum of the meta it loaded.
TEST(FileWatcher, ChecksumOfBytesMatchesTheFile) {
  TempDir t;
  const char* contents[] = {"", "{}", "{}\n", "a\r\nb\r\n", "a\n\n\nb", "x\r", "\r\n", "ok\n\xff\xfe\n",
                            "line one\nline two\n"};
  for (const char* content : contents) {
    SCOPED_TRACE(::testing::PrintToString(std::string(content)));
    t.write("f", content);
    auto from_file = FileWatcher::compute_checksum(t.path() / "f");
    auto from_bytes = FileWatcher::checksum_of(as_bytes(content));
    ASSERT_EQ(from_file.has_value(), from_bytes.has_value());
    if (from_file) {
      EXPECT_EQ(*from_file, *from_bytes);
    }
  }
}

// A subscriber that already holds the file's content is not told about it;
// later changes still reach it.
TEST(FileWatcher, SeenChecksumIsNotAChange) {
  TempDir t;
  t.write("meta.json", "{\"opstamp\":0}\n");
  auto d = MmapDirectory::open(t.path(), 10ms);
  ASSERT_TRUE(d);
  auto seen = FileWatcher::compute_checksum(t.path() / "meta.json");
  ASSERT_TRUE(seen);
  FileReads polls(t.path(), "meta.json");
  std::atomic<int> calls{0};
  auto h = d->watch([&] { ++calls; }, *seen);
  ASSERT_TRUE(h);
  ASSERT_TRUE(polls.wait_for(2)) << "the first poll has acted on what it read";
  EXPECT_EQ(calls.load(), 0) << "the content the subscriber holds is no change";
  ASSERT_TRUE(d->atomic_write("meta.json", as_bytes("{\"opstamp\":1}\n")));
  EXPECT_TRUE(wait_for(calls, 1));
}

TEST(FileWatcher, TwoWatchesShareOneThread) {
  TempDir t;
  FileReads polls(t.path(), "meta.json");
  FileWatcher watcher(t.path() / "meta.json", 10ms);
  EXPECT_EQ(watcher.state(), 0);
  std::atomic<int> a{0}, b{0};
  auto ha = watcher.watch([&] { ++a; });
  auto hb = watcher.watch([&] { ++b; });
  EXPECT_EQ(watcher.state(), 1);
  // Put in place in one step, so no poll sees a half-written file.
  t.write("meta.tmp", "x\n");
  std::filesystem::rename(t.path() / "meta.tmp", t.path() / "meta.json");
  EXPECT_TRUE(wait_for(a, 1));
  EXPECT_TRUE(wait_for(b, 1));
  // Two pollers would each read the new file and broadcast; once the file
  // has been read four more times, both would have.
  polls.forget();
  ASSERT_TRUE(polls.wait_for(4));
  EXPECT_EQ(a.load(), 1) << "one poller: one broadcast per change";
}

// The last directory handle may be dropped inside a reload callback, on the
// callback thread: releasing the watcher there must neither join itself nor
// crash, and the watcher ends afterwards.
TEST(FileWatcher, LastHandleDroppedInsideCallback) {
  TempDir t;
  t.write("meta.json", "{}\n");
  auto d = MmapDirectory::open(t.path(), 10ms);
  ASSERT_TRUE(d);
  std::mutex mu;
  std::unique_ptr<Directory> last = d->box_clone();
  d = std::unexpected(OpenDirectoryError::does_not_exist("released"));
  std::atomic<int> released{0};
  auto h = last->watch([&] {
    std::unique_ptr<Directory> mine;
    {
      std::lock_guard lock(mu);
      mine = std::move(last);
    }
    mine.reset();
    ++released;
  });
  ASSERT_TRUE(h);
  EXPECT_TRUE(wait_for(released, 1));
  // The watcher's thread ends: no poll is left that could call again.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (sorbix::testing::process_thread_names().contains("thread-sorbix-m")) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the watcher's thread did not end";
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(released.load(), 1);
}

}  // namespace
}  // namespace sorbix::directory
