// WalkPool: a fixed set of named threads that run folder reads for directory walks.
//
// Tasks are taken newest first. A walk queues a folder's sub-folders in reverse list order, so
// the pool reads the tree roughly depth first, the order in which the walk's consumer needs the
// lists; that keeps the read-ahead (and the memory it holds) close to the consumer.
//
// Thread safety: `submit` may be called from any thread, including pool threads. The destructor
// runs every queued task before joining the threads.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace vandrelle::ntfs_cache::dir_walker {

class WalkPool {
 public:
  // `thread_name(i)` names thread i (cut to 15 bytes by the kernel). `threads` of 0 means 1.
  WalkPool(std::size_t threads, std::function<std::string(std::size_t)> thread_name);
  ~WalkPool();
  WalkPool(const WalkPool&) = delete;
  WalkPool& operator=(const WalkPool&) = delete;

  void submit(std::function<void()> task);
  std::size_t thread_count() const;

  // The process-wide default pool (one thread per available processor), built on first use.
  static std::shared_ptr<WalkPool> default_pool();

 private:
  struct Rep;
  std::shared_ptr<Rep> rep_;  // shared with the threads, see the destructor
};

}  // namespace vandrelle::ntfs_cache::dir_walker
