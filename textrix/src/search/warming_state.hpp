// Warming: code that caches per-searcher data (a `Warmer`) prepares each new searcher before it
// becomes current, and drops its data once the generations it warmed are gone. Warmers are held by
// weak reference: the reader never keeps one alive, and a dropped warmer is pruned at the next use.
//
// Without live warmers nothing happens at all (no thread starts). With some, the first run starts
// the collection thread "textrix-warm-gc", which once a second calls `gc` of each warmer when a
// warmed generation has gone; it holds the state weakly and ends once the state is gone.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "textrix/common/textrix_error.hpp"

namespace textrix {

class Searcher;
class GenerationInventory;
struct SearcherGeneration;

class Warmer {
 public:
  virtual ~Warmer() = default;
  virtual TextrixResult<void> warm(const Searcher& searcher) = 0;
  virtual void gc(const std::vector<std::shared_ptr<const SearcherGeneration>>& live) = 0;
};

class WarmingState : public std::enable_shared_from_this<WarmingState> {
 public:
  WarmingState(std::size_t warming_threads, std::vector<std::weak_ptr<Warmer>> warmers,
               std::shared_ptr<GenerationInventory> inventory)
      : warming_threads_(warming_threads), warmers_(std::move(warmers)), inventory_(std::move(inventory)) {}

  // Runs every live warmer on the new searcher: on the calling thread when at most one thread is
  // allowed, else on a pool of min(threads, warmers) threads "textrix-warm-N". Errors: SystemError
  // "Failed to spawn warmer GC thread" or the pool's; a warmer's error; InternalError "One of the
  // mapped execution failed.".
  TextrixResult<void> warm_searcher(const Searcher& searcher);
  // One tick of the collection thread (public so that a test can drive it without waiting).
  void collect_garbage();

  std::set<std::uint64_t> warmed_generations() const;
  bool gc_thread_started() const;

 private:
  std::vector<std::shared_ptr<Warmer>> live_warmers();  // REQUIRES(mu_)

  mutable std::mutex mu_;
  std::size_t warming_threads_;
  std::vector<std::weak_ptr<Warmer>> warmers_;  // GUARDED_BY(mu_)
  std::shared_ptr<GenerationInventory> inventory_;
  bool gc_started_ = false;         // GUARDED_BY(mu_)
  std::set<std::uint64_t> warmed_;  // GUARDED_BY(mu_)
};

}  // namespace textrix
