#pragma once
// Inventory<T>: a registry of live tracked objects. track() hands out a
// shared handle; an object counts as live while any handle to it exists, and
// all() lists the live ones in registration order. Safe from any thread.
// Segment descriptions (which files garbage collection must keep) and the
// merge operations of the segment updater (which segments are in a merge)
// are tracked this way.

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace sorbix {

template <class T>
class Inventory {
 public:
  std::shared_ptr<const T> track(T value) {
    auto strong = std::make_shared<const T>(std::move(value));
    std::lock_guard lock(mutex_);
    // Dropping dead entries on registration keeps the list bounded by the
    // number of live objects (plus the ones dropped since the last call).
    std::erase_if(entries_, [](const auto& w) { return w.expired(); });
    entries_.push_back(strong);
    return strong;
  }

  std::vector<std::shared_ptr<const T>> all() const {
    std::vector<std::shared_ptr<const T>> out;
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [](const auto& w) { return w.expired(); });
    out.reserve(entries_.size());
    for (const auto& weak : entries_) {
      if (auto strong = weak.lock()) out.push_back(std::move(strong));
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::vector<std::weak_ptr<const T>> entries_;
};

}  // namespace sorbix
