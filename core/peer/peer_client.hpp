// The one HTTP client every exchange with another instance goes through: logins, liveness tests,
// forwarded requests and the feature calls that later modules send to peers. It speaks HTTP/1.1 and
// HTTP/2 over the program's HTTP client (http_client/), streams both bodies, and checks the
// certificate a peer presents against the digest pinned for that peer's name (no certificate
// authority is involved: instances make their own certificates).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/http/http_message.hpp"
#include "core/peer/http_client/http_client.hpp"

namespace vandrelle::peer {

enum class HttpVersion : std::uint8_t {
  ordinary,  // HTTP/1.1, or HTTP/2 where TLS negotiates it
  http3,     // HTTP/3 only, over QUIC
};

// The certificate check of one exchange. Every certificate is accepted as far as its issuer goes;
// what counts is its SHA-256 digest: with `expected` set, any other certificate ends the
// connection during the handshake, before a byte of the request leaves.
struct CertificatePin {
  std::string server_name;              // named in the refusal
  std::optional<std::string> expected;  // lower-case hex SHA-256 of the DER leaf certificate
};

struct PeerRequest {
  std::string method = "GET";
  std::string url;
  HeaderList headers;
  std::optional<std::string> body;           // a body held in memory
  http::RequestBodySource body_source;       // or one pulled as it arrives (wins over `body`)
  std::optional<std::uint64_t> body_length;  // a pulled body's length when known, else it goes chunked
  std::function<bool()> body_restart;        // starts a pulled body over (see HttpOptions)
  HttpVersion version = HttpVersion::ordinary;
  // 0 for none. A login or liveness test has a total limit; a forwarded exchange, whose bodies may
  // take an hour, has a connect limit and an idle limit (no byte either way for that long) instead.
  std::chrono::milliseconds total_limit{0};
  std::chrono::milliseconds connect_limit{10'000};
  std::chrono::seconds idle_limit{30};
  CertificatePin pin;
  // A client of its own: no connection, name look-up or TLS session of earlier exchanges is reused.
  bool fresh_client = false;
};

struct PeerError {
  enum class Kind : std::uint8_t {
    setup,        // the client or the request could not be built
    transport,    // no reply head: connection, TLS, HTTP or time limit
    certificate,  // the peer's certificate is not the pinned one
    refused,      // the peer answered but refused the login, or its reply did not read
  };
  Kind kind = Kind::transport;
  std::string message;
};

// One exchange whose reply body is pulled piece by piece. The reply head has arrived when start()
// answers; the transfer advances only while the owner pulls, so a slow reader holds the peer back
// instead of filling memory.
class PeerExchange {
 public:
  static std::expected<std::unique_ptr<PeerExchange>, PeerError> start(PeerRequest request);
  ~PeerExchange();
  PeerExchange(const PeerExchange&) = delete;
  PeerExchange& operator=(const PeerExchange&) = delete;

  int status() const;
  // The reply's header fields in order, every value of a repeated name kept.
  const HeaderList& headers() const;
  // The digest of the certificate the peer presented (none over plain HTTP).
  std::optional<std::string> certificate_digest() const;
  // True once the whole body has been received and taken: next_chunk would answer its end.
  bool complete() const;
  // True when next_chunk would answer without waiting for the peer.
  bool has_data() const;
  // The next piece of the reply body; none at its end; a transport error when the transfer broke.
  std::expected<std::optional<std::string>, PeerError> next_chunk();

  struct Rep;

 private:
  explicit PeerExchange(std::unique_ptr<Rep> rep);
  std::unique_ptr<Rep> rep_;
};

struct PeerReply {
  int status = 0;
  HeaderList headers;
  std::string body;
  std::optional<std::string> certificate_digest;
};

// A whole exchange with the reply body in memory, refused past `max_body` bytes.
std::expected<PeerReply, PeerError> exchange(PeerRequest request, std::size_t max_body = 16u << 20);

// Starts `request`. One that asks for HTTP/3 goes over the ordinary client (HTTP/2 where TLS
// offers it) when HTTP/3 cannot carry it or cannot even start (a plain http:// address, which QUIC
// cannot carry; a client without HTTP/3): nothing was sent, so nothing is sent twice.
std::expected<std::unique_ptr<PeerExchange>, PeerError> start_preferring_http3(PeerRequest request);
// `exchange`, started as `start_preferring_http3` starts it.
std::expected<PeerReply, PeerError> exchange_preferring_http3(PeerRequest request,
                                                              std::size_t max_body = 16u << 20);

// True for a URL whose host is a loopback address ("localhost", 127.0.0.0/8, "::1").
bool is_loopback_url(std::string_view url);
// True for a URL with the scheme "http" (any letter case).
bool is_plain_http_url(std::string_view url);
// The text before which every trailing "/" of `base_url` is removed, then `path`.
std::string join_url(std::string_view base_url, std::string_view path);

}  // namespace vandrelle::peer
