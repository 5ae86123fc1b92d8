#pragma once
// K-way union of ordered key streams: one entry per distinct key, listing
// every input stream that holds it with that stream's output. The index
// merger walks the term dictionaries of the segments it merges with it.
//
// An error of any input stream ends the union with that error, repeated by
// every later call, so a damaged segment never passes for a short one.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "sorbix/fst/error.h"
#include "sorbix/fst/stream.h"

namespace sorbix::fst {

struct IndexedOutput {
  std::size_t index = 0;  // position of the stream in the input list
  std::uint64_t output = 0;
  friend bool operator==(const IndexedOutput&, const IndexedOutput&) = default;
};

struct UnionEntry {
  std::span<const std::uint8_t> key;             // valid until the next call
  std::span<const IndexedOutput> outputs;        // valid until the next call
};

class FstUnion {
 public:
  // Advances every stream once.
  explicit FstUnion(std::vector<std::unique_ptr<Streamer>> streams);

  FstResult<std::optional<UnionEntry>> next();

 private:
  struct Slot {
    std::vector<std::uint8_t> key;
    std::size_t index = 0;
    std::uint64_t output = 0;
  };

  bool slot_less(std::size_t a, std::size_t b) const noexcept;
  // Moves the slot's stream on; true when it produced a key (and the slot went
  // back into the heap). Records the error otherwise.
  bool refill(std::size_t slot);
  void heap_push(std::size_t slot);
  std::size_t heap_pop();

  std::vector<std::unique_ptr<Streamer>> streams_;
  std::vector<Slot> slots_;         // one per stream, same index
  std::vector<std::size_t> heap_;   // slot indices, min-heap by (key, output)
  std::vector<IndexedOutput> outputs_;
  std::optional<std::size_t> previous_;
  std::optional<FstError> error_;
};

}  // namespace sorbix::fst
