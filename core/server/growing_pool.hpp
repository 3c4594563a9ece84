// GrowingPool: a pool of worker threads for blocking route work that starts its threads as the
// work arrives, up to a fixed number, instead of all of them at once.
//
// The daemon keeps several such pools (route workers, streamed bodies, searches, chats, folder
// sync) sized for bursts: started up front they are about seventy idle threads, each holding its
// stack and its copy of every library's thread-local data, in a daemon nobody has asked anything.
// Here a thread is started only when a job is submitted while every thread started so far may be
// taken, so the pool runs as many jobs at once as a fixed pool of `max_threads` would, and a quiet
// daemon holds none. Started threads stay until join().
//
// Submit with a Job held for as long as the work is queued or running:
//     auto job = pool.begin_job();
//     asio::post(pool.context(), [job = std::move(job)] { ... });
// Thread-safe.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace vandrelle::server {

class GrowingPool {
 public:
  // One submitted job's claim on a worker; the claim ends when the Job is destroyed.
  class Job {
   public:
    Job() = default;
    Job(Job&& other) noexcept : pool_(other.pool_) { other.pool_ = nullptr; }
    Job& operator=(Job&& other) noexcept;
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;
    ~Job() { release(); }

   private:
    friend class GrowingPool;
    explicit Job(GrowingPool* pool) : pool_(pool) {}
    void release();
    GrowingPool* pool_ = nullptr;
  };

  explicit GrowingPool(std::size_t max_threads);
  ~GrowingPool();
  GrowingPool(const GrowingPool&) = delete;
  GrowingPool& operator=(const GrowingPool&) = delete;

  // Claims a worker for one job, starting a thread when none of the started ones is free.
  [[nodiscard]] Job begin_job();
  boost::asio::io_context& context() { return context_; }
  // Runs what is queued to its end, then stops and joins the threads. Idempotent.
  void join();

  std::size_t started_threads() const;
  std::size_t claimed_jobs() const;  // queued or running

 private:
  void end_job();

  const std::size_t max_threads_;
  boost::asio::io_context context_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  mutable std::mutex mu_;
  std::vector<std::thread> threads_;  // GUARDED_BY(mu_)
  std::size_t claims_ = 0;            // GUARDED_BY(mu_): jobs queued or running
  bool joined_ = false;               // GUARDED_BY(mu_)
};

}  // namespace vandrelle::server
