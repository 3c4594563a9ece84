// Slowing down password guessing on the login route.
//
// Failed logins are counted per source address and per user name. The first few failures cost
// nothing (a person mistyping); from the `free_failures + 1`-th on, the key is held for a delay that
// starts at `first_delay` and doubles with every further failure up to `max_delay`. While a key is
// held, a login that names it is refused without its password being checked, so a guesser gets at
// most one try per delay whatever its request rate, and the costly hash check is not run for it.
// Attempts refused while held do not count as failures: they tested nothing, and counting them
// would let a flood keep the real user out forever.
//
// A successful login clears both of its keys; a key whose last failure lies `quiet_period` back
// starts again from nothing. The table holds at most `max_keys` keys: when it is full, keys that
// went quiet are dropped first, then the ones whose last failure is oldest, so a flood of made-up
// user names costs bounded memory.
//
// Thread-safe: every member may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vandrelle::com::login {

struct ThrottleLimits {
  unsigned free_failures = 4;
  std::chrono::milliseconds first_delay{1000};
  std::chrono::milliseconds max_delay{30000};
  std::chrono::seconds quiet_period{15 * 60};
  std::size_t max_keys = 4096;
};

class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LoginThrottle(ThrottleLimits limits = {});
  ~LoginThrottle();

  // True when a login from `address` naming `username` may have its password checked at `now`.
  bool admits(std::string_view address, std::string_view username, Clock::time_point now) const;

  // Counts a failed login. Answers the one log line of a burst when this failure is the one that
  // starts holding a key (it names the address or the user name and the failure count, never a
  // password); otherwise none.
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

}  // namespace vandrelle::com::login
