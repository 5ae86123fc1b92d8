#include "sorbix/common/service_thread.h"

#include <pthread.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "sorbix/common/thread_name.h"

namespace sorbix {
namespace {

std::string current_os_name() {
  char name[16] = {};
  (void)pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

TEST(ServiceThread, RunsNamedAndIsJoinedWhenReleased) {
  std::string seen_name;
  bool seen_current = false;
  {
    ServiceThread empty;
    EXPECT_FALSE(empty.started());
    std::promise<void> go;
    ServiceThread* self = nullptr;
    ServiceThread t("sorbix-service-test", [&, ready = go.get_future()]() mutable {
      ready.wait();
      seen_name = current_os_name();
      seen_current = self->is_current();
    });
    self = &t;
    EXPECT_TRUE(t.started());
    EXPECT_FALSE(t.is_current());
    go.set_value();
  }
  // Read without a lock: the handle's end joined the body.
  EXPECT_EQ(seen_name, os_thread_name("sorbix-service-test"));
  EXPECT_TRUE(seen_current);
}

TEST(ServiceThread, AssignmentJoinsTheThreadItReplaces) {
  std::atomic<int> ended{0};
  ServiceThread t("sorbix-service-a", [&] { ++ended; });
  t = ServiceThread("sorbix-service-b", [&] { ++ended; });
  EXPECT_GE(ended.load(), 1) << "the first thread was joined before the second was taken";
  t.join();
  EXPECT_FALSE(t.started());
  EXPECT_EQ(ended.load(), 2);
}

// A body may drop the last reference to its own handle: the handle cannot
// join its own thread and lets it go, and the body ends by itself.
TEST(ServiceThread, ABodyMayReleaseItsOwnHandle) {
  struct Shared {
    std::promise<void> go;
    std::promise<bool> released;
    std::shared_ptr<ServiceThread> owner;
  };
  auto shared = std::make_shared<Shared>();
  std::future<bool> released = shared->released.get_future();
  shared->owner = std::make_shared<ServiceThread>("sorbix-service-self", [shared, ready = shared->go.get_future()]() mutable {
    ready.wait();
    const bool current = shared->owner->is_current();
    shared->owner.reset();
    shared->released.set_value(current);
  });
  shared->go.set_value();
  EXPECT_TRUE(released.get());
}

}  // namespace
}  // namespace sorbix
