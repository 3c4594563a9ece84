// The HTTP/3 peer client: requests over QUIC to another instance, with the same certificate pin check
// as the TCP client (the digest is checked when the handshake completes, before the request is sent).
// An H3Exchange makes its own QUIC connection; an H3Session keeps one for a series of requests. Both
// run their connection on the caller's thread.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "core/peer/peer_client.hpp"

namespace vandrelle::peer {

// One exchange over HTTP/3 whose reply body is pulled piece by piece, like PeerExchange (which uses
// it for requests that ask for HTTP/3). start() answers once the reply head has arrived. Limits:
// `connect_limit` until the handshake completes, `idle_limit` of silence from the peer while the owner
// waits, `total_limit` for all. The peer may send at most one stream window (1 MiB) ahead of what the
// owner has taken. Only "https" URLs.
class H3Exchange {
 public:
  static std::expected<std::unique_ptr<H3Exchange>, PeerError> start(PeerRequest request);
  ~H3Exchange();
  H3Exchange(const H3Exchange&) = delete;
  H3Exchange& operator=(const H3Exchange&) = delete;

  int status() const;
  const HeaderList& headers() const;
  std::optional<std::string> certificate_digest() const;
  bool complete() const;
  bool has_data() const;
  std::expected<std::optional<std::string>, PeerError> next_chunk();

  struct Rep;

 private:
  explicit H3Exchange(std::unique_ptr<Rep> rep);
  std::unique_ptr<Rep> rep_;
};

// Whole exchanges one after another over one kept QUIC connection to one origin (scheme, host and
// port of the first request), each on a new request stream. The first exchange makes the connection,
// with the pin check of H3Exchange; a connection that failed, was closed by the peer or is about to
// end for idleness is replaced by a new one before the next request is sent, so nothing is sent
// twice. The limits of each request count from its own start. Not thread-safe: one caller at a time.
class H3Session {
 public:
  H3Session();
  ~H3Session();  // closes the connection with the "no error" code
  H3Session(const H3Session&) = delete;
  H3Session& operator=(const H3Session&) = delete;

  // One exchange with the reply body in memory, refused past `max_body` bytes (after which the
  // connection is dropped). Errors: Kind::setup for a URL of another origin or one that is not
  // "https"; Kind::certificate when the request pins another certificate than the connection's;
  // otherwise as H3Exchange and `exchange`.
  std::expected<PeerReply, PeerError> exchange(PeerRequest request, std::size_t max_body = 16u << 20);

  // QUIC connections this session has made so far (1 while the first one lasts).
  std::size_t connections_made() const;

 private:
  struct Rep;
  std::unique_ptr<Rep> rep_;
};

}  // namespace vandrelle::peer
