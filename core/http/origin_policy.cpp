#include "core/http/origin_policy.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include "base/text_case.hpp"
#include "core/http/url_origin.hpp"

namespace vandrelle::http {

namespace {

// The desktop program's own scheme: its boot page polls the daemon before the daemon's page loads.
constexpr std::string_view kBootPageOrigin = "vandrelle://localhost";

bool is_loopback(const std::string& host) {
  if (host == "localhost") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return ::inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

// The host written as an address that one of this machine's interfaces has.
bool is_own_address(const std::string& host) {
  in_addr v4{};
  in6_addr v6{};
  const bool is_v4 = ::inet_pton(AF_INET, host.c_str(), &v4) == 1;
  if (!is_v4 && ::inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool found = false;
  for (const ifaddrs* a = list; a && !found; a = a->ifa_next) {
    if (!a->ifa_addr) continue;
    if (is_v4 && a->ifa_addr->sa_family == AF_INET) {
      found = reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr == v4.s_addr;
    } else if (!is_v4 && a->ifa_addr->sa_family == AF_INET6) {
      found =
          std::memcmp(&reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr, &v6, sizeof v6) == 0;
    }
  }
  ::freeifaddrs(list);
  return found;
}

bool is_own_host_name(const std::string& host) {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return false;
  const std::string own = base::ascii_lower(name);
  return host == own || host == own + ".local";
}

}  // namespace

OriginPolicy OriginPolicy::own(std::vector<std::uint16_t> ports) {
  OriginPolicy policy;
  policy.any_ = false;
  policy.ports_ = std::move(ports);
  return policy;
}

bool OriginPolicy::admits(std::string_view origin) const {
  if (any_) return true;
  if (origin == kBootPageOrigin) return true;
  const auto parsed = url_origin(origin);
  // A browser's "Origin" names no path, query or fragment; a value with one is no page's origin.
  if (parsed && origin.find_first_of("/?#", origin.find("://") + 3) != std::string_view::npos) return false;
  if (!parsed || std::find(ports_.begin(), ports_.end(), parsed->port) == ports_.end()) return false;
  return is_loopback(parsed->host) || is_own_address(parsed->host) || is_own_host_name(parsed->host);
}

}  // namespace vandrelle::http
