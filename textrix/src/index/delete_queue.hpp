// Operation stamps and the delete queue.
//
// `OpstampCounter`: one shared atomic counter; `stamp` returns the current value and adds one, so
// every operation of a writer is totally ordered.
//
// `DeleteQueue`: deletes are not executed when requested. `push` appends to a write list; every
// consumer (each indexing worker, each segment the updater holds) owns a `DeleteCursor` and
// applies the deletes between its cursor and a target opstamp when it needs to. Operations move
// from the write list into immutable, shared `DeleteBlock`s only when a cursor at the end of the
// newest block asks for more; blocks every cursor has passed are freed.
//
// Thread rules: the queue and each block's link have their own readers-writer locks (lock order:
// a block's link, then the queue); a cursor is used by one thread at a time; copying a cursor
// copies its position and shares its block.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "textrix/src/query/weight.hpp"

namespace textrix {

class OpstampCounter {
 public:
  explicit OpstampCounter(std::uint64_t start) : next_(start) {}
  std::uint64_t stamp() { return next_.fetch_add(1); }
  // The next opstamp `stamp` would return.
  std::uint64_t peek() const { return next_.load(); }

 private:
  std::atomic<std::uint64_t> next_;
};

struct DeleteOperation {
  std::uint64_t opstamp = 0;
  std::shared_ptr<const Weight> weight;  // built with scoring disabled
};

class DeleteQueue;
struct DeleteBlock;

class DeleteCursor {
 public:
  // The operation at the cursor, or nothing when none is available yet.
  const DeleteOperation* get();
  void advance();
  // Moves past every operation whose opstamp is below `target`.
  void skip_to(std::uint64_t target);

 private:
  friend class DeleteQueue;
  DeleteCursor(std::shared_ptr<DeleteBlock> block, std::size_t pos) : block_(std::move(block)), pos_(pos) {}
  // Whether an operation is available, moving into the next block when needed.
  bool ensure_block_loaded();

  std::shared_ptr<DeleteBlock> block_;
  std::size_t pos_ = 0;
};

class DeleteQueue : public std::enable_shared_from_this<DeleteQueue> {
 public:
  static std::shared_ptr<DeleteQueue> create();

  void push(DeleteOperation op);
  // A cursor that sees every operation still in the write list and every later push.
  DeleteCursor cursor();

 private:
  DeleteQueue() = default;
  friend class DeleteCursor;

  std::shared_mutex mu_;
  std::vector<DeleteOperation> writer_;  // GUARDED_BY(mu_)
  std::weak_ptr<DeleteBlock> last_;      // GUARDED_BY(mu_)
};

}  // namespace textrix
