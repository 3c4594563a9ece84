// The route of the disk-space map: POST /api/search_space_map reads a SpaceMapRequest, gathers
// the query's matches and answers the map below the requested parent.
//
// The last gathered match set is kept (one per route) and reused while its key holds: the
// same name index state (CoreData::change_stamp), the same drives, source and query (paging,
// inline icons, and for content queries snippets, pins and groups left out), and the same source
// stamp. So opening folder after folder of one map gathers the matches once. Error replies carry
// a bare status: 400 for a body that is not a supported request, 404 or 409 for a stale parent,
// 409 when the drives, the stored set or the source changed while the matches were gathered,
// 500 when the computation fails abnormally.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "core/com/search_space_map/space_map_tree.hpp"
#include "core/http/router.hpp"
#include "core/records/space_map_records.hpp"

namespace vandrelle::com::search_space_map {

// The index and its reader-writer lock, as the route finds them for one request. Both outlive the
// request.
using CoreAccess = ntfs_cache::CoreAccess;
// Finds the index for a request (the daemon reads it from the route state); none answers 500.
using CoreLookup = std::function<std::optional<CoreAccess>(http::RequestContext&)>;

// Gathers every match of a query, unpaged. Called without the index lock held; it takes the read
// side itself while it reads. Errors are HTTP statuses (400 for a failed drive-scope check or a
// source that cannot be searched here).
using MatchRunner = std::function<std::expected<std::vector<Match>, std::uint16_t>(
    records::SearchSource, const records::SpaceMapQuery&, const ntfs_cache::CoreData&, std::shared_mutex&)>;

// What a source's matches depend on beyond the name index (for "content_search": the state of
// the content index); none when nothing. Read before the matches are gathered and again before the
// map is built: a change in between answers 409, and a stored set is reused only while it holds.
using SourceStamp = std::function<std::optional<std::uint64_t>(records::SearchSource)>;

// Checks (and may normalise) the drive scope of a name query; false refuses it with 400. Called
// with the read side of the index lock held.
using ScopeCheck = std::function<bool(records::SearchReqJson&, const ntfs_cache::CoreData&)>;

// The runner over the name index: "search" checks the scope (when a check is given), then runs
// the name search over the view the request sorts by. "quick_launcher" and "content_search" have
// no searcher in this runner and answer 400.
MatchRunner name_index_match_runner(ScopeCheck scope_check = {});

// True when the map can be built for the query from this source.
bool space_map_query_supported(const records::SpaceMapQuery& query, records::SearchSource source);

// POST /api/search_space_map. Thread-safe; each request reads the index under its read lock.
http::Handler search_space_map_handler(CoreLookup core, MatchRunner runner, SourceStamp stamp = {});

// Empties every route's stored match set by advancing the process-wide set generation, so a set
// being gathered meanwhile is not stored either (its request answers 409). For changes of the mounted drives;
// the search-cache reset route does not call it.
void clear_space_map_set();

// How many match sets the route has gathered since the process started (a reused set counts
// none). For tests and diagnostics.
std::uint64_t space_map_sets_gathered();

}  // namespace vandrelle::com::search_space_map
