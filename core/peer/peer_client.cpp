#include "core/peer/peer_client.hpp"

#include <algorithm>
#include <cctype>

#include <arpa/inet.h>
#include <fmt/format.h>

#include "base/text_case.hpp"
#include "core/peer/h3_client.hpp"
#include "core/peer/http_client/http_client.hpp"
#include "core/peer/messages.hpp"

namespace vandrelle::peer {

namespace {

// How long one wait for socket activity lasts before the transfer is driven again (curl's own
// timers are checked on each round). Kept short: bytes curl or TLS has already read (after a
// paused transfer resumes, say) make no socket activity, and a long wait stalled a large reply
// for a second each time.
constexpr std::chrono::milliseconds kPollWait{50};
// A pulled body holds at most about this much that its reader has not taken; past it the transfer
// pauses until the reader catches up.
constexpr std::size_t kHeldLimitBytes = 256u << 10;
// The receive buffer: large pieces keep a fast loopback transfer from being a string of small
// writes.
constexpr long kReceiveBufferBytes = 256 * 1024;

// The host of an absolute URL, without brackets and port, lower-cased; empty when there is none.
std::string url_host(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return {};
  std::string_view rest = url.substr(scheme_end + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (rest.starts_with('[')) {
    const std::size_t close = rest.find(']');
    return close == std::string_view::npos ? std::string() : base::ascii_lower(rest.substr(1, close - 1));
  }
  return base::ascii_lower(rest.substr(0, rest.find(':')));
}

}  // namespace

struct PeerExchange::Rep {
  std::string url;
  std::string server_name;
  std::unique_ptr<HttpTransfer> transfer;
  std::unique_ptr<H3Exchange> h3;  // set instead of `transfer` for an exchange over HTTP/3

  PeerError failure() const {
    if (transfer->pin_mismatch())
      return {PeerError::Kind::certificate, fmt::format(msg::kCertificateMismatch, server_name)};
    return {PeerError::Kind::transport,
            fmt::format("{}{}): {}", msg::kErrorSendingRequest, url, transfer->error_detail())};
  }
};

PeerExchange::PeerExchange(std::unique_ptr<Rep> rep) : rep_(std::move(rep)) {}
PeerExchange::~PeerExchange() = default;

std::expected<std::unique_ptr<PeerExchange>, PeerError> PeerExchange::start(PeerRequest request) {
  const auto setup_error = [](std::string text) {
    return std::unexpected(PeerError{PeerError::Kind::setup, std::move(text)});
  };
  if (request.pin.expected && is_plain_http_url(request.url))
    return setup_error(fmt::format(msg::kPinnedButPlain, request.pin.server_name));
  if (request.version == HttpVersion::http3) {
    auto h3 = H3Exchange::start(std::move(request));
    if (!h3) return std::unexpected(std::move(h3.error()));
    auto rep = std::make_unique<Rep>();
    rep->h3 = std::move(*h3);
    return std::unique_ptr<PeerExchange>(new PeerExchange(std::move(rep)));
  }

  HttpOptions options;
  options.method = std::move(request.method);
  options.url = request.url;
  for (const auto& [name, value] : request.headers) {
    // "Name;" is curl's way of sending a field with an empty value.
    options.header_lines.push_back(value.empty() ? name + ";" : name + ": " + value);
  }
  // The peer's transport answers "Expect: 100-continue" on its own; curl would otherwise wait a
  // second for that answer before every large body.
  options.header_lines.emplace_back("Expect:");
  options.body = std::move(request.body);
  options.body_source = std::move(request.body_source);
  options.body_length = request.body_length;
  options.body_restart = std::move(request.body_restart);
  options.tls = TlsCheck::pinned;
  options.pinned_sha256 = request.pin.expected;
  options.http2 = true;
  options.total_limit = request.total_limit;
  options.connect_limit = request.connect_limit;
  options.idle_limit = request.idle_limit;
  options.receive_buffer = kReceiveBufferBytes;
  options.reuse = request.fresh_client ? ConnectionReuse::none : ConnectionReuse::peers;

  auto transfer = HttpTransfer::start(std::move(options), PullPace{kHeldLimitBytes, kPollWait});
  if (!transfer) return setup_error(std::string(msg::kNoClient));
  auto rep = std::make_unique<Rep>();
  rep->url = std::move(request.url);
  rep->server_name = std::move(request.pin.server_name);
  rep->transfer = std::move(*transfer);
  if (rep->transfer->status() == 0 || !rep->transfer->head_done()) return std::unexpected(rep->failure());
  return std::unique_ptr<PeerExchange>(new PeerExchange(std::move(rep)));
}

int PeerExchange::status() const {
  return rep_->h3 ? rep_->h3->status() : static_cast<int>(rep_->transfer->status());
}

const HeaderList& PeerExchange::headers() const {
  return rep_->h3 ? rep_->h3->headers() : rep_->transfer->headers();
}

std::optional<std::string> PeerExchange::certificate_digest() const {
  return rep_->h3 ? rep_->h3->certificate_digest() : rep_->transfer->certificate_digest();
}

bool PeerExchange::has_data() const { return rep_->h3 ? rep_->h3->has_data() : rep_->transfer->has_data(); }

bool PeerExchange::complete() const { return rep_->h3 ? rep_->h3->complete() : rep_->transfer->complete(); }

std::expected<std::optional<std::string>, PeerError> PeerExchange::next_chunk() {
  if (rep_->h3) return rep_->h3->next_chunk();
  auto piece = rep_->transfer->next_chunk();
  if (!piece) return std::unexpected(PeerError{PeerError::Kind::transport, std::move(piece.error().message)});
  return std::move(*piece);
}

namespace {

std::expected<PeerReply, PeerError> read_reply(
    std::expected<std::unique_ptr<PeerExchange>, PeerError> started, const std::string& url,
    std::size_t max_body) {
  if (!started) return std::unexpected(std::move(started.error()));
  PeerExchange& x = **started;
  PeerReply reply;
  reply.status = x.status();
  reply.headers = x.headers();
  reply.certificate_digest = x.certificate_digest();
  for (;;) {
    auto piece = x.next_chunk();
    if (!piece)
      return std::unexpected(
          PeerError{PeerError::Kind::transport,
                    fmt::format("{}{}): {}", msg::kErrorReadingBody, url, piece.error().message)});
    if (!*piece) break;
    if (reply.body.size() + (*piece)->size() > max_body)
      return std::unexpected(
          PeerError{PeerError::Kind::transport, fmt::format("{}{})", msg::kBodyTooLarge, url)});
    reply.body += **piece;
  }
  return reply;
}

}  // namespace

std::expected<PeerReply, PeerError> exchange(PeerRequest request, std::size_t max_body) {
  const std::string url = request.url;
  return read_reply(PeerExchange::start(std::move(request)), url, max_body);
}

std::expected<std::unique_ptr<PeerExchange>, PeerError> start_preferring_http3(PeerRequest request) {
  if (request.version == HttpVersion::http3 && is_plain_http_url(request.url))
    request.version = HttpVersion::ordinary;
  if (request.version != HttpVersion::http3) return PeerExchange::start(std::move(request));
  PeerRequest fallback = request;
  auto first = PeerExchange::start(std::move(request));
  if (first || (first.error().kind != PeerError::Kind::setup && first.error().message != msg::kNoHttp3))
    return first;
  fallback.version = HttpVersion::ordinary;
  return PeerExchange::start(std::move(fallback));
}

std::expected<PeerReply, PeerError> exchange_preferring_http3(PeerRequest request, std::size_t max_body) {
  const std::string url = request.url;
  return read_reply(start_preferring_http3(std::move(request)), url, max_body);
}

bool is_loopback_url(std::string_view url) {
  const std::string host = url_host(url);
  if (host == "localhost" || host == "::1") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  return false;
}

bool is_plain_http_url(std::string_view url) { return base::ascii_lower(url.substr(0, 7)) == "http://"; }

std::string join_url(std::string_view base_url, std::string_view path) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  return std::string(base_url) + std::string(path);
}

}  // namespace vandrelle::peer
