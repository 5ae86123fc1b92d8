#pragma once
// Deletes are recorded, not executed, when they are asked for: each one is a
// DeleteOperation (its opstamp and the weight of its query, built with
// scoring disabled) pushed on the writer's DeleteQueue. Every consumer (each
// indexing worker, each managed segment) reads the queue through its own
// DeleteCursor and applies, in push order, the operations it has not applied
// yet. A delete removes exactly the matching documents whose opstamp is
// smaller than its own.
//
// The queue is a chain of immutable blocks. Pushed operations wait in the
// queue until a cursor reaches the end of the chain; then all of them are
// published at once as a new block. A block lives as long as some cursor or
// earlier block refers to it, so the chain only keeps what a consumer still
// has to read. A new cursor sees every operation not yet published and every
// later one, each exactly once, in push order.

#include <cstddef>
#include <memory>
#include <vector>

#include "sorbix/index/index_meta.h"

namespace sorbix::query {
class Weight;
}  // namespace sorbix::query

namespace sorbix::indexer {

using index::Opstamp;

// A delete: the documents matching `target` (the weight of the delete's
// query, built with scoring disabled) whose opstamp is below `opstamp`.
struct DeleteOperation {
  Opstamp opstamp = 0;
  std::shared_ptr<const query::Weight> target;
};

namespace detail {
struct DeleteBlock;
struct DeleteQueueState;
}  // namespace detail

class DeleteCursor;

// A handle: copies share one queue.
class DeleteQueue {
 public:
  DeleteQueue();

  // Appends an operation (not yet visible to cursors at the end of the
  // chain until one of them asks for more).
  void push(DeleteOperation operation) const;

  // A cursor at the end of the last published block: it sees the operations
  // pushed but not yet published, and every later one.
  DeleteCursor cursor() const;

 private:
  std::shared_ptr<detail::DeleteQueueState> state_;
};

// A position in the chain. Copies are independent cursors at the same place.
class DeleteCursor {
 public:
  // The operation at the cursor, or null when the queue holds nothing
  // further for it. May publish pending operations; never moves the cursor.
  const DeleteOperation* get();
  // Moves past the current operation; false when there was none.
  bool advance();
  // Advances while the current operation's opstamp is below `target`.
  void skip_to(Opstamp target);

 private:
  friend class DeleteQueue;
  DeleteCursor(std::shared_ptr<detail::DeleteBlock> block, std::size_t position) noexcept
      : block_(std::move(block)), position_(position) {}
  bool load_block_if_required();

  std::shared_ptr<detail::DeleteBlock> block_;
  std::size_t position_ = 0;
};

}  // namespace sorbix::indexer
