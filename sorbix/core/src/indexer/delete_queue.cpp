#include "sorbix/indexer/delete_queue.h"

#include <mutex>
#include <shared_mutex>
#include <utility>
#include <variant>

namespace sorbix::indexer {

namespace detail {

struct DeleteQueueState {
  std::shared_mutex mutex;
  std::vector<DeleteOperation> writer;  // pushed, not yet published
  std::weak_ptr<DeleteBlock> last_block;
};

struct DeleteBlock {
  // "Open" while this is the last block: the queue publishes the next one
  // on demand. "Closed" once the next block exists.
  using Link = std::variant<std::shared_ptr<DeleteQueueState>, std::shared_ptr<DeleteBlock>>;

  DeleteBlock(std::vector<DeleteOperation> ops, std::shared_ptr<DeleteQueueState> queue)
      : operations(std::move(ops)), next(std::move(queue)) {}
  DeleteBlock(const DeleteBlock&) = delete;
  DeleteBlock& operator=(const DeleteBlock&) = delete;

  // A long chain released at once is unlinked in a loop rather than by
  // recursive destructors. A block with a closed link is never reachable
  // from the queue's last_block (publishing moves last_block first), so a
  // use count of 1 means nobody else can still take a handle on it.
  ~DeleteBlock() {
    std::shared_ptr<DeleteBlock> following = take_closed(*this);
    while (following && following.use_count() == 1) {
      std::shared_ptr<DeleteBlock> after = take_closed(*following);
      following = std::move(after);
    }
  }

  static std::shared_ptr<DeleteBlock> take_closed(DeleteBlock& block) {
    if (auto* closed = std::get_if<std::shared_ptr<DeleteBlock>>(&block.next)) return std::move(*closed);
    return nullptr;
  }

  const std::vector<DeleteOperation> operations;
  std::shared_mutex link_mutex;
  Link next;
};

namespace {

// Moves every pending operation into a new last block; null when nothing is
// pending. Caller holds the write lock of the link being closed.
std::shared_ptr<DeleteBlock> publish(const std::shared_ptr<DeleteQueueState>& queue) {
  std::unique_lock lock(queue->mutex);
  if (queue->writer.empty()) return nullptr;
  auto block = std::make_shared<DeleteBlock>(std::exchange(queue->writer, {}), queue);
  queue->last_block = block;
  return block;
}

std::shared_ptr<DeleteBlock> next_block(DeleteBlock& block) {
  {
    std::shared_lock lock(block.link_mutex);
    if (auto* closed = std::get_if<std::shared_ptr<DeleteBlock>>(&block.next)) return *closed;
  }
  std::unique_lock lock(block.link_mutex);
  if (auto* closed = std::get_if<std::shared_ptr<DeleteBlock>>(&block.next)) return *closed;
  auto queue = std::get<std::shared_ptr<DeleteQueueState>>(block.next);
  auto published = publish(queue);
  if (published) block.next = published;
  return published;
}

}  // namespace
}  // namespace detail

DeleteQueue::DeleteQueue() : state_(std::make_shared<detail::DeleteQueueState>()) {}

void DeleteQueue::push(DeleteOperation operation) const {
  std::unique_lock lock(state_->mutex);
  state_->writer.push_back(std::move(operation));
}

DeleteCursor DeleteQueue::cursor() const {
  {
    std::shared_lock lock(state_->mutex);
    if (auto block = state_->last_block.lock()) return DeleteCursor(block, block->operations.size());
  }
  std::unique_lock lock(state_->mutex);
  auto block = state_->last_block.lock();
  if (!block) {
    block = std::make_shared<detail::DeleteBlock>(std::vector<DeleteOperation>{}, state_);
    state_->last_block = block;
  }
  return DeleteCursor(block, block->operations.size());
}

bool DeleteCursor::load_block_if_required() {
  if (position_ < block_->operations.size()) return true;
  auto next = detail::next_block(*block_);
  if (!next) return false;
  // A published block is never empty.
  block_ = std::move(next);
  position_ = 0;
  return true;
}

const DeleteOperation* DeleteCursor::get() {
  if (!load_block_if_required()) return nullptr;
  return &block_->operations[position_];
}

bool DeleteCursor::advance() {
  if (!load_block_if_required()) return false;
  ++position_;
  return true;
}

void DeleteCursor::skip_to(Opstamp target) {
  while (const DeleteOperation* op = get()) {
    if (op->opstamp >= target) return;
    advance();
  }
}

}  // namespace sorbix::indexer
