#include "directory/release_batch.h"

#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <new>

#include "directory/together.h"

namespace sorbix::directory::detail {
namespace {

// Discards wait on the device, not the CPU; more at once than this gains
// little and costs threads.
constexpr std::size_t kMaxReleaseThreads = 8;
// A release that took this long waited on the device.
constexpr auto kSlowRelease = std::chrono::microseconds(500);

thread_local ReleaseBatch* current_batch = nullptr;

struct HeldFiles {
  std::mutex mutex;
  std::vector<int> fds;
};
HeldFiles& held_files() {
  static HeldFiles* const held = new HeldFiles;  // never freed: used at exit too
  return *held;
}

}  // namespace

ReleaseBatch::ReleaseBatch(Replaced replaced) noexcept : previous_(current_batch), replaced_(replaced) {
  current_batch = this;
}

ReleaseBatch::~ReleaseBatch() {
  current_batch = previous_;
  std::vector<int> fds;
  if (replaced_ == Replaced::Close) {
    HeldFiles& held = held_files();
    std::lock_guard lock(held.mutex);
    fds.swap(held.fds);
  }
  const std::size_t maps = regions_.size();
  const std::size_t total = maps + fds.size();
  auto release = [&](std::size_t i) {
    if (i < maps) {
      ::munmap(regions_[i].first, regions_[i].second);
    } else {
      ::close(fds[i - maps]);
    }
  };
  // A release waits on the device only where freed blocks are discarded,
  // and a helper thread has to be scheduled before it helps: on a loaded
  // machine that can take longer than every release that does not wait. So
  // releases are made here until one of them waits; the rest are then
  // spread over helpers.
  std::size_t done = 0;
  while (done < total) {
    const auto started = std::chrono::steady_clock::now();
    release(done++);
    if (std::chrono::steady_clock::now() - started >= kSlowRelease) break;
  }
  run_together(total - done, kMaxReleaseThreads, [&](std::size_t i) { release(done + i); });
}

bool ReleaseBatch::collect(void* addr, std::size_t len) noexcept {
  ReleaseBatch* batch = current_batch;
  if (batch == nullptr) return false;
  try {
    batch->regions_.emplace_back(addr, len);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

void ReleaseBatch::hold_replaced(int fd) noexcept {
  int oldest = -1;
  {
    HeldFiles& held = held_files();
    std::lock_guard lock(held.mutex);
    try {
      held.fds.push_back(fd);
      fd = -1;
    } catch (const std::bad_alloc&) {
    }
    if (held.fds.size() > kMaxHeld) {
      oldest = held.fds.front();
      held.fds.erase(held.fds.begin());
    }
  }
  if (fd >= 0) ::close(fd);
  if (oldest >= 0) ::close(oldest);
}

std::size_t ReleaseBatch::held_count() noexcept {
  HeldFiles& held = held_files();
  std::lock_guard lock(held.mutex);
  return held.fds.size();
}

}  // namespace sorbix::directory::detail
