// The daemon's two ports: which addresses are bound, whether a port is free, and the fallback pair
// chosen when a configured port is taken.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/daemon/step_error.hpp"

namespace vandrelle::daemon {

// True when "/proc/sys/net/ipv6/bindv6only" reads exactly "1" after trimming, or cannot be read:
// then IPv4 and IPv6 wildcard addresses are bound separately. Computed once; thread-safe.
bool ipv6_only_sockets();
// The text rule behind ipv6_only_sockets, for tests.
bool bindv6only_text_means_v6_only(std::optional<std::string> text);

// The wildcard addresses a listener set binds: {"0.0.0.0", "::"} or {"::"}.
std::vector<std::string> listen_addresses();

// True when listening TCP sockets can be opened, and UDP sockets bound, on the port at every listen
// address; none stays open. Any error counts as taken.
bool port_is_free(std::uint16_t port);

using PortProbe = std::function<bool(std::uint16_t)>;
// The fixed table of pairs first, then every HTTP port from 80 to 9900 with the lowest free HTTPS
// port from a+100 (else from a+1) up to 10000. None when nothing is free.
std::optional<std::pair<std::uint16_t, std::uint16_t>> choose_fallback_ports(
    const PortProbe& is_free = port_is_free);

// Prints "Vandrelle: Ports ... were already in use. ..." to standard output.
void show_port_change_notice(std::uint16_t old_http, std::uint16_t old_https, std::uint16_t new_http,
                             std::uint16_t new_https);

// Loads "config/config.json" afresh, sets both ports and writes it back indented (atomically).
// The error text is the failing step's.
std::expected<void, StepError> write_ports_to_config(std::uint16_t http_port, std::uint16_t https_port);

}  // namespace vandrelle::daemon
