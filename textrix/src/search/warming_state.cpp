/*
 * Runs the live warmers on a new searcher and later tells them which generations are still live,
 * so that they can drop cached data. Warming and collection hold the same mutex for their whole
 * run, so the two exclude each other, and a warmer that called back into this state would block.
 * Warming adds to the set of warmed generation ids, and a collection that finds one of them gone
 * replaces it.
 */
#include "textrix/src/search/warming_state.hpp"

#include <chrono>
#include <system_error>
#include <thread>

#include <pthread.h>

#include "textrix/src/search/executor.hpp"
#include "textrix/src/search/searcher.hpp"

namespace textrix {

// Locks each weak reference once and erases those whose warmer is gone; the returned owners keep
// the rest alive while the caller uses them.
std::vector<std::shared_ptr<Warmer>> WarmingState::live_warmers() {
  std::vector<std::shared_ptr<Warmer>> live;
  std::erase_if(warmers_, [&](const std::weak_ptr<Warmer>& w) {
    auto strong = w.lock();
    if (!strong) return true;
    live.push_back(std::move(strong));
    return false;
  });
  return live;
}

TextrixResult<void> WarmingState::warm_searcher(const Searcher& searcher) {
  std::lock_guard lock(mu_);
  const auto live = live_warmers();
  if (live.empty()) return {};
  if (!gc_started_) {
    std::weak_ptr<WarmingState> weak = weak_from_this();
    try {
      // The thread holds the state weakly and ends once it is gone, so it never outlives its use
      // by more than one tick.
      std::thread gc([weak] {
        for (;;) {
          std::this_thread::sleep_for(std::chrono::seconds(1));
          auto state = weak.lock();
          if (!state) return;
          state->collect_garbage();
        }
      });
      pthread_setname_np(gc.native_handle(), "textrix-warm-gc");
      gc.detach();
    } catch (const std::system_error&) {
      return fail(TextrixError::system_error("Failed to spawn warmer GC thread"));
    }
    gc_started_ = true;
  }
  // Recorded before a warmer runs, so a generation whose warming fails halfway still counts and is
  // collected later.
  warmed_.insert(searcher.generation().generation_id);
  const std::size_t n = std::min(warming_threads_, live.size());
  if (n <= 1) {
    for (const auto& w : live) {
      if (auto r = w->warm(searcher); !r) return r;
    }
    return {};
  }
  auto pool = Executor::multi_thread(n, "textrix-warm-");
  if (!pool) return fail(pool.error());
  auto done = pool->map<bool>(
      [&](std::size_t i) -> TextrixResult<bool> {
        if (auto r = live[i]->warm(searcher); !r) return fail(r.error());
        return true;
      },
      live.size());
  if (!done) return fail(done.error());
  return {};
}

void WarmingState::collect_garbage() {
  std::lock_guard lock(mu_);
  const auto live_generations = inventory_->list();
  std::set<std::uint64_t> live_ids;
  for (const auto& g : live_generations) live_ids.insert(g->generation_id);
  // Warmed {3, 4} against live {4, 5}: 3 is missing, so the warmers are called and the set becomes
  // {4, 5}. Warmed {4} against live {4, 5} returns here.
  if (std::includes(live_ids.begin(), live_ids.end(), warmed_.begin(), warmed_.end())) return;
  for (const auto& w : live_warmers()) w->gc(live_generations);
  warmed_ = std::move(live_ids);
}

std::set<std::uint64_t> WarmingState::warmed_generations() const {
  std::lock_guard lock(mu_);
  return warmed_;
}

bool WarmingState::gc_thread_started() const {
  std::lock_guard lock(mu_);
  return gc_started_;
}

}  // namespace textrix
