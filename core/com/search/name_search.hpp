// The blocking body of a name search: the matches of a request over the file-name index in the
// order of the view named by sort_by (reversed when sort_asc is false), narrowing the previous
// search's hits instead of the whole view while a user types a plain word letter by letter.
#pragma once

#include <expected>
#include <optional>
#include <shared_mutex>
#include <string>

#include "core/com/search/search_cache.hpp"
#include "core/ntfs_cache/core_data.hpp"
#include "core/records/search_request.hpp"
#include "core/search/matcher/error.hpp"
#include "core/search/matcher/query_limits.hpp"
#include "core/search/query.hpp"

namespace vandrelle::com::search {

struct NameSearchResult {
  HitList hits;
  std::optional<RefineInfo> refine_info;  // present for a query that can be refined
  bool refined = false;                   // the previous hits were scanned instead of the view
};

// True when later, longer texts may scan this request's hits: wildcard mode, search by name, a
// text of 2+ bytes of ASCII letters, digits, '-' or '_', no pin priority, no path filter,
// content_plugin absent or [""], wildcard_param absent or all false.
bool can_refine(const records::SearchReqJson& request);

// Runs the search. `request` is validated by the caller (fast-path checks, drive scope) and
// `query` is its decoded form, which the matcher runs; the record itself only decides and keys a
// refinement. Takes the read side of `core_lock` itself; `core` must stay valid while it is held.
// `cache` is where the previous hits are looked for; `budget` (optional) bounds the scan's time.
// `ranked` runs the quick launcher's ranked scan (matcher/ranked_search.hpp) instead of keeping
// the view's order; its refinements are marked with their own source, so the two never reuse each
// other's hits. Errors: the matcher's, unchanged.
std::expected<NameSearchResult, vandrelle::search::matcher::Error> run_name_search(
    const records::SearchReqJson& request, const vandrelle::search::SearchQuery& query,
    const ntfs_cache::CoreData& core, std::shared_mutex& core_lock, SearchResultCache& cache,
    vandrelle::search::matcher::ScanBudget* budget = nullptr, bool ranked = false);

}  // namespace vandrelle::com::search
