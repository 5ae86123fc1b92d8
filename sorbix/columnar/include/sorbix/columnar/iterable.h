#pragma once
// Value sequences that serializers walk more than once (statistics and codec
// estimation in a first pass, writing in a second), and the non-owning
// callable reference they are walked with.
//
// Contract: every for_each call visits the same values in the same order.

#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "sorbix/common/function_ref.h"

namespace sorbix::columnar {

// The engine's one non-owning callable reference.
using sorbix::FunctionRef;

template <class T>
class Iterable {
 public:
  Iterable() = default;
  Iterable(const Iterable&) = delete;
  Iterable& operator=(const Iterable&) = delete;
  virtual ~Iterable() = default;

  // Calls fn with every value, in order, from the first.
  virtual void for_each(FunctionRef<void(T)> fn) const = 0;
};

// A span of values in memory; Stored values are converted to T (u32 row
// offsets are zero-extended where u64 values are wanted).
template <class T, class Stored = T>
class SpanIterable final : public Iterable<T> {
 public:
  explicit SpanIterable(std::span<const Stored> values) noexcept : values_(values) {}
  void for_each(FunctionRef<void(T)> fn) const override {
    for (const Stored& v : values_) fn(static_cast<T>(v));
  }
  std::size_t size() const noexcept { return values_.size(); }

 private:
  std::span<const Stored> values_;
};

// Adapts any callable `void(FunctionRef<void(T)>)` that replays the values.
template <class T, class Replay>
class ReplayIterable final : public Iterable<T> {
 public:
  explicit ReplayIterable(Replay replay) : replay_(std::move(replay)) {}
  void for_each(FunctionRef<void(T)> fn) const override { replay_(fn); }

 private:
  Replay replay_;
};

template <class T, class Replay>
ReplayIterable<T, Replay> make_iterable(Replay replay) {
  return ReplayIterable<T, Replay>(std::move(replay));
}

}  // namespace sorbix::columnar
