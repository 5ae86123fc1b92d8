#include <algorithm>

#include "sorbix/fst/union.h"

namespace sorbix::fst {

FstUnion::FstUnion(std::vector<std::unique_ptr<Streamer>> streams) : streams_(std::move(streams)) {
  slots_.resize(streams_.size());
  heap_.reserve(streams_.size());
  outputs_.reserve(streams_.size());
  for (std::size_t i = 0; i < streams_.size(); ++i) {
    slots_[i].index = i;
    slots_[i].key.reserve(64);
    if (!refill(i) && error_) return;
  }
}

bool FstUnion::slot_less(std::size_t a, std::size_t b) const noexcept {
  const Slot& x = slots_[a];
  const Slot& y = slots_[b];
  const int c = compare_keys(x.key, y.key);
  if (c != 0) return c < 0;
  return x.output < y.output;
}

void FstUnion::heap_push(std::size_t slot) {
  heap_.push_back(slot);
  // std heap algorithms build a max-heap: invert the order.
  std::push_heap(heap_.begin(), heap_.end(),
                 [this](std::size_t a, std::size_t b) { return slot_less(b, a); });
}

std::size_t FstUnion::heap_pop() {
  std::pop_heap(heap_.begin(), heap_.end(),
                [this](std::size_t a, std::size_t b) { return slot_less(b, a); });
  const std::size_t s = heap_.back();
  heap_.pop_back();
  return s;
}

bool FstUnion::refill(std::size_t slot) {
  auto r = streams_[slot]->next();
  if (!r) {
    error_ = std::move(r.error());
    return false;
  }
  if (!r->has_value()) return false;
  Slot& s = slots_[slot];
  s.key.assign((*r)->key.begin(), (*r)->key.end());
  s.output = (*r)->output;
  heap_push(slot);
  return true;
}

FstResult<std::optional<UnionEntry>> FstUnion::next() {
  if (error_) return std::unexpected(*error_);
  if (previous_) {
    const std::size_t prev = *previous_;
    previous_.reset();
    if (!refill(prev) && error_) return std::unexpected(*error_);
  }
  if (heap_.empty()) return std::optional<UnionEntry>{};
  const std::size_t top = heap_pop();
  previous_ = top;
  outputs_.clear();
  outputs_.push_back({slots_[top].index, slots_[top].output});
  while (!heap_.empty() && compare_keys(slots_[heap_.front()].key, slots_[top].key) == 0) {
    const std::size_t same = heap_pop();
    outputs_.push_back({slots_[same].index, slots_[same].output});
    if (!refill(same) && error_) return std::unexpected(*error_);
  }
  return UnionEntry{slots_[top].key, outputs_};
}

}  // namespace sorbix::fst
