#include "core/com/update/fetch.hpp"

#include <algorithm>
#include <memory>
#include <mutex>

#include <curl/curl.h>

namespace vandrelle::com::update::detail {

namespace {

struct Transfer {
  const std::function<bool(std::string_view)>* sink;
  std::uint64_t max_bytes;
  std::uint64_t received = 0;
  bool too_large = false;
  bool sink_stopped = false;
  CURL* curl;
};

// The body arrives here. Bodies of error statuses are dropped: they are the server's error page,
// not the document asked for.
std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  long status = 0;
  curl_easy_getinfo(transfer.curl, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 400) return bytes;
  transfer.received += bytes;
  if (transfer.max_bytes != 0 && transfer.received > transfer.max_bytes) {
    transfer.too_large = true;
    return 0;
  }
  if (!(*transfer.sink)(std::string_view(data, bytes))) {
    transfer.sink_stopped = true;
    return 0;
  }
  return bytes;
}

struct CurlFree {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct ListFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

std::string with_timestamp(std::string_view url) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const long long millis =
      std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
  return std::string(url) + "?ts=" + std::to_string(millis);
}

std::expected<long, FetchFailure> https_get(const std::string& url, const FetchOptions& options,
                                            const std::function<bool(std::string_view)>& sink) {
  // curl_global_init is not thread-safe; every later call is.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) return std::unexpected(FetchFailure{FetchFailure::Kind::transport, 0, "curl_easy_init failed"});
  std::unique_ptr<curl_slist, ListFree> headers;
  for (const auto& header : options.headers)
    headers.reset(curl_slist_append(headers.release(), header.c_str()));
  Transfer transfer{&sink, options.max_bytes, 0, false, false, curl.get()};
  char error_text[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // The addresses are https by construction; a redirect may not lead anywhere else either.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file.c_str());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count() * 1000));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout.count() * 1000));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);  // time-outs without SIGALRM in a threaded daemon
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_data);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  const CURLcode code = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (transfer.too_large)
    return std::unexpected(FetchFailure{FetchFailure::Kind::too_large, status, "body too large"});
  if (transfer.sink_stopped)
    return std::unexpected(FetchFailure{FetchFailure::Kind::sink, status, "sink stopped"});
  if (code != CURLE_OK) {
    std::string reason = error_text[0] != 0 ? error_text : curl_easy_strerror(code);
    return std::unexpected(FetchFailure{FetchFailure::Kind::transport, status, std::move(reason)});
  }
  if (status >= 400)
    return std::unexpected(
        FetchFailure{FetchFailure::Kind::http_status, status, "status " + std::to_string(status)});
  return status;
}

}  // namespace vandrelle::com::update::detail
