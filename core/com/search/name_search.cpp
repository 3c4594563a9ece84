/*
 * Answers a name search by one of three routes. A request that cannot be refined goes whole to the
 * ranked or the plain matcher. A refinable one takes the index lock here, asks the cache for the
 * previous hits and scans either those or the full view. The cache is only read: the hits and the
 * RefineInfo go back to the caller, and a later search can narrow them once they have been stored.
 */
#include "core/com/search/name_search.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <span>

#include "core/search/matcher/index_search.hpp"
#include "core/search/matcher/ranked_search.hpp"

namespace vandrelle::com::search {

namespace {

// Wildcards and other special characters are left out because a longer text containing them could
// match names that the shorter one missed, and then the previous hits would not hold the full
// answer.
bool refinable_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The request as a refinement compares it: text taken out, page, icons and highlight cleared.
records::SearchReqJson stored_request(const records::SearchReqJson& request) {
  records::SearchReqJson copy = request;
  // The text is compared separately, as a prefix. The other cleared members do not affect which
  // names match, so they must not prevent a reuse.
  copy.search_content.clear();
  copy.start = 0;
  copy.end = 0;
  copy.inline_icon.reset();
  copy.highlight.reset();
  return copy;
}

}  // namespace

bool can_refine(const records::SearchReqJson& request) {
  if (request.mode != "wildcard" || request.search_by != "name") return false;
  const std::string& text = request.search_content;
  if (text.size() < 2 || !std::all_of(text.begin(), text.end(), refinable_char)) return false;
  if (request.pin_priority == true || request.path) return false;
  if (request.content_plugin &&
      !(request.content_plugin->size() == 1 && request.content_plugin->front().empty())) {
    return false;
  }
  if (request.wildcard_param && *request.wildcard_param != records::WildcardParam{}) return false;
  return true;
}

std::expected<NameSearchResult, vandrelle::search::matcher::Error> run_name_search(
    const records::SearchReqJson& request, const vandrelle::search::SearchQuery& query,
    const ntfs_cache::CoreData& core, std::shared_mutex& core_lock, SearchResultCache& cache,
    vandrelle::search::matcher::ScanBudget* budget, bool ranked) {
  namespace matcher = vandrelle::search::matcher;
  NameSearchResult result;
  if (ranked && !can_refine(request)) {
    // The ranked search puts its list in final order itself.
    auto hits = matcher::ranked_search_name_index(query, core, core_lock);
    if (!hits) return std::unexpected(std::move(hits.error()));
    result.hits = std::move(*hits);
    return result;
  }
  if (!can_refine(request)) {
    auto hits = vandrelle::search::matcher::search_name_index(query, core, core_lock, std::nullopt, budget);
    if (!hits) return std::unexpected(std::move(hits.error()));
    result.hits = std::move(*hits);
    if (!query.ascending) std::reverse(result.hits.begin(), result.hits.end());
    return result;
  }

  // Held until the return, so the view, the candidates and the slots they name belong to one state
  // of the index. The routes above pass the mutex on unlocked; one thread must not lock a
  // std::shared_mutex twice.
  std::shared_lock lock(core_lock);
  RefineInfo info{stored_request(request),
                  request.search_content,
                  &core,
                  mount_generation(),
                  /*source=*/static_cast<std::uint8_t>(ranked ? 1 : 0),
                  {}};
  const ntfs_cache::IndexView& view = vandrelle::search::matcher::select_view(core, query.sort);
  // Narrowing pays off for short lists only: with 1000 entries in the view, up to 250 previous
  // hits are reused.
  const std::size_t quarter = view.size() >> 2;
  const auto now = std::chrono::steady_clock::now();
  auto reuse = cache.latest_for_refinement([&](const RefineInfo& prev, std::size_t hit_count) {
    if (hit_count > quarter) return false;
    // The cast drops fractions, so an age of 4.9 seconds still passes and 5 seconds does not.
    if (std::chrono::duration_cast<std::chrono::seconds>(now - prev.finished_at).count() > 4) return false;
    if (prev.source != info.source || prev.mount_generation != info.mount_generation ||
        prev.core_identity != info.core_identity) {
      return false;
    }
    // The new text must be strictly longer: "rep" can narrow the hits of "re", while "re" again or
    // "ra" cannot.
    if (prev.search_text.size() >= info.search_text.size() ||
        !info.search_text.starts_with(prev.search_text)) {
      return false;
    }
    return prev.request == info.request;
  });

  std::expected<HitList, vandrelle::search::matcher::Error> hits = HitList{};
  if (reuse) {
    // Cached lists are in final order; a descending search stored them reversed.
    const auto scan = [&](std::span<const ntfs_cache::ViewEntry> candidates) {
      return ranked ? matcher::ranked_wildcard_matcher(candidates, query, core)
                    : matcher::build_wildcard_matcher(candidates, query, core, budget);
    };
    if (query.ascending) {
      hits = scan(std::span<const ntfs_cache::ViewEntry>(*reuse));
    } else {
      // A stored C, B, A is scanned as A, B, C, so the reversal at the end is right for both
      // sources of candidates.
      HitList ascending(reuse->rbegin(), reuse->rend());
      hits = scan(std::span<const ntfs_cache::ViewEntry>(ascending));
    }
    result.refined = true;
  } else {
    hits = ranked ? matcher::ranked_wildcard_matcher(view, query, core)
                  : matcher::build_wildcard_matcher(view, query, core, budget);
  }
  if (!hits) return std::unexpected(std::move(hits.error()));
  result.hits = std::move(*hits);
  if (!query.ascending) std::reverse(result.hits.begin(), result.hits.end());
  // Reached only after a scan that succeeded, so a failed one leaves nothing to refine from.
  result.refine_info = std::move(info);
  return result;
}

}  // namespace vandrelle::com::search
