// The name-search result cache: per scope ("search", "quick_launcher") one process-wide cache that
// holds the complete hit list of the most recent search, so that paging never scans the index
// again and a search that extends the previous text can scan the previous hits instead.
//
// Thread-safety: every function here may be called from any thread. Each cache has its own mutex,
// held only for a lookup with its page cut, the refinement check, a store and a clear; never while
// a search runs. Hit lists are immutable once stored and shared by reference counting.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ntfs_cache/index_view.hpp"
#include "core/records/search_request.hpp"

namespace vandrelle::com::search {

using HitList = std::vector<ntfs_cache::ViewEntry>;

// What a later search needs to know to reuse this search's hits (see run_name_search).
struct RefineInfo {
  records::SearchReqJson request;  // search_content empty, start/end 0, no inline_icon/highlight
  std::string search_text;
  const void* core_identity = nullptr;  // the CoreData instance searched; compared, never followed
  std::uint64_t mount_generation = 0;
  std::uint8_t source = 0;  // 0 name search, 1 quick launcher
  std::chrono::steady_clock::time_point finished_at{};
};

struct CachedSearch {
  std::optional<RefineInfo> refine_info;
  std::shared_ptr<const HitList> hits;  // never null once stored
  // The canonical request text the key was made from: a lookup compares it, so two requests whose
  // keys collide never share hits.
  std::string request_text;
  // The index's change_stamp when the search began: hits name slots, and after a change a slot may
  // be free or hold another entry, so a lookup with another count misses.
  std::uint64_t index_changes = 0;
};

// One page of a hit list: `start`/`end` clamped, both included; `pairs` a copy of the slice.
struct ResultPageCut {
  std::uint64_t total = 0;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  HitList pairs;
};

// The page rule for every hit list. Precondition: start <= end. With n hits: start < n gives
// positions start..min(end, n-1); otherwise an empty page with start = end = n.
ResultPageCut cut_result_page(const HitList& hits, std::uint64_t start, std::uint64_t end);

// The request as the cache compares it: compact JSON with paging, inline_icon and highlight
// cleared; every other member (the text included) counts.
std::string canonical_request(const records::SearchReqJson& request);
// 64-bit key of the canonical text. Stable for the life of the process; a collision is caught by
// the lookup's comparison of the texts.
std::uint64_t cache_key(const records::SearchReqJson& request);
std::uint64_t cache_key_of_text(std::string_view canonical);

class SearchResultCache {
 public:
  // Read before a request starts; a store with an older value is dropped (a clear came between).
  std::uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

  // The page of the cached entry with this key, or none; the entry must also hold the same
  // canonical request and index change count.
  std::optional<ResultPageCut> lookup_page(std::uint64_t key, std::string_view request_text,
                                           std::uint64_t index_changes, std::uint64_t start,
                                           std::uint64_t end);
  // The whole list of that entry, shared, or none (same conditions).
  std::shared_ptr<const HitList> lookup_hits(std::uint64_t key, std::string_view request_text,
                                             std::uint64_t index_changes);

  // The most recent entry's hits when it has a refine_info and `check` (refine_info, hit count)
  // passes; recency is not changed.
  std::shared_ptr<const HitList> latest_for_refinement(
      const std::function<bool(const RefineInfo&, std::size_t)>& check);

  // Puts `value` under `key` (evicting any other entry) unless the cache was cleared since
  // `generation_at_start` was read.
  void store(std::uint64_t generation_at_start, std::uint64_t key, CachedSearch value);

  // Drops the entry and advances the generation.
  void clear_results();

 private:
  struct Entry {
    std::uint64_t key;
    CachedSearch value;
  };
  std::mutex mu_;
  std::optional<Entry> entry_;  // GUARDED_BY(mu_); capacity one, so an LRU is one slot
  std::atomic<std::uint64_t> generation_{0};
};

// The cache of a scope, "search" or "quick_launcher"; none for any other text. Created on first use.
SearchResultCache* cache_for(std::string_view scope);

// Process-wide counter that remote-disk mounting and unmounting advance; a refinement never
// crosses a change of it.
std::uint64_t mount_generation();
void bump_mount_generation();

}  // namespace vandrelle::com::search
