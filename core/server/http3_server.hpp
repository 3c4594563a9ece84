// The HTTP/3 transport of the daemon: QUIC over UDP on the HTTPS port, serving the same route table as
// the TCP listeners. One UDP socket per listen address; datagrams are routed to their connection by
// connection id. The QUIC and HTTP/3 state of every connection lives on one network thread; the route
// chains run on a pool of blocking workers, as on the TCP side.
//
// Before it does any work for an address it has not seen answer, the server asks for a Retry token
// (the client proves it receives at that address), so a forged source cannot make it send more than
// it received. Early (0-RTT) data is never accepted: every request waits for the full handshake.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/http/router.hpp"
#include "core/server/http_server.hpp"

namespace vandrelle::server {

struct Http3Options {
  // The most connections one source address may hold; new ones over it are dropped.
  std::size_t connections_per_address = 64;
  // The most connections in all.
  std::size_t max_connections = 4096;
  // Ask every new client to prove its address with a Retry before the handshake starts.
  bool validate_addresses = true;
  // Streams each connection may have open at once.
  std::uint64_t max_streams = 100;
  // Pools of their own for the costly routes, as for HttpServer.
  std::vector<SeparatePool> separate = {};
};

// The error of listen() when the certificate and key cannot be loaded for QUIC.
inline constexpr std::string_view kQuicTlsConfigError = "could not build QUIC TLS config";

// The value of the "alt-svc" header that announces HTTP/3 on `port`: only the versions this listener
// accepts ("h3", QUIC version 1).
std::string alt_svc_value(std::uint16_t port);

class Http3Server {
 public:
  // `streamed` as for HttpServer: those routes run once their header is here and pull the body.
  Http3Server(std::shared_ptr<const http::Route> routes, ServerLimits limits, Http3Options options = {},
              StreamedBodies streamed = {});
  ~Http3Server();
  Http3Server(const Http3Server&) = delete;
  Http3Server& operator=(const Http3Server&) = delete;

  // Binds one UDP socket; answers the bound port. The certificate and key are the PEM files the TCP
  // listener loads. An unreadable pair or a failed bind is an error value.
  std::expected<std::uint16_t, ServerError> listen(const std::string& address, std::uint16_t port,
                                                   const TlsFiles& tls, bool ipv6_only = true);
  void start();
  // Closes the sockets, drops the connections and joins the threads. Idempotent.
  void stop();

  // Connections held right now (tests and the bench read it).
  std::size_t connection_count() const;
  // Requests dispatched whose streams are not closed yet; while a connection has one, it is kept
  // alive with PINGs.
  std::size_t requests_in_progress() const;

 private:
  struct Rep;
  std::unique_ptr<Rep> rep_;
};

}  // namespace vandrelle::server
