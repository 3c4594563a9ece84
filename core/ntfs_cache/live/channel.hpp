// An unbounded many-senders, one-receiver channel that delivers in send order.
//
// The channel ends for the receiver when every sender is gone and nothing is left; it closes
// for the senders when the receiver is gone (send then returns false and drops the value).
// Senders are copied to add senders; each copy counts until destroyed.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace vandrelle::ntfs_cache::live {

template <typename T>
class Channel {
  struct State {
    std::mutex mu;
    std::condition_variable ready;
    std::deque<T> queue;         // GUARDED_BY(mu)
    std::size_t senders = 0;     // GUARDED_BY(mu)
    bool receiver_alive = true;  // GUARDED_BY(mu)
  };

 public:
  class Sender {
   public:
    Sender() = default;
    Sender(const Sender& other) : state_(other.state_) { attach(); }
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(Sender other) noexcept {
      std::swap(state_, other.state_);
      return *this;
    }
    ~Sender() { reset(); }

    // False (the value dropped) when the receiver is gone or the sender is empty.
    bool send(T value) const {
      if (!state_) return false;
      {
        std::lock_guard lock(state_->mu);
        if (!state_->receiver_alive) return false;
        state_->queue.push_back(std::move(value));
      }
      state_->ready.notify_one();
      return true;
    }
    void reset() {
      if (!state_) return;
      bool last = false;
      {
        std::lock_guard lock(state_->mu);
        last = --state_->senders == 0;
      }
      if (last) state_->ready.notify_all();
      state_.reset();
    }
    explicit operator bool() const { return state_ != nullptr; }

   private:
    friend class Channel;
    explicit Sender(std::shared_ptr<State> s) : state_(std::move(s)) { attach(); }
    void attach() {
      if (!state_) return;
      std::lock_guard lock(state_->mu);
      ++state_->senders;
    }
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    Receiver() = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
      close();
      state_ = std::move(other.state_);
      return *this;
    }
    ~Receiver() { close(); }

    // Waits for the next value; none once every sender is gone and the queue is empty.
    std::optional<T> recv() {
      if (!state_) return std::nullopt;
      std::unique_lock lock(state_->mu);
      state_->ready.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
      if (state_->queue.empty()) return std::nullopt;
      T value = std::move(state_->queue.front());
      state_->queue.pop_front();
      return value;
    }
    // The next value if one is queued now.
    std::optional<T> try_recv() {
      if (!state_) return std::nullopt;
      std::lock_guard lock(state_->mu);
      if (state_->queue.empty()) return std::nullopt;
      T value = std::move(state_->queue.front());
      state_->queue.pop_front();
      return value;
    }
    // Drops the queue; later sends fail.
    void close() {
      if (!state_) return;
      {
        std::lock_guard lock(state_->mu);
        state_->receiver_alive = false;
        state_->queue.clear();
      }
      state_.reset();
    }
    explicit operator bool() const { return state_ != nullptr; }

   private:
    friend class Channel;
    explicit Receiver(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> make() {
    auto state = std::make_shared<State>();
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace vandrelle::ntfs_cache::live
