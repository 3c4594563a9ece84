// The peer calls of the bookmark and icon features, built on the peer client: which peers a
// bookmark search asks, how one of them is asked, and how a batch of icons is fetched from one.
// The features only know their seams (BookmarkRouteDeps, IconEnvironment::post); the daemon
// hands these in. Tokens travel only in the request headers of the peer client, with the peer's
// pinned certificate, and are never logged.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/com/bookmarks/bookmark_routes.hpp"
#include "core/com/icon/icon_lookup.hpp"

namespace vandrelle::ntfs_cache {
struct CoreData;
}
namespace vandrelle::peer {
class RemoteRegistry;
}

namespace vandrelle::daemon {

// How long a bookmark peer may take, from handing the request over to the last byte of the reply.
inline constexpr std::chrono::milliseconds kBookmarkPeerLimit{10'000};

// Names of the servers owning drives mounted in the name index (not this machine's), sorted by
// their bytes, without repeats. The caller holds the index's read lock.
std::vector<std::string> mounted_peer_names(const ntfs_cache::CoreData& core);

// The peers of a bookmark search: mounted here and logged in to (a copy of the login each).
com::bookmarks::PeerTargets bookmark_peer_targets(std::shared_ptr<peer::RemoteRegistry> registry);

// POST base_url + path to one peer with Content-Type, Authorization (the token as stored) and
// "server_name"; the whole reply within `limit`.
com::bookmarks::PeerCall bookmark_peer_call(std::shared_ptr<peer::RemoteRegistry> registry,
                                            std::chrono::milliseconds limit = kBookmarkPeerLimit);

// The icon batch request to one peer.
com::icon::PeerIconPost icon_peer_post(std::shared_ptr<peer::RemoteRegistry> registry);

}  // namespace vandrelle::daemon
