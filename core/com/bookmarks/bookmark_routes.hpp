// The six bookmark routes of the local API:
//   POST "/api/bookmarks/search"            one ranked, highlighted list over every server
//   POST "/api/bookmarks/search_internal"   this server's share, for a peer (Cap'n Proto reply)
//   POST "/api/bookmarks/sources"           every server's sources and their state
//   POST "/api/bookmarks/sources_internal"  this server's sources, for a peer (Cap'n Proto reply)
//   POST "/api/bookmarks/open"              open a bookmark in its browser or the default one
//   GET  "/api/bookmarks/favicon"           a bookmarked site's icon
// All are token routes; handlers block on the server's blocking workers. A failing server or source
// never fails a search or listing: it becomes an entry of "server_errors" or "errors".
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/com/bookmarks/local_collection.hpp"
#include "core/http/router.hpp"
#include "core/records/bookmark_records.hpp"
#include "core/settings_records/remote_servers.hpp"

namespace vandrelle::com::bookmarks {

// One server a search or listing asks; no login means this instance.
struct ServerTarget {
  std::string name;
  std::optional<settings_records::RemoteServerToken> login;
  bool is_local = false;
};

// Asks one peer: POST base_url + path with the JSON body; gives the reply body or the server error
// ("unreachable", "http_status", "timeout"). Installed by whoever owns the peer client; the
// decoding into messages (and "invalid_response") happens here.
using PeerCall = std::function<std::expected<std::string, records::BookmarkServerError>(
    const ServerTarget& target, std::string_view path, std::string body)>;

// The peers a search asks besides this instance: servers whose drives are mounted here and that
// the user is logged in to, sorted by name. None installed: this instance alone.
using PeerTargets = std::function<std::vector<ServerTarget>(const http::RequestStateMap& states)>;

struct BookmarkRouteDeps {
  std::function<LocalEnvironment()> environment = default_local_environment;
  PeerTargets peers;
  PeerCall call_peer;
};

// This instance first (named by the settings' server_name), then the peers in byte order of their
// names, without this instance's name and without repeats.
std::vector<ServerTarget> list_search_servers(const http::RequestStateMap& states,
                                              const BookmarkRouteDeps& deps);

// The per-server lists (each in hit order) merged into one list of at most `limit` hits; of two
// equal hits the one from the earlier list comes first.
std::vector<BookmarkHit> merge_server_hits(std::vector<std::vector<BookmarkHit>> lists, bool sort_asc,
                                           records::BookmarkSortBy sort_by, bool has_terms,
                                           std::size_t limit);

http::Handler bookmarks_search_handler(BookmarkRouteDeps deps = {});
http::Handler bookmarks_search_internal_handler(BookmarkRouteDeps deps = {});
http::Handler bookmarks_sources_handler(BookmarkRouteDeps deps = {});
http::Handler bookmarks_sources_internal_handler(BookmarkRouteDeps deps = {});

}  // namespace vandrelle::com::bookmarks
