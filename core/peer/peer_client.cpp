#include "core/peer/peer_client.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "core/peer/h3_client.hpp"
#include "core/peer/messages.hpp"

namespace vandrelle::peer {

namespace {

// How long one wait for socket activity lasts before the transfer is driven again (curl's own
// timers are checked on each round). Kept short: bytes curl or TLS has already read (after a
// paused transfer resumes, say) make no socket activity, and a long wait stalled a large reply
// for a second each time.
constexpr int kPollWaitMs = 50;
// A pulled body holds at most about this much that its reader has not taken; past it the transfer
// pauses until the reader catches up.
constexpr std::size_t kHeldLimitBytes = 256u << 10;
// curl's receive buffer: large pieces keep a fast loopback transfer from being a string of small
// writes.
constexpr long kReceiveBufferBytes = 256 * 1024;
// Idle connections kept to peers across exchanges.
constexpr long kSharedConnections = 64;

// Connections and name look-ups of the exchanges that may share them. TLS sessions are not shared:
// a resumed session skips the certificate, and every connection shows its certificate to the pin
// check.
class SharedConnections {
 public:
  static CURLSH* get() {
    static SharedConnections* shared = [] {
      auto* s = new SharedConnections();  // lives until the process ends, as its users may
      if (s->share_ == nullptr) {
        delete s;
        return static_cast<SharedConnections*>(nullptr);
      }
      return s;
    }();
    return shared == nullptr ? nullptr : shared->share_;
  }

 private:
  SharedConnections() {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return;
    CURLSH* share = curl_share_init();
    if (share == nullptr) return;
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &SharedConnections::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &SharedConnections::unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    if (curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) != CURLSHE_OK ||
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) != CURLSHE_OK) {
      curl_share_cleanup(share);
      return;
    }
    share_ = share;
  }
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<SharedConnections*>(self)->locks_[static_cast<std::size_t>(data) % kLocks].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<SharedConnections*>(self)->locks_[static_cast<std::size_t>(data) % kLocks].unlock();
  }

  static constexpr std::size_t kLocks = CURL_LOCK_DATA_LAST;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, kLocks> locks_;
};

// Multi handles of finished exchanges, kept for the next ones: making one opens a socket pair
// (curl's wake-up channel), which is a measurable share of a small forwarded request.
class MultiPool {
 public:
  static CURLM* take() {
    MultiPool& pool = get();
    {
      std::lock_guard lock(pool.mu_);
      if (!pool.free_.empty()) {
        CURLM* multi = pool.free_.back();
        pool.free_.pop_back();
        return multi;
      }
    }
    CURLM* multi = curl_multi_init();
    // A multi handle with one transfer would keep at most four idle connections in the shared
    // cache and close the rest; concurrent forwarded requests would then pay a TLS handshake each.
    if (multi != nullptr) curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, kSharedConnections);
    return multi;
  }
  // `multi` holds no transfer any more.
  static void give_back(CURLM* multi) {
    MultiPool& pool = get();
    {
      std::lock_guard lock(pool.mu_);
      if (pool.free_.size() < kKept) {
        pool.free_.push_back(multi);
        return;
      }
    }
    curl_multi_cleanup(multi);
  }

 private:
  static MultiPool& get() {
    static MultiPool* pool = new MultiPool();  // lives until the process ends, as its users may
    return *pool;
  }
  static constexpr std::size_t kKept = 64;
  std::mutex mu_;
  std::vector<CURLM*> free_;  // GUARDED_BY(mu_)
};

bool global_init() {
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ok;
}

std::string hex(const unsigned char* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 15]);
  }
  return out;
}

std::optional<std::string> certificate_sha256(X509* certificate) {
  if (certificate == nullptr) return std::nullopt;
  unsigned char* der = nullptr;
  const int length = i2d_X509(certificate, &der);
  if (length <= 0) return std::nullopt;
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int digest_length = 0;
  const bool ok = EVP_Digest(der, static_cast<std::size_t>(length), digest.data(), &digest_length,
                             EVP_sha256(), nullptr) == 1;
  OPENSSL_free(der);
  if (!ok) return std::nullopt;
  return hex(digest.data(), digest_length);
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The host of an absolute URL, without brackets and port, lower-cased; empty when there is none.
std::string url_host(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return {};
  std::string_view rest = url.substr(scheme_end + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (rest.starts_with('[')) {
    const std::size_t close = rest.find(']');
    return close == std::string_view::npos ? std::string() : lower(rest.substr(1, close - 1));
  }
  return lower(rest.substr(0, rest.find(':')));
}

}  // namespace

struct PeerExchange::Rep {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* header_lines = nullptr;
  PeerRequest request;
  std::array<char, CURL_ERROR_SIZE> error_text{};

  HeaderList reply_headers;
  bool head_done = false;
  std::string held;  // body bytes the owner has not taken yet
  bool paused = false;
  bool done = false;
  CURLcode result = CURLE_OK;
  std::size_t body_sent = 0;

  std::optional<std::string> seen_digest;
  bool pin_mismatch = false;
  std::unique_ptr<H3Exchange> h3;  // set instead of the curl handles for an exchange over HTTP/3
  std::string body_source_error;

  ~Rep() {
    if (easy != nullptr) {
      if (multi != nullptr) curl_multi_remove_handle(multi, easy);
      curl_easy_cleanup(easy);
    }
    // A fresh client keeps nothing of its own for later exchanges.
    if (multi != nullptr) {
      if (request.fresh_client) {
        curl_multi_cleanup(multi);
      } else {
        MultiPool::give_back(multi);
      }
    }
    curl_slist_free_all(header_lines);
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self_ptr) {
    auto* self = static_cast<Rep*>(self_ptr);
    const std::size_t n = size * count;
    if (self->held.size() >= kHeldLimitBytes) {
      self->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    self->head_done = true;
    self->held.append(data, n);
    return n;
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self_ptr) {
    auto* self = static_cast<Rep*>(self_ptr);
    const std::size_t n = size * count;
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      // A new status line (after an interim 1xx reply): only the final head's fields count.
      self->reply_headers.clear();
      return n;
    }
    if (line.empty()) {
      long code = 0;
      curl_easy_getinfo(self->easy, CURLINFO_RESPONSE_CODE, &code);
      if (code >= 200) self->head_done = true;
      return n;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    self->reply_headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    return n;
  }

  static std::size_t on_read(char* data, std::size_t size, std::size_t count, void* self_ptr) {
    auto* self = static_cast<Rep*>(self_ptr);
    auto got = self->request.body_source(data, size * count);
    if (!got) {
      self->body_source_error = got.error();
      return CURL_READFUNC_ABORT;
    }
    self->body_sent += *got;
    return *got;
  }

  // Replaces chain building: any issuer is accepted, and the leaf's digest decides.
  static int verify_certificate(X509_STORE_CTX* store, void* self_ptr) {
    auto* self = static_cast<Rep*>(self_ptr);
    self->seen_digest = certificate_sha256(X509_STORE_CTX_get0_cert(store));
    const auto& expected = self->request.pin.expected;
    if (expected && (!self->seen_digest || *self->seen_digest != *expected)) {
      self->pin_mismatch = true;
      X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
      return 0;
    }
    return 1;
  }

  static CURLcode on_ssl_context(CURL*, void* ssl_context, void* self_ptr) {
    auto* context = static_cast<SSL_CTX*>(ssl_context);
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(context, &Rep::verify_certificate, self_ptr);
    return CURLE_OK;
  }

  void step(bool wait) {
    int running = 0;
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
      if (m->msg == CURLMSG_DONE) {
        done = true;
        result = m->data.result;
      }
    }
    if (!done && wait) curl_multi_poll(multi, nullptr, 0, kPollWaitMs, nullptr);
  }

  std::string detail() const {
    if (!body_source_error.empty()) return body_source_error;
    const std::string text(error_text.data());
    return text.empty() ? std::string(curl_easy_strerror(result)) : text;
  }

  PeerError failure() const {
    if (pin_mismatch)
      return {PeerError::Kind::certificate, fmt::format(msg::kCertificateMismatch, request.pin.server_name)};
    return {PeerError::Kind::transport,
            fmt::format("{}{}): {}", msg::kErrorSendingRequest, request.url, detail())};
  }
};

PeerExchange::PeerExchange(std::unique_ptr<Rep> rep) : rep_(std::move(rep)) {}
PeerExchange::~PeerExchange() = default;

std::expected<std::unique_ptr<PeerExchange>, PeerError> PeerExchange::start(PeerRequest request) {
  const auto setup_error = [](std::string text) {
    return std::unexpected(PeerError{PeerError::Kind::setup, std::move(text)});
  };
  if (!global_init()) return setup_error(std::string(msg::kNoClient));
  if (request.pin.expected && is_plain_http_url(request.url))
    return setup_error(fmt::format(msg::kPinnedButPlain, request.pin.server_name));
  if (request.version == HttpVersion::http3) {
    auto h3 = H3Exchange::start(std::move(request));
    if (!h3) return std::unexpected(std::move(h3.error()));
    auto rep = std::make_unique<Rep>();
    rep->h3 = std::move(*h3);
    return std::unique_ptr<PeerExchange>(new PeerExchange(std::move(rep)));
  }
  CURLSH* share = request.fresh_client ? nullptr : SharedConnections::get();
  if (!request.fresh_client && share == nullptr) return setup_error(std::string(msg::kNoClient));

  auto rep = std::make_unique<Rep>();
  rep->request = std::move(request);
  PeerRequest& r = rep->request;
  rep->multi = r.fresh_client ? curl_multi_init() : MultiPool::take();
  rep->easy = curl_easy_init();
  if (rep->multi == nullptr || rep->easy == nullptr) return setup_error(std::string(msg::kNoClient));
  for (const auto& [name, value] : r.headers) {
    // "Name;" is curl's way of sending a field with an empty value.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    rep->header_lines = curl_slist_append(rep->header_lines, line.c_str());
  }
  // The peer's transport answers "Expect: 100-continue" on its own; curl would otherwise wait a
  // second for that answer before every large body.
  rep->header_lines = curl_slist_append(rep->header_lines, "Expect:");

  CURL* e = rep->easy;
  if (share != nullptr) curl_easy_setopt(e, CURLOPT_SHARE, share);
  curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, rep->error_text.data());
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(e, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &Rep::on_ssl_context);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, rep.get());
  if (r.version == HttpVersion::http3) {
    if (curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_3ONLY) != CURLE_OK)
      return std::unexpected(PeerError{PeerError::Kind::transport, std::string(msg::kNoHttp3)});
  } else {
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
  }
  if (r.total_limit.count() > 0)
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(r.total_limit.count()));
  if (r.connect_limit.count() > 0)
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(r.connect_limit.count()));
  if (r.idle_limit.count() > 0) {
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(r.idle_limit.count()));
  }

  const bool head = r.method == "HEAD";
  const bool has_body = static_cast<bool>(r.body_source) || r.body.has_value();
  if (head) {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (has_body) {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    if (r.body_source) {
      curl_easy_setopt(e, CURLOPT_READFUNCTION, &Rep::on_read);
      curl_easy_setopt(e, CURLOPT_READDATA, rep.get());
      if (r.body_length) {
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(*r.body_length));
      } else {
        rep->header_lines = curl_slist_append(rep->header_lines, "Transfer-Encoding: chunked");
      }
    } else {
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body->data());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body->size()));
    }
    if (r.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  } else if (r.method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, rep->header_lines);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Rep::on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, rep.get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Rep::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, rep.get());
  if (curl_multi_add_handle(rep->multi, e) != CURLM_OK) return setup_error(std::string(msg::kNoClient));

  while (!rep->head_done && !rep->done) rep->step(/*wait=*/true);
  long code = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
  if (code == 0 || !rep->head_done) return std::unexpected(rep->failure());
  return std::unique_ptr<PeerExchange>(new PeerExchange(std::move(rep)));
}

int PeerExchange::status() const {
  if (rep_->h3) return rep_->h3->status();
  long code = 0;
  curl_easy_getinfo(rep_->easy, CURLINFO_RESPONSE_CODE, &code);
  return static_cast<int>(code);
}

const HeaderList& PeerExchange::headers() const {
  return rep_->h3 ? rep_->h3->headers() : rep_->reply_headers;
}

std::optional<std::string> PeerExchange::certificate_digest() const {
  return rep_->h3 ? rep_->h3->certificate_digest() : rep_->seen_digest;
}

bool PeerExchange::has_data() const {
  return rep_->h3 ? rep_->h3->has_data() : !rep_->held.empty() || rep_->done;
}

bool PeerExchange::complete() const {
  if (rep_->h3) return rep_->h3->complete();
  return rep_->done && rep_->result == CURLE_OK && rep_->held.empty() && !rep_->paused;
}

std::expected<std::optional<std::string>, std::string> PeerExchange::next_chunk() {
  if (rep_->h3) return rep_->h3->next_chunk();
  Rep& r = *rep_;
  for (;;) {
    if (!r.held.empty()) {
      // TLS hands over one record (16 KiB) at a time: take what else has already arrived, so that
      // the pieces are large and the reader is woken once per piece, not once per record.
      for (int more = 0; more < 64 && !r.done && !r.paused && r.held.size() < kHeldLimitBytes; ++more) {
        const std::size_t had = r.held.size();
        r.step(/*wait=*/false);
        if (r.held.size() == had) break;
      }
      std::string piece = std::move(r.held);
      r.held.clear();
      if (r.paused) {
        r.paused = false;
        curl_easy_pause(r.easy, CURLPAUSE_CONT);
      }
      return piece;
    }
    if (r.done) {
      if (r.result != CURLE_OK) return std::unexpected(r.detail());
      return std::optional<std::string>();
    }
    r.step(/*wait=*/false);
    if (r.held.empty() && !r.done) r.step(/*wait=*/true);
  }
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
      return std::unexpected(PeerError{PeerError::Kind::transport,
                                       fmt::format("{}{}): {}", msg::kErrorReadingBody, url, piece.error())});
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

bool is_plain_http_url(std::string_view url) { return lower(url.substr(0, 7)) == "http://"; }

std::string join_url(std::string_view base_url, std::string_view path) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  return std::string(base_url) + std::string(path);
}

}  // namespace vandrelle::peer
