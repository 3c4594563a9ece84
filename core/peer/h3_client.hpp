// The HTTP/3 peer client: one request over QUIC to another instance, with the same certificate pin
// check as the TCP client (the digest is checked when the handshake completes, before the request is
// sent). Each exchange makes its own QUIC connection and runs it on the caller's thread.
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
  std::expected<std::optional<std::string>, std::string> next_chunk();

  struct Rep;

 private:
  explicit H3Exchange(std::unique_ptr<Rep> rep);
  std::unique_ptr<Rep> rep_;
};

}  // namespace vandrelle::peer
