#pragma once
// One end of a range: included, excluded, or open.

#include <cstdint>
#include <optional>
#include <utility>

namespace sorbix::query {

template <class T>
class Bound {
 public:
  enum class Kind : std::uint8_t { Included, Excluded, Unbounded };

  static Bound included(T value) { return Bound(Kind::Included, std::move(value)); }
  static Bound excluded(T value) { return Bound(Kind::Excluded, std::move(value)); }
  static Bound unbounded() { return Bound(); }

  Kind kind() const noexcept { return kind_; }
  bool is_unbounded() const noexcept { return kind_ == Kind::Unbounded; }
  // REQUIRES: !is_unbounded().
  const T& value() const { return *value_; }

  // The same kind with the value mapped (an open end stays open).
  template <class F>
  auto map(F&& f) const -> Bound<decltype(f(std::declval<const T&>()))> {
    using U = decltype(f(std::declval<const T&>()));
    switch (kind_) {
      case Kind::Included: return Bound<U>::included(f(*value_));
      case Kind::Excluded: return Bound<U>::excluded(f(*value_));
      case Kind::Unbounded: break;
    }
    return Bound<U>::unbounded();
  }

  friend bool operator==(const Bound&, const Bound&) = default;

 private:
  Bound() = default;
  Bound(Kind kind, T value) : kind_(kind), value_(std::move(value)) {}

  Kind kind_ = Kind::Unbounded;
  std::optional<T> value_;
};

}  // namespace sorbix::query
