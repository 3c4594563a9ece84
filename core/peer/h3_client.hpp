// The HTTP/3 peer client: one request over QUIC to another instance, with the same certificate pin
// check as the TCP client (the digest is checked when the handshake completes, before the request is
// sent). The exchange is blocking and self-contained: each call makes its own QUIC connection.
#pragma once

#include <cstddef>
#include <expected>

#include "core/peer/peer_client.hpp"

namespace vandrelle::peer {

// Sends `request` over HTTP/3 and answers the whole reply. Limits: `connect_limit` until the
// handshake completes, `idle_limit` without a packet from the peer, `total_limit` for all, and
// `max_body` reply bytes held (more fails the exchange). Only "https" URLs.
std::expected<PeerReply, PeerError> h3_exchange(const PeerRequest& request, std::size_t max_body);

}  // namespace vandrelle::peer
