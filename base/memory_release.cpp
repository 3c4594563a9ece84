#include "base/memory_release.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

#include <pthread.h>

namespace vandrelle::base {

namespace {

std::atomic<MemoryReleaser> g_releaser{nullptr};
std::atomic<ThreadCacheOff> g_thread_cache_off{nullptr};
std::atomic<std::int64_t> g_min_interval_ns{0};
// steady_clock time of the last release in nanoseconds; the compare-exchange lets one caller of
// a simultaneous pair run it.
std::atomic<std::int64_t> g_last_ns{std::numeric_limits<std::int64_t>::min() / 2};

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The thread behind release_free_memory_when_quiet: it sleeps until the latest due time, which
// every call moves later, and releases once that time passes with no call in between.
class QuietRelease {
 public:
  QuietRelease() {
    std::thread([this] {
      ::pthread_setname_np(::pthread_self(), "memory-release");
      run();
    }).detach();
  }

  void ask(std::chrono::milliseconds quiet) {
    {
      std::lock_guard lock(mu_);
      due_ = std::chrono::steady_clock::now() + quiet;
    }
    wake_.notify_one();
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait(lock, [&] { return due_.has_value(); });
      // A call made while waiting moves the due time; the wait goes on to the new one.
      while (due_ && std::chrono::steady_clock::now() < *due_) wake_.wait_until(lock, *due_);
      due_.reset();
      lock.unlock();
      release_free_memory();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::optional<std::chrono::steady_clock::time_point> due_;
};

}  // namespace

void release_free_memory_when_quiet(std::chrono::milliseconds quiet) {
  // Lives until the process ends, like its detached thread.
  static QuietRelease* const quiet_release = new QuietRelease;
  quiet_release->ask(quiet);
}

void set_memory_releaser(MemoryReleaser releaser, std::chrono::milliseconds min_interval) {
  g_min_interval_ns.store(std::chrono::duration_cast<std::chrono::nanoseconds>(min_interval).count());
  g_last_ns.store(std::numeric_limits<std::int64_t>::min() / 2);
  g_releaser.store(releaser);
}

bool release_free_memory() {
  const MemoryReleaser releaser = g_releaser.load();
  if (releaser == nullptr) return false;
  const std::int64_t now = now_ns();
  std::int64_t last = g_last_ns.load();
  if (now - last < g_min_interval_ns.load()) return false;
  if (!g_last_ns.compare_exchange_strong(last, now)) return false;
  releaser();
  return true;
}

void set_thread_cache_off(ThreadCacheOff off) { g_thread_cache_off.store(off); }

void thread_cache_off() {
  if (const ThreadCacheOff off = g_thread_cache_off.load()) off();
}

}  // namespace vandrelle::base
