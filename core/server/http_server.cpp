#include "core/server/http_server.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <exception>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include "core/http/error_reply.hpp"
#include "core/http/router.hpp"
#include "core/server/connection_registry.hpp"
#include "core/server/growing_pool.hpp"

namespace vandrelle::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t kFileChunkBytes = 65536;
// A write of a streamed reply body carries the pieces that are ready together, up to about this much.
constexpr std::size_t kStreamBatchBytes = 65536;
// What a streamed request body is received into at a time. The parser reads at most 64 KiB per
// receive whatever the buffer's room, so a larger buffer only held memory: 16 connections streaming
// at once held 16 MiB.
constexpr std::size_t kStreamBufferBytes = 65536;
// The most of a streamed body left unread by its handler that is read and dropped to keep the
// connection.
constexpr std::size_t kDrainLimitBytes = 1u << 20;
// After accept fails for want of descriptors, it waits this long before trying again, doubling up to
// the maximum: retrying at once would spin, and nothing frees a descriptor faster than that.
constexpr std::chrono::milliseconds kAcceptBackoffFirst{10};
constexpr std::chrono::milliseconds kAcceptBackoffMax{1000};

std::size_t open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1u << 20;
  return static_cast<std::size_t>(limit.rlim_cur);
}

bool out_of_descriptors(const boost::system::error_code& ec) {
  // Compared as codes of the system category (what accept reports), not through the portable error
  // conditions, whose equivalence test goes through a second category object.
  const auto& system = asio::error::get_system_category();
  return ec == boost::system::error_code(EMFILE, system) || ec == boost::system::error_code(ENFILE, system) ||
         ec == boost::system::error_code(ENOBUFS, system) || ec == boost::system::error_code(ENOMEM, system);
}

// The peer's address as the login throttle counts it: one text per host, whichever socket family
// it came in on.
std::string peer_address(const tcp::socket& socket) {
  beast::error_code ec;
  const auto endpoint = socket.remote_endpoint(ec);
  if (ec) return {};
  asio::ip::address address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  return address.to_string();
}

bool is_loopback_address(std::string_view address) {
  beast::error_code ec;
  const auto ip = asio::ip::make_address(std::string(address), ec);
  return !ec && ip.is_loopback();
}

// The host part of a "Host" header ("name", "1.2.3.4", "[::1]"), kept only when it is made of the
// characters a host name or address may hold, so nothing of it can end the redirect's header.
std::optional<std::string> redirect_host(std::string_view header) {
  if (header.empty()) return std::nullopt;
  std::string_view host = header;
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = host.substr(0, close + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  const bool clean = !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':' || c == '[' ||
           c == ']';
  });
  if (!clean) return std::nullopt;
  return std::string(host);
}

template <class Fields>
http::HttpRequest header_request(const bhttp::request_header<Fields>& wire) {
  http::HttpRequest request;
  request.method_text.assign(wire.method_string());
  request.method = http::parse_method(request.method_text);
  request.target.assign(wire.target());
  for (const auto& field : wire)
    request.headers.add(std::string(field.name_string()), std::string(field.value()));
  return request;
}

http::HttpRequest to_request(bhttp::request<bhttp::string_body>&& wire) {
  http::HttpRequest request = header_request(wire.base());
  request.body = std::move(wire.body());
  return request;
}

bool expects_continue(const http::HttpRequest& request) {
  const auto value = request.headers.get("expect");
  return value && value->size() == 12 && ::strncasecmp(value->data(), "100-continue", 12) == 0;
}

template <class Message>
void copy_headers(const http::HttpReply& reply, Message& message) {
  for (const auto& [name, value] : reply.headers.fields()) message.insert(name, value);
}

bool status_has_no_body(unsigned status) { return status < 200 || status == 204 || status == 304; }

// A file body that fits one chunk is read here, on the blocking worker, so the reply leaves in one
// write instead of a header write and a body write.
void inline_small_file(http::HttpReply& reply) {
  auto file = reply.take_file_body();
  if (!file) return;
  if (file->size_bytes > kFileChunkBytes) {
    reply.set_file_body(file->fd.release(), file->size_bytes, file->chunk_bytes);
    return;
  }
  std::string bytes(file->size_bytes, '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::read(file->fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  file->fd.reset();
  bytes.resize(done);
  reply.write(bytes);
}

// What a failed read of a streamed body tells its handler. The parser's own errors are the
// client's framing, except the two that mean the bytes simply stopped coming; everything else is
// the connection (closed, reset, or its read timer ran out).
http::BodyError body_read_error(const beast::error_code& ec) {
  using Kind = http::BodyError::Kind;
  if (ec == bhttp::error::body_limit) return {Kind::too_large, "body too large"};
  const bool framing = ec.category() == bhttp::make_error_code(bhttp::error::bad_chunk).category() &&
                       ec != bhttp::error::partial_message && ec != bhttp::error::end_of_stream;
  return {framing ? Kind::malformed : Kind::stopped, ec.message()};
}

}  // namespace

struct HttpServer::Rep {
  std::shared_ptr<const http::Route> routes;
  ServerLimits limits;
  // Before the I/O context: destroying the context destroys suspended connections, whose guards
  // unregister them here.
  ConnectionRegistry connections;
  // One I/O context per network thread: a connection lives on one of them for its whole life, so its
  // steps never contend with other threads for a shared queue, and need no strand to stay ordered.
  std::vector<std::unique_ptr<asio::io_context>> ios;
  std::atomic<std::size_t> next_io{0};
  std::function<bool(std::string_view)> light;  // paths served on the network thread
  // The TLS port that plain requests from other hosts are sent to (0: none), and the paths kept.
  std::uint16_t redirect_port = 0;
  std::function<bool(http::Method, std::string_view)> redirect_keeps;
  // The "alt-svc" value that TLS replies carry once an HTTP/3 listener is bound; none before.
  std::atomic<std::shared_ptr<const std::string>> alt_svc;
  // The worker pools start their threads as work arrives (see GrowingPool).
  GrowingPool blocking;
  GrowingPool streams;  // pulls of streamed reply bodies
  std::size_t largest_body_limit = 0;
  // The separate pools, asked in order.
  struct Apart {
    SeparatePool takes;
    std::unique_ptr<GrowingPool> pool;
  };
  std::vector<Apart> apart;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  std::vector<std::shared_ptr<ssl::context>> tls_contexts;
  std::vector<std::thread> threads;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::mutex mu;
  bool stopped = false;

  StreamedBodies streamed;

  Rep(std::shared_ptr<const http::Route> r, ServerLimits l, SeparatePool separate,
      std::vector<SeparatePool> more, StreamedBodies s)
      : routes(std::move(r)),
        limits(l),
        connections(l.max_connections ? l.max_connections : connection_cap_for_fd_limit(open_file_limit())),
        blocking(std::max(1u, l.blocking_threads)),
        streams(std::max(1u, l.stream_threads)),
        largest_body_limit(l.body_limit_bytes) {
    for (unsigned i = 0; i < std::max(1u, limits.io_threads); ++i) {
      ios.push_back(std::make_unique<asio::io_context>(1));
      work.emplace_back(ios.back()->get_executor());
      // A context opens its event descriptors when first used; opening them here keeps the server's
      // descriptor count fixed from the start instead of growing as connections reach each thread.
      asio::steady_timer open_reactor(*ios.back());
    }
    more.insert(more.begin(), std::move(separate));
    for (SeparatePool& pool : more) {
      if (!pool.takes) continue;
      const unsigned pool_threads = std::max(1u, pool.threads);
      apart.push_back({std::move(pool), std::make_unique<GrowingPool>(pool_threads)});
    }
    for (const auto& [path, limit] : limits.route_body_limits)
      largest_body_limit = std::max(largest_body_limit, limit);
    streamed = std::move(s);
  }

  // The body limit of a request target.
  std::size_t body_limit_for(std::string_view target) const {
    const std::string path = http::routed_path(target);
    for (const auto& [route, limit] : limits.route_body_limits) {
      if (route == path) return limit;
    }
    return limits.body_limit_bytes;
  }

  // The body source of a streamed request: each pull runs one read on the connection's strand
  // (the session itself waits for the handler meanwhile, so the stream is free) and hands the
  // bytes over. The first pull answers "Expect: 100-continue", so a request refused before its
  // body is read never invites the body; `continued` tells whether the client was told to send it
  // (or never waited to be).
  template <class Stream, class Parser>
  http::RequestBodySource body_source(Stream& stream, beast::flat_buffer& buffer, Parser& parser,
                                      std::shared_ptr<bool> continued) {
    auto strand = beast::get_lowest_layer(stream).get_executor();
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      // A plain connection is read right here, on the handler's thread, straight into the caller's
      // buffer: no hand-over between threads per piece. The session waits for the handler meanwhile
      // and nothing else reads the socket; the wait for the peer is bounded by the read timeout.
      return [this, &stream, &buffer, &parser, continued](
                 char* data, std::size_t size) -> std::expected<std::size_t, http::BodyError> {
        if (parser.is_done() || size == 0) return 0;
        beast::error_code ec;
        if (!*continued) {
          *continued = true;
          static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
          asio::write(stream.socket(), asio::buffer(kContinue.data(), kContinue.size()), ec);
          if (ec) return http::body_failure(http::BodyError::Kind::stopped, ec.message());
        }
        if (buffer.capacity() < kStreamBufferBytes) buffer.reserve(kStreamBufferBytes);
        tcp::socket& socket = stream.socket();
        // Non-blocking for the duration of the pull: a read that would wait comes back at once, and
        // the wait for the peer is a bounded poll.
        socket.non_blocking(true, ec);
        const auto blocking_again = [&socket] {
          beast::error_code ignored;
          socket.non_blocking(false, ignored);
        };
        const int timeout_ms = static_cast<int>(std::chrono::milliseconds(limits.read_timeout).count());
        std::size_t got = 0;
        while (!ec && got < size && !parser.is_done()) {
          parser.get().body().data = data + got;
          parser.get().body().size = size - got;
          bhttp::read_some(socket, buffer, parser, ec);
          if (ec == bhttp::error::need_buffer) ec = {};
          got = size - parser.get().body().size;
          if (ec != asio::error::would_block) continue;
          ec = {};
          if (got > 0) break;  // hand over what has come rather than wait for more
          pollfd ready{socket.native_handle(), POLLIN, 0};
          int polled;
          do polled = ::poll(&ready, 1, timeout_ms);
          while (polled < 0 && errno == EINTR);
          if (polled <= 0) {
            blocking_again();
            return http::body_failure(http::BodyError::Kind::stopped,
                                      polled == 0 ? "body read timed out" : std::strerror(errno));
          }
        }
        blocking_again();
        if (ec) return std::unexpected(body_read_error(ec));
        return got;
      };
    }
    return [this, &stream, &buffer, &parser, strand, continued](
               char* data, std::size_t size) -> std::expected<std::size_t, http::BodyError> {
      if (parser.is_done() || size == 0) return 0;
      struct Outcome {
        beast::error_code ec;
        std::unique_ptr<char[]> bytes;
        std::size_t size = 0;
      };
      auto promise = std::make_shared<std::promise<Outcome>>();
      std::future<Outcome> future = promise->get_future();
      asio::co_spawn(
          strand,
          [this, &stream, &buffer, &parser, continued, promise, size]() -> asio::awaitable<void> {
            beast::error_code ec;
            if (!*continued) {
              *continued = true;
              static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
              beast::get_lowest_layer(stream).expires_after(limits.write_stall_timeout);
              std::tie(ec, std::ignore) =
                  co_await asio::async_write(stream, asio::buffer(kContinue.data(), kContinue.size()),
                                             asio::as_tuple(asio::use_awaitable));
            }
            // The parser reads at most the buffer's free room per receive, up to its 64 KiB.
            if (buffer.capacity() < kStreamBufferBytes) buffer.reserve(kStreamBufferBytes);
            auto chunk = std::make_unique_for_overwrite<char[]>(size);
            // The pull is filled (or the body ends) before the handler wakes: one hand-over per
            // large piece, not one per network read.
            std::size_t got = 0;
            while (!ec && got < size && !parser.is_done()) {
              parser.get().body().data = chunk.get() + got;
              parser.get().body().size = size - got;
              beast::get_lowest_layer(stream).expires_after(limits.read_timeout);
              std::tie(ec, std::ignore) = co_await bhttp::async_read_some(
                  stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
              if (ec == bhttp::error::need_buffer) ec = {};
              got = size - parser.get().body().size;
            }
            beast::get_lowest_layer(stream).expires_never();
            promise->set_value({ec, std::move(chunk), got});
          },
          asio::detached);
      // The read's own timer ends it within the read timeout while the server runs; the longer
      // wait only matters when the server stops with the read pending.
      if (future.wait_for(limits.read_timeout + std::chrono::seconds(10)) != std::future_status::ready)
        return http::body_failure(http::BodyError::Kind::stopped, "body read timed out");
      Outcome outcome = future.get();
      if (outcome.ec) return std::unexpected(body_read_error(outcome.ec));
      std::memcpy(data, outcome.bytes.get(), outcome.size);
      return outcome.size;
    };
  }

  // The pool a request's route chain runs on.
  GrowingPool& pool_for(const http::HttpRequest& request) {
    const std::string path = http::routed_path(request.target);
    for (Apart& pool : apart) {
      if (separate_pool_takes(pool.takes, path, request)) return *pool.pool;
    }
    return blocking;
  }

  // Writes a serialized message piece by piece (only its header when `header_only`, for which the
  // serializer must be split); each piece must be taken by the peer within the stall limit. Returns
  // the first error (a stall shows as beast::error::timeout). A buffer body that asks for its next
  // buffer ends the call without an error.
  template <class Stream, class Serializer>
  asio::awaitable<beast::error_code> write_all(Stream& stream, Serializer& serializer,
                                               bool header_only = false) {
    beast::error_code ec;
    while (!ec && !(header_only ? serializer.is_header_done() : serializer.is_done())) {
      beast::get_lowest_layer(stream).expires_after(limits.write_stall_timeout);
      std::size_t n = 0;
      std::tie(ec, n) =
          co_await bhttp::async_write_some(stream, serializer, asio::as_tuple(asio::use_awaitable));
      if (ec == bhttp::error::need_buffer) co_return beast::error_code{};
    }
    co_return ec;
  }

  // The I/O context that takes the next connection, in turn.
  asio::io_context& next_context() {
    return *ios[next_io.fetch_add(1, std::memory_order_relaxed) % ios.size()];
  }

  bool is_light(const http::HttpRequest& request) const {
    if (!light) return false;
    const std::string_view target = request.target;
    return light(target.substr(0, target.find('?')));
  }

  // The redirect of a plain request from another host to the TLS port, or none when the request is
  // served where it came. A request without a usable "Host" is refused: there is nowhere to send it.
  std::optional<http::HttpReply> plain_redirect(const http::HttpRequest& request) const {
    if (redirect_port == 0 || is_loopback_address(request.remote_address)) return std::nullopt;
    const std::string_view target = request.target;
    if (redirect_keeps && redirect_keeps(request.method, http::routed_path(target))) return std::nullopt;
    http::HttpReply reply;
    const auto host = redirect_host(request.headers.get("host").value_or(""));
    if (!host || !target.starts_with('/')) {
      reply.status = 400;
      http::write_default_error_body(request, reply);
      return reply;
    }
    reply.status = 308;
    reply.headers.set("location",
                      "https://" + *host + ":" + std::to_string(redirect_port) + std::string(target));
    reply.headers.set("content-length", "0");
    return reply;
  }

  // Runs `work` on a thread of `pool` and resumes the caller with its result (or its exception) on
  // the caller's own executor. Not co_spawn: that posts a finished job's completion through the
  // pool's own queue first, so while every thread of the pool is busy and more jobs wait, each
  // reply would wait there behind all of them, and a burst would be answered only as a whole.
  template <class T, class Work>
  static asio::awaitable<T> run_on(GrowingPool& pool, Work work) {
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, T)>(
        [&pool, &work](auto handler) {
          asio::post(pool.context(), [work = std::move(work), handler = std::move(handler),
                                      job = pool.begin_job()]() mutable {
            std::exception_ptr failure;
            std::optional<T> result;
            try {
              result.emplace(work());
            } catch (...) {
              failure = std::current_exception();
              result.emplace();
            }
            const auto back = asio::get_associated_executor(handler);
            asio::post(back, [handler = std::move(handler), failure, result = std::move(*result)]() mutable {
              std::move(handler)(failure, std::move(result));
            });
          });
        },
        asio::use_awaitable);
  }

  // Runs the route chain on a blocking worker (or one of the separate pool) and resumes on the
  // connection's executor; a light route runs here, on the network thread.
  asio::awaitable<http::HttpReply> dispatch(http::HttpRequest& request) {
    if (is_light(request)) {
      http::HttpReply reply;
      {
        const http::NetworkThreadScope scope;
        http::serve_request(*routes, request, reply);
      }
      // A light route may answer at once only sometimes (a search answered from memory); when it
      // cannot, it asks for a worker and runs there afresh.
      if (!reply.run_on_worker) {
        inline_small_file(reply);
        co_return reply;
      }
    }
    co_return co_await run_on<http::HttpReply>(pool_for(request), [this, &request] {
      http::HttpReply reply;
      http::serve_request(*routes, request, reply);
      inline_small_file(reply);
      return reply;
    });
  }

  // Reads one chunk of a file body (at most `want` bytes: a range ends inside the file) on a
  // blocking worker.
  asio::awaitable<ssize_t> read_chunk(int fd, std::vector<char>& buffer, std::size_t want) {
    co_return co_await run_on<ssize_t>(blocking, [fd, &buffer, want] {
      ssize_t n;
      do n = ::read(fd, buffer.data(), std::min(buffer.size(), want));
      while (n < 0 && errno == EINTR);
      return n;
    });
  }

  // The pieces of a streamed body that one write carries: the first one pulled (which may wait for
  // the producer), then those the source has ready at once, up to kStreamBatchBytes.
  struct PulledPieces {
    std::string wire;  // the pieces in chunked encoding, one chunk each
    bool ended = false;
  };
  static void append_chunk(std::string& wire, const std::string& piece) {
    if (piece.empty()) return;  // an empty chunk would end the body
    fmt_hex(wire, piece.size());
    wire += "\r\n";
    wire += piece;
    wire += "\r\n";
  }
  static void fmt_hex(std::string& out, std::size_t n) {
    char digits[2 * sizeof n];
    std::size_t i = sizeof digits;
    do digits[--i] = "0123456789abcdef"[n & 0xF];
    while ((n >>= 4) != 0);
    out.append(digits + i, sizeof digits - i);
  }
  asio::awaitable<PulledPieces> pull_pieces(http::BodySource& source) {
    co_return co_await run_on<PulledPieces>(streams, [&source] {
      PulledPieces out;
      std::optional<std::string> piece = source.next();
      for (;;) {
        if (!piece) {
          out.ended = true;
          break;
        }
        append_chunk(out.wire, *piece);
        if (out.wire.size() >= kStreamBatchBytes || !source.ready()) break;
        piece = source.next();
      }
      return out;
    });
  }

  // A pulled body. Each piece is one chunk of "Transfer-Encoding: chunked"; the pieces that are ready
  // together leave in one write, so a fast producer is not held to one round trip between threads
  // per piece. The next pieces are asked for only after the previous write completed, so the
  // producer keeps the reader's pace. The clock of the stall limit runs only while a write is
  // pending: a producer that waits minutes for its upstream is not a stalled peer.
  template <class Stream>
  asio::awaitable<bool> write_stream(Stream& stream, http::HttpReply& reply,
                                     std::unique_ptr<http::BodySource> source, unsigned version,
                                     bool keep_alive) {
    bhttp::response<bhttp::buffer_body> message{static_cast<bhttp::status>(reply.status), version};
    copy_headers(reply, message);
    message.keep_alive(keep_alive);
    message.chunked(true);
    message.body().data = nullptr;
    message.body().more = true;
    bhttp::response_serializer<bhttp::buffer_body> serializer{message};
    serializer.split(true);
    // Only the header goes through the serializer; the chunks are written as they are encoded here.
    beast::error_code ec = co_await write_all(stream, serializer, /*header_only=*/true);
    while (!ec) {
      beast::get_lowest_layer(stream).expires_never();
      PulledPieces pulled = co_await pull_pieces(*source);
      const bool broken = pulled.ended && source->failed();
      if (pulled.ended && !broken) pulled.wire += "0\r\n\r\n";
      if (!pulled.wire.empty()) {
        beast::get_lowest_layer(stream).expires_after(limits.write_stall_timeout);
        std::size_t n = 0;
        std::tie(ec, n) = co_await asio::async_write(stream, asio::buffer(pulled.wire),
                                                     asio::as_tuple(asio::use_awaitable));
      }
      if (broken) {
        beast::get_lowest_layer(stream).expires_never();
        co_return false;  // the connection closes with the body unfinished
      }
      if (pulled.ended) break;
    }
    beast::get_lowest_layer(stream).expires_never();
    co_return !ec && keep_alive;
  }

  template <class Stream>
  asio::awaitable<bool> write_reply(Stream& stream, const http::HttpRequest& request, http::HttpReply& reply,
                                    unsigned version, bool keep_alive) {
    if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
      if (auto value = alt_svc.load(std::memory_order_relaxed)) reply.headers.set("alt-svc", *value);
    }
    const bool head = request.method == http::Method::head;
    if (auto source = reply.take_stream_body()) {
      if (!head && !status_has_no_body(reply.status))
        co_return co_await write_stream(stream, reply, std::move(source), version, keep_alive);
    }
    auto file = reply.take_file_body();
    if (file && !head && !status_has_no_body(reply.status)) {
      bhttp::response<bhttp::buffer_body> message{static_cast<bhttp::status>(reply.status), version};
      copy_headers(reply, message);
      message.keep_alive(keep_alive);
      message.content_length(file->size_bytes);
      message.body().data = nullptr;
      message.body().more = true;
      bhttp::response_serializer<bhttp::buffer_body> serializer{message};
      serializer.split(true);
      beast::error_code ec = co_await write_all(stream, serializer, /*header_only=*/true);
      std::vector<char> buffer(std::max<std::size_t>(kFileChunkBytes, file->chunk_bytes));
      std::uint64_t sent = 0;
      while (!ec) {
        const ssize_t got = co_await read_chunk(file->fd.get(), buffer, file->size_bytes - sent);
        // A read error or a file that shrank ends the body early; the connection is then closed,
        // since the promised length can no longer be kept.
        if (got <= 0 || sent + static_cast<std::uint64_t>(got) > file->size_bytes) {
          file->fd.reset();
          co_return got == 0 && sent == file->size_bytes&& keep_alive;
        }
        sent += static_cast<std::uint64_t>(got);
        message.body().data = buffer.data();
        message.body().size = static_cast<std::size_t>(got);
        message.body().more = sent < file->size_bytes;
        ec = co_await write_all(stream, serializer);
        if (!message.body().more) {
          if (!ec) ec = co_await write_all(stream, serializer);
          break;
        }
      }
      file->fd.reset();
      co_return !ec && keep_alive;
    }
    if (file) file->fd.reset();
    bhttp::response<bhttp::string_body> message{static_cast<bhttp::status>(reply.status), version};
    copy_headers(reply, message);
    // A HEAD reply for a file tells the length its GET would send.
    if (file && head && !status_has_no_body(reply.status)) message.content_length(file->size_bytes);
    message.keep_alive(keep_alive);
    if (!status_has_no_body(reply.status)) {
      // The reply is final here: its body moves to the wire message rather than being copied.
      message.body() = reply.take_body();
      if (head) {
        // A HEAD reply keeps the length its GET would have, but carries no bytes.
        if (message.find(bhttp::field::content_length) == message.end())
          message.content_length(message.body().size());
        message.body().clear();
        bhttp::response_serializer<bhttp::string_body> serializer{message};
        serializer.split(true);
        const beast::error_code ec = co_await write_all(stream, serializer, /*header_only=*/true);
        co_return !ec && keep_alive;
      }
      message.prepare_payload();
    }
    bhttp::response_serializer<bhttp::string_body> serializer{message};
    const beast::error_code ec = co_await write_all(stream, serializer);
    co_return !ec && keep_alive;
  }

  // An error status written by the transport itself (a body over the limit, a bad request line).
  template <class Stream>
  asio::awaitable<void> write_transport_error(Stream& stream, unsigned status) {
    http::HttpRequest request;
    http::HttpReply reply;
    reply.status = static_cast<std::uint16_t>(status);
    http::write_default_error_body(request, reply);
    co_await write_reply(stream, request, reply, 11, /*keep_alive=*/false);
  }

  // Reads and drops the rest of a streamed body when it is at most kDrainLimitBytes; true when the
  // whole body has then been read.
  template <class Stream>
  asio::awaitable<bool> drain_body(Stream& stream, beast::flat_buffer& buffer,
                                   bhttp::request_parser<bhttp::buffer_body>& parser) {
    if (const auto left = parser.content_length_remaining(); left && *left > kDrainLimitBytes)
      co_return false;
    std::vector<char> scratch(kFileChunkBytes);
    std::size_t drained = 0;
    beast::error_code ec;
    while (!ec && !parser.is_done() && drained <= kDrainLimitBytes) {
      parser.get().body().data = scratch.data();
      parser.get().body().size = scratch.size();
      beast::get_lowest_layer(stream).expires_after(limits.read_timeout);
      std::tie(ec, std::ignore) =
          co_await bhttp::async_read_some(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
      if (ec == bhttp::error::need_buffer) ec = {};
      drained += scratch.size() - parser.get().body().size;
    }
    beast::get_lowest_layer(stream).expires_never();
    co_return !ec && parser.is_done();
  }

  template <class Stream>
  asio::awaitable<void> session(Stream& stream, const ConnectionRegistry::EntryPtr& entry) {
    beast::flat_buffer buffer;
    const std::string remote_address = peer_address(beast::get_lowest_layer(stream).socket());
    for (bool first = true;; first = false) {
      connections.set_idle(entry, true);
      beast::get_lowest_layer(stream).expires_after(first ? limits.first_request_timeout
                                                          : limits.read_timeout);
      bhttp::request_parser<bhttp::string_body> parser;
      // The header decides which limit applies; until it is read, the largest one (none for a server
      // with streamed routes: theirs have a limit of their own). A declared length over the route's
      // limit is refused before any body byte is taken; a chunked body counts against the route's
      // limit from its first chunk on.
      if (streamed.takes) {
        parser.body_limit(boost::none);
      } else {
        parser.body_limit(largest_body_limit);
      }
      parser.header_limit(static_cast<std::uint32_t>(limits.header_limit_bytes));
      auto [ec, n] =
          co_await bhttp::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
      if (!ec && streamed.takes) {
        if (streamed.takes(http::routed_path(parser.get().target()))) {
          connections.set_idle(entry, false);
          bhttp::request_parser<bhttp::buffer_body> body_parser(std::move(parser));
          if (const auto declared = body_parser.content_length();
              declared && *declared > streamed.limit_bytes)
            co_return co_await write_transport_error(stream, 413);
          body_parser.body_limit(streamed.limit_bytes);
          const unsigned version = body_parser.get().version();
          bool keep_alive = body_parser.get().keep_alive();
          http::HttpRequest request = header_request(body_parser.get().base());
          request.remote_address = peer_address(beast::get_lowest_layer(stream).socket());
          request.received = std::chrono::steady_clock::now();
          auto continued = std::make_shared<bool>(!expects_continue(request));
          auto failed = std::make_shared<bool>(false);
          request.body_source = [source = body_source(stream, buffer, body_parser, continued), failed](
                                    char* data,
                                    std::size_t size) -> std::expected<std::size_t, http::BodyError> {
            auto got = source(data, size);
            if (!got) *failed = true;
            return got;
          };
          beast::get_lowest_layer(stream).expires_never();
          // (No co_await inside a conditional expression: GCC 12 miscompiles that in coroutines.)
          std::optional<http::HttpReply> redirect;
          if constexpr (std::is_same_v<Stream, beast::tcp_stream>) redirect = plain_redirect(request);
          http::HttpReply reply;
          if (redirect) {
            reply = std::move(*redirect);
          } else {
            reply = co_await dispatch(request);
          }
          request.body_source = nullptr;
          // A client that sent its body unasked may still be sending what the handler left unread:
          // closing then could reset the connection before the client reads the reply. A short rest
          // is read and dropped first, and the connection serves on; a longer one, a failed body or a
          // client still waiting for "100 Continue" (it sent nothing) ends the connection instead.
          if (!body_parser.is_done())
            keep_alive =
                keep_alive && *continued && !*failed && co_await drain_body(stream, buffer, body_parser);
          if (!co_await write_reply(stream, request, reply, version, keep_alive)) co_return;
          continue;
        }
      }
      if (!ec) {
        const std::size_t route_limit = body_limit_for(parser.get().target());
        const auto declared = parser.content_length();
        if (declared && *declared > route_limit) co_return co_await write_transport_error(stream, 413);
        parser.body_limit(route_limit);
      }
      if (!ec && !parser.is_done()) {
        std::tie(ec, n) =
            co_await bhttp::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
      }
      if (ec == bhttp::error::body_limit) co_return co_await write_transport_error(stream, 413);
      if (ec == bhttp::error::header_limit) co_return co_await write_transport_error(stream, 431);
      if (ec == bhttp::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::eof)
        co_return;
      if (ec) {
        if (ec.category() == beast::error_code(bhttp::error::bad_method).category()) {
          co_await write_transport_error(stream, 400);
        }
        co_return;
      }
      connections.set_idle(entry, false);
      auto wire = parser.release();
      const unsigned version = wire.version();
      const bool keep_alive = wire.keep_alive();
      http::HttpRequest request = to_request(std::move(wire));
      request.remote_address = remote_address;
      request.received = std::chrono::steady_clock::now();
      beast::get_lowest_layer(stream).expires_never();
      std::optional<http::HttpReply> redirect;
      if constexpr (std::is_same_v<Stream, beast::tcp_stream>) redirect = plain_redirect(request);
      http::HttpReply reply;
      if (redirect) {
        reply = std::move(*redirect);
      } else {
        reply = co_await dispatch(request);
      }
      if (!co_await write_reply(stream, request, reply, version, keep_alive)) co_return;
    }
  }

  // Registers a connection whose socket lives in `*socket_slot` while the connection runs; null when
  // the cap leaves no room. The registry's close callback runs on the connection's thread and
  // finds the slot empty once the connection has ended.
  ConnectionRegistry::EntryPtr register_connection(const std::shared_ptr<tcp::socket*>& socket_slot,
                                                   const asio::any_io_executor& executor) {
    return connections.add([socket_slot, executor] {
      asio::post(executor, [socket_slot] {
        if (*socket_slot == nullptr) return;
        beast::error_code ignored;
        (*socket_slot)->shutdown(tcp::socket::shutdown_both, ignored);
        (*socket_slot)->close(ignored);
      });
    });
  }

  // Lives in a session's frame after its stream: it empties the socket slot before the stream goes,
  // whichever way the session ends, and unregisters the connection.
  struct SessionGuard {
    Rep* rep;
    ConnectionRegistry::EntryPtr entry;
    std::shared_ptr<tcp::socket*> slot;
    ~SessionGuard() {
      *slot = nullptr;
      rep->connections.remove(entry);
    }
  };

  asio::awaitable<void> plain_session(tcp::socket socket, ConnectionRegistry::EntryPtr entry,
                                      std::shared_ptr<tcp::socket*> socket_slot) {
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    beast::tcp_stream stream(std::move(socket));
    *socket_slot = &stream.socket();
    const SessionGuard guard{this, entry, socket_slot};
    co_await session(stream, entry);
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  asio::awaitable<void> tls_session(tcp::socket socket, std::shared_ptr<ssl::context> context,
                                    ConnectionRegistry::EntryPtr entry,
                                    std::shared_ptr<tcp::socket*> socket_slot) {
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    ssl::stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *context);
    *socket_slot = &beast::get_lowest_layer(stream).socket();
    const SessionGuard guard{this, entry, socket_slot};
    beast::get_lowest_layer(stream).expires_after(limits.tls_handshake_timeout);
    auto [ec] =
        co_await stream.async_handshake(ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    co_await session(stream, entry);
    beast::get_lowest_layer(stream).expires_after(limits.tls_handshake_timeout);
    co_await stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
  }

  asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, std::shared_ptr<ssl::context> tls) {
    asio::steady_timer backoff_timer(acceptor.get_executor());
    std::chrono::milliseconds backoff = kAcceptBackoffFirst;
    for (;;) {
      // Connections are dealt to the network threads in turn; each context has one thread, so one
      // connection's steps stay ordered without a executor.
      auto [ec, socket] = co_await acceptor.async_accept(next_context(), asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      if (out_of_descriptors(ec)) {
        // The pending connection stays in the kernel's queue. Free a descriptor by letting the
        // longest-idle connection go, and wait before the next try instead of spinning.
        connections.close_longest_idle();
        backoff_timer.expires_after(backoff);
        co_await backoff_timer.async_wait(asio::as_tuple(asio::use_awaitable));
        backoff = std::min(backoff * 2, kAcceptBackoffMax);
        continue;
      }
      if (ec) continue;  // a connection reset before it was accepted ends that connection only
      backoff = kAcceptBackoffFirst;
      auto executor = socket.get_executor();
      auto socket_slot = std::make_shared<tcp::socket*>(nullptr);
      ConnectionRegistry::EntryPtr entry = register_connection(socket_slot, executor);
      if (!entry) {
        // At the cap with every connection busy: refuse this one rather than queue it unseen.
        beast::error_code ignored;
        socket.close(ignored);
        continue;
      }
      // A connection's failure stays with that connection (its guard has unregistered it).
      const auto done = [](std::exception_ptr) {};
      if (tls) {
        asio::co_spawn(executor, tls_session(std::move(socket), tls, entry, socket_slot), done);
      } else {
        asio::co_spawn(executor, plain_session(std::move(socket), entry, socket_slot), done);
      }
    }
  }

  std::expected<std::uint16_t, ServerError> add_listener(const std::string& address, std::uint16_t port,
                                                         std::shared_ptr<ssl::context> tls, bool ipv6_only) {
    beast::error_code ec;
    const auto ip = asio::ip::make_address(address, ec);
    if (ec) return std::unexpected(ServerError{"invalid listen address " + address + ": " + ec.message()});
    auto acceptor = std::make_unique<tcp::acceptor>(*ios.front());
    const tcp::endpoint endpoint(ip, port);
    acceptor->open(endpoint.protocol(), ec);
    if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec && ip.is_v6()) acceptor->set_option(asio::ip::v6_only(ipv6_only), ec);
    if (!ec) acceptor->bind(endpoint, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      return std::unexpected(ServerError{"could not listen on " + address + " port " + std::to_string(port) +
                                         ": " + ec.message()});
    }
    const std::uint16_t bound = acceptor->local_endpoint().port();
    asio::co_spawn(acceptor->get_executor(), accept_loop(*acceptor, std::move(tls)), asio::detached);
    std::lock_guard lock(mu);
    acceptors.push_back(std::move(acceptor));
    return bound;
  }
};

bool separate_pool_takes(const SeparatePool& pool, std::string_view path, const http::HttpRequest& request) {
  return pool.takes && pool.takes(path) && (!pool.takes_request || pool.takes_request(request));
}

HttpServer::HttpServer(std::shared_ptr<const http::Route> routes, ServerLimits limits, SeparatePool separate,
                       StreamedBodies streamed)
    : HttpServer(std::move(routes), std::move(limits), std::vector<SeparatePool>{std::move(separate)},
                 std::move(streamed)) {}

HttpServer::HttpServer(std::shared_ptr<const http::Route> routes, ServerLimits limits,
                       std::vector<SeparatePool> separate, StreamedBodies streamed) {
  SeparatePool first = separate.empty() ? SeparatePool{} : std::move(separate.front());
  if (!separate.empty()) separate.erase(separate.begin());
  rep_ = std::make_unique<Rep>(std::move(routes), std::move(limits), std::move(first), std::move(separate),
                               std::move(streamed));
}

HttpServer::~HttpServer() { stop(); }

std::expected<std::uint16_t, ServerError> HttpServer::listen(const std::string& address, std::uint16_t port,
                                                             bool ipv6_only) {
  return rep_->add_listener(address, port, nullptr, ipv6_only);
}

std::expected<std::uint16_t, ServerError> HttpServer::listen_tls(const std::string& address,
                                                                 std::uint16_t port, const TlsFiles& tls,
                                                                 bool ipv6_only) {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
  context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                       ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  beast::error_code ec;
  context->use_certificate_chain_file(tls.certificate_chain.string(), ec);
  if (!ec) context->use_private_key_file(tls.private_key.string(), ssl::context::pem, ec);
  if (ec) return std::unexpected(ServerError{"could not load the TLS certificate or key: " + ec.message()});
  return rep_->add_listener(address, port, std::move(context), ipv6_only);
}

void HttpServer::serve_light(std::function<bool(std::string_view path)> takes) {
  std::lock_guard lock(rep_->mu);
  rep_->light = std::move(takes);
}

void HttpServer::redirect_remote_plain_http(std::uint16_t tls_port,
                                            std::function<bool(http::Method, std::string_view)> keeps) {
  std::lock_guard lock(rep_->mu);
  rep_->redirect_port = tls_port;
  rep_->redirect_keeps = std::move(keeps);
}

void HttpServer::advertise_http3(std::string alt_svc) {
  rep_->alt_svc.store(std::make_shared<const std::string>(std::move(alt_svc)));
}

void HttpServer::start() {
  std::lock_guard lock(rep_->mu);
  if (!rep_->threads.empty() || rep_->stopped) return;
  for (std::size_t i = 0; i < rep_->ios.size(); ++i) {
    rep_->threads.emplace_back([this, i] {
      pthread_setname_np(pthread_self(), ("vandrelle-http-" + std::to_string(i)).substr(0, 15).c_str());
      rep_->ios[i]->run();
    });
  }
}

void HttpServer::stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(rep_->mu);
    if (rep_->stopped) return;
    rep_->stopped = true;
    for (auto& acceptor : rep_->acceptors) {
      asio::post(acceptor->get_executor(), [a = acceptor.get()] {
        beast::error_code ignored;
        a->close(ignored);
      });
    }
    rep_->work.clear();
    for (auto& io : rep_->ios) io->stop();
    threads = std::move(rep_->threads);
  }
  for (auto& thread : threads) thread.join();
  rep_->blocking.join();
  rep_->streams.join();
  for (auto& pool : rep_->apart) pool.pool->join();
}

}  // namespace vandrelle::server
