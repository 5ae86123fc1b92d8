#pragma once
// Bounded cache of recently written nodes, for suffix sharing: table_size
// buckets of mru_size cells each, most recently used first in a bucket.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "sorbix/fst/builder.h"

namespace sorbix::fst::detail {

class Registry {
 public:
  struct Cell {
    BuilderNode node;
    std::uint64_t addr = kNoAddress;  // kNoAddress: empty cell
    // hash(node), compared first: most cells of a bucket hold another node,
    // and telling them apart by their transitions would load those from
    // the heap, a cache miss per lookup.
    std::uint64_t hash = 0;
  };

  struct Lookup {
    bool found = false;
    std::uint64_t addr = kNoAddress;  // when found
    Cell* cell = nullptr;             // when not found: set its addr once written
  };

  Registry(std::size_t table_size, std::size_t mru_size)
      : table_size_(table_size), mru_size_(mru_size), cells_(table_size * mru_size) {}

  Lookup find(const BuilderNode& node) {
    if (table_size_ == 0 || mru_size_ == 0) return {};
    const std::uint64_t h = hash(node);
    const std::size_t bucket = static_cast<std::size_t>(h % table_size_);
    Cell* first = cells_.data() + bucket * mru_size_;
    for (std::size_t i = 0; i < mru_size_; ++i) {
      Cell& c = first[i];
      if (c.addr != kNoAddress && c.hash == h && c.node == node) {
        const std::uint64_t addr = c.addr;
        std::rotate(first, first + i, first + i + 1);
        return {true, addr, nullptr};
      }
    }
    Cell& last = first[mru_size_ - 1];
    last.node.is_final = node.is_final;
    last.node.final_output = node.final_output;
    last.node.trans.assign(node.trans.begin(), node.trans.end());
    last.addr = kNoAddress;
    last.hash = h;
    std::rotate(first, first + mru_size_ - 1, first + mru_size_);
    return {false, kNoAddress, first};
  }

  // Every cell empty again, as a new registry of the same size, but the
  // cells keep their memory (the table and each cell's transitions): a
  // builder that takes a cleared registry faults in and allocates nothing
  // for it.
  void clear() noexcept {
    for (Cell& c : cells_) {
      c.addr = kNoAddress;
      c.hash = 0;
      c.node.trans.clear();
    }
  }

  std::size_t table_size() const noexcept { return table_size_; }
  std::size_t mru_size() const noexcept { return mru_size_; }

  static std::uint64_t hash(const BuilderNode& node) noexcept {
    constexpr std::uint64_t kPrime = 0x100000001b3ULL;
    std::uint64_t h = 0xcbf29ce484222325ULL;
    h = (h ^ static_cast<std::uint64_t>(node.is_final)) * kPrime;
    h = (h ^ node.final_output) * kPrime;
    for (const Transition& t : node.trans) {
      h = (h ^ static_cast<std::uint64_t>(t.input)) * kPrime;
      h = (h ^ t.output) * kPrime;
      h = (h ^ t.addr) * kPrime;
    }
    return h;
  }

 private:
  std::size_t table_size_;
  std::size_t mru_size_;
  std::vector<Cell> cells_;
};

}  // namespace sorbix::fst::detail
