// The ranked scan of the quick launcher: the name matcher's conditions evaluated over chunks of a
// view (or of a list of candidates) in parallel, each match placed in one of six tiers:
//   tier = launcher_category(name, executable) + 3 when the name (or its pinyin forms) matched,
//          the category alone when only the full path did;
// and within a tier ordered by the full path's byte length (capped at 255). The candidates' order
// decides among equal tier and length: kept when ascending, reversed when descending.
//
// The result runs from tier 5 to tier 0, shorter paths first, in both directions. The read lock
// rules are those of index_search.hpp.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string_view>
#include <vector>

#include "core/ntfs_cache/core_data.hpp"
#include "core/search/matcher/error.hpp"
#include "core/search/query.hpp"

namespace vandrelle::search::matcher {

// 2 for launcher files (extension "desktop" or "lnk", any case), 1 for "appimage" files and for
// executables, 0 for the rest. The extension is the text after the last "." of the name (a name
// whose only "." leads has none); one that is not UTF-8 counts as none.
std::uint8_t launcher_category(std::string_view name, bool executable);

// One match while the scan runs: slot in bits 0-31, drive in 32-39, tier in 40-47, key (capped
// path length) in 48-63.
using RankedHit = std::uint64_t;

// Stable counting sort of one tier's hits by key, from 0 up or, descending, from 255 down.
void sort_tier_by_key(std::vector<RankedHit>& tier, bool descending);

// The ranked list over `entries` with the read lock held by the caller, before the final reversal:
// tiers 5..0 when the query is ascending, 0..5 (each by descending key) when it is not. Errors:
// those of build_wildcard_matcher.
std::expected<std::vector<ntfs_cache::ViewEntry>, Error> ranked_wildcard_matcher(
    std::span<const ntfs_cache::ViewEntry> entries, const SearchQuery& query,
    const ntfs_cache::CoreData& core);
std::expected<std::vector<ntfs_cache::ViewEntry>, Error> ranked_wildcard_matcher(
    const ntfs_cache::IndexView& view, const SearchQuery& query, const ntfs_cache::CoreData& core);

// The whole ranked search in final order (the one-character path included); takes the read lock
// itself. `entries`, when given, replaces the view of the query's sort key.
std::expected<std::vector<ntfs_cache::ViewEntry>, Error> ranked_search_name_index(
    const SearchQuery& query, const ntfs_cache::CoreData& core, std::shared_mutex& core_lock,
    std::optional<std::span<const ntfs_cache::ViewEntry>> entries = std::nullopt);

}  // namespace vandrelle::search::matcher
