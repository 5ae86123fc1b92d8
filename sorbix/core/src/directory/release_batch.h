#pragma once
// Releases of files that lost their name, made together.
//
// The blocks of a removed or replaced file are freed when its last
// reference goes, and on a file system mounted to discard freed blocks that
// release waits for the device's discard: a few milliseconds a file, one
// file after another when one owner lets go of a segment's files, and on
// the way to a commit's answer when a rename replaces meta.json or the
// record of managed files.
//  - While a `ReleaseBatch` is alive on a thread, the maps of removed files
//    that this thread lets go are collected instead of unmapped.
//  - A replacement keeps the file it replaced open (`hold_replaced`); the
//    descriptors wait for the next batch, of any thread, that is made to
//    close them (one off the way to an answer: a writer's drop).
// The batch's end releases all of them, on several threads once one release
// has waited, so their discards overlap. Maps of files still named are unmapped at once as
// always (nothing waits on them).

#include <cstddef>
#include <utility>
#include <vector>

namespace sorbix::directory::detail {

class ReleaseBatch {
 public:
  // Replaced files held beyond this many are closed at once, oldest first:
  // a process that never ends a batch holds no more.
  static constexpr std::size_t kMaxHeld = 16;

  enum class Replaced { Keep, Close };
  [[nodiscard]] explicit ReleaseBatch(Replaced replaced = Replaced::Keep) noexcept;
  ReleaseBatch(const ReleaseBatch&) = delete;
  ReleaseBatch& operator=(const ReleaseBatch&) = delete;
  // Unmaps what was collected and, when made to, closes the replaced files
  // held; returns when every one is released.
  ~ReleaseBatch();

  // Called by the owner of a map of a removed file: true when the batch of
  // this thread took the region (it is unmapped at the batch's end), false
  // when there is no batch (the caller unmaps it).
  static bool collect(void* addr, std::size_t len) noexcept;

  // Takes a descriptor of a file that a rename has just replaced; it is
  // closed by the next batch made to close them.
  static void hold_replaced(int fd) noexcept;
  // How many replaced files are held (tests).
  static std::size_t held_count() noexcept;

 private:
  std::vector<std::pair<void*, std::size_t>> regions_;
  ReleaseBatch* previous_;
  Replaced replaced_;
};

}  // namespace sorbix::directory::detail
