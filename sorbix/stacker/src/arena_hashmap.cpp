#include "sorbix/stacker/arena_hashmap.h"

#include <algorithm>

#include "sorbix/common/assert.h"

namespace sorbix::stacker {

SharedArenaHashMap::SharedArenaHashMap(std::size_t n) {
  SORBIX_ASSERT(n > 0, "assertion failed: n > 0");
  const std::size_t buckets = std::bit_floor(n);
  table_.assign(buckets, Bucket{});
  mask_ = buckets - 1;
}

void SharedArenaHashMap::resize() {
  const std::size_t new_size = std::max<std::size_t>(2 * table_.size(), 8);
  std::vector<Bucket> old = std::exchange(table_, std::vector<Bucket>(new_size));
  mask_ = new_size - 1;
  for (const Bucket& b : old) {
    if (b.is_empty()) continue;
    std::size_t i = (static_cast<std::size_t>(b.hash) + 1) & mask_;
    while (!table_[i].is_empty()) i = (i + 1) & mask_;
    table_[i] = b;
  }
}

}  // namespace sorbix::stacker
