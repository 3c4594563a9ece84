/*
 * Serves HTTP/3: ngtcp2 handles the QUIC packets, GnuTLS the handshake and nghttp3 the framing of
 * requests and replies. One network thread runs the io_context and works on connections and
 * streams. It finds the connection of a datagram by connection id, reads the packet and writes
 * whatever is due. A request then runs on a worker thread, and its reply is posted back to the
 * network thread. A streamed body crosses between the two through a locked pipe. listen() may be
 * called before or after start(), and a stopped server cannot be started again.
 */
#include "core/server/http3_server.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/text_case.hpp"
#include "core/http/error_reply.hpp"
#include "core/server/growing_pool.hpp"
#include "core/server/quic_stream_callbacks.hpp"

namespace vandrelle::server {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

// Length of the connection ids issued here. Packets with a short header do not carry the length,
// so on_datagram must decode with the same value that accept() used to make the id.
constexpr std::size_t kCidLen = 18;
constexpr std::size_t kMaxDatagram = 1452;
constexpr std::size_t kFileChunk = 64u << 10;
// Reply bytes handed to the QUIC stream but not yet acknowledged; past this the stream waits.
constexpr std::size_t kUnackedLimit = 1u << 20;
constexpr std::uint32_t kAltSvcMaxAge = 2592000;

// Read from the steady clock, so a change of the wall clock cannot move a QUIC deadline. The
// expiry times that arm_timer gets from ngtcp2 are on this same scale.
ngtcp2_tstamp now_ns() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

void random_bytes(std::uint8_t* out, std::size_t n) { gnutls_rnd(GNUTLS_RND_RANDOM, out, n); }

// Copies the raw bytes with their length, so an id that contains zero bytes still makes a full and
// distinct map key.
std::string cid_key(const std::uint8_t* data, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}
std::string cid_key(const ngtcp2_cid& cid) { return cid_key(cid.data, cid.datalen); }

std::string_view rc_text(nghttp3_rcbuf* buf) {
  const nghttp3_vec v = nghttp3_rcbuf_get_buf(buf);
  return {reinterpret_cast<const char*>(v.base), v.len};
}

bool status_has_no_body(unsigned status) { return status < 200 || status == 204 || status == 304; }

// Header fields that belong to one HTTP/1.1 connection and have no meaning (and are not allowed) in
// an HTTP/3 reply.
bool connection_field(std::string_view name) {
  // Expects a lower-case name. content-length is listed because respond() writes that field
  // itself, and copying the handler's as well would send it twice.
  return name == "connection" || name == "keep-alive" || name == "transfer-encoding" || name == "upgrade" ||
         name == "proxy-connection" || name == "content-length";
}

// Cuts the query before looking the route up: "/a?b=1" is compared as "/a". Without a '?' the
// search gives npos and substr keeps the whole target. The first route that matches decides, and
// the general limit covers the rest.
std::size_t body_limit_for(const ServerLimits& limits, std::string_view target) {
  const std::string path = http::routed_path(target.substr(0, target.find('?')));
  for (const auto& [route, limit] : limits.route_body_limits)
    if (route == path) return limit;
  return limits.body_limit_bytes;
}

// Frees the certificate data when the last shared holder lets go. The handle is still null when
// allocation failed, and then there is nothing to free.
struct Credentials {
  gnutls_certificate_credentials_t cred = nullptr;
  ~Credentials() {
    if (cred != nullptr) gnutls_certificate_free_credentials(cred);
  }
};

}  // namespace

// Port 443 gives h3=":443"; ma=2592000, with the lifetime in seconds.
std::string alt_svc_value(std::uint16_t port) {
  return "h3=\":" + std::to_string(port) + "\"; ma=" + std::to_string(kAltSvcMaxAge);
}

struct Http3Server::Rep {
  struct Listener;
  struct Connection;

  // The body of a streamed route, from the network thread to the handler's worker. The peer gets
  // flow-control credit back only for bytes the handler has taken, so the pipe holds at most one
  // stream window.
  struct BodyPipe {
    // Taken by the network thread to add, end or break the body and by the worker to take from it.
    // `limit` and `taken` are set in open_pipe before a worker can see the pipe and do not change
    // afterwards.
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::string> pieces;
    bool ended = false;
    std::optional<http::BodyError> broken;  // set when the body can never complete
    bool abandoned = false;                 // the reply went out: later bytes are dropped
    // Total of the bytes put in so far. It does not go down when the handler takes some, so the
    // limit applies to the whole body and not to what is waiting.
    std::uint64_t received = 0;
    std::uint64_t limit = 0;
    std::function<void(std::size_t)> taken;  // gives credit back, on the network thread
  };

  // One request stream and its reply.
  struct Stream {
    std::int64_t id = 0;
    http::HttpRequest request;
    std::size_t header_bytes = 0;
    std::size_t body_limit = 0;
    std::uint16_t refuse = 0;  // a transport error status (413, 431) to answer instead of the route
    bool dispatched = false;
    bool replied = false;
    std::shared_ptr<BodyPipe> pipe;  // for a streamed route
    // Reply body: pieces handed to nghttp3 stay alive until the peer acknowledges them.
    std::deque<std::string> pieces;
    // nghttp3 holds raw pointers into these first pieces, so they may not be changed or moved. A
    // deque allows that: adding at the back or removing at the front leaves the other elements
    // where they are.
    std::size_t handed = 0;       // pieces given to nghttp3
    std::size_t front_acked = 0;  // acknowledged bytes of pieces.front()
    std::size_t unacked = 0;      // bytes handed and not yet acknowledged
    base::UniqueFd fd;            // a file body still being read
    std::uint64_t file_left = 0;
    std::uint64_t file_offset = 0;
    bool body_done = true;  // no more pieces will be added
  };

  // Held by the id map and by work that is queued or running, so the object can outlive drop().
  // Code that comes back to it later must look at `closed` before it uses the connection.
  struct Connection : std::enable_shared_from_this<Connection> {
    Rep* rep = nullptr;
    Listener* listener = nullptr;
    ngtcp2_conn* conn = nullptr;
    nghttp3_conn* h3 = nullptr;
    gnutls_session_t tls = nullptr;
    ngtcp2_crypto_conn_ref ref{};
    udp::endpoint remote;
    std::string remote_ip;
    std::vector<std::string> cids;  // every id under which the connection is found
    std::unique_ptr<asio::steady_timer> timer;
    std::map<std::int64_t, std::unique_ptr<Stream>> streams;
    bool closed = false;
    // The reason that close() sends to the peer. It starts as the default from accept() and is
    // filled in by whatever step fails.
    ngtcp2_connection_close_error last_error{};
    std::size_t busy = 0;  // requests dispatched and not yet closed

    // Setup in accept() can stop half-way, so each handle may still be null. The TLS session goes
    // last because the QUIC connection was given its handle.
    ~Connection() {
      if (h3 != nullptr) nghttp3_conn_del(h3);
      if (conn != nullptr) ngtcp2_conn_del(conn);
      if (tls != nullptr) gnutls_deinit(tls);
    }
  };

  // Must stay at one address: a pending receive writes into `buffer` and `from`, and connections
  // keep a pointer to their listener. One receive is pending at a time, so one buffer is enough.
  struct Listener {
    std::unique_ptr<udp::socket> socket;
    udp::endpoint local;
    std::array<std::uint8_t, 65536> buffer{};
    udp::endpoint from;
  };

  std::shared_ptr<const http::Route> routes;
  ServerLimits limits;
  Http3Options options;
  StreamedBodies streamed;
  asio::io_context io;
  std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::unique_ptr<GrowingPool> workers;  // started as requests arrive
  // The separate pools of Http3Options, asked in order before `workers`.
  std::vector<std::pair<SeparatePool, std::unique_ptr<GrowingPool>>> apart;
  std::thread network;
  std::vector<std::unique_ptr<Listener>> listeners;
  std::shared_ptr<Credentials> credentials;
  std::array<std::uint8_t, 32> token_secret{};
  std::array<std::uint8_t, 32> reset_secret{};
  // A connection is entered once for each of its ids, so the number of entries is not the number
  // of connections; `live` holds that.
  std::unordered_map<std::string, std::shared_ptr<Connection>> by_cid;
  // Connections now open from each client address. drop() removes an entry that reaches zero, so
  // the map does not grow with every address ever seen.
  std::unordered_map<std::string, std::size_t> per_address;
  std::atomic<std::size_t> live{0};
  std::atomic<std::size_t> in_progress{0};  // dispatched requests whose streams are still open
  // Guards the two flags below and keeps listen() and start() apart, since both work on the
  // listeners.
  std::mutex lifecycle;
  bool started = false;
  bool stopped = false;

  // ---- sending -------------------------------------------------------------------------------

  void send(Listener& l, const udp::endpoint& to, const std::uint8_t* data, std::size_t len) {
    boost::system::error_code ec;
    l.socket->send_to(asio::buffer(data, len), to, 0, ec);  // a full buffer loses the datagram; QUIC resends
  }

  // Fills the path with pointers into the endpoints of the listener and the connection, so it may
  // be used only while both live. ngtcp2 declares the pointers non-const, hence the casts.
  static void make_path(Connection& c, ngtcp2_path& path) {
    path.local.addr =
        const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(c.listener->local.data()));
    path.local.addrlen = static_cast<ngtcp2_socklen>(c.listener->local.size());
    path.remote.addr =
        const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(c.remote.data()));
    path.remote.addrlen = static_cast<ngtcp2_socklen>(c.remote.size());
    path.user_data = nullptr;
  }

  // Writes every packet the connection has to send now, then re-arms its timer.
  void write_out(const std::shared_ptr<Connection>& c) {
    if (c->closed) return;
    std::array<std::uint8_t, kMaxDatagram> out{};
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    // A round adds to the current packet, sends it, or sets a stream aside. The bound gives the
    // network thread back to other connections when one has a great deal to send; the rest goes
    // out at a later call.
    for (int rounds = 0; rounds < 4096; ++rounds) {
      std::int64_t stream_id = -1;
      int fin = 0;
      std::array<nghttp3_vec, 16> vec{};
      nghttp3_ssize count = 0;
      // With no connection credit left nghttp3 is not asked for data. The write below still runs
      // with stream id -1, so acknowledgements and handshake data are sent all the same.
      if (c->h3 != nullptr && ngtcp2_conn_get_max_data_left(c->conn) > 0) {
        count = nghttp3_conn_writev_stream(c->h3, &stream_id, &fin, vec.data(), vec.size());
        if (count < 0) return close_with_app_error(c, static_cast<int>(count));
      }
      ngtcp2_ssize written_data = -1;
      // Lets ngtcp2 keep a packet open while it has room. It then answers WRITE_MORE and goes on
      // filling the same `out` in the next round, so the buffer must not be touched in between.
      std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
      if (fin != 0) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      const ngtcp2_ssize n = ngtcp2_conn_writev_stream(
          c->conn, &ps.path, &pi, out.data(), out.size(), &written_data, flags, stream_id,
          reinterpret_cast<const ngtcp2_vec*>(vec.data()), static_cast<std::size_t>(count), now_ns());
      if (n < 0) {
        // The stream has used up its flow-control credit. It has to be marked as blocked, or
        // nghttp3 could offer the same stream again in each round and others would not get their
        // turn.
        if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
          nghttp3_conn_block_stream(c->h3, stream_id);
          continue;
        }
        // The sending side of this stream is already shut, so nghttp3 is told to stop offering its
        // data; the other streams go on.
        if (n == NGTCP2_ERR_STREAM_SHUT_WR) {
          nghttp3_conn_shutdown_stream_write(c->h3, stream_id);
          continue;
        }
        if (n == NGTCP2_ERR_WRITE_MORE) {
          // The bytes are in the unfinished packet already. nghttp3 has to move its offset now, or
          // the next round would offer them a second time.
          if (nghttp3_conn_add_write_offset(c->h3, stream_id, static_cast<std::size_t>(written_data)) != 0)
            return drop(c);
          continue;
        }
        ngtcp2_connection_close_error_set_transport_error_liberr(&c->last_error, static_cast<int>(n), nullptr,
                                                                 0);
        return close(c);
      }
      // A finished packet may carry stream data too. written_data is -1 when it has none, while 0
      // still has to be reported because it can stand for a bare end of stream.
      if (written_data >= 0 && stream_id >= 0 &&
          nghttp3_conn_add_write_offset(c->h3, stream_id, static_cast<std::size_t>(written_data)) != 0)
        return drop(c);
      // Nothing more can go out now, either because nothing is waiting or because congestion
      // control holds it back.
      if (n == 0) break;
      send(*c->listener, c->remote, out.data(), static_cast<std::size_t>(n));
    }
    arm_timer(c);
  }

  void arm_timer(const std::shared_ptr<Connection>& c) {
    const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(c->conn);
    const ngtcp2_tstamp now = now_ns();
    // The comparison comes first because the timestamps are unsigned: an expiry of 500 at time 800
    // gives a wait of 0 instead of a huge number.
    const auto wait = std::chrono::nanoseconds(expiry > now ? expiry - now : 0);
    // Setting a new time cancels the wait still pending. Its handler gets an error code and
    // returns, so only the newest wait acts.
    c->timer->expires_after(wait);
    // The connection owns the timer, so a strong pointer in the handler would keep the connection
    // alive for as long as the wait is pending.
    std::weak_ptr<Connection> weak = c;
    c->timer->async_wait([this, weak](const boost::system::error_code& ec) {
      if (ec) return;
      auto held = weak.lock();
      if (!held || held->closed) return;
      const int rv = ngtcp2_conn_handle_expiry(held->conn, now_ns());
      if (rv != 0) return drop(held);  // idle time-out or handshake time-out: nothing more to say
      write_out(held);
    });
  }

  void close_with_app_error(const std::shared_ptr<Connection>& c, int liberr) {
    ngtcp2_connection_close_error_set_application_error(
        &c->last_error, nghttp3_err_infer_quic_app_error_code(liberr), nullptr, 0);
    close(c);
  }

  // Sends the connection's close and forgets it.
  void close(const std::shared_ptr<Connection>& c) {
    if (c->closed) return;
    // In either period a close has already been sent or received, so no second one is written and
    // the connection is only forgotten.
    if (!ngtcp2_conn_is_in_closing_period(c->conn) && !ngtcp2_conn_is_in_draining_period(c->conn)) {
      std::array<std::uint8_t, kMaxDatagram> out{};
      ngtcp2_path_storage ps;
      ngtcp2_path_storage_zero(&ps);
      ngtcp2_pkt_info pi{};
      const ngtcp2_ssize n = ngtcp2_conn_write_connection_close(c->conn, &ps.path, &pi, out.data(),
                                                                out.size(), &c->last_error, now_ns());
      if (n > 0) send(*c->listener, c->remote, out.data(), static_cast<std::size_t>(n));
    }
    drop(c);
  }

  // Forgets the connection without telling the peer. The caller needs a shared pointer of its own,
  // because erasing the ids can remove the last one held by the map.
  void drop(const std::shared_ptr<Connection>& c) {
    // The counters below may be taken down only once for a connection, however many paths lead
    // here.
    if (c->closed) return;
    c->closed = true;
    c->timer->cancel();
    for (const auto& id : c->cids) by_cid.erase(id);
    if (auto it = per_address.find(c->remote_ip); it != per_address.end() && --it->second == 0)
      per_address.erase(it);
    live.fetch_sub(1);
    // Requests still running are counted off here in one step. With `busy` at 0, finished()
    // returns early and cannot subtract them again.
    in_progress.fetch_sub(c->busy);
    c->busy = 0;
  }

  // A dispatched request's stream has closed: with nothing left in progress the keep-alive PINGs
  // stop, so the idle time-out can end a connection whose peer only answers them (a browser tab).
  void finished(Connection& c, Stream& s) {
    if (!s.dispatched || c.busy == 0) return;
    // Clearing the flag makes a stream count off once. With two requests running, the first to
    // close takes `busy` from 2 to 1 and the PINGs go on; the second takes it to 0 and they stop.
    s.dispatched = false;
    in_progress.fetch_sub(1);
    if (--c.busy == 0) ngtcp2_conn_set_keep_alive_timeout(c.conn, 0);
  }

  // ---- receiving -----------------------------------------------------------------------------

  void receive(Listener& l) {
    l.socket->async_receive_from(asio::buffer(l.buffer), l.from,
                                 [this, &l](const boost::system::error_code& ec, std::size_t n) {
                                   if (ec == asio::error::operation_aborted || !l.socket->is_open()) return;
                                   // An error on one receive skips that datagram and the socket
                                   // reads on. The buffer is handled completely before the next
                                   // receive is started, so on_datagram can work on it without a
                                   // copy.
                                   if (!ec) on_datagram(l, l.from, l.buffer.data(), n);
                                   receive(l);
                                 });
  }

  void on_datagram(Listener& l, const udp::endpoint& from, const std::uint8_t* data, std::size_t len) {
    ngtcp2_version_cid vc{};
    const int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, kCidLen);
    if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
      // Only answer a datagram as large as a real first packet, so the answer is never an amplifier.
      if (len >= NGTCP2_MAX_UDP_PAYLOAD_SIZE) send_version_negotiation(l, from, vc);
      return;
    }
    if (rv != 0) return;  // not QUIC
    if (auto it = by_cid.find(cid_key(vc.dcid, vc.dcidlen)); it != by_cid.end()) {
      // A copy of the pointer and not a reference into the map: reading the packet can drop the
      // connection, which erases the very entry `it` points at.
      auto c = it->second;
      return read_packet(c, data, len);
    }
    accept(l, from, data, len);
  }

  void send_version_negotiation(Listener& l, const udp::endpoint& to, const ngtcp2_version_cid& vc) {
    std::array<std::uint8_t, 256> out{};
    const std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
    std::uint8_t unused = 0;
    random_bytes(&unused, 1);
    // The two ids change places, because the answer goes to the client under the id it gave as its
    // own. The bits that have no meaning in the first byte are filled at random.
    const ngtcp2_ssize n = ngtcp2_pkt_write_version_negotiation(out.data(), out.size(), unused, vc.scid,
                                                                vc.scidlen, vc.dcid, vc.dcidlen, versions, 1);
    if (n > 0) send(l, to, out.data(), static_cast<std::size_t>(n));
  }

  // Asks the client to come back with a token, which shows that it receives packets at its
  // address. The token ties together the address, the version, the new id and the client's first
  // id under token_secret, so nothing has to be remembered about a client that does not return.
  void send_retry(Listener& l, const udp::endpoint& to, const ngtcp2_pkt_hd& hd) {
    ngtcp2_cid scid{};
    scid.datalen = kCidLen;
    random_bytes(scid.data, kCidLen);
    std::array<std::uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token{};
    const ngtcp2_ssize tokenlen =
        ngtcp2_crypto_generate_retry_token(token.data(), token_secret.data(), token_secret.size(), hd.version,
                                           reinterpret_cast<const ngtcp2_sockaddr*>(to.data()),
                                           static_cast<ngtcp2_socklen>(to.size()), &scid, &hd.dcid, now_ns());
    if (tokenlen < 0) return;
    std::array<std::uint8_t, kMaxDatagram> out{};
    const ngtcp2_ssize n =
        ngtcp2_crypto_write_retry(out.data(), out.size(), hd.version, &hd.scid, &scid, &hd.dcid, token.data(),
                                  static_cast<std::size_t>(tokenlen));
    if (n > 0) send(l, to, out.data(), static_cast<std::size_t>(n));
  }

  // Takes the first packet of an unknown connection. The version, both caps and, when asked for,
  // the token are looked at before any connection state is built, so a packet that fails one of
  // them costs little.
  void accept(Listener& l, const udp::endpoint& from, const std::uint8_t* data, std::size_t len) {
    ngtcp2_pkt_hd hd{};
    if (ngtcp2_accept(&hd, data, len) != 0) return;  // not a first packet: dropped
    if (hd.version != NGTCP2_PROTO_VER_V1) return;
    std::string ip = from.address().to_string();
    // A socket that serves IPv6 and IPv4 together shows IPv4 peers with this seven-character
    // prefix. Cutting it off counts a client under the same key whichever listener it came
    // through.
    if (ip.starts_with("::ffff:")) ip = ip.substr(7);
    if (live.load() >= options.max_connections) return;
    if (auto it = per_address.find(ip);
        it != per_address.end() && it->second >= options.connections_per_address)
      return;

    // Without a Retry this is the id the client chose first. After one, the packet carries the id
    // from the Retry instead, and the verification below writes the first id, recovered from the
    // token, into `original`.
    ngtcp2_cid original = hd.dcid;
    const ngtcp2_cid* retry_scid = nullptr;
    if (options.validate_addresses) {
      // Among the packets that can open a connection, the Initial is the type that carries a
      // token.
      if (hd.type != NGTCP2_PKT_INITIAL) return;
      if (hd.token.len == 0) return send_retry(l, from, hd);
      // A token of another kind is answered with a fresh Retry. A Retry token gets no second
      // chance: it must verify and be no older than ten seconds.
      if (hd.token.base[0] != NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) return send_retry(l, from, hd);
      if (ngtcp2_crypto_verify_retry_token(
              &original, hd.token.base, hd.token.len, token_secret.data(), token_secret.size(), hd.version,
              reinterpret_cast<const ngtcp2_sockaddr*>(from.data()), static_cast<ngtcp2_socklen>(from.size()),
              &hd.dcid, 10 * NGTCP2_SECONDS, now_ns()) != 0)
        return;  // a forged or stale token: no work for it
      retry_scid = &hd.dcid;
    }

    auto c = std::make_shared<Connection>();
    c->rep = this;
    c->listener = &l;
    c->remote = from;
    c->remote_ip = ip;
    c->timer = std::make_unique<asio::steady_timer>(io);
    // The TLS helpers are handed this reference and reach the QUIC connection through it. `conn`
    // is still null here, so the function reads it at the time of the call.
    c->ref.get_conn = [](ngtcp2_crypto_conn_ref* ref) {
      return static_cast<Connection*>(ref->user_data)->conn;
    };
    c->ref.user_data = c.get();
    ngtcp2_connection_close_error_default(&c->last_error);

    ngtcp2_cid scid{};
    scid.datalen = kCidLen;
    random_bytes(scid.data, kCidLen);

    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = now_ns();
    // Ceilings up to which ngtcp2 may raise the flow-control windows. They begin lower, at the
    // initial values below: 4 MiB for the connection and 1 MiB for a request stream.
    settings.max_window = 16u << 20;
    settings.max_stream_window = 8u << 20;
    settings.handshake_timeout =
        static_cast<ngtcp2_duration>(limits.tls_handshake_timeout.count()) * NGTCP2_SECONDS;
    settings.rand_ctx.native_handle = nullptr;

    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_stream_data_bidi_local = 256u << 10;
    params.initial_max_stream_data_bidi_remote = 1u << 20;
    params.initial_max_stream_data_uni = 256u << 10;
    params.initial_max_data = 4u << 20;
    params.initial_max_streams_bidi = options.max_streams;
    // Enough for the client's HTTP/3 control stream and its QPACK encoder and decoder streams.
    params.initial_max_streams_uni = 3;
    params.max_idle_timeout = static_cast<ngtcp2_duration>(limits.read_timeout.count()) * NGTCP2_SECONDS;
    params.active_connection_id_limit = 4;
    // The client compares this id, and the Retry id when there was one, with what it saw on the
    // wire and fails the handshake when they differ.
    params.original_dcid = original;
    if (retry_scid != nullptr) {
      params.retry_scid = *retry_scid;
      params.retry_scid_present = 1;
    }
    params.stateless_reset_token_present = 1;
    // Derived from the id and reset_secret, so the token for an id can be computed again and needs
    // no table.
    ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, reset_secret.data(),
                                                 reset_secret.size(), &scid);

    ngtcp2_path path;
    make_path(*c, path);
    // Up to the entries below the connection is in no map and no counter. When this call or
    // make_tls fails, returning destroys it and there is nothing else to undo.
    if (ngtcp2_conn_server_new(&c->conn, &hd.scid, &scid, &path, hd.version, &callbacks(), &settings, &params,
                               nullptr, c.get()) != 0)
      return;
    if (!make_tls(*c)) return;

    // The client goes on using the id from its first packet until it has learnt the server's, so
    // both must lead here. The entries and counts have to exist before read_packet, which may
    // already drop the connection and take them back.
    c->cids = {cid_key(scid), cid_key(hd.dcid)};
    for (const auto& id : c->cids) by_cid[id] = c;
    ++per_address[ip];
    live.fetch_add(1);
    read_packet(c, data, len);
  }

  bool make_tls(Connection& c) {
    // No early data: a request always waits for the full handshake, so a replayed first flight can
    // never repeat a request.
    if (gnutls_init(&c.tls, GNUTLS_SERVER) != 0) return false;
    if (ngtcp2_crypto_gnutls_configure_server_session(c.tls) != 0) return false;
    // Leaves TLS 1.3 as the one version on offer, which is what QUIC requires.
    if (gnutls_priority_set_direct(c.tls, "NORMAL:-VERS-ALL:+VERS-TLS1.3", nullptr) != 0) return false;
    if (gnutls_credentials_set(c.tls, GNUTLS_CRD_CERTIFICATE, credentials->cred) != 0) return false;
    static const char kH3[] = "h3";
    // The length 2 leaves out the terminating zero, which is not part of the protocol name.
    gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(kH3)), 2};
    // A client that offers no "h3" fails the handshake.
    if (gnutls_alpn_set_protocols(c.tls, &alpn, 1, GNUTLS_ALPN_MANDATORY) != 0) return false;
    // The TLS session and the QUIC connection are tied to each other here: the session finds the
    // connection through `ref`, and the connection gets the session's handle. The handshake needs
    // both directions.
    gnutls_session_set_ptr(c.tls, &c.ref);
    ngtcp2_conn_set_tls_native_handle(c.conn, c.tls);
    return true;
  }

  void read_packet(const std::shared_ptr<Connection>& c, const std::uint8_t* data, std::size_t len) {
    if (c->closed) return;
    ngtcp2_path path;
    make_path(*c, path);
    ngtcp2_pkt_info pi{};
    const int rv = ngtcp2_conn_read_pkt(c->conn, &path, &pi, data, len, now_ns());
    if (rv != 0) {
      // The peer has closed, or ngtcp2 asks for the connection to go without a word, so no close
      // is sent.
      if (rv == NGTCP2_ERR_DRAINING || rv == NGTCP2_ERR_DROP_CONN) return drop(c);
      if (rv == NGTCP2_ERR_CRYPTO) {
        ngtcp2_connection_close_error_set_transport_error_tls_alert(
            &c->last_error, ngtcp2_conn_get_tls_alert(c->conn), nullptr, 0);
      } else if (c->last_error.error_code == 0) {
        // Fills in the reason only when none is recorded yet, so a more exact one set earlier is
        // what the peer gets.
        ngtcp2_connection_close_error_set_transport_error_liberr(&c->last_error, rv, nullptr, 0);
      }
      return close(c);
    }
    // Reading can make acknowledgements, replies and new credit due, so a write follows each
    // packet that was read without error.
    write_out(c);
  }

  // ---- QUIC callbacks -------------------------------------------------------------------------

  static Connection& of(void* user_data) { return *static_cast<Connection*>(user_data); }

  static const ngtcp2_callbacks& callbacks() {
    // Built on first use and then shared by the connections. The callbacks capture nothing and
    // find their Connection through the user data pointer given to ngtcp2.
    static const ngtcp2_callbacks cb = [] {
      ngtcp2_callbacks c{};
      c.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
      set_shared_crypto_callbacks(c);
      set_h3_stream_callbacks<Connection>(c);
      c.rand = [](std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { random_bytes(dest, len); };
      c.handshake_completed = [](ngtcp2_conn*, void* ud) -> int {
        Connection& conn = of(ud);
        gnutls_datum_t proto{};
        // HTTP/3 is set up only after this look at the agreed protocol. The setup opens streams,
        // which needs the stream credit that the client announces during the handshake.
        if (gnutls_alpn_get_selected_protocol(conn.tls, &proto) != 0 || proto.size != 2 ||
            std::memcmp(proto.data, "h3", 2) != 0)
          return NGTCP2_ERR_CALLBACK_FAILURE;
        return conn.rep->setup_h3(conn) ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
      };
      // Supplies a further id that the client may switch to. It goes into by_cid so that packets
      // find the connection, and into `cids` so that drop() can take it out again.
      c.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen,
                                   void* ud) -> int {
        Connection& conn = of(ud);
        cid->datalen = cidlen;
        random_bytes(cid->data, cidlen);
        ngtcp2_crypto_generate_stateless_reset_token(token, conn.rep->reset_secret.data(),
                                                     conn.rep->reset_secret.size(), cid);
        const std::string key = cid_key(*cid);
        conn.cids.push_back(key);
        conn.rep->by_cid[key] = conn.shared_from_this();
        return 0;
      };
      // A retired id stops leading here, and the connection stays reachable under the others. Both
      // records are changed together so that `cids` keeps matching the map.
      c.remove_connection_id = [](ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) -> int {
        Connection& conn = of(ud);
        const std::string key = cid_key(*cid);
        conn.rep->by_cid.erase(key);
        std::erase(conn.cids, key);
        return 0;
      };
      c.stream_close = [](ngtcp2_conn* qc, std::uint32_t flags, std::int64_t id, std::uint64_t code, void* ud,
                          void*) -> int {
        Connection& conn = of(ud);
        // When no application code came with the close, HTTP/3 is told of a normal end.
        if ((flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) == 0) code = NGHTTP3_H3_NO_ERROR;
        if (conn.h3 != nullptr) {
          const int rv = nghttp3_conn_close_stream(conn.h3, id, code);
          // nghttp3 may not know the stream, and that alone is no reason to fail the connection.
          if (rv != 0 && rv != NGHTTP3_ERR_STREAM_NOT_FOUND) return NGTCP2_ERR_CALLBACK_FAILURE;
        }
        // The two low bits tell who opened a stream and in which directions it runs; 0 marks the
        // requests, with ids 0, 4, 8 and so on. One closed request allows one more, so max_streams
        // bounds the open requests and not their total.
        if ((id & 0x3) == 0) ngtcp2_conn_extend_max_streams_bidi(qc, 1);
        return 0;
      };
      c.stream_stop_sending = [](ngtcp2_conn*, std::int64_t id, std::uint64_t, void* ud, void*) -> int {
        Connection& conn = of(ud);
        if (conn.h3 != nullptr && nghttp3_conn_shutdown_stream_read(conn.h3, id) != 0)
          return NGTCP2_ERR_CALLBACK_FAILURE;
        return 0;
      };
      c.extend_max_remote_streams_bidi = [](ngtcp2_conn*, std::uint64_t max, void* ud) -> int {
        Connection& conn = of(ud);
        if (conn.h3 != nullptr) nghttp3_conn_set_max_client_streams_bidi(conn.h3, max);
        return 0;
      };
      return c;
    }();
    return cb;
  }

  // ---- HTTP/3 ---------------------------------------------------------------------------------

  static Stream* stream_of(Connection& c, std::int64_t id) {
    const auto it = c.streams.find(id);
    return it == c.streams.end() ? nullptr : it->second.get();
  }

  // Gives flow-control credit back to the client. The stream and the connection have separate
  // windows and both must be raised, or the connection's would run out while its streams still had
  // room. The new limits travel with the next write_out().
  static void consume(Connection& c, std::int64_t id, std::size_t n) {
    ngtcp2_conn_extend_max_stream_offset(c.conn, id, n);
    ngtcp2_conn_extend_max_offset(c.conn, n);
  }

  static const nghttp3_callbacks& h3_callbacks() {
    static const nghttp3_callbacks cb = [] {
      nghttp3_callbacks h{};
      h.acked_stream_data = [](nghttp3_conn*, std::int64_t id, std::uint64_t len, void* ud, void*) -> int {
        Connection& c = of(ud);
        if (Stream* s = stream_of(c, id)) c.rep->acked(c, *s, static_cast<std::size_t>(len));
        return 0;
      };
      h.stream_close = [](nghttp3_conn*, std::int64_t id, std::uint64_t, void* ud, void*) -> int {
        Connection& c = of(ud);
        if (Stream* s = stream_of(c, id); s != nullptr) {
          // A handler waiting for more of the body wakes up with this error. It holds the pipe
          // through its own shared pointer, so the Stream can be destroyed below while the handler
          // still runs.
          if (s->pipe) break_pipe(*s->pipe, {http::BodyError::Kind::stopped, "the stream was closed"});
          c.rep->finished(c, *s);
        }
        c.streams.erase(id);
        return 0;
      };
      // nghttp3 reports bytes it had held back, for instance while a header waited for QPACK
      // entries; their credit is due now.
      h.deferred_consume = [](nghttp3_conn*, std::int64_t id, std::size_t n, void* ud, void*) -> int {
        consume(of(ud), id, n);
        return 0;
      };
      h.begin_headers = [](nghttp3_conn* h3, std::int64_t id, void* ud, void*) -> int {
        Connection& c = of(ud);
        auto s = std::make_unique<Stream>();
        s->id = id;
        s->request.remote_address = c.remote_ip;
        s->body_limit = c.rep->limits.body_limit_bytes;
        nghttp3_conn_set_stream_user_data(h3, id, s.get());
        c.streams[id] = std::move(s);
        return 0;
      };
      h.recv_header = [](nghttp3_conn*, std::int64_t id, std::int32_t, nghttp3_rcbuf* name,
                         nghttp3_rcbuf* value, std::uint8_t, void* ud, void*) -> int {
        Connection& c = of(ud);
        Stream* s = stream_of(c, id);
        // After a refusal the remaining fields are skipped, so an oversized header takes up no
        // further memory.
        if (s == nullptr || s->refuse != 0) return 0;
        const std::string_view n = rc_text(name);
        const std::string_view v = rc_text(value);
        // A running total in which a field counts four bytes more than its text: a name of 6 and a
        // value of 10 add 20.
        s->header_bytes += n.size() + v.size() + 4;
        if (s->header_bytes > c.rep->limits.header_limit_bytes) {
          s->refuse = 431;
          return 0;
        }
        // The pseudo-headers fill the request's own members, and the authority becomes a host
        // field as in HTTP/1.1. Others that start with a colon, such as the scheme, match no
        // branch and are dropped.
        if (n == ":method") {
          s->request.method_text = std::string(v);
          s->request.method = http::parse_method(v);
        } else if (n == ":path") {
          s->request.target = std::string(v);
        } else if (n == ":authority") {
          s->request.headers.add("host", std::string(v));
        } else if (!n.starts_with(':')) {
          s->request.headers.add(std::string(n), std::string(v));
        }
        return 0;
      };
      h.end_headers = [](nghttp3_conn*, std::int64_t id, int fin, void* ud, void*) -> int {
        Connection& c = of(ud);
        Stream* s = stream_of(c, id);
        if (s == nullptr) return 0;
        const std::string_view target = s->request.target;
        const bool streams = c.rep->streamed.takes &&
                             c.rep->streamed.takes(http::routed_path(target.substr(0, target.find('?'))));
        s->body_limit = streams ? c.rep->streamed.limit_bytes : body_limit_for(c.rep->limits, target);
        if (s->refuse == 0) {
          if (auto declared = s->request.headers.get("content-length")) {
            std::uint64_t length = 0;
            const auto* end = declared->data() + declared->size();
            // An early refusal that needs a value consisting of digits to its end. The declared
            // length is not relied on: the bytes that arrive are counted again, in recv_data or by
            // the body source.
            if (std::from_chars(declared->data(), end, length).ptr == end && length > s->body_limit)
              s->refuse = 413;
          }
        }
        // The pipe must exist before dispatch(), which moves the request and its body source over
        // to the worker.
        if (s->refuse == 0 && fin == 0 && streams) c.rep->open_pipe(c, *s);
        // A streamed route without a body gets a source that reports the end at once, so its
        // handler can read as usual.
        if (streams && fin != 0)
          s->request.body_source = [](char*, std::size_t) -> std::expected<std::size_t, http::BodyError> {
            return 0;
          };
        // Refusals answer at once: the client need not send a body that will be thrown away. A
        // streamed route runs as soon as its header is here.
        if (s->refuse != 0 || fin != 0 || s->pipe) c.rep->dispatch(c, *s);
        return 0;
      };
      h.recv_data = [](nghttp3_conn*, std::int64_t id, const std::uint8_t* data, std::size_t len, void* ud,
                       void*) -> int {
        Connection& c = of(ud);
        Stream* s = stream_of(c, id);
        if (s != nullptr && s->pipe) {
          // No credit is given for bytes that enter the pipe; that waits until the handler takes
          // them, which slows the client to the handler's pace. Once the pipe is abandoned the
          // code falls through and gives credit at once.
          std::lock_guard lock(s->pipe->mu);
          if (!s->pipe->abandoned) {
            s->pipe->received += len;
            s->pipe->pieces.emplace_back(reinterpret_cast<const char*>(data), len);
            s->pipe->cv.notify_all();
            return 0;
          }
        }
        // Credit is given even for bytes that are then ignored, since a refused stream must not
        // use up the window it shares with the others.
        consume(c, id, len);
        if (s == nullptr || s->refuse != 0 || s->dispatched) return 0;
        // Looked at before the bytes are added, so the stored body stays within the limit: with a
        // limit of 100 and 90 held, 20 more make 110 and the answer is 413.
        if (s->request.body.size() + len > s->body_limit) {
          s->refuse = 413;
          s->request.body.clear();
          c.rep->dispatch(c, *s);
          return 0;
        }
        s->request.body.append(reinterpret_cast<const char*>(data), len);
        return 0;
      };
      h.end_stream = [](nghttp3_conn*, std::int64_t id, void* ud, void*) -> int {
        Connection& c = of(ud);
        Stream* s = stream_of(c, id);
        if (s != nullptr && s->pipe) {
          std::lock_guard lock(s->pipe->mu);
          s->pipe->ended = true;
          s->pipe->cv.notify_all();
        }
        // A request whose body is collected in memory starts here, with all of it present. One
        // that was refused or is streamed has been dispatched already.
        if (s != nullptr && !s->dispatched) c.rep->dispatch(c, *s);
        return 0;
      };
      h.stop_sending = [](nghttp3_conn*, std::int64_t id, std::uint64_t code, void* ud, void*) -> int {
        ngtcp2_conn_shutdown_stream_write(of(ud).conn, id, code);
        return 0;
      };
      h.reset_stream = [](nghttp3_conn*, std::int64_t id, std::uint64_t code, void* ud, void*) -> int {
        ngtcp2_conn_shutdown_stream_write(of(ud).conn, id, code);
        return 0;
      };
      return h;
    }();
    return cb;
  }

  // The first reason stands, and a body that has already ended is not broken, so its handler can
  // still read the rest. Waiting readers are woken in either case.
  static void break_pipe(BodyPipe& pipe, http::BodyError why) {
    std::lock_guard lock(pipe.mu);
    if (!pipe.ended && !pipe.broken) pipe.broken = std::move(why);
    pipe.cv.notify_all();
  }

  void open_pipe(Connection& c, Stream& s) {
    auto pipe = std::make_shared<BodyPipe>();
    pipe->limit = streamed.limit_bytes;
    // The connection owns the stream and the stream owns the pipe, so a strong pointer inside the
    // pipe would close a circle and none of them would be freed.
    std::weak_ptr<Connection> weak = c.shared_from_this();
    const std::int64_t id = s.id;
    // Called on the worker, but credit belongs to ngtcp2's state, so the work is posted to the
    // network thread. The write at the end matters: a client out of credit sends nothing that
    // would set off another.
    pipe->taken = [this, weak, id](std::size_t n) {
      asio::post(io, [this, weak, id, n] {
        auto conn = weak.lock();
        if (!conn || conn->closed) return;
        consume(*conn, id, n);
        write_out(conn);
      });
    };
    s.pipe = pipe;
    const auto wait = limits.read_timeout;
    s.request.body_source = [pipe, wait](char* data,
                                         std::size_t size) -> std::expected<std::size_t, http::BodyError> {
      std::unique_lock lock(pipe->mu);
      // Each read waits at most one read time-out for something new, so a slow body may take
      // longer than that in total as long as it keeps moving.
      if (!pipe->cv.wait_for(lock, wait,
                             [&] { return !pipe->pieces.empty() || pipe->ended || pipe->broken; }))
        return http::body_failure(http::BodyError::Kind::stopped, "the request body stalled");
      // A limit of 0 means none. The total decides, so the handler learns of an oversized body at
      // its next read even when earlier pieces are still waiting.
      if (pipe->received > pipe->limit && pipe->limit > 0)
        return http::body_failure(http::BodyError::Kind::too_large, "the request body is over the limit");
      if (pipe->pieces.empty()) {
        // Reported only once the pipe is empty, so bytes that arrived before the break are handed
        // out first. An empty pipe that is not broken has ended, and 0 says so.
        if (pipe->broken) return std::unexpected(*pipe->broken);
        return std::size_t{0};
      }
      std::string& front = pipe->pieces.front();
      // At most one piece per call. With room for 10 a piece of 4 returns 4; a piece of 30 returns
      // 10 and keeps 20 at the front.
      const std::size_t n = std::min(size, front.size());
      std::memcpy(data, front.data(), n);
      front.erase(0, n);
      if (front.empty()) pipe->pieces.pop_front();
      // Posting needs nothing that the lock guards, so it is released first and the network thread
      // can go on adding pieces.
      lock.unlock();
      pipe->taken(n);
      return n;
    };
  }

  bool setup_h3(Connection& c) {
    if (c.h3 != nullptr) return true;
    nghttp3_settings settings;
    nghttp3_settings_default(&settings);
    // Allows a QPACK dynamic table of 4096 bytes and up to 100 streams that wait for its entries.
    settings.qpack_max_dtable_capacity = 4096;
    settings.qpack_blocked_streams = 100;
    if (nghttp3_conn_server_new(&c.h3, &h3_callbacks(), &settings, nullptr, &c) != 0) return false;
    nghttp3_conn_set_max_client_streams_bidi(c.h3, options.max_streams);
    // The server's own control stream and its two QPACK streams. When one cannot be opened or
    // bound the handshake callback fails, and the connection is closed.
    std::int64_t control = 0, enc = 0, dec = 0;
    if (ngtcp2_conn_open_uni_stream(c.conn, &control, nullptr) != 0) return false;
    if (nghttp3_conn_bind_control_stream(c.h3, control) != 0) return false;
    if (ngtcp2_conn_open_uni_stream(c.conn, &enc, nullptr) != 0) return false;
    if (ngtcp2_conn_open_uni_stream(c.conn, &dec, nullptr) != 0) return false;
    return nghttp3_conn_bind_qpack_streams(c.h3, enc, dec) == 0;
  }

  // Runs the route chain on a worker; the reply comes back to the network thread.
  void dispatch(Connection& c, Stream& s) {
    // More than one callback can lead here for the same stream; the first one counts.
    if (s.dispatched) return;
    s.dispatched = true;
    // This counts over the whole server and `busy` over one connection. They rise together here
    // and fall together in finished() or drop().
    in_progress.fetch_add(1);
    // While a request runs, however long its handler takes, the connection is kept alive with
    // PINGs; the idle time-out only ends connections that have nothing in progress.
    if (c.busy++ == 0)
      ngtcp2_conn_set_keep_alive_timeout(
          c.conn, std::max<ngtcp2_duration>(
                      100 * NGTCP2_MILLISECONDS,
                      static_cast<ngtcp2_duration>(limits.read_timeout.count()) * NGTCP2_SECONDS / 3));
    // The pointer keeps the connection alive until the reply is back. The stream is remembered by
    // id only, since it may close in the meantime and its Stream be destroyed.
    auto conn = c.shared_from_this();
    const std::int64_t id = s.id;
    if (s.refuse != 0) {
      auto reply = std::make_shared<http::HttpReply>();
      reply->status = s.refuse;
      http::write_default_error_body(s.request, *reply);
      // Posted, not answered here: this runs inside a callback of the HTTP/3 state.
      asio::post(io, [this, conn, id, reply] { respond(conn, id, std::move(*reply)); });
      return;
    }
    s.request.received = std::chrono::steady_clock::now();
    // The request leaves the Stream here, so the code below reads it through the new pointer.
    auto request = std::make_shared<http::HttpRequest>(std::move(s.request));
    GrowingPool* pool = workers.get();
    const std::string path = http::routed_path(request->target);
    for (auto& [takes, separate] : apart) {
      if (separate_pool_takes(takes, path, *request)) {
        pool = separate.get();
        break;
      }
    }
    // The claim is made while the function object is built, so a thread can already be started
    // when the work arrives. It ends when the object is destroyed after the run.
    asio::post(pool->context(), [this, conn, id, request, job = pool->begin_job()] {
      auto reply = std::make_shared<http::HttpReply>();
      http::serve_request(*routes, *request, *reply);
      // A pulled body is produced here, on the worker, where its producer may block.
      if (auto source = reply->take_stream_body()) {
        std::string all;
        while (auto piece = source->next()) all += *piece;
        reply->write(all);
      }
      const bool head = request->method == http::Method::head;
      asio::post(io, [this, conn, id, reply, head] { respond(conn, id, std::move(*reply), head); });
    });
  }

  // `head`: the reply to a HEAD request: the length of the body it would have, and no body.
  void respond(const std::shared_ptr<Connection>& c, std::int64_t id, http::HttpReply reply,
               bool head = false) {
    if (c->closed) return;
    Stream* s = stream_of(*c, id);
    if (s == nullptr || s->replied) return;  // the client gave up on the stream
    s->replied = true;
    if (s->pipe) {
      // Whatever of the body the handler left unread is not wanted: the client is asked to stop.
      std::size_t dropped = 0;
      bool ended = false;
      {
        std::lock_guard lock(s->pipe->mu);
        s->pipe->abandoned = true;
        // These bytes will never reach taken(), so their credit is given back below in one sum.
        // Pieces that arrive after this are credited in recv_data, because the pipe is marked as
        // abandoned.
        for (const auto& piece : s->pipe->pieces) dropped += piece.size();
        s->pipe->pieces.clear();
        ended = s->pipe->ended;
      }
      consume(*c, id, dropped);
      // This code tells the client that nothing went wrong and that the rest of the body is simply
      // not needed.
      if (!ended) ngtcp2_conn_shutdown_stream_read(c->conn, id, NGHTTP3_H3_NO_ERROR);
    }
    std::vector<std::pair<std::string, std::string>> fields;
    fields.emplace_back(":status", std::to_string(reply.status == 0 ? 200 : reply.status));
    std::optional<std::string> declared_length;  // a HEAD handler may tell the length itself
    for (const auto& [name, value] : reply.headers.fields()) {
      // HTTP/3 allows only lower-case field names, and the comparisons below depend on it too.
      std::string n = base::ascii_lower(name);
      if (n == "content-length") declared_length = value;
      if (connection_field(n)) continue;
      fields.emplace_back(std::move(n), value);
    }
    std::uint64_t length = 0;
    // Only takes over the descriptor and the size. read_body fetches the content as the stream can
    // take it, and body_done stays false until the last piece has been read.
    if (auto file = reply.take_file_body()) {
      s->fd = std::move(file->fd);
      s->file_left = file->size_bytes;
      length = file->size_bytes;
      s->body_done = false;
    } else if (!reply.body().empty()) {
      s->pieces.push_back(reply.body());
      length = reply.body().size();
    }
    const bool body = !head && !status_has_no_body(reply.status) && length > 0;
    if (head) {
      s->pieces.clear();
      s->fd.reset();
      s->body_done = true;
      // The size of a real body comes first. The handler's own figure is used when it gave none: a
      // body of 0 bytes with a declared length of 500 is announced as 500.
      if (length == 0 && declared_length) {
        fields.emplace_back("content-length", *declared_length);
      } else {
        fields.emplace_back("content-length", std::to_string(length));
      }
    } else if (!status_has_no_body(reply.status)) {
      fields.emplace_back("content-length", std::to_string(length));
    }
    // The entries point into `fields`, which must not change until the response is submitted. With
    // no flags set nghttp3 copies names and values during that call, so both may go when this
    // function returns.
    std::vector<nghttp3_nv> nva;
    nva.reserve(fields.size());
    for (auto& [n, v] : fields) {
      nva.push_back({reinterpret_cast<std::uint8_t*>(n.data()), reinterpret_cast<std::uint8_t*>(v.data()),
                     n.size(), v.size(), NGHTTP3_NV_FLAG_NONE});
    }
    nghttp3_data_reader reader{};
    reader.read_data = [](nghttp3_conn*, std::int64_t sid, nghttp3_vec* vec, std::size_t veccnt,
                          std::uint32_t* pflags, void* ud, void*) -> nghttp3_ssize {
      Connection& conn = of(ud);
      Stream* st = stream_of(conn, sid);
      if (st == nullptr) return NGHTTP3_ERR_CALLBACK_FAILURE;
      return conn.rep->read_body(*st, vec, veccnt, pflags);
    };
    if (nghttp3_conn_submit_response(c->h3, id, nva.data(), nva.size(), body ? &reader : nullptr) != 0)
      return close_with_app_error(c, NGHTTP3_ERR_CALLBACK_FAILURE);
    // Submitting only queues the reply. Without this write it would wait for the next packet or
    // timer.
    write_out(c);
  }

  // Called by nghttp3 when it can take more of a body. It answers with pointers into `pieces`, so
  // the bytes are not copied but must stay until acked() releases them.
  nghttp3_ssize read_body(Stream& s, nghttp3_vec* vec, std::size_t veccnt, std::uint32_t* pflags) {
    // A file body is read a piece at a time, and only while little is in flight.
    while (s.fd.valid() && s.file_left > 0 &&
           s.unacked + (s.pieces.size() - s.handed) * kFileChunk < kUnackedLimit &&
           s.handed == s.pieces.size()) {
      // A file of 70000 bytes gives pieces of 65536 and 4464. The loop adds one piece per call,
      // since a piece that is not yet handed over ends it.
      std::string piece(static_cast<std::size_t>(std::min<std::uint64_t>(kFileChunk, s.file_left)), '\0');
      const ssize_t got = ::read(s.fd.get(), piece.data(), piece.size());
      if (got <= 0) return NGHTTP3_ERR_CALLBACK_FAILURE;  // the file shrank: the stream is reset
      piece.resize(static_cast<std::size_t>(got));
      s.file_left -= static_cast<std::uint64_t>(got);
      s.pieces.push_back(std::move(piece));
    }
    if (s.fd.valid() && s.file_left == 0) {
      // The file can be closed once its last byte is read; what is still unacknowledged lives in
      // the pieces.
      s.fd.reset();
      s.body_done = true;
    }
    std::size_t n = 0;
    while (n < veccnt && s.handed < s.pieces.size()) {
      std::string& piece = s.pieces[s.handed];
      vec[n].base = reinterpret_cast<std::uint8_t*>(piece.data());
      vec[n].len = piece.size();
      s.unacked += piece.size();
      ++s.handed;
      ++n;
    }
    // The end can go along with the last data or come alone with n at 0.
    if (s.handed == s.pieces.size() && s.body_done) {
      *pflags |= NGHTTP3_DATA_FLAG_EOF;
      return static_cast<nghttp3_ssize>(n);
    }
    // Parks the stream, which nghttp3 will not ask about again until acked() resumes it.
    if (n == 0) return NGHTTP3_ERR_WOULDBLOCK;
    return static_cast<nghttp3_ssize>(n);
  }

  void acked(Connection& c, Stream& s, std::size_t len) {
    // The smaller of the two is taken off so that the unsigned count cannot wrap below zero.
    s.unacked -= std::min(s.unacked, len);
    while (len > 0 && !s.pieces.empty() && s.handed > 0) {
      // Take pieces of 100 and 50 with 30 of the first acknowledged. An acknowledgement of 90
      // covers the 70 left, which frees the first piece, and the other 20 become front_acked of
      // the second.
      const std::size_t left = s.pieces.front().size() - s.front_acked;
      if (len < left) {
        s.front_acked += len;
        break;
      }
      len -= left;
      s.pieces.pop_front();
      s.front_acked = 0;
      // The remaining pieces have moved down by one index, so the count of handed ones must
      // follow.
      --s.handed;
    }
    // A file stream may be parked because too much was in flight. There is room again, and the
    // next write_out() asks it for more.
    if (!s.body_done) nghttp3_conn_resume_stream(c.h3, s.id);
  }

  // ---- lifecycle ------------------------------------------------------------------------------

  void join() {
    // The network thread ends first, so no new request is dispatched while the pools finish what
    // they have queued. Replies they post after that are not run, because the io_context has
    // stopped.
    work.reset();
    io.stop();
    if (network.joinable()) network.join();
    if (workers) workers->join();
    for (auto& [takes, pool] : apart) pool->join();
  }
};

Http3Server::Http3Server(std::shared_ptr<const http::Route> routes, ServerLimits limits, Http3Options options,
                         StreamedBodies streamed)
    : rep_(std::make_unique<Rep>()) {
  rep_->streamed = std::move(streamed);
  rep_->routes = std::move(routes);
  rep_->limits = std::move(limits);
  rep_->options = std::move(options);
  // Fresh secrets for each server object, so Retry tokens and reset tokens made by another one do
  // not match here.
  random_bytes(rep_->token_secret.data(), rep_->token_secret.size());
  random_bytes(rep_->reset_secret.data(), rep_->reset_secret.size());
}

Http3Server::~Http3Server() { stop(); }

std::expected<std::uint16_t, ServerError> Http3Server::listen(const std::string& address, std::uint16_t port,
                                                              const TlsFiles& tls, bool ipv6_only) {
  std::lock_guard lock(rep_->lifecycle);
  // The first call loads the certificate and later ones use it again without looking at their own
  // `tls`. It is stored only after both steps succeed, so a failed call can be repeated.
  if (!rep_->credentials) {
    auto creds = std::make_shared<Credentials>();
    if (gnutls_certificate_allocate_credentials(&creds->cred) != 0)
      return std::unexpected(ServerError{std::string(kQuicTlsConfigError)});
    if (gnutls_certificate_set_x509_key_file(creds->cred, tls.certificate_chain.c_str(),
                                             tls.private_key.c_str(), GNUTLS_X509_FMT_PEM) != 0)
      return std::unexpected(ServerError{std::string(kQuicTlsConfigError)});
    rep_->credentials = std::move(creds);
  }
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(address, ec);
  if (ec) return std::unexpected(ServerError{"bad listen address " + address});
  auto l = std::make_unique<Rep::Listener>();
  l->socket = std::make_unique<udp::socket>(rep_->io);
  const udp::endpoint endpoint(ip, port);
  l->socket->open(endpoint.protocol(), ec);
  // Each step runs only while no error is set, so the single test below reports the first failure.
  // The IPv6 option has to come before the bind.
  if (!ec && ip.is_v6()) l->socket->set_option(asio::ip::v6_only(ipv6_only), ec);
  if (!ec) l->socket->bind(endpoint, ec);
  if (ec)
    return std::unexpected(
        ServerError{"UDP bind on " + address + ":" + std::to_string(port) + ": " + ec.message()});
  // Keeps send_to() from holding up the network thread when the socket's buffer is full.
  l->socket->non_blocking(true, ec);
  // Asks the socket for its address, since with port 0 the system picks one and the caller needs
  // the real number.
  l->local = l->socket->local_endpoint(ec);
  const std::uint16_t bound = l->local.port();
  Rep::Listener& ref = *l;
  rep_->listeners.push_back(std::move(l));
  // Once the network thread runs, the first receive is posted to it; before that, start() begins
  // it. The reference stays good because the list holds listeners by pointer and can grow without
  // moving them.
  if (rep_->started) asio::post(rep_->io, [rep = rep_.get(), &ref] { rep->receive(ref); });
  return bound;
}

void Http3Server::start() {
  std::lock_guard lock(rep_->lifecycle);
  if (rep_->started || rep_->stopped) return;
  rep_->started = true;
  // Keeps run() from returning when nothing is pending, for example when start() is called before
  // the first listen().
  rep_->work =
      std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(rep_->io.get_executor());
  rep_->workers = std::make_unique<GrowingPool>(std::max(1u, rep_->limits.blocking_threads));
  for (const SeparatePool& pool : rep_->options.separate) {
    // A pool without a predicate could never be chosen, so none is created for it.
    if (pool.takes) rep_->apart.emplace_back(pool, std::make_unique<GrowingPool>(std::max(1u, pool.threads)));
  }
  // The network thread does not exist yet, so these receives can be started directly instead of
  // being posted.
  for (auto& l : rep_->listeners) rep_->receive(*l);
  rep_->network = std::thread([rep = rep_.get()] { rep->io.run(); });
}

void Http3Server::stop() {
  {
    std::lock_guard lock(rep_->lifecycle);
    if (rep_->stopped) return;
    rep_->stopped = true;
  }
  if (rep_->started) {
    asio::post(rep_->io, [rep = rep_.get()] {
      for (auto& l : rep->listeners) {
        boost::system::error_code ec;
        l->socket->close(ec);
      }
      // A copy, because drop() erases from the map during the walk. A connection listed under
      // several ids comes up several times, and drop() ignores the repeats.
      auto all = rep->by_cid;
      for (auto& [id, c] : all) rep->drop(c);
    });
  }
  rep_->join();
  // The threads have been joined by now, so the map can be emptied here without going through the
  // network thread.
  rep_->by_cid.clear();
}

std::size_t Http3Server::connection_count() const { return rep_->live.load(); }

std::size_t Http3Server::requests_in_progress() const { return rep_->in_progress.load(); }

}  // namespace vandrelle::server
