#include "textrix/src/index/delete_queue.hpp"

#include <mutex>

namespace textrix {

// The link of a block to its successor: still open (the queue may append a new block after it)
// or closed onto the next block.
struct DeleteBlock {
  std::shared_ptr<const std::vector<DeleteOperation>> operations;
  std::shared_mutex link_mu;
  std::shared_ptr<DeleteQueue> writer;  // GUARDED_BY(link_mu); set while no block follows
  std::shared_ptr<DeleteBlock> next;    // GUARDED_BY(link_mu); set once closed
};

namespace {

std::shared_ptr<DeleteBlock> new_block(std::vector<DeleteOperation> ops, std::shared_ptr<DeleteQueue> queue) {
  auto block = std::make_shared<DeleteBlock>();
  block->operations = std::make_shared<const std::vector<DeleteOperation>>(std::move(ops));
  block->writer = std::move(queue);
  return block;
}

}  // namespace

std::shared_ptr<DeleteQueue> DeleteQueue::create() { return std::shared_ptr<DeleteQueue>(new DeleteQueue()); }

void DeleteQueue::push(DeleteOperation op) {
  std::unique_lock lock(mu_);
  writer_.push_back(std::move(op));
}

DeleteCursor DeleteQueue::cursor() {
  {
    std::shared_lock lock(mu_);
    if (auto last = last_.lock()) {
      const std::size_t end = last->operations->size();
      return DeleteCursor(std::move(last), end);
    }
  }
  std::unique_lock lock(mu_);
  if (auto last = last_.lock()) {
    const std::size_t end = last->operations->size();
    return DeleteCursor(std::move(last), end);
  }
  auto block = new_block({}, shared_from_this());
  last_ = block;
  return DeleteCursor(std::move(block), 0);
}

bool DeleteCursor::ensure_block_loaded() {
  if (pos_ < block_->operations->size()) return true;
  {
    std::shared_lock link(block_->link_mu);
    if (block_->next) {
      auto next = block_->next;
      link.unlock();
      block_ = std::move(next);
      pos_ = 0;
      return ensure_block_loaded();
    }
  }
  std::unique_lock link(block_->link_mu);
  if (!block_->next) {
    std::shared_ptr<DeleteQueue> queue = block_->writer;
    std::unique_lock qlock(queue->mu_);
    if (queue->writer_.empty()) return false;
    auto block = new_block(std::move(queue->writer_), queue);
    queue->writer_.clear();
    queue->last_ = block;
    qlock.unlock();
    block_->next = block;
    // A closed block no longer refers to the queue, so a queue whose cursors have all moved on
    // is not kept alive by old blocks.
    block_->writer.reset();
  }
  auto next = block_->next;
  link.unlock();
  block_ = std::move(next);
  pos_ = 0;
  return ensure_block_loaded();
}

const DeleteOperation* DeleteCursor::get() {
  if (!ensure_block_loaded()) return nullptr;
  return &(*block_->operations)[pos_];
}

void DeleteCursor::advance() {
  if (ensure_block_loaded()) ++pos_;
}

void DeleteCursor::skip_to(std::uint64_t target) {
  while (const DeleteOperation* op = get()) {
    if (op->opstamp >= target) return;
    advance();
  }
}

}  // namespace textrix
