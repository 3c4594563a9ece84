#include "core/http/url_origin.hpp"

#include "base/text_case.hpp"

namespace vandrelle::http {

std::optional<UrlOrigin> url_origin(std::string_view url) {
  const std::size_t colon = url.find("://");
  if (colon == std::string_view::npos) return std::nullopt;
  UrlOrigin out;
  out.scheme = base::ascii_lower(url.substr(0, colon));
  if (out.scheme == "http") {
    out.port = 80;
  } else if (out.scheme == "https") {
    out.port = 443;
  } else {
    return std::nullopt;
  }
  std::string_view authority = url.substr(colon + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // A user part would let "http://127.0.0.1:8080@elsewhere" read as the expected host.
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view port;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = base::ascii_lower(authority.substr(1, close - 1));
    authority.remove_prefix(close + 1);
    if (!authority.empty()) {
      if (!authority.starts_with(':')) return std::nullopt;
      port = authority.substr(1);
      if (port.empty()) return std::nullopt;
    }
  } else {
    const std::size_t at = authority.find(':');
    out.host = base::ascii_lower(authority.substr(0, at));
    if (at != std::string_view::npos) {
      port = authority.substr(at + 1);
      // "host:" with nothing after it: a browser never writes it, so it is refused.
      if (port.empty()) return std::nullopt;
    }
  }
  if (out.host.empty()) return std::nullopt;
  if (!port.empty()) {
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos)
      return std::nullopt;
    unsigned value = 0;
    for (const char c : port) value = value * 10 + static_cast<unsigned>(c - '0');
    if (value == 0 || value > 65535) return std::nullopt;
    out.port = static_cast<std::uint16_t>(value);
  }
  return out;
}

}  // namespace vandrelle::http
