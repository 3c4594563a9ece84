// The name search answered once per distinct name: the query is tested on each name the arena
// holds (skipping, through the trigram prefilter, the chunks that cannot hold its word), each
// entry is then marked from its own name or, for a full-path search of one word, from any name on
// its parent chain (the marks of the folders carried down to what they hold), and the chosen view
// is walked once over the marks. No full path is composed unless a path filter asks for one.
//
// The answer is the one the entry-by-entry scan gives, in the same order; it is used only where
// NameFilter::distinct_form says that holds. Called with the core state's read lock held; safe on
// many threads at once.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "core/ntfs_cache/core_data.hpp"
#include "core/search/matcher/error.hpp"
#include "core/search/matcher/name_filter.hpp"
#include "core/search/matcher/query_limits.hpp"

namespace vandrelle::search::matcher {

// Whether a scan of `count` entries is worth a pass over every name: a short explicit list (a
// refinement of an earlier answer) is cheaper entry by entry.
bool distinct_scan_pays(const NameFilter& filter, const ntfs_cache::CoreData& core, std::size_t count);

// The matching entries of the view or list, in its order. Errors: the filter's scratch failure,
// its deferred fallback error, and kOverBudget when `budget` (optional) runs out.
//
// With `few_hits`, a search of one of the index's views whose names match few entries finds them
// from those names (one pass over the records' name addresses, and the full-path view's range
// below each matching folder) and sorts them as the view does, instead of marking every slot and
// walking the whole view; the answer is the same either way.
std::expected<std::vector<ntfs_cache::ViewEntry>, Error> scan_distinct_names(
    const NameFilter& filter, const ntfs_cache::CoreData& core, const ntfs_cache::IndexView& view,
    ScanBudget* budget, bool few_hits = true);
std::expected<std::vector<ntfs_cache::ViewEntry>, Error> scan_distinct_names(
    const NameFilter& filter, const ntfs_cache::CoreData& core,
    std::span<const ntfs_cache::ViewEntry> entries, ScanBudget* budget, bool few_hits = true);

// The marks behind the distinct-name answer, for scans that rank what matched instead of only
// keeping it: per drive (allowed by the filter) one byte per slot, with kOwnNameMark when the slot is
// live and its own name matched and, in the per-component form, kChainMark when a name on its chain
// (its own included) matched. None when distinct_scan_pays says a scan of `count` entries should not
// use it. Errors: those of scan_distinct_names.
inline constexpr std::uint8_t kOwnNameMark = 1;
inline constexpr std::uint8_t kChainMark = 4;
std::expected<std::optional<std::vector<std::vector<std::uint8_t>>>, Error> distinct_name_marks(
    const NameFilter& filter, const ntfs_cache::CoreData& core, std::size_t count, ScanBudget* budget);

// A full-path search by regular expression with a word every match holds (NameFilter::
// path_regex_word): the names are searched for the word once each, and only the paths with it in
// one of their names are composed and tested. The answer and errors of scan_distinct_names, or
// none when the filter has no such word.
std::expected<std::optional<std::vector<ntfs_cache::ViewEntry>>, Error> scan_regex_by_word(
    const NameFilter& filter, const ntfs_cache::CoreData& core, const ntfs_cache::IndexView& view,
    ScanBudget* budget);
std::expected<std::optional<std::vector<ntfs_cache::ViewEntry>>, Error> scan_regex_by_word(
    const NameFilter& filter, const ntfs_cache::CoreData& core,
    std::span<const ntfs_cache::ViewEntry> entries, ScanBudget* budget);

// A full-path wildcard search whose every match holds words inside its names (NameFilter::
// path_words: a term with a separator or a wildcard, terms joined by and): the names are searched
// for each word, and only the paths with a name of every word on their chain are composed and
// tested whole. With `few_hits`, over one of the index's views, a rare word's entries are found
// from its names as scan_distinct_names does. Where the words are the whole condition (NameFilter::
// exact_path_terms) and not rare, the pass over the chains gives the answer and no path is composed.
// The answer and errors of scan_distinct_names, or none when the filter has no such words.
std::expected<std::optional<std::vector<ntfs_cache::ViewEntry>>, Error> scan_by_path_words(
    const NameFilter& filter, const ntfs_cache::CoreData& core, const ntfs_cache::IndexView& view,
    ScanBudget* budget, bool few_hits = true);
std::expected<std::optional<std::vector<ntfs_cache::ViewEntry>>, Error> scan_by_path_words(
    const NameFilter& filter, const ntfs_cache::CoreData& core,
    std::span<const ntfs_cache::ViewEntry> entries, ScanBudget* budget, bool few_hits = true);

// Any filter over a large part of the index: every live slot tested whole, in slot order, with
// each folder's path composed once (FolderPaths), then the view walked over the results. The same
// answer and errors as scan_distinct_names.
std::expected<std::vector<ntfs_cache::ViewEntry>, Error> scan_in_slot_order(const NameFilter& filter,
                                                                            const ntfs_cache::CoreData& core,
                                                                            const ntfs_cache::IndexView& view,
                                                                            ScanBudget* budget);
std::expected<std::vector<ntfs_cache::ViewEntry>, Error> scan_in_slot_order(
    const NameFilter& filter, const ntfs_cache::CoreData& core,
    std::span<const ntfs_cache::ViewEntry> entries, ScanBudget* budget);

}  // namespace vandrelle::search::matcher
