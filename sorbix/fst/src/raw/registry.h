#pragma once
// Bounded cache of recently written nodes, for suffix sharing: table_size
// buckets of mru_size cells each, most recently used first in a bucket.

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

#include "sorbix/fst/builder.h"

namespace sorbix::fst::detail {

class Registry {
 public:
  // Nodes of up to this many transitions (nearly all of a term dictionary's)
  // are held inside their cell; larger ones keep their transitions in the
  // cell's spill list.
  static constexpr std::size_t kInline = 2;

  // One cache line: a lookup that compares its node against a cell, or
  // overwrites the cell, touches nothing else (no transition list on the
  // heap, which was a second dependent miss per lookup).
  struct alignas(64) Cell {
    std::uint64_t addr;  // kNoAddress: written in this generation, address not known yet
    std::uint64_t final_output;
    std::uint64_t outputs[kInline];
    std::uint64_t targets[kInline];
    // Low half of hash(node), compared first: most cells of a bucket hold
    // another node.
    std::uint32_t hash;
    // 1 + the index of the spill list this cell owns (it moves with the
    // cell); 0 until the cell first holds a large node.
    std::uint32_t spill;
    std::uint16_t num_trans;
    // The cell holds a node only when this is the registry's generation:
    // clearing the registry is a new generation, not a walk over every cell.
    std::uint16_t generation;
    bool is_final;
    std::uint8_t inputs[kInline];
  };
  static_assert(sizeof(Cell) == 64 && std::is_trivially_copyable_v<Cell>);

  struct Lookup {
    bool found = false;
    std::uint64_t addr = kNoAddress;  // when found
    Cell* cell = nullptr;             // when not found: set its addr once written
  };

  // The cells start zeroed (generation 0, never the registry's): the kernel
  // zeroes them, no cell is written here.
  Registry(std::size_t table_size, std::size_t mru_size)
      : table_size_(table_size), mru_size_(mru_size), cells_(allocate(table_size * mru_size)) {
    live_.fetch_add(1, std::memory_order_relaxed);
  }
  ~Registry() { live_.fetch_sub(1, std::memory_order_relaxed); }
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Registries that exist in the process now, in builders or kept for the
  // next ones: each holds its table of cells (over a megabyte) resident.
  static std::size_t live_count() noexcept { return live_.load(std::memory_order_relaxed); }

  Lookup find(const BuilderNode& node) {
    if (table_size_ == 0 || mru_size_ == 0) return {};
    const std::uint64_t h = hash(node);
    const std::size_t bucket = static_cast<std::size_t>(
        table_size_ == kBuilderTableSize ? h % kBuilderTableSize : h % table_size_);
    Cell* first = cells_.get() + bucket * mru_size_;
    const auto h32 = static_cast<std::uint32_t>(h);
    for (std::size_t i = 0; i < mru_size_; ++i) {
      Cell& c = first[i];
      if (c.generation == generation_ && c.addr != kNoAddress && c.hash == h32 && holds(c, node)) {
        const std::uint64_t addr = c.addr;
        std::rotate(first, first + i, first + i + 1);
        return {true, addr, nullptr};
      }
    }
    Cell& last = first[mru_size_ - 1];
    store(last, node);
    last.addr = kNoAddress;
    last.hash = h32;
    last.generation = generation_;
    std::rotate(first, first + mru_size_ - 1, first + mru_size_);
    return {false, kNoAddress, first};
  }

  // Every cell empty again, as a new registry of the same size, but the
  // table and the spill lists keep their memory: a builder that takes a
  // cleared registry faults in and allocates nothing for it. Only when the
  // generation counter wraps are the cells walked.
  void clear() noexcept {
    if (++generation_ != 0) return;
    for (std::size_t i = 0; i < table_size_ * mru_size_; ++i) cells_.get()[i].generation = 0;
    generation_ = 1;
  }

  std::size_t table_size() const noexcept { return table_size_; }
  std::size_t mru_size() const noexcept { return mru_size_; }
  // Spill lists made so far; a clear keeps them and their memory.
  std::size_t spill_count() const noexcept { return spills_.size(); }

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
  // The table size every builder uses: a constant divisor is a multiply,
  // the general one a 64-bit division on every lookup.
  static constexpr std::size_t kBuilderTableSize = 10000;

  struct Mapping {
    std::size_t bytes = 0;
    void operator()(Cell* p) const noexcept {
      if (p != nullptr) ::munmap(p, bytes);
    }
  };
  using Cells = std::unique_ptr<Cell[], Mapping>;

  // Zeroed pages, all backed by the one call: lookups land in every page of
  // a term dictionary's registry, and a page first met by a lookup's read
  // would fault twice (the zero page, then its copy on the first store).
  // Pages are 4 KiB aligned: a bucket of two cells sits in the pair of lines
  // the adjacent-line prefetcher brings in.
  static Cells allocate(std::size_t n) {
    const std::size_t bytes = std::max<std::size_t>(1, n) * sizeof(Cell);
    void* raw = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    return Cells(static_cast<Cell*>(raw), Mapping{bytes});
  }

  bool holds(const Cell& c, const BuilderNode& node) const noexcept {
    const std::size_t n = node.trans.size();
    if (c.is_final != node.is_final || c.final_output != node.final_output || c.num_trans != n) return false;
    if (n > kInline) return spills_[c.spill - 1] == node.trans;
    for (std::size_t i = 0; i < n; ++i) {
      const Transition& t = node.trans[i];
      if (c.inputs[i] != t.input || c.outputs[i] != t.output || c.targets[i] != t.addr) return false;
    }
    return true;
  }

  void store(Cell& c, const BuilderNode& node) {
    const std::size_t n = node.trans.size();
    c.is_final = node.is_final;
    c.final_output = node.final_output;
    c.num_trans = static_cast<std::uint16_t>(n);
    if (n > kInline) {
      if (c.spill == 0) {
        spills_.emplace_back();
        c.spill = static_cast<std::uint32_t>(spills_.size());
      }
      spills_[c.spill - 1].assign(node.trans.begin(), node.trans.end());
      return;
    }
    for (std::size_t i = 0; i < n; ++i) {
      const Transition& t = node.trans[i];
      c.inputs[i] = t.input;
      c.outputs[i] = t.output;
      c.targets[i] = t.addr;
    }
  }

  static inline std::atomic<std::size_t> live_{0};

  std::size_t table_size_;
  std::size_t mru_size_;
  Cells cells_;
  std::uint16_t generation_ = 1;
  // Made as cells first hold large nodes, few in a term dictionary.
  std::vector<std::vector<Transition>> spills_;
};

}  // namespace sorbix::fst::detail
