#include "sorbix/stacker/arena_hashmap.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>

#include "sorbix/common/assert.h"

namespace sorbix::stacker {
namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

}  // namespace

void SharedArenaHashMap::TableDeleter::operator()(Bucket* p) const noexcept { std::free(p); }

SharedArenaHashMap::Table SharedArenaHashMap::new_table(std::size_t n) {
  const std::size_t bytes = n * sizeof(Bucket);
  void* raw = nullptr;
  if (bytes >= kHugePage) {
    // Probes land anywhere in a large table: huge pages spare a TLB miss
    // on most of them.
    raw = std::aligned_alloc(kHugePage, (bytes + kHugePage - 1) / kHugePage * kHugePage);
    if (raw != nullptr) (void)madvise(raw, bytes, MADV_HUGEPAGE);
  } else {
    raw = std::malloc(bytes);
  }
  if (raw == nullptr) panic("SharedArenaHashMap: out of memory allocating the table");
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
