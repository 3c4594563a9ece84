#include "core/peer/http_client/parsed_url.hpp"

#include <curl/curl.h>

namespace vandrelle::peer {

namespace {

CURLUPart library_part(ParsedUrl::Part part) {
  switch (part) {
    case ParsedUrl::Part::url:
      return CURLUPART_URL;
    case ParsedUrl::Part::scheme:
      return CURLUPART_SCHEME;
    case ParsedUrl::Part::host:
      return CURLUPART_HOST;
    case ParsedUrl::Part::path:
      return CURLUPART_PATH;
    case ParsedUrl::Part::query:
      return CURLUPART_QUERY;
    case ParsedUrl::Part::fragment:
      return CURLUPART_FRAGMENT;
    case ParsedUrl::Part::user:
      return CURLUPART_USER;
    case ParsedUrl::Part::password:
      return CURLUPART_PASSWORD;
  }
  return CURLUPART_URL;
}

}  // namespace

ParsedUrl::ParsedUrl() : handle_(curl_url()) {}
ParsedUrl::~ParsedUrl() { curl_url_cleanup(static_cast<CURLU*>(handle_)); }

bool ParsedUrl::set_url(const std::string& url, bool any_scheme) {
  return curl_url_set(static_cast<CURLU*>(handle_), CURLUPART_URL, url.c_str(),
                      any_scheme ? CURLU_NON_SUPPORT_SCHEME : 0) == CURLUE_OK;
}

void ParsedUrl::set(Part part, const std::optional<std::string>& value) {
  curl_url_set(static_cast<CURLU*>(handle_), library_part(part), value ? value->c_str() : nullptr, 0);
}

std::optional<std::string> ParsedUrl::get(Part part) const {
  char* out = nullptr;
  if (curl_url_get(static_cast<CURLU*>(handle_), library_part(part), &out, 0) != CURLUE_OK || out == nullptr)
    return std::nullopt;
  std::string text(out);
  curl_free(out);
  return text;
}

}  // namespace vandrelle::peer
