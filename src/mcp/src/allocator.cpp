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
  // a free reaches that top and the top exceeds the trim threshold;
  // malloc_trim gives back free ranges inside the heaps but never the top of
  // a thread's heap. By default the threshold follows the largest buffer
  // freed (twice it, up to 64 MiB), and small blocks wait in the fast bins,
  // merged into the top only later by malloc_trim itself, past any free that
  // would trim. After a first pass every indexing thread's heap so kept
  // several MiB of free memory resident (90-200 MiB in all at 500 MiB of
  // logs). With fixed thresholds and no fast bins a heap's top beyond 2 MiB
  // goes back when it is freed; buffers under 32 MiB still come from the
  // heaps instead of a mapping of their own each, and the per-thread cache
  // still takes most small frees. At 1 MiB a reindex of one log gave back
  // and faulted in again buffers it needs each time (five times the page
  // faults, a quarter more time); at 2 MiB it costs what it did.
  (void)mallopt(M_MXFAST, 0);
  (void)mallopt(M_MMAP_THRESHOLD, 32 << 20);
  (void)mallopt(M_TRIM_THRESHOLD, 2 << 20);
  // Each heap keeps up to that threshold free at its top, and glibc makes a
  // heap for every thread that allocates while the others are busy, up to
  // eight per processor. A server that reindexes after every change meets
  // its pool's workers, the writer's threads and its merges at once, again
  // and again: with some twenty heaps each holding its ~2 MiB its memory
  // rose by a MiB a minute over a soak. Four heaps bound what is kept; a
  // full reindex of 100 MiB of logs took the time it took with twenty.
  (void)mallopt(M_ARENA_MAX, 4);
}

}  // namespace threadseek
