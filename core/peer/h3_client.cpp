#include "core/peer/h3_client.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <netdb.h>
#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/text_case.hpp"
#include "base/unique_fd.hpp"
#include "core/peer/messages.hpp"
#include "core/server/quic_stream_callbacks.hpp"

namespace vandrelle::peer {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kMaxDatagram = 1452;
constexpr std::size_t kBodyPiece = 64u << 10;

ngtcp2_tstamp now_ns() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

void random_bytes(std::uint8_t* out, std::size_t n) { gnutls_rnd(GNUTLS_RND_RANDOM, out, n); }

struct Target {
  std::string host;       // without brackets
  std::string authority;  // as written in the URL
  std::string port = "443";
  std::string path = "/";
};

std::optional<Target> parse_https_url(std::string_view url) {
  if (base::ascii_lower(url.substr(0, 8)) != "https://") return std::nullopt;
  std::string_view rest = url.substr(8);
  const std::size_t slash = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, slash);
  Target t;
  if (slash != std::string_view::npos) {
    std::string_view path = rest.substr(slash);
    path = path.substr(0, path.find('#'));
    t.path = path.starts_with('?') ? "/" + std::string(path) : std::string(path);
  }
  if (authority.find('@') != std::string_view::npos || authority.empty()) return std::nullopt;
  t.authority = std::string(authority);
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    t.host = std::string(authority.substr(1, close - 1));
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return std::nullopt;
      t.port = std::string(authority.substr(close + 2));
    }
  } else {
    const std::size_t colon = authority.find(':');
    t.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) t.port = std::string(authority.substr(colon + 1));
  }
  if (t.host.empty() || t.port.empty()) return std::nullopt;
  return t;
}

bool connection_field(std::string_view name) {
  return name == "connection" || name == "keep-alive" || name == "transfer-encoding" || name == "upgrade" ||
         name == "proxy-connection" || name == "host" || name == "expect";
}

std::string hex(const unsigned char* data, std::size_t len) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (std::size_t i = 0; i < len; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 15]);
  }
  return out;
}

struct Exchange {
  PeerRequest request;
  Target target;
  base::UniqueFd fd;
  sockaddr_storage local{};
  socklen_t local_len = sizeof(local);
  sockaddr_storage remote{};
  socklen_t remote_len = 0;
  gnutls_certificate_credentials_t cred = nullptr;
  gnutls_session_t tls = nullptr;
  ngtcp2_conn* conn = nullptr;
  nghttp3_conn* h3 = nullptr;
  ngtcp2_crypto_conn_ref ref{};
  ngtcp2_connection_close_error last_error{};

  std::int64_t stream_id = -1;
  // Request body pieces stay alive until acknowledged.
  std::deque<std::string> pieces;
  // Pieces of earlier requests on this connection (a session) that the peer may not have acknowledged
  // yet: the QUIC layer may still send them again, so they live until their stream closes.
  std::map<std::int64_t, std::deque<std::string>> retired;
  std::size_t handed = 0;
  std::size_t front_acked = 0;
  bool body_end = false;
  std::optional<http::BodyError> body_error;

  PeerReply reply;   // status, header fields and digest; the body goes through `held`
  std::string held;  // body bytes received and not yet taken; bounded by the stream window
  bool head_done = false;
  bool handshake_done = false;
  bool finished = false;  // the reply stream ended
  bool pin_mismatch = false;
  std::string failure;
  Clock::time_point started = Clock::now();
  Clock::time_point last_packet = started;
  Clock::time_point last_heard = started;  // the last datagram from the peer
  ngtcp2_duration local_idle_timeout = 0;  // the idle time-out this side asked for

  explicit Exchange(PeerRequest r) : request(std::move(r)) {}
  ~Exchange() {
    if (h3 != nullptr) nghttp3_conn_del(h3);
    if (conn != nullptr) ngtcp2_conn_del(conn);
    if (tls != nullptr) gnutls_deinit(tls);
    if (cred != nullptr) gnutls_certificate_free_credentials(cred);
  }

  static Exchange& of(void* ud) { return *static_cast<Exchange*>(ud); }

  PeerError transport(std::string detail) const {
    return PeerError{PeerError::Kind::transport,
                     fmt::format("{}{}): {}", msg::kErrorSendingRequest, request.url, detail)};
  }

  std::expected<void, PeerError> open_socket() {
    addrinfo hints{};
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (const int rv = ::getaddrinfo(target.host.c_str(), target.port.c_str(), &hints, &found); rv != 0)
      return std::unexpected(transport(std::string("name look-up: ") + ::gai_strerror(rv)));
    std::string last = "no address";
    for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
      base::UniqueFd s(::socket(a->ai_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
      if (!s) continue;
      if (::connect(s.get(), a->ai_addr, a->ai_addrlen) != 0) {
        last = std::strerror(errno);
        continue;
      }
      fd = std::move(s);
      std::memcpy(&remote, a->ai_addr, a->ai_addrlen);
      remote_len = a->ai_addrlen;
      break;
    }
    ::freeaddrinfo(found);
    if (!fd) return std::unexpected(transport(last));
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &local_len);
    return {};
  }

  void path(ngtcp2_path& p) {
    p.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&local);
    p.local.addrlen = local_len;
    p.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&remote);
    p.remote.addrlen = remote_len;
    p.user_data = nullptr;
  }

  bool make_tls() {
    if (gnutls_certificate_allocate_credentials(&cred) != 0) return false;
    if (gnutls_init(&tls, GNUTLS_CLIENT) != 0) return false;
    if (ngtcp2_crypto_gnutls_configure_client_session(tls) != 0) return false;
    if (gnutls_priority_set_direct(tls, "NORMAL:-VERS-ALL:+VERS-TLS1.3", nullptr) != 0) return false;
    if (gnutls_credentials_set(tls, GNUTLS_CRD_CERTIFICATE, cred) != 0) return false;
    static const char kH3[] = "h3";
    gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(kH3)), 2};
    if (gnutls_alpn_set_protocols(tls, &alpn, 1, 0) != 0) return false;
    in6_addr scratch{};
    if (::inet_pton(AF_INET, target.host.c_str(), &scratch) != 1 &&
        ::inet_pton(AF_INET6, target.host.c_str(), &scratch) != 1)
      gnutls_server_name_set(tls, GNUTLS_NAME_DNS, target.host.data(), target.host.size());
    gnutls_session_set_ptr(tls, &ref);
    ngtcp2_conn_set_tls_native_handle(conn, tls);
    return true;
  }

  static const ngtcp2_callbacks& callbacks() {
    static const ngtcp2_callbacks cb = [] {
      ngtcp2_callbacks c{};
      c.client_initial = ngtcp2_crypto_client_initial_cb;
      c.recv_retry = ngtcp2_crypto_recv_retry_cb;
      server::set_shared_crypto_callbacks(c);
      server::set_h3_stream_callbacks<Exchange>(c);
      c.rand = [](std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { random_bytes(dest, len); };
      c.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen,
                                   void*) -> int {
        cid->datalen = cidlen;
        random_bytes(cid->data, cidlen);
        random_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
        return 0;
      };
      c.handshake_completed = [](ngtcp2_conn*, void* ud) -> int {
        return of(ud).on_handshake() ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
      };
      c.stream_close = [](ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code, void* ud,
                          void*) -> int {
        Exchange& x = of(ud);
        if ((flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) == 0) code = NGHTTP3_H3_NO_ERROR;
        if (x.h3 != nullptr) {
          const int rv = nghttp3_conn_close_stream(x.h3, id, code);
          if (rv != 0 && rv != NGHTTP3_ERR_STREAM_NOT_FOUND) return NGTCP2_ERR_CALLBACK_FAILURE;
        }
        x.retired.erase(id);
        if (id == x.stream_id && !x.finished && x.failure.empty())
          x.failure = "the server closed the request stream (code " + std::to_string(code) + ")";
        return 0;
      };
      return c;
    }();
    return cb;
  }

  static const nghttp3_callbacks& h3_callbacks() {
    static const nghttp3_callbacks cb = [] {
      nghttp3_callbacks h{};
      h.acked_stream_data = [](nghttp3_conn*, std::int64_t id, std::uint64_t len, void* ud, void*) -> int {
        if (id == of(ud).stream_id) of(ud).acked(static_cast<std::size_t>(len));
        return 0;
      };
      h.deferred_consume = [](nghttp3_conn*, std::int64_t id, std::size_t n, void* ud, void*) -> int {
        ngtcp2_conn_extend_max_stream_offset(of(ud).conn, id, n);
        ngtcp2_conn_extend_max_offset(of(ud).conn, n);
        return 0;
      };
      h.recv_header = [](nghttp3_conn*, std::int64_t id, std::int32_t, nghttp3_rcbuf* name,
                         nghttp3_rcbuf* value, std::uint8_t, void* ud, void*) -> int {
        Exchange& x = of(ud);
        if (id != x.stream_id) return 0;
        const nghttp3_vec n = nghttp3_rcbuf_get_buf(name);
        const nghttp3_vec v = nghttp3_rcbuf_get_buf(value);
        const std::string_view ns(reinterpret_cast<const char*>(n.base), n.len);
        const std::string_view vs(reinterpret_cast<const char*>(v.base), v.len);
        if (ns == ":status") {
          int status = 0;
          std::from_chars(vs.data(), vs.data() + vs.size(), status);
          x.reply.status = status;
        } else if (!ns.starts_with(':')) {
          x.reply.headers.emplace_back(std::string(ns), std::string(vs));
        }
        return 0;
      };
      // The window is given back only when the owner takes the bytes (take()), so a slow reader holds
      // the peer back instead of filling memory.
      h.recv_data = [](nghttp3_conn*, std::int64_t id, const std::uint8_t* data, std::size_t len, void* ud,
                       void*) -> int {
        Exchange& x = of(ud);
        if (id == x.stream_id) {
          x.held.append(reinterpret_cast<const char*>(data), len);
        } else {
          // A stream no owner reads any more: its bytes are dropped, and its window is given back
          // so that it cannot hold up the connection.
          ngtcp2_conn_extend_max_stream_offset(x.conn, id, len);
          ngtcp2_conn_extend_max_offset(x.conn, len);
        }
        return 0;
      };
      h.end_headers = [](nghttp3_conn*, std::int64_t id, int, void* ud, void*) -> int {
        Exchange& x = of(ud);
        // An interim reply (1xx) is followed by the real one.
        if (id == x.stream_id && x.reply.status >= 200) x.head_done = true;
        return 0;
      };
      h.end_stream = [](nghttp3_conn*, std::int64_t id, void* ud, void*) -> int {
        Exchange& x = of(ud);
        if (id == x.stream_id) x.finished = true;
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

  std::optional<std::string> peer_digest() const {
    unsigned int count = 0;
    const gnutls_datum_t* chain = gnutls_certificate_get_peers(tls, &count);
    if (chain == nullptr || count == 0) return std::nullopt;
    std::array<unsigned char, 32> digest{};
    if (gnutls_hash_fast(GNUTLS_DIG_SHA256, chain[0].data, chain[0].size, digest.data()) != 0)
      return std::nullopt;
    return hex(digest.data(), digest.size());
  }

  bool on_handshake() {
    handshake_done = true;
    reply.certificate_digest = peer_digest();
    if (request.pin.expected && reply.certificate_digest != request.pin.expected) {
      // Nothing of the request has left yet.
      pin_mismatch = true;
      return false;
    }
    gnutls_datum_t proto{};
    if (gnutls_alpn_get_selected_protocol(tls, &proto) != 0 || proto.size != 2 ||
        std::memcmp(proto.data, "h3", 2) != 0) {
      failure = "the server did not agree to HTTP/3";
      return false;
    }
    return start_h3() && submit() == Opened::yes;
  }

  bool start_h3() {
    nghttp3_settings settings;
    nghttp3_settings_default(&settings);
    settings.qpack_max_dtable_capacity = 4096;
    settings.qpack_blocked_streams = 100;
    if (nghttp3_conn_client_new(&h3, &h3_callbacks(), &settings, nullptr, this) != 0) return false;
    std::int64_t control = 0, enc = 0, dec = 0;
    if (ngtcp2_conn_open_uni_stream(conn, &control, nullptr) != 0 ||
        nghttp3_conn_bind_control_stream(h3, control) != 0 ||
        ngtcp2_conn_open_uni_stream(conn, &enc, nullptr) != 0 ||
        ngtcp2_conn_open_uni_stream(conn, &dec, nullptr) != 0 ||
        nghttp3_conn_bind_qpack_streams(h3, enc, dec) != 0)
      return false;
    return true;
  }

  enum class Opened { yes, blocked, failed };

  // Sends the head of `request` on a new stream (and hands its body to the connection). `blocked`:
  // the peer allows no further stream yet; its MAX_STREAMS frame will.
  Opened submit() {
    std::int64_t id = -1;
    const int opened = ngtcp2_conn_open_bidi_stream(conn, &id, nullptr);
    if (opened == NGTCP2_ERR_STREAM_ID_BLOCKED) return Opened::blocked;
    if (opened != 0) return Opened::failed;
    stream_id = id;
    std::vector<std::pair<std::string, std::string>> fields{{":method", request.method},
                                                            {":scheme", "https"},
                                                            {":authority", target.authority},
                                                            {":path", target.path}};
    for (const auto& [name, value] : request.headers) {
      std::string n = base::ascii_lower(name);
      if (connection_field(n)) continue;
      fields.emplace_back(std::move(n), value);
    }
    const bool has_body = static_cast<bool>(request.body_source) || request.body.has_value();
    if (request.body_source) {
      if (request.body_length) fields.emplace_back("content-length", std::to_string(*request.body_length));
    } else if (request.body) {
      fields.emplace_back("content-length", std::to_string(request.body->size()));
      pieces.push_back(*request.body);
      body_end = true;
    }
    std::vector<nghttp3_nv> nva;
    for (auto& [n, v] : fields)
      nva.push_back({reinterpret_cast<std::uint8_t*>(n.data()), reinterpret_cast<std::uint8_t*>(v.data()),
                     n.size(), v.size(), NGHTTP3_NV_FLAG_NONE});
    nghttp3_data_reader reader{};
    reader.read_data = [](nghttp3_conn*, std::int64_t, nghttp3_vec* vec, std::size_t veccnt,
                          std::uint32_t* pflags, void* ud,
                          void*) -> nghttp3_ssize { return of(ud).read_body(vec, veccnt, pflags); };
    return nghttp3_conn_submit_request(h3, stream_id, nva.data(), nva.size(), has_body ? &reader : nullptr,
                                       nullptr) == 0
               ? Opened::yes
               : Opened::failed;
  }

  // Makes ready for `next` on this connection once the current reply has been taken whole; submit()
  // then sends it. The certificate digest stays: it was checked for the connection.
  void renew(PeerRequest next, Target next_target) {
    if (!pieces.empty()) retired[stream_id] = std::move(pieces);
    pieces.clear();
    handed = 0;
    front_acked = 0;
    body_end = false;
    body_error.reset();
    reply = PeerReply{.status = 0, .headers = {}, .body = {}, .certificate_digest = reply.certificate_digest};
    held.clear();
    head_done = false;
    finished = false;
    request = std::move(next);
    target = std::move(next_target);
    stream_id = -1;
    started = Clock::now();
    last_packet = started;
  }

  // True when the connection can carry another request: the last reply was taken whole, nothing has
  // failed, and the connection is neither closing nor about to end for idleness (what the peer sent
  // while it lay unused, a CONNECTION_CLOSE say, is read first). `last_heard` is when a datagram was
  // read, which for one read here is later than its arrival: the check errs towards a new connection.
  bool reusable() {
    if (!failure.empty() || !handshake_done || h3 == nullptr || !finished || !held.empty()) return false;
    // The connection's timers did not run while it lay unused: an idle time-out that passed
    // meanwhile ends it here, before datagrams that waited in the socket could seem fresh.
    if (ngtcp2_conn_get_expiry(conn) <= now_ns() && ngtcp2_conn_handle_expiry(conn, now_ns()) != 0)
      return false;
    if (!read_in(/*until_finished=*/false)) return false;
    if (ngtcp2_conn_is_in_closing_period(conn) || ngtcp2_conn_is_in_draining_period(conn)) return false;
    ngtcp2_duration idle = local_idle_timeout;
    if (const ngtcp2_transport_params* theirs = ngtcp2_conn_get_remote_transport_params(conn);
        theirs != nullptr && theirs->max_idle_timeout > 0)
      idle = std::min(idle, theirs->max_idle_timeout);
    // Time to spare (a second, or a quarter of a short time-out): a request sent just before the
    // peer drops the connection would be lost with it.
    const auto left = std::chrono::nanoseconds(idle);
    const auto spare = std::min<std::chrono::nanoseconds>(std::chrono::seconds(1), left / 4);
    return last_heard + left > Clock::now() + spare;
  }

  nghttp3_ssize read_body(nghttp3_vec* vec, std::size_t veccnt, std::uint32_t* pflags) {
    // A pulled body is read one piece per call, and only while little is unacknowledged.
    if (request.body_source && !body_end && pieces.size() - handed == 0 && pieces.size() < 16) {
      std::string piece(kBodyPiece, '\0');
      auto got = request.body_source(piece.data(), piece.size());
      if (!got) {
        body_error = std::move(got.error());
        return NGHTTP3_ERR_CALLBACK_FAILURE;
      }
      if (*got == 0) {
        body_end = true;
      } else {
        piece.resize(*got);
        pieces.push_back(std::move(piece));
      }
    }
    std::size_t n = 0;
    while (n < veccnt && handed < pieces.size()) {
      vec[n].base = reinterpret_cast<std::uint8_t*>(pieces[handed].data());
      vec[n].len = pieces[handed].size();
      ++handed;
      ++n;
    }
    if (body_end && handed == pieces.size())
      *pflags |= NGHTTP3_DATA_FLAG_EOF;
    else if (n == 0)
      return NGHTTP3_ERR_WOULDBLOCK;
    return static_cast<nghttp3_ssize>(n);
  }

  void acked(std::size_t len) {
    while (len > 0 && !pieces.empty() && handed > 0) {
      const std::size_t left = pieces.front().size() - front_acked;
      if (len < left) {
        front_acked += len;
        break;
      }
      len -= left;
      pieces.pop_front();
      front_acked = 0;
      --handed;
    }
    if (!body_end && h3 != nullptr) nghttp3_conn_resume_stream(h3, stream_id);
  }

  // Writes what the connection has to send now; false on a fatal error.
  bool write_out() {
    std::array<std::uint8_t, kMaxDatagram> out{};
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    if (request.body_source && h3 != nullptr && !body_end) nghttp3_conn_resume_stream(h3, stream_id);
    for (int rounds = 0; rounds < 4096; ++rounds) {
      std::int64_t sid = -1;
      int fin = 0;
      std::array<nghttp3_vec, 16> vec{};
      nghttp3_ssize count = 0;
      if (h3 != nullptr && ngtcp2_conn_get_max_data_left(conn) > 0) {
        count = nghttp3_conn_writev_stream(h3, &sid, &fin, vec.data(), vec.size());
        if (count < 0) {
          failure = body_error ? body_error->message : nghttp3_strerror(static_cast<int>(count));
          return false;
        }
      }
      ngtcp2_ssize written = -1;
      std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
      if (fin != 0) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      const ngtcp2_ssize n = ngtcp2_conn_writev_stream(
          conn, &ps.path, &pi, out.data(), out.size(), &written, flags, sid,
          reinterpret_cast<const ngtcp2_vec*>(vec.data()), static_cast<std::size_t>(count), now_ns());
      if (n < 0) {
        if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
          nghttp3_conn_block_stream(h3, sid);
          continue;
        }
        if (n == NGTCP2_ERR_STREAM_SHUT_WR) {
          nghttp3_conn_shutdown_stream_write(h3, sid);
          continue;
        }
        if (n == NGTCP2_ERR_WRITE_MORE) {
          if (nghttp3_conn_add_write_offset(h3, sid, static_cast<std::size_t>(written)) != 0) return false;
          continue;
        }
        failure = ngtcp2_strerror(static_cast<int>(n));
        return false;
      }
      if (written >= 0 && sid >= 0 &&
          nghttp3_conn_add_write_offset(h3, sid, static_cast<std::size_t>(written)) != 0)
        return false;
      if (n == 0) break;
      if (::send(fd.get(), out.data(), static_cast<std::size_t>(n), 0) < 0 && errno != EAGAIN &&
          errno != EWOULDBLOCK && errno != ECONNREFUSED) {
        failure = std::strerror(errno);
        return false;
      }
    }
    return true;
  }

  // Reads every waiting datagram (or until the reply ends); false on a fatal error.
  bool read_in(bool until_finished = true) {
    std::array<std::uint8_t, 65536> buf{};
    for (;;) {
      const ssize_t got = ::recv(fd.get(), buf.data(), buf.size(), 0);
      if (got < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
        if (errno == ECONNREFUSED) {
          failure = "connection refused (no HTTP/3 listener)";
          return false;
        }
        failure = std::strerror(errno);
        return false;
      }
      last_heard = Clock::now();
      ngtcp2_path p;
      path(p);
      ngtcp2_pkt_info pi{};
      const int rv = ngtcp2_conn_read_pkt(conn, &p, &pi, buf.data(), static_cast<std::size_t>(got), now_ns());
      if (rv != 0) {
        if (failure.empty()) {
          if (rv == NGTCP2_ERR_CRYPTO)
            failure = fmt::format("TLS handshake failed (alert {})", ngtcp2_conn_get_tls_alert(conn));
          else
            failure = ngtcp2_strerror(rv);
        }
        return false;
      }
      if (until_finished && finished) return true;
    }
  }

  void send_close() {
    if (conn == nullptr || ngtcp2_conn_is_in_closing_period(conn) || ngtcp2_conn_is_in_draining_period(conn))
      return;
    std::array<std::uint8_t, kMaxDatagram> out{};
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    ngtcp2_connection_close_error err;
    ngtcp2_connection_close_error_default(&err);
    if (finished) ngtcp2_connection_close_error_set_application_error(&err, NGHTTP3_H3_NO_ERROR, nullptr, 0);
    const ngtcp2_ssize n =
        ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, out.data(), out.size(), &err, now_ns());
    if (n > 0) (void)::send(fd.get(), out.data(), static_cast<std::size_t>(n), 0);
  }

  std::expected<void, PeerError> begin() {
    if (auto opened = open_socket(); !opened) return std::unexpected(opened.error());
    ngtcp2_cid dcid{}, scid{};
    dcid.datalen = 18;
    random_bytes(dcid.data, dcid.datalen);
    scid.datalen = 18;
    random_bytes(scid.data, scid.datalen);
    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = now_ns();
    settings.max_window = 4u << 20;
    settings.max_stream_window = 1u << 20;
    if (request.connect_limit.count() > 0)
      settings.handshake_timeout =
          static_cast<ngtcp2_duration>(request.connect_limit.count()) * NGTCP2_MILLISECONDS;
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    // The flow-control windows bound what the peer may send ahead of what the owner has taken.
    params.initial_max_stream_data_bidi_local = 1u << 20;
    params.initial_max_stream_data_bidi_remote = 256u << 10;
    params.initial_max_stream_data_uni = 256u << 10;
    params.initial_max_data = 2u << 20;
    params.initial_max_streams_bidi = 0;
    params.initial_max_streams_uni = 3;
    params.max_idle_timeout = static_cast<ngtcp2_duration>(std::max<std::int64_t>(
                                  1, request.idle_limit.count() > 0 ? request.idle_limit.count() : 30)) *
                              NGTCP2_SECONDS;
    params.active_connection_id_limit = 4;
    local_idle_timeout = params.max_idle_timeout;
    ngtcp2_connection_close_error_default(&last_error);
    ref.get_conn = [](ngtcp2_crypto_conn_ref* r) { return static_cast<Exchange*>(r->user_data)->conn; };
    ref.user_data = this;
    ngtcp2_path p;
    path(p);
    if (ngtcp2_conn_client_new(&conn, &dcid, &scid, &p, NGTCP2_PROTO_VER_V1, &callbacks(), &settings, &params,
                               nullptr, this) != 0 ||
        !make_tls())
      return std::unexpected(PeerError{PeerError::Kind::setup, "Failed to build HTTP/3 client"});
    started = Clock::now();
    last_packet = started;
    return {};
  }

  // One turn of the connection: send what is due, then wait (at most until the next timer or
  // limit) for datagrams and read them. False once the exchange has failed (`failure` says why).
  bool pump() {
    if (!failure.empty()) return false;
    if (!write_out()) return false;
    const auto now = Clock::now();
    std::optional<Clock::time_point> deadline;
    const auto tighten = [&deadline](Clock::time_point t) {
      if (!deadline || t < *deadline) deadline = t;
    };
    if (request.total_limit.count() > 0) tighten(started + request.total_limit);
    if (!handshake_done && request.connect_limit.count() > 0) tighten(started + request.connect_limit);
    if (handshake_done && request.idle_limit.count() > 0) tighten(last_packet + request.idle_limit);
    if (deadline && now >= *deadline) {
      failure = handshake_done ? "operation timed out" : "connection timed out (no HTTP/3 answer)";
      return false;
    }
    const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn);
    const ngtcp2_tstamp tnow = now_ns();
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::nanoseconds(expiry > tnow ? expiry - tnow : 0));
    if (deadline) wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(*deadline - now));
    wait = std::clamp(wait, std::chrono::milliseconds(0), std::chrono::milliseconds(1000));
    pollfd pfd{fd.get(), POLLIN, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(wait.count()));
    if (ready > 0) {
      last_packet = Clock::now();
      return read_in();
    }
    if (ngtcp2_conn_get_expiry(conn) <= now_ns()) {
      if (const int rv = ngtcp2_conn_handle_expiry(conn, now_ns()); rv != 0) {
        failure = rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT ? "connection timed out (no HTTP/3 answer)"
                  : rv == NGTCP2_ERR_IDLE_CLOSE      ? "operation timed out"
                                                     : ngtcp2_strerror(rv);
        return false;
      }
    }
    return true;
  }

  PeerError error() const {
    if (pin_mismatch)
      return PeerError{PeerError::Kind::certificate,
                       fmt::format(msg::kCertificateMismatch, request.pin.server_name)};
    return transport(failure.empty() ? "no reply" : failure);
  }

  // Hands over the held body bytes and gives their room back to the peer.
  std::string take() {
    std::string piece = std::move(held);
    held.clear();
    if (!piece.empty() && conn != nullptr && stream_id >= 0) {
      ngtcp2_conn_extend_max_stream_offset(conn, stream_id, piece.size());
      ngtcp2_conn_extend_max_offset(conn, piece.size());
    }
    return piece;
  }
};

}  // namespace

struct H3Exchange::Rep : Exchange {
  using Exchange::Exchange;
};

H3Exchange::H3Exchange(std::unique_ptr<Rep> rep) : rep_(std::move(rep)) {}
H3Exchange::~H3Exchange() {
  if (rep_ && rep_->conn != nullptr) rep_->send_close();
}

std::expected<std::unique_ptr<H3Exchange>, PeerError> H3Exchange::start(PeerRequest request) {
  auto target = parse_https_url(request.url);
  if (!target)
    return std::unexpected(
        PeerError{PeerError::Kind::setup, "HTTP/3 needs an https:// address: " + request.url});
  auto rep = std::make_unique<Rep>(std::move(request));
  rep->target = std::move(*target);
  if (auto begun = rep->begin(); !begun) return std::unexpected(begun.error());
  while (!rep->head_done && !rep->finished) {
    if (!rep->pump()) return std::unexpected(rep->error());
  }
  if (!rep->head_done) return std::unexpected(rep->error());
  return std::unique_ptr<H3Exchange>(new H3Exchange(std::move(rep)));
}

int H3Exchange::status() const { return rep_->reply.status; }
const HeaderList& H3Exchange::headers() const { return rep_->reply.headers; }
std::optional<std::string> H3Exchange::certificate_digest() const { return rep_->reply.certificate_digest; }
bool H3Exchange::complete() const { return rep_->finished && rep_->held.empty(); }
bool H3Exchange::has_data() const { return !rep_->held.empty() || rep_->finished || !rep_->failure.empty(); }

std::expected<std::optional<std::string>, PeerError> H3Exchange::next_chunk() {
  Rep& r = *rep_;
  r.last_packet = Clock::now();  // the idle limit counts the peer's silence, not the owner's
  for (;;) {
    if (!r.held.empty()) return std::optional<std::string>(r.take());
    if (r.finished) return std::optional<std::string>();
    if (!r.pump()) return std::unexpected(r.error());
  }
}

struct H3Session::Rep {
  std::unique_ptr<Exchange> live;  // the kept connection, its last stream finished and taken
  std::optional<std::pair<std::string, std::string>> origin;  // host and port of the first request
  std::size_t made = 0;

  void drop() {
    if (live) live->send_close();
    live.reset();
  }

  // Carries `request` to the reply head on the kept connection, or on a new one.
  std::expected<void, PeerError> start(PeerRequest request, Target target) {
    if (live && !live->reusable()) drop();
    if (!live) {
      auto fresh = std::make_unique<Exchange>(std::move(request));
      fresh->target = std::move(target);
      if (auto begun = fresh->begin(); !begun) return std::unexpected(begun.error());
      live = std::move(fresh);
      ++made;
    } else {
      if (request.pin.expected && request.pin.expected != live->reply.certificate_digest)
        return std::unexpected(PeerError{PeerError::Kind::certificate,
                                         fmt::format(msg::kCertificateMismatch, request.pin.server_name)});
      live->renew(std::move(request), std::move(target));
      for (;;) {
        const Exchange::Opened opened = live->submit();
        if (opened == Exchange::Opened::yes) break;
        if (opened == Exchange::Opened::failed) live->failure = "the request could not be sent";
        if (opened == Exchange::Opened::failed || !live->pump()) return fail();
      }
    }
    while (!live->head_done && !live->finished)
      if (!live->pump()) return fail();
    if (!live->head_done) return fail();
    return {};
  }

  std::unexpected<PeerError> fail() {
    PeerError error = live->error();
    drop();
    return std::unexpected(std::move(error));
  }
};

H3Session::H3Session() : rep_(std::make_unique<Rep>()) {}
H3Session::~H3Session() { rep_->drop(); }

std::size_t H3Session::connections_made() const { return rep_->made; }

std::expected<PeerReply, PeerError> H3Session::exchange(PeerRequest request, std::size_t max_body) {
  const std::string url = request.url;
  auto target = parse_https_url(url);
  if (!target)
    return std::unexpected(PeerError{PeerError::Kind::setup, "HTTP/3 needs an https:// address: " + url});
  const std::pair<std::string, std::string> origin{base::ascii_lower(target->host), target->port};
  if (!rep_->origin) rep_->origin = origin;
  if (*rep_->origin != origin)
    return std::unexpected(
        PeerError{PeerError::Kind::setup, "one HTTP/3 session serves one origin, not the one of " + url});
  if (auto started = rep_->start(std::move(request), std::move(*target)); !started)
    return std::unexpected(std::move(started.error()));
  Exchange& x = *rep_->live;
  PeerReply reply{.status = x.reply.status,
                  .headers = x.reply.headers,
                  .body = {},
                  .certificate_digest = x.reply.certificate_digest};
  for (;;) {
    if (!x.held.empty()) {
      if (reply.body.size() + x.held.size() > max_body) {
        // The rest of the body would still arrive on this connection: it goes with it.
        rep_->drop();
        return std::unexpected(
            PeerError{PeerError::Kind::transport, fmt::format("{}{})", msg::kBodyTooLarge, url)});
      }
      reply.body += x.take();
      continue;
    }
    if (x.finished) break;
    if (!x.pump()) {
      const std::string why = x.error().message;
      rep_->drop();
      return std::unexpected(
          PeerError{PeerError::Kind::transport, fmt::format("{}{}): {}", msg::kErrorReadingBody, url, why)});
    }
  }
  return reply;
}

}  // namespace vandrelle::peer
