// The audio search's peer exchanges, built on the peer client: the clip upload, the search
// message and the upload's removal, each to a logged-in peer with its stored token and pinned
// certificate. The feature only knows its seam (AudioPeerSend); the daemon hands this in.
#pragma once

#include <memory>

#include "core/com/audio_search/audio_search_request.hpp"

namespace vandrelle::peer {
class RemoteRegistry;
}

namespace vandrelle::daemon {

// None while the server has no login; a transport failure as its text. A login kept with
// protocol 3 asks for HTTP/3 and falls back to the ordinary client only where HTTP/3 could not
// start. The token never travels over plain HTTP to another machine. A 401 drops the token so the
// keeper logs in again.
com::audio_search::AudioPeerSend audio_peer_send(std::shared_ptr<peer::RemoteRegistry> registry);

}  // namespace vandrelle::daemon
