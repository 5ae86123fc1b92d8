#pragma once
// Value sequences that serializers walk more than once (statistics and codec
// estimation in a first pass, writing in a second), and the non-owning
// callable reference they are walked with.
//
// Contract: every for_each call visits the same values in the same order.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>

namespace sorbix::columnar {

// A non-owning reference to a callable; the callable must outlive it. Two
// words, no allocation, one indirect call per invocation.
template <class Signature>
class FunctionRef;

template <class R, class... Args>
class FunctionRef<R(Args...)> {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef> &&
             std::is_invocable_r_v<R, F&, Args...>)
  FunctionRef(F&& f) noexcept  // NOLINT: implicit by design, like a function pointer
      : object_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* object, Args... args) -> R {
          return std::invoke(*static_cast<std::remove_reference_t<F>*>(object),
                             std::forward<Args>(args)...);
        }) {}

  R operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

 private:
  void* object_;
  R (*call_)(void*, Args...);
};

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
