// `Executor`: runs one function over a list of arguments and hands back the results in argument
// order, either on the calling thread (`single_thread`) or on a pool of worker threads
// (`multi_thread`). A search maps its segments through it; warming maps its warmers.
//
// Single thread: the first error stops the run (later arguments are not processed). Pool: every
// task runs; the first error to arrive wins; a task that ended without a result makes the run fail
// with InternalError "One of the mapped execution failed.". Copies of a pool executor share the
// pool; the pool's threads end with the last copy.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "textrix/common/textrix_error.hpp"

namespace textrix {

class ThreadPool;

class Executor {
 public:
  static Executor single_thread() { return Executor(nullptr); }
  // `threads` workers named `prefix` followed by their index from 0 (Linux keeps 15 bytes).
  // Errors: SystemError with the failure text when a thread cannot be started.
  static TextrixResult<Executor> multi_thread(std::size_t threads, std::string prefix);

  bool is_single_thread() const { return pool_ == nullptr; }

  template <class R>
  using Task = std::function<TextrixResult<R>(std::size_t)>;

  // Calls `function(i)` for i in [0, count); the results in index order, or the first error.
  template <class R>
  TextrixResult<std::vector<R>> map(const Task<R>& function, std::size_t count) const;

 private:
  explicit Executor(std::shared_ptr<ThreadPool> pool) : pool_(std::move(pool)) {}
  // Runs every job on the pool and waits for all of them.
  void run_all(std::vector<std::function<void()>> jobs) const;

  std::shared_ptr<ThreadPool> pool_;
};

template <class R>
TextrixResult<std::vector<R>> Executor::map(const Task<R>& function, std::size_t count) const {
  std::vector<R> out;
  if (count == 0) return out;
  if (!pool_) {
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      auto r = function(i);
      if (!r) return fail(r.error());
      out.push_back(std::move(*r));
    }
    return out;
  }
  // The channel: results in arrival order, read once every task has finished.
  std::mutex mu;
  std::vector<std::pair<std::size_t, TextrixResult<R>>> arrived;
  arrived.reserve(count);
  std::vector<std::function<void()>> jobs;
  jobs.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    jobs.push_back([&, i] {
      auto r = function(i);
      std::lock_guard lock(mu);
      arrived.emplace_back(i, std::move(r));
    });
  }
  run_all(std::move(jobs));
  std::vector<std::optional<R>> slots(count);
  for (auto& [index, result] : arrived) {
    if (!result) return fail(result.error());
    slots[index] = std::move(*result);
  }
  out.reserve(count);
  for (auto& slot : slots) {
    if (!slot) return fail(TextrixError::internal_error("One of the mapped execution failed."));
    out.push_back(std::move(*slot));
  }
  return out;
}

}  // namespace textrix
