/*
 * Checks the file locks that MmapDirectory hands out, using real lock files in temporary folders.
 * A non-blocking lock that is already held must fail at once with a busy error, while a blocking
 * one must wait until its holder releases it. The waiting case runs a second thread and watches
 * /proc/locks, so the holder lets go only after the kernel shows a waiter. Failures to create the
 * lock file must stay distinct from a busy lock.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "directory/mmap_directory.h"
#include "temp_dir.h"

namespace sorbix::directory {
namespace {

using testing::TempDir;

// True once the kernel lists a process waiting for a lock on the file: a
// line of /proc/locks "N: -> FLOCK ... MAJOR:MINOR:INODE ...".
bool someone_waits_for_lock_on(const std::filesystem::path& file) {
  struct stat st{};
  if (::stat(file.c_str(), &st) != 0) return false;
  // The colon and the trailing space bound the number: for inode 12, ":12 " matches neither ":112
  // " nor ":123 ".
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    if (line.find("->") != std::string::npos && line.find(inode) != std::string::npos) return true;
  }
  return false;
}

TEST(DirectoryLock, WriterLockConflictsWithinOneProcess) {
  TempDir t;
  auto d = MmapDirectory::open(t.path());
  ASSERT_TRUE(d);
  auto other_handle = d->box_clone();
  auto first = d->acquire_lock(index_writer_lock());
  ASSERT_TRUE(first);
  // The conflict must show on the handle that took the lock and on its clone alike, although both
  // live in this one process.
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
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Waiting for the kernel's entry gives the check after the loop its meaning: acquired is still
  // false because the thread is blocked, not because it has yet to start.
  while (!someone_waits_for_lock_on(t.path() / meta_lock().filepath)) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the waiter never blocked on the lock";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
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
