// The content search as a source of the disk-space map: the files a content query matches,
// handed to the map as (drive, slot) matches. Other sources go to the runner it wraps.
#pragma once

#include <memory>

#include "core/com/content/content_service.hpp"
#include "core/com/search_space_map/space_map_route.hpp"

namespace vandrelle::com::content_search {

// Source "content_search" with a content query: the query normalised (no snippets, icons, pins,
// groups or paging), its drive scopes checked (400), run on this instance's content index (a
// failing query is 400); hits on entries that are folders now reach the map, which skips and
// counts them. A commit of the content index while the set
// was computed answers 409, so the map is never drawn from a set that mixes two index states.
search_space_map::MatchRunner content_space_map_runner(std::shared_ptr<content::ContentService> service,
                                                       search_space_map::MatchRunner others);

// The state of the content index a content query's set depends on: it moves with every clearing
// of the content search caches (every commit clears them). None for other sources.
search_space_map::SourceStamp content_space_map_stamp(std::shared_ptr<content::ContentService> service);

}  // namespace vandrelle::com::content_search
