// `IndexReader`: the long-lived read handle of one index. It holds the current `Searcher` and
// replaces it with a fresh one on `reload` and, in `OnMetaChange` mode, whenever the index's meta
// file changes (every commit rewrites it). Taking the searcher never waits: a request keeps its
// copy for as long as it needs it, and a reload only affects later requests.
//
// Reloads may run at once (the meta-file callback on the directory's callback thread, an explicit
// `reload` elsewhere); each builds its own searcher with its own generation number, and a searcher
// never replaces a current one of a newer generation, so a slow reload cannot bring back an older
// view. Thread-safe.
#pragma once

#include <memory>
#include <vector>

#include "textrix/src/search/searcher.hpp"
#include "textrix/src/search/warming_state.hpp"

namespace textrix {

enum class ReloadMode : std::uint8_t { Manual = 0, OnMetaChange = 1 };

struct IndexReaderOptions {
  ReloadMode reload_mode = ReloadMode::OnMetaChange;
  std::vector<std::weak_ptr<Warmer>> warmers;
  std::size_t warming_threads = 1;
  std::size_t store_cache_blocks = 100;
  // > 0: instead, the decompressed blocks of all the segments of a searcher share one cache of at
  // most this many bytes (a block above an eighth of it is not kept).
  std::size_t store_cache_bytes = 0;
};

class IndexReader {
 public:
  // Builds the first searcher and, in `OnMetaChange` mode, registers the reload callback. Errors:
  // the first searcher's; the watch registration's.
  static TextrixResult<IndexReader> open(const Index& index, IndexReaderOptions options = {});

  // The current searcher (a new handle); lock-free, never fails.
  Searcher searcher() const;
  // Builds a searcher over the committed segments and makes it current. Errors: those of
  // `create_searcher`; the current searcher then stays.
  TextrixResult<void> reload() const;

  const WarmingState& warming_state() const;

  struct Inner;

 private:
  explicit IndexReader(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}

  std::shared_ptr<Inner> inner_;
  std::shared_ptr<WatchRegistration> watch_;
};

}  // namespace textrix
