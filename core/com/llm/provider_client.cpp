#include "core/com/llm/provider_client.hpp"

#include <array>
#include <mutex>

#include <curl/curl.h>

namespace vandrelle::com::llm {

namespace {

// How long one wait for socket activity lasts before the transfer is driven again (curl's own
// timers, the exchange limit included, are checked on each round).
constexpr int kPollWaitMs = 1000;

// The process-wide client: a share handle over connections, name look-ups and TLS sessions. The
// share handle's data is used from many threads, so each kind of data has its own lock.
class SharedClient {
 public:
  static SharedClient* get() {
    static SharedClient* client = [] {
      auto* c = new SharedClient();  // lives until the process ends, as its users may
      if (!c->ok_) {
        delete c;
        return static_cast<SharedClient*>(nullptr);
      }
      return c;
    }();
    return client;
  }
  CURLSH* share() const { return share_; }

 private:
  SharedClient() {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return;
    share_ = curl_share_init();
    if (share_ == nullptr) return;
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &SharedClient::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &SharedClient::unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    ok_ = curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) == CURLSHE_OK &&
          curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK &&
          curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
  }
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<SharedClient*>(self)->locks_[static_cast<std::size_t>(data) % kLocks].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<SharedClient*>(self)->locks_[static_cast<std::size_t>(data) % kLocks].unlock();
  }

  static constexpr std::size_t kLocks = CURL_LOCK_DATA_LAST;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, kLocks> locks_;
  bool ok_ = false;
};

}  // namespace

struct ProviderExchange::Rep {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::string body;  // the request body; curl reads it in place
  std::array<char, CURL_ERROR_SIZE> error_text{};
  std::string held;     // a chunk the owner has not taken yet
  bool paused = false;  // the transfer waits for `held` to be taken
  bool headers_done = false;
  bool done = false;
  CURLcode result = CURLE_OK;

  ~Rep() {
    if (easy != nullptr) {
      if (multi != nullptr) curl_multi_remove_handle(multi, easy);
      curl_easy_cleanup(easy);
    }
    if (multi != nullptr) curl_multi_cleanup(multi);
    curl_slist_free_all(headers);
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self_ptr) {
    auto* self = static_cast<Rep*>(self_ptr);
    const std::size_t n = size * count;
    // Back-pressure: the next chunk waits inside curl until the owner took this one.
    if (!self->held.empty()) {
      self->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    self->held.assign(data, n);
    self->headers_done = true;
    return n;
  }

  // The blank line after a final (not 1xx) status's headers: the reply can be answered now.
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self_ptr) {
    auto* self = static_cast<Rep*>(self_ptr);
    const std::size_t n = size * count;
    if (n <= 2 && (n == 0 || data[0] == '\r' || data[0] == '\n')) {
      long code = 0;
      curl_easy_getinfo(self->easy, CURLINFO_RESPONSE_CODE, &code);
      if (code >= 200) self->headers_done = true;
    }
    return n;
  }

  // One round: drive the transfer, and wait for activity when it made none.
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

  std::string error_message() const {
    const std::string detail(error_text.data());
    return detail.empty() ? std::string(curl_easy_strerror(result)) : detail;
  }
};

ProviderExchange::ProviderExchange(std::unique_ptr<Rep> rep) : rep_(std::move(rep)) {}
ProviderExchange::~ProviderExchange() = default;

std::expected<std::unique_ptr<ProviderExchange>, std::pair<ProviderExchange::StartError, std::string>>
ProviderExchange::start(ProviderRequest&& request) {
  SharedClient* client = SharedClient::get();
  if (client == nullptr) return std::unexpected(std::pair{StartError::kNoClient, std::string()});
  auto rep = std::make_unique<Rep>();
  rep->multi = curl_multi_init();
  rep->easy = curl_easy_init();
  if (rep->multi == nullptr || rep->easy == nullptr)
    return std::unexpected(std::pair{StartError::kNoClient, std::string()});
  rep->body = std::move(request.body);
  for (const std::string& line : request.headers)
    rep->headers = curl_slist_append(rep->headers, line.c_str());
  // curl adds "Expect: 100-continue" to large bodies and then waits for an answer many servers
  // never send; a picture chat would stall a second for nothing.
  rep->headers = curl_slist_append(rep->headers, "Expect:");

  CURL* e = rep->easy;
  curl_easy_setopt(e, CURLOPT_SHARE, client->share());
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_POST, 1L);
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, rep->body.data());
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(rep->body.size()));
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, rep->headers);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(kProviderExchangeLimit.count() * 1000));
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, rep->error_text.data());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Rep::on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, rep.get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Rep::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, rep.get());
  if (curl_multi_add_handle(rep->multi, e) != CURLM_OK)
    return std::unexpected(std::pair{StartError::kNoClient, std::string()});

  while (!rep->headers_done && !rep->done) rep->step(/*wait=*/true);
  long code = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
  if (code == 0 || (rep->done && rep->result != CURLE_OK && !rep->headers_done))
    return std::unexpected(std::pair{StartError::kTransfer, rep->error_message()});
  return std::unique_ptr<ProviderExchange>(new ProviderExchange(std::move(rep)));
}

long ProviderExchange::status() const {
  long code = 0;
  curl_easy_getinfo(rep_->easy, CURLINFO_RESPONSE_CODE, &code);
  return code;
}

std::expected<std::optional<std::string>, std::string> ProviderExchange::next_chunk() {
  Rep& r = *rep_;
  for (;;) {
    if (!r.held.empty()) {
      std::string chunk = std::move(r.held);
      r.held.clear();
      if (r.paused) {
        r.paused = false;
        // May hand the waiting data to on_body at once; `held` is free for it.
        curl_easy_pause(r.easy, CURLPAUSE_CONT);
      }
      return chunk;
    }
    if (r.done) {
      if (r.result != CURLE_OK) return std::unexpected(r.error_message());
      return std::optional<std::string>();
    }
    r.step(/*wait=*/false);
    if (r.held.empty() && !r.done) r.step(/*wait=*/true);
  }
}

std::expected<std::string, std::string> ProviderExchange::read_all() {
  std::string out;
  for (;;) {
    auto chunk = next_chunk();
    if (!chunk) return std::unexpected(std::move(chunk.error()));
    if (!*chunk) return out;
    out += **chunk;
  }
}

}  // namespace vandrelle::com::llm
