// Slowing down password guessing on the routes that check a password: the account login and the
// WebDAV share's Basic login each keep one.
//
// Failed logins are counted per source address and per pair of source address and user name, never
// per user name alone: a name-only key would let a guesser anywhere hold the owner's name, and so
// refuse the owner's right password from the owner's own address. The first few failures of a key
// cost nothing (a person mistyping); from then on the key is held for a delay that starts at
// `first_delay` and doubles with every further failure up to `max_delay`. While a key is held, a
// login that names it is refused without its password being checked, so a guesser gets at most one
// try per delay at each address whatever its request rate, and the costly hash is not computed for
// it. Attempts refused while held do not count as failures: they tested nothing.
//
// An address holds more free failures than a pair (a person may also have forgotten the name); a
// guesser cycling names from one address is held by the address. IPv6 addresses are counted by
// their /64 prefix, the block one host is handed, so that a guesser cannot walk its own block.
//
// A successful login clears both of its keys; a key whose last failure lies `quiet_period` back
// starts again from nothing. The table holds at most `max_keys` keys: when it is full, keys that
// went quiet are dropped first, then the ones whose last failure is oldest, so a flood of made-up
// user names or addresses costs bounded memory.
//
// Thread-safe: every member may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vandrelle::http {

struct ThrottleLimits {
  unsigned free_failures_per_name = 4;      // per address and user name
  unsigned free_failures_per_address = 16;  // per address, whatever the names
  std::chrono::milliseconds first_delay{1000};
  std::chrono::milliseconds max_delay{30000};
  std::chrono::seconds quiet_period{15 * 60};
  std::size_t max_keys = 4096;
};

// The text an address is counted under: an IPv6 address by its /64 prefix ("2001:db8:1:2::/64"),
// anything else (IPv4, IPv6 loopback, an IPv4-mapped address, an empty text) as it is.
std::string throttle_address(std::string_view address);

class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LoginThrottle(ThrottleLimits limits = {});
  ~LoginThrottle();

  // True when a login from `address` naming `username` may have its password checked at `now`.
  bool admits(std::string_view address, std::string_view username, Clock::time_point now) const;

  // Counts a failed login. Answers the one log line of a burst when this failure is the one that
  // starts holding a key (it names the address, the user name when the pair is held, and the
  // failure count, never a password); otherwise none.
  std::optional<std::string> record_failure(std::string_view address, std::string_view username,
                                            Clock::time_point now);

  // A successful login: both keys start again from nothing.
  void record_success(std::string_view address, std::string_view username);

  // How many keys the table holds now (for tests of its bound).
  std::size_t tracked_keys() const;

 private:
  struct Rep;
  std::unique_ptr<Rep> rep_;
};

}  // namespace vandrelle::http
