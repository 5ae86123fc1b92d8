/*
 * Checks that a thread name is cut to the 15 bytes Linux keeps without splitting a UTF-8
 * character, and that the cut name reaches the system for the calling thread as well as for
 * another one.
 */
#include "sorbix/common/thread_name.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <string>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace sorbix {
namespace {

std::string name_of(pthread_t thread) {
  char buf[64] = {};
  EXPECT_EQ(pthread_getname_np(thread, buf, sizeof buf), 0);
  return buf;
}

TEST(ThreadNameTest, OsGetsTheFirstFifteenBytes) {
  struct Case {
    std::string name;
    std::string os;
  };
  const Case cases[] = {
      {"", ""},
      {"short", "short"},
      {"exactly15bytes!", "exactly15bytes!"},
      {"thread-sorbix-meta-file-watcher", "thread-sorbix-m"},
      // "é" is two bytes at 14..15: cut before it rather than inside it.
      {"abcdefghijklmn\xC3\xA9z", "abcdefghijklmn"},
      {"abcdefghijklm\xC3\xA9z", "abcdefghijklm\xC3\xA9"},
  };
  for (const auto& c : cases) EXPECT_EQ(os_thread_name(c.name), c.os) << c.name;
}

TEST(ThreadNameTest, NamesTheCurrentAndAnotherThread) {
  std::string seen;
  std::thread worker([&] {
    set_current_thread_name("watch-callbacks-and-more");
    seen = name_of(pthread_self());
  });
  // The worker writes seen without a lock, so it may be read only after the join.
  worker.join();
  EXPECT_EQ(seen, "watch-callbacks");

  bool go = false;
  std::mutex m;
  std::condition_variable cv;
  // Stays blocked until go is set, so the thread is still alive while it is named and read from
  // outside; its native handle is of no use after the join.
  std::thread waiting([&] {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return go; });
  });
  set_thread_name(waiting, "docstore-compressor");
  EXPECT_EQ(name_of(waiting.native_handle()), "docstore-compre");
  {
    std::lock_guard lock(m);
    go = true;
  }
  cv.notify_one();
  waiting.join();
}

}  // namespace
}  // namespace sorbix
