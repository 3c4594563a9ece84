#include "core/server/http_server.hpp"

#include <cerrno>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include "core/http/error_reply.hpp"
#include "core/server/connection_registry.hpp"

namespace vandrelle::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t kFileChunkBytes = 65536;
// A file body larger than one chunk is read in pieces of this size: each piece is a hop to a
// blocking worker and back, so small pieces cap a large download well below the disk's speed.
constexpr std::size_t kFileStreamPieceBytes = 1u << 20;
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

template <class Fields>
http::HttpRequest to_request(const bhttp::request_header<Fields>& wire) {
  http::HttpRequest request;
  request.method_text = std::string(wire.method_string());
  request.method = http::parse_method(request.method_text);
  request.target = std::string(wire.target());
  for (const auto& field : wire)
    request.headers.add(std::string(field.name_string()), std::string(field.value()));
  return request;
}

// What is left of a streamed body after the handler is read and thrown away up to this many bytes,
// so that a small unread body (a refused upload) does not cost the connection; a longer rest is
// cheaper to end by closing.
constexpr std::size_t kDrainLimitBytes = 1u << 20;
// What one read of a streamed body takes from the socket at most.
constexpr std::size_t kStreamReadBytes = 1u << 20;

bool asks_for_continue(const http::HttpRequest& request) {
  const auto expect = request.headers.get("expect");
  return expect && beast::iequals(*expect, "100-continue");
}

// The body of a streamed request, read from the connection's own strand on behalf of the blocking
// worker that runs the handler. While the handler runs the session coroutine waits for it, so the
// stream, buffer and parser (all in the session's frame) are not touched by anyone else.
template <class Stream>
class StreamedBody final : public http::BodySource {
 public:
  using Parser = bhttp::request_parser<bhttp::buffer_body>;
  StreamedBody(Stream& stream, beast::flat_buffer& buffer, Parser& parser, std::chrono::seconds timeout,
               bool wants_continue)
      : stream_(stream),
        buffer_(buffer),
        parser_(parser),
        timeout_(timeout),
        wants_continue_(wants_continue) {
    // Beast reads at most the buffer's free capacity at a time (at least 512 bytes); the buffer
    // that held the header is that small, and a body would then arrive 512 bytes per call.
    buffer_.reserve(kStreamReadBytes);
  }

  std::expected<std::size_t, std::string> read(char* data, std::size_t size) override {
    if (parser_.is_done()) return 0;
    try {
      return asio::co_spawn(stream_.get_executor(), read_some(data, size), asio::use_future).get();
    } catch (const std::exception& e) {
      return std::unexpected(std::string(e.what()));
    }
  }
  bool done() const override { return parser_.is_done(); }

  // After the reply: whether the connection may serve another request. A client still waiting for
  // "100 Continue" has not sent its body and may do so later, so only closing is safe then.
  asio::awaitable<bool> drain() {
    if (parser_.is_done()) co_return true;
    if (wants_continue_ && !continue_sent_) co_return false;
    std::vector<char> scratch(kFileChunkBytes);
    std::size_t drained = 0;
    while (!parser_.is_done() && drained < kDrainLimitBytes) {
      auto got = co_await read_some(scratch.data(), scratch.size());
      if (!got) co_return false;
      drained += *got;
    }
    co_return parser_.is_done();
  }

  asio::awaitable<std::expected<std::size_t, std::string>> read_some(char* data, std::size_t size) {
    auto& lowest = beast::get_lowest_layer(stream_);
    if (wants_continue_ && !continue_sent_) {
      continue_sent_ = true;
      bhttp::response<bhttp::empty_body> interim{bhttp::status::continue_, 11};
      lowest.expires_after(timeout_);
      auto [ec, n] = co_await bhttp::async_write(stream_, interim, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return std::unexpected(ec.message());
    }
    if (parser_.is_done()) co_return 0;
    parser_.get().body().data = data;
    parser_.get().body().size = size;
    // The caller's buffer is filled before the hop back: one socket read takes at most 64 KiB, and
    // a hop per 64 KiB would cost an upload most of its speed. The read time-out bounds each wait.
    while (!parser_.is_done() && parser_.get().body().size > 0) {
      lowest.expires_after(timeout_);
      auto [ec, n] =
          co_await bhttp::async_read_some(stream_, buffer_, parser_, asio::as_tuple(asio::use_awaitable));
      lowest.expires_never();
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) co_return std::unexpected(ec.message());
    }
    co_return size - parser_.get().body().size;
  }

 private:
  Stream& stream_;
  beast::flat_buffer& buffer_;
  Parser& parser_;
  std::chrono::seconds timeout_;
  bool wants_continue_;
  bool continue_sent_ = false;
};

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
    reply.set_file_body(file->fd, file->size_bytes);
    return;
  }
  std::string bytes(file->size_bytes, '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::read(file->fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(file->fd);
  bytes.resize(done);
  reply.write(bytes);
}

}  // namespace

struct HttpServer::Rep {
  std::shared_ptr<const http::Route> routes;
  ServerLimits limits;
  // Before the I/O context: destroying the context destroys suspended connections, whose guards
  // unregister them here.
  ConnectionRegistry connections;
  asio::io_context io;
  asio::thread_pool blocking;
  std::function<bool(std::string_view)> takes_apart;
  std::optional<asio::thread_pool> apart;  // only when a SeparatePool was given
  std::function<bool(std::string_view)> takes_streamed;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  std::vector<std::shared_ptr<ssl::context>> tls_contexts;
  std::vector<std::thread> threads;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::mutex mu;
  bool stopped = false;

  Rep(std::shared_ptr<const http::Route> r, ServerLimits l, SeparatePool separate, StreamedBodies streamed)
      : routes(std::move(r)),
        limits(l),
        connections(l.max_connections ? l.max_connections : connection_cap_for_fd_limit(open_file_limit())),
        io(static_cast<int>(l.io_threads)),
        blocking(l.blocking_threads),
        takes_apart(std::move(separate.takes)),
        takes_streamed(std::move(streamed.takes)) {
    if (takes_apart) apart.emplace(std::max(1u, separate.threads));
  }

  // The pool a request's route chain runs on.
  asio::thread_pool& pool_for(const http::HttpRequest& request) {
    if (!apart) return blocking;
    const std::string_view target = request.target;
    return takes_apart(target.substr(0, target.find('?'))) ? *apart : blocking;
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

  // Runs the route chain on a blocking worker (or one of the separate pool) and resumes on the
  // connection's executor.
  asio::awaitable<http::HttpReply> dispatch(http::HttpRequest& request) {
    co_return co_await asio::co_spawn(
        pool_for(request),
        [this, &request]() -> asio::awaitable<http::HttpReply> {
          http::HttpReply reply;
          http::serve_request(*routes, request, reply);
          inline_small_file(reply);
          co_return reply;
        },
        asio::use_awaitable);
  }

  // Reads one chunk of a file body on a blocking worker.
  asio::awaitable<ssize_t> read_chunk(int fd, std::vector<char>& buffer) {
    co_return co_await asio::co_spawn(
        blocking,
        [fd, &buffer]() -> asio::awaitable<ssize_t> {
          ssize_t n;
          do n = ::read(fd, buffer.data(), buffer.size());
          while (n < 0 && errno == EINTR);
          co_return n;
        },
        asio::use_awaitable);
  }

  // Sends `size` bytes of the file from its current offset (a range reply starts where the handler
  // placed it). False when the peer stalls past the write limit, the connection fails or the file
  // shrank; the connection must then end.
  asio::awaitable<bool> send_file(tcp::socket& socket, int fd, std::uint64_t size) {
    using namespace asio::experimental::awaitable_operators;
    off_t offset = ::lseek(fd, 0, SEEK_CUR);
    if (offset < 0) co_return false;
    beast::error_code ec;
    socket.native_non_blocking(true, ec);
    if (ec) co_return false;
    asio::steady_timer stall(socket.get_executor());
    for (std::uint64_t sent = 0; sent < size;) {
      const ssize_t n =
          ::sendfile(socket.native_handle(), fd, &offset, std::min<std::uint64_t>(size - sent, 1u << 30));
      if (n > 0) {
        sent += static_cast<std::uint64_t>(n);
        continue;
      }
      if (n == 0) co_return false;
      if (errno == EINTR) continue;
      if (errno != EAGAIN) co_return false;
      stall.expires_after(limits.write_stall_timeout);
      auto woke = co_await (socket.async_wait(tcp::socket::wait_write, asio::as_tuple(asio::use_awaitable)) ||
                            stall.async_wait(asio::as_tuple(asio::use_awaitable)));
      if (woke.index() == 1 || std::get<0>(std::get<0>(woke))) co_return false;
    }
    co_return true;
  }

  template <class Stream>
  asio::awaitable<bool> write_reply(Stream& stream, const http::HttpRequest& request, http::HttpReply& reply,
                                    unsigned version, bool keep_alive) {
    const bool head = request.method == http::Method::head;
    auto file = reply.take_file_body();
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      // On a plain connection the kernel copies the file to the socket itself (sendfile), with no
      // pass through this process's memory.
      if (file && !head && !status_has_no_body(reply.status) && file->size_bytes > kFileChunkBytes) {
        bhttp::response<bhttp::empty_body> message{static_cast<bhttp::status>(reply.status), version};
        copy_headers(reply, message);
        message.keep_alive(keep_alive);
        message.content_length(file->size_bytes);
        bhttp::response_serializer<bhttp::empty_body> serializer{message};
        serializer.split(true);
        const beast::error_code ec = co_await write_all(stream, serializer, /*header_only=*/true);
        const bool sent = !ec && co_await send_file(stream.socket(), file->fd, file->size_bytes);
        ::close(file->fd);
        co_return sent&& keep_alive;
      }
    }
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
      std::vector<char> buffer(std::min<std::uint64_t>(file->size_bytes, kFileStreamPieceBytes));
      std::uint64_t sent = 0;
      while (!ec) {
        const ssize_t got = co_await read_chunk(file->fd, buffer);
        // A read error or a file that shrank ends the body early; the connection is then closed,
        // since the promised length can no longer be kept.
        if (got <= 0 || sent + static_cast<std::uint64_t>(got) > file->size_bytes) {
          ::close(file->fd);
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
      ::close(file->fd);
      co_return !ec && keep_alive;
    }
    if (file) ::close(file->fd);
    bhttp::response<bhttp::string_body> message{static_cast<bhttp::status>(reply.status), version};
    copy_headers(reply, message);
    message.keep_alive(keep_alive);
    if (!status_has_no_body(reply.status)) {
      message.body() = reply.body();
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

  // Reads the rest of a request whose header is in: the whole body for ordinary routes (over the
  // limit: 413), or nothing yet for a streamed one. Answers false when the connection must end.
  template <class Stream>
  asio::awaitable<bool> read_body(Stream& stream, beast::flat_buffer& buffer,
                                  bhttp::request_parser<bhttp::empty_body>& head,
                                  http::HttpRequest& request) {
    const auto declared = head.content_length();
    if (declared && *declared > limits.body_limit_bytes) {
      co_await write_transport_error(stream, 413);
      co_return false;
    }
    bhttp::request_parser<bhttp::string_body> parser{std::move(head)};
    parser.body_limit(limits.body_limit_bytes);
    if (!parser.is_done()) {
      auto [ec, n] = co_await bhttp::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
      if (ec == bhttp::error::body_limit) co_await write_transport_error(stream, 413);
      if (ec) co_return false;
    }
    request.body = std::move(parser.get().body());
    co_return true;
  }

  template <class Stream>
  asio::awaitable<void> session(Stream& stream, const ConnectionRegistry::EntryPtr& entry) {
    beast::flat_buffer buffer;
    for (bool first = true;; first = false) {
      connections.set_idle(entry, true);
      beast::get_lowest_layer(stream).expires_after(first ? limits.first_request_timeout
                                                          : limits.read_timeout);
      // The header first: whether the body is read whole or streamed depends on the path.
      bhttp::request_parser<bhttp::empty_body> head;
      head.header_limit(static_cast<std::uint32_t>(limits.header_limit_bytes));
      head.body_limit(boost::none);
      auto [ec, n] =
          co_await bhttp::async_read_header(stream, buffer, head, asio::as_tuple(asio::use_awaitable));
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
      const unsigned version = head.get().version();
      bool keep_alive = head.get().keep_alive();
      http::HttpRequest request = to_request(head.get().base());
      request.remote_address = peer_address(beast::get_lowest_layer(stream).socket());
      const std::string_view target = request.target;
      const bool streamed = takes_streamed && takes_streamed(target.substr(0, target.find('?')));
      std::optional<bhttp::request_parser<bhttp::buffer_body>> body_parser;
      std::shared_ptr<StreamedBody<Stream>> body;
      if (streamed) {
        body_parser.emplace(std::move(head));
        body = std::make_shared<StreamedBody<Stream>>(stream, buffer, *body_parser, limits.read_timeout,
                                                      asks_for_continue(request));
        request.body_stream = body;
      } else if (!co_await read_body(stream, buffer, head, request)) {
        co_return;
      }
      beast::get_lowest_layer(stream).expires_never();
      http::HttpReply reply = co_await dispatch(request);
      if (body) {
        request.body_stream.reset();
        keep_alive = co_await body->drain() && keep_alive;
      }
      if (!co_await write_reply(stream, request, reply, version, keep_alive)) co_return;
    }
  }

  // Registers a connection whose socket lives in `*socket_slot` while the connection runs; null when
  // the cap leaves no room. The registry's close callback runs on the connection's strand and
  // finds the slot empty once the connection has ended.
  ConnectionRegistry::EntryPtr register_connection(const std::shared_ptr<tcp::socket*>& socket_slot,
                                                   const asio::any_io_executor& strand) {
    return connections.add([socket_slot, strand] {
      asio::post(strand, [socket_slot] {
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
      // Each connection gets a strand of its own, so connections run in parallel on the I/O
      // threads while one connection's steps stay ordered.
      auto [ec, socket] =
          co_await acceptor.async_accept(asio::make_strand(io), asio::as_tuple(asio::use_awaitable));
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
      auto strand = socket.get_executor();
      auto socket_slot = std::make_shared<tcp::socket*>(nullptr);
      ConnectionRegistry::EntryPtr entry = register_connection(socket_slot, strand);
      if (!entry) {
        // At the cap with every connection busy: refuse this one rather than queue it unseen.
        beast::error_code ignored;
        socket.close(ignored);
        continue;
      }
      // A connection's failure stays with that connection (its guard has unregistered it).
      const auto done = [](std::exception_ptr) {};
      if (tls) {
        asio::co_spawn(strand, tls_session(std::move(socket), tls, entry, socket_slot), done);
      } else {
        asio::co_spawn(strand, plain_session(std::move(socket), entry, socket_slot), done);
      }
    }
  }

  std::expected<std::uint16_t, ServerError> add_listener(const std::string& address, std::uint16_t port,
                                                         std::shared_ptr<ssl::context> tls, bool ipv6_only) {
    beast::error_code ec;
    const auto ip = asio::ip::make_address(address, ec);
    if (ec) return std::unexpected(ServerError{"invalid listen address " + address + ": " + ec.message()});
    auto acceptor = std::make_unique<tcp::acceptor>(asio::make_strand(io));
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

HttpServer::HttpServer(std::shared_ptr<const http::Route> routes, ServerLimits limits, SeparatePool separate,
                       StreamedBodies streamed)
    : rep_(std::make_unique<Rep>(std::move(routes), limits, std::move(separate), std::move(streamed))) {
  rep_->work.emplace(rep_->io.get_executor());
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

void HttpServer::start() {
  std::lock_guard lock(rep_->mu);
  if (!rep_->threads.empty() || rep_->stopped) return;
  for (unsigned i = 0; i < std::max(1u, rep_->limits.io_threads); ++i) {
    rep_->threads.emplace_back([this, i] {
      pthread_setname_np(pthread_self(), ("vandrelle-http-" + std::to_string(i)).substr(0, 15).c_str());
      rep_->io.run();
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
    rep_->work.reset();
    rep_->io.stop();
    threads = std::move(rep_->threads);
  }
  for (auto& thread : threads) thread.join();
  rep_->blocking.join();
  if (rep_->apart) rep_->apart->join();
}

}  // namespace vandrelle::server
