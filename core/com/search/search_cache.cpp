/*
 * Keeps the hits of the latest search for each scope and cuts pages from them. A search notes the
 * generation, tries a lookup by key, canonical text and index change count, and on a miss runs and
 * stores its result. Lists are handed out as shared pointers, so a reader keeps its list even when
 * the entry is replaced meanwhile.
 */
#include "core/com/search/search_cache.hpp"

#include <algorithm>

#include "core/util/json/json.hpp"

namespace vandrelle::com::search {

namespace {

// FNV-1a over the compact JSON text of the request: the writer emits members in a fixed order, so
// equal requests give equal bytes.
std::uint64_t fnv1a(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (const char c : bytes) {
    // Where char is signed, a byte above 0x7f would otherwise be sign-extended and alter the upper
    // bits of the hash.
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ull;
  }
  return h;
}

std::atomic<std::uint64_t> g_mount_generation{0};

}  // namespace

ResultPageCut cut_result_page(const HitList& hits, std::uint64_t start, std::uint64_t end) {
  ResultPageCut page;
  const std::uint64_t n = hits.size();
  page.total = n;
  if (start < n) {
    // Here n is at least 1, so n - 1 cannot wrap. With 10 hits, start 8 and end 20 give last 9 and
    // two pairs.
    const std::uint64_t last = std::min(end, n - 1);
    page.start = start;
    page.end = last;
    page.pairs.assign(hits.begin() + static_cast<std::ptrdiff_t>(start),
                      hits.begin() + static_cast<std::ptrdiff_t>(last) + 1);
  } else {
    page.start = n;
    page.end = n;
  }
  return page;
}

// With paging cleared, different pages of one search share a single entry.
std::string canonical_request(const records::SearchReqJson& request) {
  records::SearchReqJson copy = request;
  copy.start = 0;
  copy.end = 0;
  copy.inline_icon.reset();
  copy.highlight.reset();
  return json::to_text(copy);
}

std::uint64_t cache_key_of_text(std::string_view canonical) { return fnv1a(canonical); }

// Builds the canonical text again; a caller that already holds it can use cache_key_of_text
// instead.
std::uint64_t cache_key(const records::SearchReqJson& request) { return fnv1a(canonical_request(request)); }

std::optional<ResultPageCut> SearchResultCache::lookup_page(std::uint64_t key, std::string_view request_text,
                                                            std::uint64_t index_changes, std::uint64_t start,
                                                            std::uint64_t end) {
  std::lock_guard lock(mu_);
  if (!entry_ || entry_->key != key || entry_->value.request_text != request_text ||
      entry_->value.index_changes != index_changes) {
    return std::nullopt;
  }
  // The list pointer is set because store() replaces a null one. The page is copied while the
  // mutex is held.
  return cut_result_page(*entry_->value.hits, start, end);
}

std::shared_ptr<const HitList> SearchResultCache::lookup_hits(std::uint64_t key,
                                                              std::string_view request_text,
                                                              std::uint64_t index_changes) {
  std::lock_guard lock(mu_);
  if (!entry_ || entry_->key != key || entry_->value.request_text != request_text ||
      entry_->value.index_changes != index_changes) {
    return nullptr;
  }
  return entry_->value.hits;
}

std::shared_ptr<const HitList> SearchResultCache::latest_for_refinement(
    const std::function<bool(const RefineInfo&, std::size_t)>& check) {
  std::lock_guard lock(mu_);
  if (!entry_ || !entry_->value.refine_info || !entry_->value.hits) return nullptr;
  // Runs under the mutex, which is not recursive, so `check` must not call back into this cache.
  if (!check(*entry_->value.refine_info, entry_->value.hits->size())) return nullptr;
  return entry_->value.hits;
}

void SearchResultCache::store(std::uint64_t generation_at_start, std::uint64_t key, CachedSearch value) {
  std::lock_guard lock(mu_);
  // clear_results() advances the counter under the same mutex, so no clear can fall between this
  // test and the assignment. A search that began at 3 and ends after a clear finds 4 and is
  // dropped.
  if (generation_.load(std::memory_order_acquire) != generation_at_start) return;
  if (!value.hits) value.hits = std::make_shared<const HitList>();
  entry_ = Entry{key, std::move(value)};
}

void SearchResultCache::clear_results() {
  std::lock_guard lock(mu_);
  generation_.fetch_add(1, std::memory_order_acq_rel);
  entry_.reset();
}

SearchResultCache* cache_for(std::string_view scope) {
  // Function-local statics: created on first use, alive to the end of the process.
  static SearchResultCache search_cache;
  // A separate entry for the launcher, so its searches do not evict those of the main search.
  static SearchResultCache launcher_cache;
  if (scope == "search") return &search_cache;
  if (scope == "quick_launcher") return &launcher_cache;
  return nullptr;
}

std::uint64_t mount_generation() { return g_mount_generation.load(std::memory_order_acquire); }
void bump_mount_generation() { g_mount_generation.fetch_add(1, std::memory_order_acq_rel); }

}  // namespace vandrelle::com::search
