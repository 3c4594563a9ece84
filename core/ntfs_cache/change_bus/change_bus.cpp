/*
 * Hands each published batch of changes to the current followers, each running its handler on a
 * thread of its own, so a slow handler delays neither the publisher nor the other followers.
 * Publishing only queues a shared pointer to one immutable batch; the follower's thread takes
 * batches off in order. Closing a follower refuses new batches but lets its thread work through
 * those already queued. Where both locks are needed, the bus's is taken before a follower's.
 */
#include "core/ntfs_cache/change_bus/change_bus.hpp"

#include <exception>

#include <pthread.h>

#include "base/log.hpp"

namespace vandrelle::ntfs_cache {

struct ChangeBus::Follower {
  std::string name;
  Handler handler;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::shared_ptr<const AppliedChanges>> queue;  // GUARDED_BY(mu)
  bool closed = false;                                      // GUARDED_BY(mu)
  std::uint64_t queued = 0;                                 // GUARDED_BY(mu): ever queued
  std::uint64_t handled = 0;                                // GUARDED_BY(mu)
  std::mutex join_mu;
  std::thread thread;  // GUARDED_BY(join_mu) once started

  // False once closed, which is how publish learns to drop this follower from its list.
  bool offer(const std::shared_ptr<const AppliedChanges>& changes) {
    {
      std::lock_guard lock(mu);
      if (closed) return false;
      queue.push_back(changes);
      ++queued;
    }
    // The worker and the callers of wait_for share this condition variable, so waking just one
    // could pick a waiter and leave the worker asleep.
    cv.notify_all();
    return true;
  }

  void run() {
    ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
    for (;;) {
      std::shared_ptr<const AppliedChanges> next;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return closed || !queue.empty(); });
        if (queue.empty()) return;  // closed, and everything queued was handled
        next = std::move(queue.front());
        queue.pop_front();
      }
      try {
        handler(*next);
      } catch (const std::exception& e) {
        // The failed batch still counts as handled below; otherwise wait_for would wait on it.
        base::log(base::LogLevel::error, "ntfs_cache::changes",
                  name + ": a change batch was lost: " + e.what());
      }
      // Releases the batch before it is counted, so a caller woken by the count finds this thread
      // no longer holding it.
      next.reset();
      {
        std::lock_guard lock(mu);
        ++handled;
      }
      cv.notify_all();
    }
  }

  // Closes the queue and waits for the thread to finish what it holds.
  void end() {
    {
      std::lock_guard lock(mu);
      closed = true;
    }
    cv.notify_all();
    std::lock_guard lock(join_mu);
    // A handler may end its own subscription, and a thread joining itself would deadlock. A second
    // caller waits on join_mu, then finds nothing left to join.
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
  }

  // With 5 queued and 3 handled, a target of 5 waits for two more batches; later ones do not
  // prolong the wait.
  void wait_for(std::uint64_t target) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return handled >= target || (closed && queue.empty() && handled == queued); });
  }
};

ChangeBus::Subscription& ChangeBus::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    end();
    follower_ = std::move(other.follower_);
  }
  return *this;
}

void ChangeBus::Subscription::end() {
  if (!follower_) return;
  follower_->end();
  follower_.reset();
}

ChangeBus::Subscription ChangeBus::subscribe(std::string name, Handler handler) {
  auto follower = std::make_shared<Follower>();
  follower->name = std::move(name);
  follower->handler = std::move(handler);
  {
    std::lock_guard lock(follower->join_mu);
    follower->thread = std::thread([f = follower.get()] { f->run(); });
  }
  std::lock_guard lock(mu_);
  if (stopped_) {
    follower->end();
  } else {
    followers_.push_back(follower);
  }
  return Subscription(std::move(follower));
}

bool ChangeBus::publish(AppliedChanges changes) {
  if (changes.empty()) {
    std::lock_guard lock(mu_);
    return !stopped_;
  }
  const auto shared = std::make_shared<const AppliedChanges>(std::move(changes));
  // Under the bus's lock, so that publications from several threads reach every follower in the
  // same order.
  std::lock_guard lock(mu_);
  if (stopped_) return false;
  std::erase_if(followers_, [&](const std::shared_ptr<Follower>& f) { return !f->offer(shared); });
  return true;
}

void ChangeBus::stop() {
  std::vector<std::shared_ptr<Follower>> followers;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    // Taken out of the list so the joins run without the bus's lock, which a handler still calling
    // publish would need.
    followers.swap(followers_);
  }
  for (const auto& f : followers) f->end();
}

void ChangeBus::wait_idle() {
  std::vector<std::pair<std::shared_ptr<Follower>, std::uint64_t>> targets;
  {
    std::lock_guard lock(mu_);
    for (const auto& f : followers_) {
      std::lock_guard follower_lock(f->mu);
      targets.emplace_back(f, f->queued);
    }
  }
  for (auto& [f, target] : targets) f->wait_for(target);
}

}  // namespace vandrelle::ntfs_cache
