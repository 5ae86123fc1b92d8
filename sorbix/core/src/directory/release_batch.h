#pragma once
// Releases of files that lost their name, made at one point.
//
// The blocks of a removed file are freed when its last map goes. While a
// `ReleaseBatch` is alive on a thread, the maps of removed files that this
// thread lets go are collected instead of unmapped, and the batch's end
// unmaps them one after the other on that thread. Maps of files still named
// are unmapped at once as always.

#include <cstddef>
#include <utility>
#include <vector>

namespace sorbix::directory::detail {

class ReleaseBatch {
 public:
  [[nodiscard]] ReleaseBatch() noexcept;
  ReleaseBatch(const ReleaseBatch&) = delete;
  ReleaseBatch& operator=(const ReleaseBatch&) = delete;
  // Unmaps what was collected.
  ~ReleaseBatch();

  // Called by the owner of a map of a removed file: true when the batch of
  // this thread took the region (it is unmapped at the batch's end), false
  // when there is no batch (the caller unmaps it).
  static bool collect(void* addr, std::size_t len) noexcept;

 private:
  std::vector<std::pair<void*, std::size_t>> regions_;
  ReleaseBatch* previous_;
};

}  // namespace sorbix::directory::detail
