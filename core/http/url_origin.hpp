// The origin of a web address: scheme, host and port, compared as a browser compares them.
//
// A browser and its URL library write a scheme's default port as nothing: the page
// "http://127.0.0.1:80/" is "http://127.0.0.1/" once loaded, and its requests carry the "Origin"
// header "http://127.0.0.1". Every check of a page or a request against an expected origin goes
// through `url_origin`, so a server on port 80 or 443 is the same origin whichever way the address
// was written.
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vandrelle::http {

struct UrlOrigin {
  std::string scheme;      // "http" or "https", lower case
  std::string host;        // lower case; an IPv6 address without its brackets
  std::uint16_t port = 0;  // the written port, else the scheme's default (80, 443)

  bool operator==(const UrlOrigin&) const = default;
};

// The origin of `url`: an "Origin" header value ("http://host[:port]") or a whole address whose
// authority ends at the first "/", "?" or "#". None for another scheme, a user part ("user@"), an
// empty host, a port that is not 1 to 65535 in at most five digits, or a bracket left open.
std::optional<UrlOrigin> url_origin(std::string_view url);

}  // namespace vandrelle::http
