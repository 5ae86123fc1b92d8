#pragma once
// Unmaps of removed files, made together.
//
// The blocks of a removed file are freed when its last map goes, and on a
// file system mounted to discard freed blocks that unmap waits for the
// device's discard: a few milliseconds a file, one file after another when
// one owner releases a segment's files. While an `UnmapBatch` is alive on a
// thread, the maps of removed files that this thread lets go are collected
// instead; the batch's end unmaps them on several threads at once, so their
// discards overlap. Maps of files still named are unmapped at once as
// always (nothing waits on them).

#include <cstddef>
#include <utility>
#include <vector>

namespace sorbix::directory::detail {

class UnmapBatch {
 public:
  UnmapBatch() noexcept;
  UnmapBatch(const UnmapBatch&) = delete;
  UnmapBatch& operator=(const UnmapBatch&) = delete;
  // Unmaps what was collected; returns when every region is unmapped.
  ~UnmapBatch();

  // Called by the owner of a map of a removed file: true when the batch of
  // this thread took the region (it is unmapped at the batch's end), false
  // when there is no batch (the caller unmaps it).
  static bool collect(void* addr, std::size_t len) noexcept;

 private:
  std::vector<std::pair<void*, std::size_t>> regions_;
  UnmapBatch* previous_;
};

}  // namespace sorbix::directory::detail
