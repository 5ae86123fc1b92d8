#include "directory/release_batch.h"

#include <sys/mman.h>

#include <new>

namespace sorbix::directory::detail {
namespace {

thread_local ReleaseBatch* current_batch = nullptr;

}  // namespace

ReleaseBatch::ReleaseBatch() noexcept : previous_(current_batch) { current_batch = this; }

ReleaseBatch::~ReleaseBatch() {
  current_batch = previous_;
  // One after the other: spread over helper threads, the unmaps were no
  // faster on a journaled file system (docs/bench-log/threads.md).
  for (const auto& [addr, len] : regions_) ::munmap(addr, len);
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

}  // namespace sorbix::directory::detail
