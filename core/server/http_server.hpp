// The HTTP/1.1 and HTTPS transport of the daemon: listeners, one coroutine per connection, and a
// separate pool of blocking workers on which the route chain and the handlers run, so that slow
// handlers never stall the network threads. Routes that never block (a version reply, a static
// asset) may be marked light: they run on the network thread itself, which saves two thread hops
// per request.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/http/router.hpp"

namespace vandrelle::server {

// Every limit of the transport, written down in one place.
struct ServerLimits {
  std::size_t body_limit_bytes = 2u << 20;  // larger bodies are answered 413
  // Paths (the target without its query, compared exactly) whose body limit differs from
  // body_limit_bytes: a chat request carries a picture of up to 15 MiB as base64.
  std::vector<std::pair<std::string, std::size_t>> route_body_limits;
  std::size_t header_limit_bytes = 16u << 10;  // larger header blocks are answered 431
  std::chrono::seconds read_timeout{30};       // a kept-alive connection's wait for its next request
  // A new connection must deliver its first whole request within this time: one that connects and
  // then says nothing (or trickles) holds a descriptor, so it is let go sooner than a client that has
  // already been served.
  std::chrono::seconds first_request_timeout{10};
  // Writing a reply may stall this long without a byte accepted by the peer; then the connection is
  // closed and the reply's memory freed. Progress restarts the clock, so a slow reader is served.
  std::chrono::seconds write_stall_timeout{5};
  std::chrono::seconds tls_handshake_timeout{10};
  // The most connections held open at once; 0 derives it from the open-file limit when the server
  // starts listening (connection_cap_for_fd_limit). At the cap a new connection takes the place of
  // the connection that has waited longest for a request; when none waits, it is closed at once.
  std::size_t max_connections = 0;
  unsigned io_threads = 2;
  unsigned blocking_threads = 8;
  // Threads that produce pulled reply bodies (http::BodySource). A pull may wait minutes on an
  // upstream service, so these are apart from the blocking workers that run the route chains.
  unsigned stream_threads = 16;
};

// Requests that may keep a worker busy for seconds (a name search scans the whole index) run on a
// pool of their own when `takes` accepts their path (the target without its query): a burst of them
// then queues there, holding no thread, while every other route, the public GET /api/ver included,
// still finds a free blocking worker. Where only the body tells a costly request from a cheap one
// of the same route, `takes_request` (when set) decides as well, once the body is read (a streamed
// body is not, and such a request is judged without it). Both are called on a network thread for
// every request: cheap and thread-safe. Empty: every request runs on the blocking workers.
struct SeparatePool {
  std::function<bool(std::string_view path)> takes;
  unsigned threads = 4;
  std::function<bool(const http::HttpRequest& request)> takes_request = {};
};

// Whether `pool` takes `request`, whose routed path is `path`.
bool separate_pool_takes(const SeparatePool& pool, std::string_view path, const http::HttpRequest& request);

// Routes whose bodies may be far larger than memory (an upload): when `takes` accepts a request's
// path, the route chain runs as soon as the header has arrived, and the handler pulls the body
// through HttpRequest::body_source, up to `limit_bytes` (the transport's body limit does not apply).
// A body its handler left unread is read and dropped when at most 1 MiB is left and the client
// already sends it; otherwise the connection ends after the reply. `takes` is called
// on a network thread: cheap and thread-safe.
struct StreamedBodies {
  std::function<bool(std::string_view path)> takes;
  std::uint64_t limit_bytes = 0;
};

struct TlsFiles {
  std::filesystem::path certificate_chain;  // PEM
  std::filesystem::path private_key;        // PEM
};

struct ServerError {
  std::string message;
};

// Owns its threads. Thread-safe: listen* may be called before or after start(); stop() may be called
// from any thread except the server's own.
class HttpServer {
 public:
  HttpServer(std::shared_ptr<const http::Route> routes, ServerLimits limits, SeparatePool separate = {},
             StreamedBodies streamed = {});
  // Several separate pools, each with its own paths; a path goes to the first pool that takes it.
  HttpServer(std::shared_ptr<const http::Route> routes, ServerLimits limits,
             std::vector<SeparatePool> separate, StreamedBodies streamed = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens; returns the bound port (useful with port 0). A failed bind or listen is an
  // error value, which the daemon turns into a failed start.
  // `ipv6_only` applies to IPv6 addresses: false lets the socket accept IPv4 connections too.
  std::expected<std::uint16_t, ServerError> listen(const std::string& address, std::uint16_t port,
                                                   bool ipv6_only = true);
  std::expected<std::uint16_t, ServerError> listen_tls(const std::string& address, std::uint16_t port,
                                                       const TlsFiles& tls, bool ipv6_only = true);

  // Requests whose path (the target without its query) `takes` accepts run their route chain on the
  // network thread that read them instead of on a worker. Only for handlers that answer at once
  // without waiting on anything but memory and the page cache: a light handler that blocks stalls
  // every connection of its thread. `takes` runs on a network thread for every request. Call before
  // start().
  void serve_light(std::function<bool(std::string_view path)> takes);

  // From now on every reply over TLS carries the header "alt-svc" with this value (the HTTP/3
  // listener's announcement). Call once that listener is bound.
  void advertise_http3(std::string alt_svc);

  // A request over plain HTTP from an address other than the loopback's is answered with 308 to the
  // same target on `tls_port` (the host as the request named it), before any route runs and before
  // its body is read; requests that `keeps` accepts (by method and path, the target without its
  // query) are served on plain HTTP as before. So a browser on the network that opens the plain port
  // is moved to TLS before the page asks for a password. `keeps` runs on a network thread: cheap and
  // thread-safe. Call before start().
  void redirect_remote_plain_http(std::uint16_t tls_port,
                                  std::function<bool(http::Method method, std::string_view path)> keeps);

  void start();
  // Closes the listeners, ends the connections and joins every thread. Idempotent.
  void stop();

 private:
  struct Rep;
  std::unique_ptr<Rep> rep_;
};

}  // namespace vandrelle::server
