/*
 * Merges sorted streams into one sorted stream of distinct keys. A slot holds its stream's current
 * key and output, and the heap orders slot numbers with the smallest key on top. next() pops a
 * key's slots and refills them so that their streams advance.
 */
#include <algorithm>

#include "sorbix/fst/union.h"

namespace sorbix::fst {

FstStreamHeap::FstStreamHeap(std::vector<std::unique_ptr<Streamer>> streams) : streams_(std::move(streams)) {
  slots_.resize(streams_.size());
  heap_.reserve(streams_.size());
  for (std::size_t i = 0; i < streams_.size(); ++i) {
    slots_[i].index = i;
    slots_[i].key.reserve(64);
    // refill() returns false both at a stream's end and on failure; error_ tells them apart. A
    // finished stream just stays out of the heap.
    if (!refill(i) && error_) return;
  }
}

FstUnion FstStreamHeap::into_union() && { return FstUnion(std::move(*this)); }

bool FstStreamHeap::slot_less(std::size_t a, std::size_t b) const noexcept {
  const Slot& x = slots_[a];
  const Slot& y = slots_[b];
  const int c = compare_keys(x.key, y.key);
  if (c != 0) return c < 0;
  // Equal keys leave the heap by ascending output, not stream order: outputs 7 from stream 0 and 3
  // from stream 1 are listed as 3, 7.
  return x.output < y.output;
}

void FstStreamHeap::push(std::size_t slot) {
  heap_.push_back(slot);
  // std heap algorithms build a max-heap: invert the order.
  std::push_heap(heap_.begin(), heap_.end(),
                 [this](std::size_t a, std::size_t b) { return slot_less(b, a); });
}

std::size_t FstStreamHeap::pop() {
  std::pop_heap(heap_.begin(), heap_.end(),
                [this](std::size_t a, std::size_t b) { return slot_less(b, a); });
  const std::size_t s = heap_.back();
  heap_.pop_back();
  return s;
}

// The slot must already be popped, because this overwrites the key the heap orders by and pushes
// the slot again.
bool FstStreamHeap::refill(std::size_t slot) {
  auto r = streams_[slot]->next();
  if (!r) {
    error_ = std::move(r.error());
    return false;
  }
  if (!r->has_value()) return false;
  Slot& s = slots_[slot];
  s.key.assign((*r)->key.begin(), (*r)->key.end());
  s.output = (*r)->output;
  push(slot);
  return true;
}

FstUnion::FstUnion(FstStreamHeap heap) : heap_(std::move(heap)) { outputs_.reserve(heap_.streams_.size()); }

FstUnion::FstUnion(std::vector<std::unique_ptr<Streamer>> streams) : FstUnion(FstStreamHeap(std::move(streams))) {}

FstResult<std::optional<UnionEntry>> FstUnion::next() {
  auto& h = heap_;
  // The error is copied, not moved out, so later calls return it again.
  if (h.error_) return std::unexpected(*h.error_);
  // The slot popped first by the last call is refilled only now, because its key was still needed
  // for matching and for the returned entry.
  if (previous_) {
    const std::size_t prev = *previous_;
    previous_.reset();
    if (!h.refill(prev) && h.error_) return std::unexpected(*h.error_);
  }
  if (h.empty()) return std::optional<UnionEntry>{};
  const std::size_t top = h.pop();
  previous_ = top;
  outputs_.clear();
  outputs_.push_back({h.slot(top).index, h.slot(top).output});
  while (!h.empty() && compare_keys(h.top().key, h.slot(top).key) == 0) {
    const std::size_t same = h.pop();
    outputs_.push_back({h.slot(same).index, h.slot(same).output});
    // Refilling at once is fine here, as this slot's output is already in outputs_. On failure the
    // partly gathered entry is dropped.
    if (!h.refill(same) && h.error_) return std::unexpected(*h.error_);
  }
  return UnionEntry{h.slot(top).key, outputs_};
}

}  // namespace sorbix::fst
