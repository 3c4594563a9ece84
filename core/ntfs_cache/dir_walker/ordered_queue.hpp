// The ordering queue of a parallel folder walk: folders are read on many threads in whatever
// order they finish, yet their results reach the consumer in one fixed depth-first pre-order.
//
// Every item carries its place in the tree as an index path (the root is [0]; the i-th folder
// found below P is P + [i]) and every result says how many child folders it announced. The work
// queue hands out requests in relaxed order (smallest path among those that arrived, never
// waiting); the result queue yields in strict order, waiting for exactly the next path, which
// the matcher derives from the child counts seen so far.
//
// Thread safety: any number of threads may send; one thread at a time takes from a queue (the
// work queue's taking side is shared behind OrderedWalk's mutex). Waiting polls with thread
// yields and has no time limit; the shared stop flag ends both sides.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <thread>
#include <utility>
#include <vector>

namespace vandrelle::ntfs_cache::dir_walker {

// Positions from the walk's root down. std::vector compares element by element, and a prefix
// before anything longer: a folder sorts before everything below it.
using IndexPath = std::vector<std::uint64_t>;

enum class QueueOrdering : std::uint8_t { kRelaxed = 0, kStrict = 1 };

template <class T>
struct OrderedItem {
  IndexPath index_path;
  T value;
  std::uint64_t child_count = 0;  // child requests produced from this folder (0 in work items)
};

// Which index path the strict side must yield next.
struct OrderMatcher {
  IndexPath expected_path{0};
  std::vector<std::uint64_t> remaining_siblings{1};  // one count per open level; the root alone

  bool done() const { return expected_path.empty(); }
  // Moves past an item that has just been yielded at expected_path.
  void advance(std::uint64_t child_count) {
    if (!remaining_siblings.empty()) --remaining_siblings.back();
    if (child_count > 0) {
      expected_path.push_back(0);
      remaining_siblings.push_back(child_count);
      return;
    }
    ++expected_path.back();
    while (!remaining_siblings.empty() && remaining_siblings.back() == 0) {
      remaining_siblings.pop_back();
      expected_path.pop_back();
      if (!expected_path.empty()) ++expected_path.back();
    }
  }
};

namespace detail {

template <class T>
struct Channel {
  std::mutex mu;
  std::deque<OrderedItem<T>> items;
  std::size_t senders = 0;
  bool receiver_alive = true;
};

}  // namespace detail

template <class T>
class OrderedQueue;

// One sending side of a queue; copies are further senders. The channel counts as disconnected
// once every sender is gone and nothing is left in it.
template <class T>
class OrderedSender {
 public:
  OrderedSender() = default;
  OrderedSender(const OrderedSender& o) : chan_(o.chan_), pending_(o.pending_) { attach(); }
  OrderedSender(OrderedSender&& o) noexcept = default;
  OrderedSender& operator=(OrderedSender o) noexcept {
    std::swap(chan_, o.chan_);
    std::swap(pending_, o.pending_);
    return *this;
  }
  ~OrderedSender() {
    if (!chan_) return;
    std::lock_guard lock(chan_->mu);
    --chan_->senders;
  }

  // Raises the queue's pending count, then sends. False when the receiving side is gone.
  bool send(OrderedItem<T> item) const {
    pending_->fetch_add(1, std::memory_order_acq_rel);
    std::lock_guard lock(chan_->mu);
    if (!chan_->receiver_alive) return false;
    chan_->items.push_back(std::move(item));
    return true;
  }

 private:
  friend class OrderedQueue<T>;
  OrderedSender(std::shared_ptr<detail::Channel<T>> chan, std::shared_ptr<std::atomic<std::int64_t>> pending)
      : chan_(std::move(chan)), pending_(std::move(pending)) {
    attach();
  }
  void attach() {
    if (!chan_) return;
    std::lock_guard lock(chan_->mu);
    ++chan_->senders;
  }
  std::shared_ptr<detail::Channel<T>> chan_;
  std::shared_ptr<std::atomic<std::int64_t>> pending_;
};

// The receiving side: its next() is the queue's iterator.
template <class T>
class OrderedQueue {
 public:
  OrderedQueue(QueueOrdering ordering, std::shared_ptr<std::atomic<bool>> stop)
      : ordering_(ordering), stop_(std::move(stop)) {}
  OrderedQueue(const OrderedQueue&) = delete;
  OrderedQueue& operator=(const OrderedQueue&) = delete;
  ~OrderedQueue() { close(); }

  OrderedSender<T> sender() const { return OrderedSender<T>(chan_, pending_); }

  // The next item, or nothing once the iteration has ended (it then stays ended).
  std::optional<OrderedItem<T>> next() {
    if (ended_) return std::nullopt;
    auto item = ordering_ == QueueOrdering::kStrict ? next_strict() : next_relaxed();
    if (!item) close();
    return item;
  }

  // Drops the receiving side: later sends fail.
  void close() {
    ended_ = true;
    std::lock_guard lock(chan_->mu);
    chan_->receiver_alive = false;
    chan_->items.clear();
  }

  // Work queue: one request has been fully handled (its results and children are sent).
  void mark_done() { pending_->fetch_sub(1, std::memory_order_acq_rel); }
  std::int64_t pending() const { return pending_->load(std::memory_order_acquire); }
  const OrderMatcher& matcher() const { return matcher_; }
  bool ended() const { return ended_; }

 private:
  struct Later {
    bool operator()(const OrderedItem<T>& a, const OrderedItem<T>& b) const {
      return a.index_path > b.index_path;
    }
  };

  bool stopped() const { return stop_->load(std::memory_order_acquire); }

  // Moves what has arrived into the buffer; at most `limit` items. Returns (received, connected).
  std::pair<std::size_t, bool> receive(std::size_t limit) {
    std::lock_guard lock(chan_->mu);
    std::size_t n = 0;
    while (n < limit && !chan_->items.empty()) {
      buffer_.push(std::move(chan_->items.front()));
      chan_->items.pop_front();
      ++n;
    }
    return {n, chan_->senders > 0 || !chan_->items.empty()};
  }

  OrderedItem<T> pop() {
    // priority_queue::top is const; the element is moved out just before it is popped.
    OrderedItem<T> item = std::move(const_cast<OrderedItem<T>&>(buffer_.top()));
    buffer_.pop();
    return item;
  }

  std::optional<OrderedItem<T>> next_relaxed() {
    for (;;) {
      if (stopped()) return std::nullopt;
      receive(static_cast<std::size_t>(-1));
      if (!buffer_.empty()) return pop();
      // Every request ever sent has been handled: the walk is complete.
      if (pending() == 0) return std::nullopt;
      std::this_thread::yield();
    }
  }

  std::optional<OrderedItem<T>> next_strict() {
    if (stopped() || matcher_.done()) return std::nullopt;
    for (;;) {
      if (!buffer_.empty() && buffer_.top().index_path == matcher_.expected_path) break;
      const auto [got, connected] = receive(1);
      if (got == 0 && !connected) {
        if (buffer_.empty()) return std::nullopt;
        break;  // nothing more can come: hand out what is left, smallest first
      }
      if (got == 0) std::this_thread::yield();
      if (stopped()) return std::nullopt;
    }
    OrderedItem<T> item = pop();
    matcher_.advance(item.child_count);
    pending_->fetch_sub(1, std::memory_order_acq_rel);
    return item;
  }

  QueueOrdering ordering_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::shared_ptr<detail::Channel<T>> chan_ = std::make_shared<detail::Channel<T>>();
  std::shared_ptr<std::atomic<std::int64_t>> pending_ = std::make_shared<std::atomic<std::int64_t>>(0);
  std::priority_queue<OrderedItem<T>, std::vector<OrderedItem<T>>, Later> buffer_;
  OrderMatcher matcher_;
  bool ended_ = false;
};

// One walk: a strict result queue, a relaxed work queue sharing its stop flag, and the worker
// loop pool threads run. `read` turns a request into its result and the child requests found
// (in listing order); it runs outside the mutex, on several threads at once.
template <class Request, class Result>
class OrderedWalk {
 public:
  using Read = std::function<std::pair<Result, std::vector<Request>>(Request&)>;

  OrderedWalk(Request root, Read read, std::size_t thread_flags)
      : read_(std::move(read)), entered_(thread_flags == 0 ? 1 : thread_flags) {
    work_sender_ = work_.sender();
    result_sender_ = results_.sender();
    work_sender_.send({{0}, std::move(root), 0});
  }

  // The worker loop. A pool thread (with its pool index) enters it at most once per walk.
  void work(std::optional<std::size_t> pool_index) {
    if (pool_index) {
      auto& flag = entered_[*pool_index % entered_.size()];
      if (flag.exchange(true)) return;
    }
    const OrderedSender<Request> work_out = work_sender_;
    const OrderedSender<Result> result_out = result_sender_;
    for (;;) {
      std::optional<OrderedItem<Request>> item;
      {
        std::lock_guard lock(work_mu_);
        if (failed_) return;
        item = work_.next();
        if (!item) return;
      }
      auto [result, children] = read_(item->value);
      const auto count = static_cast<std::uint64_t>(children.size());
      if (!result_out.send({item->index_path, std::move(result), count})) {
        stop_->store(true, std::memory_order_release);
        continue;
      }
      bool sent = true;
      for (std::uint64_t i = 0; i < count && sent; ++i) {
        IndexPath child_path = item->index_path;
        child_path.push_back(i);
        sent = work_out.send({std::move(child_path), std::move(children[i]), 0});
      }
      if (!sent) {
        stop_->store(true, std::memory_order_release);
        continue;
      }
      // Counted done only after its children were counted in: a pending count of 0 means the
      // whole tree has been read.
      work_.mark_done();
    }
  }

  // The strict consumer: results in depth-first pre-order, then nothing.
  std::optional<OrderedItem<Result>> next_result() { return results_.next(); }
  // The consumer goes away: the next result send stops the walk.
  void close_results() { results_.close(); }
  // Ends both queues early.
  void stop() { stop_->store(true, std::memory_order_release); }
  bool stopped() const { return stop_->load(std::memory_order_acquire); }
  // Marks the walk as failed (an internal error while taking work): other threads stop taking.
  void fail() {
    std::lock_guard lock(work_mu_);
    failed_ = true;
  }

 private:
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  // The result queue is made first, the work queue second; both share the stop flag.
  OrderedQueue<Result> results_{QueueOrdering::kStrict, stop_};
  OrderedQueue<Request> work_{QueueOrdering::kRelaxed, stop_};
  OrderedSender<Request> work_sender_;
  OrderedSender<Result> result_sender_;
  Read read_;
  std::mutex work_mu_;
  bool failed_ = false;
  std::vector<std::atomic<bool>> entered_;
};

// The worker loop every pool thread of a walk runs (see OrderedWalk::work).
template <class Request, class Result>
void walker_ordered_queue(OrderedWalk<Request, Result>& walk, std::optional<std::size_t> pool_index) {
  walk.work(pool_index);
}

}  // namespace vandrelle::ntfs_cache::dir_walker
