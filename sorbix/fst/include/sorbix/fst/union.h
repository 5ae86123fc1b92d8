#pragma once
// K-way union of ordered key streams: one entry per distinct key, listing
// every input stream that holds it with that stream's output. The index
// merger walks the term dictionaries of the segments it merges with it.
//
// FstStreamHeap holds the input streams, each advanced once, in a min-heap
// ordered by (current key, output); FstUnion steps over it.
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

class FstUnion;

class FstStreamHeap {
 public:
  // Advances every stream once, in index order; the first error stops there
  // and is what the union reports.
  explicit FstStreamHeap(std::vector<std::unique_ptr<Streamer>> streams);

  // The union over these streams.
  FstUnion into_union() &&;

 private:
  friend class FstUnion;

  struct Slot {
    std::vector<std::uint8_t> key;
    std::size_t index = 0;
    std::uint64_t output = 0;
  };

  bool empty() const noexcept { return heap_.empty(); }
  const Slot& top() const noexcept { return slots_[heap_.front()]; }
  const Slot& slot(std::size_t i) const noexcept { return slots_[i]; }
  bool slot_less(std::size_t a, std::size_t b) const noexcept;
  // Moves the slot's stream on; true when it produced a key (and the slot went
  // back into the heap). Records the error otherwise.
  bool refill(std::size_t slot);
  void push(std::size_t slot);
  std::size_t pop();

  std::vector<std::unique_ptr<Streamer>> streams_;
  std::vector<Slot> slots_;         // one per stream, same index
  std::vector<std::size_t> heap_;   // slot indices, min-heap by (key, output)
  std::optional<FstError> error_;
};

class FstUnion {
 public:
  explicit FstUnion(FstStreamHeap heap);
  // Shorthand for FstStreamHeap(streams).into_union().
  explicit FstUnion(std::vector<std::unique_ptr<Streamer>> streams);

  // The next key with the (stream index, output) of every stream holding it;
  // nullopt once every stream is exhausted.
  FstResult<std::optional<UnionEntry>> next();

 private:
  FstStreamHeap heap_;
  std::vector<IndexedOutput> outputs_;
  std::optional<std::size_t> previous_;
};

}  // namespace sorbix::fst
