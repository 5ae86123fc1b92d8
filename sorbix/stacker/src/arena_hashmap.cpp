#include "sorbix/stacker/arena_hashmap.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <new>

#include "sorbix/common/assert.h"

namespace sorbix::stacker {
namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;
// From this size on a table takes whole huge pages: first touches of 4 KiB
// pages fault one by one, and the table is rewritten at once on every growth.
constexpr std::size_t kHugeTableBytes = std::size_t{256} << 10;

}  // namespace

void SharedArenaHashMap::TableDeleter::operator()(Bucket* p) const noexcept { std::free(p); }

SharedArenaHashMap::Table SharedArenaHashMap::new_table(std::size_t n) {
  const std::size_t bytes = n * sizeof(Bucket);
  void* raw = nullptr;
  if (bytes >= kHugeTableBytes) {
    // Probes land anywhere in a large table: huge pages spare a TLB miss
    // on most of them.
    // The advice covers whole 2 MiB ranges, or the kernel will not use a
    // huge page for the last one.
    const std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    raw = std::aligned_alloc(kHugePage, rounded);
    if (raw != nullptr) (void)madvise(raw, rounded, MADV_HUGEPAGE);
  } else {
    raw = std::malloc(bytes);
  }
  // As an allocation that fails: the indexing worker it stops reports it.
  if (raw == nullptr) throw std::bad_alloc();
  // All-ones key addresses mark empty buckets.
  std::memset(raw, 0xFF, bytes);
  return Table(static_cast<Bucket*>(raw));
}

SharedArenaHashMap::SharedArenaHashMap(std::size_t n) {
  SORBIX_ASSERT(n > 0, "assertion failed: n > 0");
  size_ = std::bit_floor(n);
  table_ = new_table(size_);
  mask_ = size_ - 1;
}

void SharedArenaHashMap::reset(std::size_t n) {
  SORBIX_ASSERT(n > 0, "assertion failed: n > 0");
  const std::size_t size = std::bit_floor(n);
  if (size == size_) {
    std::memset(static_cast<void*>(table_.get()), 0xFF, size_ * sizeof(Bucket));
  } else {
    table_.reset();
    table_ = new_table(size);
    size_ = size;
    mask_ = size - 1;
  }
  len_ = 0;
}

void SharedArenaHashMap::resize() {
  const std::size_t new_size = std::max<std::size_t>(2 * size_, 8);
  Table old = std::exchange(table_, new_table(new_size));
  const std::size_t old_size = std::exchange(size_, new_size);
  mask_ = new_size - 1;
  for (std::size_t k = 0; k < old_size; ++k) {
    const Bucket& b = old[k];
    if (b.is_empty()) continue;
    // First empty bucket from the home position, four buckets per step
    // (no per-bucket branch, so the random stores of many entries overlap).
    std::size_t i = (static_cast<std::size_t>(b.hash) + 1) & mask_;
    while (true) {
      if (i + 4 <= size_) {
        const Bucket* g = table_.get() + i;
        std::uint32_t empties = 0;
        for (std::uint32_t j = 0; j < 4; ++j) empties |= static_cast<std::uint32_t>(g[j].key_addr == kNullAddr) << j;
        if (empties != 0) {
          table_[i + static_cast<std::size_t>(std::countr_zero(empties))] = b;
          break;
        }
        i = (i + 4) & mask_;
      } else if (table_[i].is_empty()) {
        table_[i] = b;
        break;
      } else {
        i = (i + 1) & mask_;
      }
    }
  }
}

}  // namespace sorbix::stacker
