/*
 * Runs one blocking libcurl transfer per call on its own easy handle, so concurrent calls share
 * nothing. While the transfer runs, two callbacks fill the response's body and header map through
 * raw pointers, and the status is read only after it succeeds.
 */
#include "core/server/testing/http_client.hpp"

#include <cctype>

#include <curl/curl.h>

namespace vandrelle::testing {

namespace {

size_t append_body(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// libcurl passes one header line per call. "Content-Length: 5\r\n" is stored as "content-length"
// with "5"; the status line and the closing blank line have no colon and are skipped.
size_t store_header(char* data, size_t size, size_t n, void* out) {
  std::string line(data, size * n);
  const auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    value.erase(value.find_last_not_of("\r\n") + 1);
    (*static_cast<std::map<std::string, std::string>*>(out))[name] = value;
  }
  // Any other count would make libcurl abort the transfer.
  return size * n;
}

}  // namespace

HttpResponse fetch(const std::string& url, const std::string& method, const std::string& body,
                   const std::vector<std::string>& headers, long timeout_seconds,
                   const std::string& source_address) {
  HttpResponse response;
  CURL* curl = curl_easy_init();
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  // Changing the method word alone would leave libcurl waiting for a body that a HEAD reply never
  // carries.
  if (method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  if (!body.empty()) {
    // libcurl keeps this pointer without copying, so body must outlive the transfer; the explicit
    // size lets it contain zero bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  // The "host!" prefix makes libcurl take the rest as an address, not an interface name.
  if (!source_address.empty()) curl_easy_setopt(curl, CURLOPT_INTERFACE, ("host!" + source_address).c_str());
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, timeout_seconds);
  // Keeps time-outs free of signals, since tests call this from several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, store_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response.headers);
  // On failure status stays 0, though headers and body may hold what arrived earlier.
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return response;
}

}  // namespace vandrelle::testing
