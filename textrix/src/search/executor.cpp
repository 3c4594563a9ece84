#include "textrix/src/search/executor.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <pthread.h>

namespace textrix {

// A fixed set of workers taking jobs from one queue. Jobs of one `run_all` are counted down; the
// caller waits for its own count. A job that throws is caught and its exception handed to the
// caller once the whole batch has finished, as if thrown there.
class ThreadPool {
 public:
  ~ThreadPool() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
  }

  std::vector<std::thread> threads_;

  void push(std::function<void()> job) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(job));
    }
    wake_.notify_one();
  }

  void work() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      job();
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;  // GUARDED_BY(mu_)
  bool stopping_ = false;                    // GUARDED_BY(mu_)
};

TextrixResult<Executor> Executor::multi_thread(std::size_t threads, std::string prefix) {
  auto pool = std::make_shared<ThreadPool>();
  for (std::size_t i = 0; i < threads; ++i) {
    try {
      ThreadPool* raw = pool.get();
      pool->threads_.emplace_back([raw] { raw->work(); });
    } catch (const std::system_error& e) {
      return fail(TextrixError::system_error(e.what()));
    }
    // Linux keeps 15 bytes of a thread name; longer names are cut on purpose.
    const std::string name = (prefix + std::to_string(i)).substr(0, 15);
    pthread_setname_np(pool->threads_.back().native_handle(), name.c_str());
  }
  return Executor(std::move(pool));
}

void Executor::run_all(std::vector<std::function<void()>> jobs) const {
  std::mutex mu;
  std::condition_variable done;
  std::size_t remaining = jobs.size();
  std::exception_ptr fault;
  for (auto& job : jobs) {
    pool_->push([&, job = std::move(job)] {
      std::exception_ptr caught;
      try {
        job();
      } catch (...) {
        caught = std::current_exception();
      }
      std::lock_guard lock(mu);
      if (caught && !fault) fault = caught;
      if (--remaining == 0) done.notify_all();
    });
  }
  std::unique_lock lock(mu);
  done.wait(lock, [&] { return remaining == 0; });
  if (fault) std::rethrow_exception(fault);
}

}  // namespace textrix
