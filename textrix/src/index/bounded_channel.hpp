// `BoundedChannel<T>`: a multi-producer, multi-consumer queue of at most `capacity` items and,
// when items are sent with a size, at most `byte_capacity` bytes of them (an item larger than that
// still passes alone through an empty queue). `send` blocks while the channel is full and fails
// once no receiver is left; `recv` blocks until an item
// arrives and returns nothing once every sender is gone and the queue is drained. Senders and
// receivers are counted handles (`Sender`, `Receiver`); copies count separately. Thread-safe.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace textrix {

template <class T>
class BoundedChannel {
  struct State {
    State(std::size_t cap, std::size_t byte_cap) : capacity(cap), byte_capacity(byte_cap) {}
    std::mutex mu;
    std::condition_variable not_empty, not_full;
    std::deque<T> items;            // GUARDED_BY(mu)
    std::deque<std::size_t> sizes;  // GUARDED_BY(mu), one per item
    std::size_t bytes = 0;          // GUARDED_BY(mu), the sum of `sizes`
    std::size_t capacity;
    std::size_t byte_capacity;
    std::size_t senders = 0;    // GUARDED_BY(mu)
    std::size_t receivers = 0;  // GUARDED_BY(mu)
  };

 public:
  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<State> s) : s_(std::move(s)) { attach(); }
    Sender(const Sender& o) : s_(o.s_) { attach(); }
    Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
    Sender& operator=(Sender o) {
      std::swap(s_, o.s_);
      return *this;
    }
    ~Sender() { reset(); }
    // Blocks while full. False (the item is dropped) when no receiver is left. `bytes`: what the
    // item holds, counted against the byte capacity.
    bool send(T item, std::size_t bytes = 0) {
      std::unique_lock lock(s_->mu);
      s_->not_full.wait(lock, [&] {
        return s_->receivers == 0 ||
               (s_->items.size() < s_->capacity &&
                (s_->items.empty() || bytes <= s_->byte_capacity - std::min(s_->bytes, s_->byte_capacity)));
      });
      if (s_->receivers == 0) return false;
      s_->items.push_back(std::move(item));
      s_->sizes.push_back(bytes);
      s_->bytes += bytes;
      s_->not_empty.notify_one();
      return true;
    }
    void reset() {
      if (!s_) return;
      std::lock_guard lock(s_->mu);
      if (--s_->senders == 0) s_->not_empty.notify_all();
      s_.reset();
    }

   private:
    void attach() {
      if (!s_) return;
      std::lock_guard lock(s_->mu);
      ++s_->senders;
    }
    std::shared_ptr<State> s_;
  };

  class Receiver {
   public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<State> s) : s_(std::move(s)) { attach(); }
    Receiver(const Receiver& o) : s_(o.s_) { attach(); }
    Receiver(Receiver&& o) noexcept : s_(std::move(o.s_)) {}
    Receiver& operator=(Receiver o) {
      std::swap(s_, o.s_);
      return *this;
    }
    ~Receiver() { reset(); }
    // The next item; nothing once every sender is gone and the queue is empty.
    std::optional<T> recv() {
      std::unique_lock lock(s_->mu);
      s_->not_empty.wait(lock, [&] { return !s_->items.empty() || s_->senders == 0; });
      if (s_->items.empty()) return std::nullopt;
      T item = std::move(s_->items.front());
      s_->items.pop_front();
      s_->bytes -= s_->sizes.front();
      s_->sizes.pop_front();
      // Senders wait for room and are woken once half of it is free (or the queue is empty), not
      // after every item: a sender that outruns its receivers would otherwise cost a wake-up per
      // item. All of them, since several may fit in that room.
      if (s_->items.empty() || (s_->items.size() <= s_->capacity / 2 && s_->bytes <= s_->byte_capacity / 2)) {
        s_->not_full.notify_all();
      }
      return item;
    }
    void reset() {
      if (!s_) return;
      std::lock_guard lock(s_->mu);
      if (--s_->receivers == 0) s_->not_full.notify_all();
      s_.reset();
    }

   private:
    void attach() {
      if (!s_) return;
      std::lock_guard lock(s_->mu);
      ++s_->receivers;
    }
    std::shared_ptr<State> s_;
  };

  // A new channel's two ends.
  static std::pair<Sender, Receiver> create(std::size_t capacity,
                                            std::size_t byte_capacity = static_cast<std::size_t>(-1)) {
    auto state = std::make_shared<State>(capacity, byte_capacity);
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace textrix
