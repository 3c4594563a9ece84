/*
 * Runs HTTP exchanges through libcurl in two ways: a pull transfer whose owner's thread drives a
 * multi handle whenever it wants more of the reply, and a one-shot fetch that pushes body pieces
 * into a sink. Both set up their easy handle with the same option code, and the library's
 * callbacks reach their state through raw pointers, so that state has to stay at one address until
 * the transfer ends. In a pull transfer, start() runs until the reply head is in or the transfer
 * is over; next_chunk() then hands out what the body callback gathered and resumes a transfer that
 * was paused for lack of room. Pull transfers that allow reuse share connections process-wide, and
 * the peer kind also recycles its multi handles.
 */
#include "core/peer/http_client/http_client.hpp"

#include <array>
#include <mutex>
#include <optional>

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace vandrelle::peer {

namespace {

// Idle connections a pooled multi handle keeps to peers across exchanges.
constexpr long kSharedConnections = 64;

// The static runs the initialisation once, with concurrent first callers waiting for it. A failure
// is remembered and not tried again.
bool global_init() {
  // curl_global_init is not thread-safe; every later call of the library is.
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ok;
}

// A share handle over the data that exchanges of one kind may share. Its data is used from many
// threads, so each kind of data has its own lock.
class Share {
 public:
  // Connections and name look-ups; TLS sessions too when `sessions` (a resumed session skips the
  // certificate, so pinned exchanges never share them).
  static CURLSH* get(bool sessions) {
    // Both shares are made on the first call, whichever kind is asked for. One that could not be
    // made stays null for the life of the process.
    static Share* pinned = make(false);
    static Share* verified = make(true);
    Share* share = sessions ? verified : pinned;
    return share == nullptr ? nullptr : share->share_;
  }

 private:
  // The constructor reports failure by leaving `share_` null, which is turned into a null pointer
  // here.
  static Share* make(bool sessions) {
    auto* s = new Share(sessions);  // lives until the process ends, as its users may
    if (s->share_ == nullptr) {
      delete s;
      return nullptr;
    }
    return s;
  }
  // `share_` is assigned only as the last step, so every early return leaves the null that make()
  // tests for.
  explicit Share(bool sessions) {
    if (!global_init()) return;
    CURLSH* share = curl_share_init();
    if (share == nullptr) return;
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Share::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Share::unlock);
    // The lock callbacks find their mutexes through this pointer, so the object must not move
    // while the handle lives.
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    // All or nothing: if one kind of data cannot be shared, the whole handle is dropped. The
    // session kind is requested only when `sessions` is set.
    if (curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) != CURLSHE_OK ||
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) != CURLSHE_OK ||
        (sessions && curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK)) {
      curl_share_cleanup(share);
      return;
    }
    share_ = share;
  }
  // The access kind (shared or single) is ignored and every lock is exclusive. unlock() has to
  // compute the same index, or it would release a mutex that is not held.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Share*>(self)->locks_[static_cast<std::size_t>(data) % kLocks].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Share*>(self)->locks_[static_cast<std::size_t>(data) % kLocks].unlock();
  }

  // One more than the highest kind of data, so the modulo leaves each known kind its own mutex and
  // merely keeps the index within the array.
  static constexpr std::size_t kLocks = CURL_LOCK_DATA_LAST;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, kLocks> locks_;
};

// Multi handles of finished peer exchanges, kept for the next ones: making one opens a socket
// pair (the library's wake-up channel), which is a measurable share of a small forwarded request.
class MultiPool {
 public:
  // Hands out the handle returned last, or makes a new one. May return null when the library
  // cannot make one.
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
    // Made after the lock is released, so other threads do not wait for it.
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
    // Reached only when the pool already holds kKept handles; the surplus one is destroyed outside
    // the lock.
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

// Two lowercase digits per byte, high half first: 0xa7 gives 10 and 7, hence "a7".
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

// SHA-256 over the certificate's whole DER encoding, as 64 lowercase hex digits. A pin is compared
// with it as a string, so a pin in capitals or with separators would not match.
std::optional<std::string> certificate_sha256(X509* certificate) {
  if (certificate == nullptr) return std::nullopt;
  unsigned char* der = nullptr;
  // With a null `der` the library allocates the buffer itself, which is why it is released with
  // OPENSSL_free below.
  const int length = i2d_X509(certificate, &der);
  if (length <= 0) return std::nullopt;
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int digest_length = 0;
  const bool ok = EVP_Digest(der, static_cast<std::size_t>(length), digest.data(), &digest_length,
                             EVP_sha256(), nullptr) == 1;
  // Released before the result is looked at, so that both outcomes free it.
  OPENSSL_free(der);
  if (!ok) return std::nullopt;
  return hex(digest.data(), digest_length);
}

// The state the library's callbacks of one exchange reach through their user pointer.
struct Callbacks {
  // Borrowed: the options must outlive the transfer, since the callbacks read them while it runs.
  const HttpOptions* options = nullptr;
  // Filled by the handshake callback of pinned mode, and empty in exchanges where that callback
  // did not run.
  std::optional<std::string> seen_digest;
  bool pin_mismatch = false;
  std::optional<http::BodyError> body_source_error;  // why the pulled request body stopped
  std::uint64_t body_sent = 0;

  // Lets the body source fill at most size * count bytes. A result of 0 tells the library that the
  // body has ended; an error is kept for the caller and aborts the transfer.
  static std::size_t on_read(char* data, std::size_t size, std::size_t count, void* self_ptr) {
    auto* self = static_cast<Callbacks*>(self_ptr);
    auto got = self->options->body_source(data, size * count);
    if (!got) {
      self->body_source_error = std::move(got.error());
      return CURL_READFUNC_ABORT;
    }
    self->body_sent += *got;
    return *got;
  }

  // Called when the library must send the body again, for instance after a redirect. Only a rewind
  // to the very start is possible, because the source can restart but not jump.
  static int on_seek(void* self_ptr, curl_off_t offset, int origin) {
    auto* self = static_cast<Callbacks*>(self_ptr);
    if (offset != 0 || origin != SEEK_SET || !self->options->body_restart) return CURL_SEEKFUNC_CANTSEEK;
    if (!self->options->body_restart()) return CURL_SEEKFUNC_FAIL;
    self->body_sent = 0;
    return CURL_SEEKFUNC_OK;
  }

  // Replaces chain building: any issuer is accepted, and the leaf's digest decides.
  static int verify_certificate(X509_STORE_CTX* store, void* self_ptr) {
    auto* self = static_cast<Callbacks*>(self_ptr);
    // Recorded before the comparison, so the digest can be reported after a mismatch too.
    self->seen_digest = certificate_sha256(X509_STORE_CTX_get0_cert(store));
    const auto& expected = self->options->pinned_sha256;
    // Without a pin any certificate passes and its digest is only noted. With one, a digest that
    // could not be computed counts as a mismatch.
    if (expected && (!self->seen_digest || *self->seen_digest != *expected)) {
      self->pin_mismatch = true;
      X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
      return 0;
    }
    return 1;
  }

  static CURLcode on_ssl_context(CURL*, void* ssl_context, void* self_ptr) {
    auto* context = static_cast<SSL_CTX*>(ssl_context);
    // The library prepared this context with peer checks off. In that mode a client's handshake
    // goes on whatever the verification says, so the mode must be turned on for the callback's
    // refusal to count.
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(context, &Callbacks::verify_certificate, self_ptr);
    return CURLE_OK;
  }

  // Runs for each address the library is about to connect to, after name look-up, so the check
  // sees the real address and not the host name. A refusal fails that connection attempt.
  static curl_socket_t open_socket(void* self_ptr, curlsocktype, curl_sockaddr* address) {
    auto* self = static_cast<Callbacks*>(self_ptr);
    if (!self->options->address_allowed(&address->addr)) return CURL_SOCKET_BAD;
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  }
};

// Every option of `o` on the easy handle `e`, except the reply's callbacks. `headers` receives
// the request's header list (owned by the caller until the transfer ends).
void apply_options(CURL* e, const HttpOptions& o, Callbacks& callbacks, char* error_text,
                   curl_slist*& headers) {
  for (const std::string& line : o.header_lines) headers = curl_slist_append(headers, line.c_str());
  curl_easy_setopt(e, CURLOPT_URL, o.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, o.protocols.c_str());
  // Without a positive limit redirects are not followed, and the caller gets the 3xx reply itself.
  if (o.max_redirects > 0) {
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, o.max_redirects);
    if (!o.redirect_protocols.empty())
      curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, o.redirect_protocols.c_str());
  } else {
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  }
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);  // time-outs without SIGALRM in a threaded program
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_text);
  if (o.receive_buffer > 0) curl_easy_setopt(e, CURLOPT_BUFFERSIZE, o.receive_buffer);
  // The library's chain and host name checks are off because the callback set in on_ssl_context
  // decides instead. Session caching is off since a resumed session would not present a
  // certificate to it.
  if (o.tls == TlsCheck::pinned) {
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &Callbacks::on_ssl_context);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &callbacks);
  } else {
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!o.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, o.ca_file.c_str());
  }
  // HTTP/2 is negotiated over TLS only; plain http URLs stay with HTTP/1.1.
  if (o.http2) curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
  if (o.total_limit.count() > 0)
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(o.total_limit.count()));
  if (o.connect_limit.count() > 0)
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_limit.count()));
  // The transfer fails when it stays below 1 byte per second for this long. The library reads this
  // number as seconds, while the two limits above are passed as milliseconds.
  if (o.idle_limit.count() > 0) {
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(o.idle_limit.count()));
  }
  if (o.max_file_size > 0)
    curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(o.max_file_size));
  if (!o.user_agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, o.user_agent.c_str());
  // Installed only when there is a check to call, as open_socket calls it without testing.
  if (o.address_allowed) {
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Callbacks::open_socket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &callbacks);
  }

  const bool has_body = static_cast<bool>(o.body_source) || o.body.has_value();
  // NOBODY rather than a custom method word: otherwise the library would wait for a body that a
  // HEAD reply does not have. A request body is ignored here.
  if (o.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (has_body) {
    // POST switches on the sending of a body for every method; the word alone is replaced further
    // down. A PUT with a body is thus a POST transfer that says "PUT". If both are set,
    // `body_source` wins over `body`.
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    if (o.body_source) {
      curl_easy_setopt(e, CURLOPT_READFUNCTION, &Callbacks::on_read);
      curl_easy_setopt(e, CURLOPT_READDATA, &callbacks);
      if (o.body_restart) {
        curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &Callbacks::on_seek);
        curl_easy_setopt(e, CURLOPT_SEEKDATA, &callbacks);
      }
      // A known length is announced to the peer; an unknown one needs chunked encoding, whose end
      // is marked by the source returning 0.
      if (o.body_length) {
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(*o.body_length));
      } else {
        headers = curl_slist_append(headers, "Transfer-Encoding: chunked");
      }
    } else {
      // The library does not copy these bytes, so the body must stay in place until the transfer
      // ends. The explicit size lets it contain zero bytes.
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, o.body->data());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(o.body->size()));
    }
    if (o.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, o.method.c_str());
  } else if (o.method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, o.method.c_str());
  }
  // Set last because the list may have grown: with no header lines it is still null until the
  // chunked line above creates its first entry.
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
}

}  // namespace

// All state of one pull transfer. The library's handles keep raw pointers into it, so it lives on
// the heap and must not be moved or copied once start() has set them.
struct HttpTransfer::Rep {
  HttpOptions options;
  PullPace pace;
  Callbacks callbacks;
  CURLM* multi = nullptr;
  bool pooled = false;  // `multi` goes back to the pool
  CURL* easy = nullptr;
  curl_slist* header_lines = nullptr;
  // Starts zeroed, so an empty text means the library left no detail.
  std::array<char, CURL_ERROR_SIZE> error_text{};

  HeaderList reply_headers;
  bool head_done = false;
  std::string held;  // body bytes the owner has not taken yet
  // The library is holding back a piece that on_body refused; next_chunk() has to resume the
  // transfer.
  bool paused = false;
  bool done = false;
  // Meaningful only once `done` is set.
  CURLcode result = CURLE_OK;

  // The easy handle leaves the multi handle first, because the pool takes only multi handles
  // without transfers. The header list goes last, after the handle that points to it. The null
  // tests serve a start() that failed halfway.
  ~Rep() {
    if (easy != nullptr) {
      if (multi != nullptr) curl_multi_remove_handle(multi, easy);
      curl_easy_cleanup(easy);
    }
    if (multi != nullptr) {
      if (pooled) {
        MultiPool::give_back(multi);
      } else {
        curl_multi_cleanup(multi);
      }
    }
    curl_slist_free_all(header_lines);
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self_ptr) {
    auto* self = static_cast<Rep*>(self_ptr);
    const std::size_t n = size * count;
    // Tested before appending, so `held` can pass the limit by one piece: with a limit of 65536
    // and 65535 bytes held, a 16384-byte piece is still taken, making 81919. A refused piece is
    // not lost; the library delivers it again after the resume.
    if (self->held.size() >= self->pace.held_limit) {
      self->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    self->head_done = true;
    self->held.append(data, n);
    return n;
  }

  // Gets one line per call, status lines and the closing blank line included. It must return the
  // full size even for lines it skips, as any other value fails the transfer.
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
    // A blank line closes a head. After a 103 the code is below 200, so start() goes on waiting
    // for the final head.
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

  // One round: drive the transfer, and wait for activity when it made none.
  void step(bool wait) {
    // The callbacks above run inside curl_multi_perform, on the calling thread, so the fields they
    // change need no lock.
    int running = 0;
    curl_multi_perform(multi, &running);
    int left = 0;
    // The outcome is told only through this queue. The multi handle carries a single transfer, so
    // a DONE message is always this one's.
    while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
      if (m->msg == CURLMSG_DONE) {
        done = true;
        result = m->data.result;
      }
    }
    // Returns early on activity, otherwise after `poll_wait`; this keeps the callers' loops from
    // spinning.
    if (!done && wait) curl_multi_poll(multi, nullptr, 0, static_cast<int>(pace.poll_wait.count()), nullptr);
  }
};

HttpTransfer::HttpTransfer(std::unique_ptr<Rep> rep) : rep_(std::move(rep)) {}
HttpTransfer::~HttpTransfer() = default;

// Blocks until the head has arrived or the transfer is over. An error is returned only when the
// handles could not be set up; a refused connection or a failed handshake yields an object whose
// failed() is true.
std::expected<std::unique_ptr<HttpTransfer>, HttpClientError> HttpTransfer::start(HttpOptions options,
                                                                                  PullPace pace) {
  static constexpr std::string_view kNoClient = "the HTTP client could not be built";
  if (!global_init())
    return std::unexpected(HttpClientError{HttpClientError::Kind::no_client, std::string(kNoClient)});
  CURLSH* share = nullptr;
  if (options.reuse != ConnectionReuse::none) {
    share = Share::get(options.reuse == ConnectionReuse::sessions);
    if (share == nullptr)
      return std::unexpected(HttpClientError{HttpClientError::Kind::no_client, std::string(kNoClient)});
  }
  auto rep = std::make_unique<Rep>();
  // Moved in before any address is taken: the callbacks and the request body point into this copy,
  // not into the parameter.
  rep->options = std::move(options);
  rep->pace = pace;
  rep->callbacks.options = &rep->options;
  rep->pooled = rep->options.reuse == ConnectionReuse::peers;
  rep->multi = rep->pooled ? MultiPool::take() : curl_multi_init();
  rep->easy = curl_easy_init();
  // On this return ~Rep releases whichever handle was made, and a pooled multi handle goes back to
  // the pool.
  if (rep->multi == nullptr || rep->easy == nullptr)
    return std::unexpected(HttpClientError{HttpClientError::Kind::no_client, std::string(kNoClient)});
  CURL* e = rep->easy;
  if (share != nullptr) curl_easy_setopt(e, CURLOPT_SHARE, share);
  apply_options(e, rep->options, rep->callbacks, rep->error_text.data(), rep->header_lines);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Rep::on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, rep.get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Rep::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, rep.get());
  if (curl_multi_add_handle(rep->multi, e) != CURLM_OK)
    return std::unexpected(HttpClientError{HttpClientError::Kind::no_client, std::string(kNoClient)});
  while (!rep->head_done && !rep->done) rep->step(/*wait=*/true);
  return std::unique_ptr<HttpTransfer>(new HttpTransfer(std::move(rep)));
}

bool HttpTransfer::head_done() const { return rep_->head_done; }
bool HttpTransfer::done() const { return rep_->done; }
bool HttpTransfer::failed() const { return rep_->done && rep_->result != CURLE_OK; }

// 0 as long as no status line has arrived.
long HttpTransfer::status() const {
  long code = 0;
  curl_easy_getinfo(rep_->easy, CURLINFO_RESPONSE_CODE, &code);
  return code;
}

const HeaderList& HttpTransfer::headers() const { return rep_->reply_headers; }
std::optional<std::string> HttpTransfer::certificate_digest() const { return rep_->callbacks.seen_digest; }
bool HttpTransfer::pin_mismatch() const { return rep_->callbacks.pin_mismatch; }
// Also true at the end, since next_chunk() then answers without waiting.
bool HttpTransfer::has_data() const { return !rep_->held.empty() || rep_->done; }

// Stays false while body bytes are still untaken, even if the network side has finished.
bool HttpTransfer::complete() const {
  return rep_->done && rep_->result == CURLE_OK && rep_->held.empty() && !rep_->paused;
}

// A failed body source comes first, because the library would only report that a callback aborted.
// Next comes its detailed text, then the general one for the code.
std::string HttpTransfer::error_detail() const {
  if (rep_->callbacks.body_source_error) return rep_->callbacks.body_source_error->message;
  const std::string text(rep_->error_text.data());
  return text.empty() ? std::string(curl_easy_strerror(rep_->result)) : text;
}

// Gives a piece, an empty optional at the end, or an error. Bytes held when a transfer fails are
// handed out first, and the error follows on the next call.
std::expected<std::optional<std::string>, HttpClientError> HttpTransfer::next_chunk() {
  Rep& r = *rep_;
  for (;;) {
    if (!r.held.empty()) {
      // TLS hands over one record (16 KiB) at a time: take what else has already arrived, so that
      // the pieces are large and the reader is woken once per piece, not once per record.
      for (int more = 0; more < 64 && !r.done && !r.paused && r.held.size() < r.pace.held_limit; ++more) {
        const std::size_t had = r.held.size();
        r.step(/*wait=*/false);
        // A round that brought nothing ends the gathering, so the piece in hand is not delayed by
        // waiting for more.
        if (r.held.size() == had) break;
      }
      std::string piece = std::move(r.held);
      // A moved-from string has unspecified content, and on_body appends to it.
      r.held.clear();
      if (r.paused) {
        // Cleared before the resume, as that call may run on_body and pause again; clearing it
        // afterwards would lose the new pause and stall the transfer.
        r.paused = false;
        // May hand the waiting data to on_body at once; `held` is free for it.
        curl_easy_pause(r.easy, CURLPAUSE_CONT);
      }
      return piece;
    }
    if (r.done) {
      if (r.result != CURLE_OK)
        return std::unexpected(HttpClientError{HttpClientError::Kind::transfer, error_detail()});
      return std::optional<std::string>();
    }
    // Tries a round without waiting first and waits only if it brought neither data nor the end.
    r.step(/*wait=*/false);
    if (r.held.empty() && !r.done) r.step(/*wait=*/true);
  }
}

namespace {

// Borrows the sink and the handle from the running http_fetch call.
struct FetchSink {
  const std::function<bool(std::string_view, long)>* sink;
  CURL* easy;

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self_ptr) {
    auto* self = static_cast<FetchSink*>(self_ptr);
    const std::size_t n = size * count;
    long status = 0;
    curl_easy_getinfo(self->easy, CURLINFO_RESPONSE_CODE, &status);
    // A return of 0 for a non-empty piece makes the library stop with a write error; this is how a
    // sink that answers false ends the transfer.
    return (*self->sink)(std::string_view(data, n), status) ? n : 0;
  }
};

struct EasyFree {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct ListFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

// Runs the whole exchange on the caller's thread. Only a missing handle is returned as an error; a
// failed transfer is an outcome with `transferred` false and a text. A 404 counts as transferred,
// with its code in `status`.
std::expected<FetchOutcome, HttpClientError> http_fetch(
    const HttpOptions& options, const std::function<bool(std::string_view, long)>& sink) {
  global_init();  // a failure shows as the handle's
  std::unique_ptr<CURL, EasyFree> curl(curl_easy_init());
  if (!curl)
    return std::unexpected(HttpClientError{HttpClientError::Kind::no_client, "curl_easy_init failed"});
  CURL* e = curl.get();
  Callbacks callbacks;
  callbacks.options = &options;
  std::array<char, CURL_ERROR_SIZE> error_text{};
  curl_slist* header_lines = nullptr;
  apply_options(e, options, callbacks, error_text.data(), header_lines);
  // Taken over only now because apply_options changes the list's head while it builds it. It has
  // to outlive the transfer below.
  const std::unique_ptr<curl_slist, ListFree> owned_headers(header_lines);
  FetchSink fetch_sink{&sink, e};
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &FetchSink::on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &fetch_sink);
  const CURLcode code = curl_easy_perform(e);
  FetchOutcome outcome;
  outcome.transferred = code == CURLE_OK;
  // Read after failures too: it is 0 if no reply came, but holds the real code if the sink stopped
  // the body.
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &outcome.status);
  if (code != CURLE_OK) {
    if (callbacks.body_source_error) {
      outcome.error = callbacks.body_source_error->message;
    } else {
      outcome.error =
          error_text[0] != 0 ? std::string(error_text.data()) : std::string(curl_easy_strerror(code));
    }
  }
  // The library owns this string and frees it with the handle, so it is copied into the outcome.
  // After redirects it is the last URL requested.
  char* effective = nullptr;
  curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &effective);
  outcome.effective_url = effective != nullptr ? effective : options.url;
  return outcome;
}

}  // namespace vandrelle::peer
