// The name search over the file-name index: picks a sorted view, compiles the request's
// conditions (NameFilter) and tests every entry of the view in parallel pieces on oneTBB,
// returning the matching (drive, slot) pairs in view order.
//
// The caller keeps the index (CoreData) behind its reader-writer lock. search_name_index takes
// the read side itself for the whole scan; build_wildcard_matcher expects the caller to hold it.
// Both are safe to run from many threads at once; they keep no state between calls.
#pragma once

#include <expected>
#include <optional>
#include <shared_mutex>
#include <span>
#include <vector>

#include "core/ntfs_cache/core_data.hpp"
#include "core/search/matcher/error.hpp"
#include "core/search/matcher/query_limits.hpp"
#include "core/search/query.hpp"

namespace vandrelle::search::matcher {

// How a scan runs. `automatic` answers the text condition once per distinct name where that gives
// the same answer (distinct_scan.hpp) and tests entry by entry otherwise; `marks` is the same but
// always marks every slot and walks the view, as it does for answers with many entries, where
// `automatic` finds a small answer from the names' own entries; `entry_by_entry` always tests
// every entry on its own, composing full paths as needed (the reference the faster forms are
// checked against).
enum class ScanMethod : std::uint8_t { automatic, marks, entry_by_entry };

// The view of the sort key; SortKey::other walks the name view.
const ntfs_cache::IndexView& select_view(const ntfs_cache::CoreData& core, SortKey sort);

// Runs the whole name search: the one-character path (a one-byte wildcard query without wildcard
// options and with a wildcard path filter, if any) or the main path. `entries`, when
// given, replaces the view. Errors: first the bounds of check_query_limits (before the lock is
// taken), then those of NameFilter::compile and NameFilter::make_scratch, the scanner's fallback
// compile failure, and kOverBudget when `budget` (optional, shared by the scan's pieces, outliving
// the call) runs out during the scan.
std::expected<std::vector<ntfs_cache::ViewEntry>, Error> search_name_index(
    const SearchQuery& query, const ntfs_cache::CoreData& core, std::shared_mutex& core_lock,
    std::optional<std::span<const ntfs_cache::ViewEntry>> entries = std::nullopt,
    ScanBudget* budget = nullptr, ScanMethod method = ScanMethod::automatic);

// The main path over a view, with the read lock held by the caller. The same errors.
std::expected<std::vector<ntfs_cache::ViewEntry>, Error> build_wildcard_matcher(
    const ntfs_cache::IndexView& view, const SearchQuery& query, const ntfs_cache::CoreData& core,
    ScanBudget* budget = nullptr, ScanMethod method = ScanMethod::automatic);

// The same over an explicit list of entries.
std::expected<std::vector<ntfs_cache::ViewEntry>, Error> build_wildcard_matcher(
    std::span<const ntfs_cache::ViewEntry> entries, const SearchQuery& query,
    const ntfs_cache::CoreData& core, ScanBudget* budget = nullptr,
    ScanMethod method = ScanMethod::automatic);

}  // namespace vandrelle::search::matcher
