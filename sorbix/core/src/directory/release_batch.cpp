#include "directory/release_batch.h"

#include <sys/mman.h>
#include <unistd.h>

#include <mutex>
#include <new>

#include "directory/together.h"

namespace sorbix::directory::detail {
namespace {

// Discards wait on the device, not the CPU; more at once than this gains
// little and costs threads.
constexpr std::size_t kMaxReleaseThreads = 8;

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
  run_together(maps + fds.size(), kMaxReleaseThreads, [&](std::size_t i) {
    if (i < maps) {
      ::munmap(regions_[i].first, regions_[i].second);
    } else {
      ::close(fds[i - maps]);
    }
  });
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
