// A bounded first-in, first-out queue between one producer thread and one consumer: the producer
// waits while it is full, the consumer waits with a time limit. Closing the receiving end wakes
// a waiting producer, whose send then fails; dropping the sending end lets the consumer see the
// queue disconnected once it is empty.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace vandrelle::com::audio_features {

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // False when the receiving end is closed (the value is dropped).
  bool send(T value) {
    std::unique_lock lock(mu_);
    not_full_.wait(lock, [&] { return receiver_closed_ || items_.size() < capacity_; });
    if (receiver_closed_) return false;
    items_.push_back(std::move(value));
    not_empty_.notify_one();
    return true;
  }
  void close_sender() {
    std::lock_guard lock(mu_);
    sender_closed_ = true;
    not_empty_.notify_all();
  }
  void close_receiver() {
    std::lock_guard lock(mu_);
    receiver_closed_ = true;
    items_.clear();
    not_full_.notify_all();
  }

  enum class Recv { item, timeout, disconnected };
  // Waits up to `limit` for an item (a negative limit waits without end).
  Recv recv(T& out, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    const auto ready = [&] { return !items_.empty() || sender_closed_; };
    if (limit.count() < 0) {
      not_empty_.wait(lock, ready);
    } else if (!not_empty_.wait_for(lock, limit, ready)) {
      return Recv::timeout;
    }
    if (items_.empty()) return Recv::disconnected;
    out = std::move(items_.front());
    items_.pop_front();
    not_full_.notify_one();
    return Recv::item;
  }
  bool disconnected() {
    std::lock_guard lock(mu_);
    return sender_closed_ && items_.empty();
  }

 private:
  std::mutex mu_;
  std::condition_variable not_full_, not_empty_;
  std::deque<T> items_;
  std::size_t capacity_;
  bool sender_closed_ = false;
  bool receiver_closed_ = false;
};

}  // namespace vandrelle::com::audio_features
