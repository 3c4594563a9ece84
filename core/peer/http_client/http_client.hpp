// The program's one HTTP client (libcurl). Every exchange the program starts over HTTP goes
// through here: with another instance, a language-model provider, the update service, a
// bookmarked site. An exchange is described once (HttpOptions: address, method, headers, body,
// TLS check, redirects, limits, connection reuse) and run one of two ways:
//
// - pulled (HttpTransfer): the reply head first, then the body piece by piece as its owner asks;
//   the transfer pauses while pieces wait, so a slow reader holds the server back instead of
//   filling memory;
// - whole (http_fetch): to the end on the calling thread, each piece handed to a sink as it
//   arrives.
//
// Proxies are the library's own handling (the usual *_proxy variables of the environment).
// Error texts are the library's with its detail; they never carry a request header, so a token
// cannot leak through them. A transfer is used by one thread at a time; the shared parts behind
// it are thread-safe.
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

#include <sys/socket.h>

#include "core/http/http_message.hpp"

namespace vandrelle::peer {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

enum class TlsCheck : std::uint8_t {
  // The certificate chain against trusted roots (the system's, or HttpOptions::ca_file) and the
  // host name.
  chain,
  // Any issuer; the SHA-256 of the leaf certificate decides (HttpOptions::pinned_sha256). No TLS
  // session is resumed, so every connection shows its certificate to the check.
  pinned,
};

enum class ConnectionReuse : std::uint8_t {
  none,      // a client of its own: no connection, name look-up or TLS session is reused or kept
  peers,     // connections and name look-ups shared by the pinned exchanges with other instances
  sessions,  // connections, name look-ups and TLS sessions shared (for chain-checked exchanges)
};

struct HttpOptions {
  std::string method = "GET";
  std::string url;
  // As sent, in order: "Name: value"; "Name;" sends an empty value, "Name:" drops a field the
  // library would add.
  std::vector<std::string> header_lines;
  std::optional<std::string> body;           // a body held in memory
  http::RequestBodySource body_source;       // or one pulled as it is sent (wins over `body`)
  std::optional<std::uint64_t> body_length;  // a pulled body's length when known, else it goes chunked
  std::string protocols = "http,https";      // the schemes the address may have
  long max_redirects = 0;                    // 0: no redirect is followed
  std::string redirect_protocols;            // the schemes a redirect may lead to
  TlsCheck tls = TlsCheck::chain;
  std::string ca_file;                       // with `chain`: trusted roots instead of the system's
  std::optional<std::string> pinned_sha256;  // with `pinned`: lower-case hex; none accepts any
  bool http2 = false;                        // HTTP/2 where TLS negotiates it
  // 0 for none. The total limit runs from connecting to the last byte; the idle limit ends a
  // transfer that moved no byte either way for that long.
  std::chrono::milliseconds total_limit{0};
  std::chrono::milliseconds connect_limit{0};
  std::chrono::seconds idle_limit{0};
  long receive_buffer = 0;          // bytes; 0 for the library's
  std::uint64_t max_file_size = 0;  // a reply announcing more is refused before its body; 0: none
  std::string user_agent;
  // Asked for each address the library is about to connect to (after name resolution and on each
  // redirect); false refuses the connection.
  std::function<bool(const sockaddr*)> address_allowed;
  ConnectionReuse reuse = ConnectionReuse::none;
  // Starts a pulled body over from its first byte; false when it cannot. The library sends a
  // request again when a kept connection turns out to have closed under it; without this such a
  // request fails once its body has begun.
  std::function<bool()> body_restart;
};

// How a pulled transfer holds the body its owner has not taken yet.
struct PullPace {
  // Past this many held bytes the transfer pauses until the owner takes them (1: one piece at a
  // time). Below it, next_chunk gathers what has already arrived into larger pieces.
  std::size_t held_limit = 256u << 10;
  // How long one wait for socket activity lasts before the transfer is driven again (the
  // library's own timers are checked on each round).
  std::chrono::milliseconds poll_wait{50};
};

// Why the client failed: it could not be built (nothing was sent), or a transfer broke off. The
// message is the library's or the body source's text.
struct HttpClientError {
  enum class Kind : std::uint8_t { no_client, transfer };
  Kind kind = Kind::transfer;
  std::string message;
  bool operator==(const HttpClientError&) const = default;
};

class HttpTransfer {
 public:
  // Builds the transfer and drives it until the reply head has arrived or the transfer ended.
  // An error only when the client or the request could not be built (nothing was sent).
  static std::expected<std::unique_ptr<HttpTransfer>, HttpClientError> start(HttpOptions options,
                                                                             PullPace pace = {});
  ~HttpTransfer();
  HttpTransfer(const HttpTransfer&) = delete;
  HttpTransfer& operator=(const HttpTransfer&) = delete;

  // True once the head of a final (not 1xx) reply has arrived.
  bool head_done() const;
  // True once the transfer ended, well or not.
  bool done() const;
  // True when it ended with an error.
  bool failed() const;
  long status() const;
  // The reply's header fields in order, every value of a repeated name kept.
  const HeaderList& headers() const;
  // The digest of the certificate a pinned exchange was shown (none over plain HTTP).
  std::optional<std::string> certificate_digest() const;
  // True when a pinned exchange was shown another certificate.
  bool pin_mismatch() const;
  // True once the whole body has been received and taken: next_chunk would answer its end.
  bool complete() const;
  // True when next_chunk would answer without waiting for the server.
  bool has_data() const;
  // The next piece of the reply body; none at its end; an error text when the transfer broke.
  std::expected<std::optional<std::string>, HttpClientError> next_chunk();
  // Why the transfer failed: the body source's error, else the library's text.
  std::string error_detail() const;

  struct Rep;

 private:
  explicit HttpTransfer(std::unique_ptr<Rep> rep);
  std::unique_ptr<Rep> rep_;
};

struct FetchOutcome {
  bool transferred = false;  // the exchange ran to its end (any status)
  long status = 0;
  std::string error;          // the library's text when not transferred
  std::string effective_url;  // after redirects
};

// Runs the exchange to its end; `sink` gets each piece of the body with the status of the reply
// it belongs to, and ends the transfer by answering false. Options::reuse is not used: the
// exchange has a client of its own. An error only when the client could not be built.
std::expected<FetchOutcome, HttpClientError> http_fetch(
    const HttpOptions& options, const std::function<bool(std::string_view piece, long status)>& sink);

}  // namespace vandrelle::peer
