// Which web pages may call the server from a browser: the cross-origin policy of the route tree.
//
// A browser names the page behind a request in the "Origin" header (every cross-origin request,
// and every same-origin request other than GET and HEAD); programs that are no browser (the peers'
// client, WebDAV clients, curl) send none. A page of another site running in the owner's browser
// must neither read the API's answers nor send it requests at all: even a request whose answer it
// cannot read would guess passwords or act with a token the page finds elsewhere. So the policy
// names the daemon's own origins, and the dispatcher answers every request that carries any other
// origin with 403 before a route sees it, and a request of an admitted origin with that origin in
// "access-control-allow-origin" (never "*").
//
// The daemon's own origins: "http" or "https" with a loopback host ("localhost", 127.0.0.0/8,
// "[::1]"), one of this machine's own addresses, or its host name (with or without ".local"), and
// one of the daemon's ports; and the desktop program's boot page ("vandrelle://localhost"), which
// asks the daemon for its version before the daemon's own page can load. Any other host name is
// refused, also when it resolves to this machine: a name an attacker controls may be made to
// resolve to 127.0.0.1 once the page has loaded.
//
// Thread-safe; admits() reads the machine's addresses afresh when a host is none of the fixed ones.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace vandrelle::http {

class OriginPolicy {
 public:
  // Every origin is admitted and every reply says "access-control-allow-origin: *": for route
  // trees that no browser reaches (tests of routes alone, tools).
  static OriginPolicy any() { return OriginPolicy(); }
  // The daemon's own origins on `ports` (its plain and its TLS port).
  static OriginPolicy own(std::vector<std::uint16_t> ports);

  bool admits_any() const { return any_; }
  // True when a request whose "Origin" header is `origin` may reach the routes.
  bool admits(std::string_view origin) const;

 private:
  OriginPolicy() = default;
  bool any_ = true;
  std::vector<std::uint16_t> ports_;
};

}  // namespace vandrelle::http
