#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "directory/mmap_directory.h"
#include "temp_dir.h"

namespace sorbix::directory {
namespace {

using testing::TempDir;

TEST(DirectoryLock, WriterLockConflictsWithinOneProcess) {
  TempDir t;
  auto d = MmapDirectory::open(t.path());
  ASSERT_TRUE(d);
  auto other_handle = d->box_clone();
  auto first = d->acquire_lock(index_writer_lock());
  ASSERT_TRUE(first);
  for (const Directory* dir : std::vector<const Directory*>{&*d, other_handle.get()}) {
    auto second = dir->acquire_lock(index_writer_lock());
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().is_busy());
    EXPECT_EQ(second.error().debug(), "LockBusy");
  }
  first->release();
  EXPECT_TRUE(d->acquire_lock(index_writer_lock()));
  EXPECT_TRUE(std::filesystem::exists(t.path() / ".sorbix-writer.lock")) << "the lock file is never deleted";
}

TEST(DirectoryLock, StaleLockFileDoesNotBlock) {
  TempDir t;
  t.write(".sorbix-writer.lock", "left by an earlier run");
  auto d = MmapDirectory::open(t.path());
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->acquire_lock(index_writer_lock()));
  EXPECT_EQ(t.read(".sorbix-writer.lock"), "left by an earlier run") << "not truncated";
}

TEST(DirectoryLock, BlockingLockWaitsForHolder) {
  TempDir t;
  auto d = MmapDirectory::open(t.path());
  ASSERT_TRUE(d);
  auto held = d->acquire_lock(meta_lock());
  ASSERT_TRUE(held);
  std::atomic<bool> acquired{false};
  std::thread waiter([&] {
    auto lock = d->acquire_lock(meta_lock());
    acquired = lock.has_value();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(acquired.load());
  held->release();
  waiter.join();
  EXPECT_TRUE(acquired.load());
}

TEST(DirectoryLock, UncreatableLockFileIsAnIoErrorNotBusy) {
  TempDir t;
  auto d = MmapDirectory::open(t.path());
  ASSERT_TRUE(d);
  for (bool blocking : {false, true}) {
    auto lock = d->acquire_lock(Lock{"no-such-folder/.lock", blocking});
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().kind(), LockError::Kind::IoError);
    EXPECT_EQ(lock.error().io_error()->kind(), io::ErrorKind::NotFound);
  }
}

}  // namespace
}  // namespace sorbix::directory
