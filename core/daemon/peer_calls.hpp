// The peer calls of the search features: how a content search reaches the peers this instance is
// logged in to. The calls go through the peer client with the peer's token and pinned certificate.
#pragma once

#include <memory>

#include "core/com/content_search/fan_out.hpp"
#include "core/com/duplicate/peer_hash.hpp"
#include "core/peer/registry.hpp"

namespace vandrelle::daemon {

// POSTs a target's request to the peer's "/api/content_search_data_internal" and answers the
// reply body whatever its status (a refusal does not decode and so adds no rows); an empty body
// when the exchange failed; none while the peer is not logged in. A 401 drops the peer's token so
// the keeper logs in again. A login kept with protocol 3 is asked over HTTP/3 (over HTTP/2 where
// HTTP/3 cannot start, or the address is plain http://).
com::content_search::PeerExchange content_peer_exchange(std::shared_ptr<peer::RemoteRegistry> registry);

// POSTs one duplicate-hash request to the logged-in peer's "/api/duplicate_hash_internal" and
// answers the body of a 2xx reply; an error when the peer is not logged in, the exchange failed or
// the peer answered another status (a 401 also drops the token). HTTP versions as above.
com::duplicate::HashExchange duplicate_hash_exchange(std::shared_ptr<peer::RemoteRegistry> registry);

// The names in the token table now.
com::content_search::PeerNames logged_in_peer_names(std::shared_ptr<peer::RemoteRegistry> registry);

}  // namespace vandrelle::daemon
