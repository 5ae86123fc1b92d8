#pragma once
// Opstamps: the numbers that order every write operation of an index writer
// (adds, deletes, commits, considerations of merges). A delete removes the
// documents whose opstamp is strictly smaller than its own.
//
// Stamper is a handle on one shared counter; the index writer and its segment
// updater hold the same one. stamp() returns the value before the increment,
// so the first operation of a writer gets the opstamp of the last commit.

#include <atomic>
#include <cstdint>
#include <memory>

#include "sorbix/index/index_meta.h"

namespace sorbix::indexer {

using index::Opstamp;

class Stamper {
 public:
  explicit Stamper(Opstamp start) : counter_(std::make_shared<std::atomic<Opstamp>>(start)) {}

  // Atomically adds one and returns the value before the addition.
  Opstamp stamp() const noexcept { return counter_->fetch_add(1, std::memory_order_seq_cst); }

  // Takes `n` consecutive opstamps and returns the first.
  Opstamp stamps(std::uint64_t n) const noexcept { return counter_->fetch_add(n, std::memory_order_seq_cst); }

  // The value the next stamp() returns.
  Opstamp peek() const noexcept { return counter_->load(std::memory_order_seq_cst); }

 private:
  std::shared_ptr<std::atomic<Opstamp>> counter_;
};

}  // namespace sorbix::indexer
