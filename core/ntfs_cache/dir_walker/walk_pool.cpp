#include "core/ntfs_cache/dir_walker/walk_pool.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <pthread.h>

#include "base/memory_release.hpp"

namespace vandrelle::ntfs_cache::dir_walker {

struct WalkPool::Rep {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::function<void()>> tasks;  // GUARDED_BY(mu); back = newest
  bool stopping = false;                     // GUARDED_BY(mu)
  std::size_t idle = 0;                      // GUARDED_BY(mu): threads waiting for a task
  std::vector<std::thread> threads;

  void run() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(mu);
        ++idle;
        cv.wait(lock, [this] { return stopping || !tasks.empty(); });
        --idle;
        if (tasks.empty()) return;  // stopping and drained
        task = std::move(tasks.back());
        tasks.pop_back();
      }
      task();
    }
  }
};

WalkPool::WalkPool(std::size_t threads, std::function<std::string(std::size_t)> thread_name)
    : rep_(std::make_shared<Rep>()) {
  if (threads == 0) threads = 1;
  for (std::size_t i = 0; i < threads; ++i) {
    rep_->threads.emplace_back([rep = rep_, name = thread_name ? thread_name(i) : std::string()] {
      // A walk's threads allocate mostly scratch (folder lists, path texts) between the entries
      // that stay in the index; without a thread cache the scratch is not interleaved with them.
      base::thread_cache_off();
      if (!name.empty()) pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
      rep->run();
    });
  }
}

WalkPool::~WalkPool() {
  {
    std::lock_guard lock(rep_->mu);
    rep_->stopping = true;
  }
  rep_->cv.notify_all();
  // The last owner of a pool can be a task running on the pool itself (a walk's read that
  // outlived its consumer); that thread cannot join itself, so it is left to finish on its own,
  // keeping the shared state alive until it leaves its loop.
  for (auto& t : rep_->threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

void WalkPool::submit(std::function<void()> task) {
  bool wake = false;
  {
    std::lock_guard lock(rep_->mu);
    rep_->tasks.push_back(std::move(task));
    wake = rep_->idle != 0;
  }
  // A wake-up is a system call; busy threads will find the task without one.
  if (wake) rep_->cv.notify_one();
}

std::size_t WalkPool::thread_count() const { return rep_->threads.size(); }

std::shared_ptr<WalkPool> WalkPool::default_pool() {
  static std::shared_ptr<WalkPool> pool = [] {
    const unsigned n = std::thread::hardware_concurrency();
    return std::make_shared<WalkPool>(n == 0 ? 4 : n,
                                      [](std::size_t i) { return "vandrelle-walk-" + std::to_string(i); });
  }();
  return pool;
}

}  // namespace vandrelle::ntfs_cache::dir_walker
