#include "threadseek/mcp/allocator.h"

#include <malloc.h>

#include <cstddef>

namespace threadseek {

void release_freed_memory() noexcept {
  // Returning memory walks the allocator's free lists and gives each free
  // range back one system call at a time: worth it after a pass that freed
  // much, not after one that indexed a line (whose memory the next reuses).
  constexpr std::size_t kWorthReleasingBytes = std::size_t{4} << 20;
  if (mallinfo2().fordblks >= kWorthReleasingBytes) (void)malloc_trim(0);
}

void prepare_allocator_for_long_run() noexcept {
  // glibc gives the free space at the top of a thread's heap back only when
  // a free reaches that top and the top exceeds the trim threshold, which by
  // default follows the largest buffer freed; small blocks wait in the fast
  // bins, past any free that would trim. After an indexing pass every
  // thread's heap so kept megabytes resident. Fixed thresholds and no fast
  // bins give a heap's top back when it is freed, while buffers a reindex
  // needs again each time stay below the threshold and are kept.
  (void)mallopt(M_MXFAST, 0);
  (void)mallopt(M_MMAP_THRESHOLD, 32 << 20);
  (void)mallopt(M_TRIM_THRESHOLD, 2 << 20);
  // Each heap keeps up to that threshold free at its top, and glibc makes a
  // heap for every thread that allocates while the others are busy. A
  // server that reindexes after every change meets its pool's workers, the
  // writer's threads and its merges at once, again and again: a few heaps
  // bound what is kept without slowing a full reindex.
  (void)mallopt(M_ARENA_MAX, 4);
}

}  // namespace threadseek
