#include "directory/unmap_batch.h"

#include <sys/mman.h>

#include <new>

#include "directory/together.h"

namespace sorbix::directory::detail {
namespace {

// Discards wait on the device, not the CPU; more at once than this gains
// little and costs threads.
constexpr std::size_t kMaxUnmapThreads = 8;

thread_local UnmapBatch* current_batch = nullptr;

}  // namespace

UnmapBatch::UnmapBatch() noexcept : previous_(current_batch) { current_batch = this; }

UnmapBatch::~UnmapBatch() {
  current_batch = previous_;
  run_together(regions_.size(), kMaxUnmapThreads,
               [this](std::size_t i) { ::munmap(regions_[i].first, regions_[i].second); });
}

bool UnmapBatch::collect(void* addr, std::size_t len) noexcept {
  UnmapBatch* batch = current_batch;
  if (batch == nullptr) return false;
  try {
    batch->regions_.emplace_back(addr, len);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

}  // namespace sorbix::directory::detail
