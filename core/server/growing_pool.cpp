#include "core/server/growing_pool.hpp"

#include <algorithm>
#include <utility>

#include <pthread.h>

namespace vandrelle::server {

GrowingPool::Job& GrowingPool::Job::operator=(Job&& other) noexcept {
  if (this != &other) {
    release();
    pool_ = other.pool_;
    other.pool_ = nullptr;
  }
  return *this;
}

void GrowingPool::Job::release() {
  if (pool_ != nullptr) std::exchange(pool_, nullptr)->end_job();
}

GrowingPool::GrowingPool(std::size_t max_threads)
    : max_threads_(std::max<std::size_t>(1, max_threads)), work_(context_.get_executor()) {}

GrowingPool::~GrowingPool() { join(); }

GrowingPool::Job GrowingPool::begin_job() {
  std::lock_guard lock(mu_);
  ++claims_;
  // After join() nothing runs the context any more; the job is still claimed so that its holder's
  // release balances, and what it posts is dropped with the context like a stopped pool's work.
  if (!joined_ && claims_ > threads_.size() && threads_.size() < max_threads_)
    threads_.emplace_back([this] {
      // A new thread takes its starter's name; a network thread's would make it look like one.
      pthread_setname_np(pthread_self(), "vandrelle-work");
      context_.run();
    });
  return Job(this);
}

void GrowingPool::end_job() {
  std::lock_guard lock(mu_);
  --claims_;
}

std::size_t GrowingPool::started_threads() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

std::size_t GrowingPool::claimed_jobs() const {
  std::lock_guard lock(mu_);
  return claims_;
}

void GrowingPool::join() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    if (joined_) return;
    joined_ = true;
    threads = std::move(threads_);
    threads_.clear();
  }
  // With the guard gone the threads leave run() once the queue is empty, as a thread pool's join
  // lets queued work finish.
  work_.reset();
  for (std::thread& thread : threads) thread.join();
}

}  // namespace vandrelle::server
