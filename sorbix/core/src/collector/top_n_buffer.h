#pragma once
// TopNBuffer: the bounded buffer of one top-N collection. It holds up to
// 2 × top_n (key, doc) pairs; when full it keeps the top_n best by selection
// (linear on average) and remembers the best dropped key as its threshold,
// below which no later pair can reach the final list. Each push costs
// amortised constant time and the buffer never reallocates.
//
// Item order, better first: the greater key, then the smaller doc. Scores
// order totally, NaN below every other value (so a NaN never outranks a real
// score and sorting stays a strict weak order); -0.0 and 0.0 tie.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace sorbix::collector {

// a < b in the ranking order of keys.
template <class Key>
constexpr bool key_less(const Key& a, const Key& b) noexcept {
  if constexpr (std::is_floating_point_v<Key>) {
    if (std::isnan(a)) return !std::isnan(b);
    if (std::isnan(b)) return false;
  }
  return a < b;
}

template <class Key, class Doc>
struct ComparableDoc {
  Key key;
  Doc doc;

  // True when this item ranks before other.
  friend constexpr bool ranks_before(const ComparableDoc& a, const ComparableDoc& b) noexcept {
    if (key_less(b.key, a.key)) return true;
    if (key_less(a.key, b.key)) return false;
    return a.doc < b.doc;
  }
};

template <class Key, class Doc>
class TopNBuffer {
 public:
  using Item = ComparableDoc<Key, Doc>;

  explicit TopNBuffer(std::size_t top_n) : top_n_(top_n) { items_.reserve(capacity()); }

  std::size_t top_n() const noexcept { return top_n_; }
  std::size_t capacity() const noexcept { return 2 * std::max<std::size_t>(top_n_, 1); }
  std::size_t size() const noexcept { return items_.size(); }
  std::optional<Key> threshold() const noexcept { return has_threshold_ ? std::optional<Key>(threshold_) : std::nullopt; }

  // Drops keys strictly below the threshold; a key equal to it is kept.
  void push(Key key, Doc doc) {
    if (has_threshold_ && key_less(key, threshold_)) return;
    if (items_.size() == capacity()) {
      threshold_ = truncate_top_n();
      has_threshold_ = true;
    }
    items_.push_back(Item{key, doc});
  }

  // Keeps the top_n best (in any order) and returns the best key dropped.
  // Called only with more than top_n items.
  Key truncate_top_n() {
    const auto nth = items_.begin() + static_cast<std::ptrdiff_t>(top_n_);
    std::nth_element(items_.begin(), nth, items_.end(),
                     [](const Item& a, const Item& b) { return ranks_before(a, b); });
    const Key key = nth->key;
    items_.resize(top_n_);
    return key;
  }

  // The kept items, best first.
  std::vector<Item> into_sorted() && {
    if (items_.size() > top_n_) truncate_top_n();
    std::sort(items_.begin(), items_.end(), [](const Item& a, const Item& b) { return ranks_before(a, b); });
    return std::move(items_);
  }

 private:
  std::size_t top_n_;
  std::vector<Item> items_;
  // Unset until the first truncation.
  Key threshold_{};
  bool has_threshold_ = false;
};

}  // namespace sorbix::collector
