// The content search as a source of the disk-space map: the files a content query matches,
// handed to the map as (drive, slot) matches. Other sources go to the runner it wraps.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "core/com/content/content_service.hpp"
#include "core/com/content_search/content_search_route.hpp"
#include "core/com/search_space_map/space_map_route.hpp"

namespace vandrelle::com::content_search {

// Source "content_search" with a content query: the query normalised (no snippets, icons, pins,
// groups or paging), its drive scopes checked (400), run on this instance's content index (a
// failing query is 400); hits on entries that are folders now reach the map, which skips and
// counts them. A commit of the content index while the set
// was computed answers 409, so the map is never drawn from a set that mixes two index states.
//
// When the query reaches drives mounted from peers and `peers` is given, those peers are asked too
// and their rows are placed on the mounted drives by path (resolve_content_hits_to_entries); a row
// that finds no entry still goes to the map as a match that cannot be placed, so the map counts it
// among the skipped matches.
search_space_map::MatchRunner content_space_map_runner(std::shared_ptr<content::ContentService> service,
                                                       search_space_map::MatchRunner others,
                                                       PeerContentSearch peers = {});

// The entries a peer's rows stand for: for each row (taken in full-path order, bytes then length),
// the first drive (by index) whose owner name is the row's server_name and whose locality is the
// row's, where that path leads to a live file. Returns the entries in that order and the count of
// rows without one. The caller holds the read side of the name index's lock.
std::pair<std::vector<search_space_map::Match>, std::uint64_t> resolve_content_hits_to_entries(
    std::vector<std::pair<records::ContentSearchItemJson, bool>> rows, const ntfs_cache::CoreData& core);

// The state of the content index a content query's set depends on: it moves with every clearing
// of the content search caches (every commit clears them). None for other sources.
search_space_map::SourceStamp content_space_map_stamp(std::shared_ptr<content::ContentService> service);

}  // namespace vandrelle::com::content_search
