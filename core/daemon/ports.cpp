#include "core/daemon/ports.hpp"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/log.hpp"
#include "base/unique_fd.hpp"
#include "core/settings/config_file.hpp"
#include "core/settings/work_paths.hpp"

namespace vandrelle::daemon {

namespace {

// Opens a listening TCP socket (or binds a UDP one) on the wildcard address of one family and
// closes it again.
bool can_listen(int family, std::uint16_t port, int type = SOCK_STREAM) {
  const base::UniqueFd socket(::socket(family, type | SOCK_CLOEXEC, 0));
  if (!socket) return false;
  const int fd = socket.get();
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  bool ok;
  if (family == AF_INET6) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    address.sin6_port = htons(port);
    if (!ipv6_only_sockets()) {
      int zero = 0;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    }
    ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
         (type != SOCK_STREAM || ::listen(fd, 1) == 0);
  } else {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
         (type != SOCK_STREAM || ::listen(fd, 1) == 0);
  }
  return ok;
}

}  // namespace

bool bindv6only_text_means_v6_only(std::optional<std::string> text) {
  if (!text) return true;
  const auto first = text->find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return false;
  const auto last = text->find_last_not_of(" \t\r\n\f\v");
  return text->substr(first, last - first + 1) == "1";
}

bool ipv6_only_sockets() {
  static const bool flag = [] {
    std::ifstream in("/proc/sys/net/ipv6/bindv6only");
    if (!in) return bindv6only_text_means_v6_only(std::nullopt);
    std::stringstream s;
    s << in.rdbuf();
    return bindv6only_text_means_v6_only(s.str());
  }();
  return flag;
}

std::vector<std::string> listen_addresses() {
  if (ipv6_only_sockets()) return {"0.0.0.0", "::"};
  return {"::"};
}

bool port_is_free(std::uint16_t port) {
  // UDP too: the HTTPS port also carries HTTP/3, and a pair picked here must serve both.
  for (const int type : {SOCK_STREAM, SOCK_DGRAM}) {
    if (ipv6_only_sockets()) {
      const bool v4 = can_listen(AF_INET, port, type);
      const bool v6 = can_listen(AF_INET6, port, type);
      if (!v4 || !v6) return false;
    } else if (!can_listen(AF_INET6, port, type)) {
      return false;
    }
  }
  return true;
}

std::optional<std::pair<std::uint16_t, std::uint16_t>> choose_fallback_ports(const PortProbe& is_free) {
  static constexpr std::pair<std::uint16_t, std::uint16_t> kPairs[] = {
      {80, 443},    {8080, 8443}, {3000, 3443}, {8000, 8443}, {9000, 9443},
      {5000, 5443}, {8888, 8443}, {4000, 4443}, {7000, 7443},
  };
  for (const auto& [http, https] : kPairs) {
    if (is_free(http) && is_free(https)) return std::pair{http, https};
  }
  for (std::uint32_t a = 80; a <= 9900; ++a) {
    if (!is_free(static_cast<std::uint16_t>(a))) continue;
    for (const std::uint32_t start : {a + 100, a + 1}) {
      for (std::uint32_t b = start; b <= 10000; ++b) {
        if (is_free(static_cast<std::uint16_t>(b)))
          return std::pair{static_cast<std::uint16_t>(a), static_cast<std::uint16_t>(b)};
      }
    }
  }
  return std::nullopt;
}

void show_port_change_notice(std::uint16_t old_http, std::uint16_t old_https, std::uint16_t new_http,
                             std::uint16_t new_https) {
  const std::string message = fmt::format(
      "Ports {} (HTTP) and {} (HTTPS) were already in use.\n\nVandrelle has automatically changed to:\n- "
      "HTTP port: {}\n"
      "- HTTPS port: {}\n\nThe configuration has been updated and the application will restart "
      "automatically.\n\n"
      "New UI page: http://localhost:{}",
      old_http, old_https, new_http, new_https, new_http);
  base::log(base::LogLevel::info, "daemon", "Vandrelle: " + message);
}

std::expected<void, StepError> write_ports_to_config(std::uint16_t http_port, std::uint16_t https_port) {
  auto config = settings::load_config_file(settings::work_paths::kConfigPath);
  if (!config) return step_failure(StepFailure::settings, config.error().to_string());
  base::log(base::LogLevel::info, "daemon", "Server name: " + config->server_name);
  config->port_http = http_port;
  config->port_https = https_port;
  if (auto saved = settings::save_config_file(settings::work_paths::kConfigPath, *config,
                                              settings::ConfigLayout::kIndented);
      !saved) {
    return step_failure(StepFailure::settings, saved.error().to_string());
  }
  return {};
}

}  // namespace vandrelle::daemon
