/*
 * Builds searchers over an index's committed segments and publishes the current one through an
 * atomic shared pointer. Copies of the reader and the meta-file callback share one record, so they
 * all see the same current searcher. `open` must set the inventory and the warming state before
 * the first reload, because the reload dereferences both.
 */
#include "textrix/src/search/index_reader.hpp"

#include <atomic>

#include "textrix/common/log.hpp"

namespace textrix {

struct IndexReader::Inner {
  Index index;
  std::size_t store_cache_blocks = 100;
  std::size_t store_cache_bytes = 0;
  std::shared_ptr<GenerationInventory> inventory;
  std::shared_ptr<WarmingState> warming;
  std::atomic<std::uint64_t> generation_counter{0};
  std::atomic<std::shared_ptr<const Searcher>> current;

  explicit Inner(Index i) : index(std::move(i)) {}

  TextrixResult<void> reload() {
    auto made = create_searcher(index, store_cache_blocks, store_cache_bytes, *warming, generation_counter,
                                *inventory);
    if (!made) return fail(made.error());
    auto fresh = std::make_shared<const Searcher>(std::move(*made));
    // Two reloads may finish out of order: the searcher of the newer generation stays.
    std::shared_ptr<const Searcher> seen = current.load();
    // A failed exchange, whether spurious or lost to another reload, puts the stored pointer into
    // `seen`, so the generations are compared again. If generation 6 lands while 5 is trying to
    // replace 4, 6 < 5 is false and 5 is dropped.
    while (!seen || seen->generation().generation_id < fresh->generation().generation_id) {
      if (current.compare_exchange_weak(seen, fresh)) break;
    }
    return {};
  }
};

TextrixResult<IndexReader> IndexReader::open(const Index& index, IndexReaderOptions options) {
  auto inner = std::make_shared<Inner>(index);
  inner->store_cache_blocks = options.store_cache_blocks;
  inner->store_cache_bytes = options.store_cache_bytes;
  inner->inventory = std::make_shared<GenerationInventory>();
  inner->warming =
      std::make_shared<WarmingState>(options.warming_threads, std::move(options.warmers), inner->inventory);
  // `searcher` dereferences the current pointer without a null check, so no reader is handed out
  // before one reload has succeeded.
  if (auto first = inner->reload(); !first) return fail(first.error());
  IndexReader reader(inner);
  if (options.reload_mode == ReloadMode::OnMetaChange) {
    // The callback holds the inner record; dropping the registration (with the reader) lets it go.
    auto registration = index.directory().watch_meta([inner] {
      // The callback has no caller to return an error to, so it logs it and the previous searcher
      // stays current.
      if (auto r = inner->reload(); !r) {
        log_line(LogLevel::error, "textrix::reader",
                 "Error while loading searcher after commit was detected. " + r.error().debug());
      }
    });
    if (!registration) return fail(registration.error());
    reader.watch_ = std::make_shared<WatchRegistration>(std::move(*registration));
  }
  return reader;
}

Searcher IndexReader::searcher() const { return *inner_->current.load(); }

TextrixResult<void> IndexReader::reload() const { return inner_->reload(); }

const WarmingState& IndexReader::warming_state() const { return *inner_->warming; }

}  // namespace textrix
