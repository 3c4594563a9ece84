// Slowing down password guessing on the routes that check a password: the account login and the
// WebDAV share's Basic login each keep one.
//
// Failed logins are counted under three keys at once, never under a user name alone (a name-only
// key would let a guesser anywhere hold the owner's name, and so refuse the owner's right password
// from the owner's own address):
//   - the pair of source address and user name (one name guessed from one address);
//   - the address (a guesser cycling names);
//   - the source the address belongs to: every loopback address is one source (a local process can
//     pick any of 127.0.0.0/8), an IPv4 address counts by its /24 and an IPv6 address by its /64 (a
//     host is handed such a block whole), so a guesser that walks the addresses of its own block
//     is still one guesser.
// The first few failures of a key cost nothing (a person mistyping); once they are spent the key
// is held: its next check waits `first_delay` after its last failure, and the delay doubles with
// every further failure up to `max_delay`. Past its free failures a key is checked one attempt at a
// time, so a burst of simultaneous guesses cannot run its checks before the first of them has
// failed. A login that a key holds is refused without its password being checked, so a guesser
// gets at most one try per delay at each source whatever its request rate and however many
// addresses it uses, and the costly hash is not computed for it. Attempts refused while held do
// not count as failures: they tested nothing.
//
// The owner must still get in from his own address while others guess from his source (another
// local process, a machine of the same network): a pair that logged in within `trusted_for` is
// not held by its address or its source, only by its own failures.
//
// Failures over all sources together are watched as well: when more than `alarm_failures` fail
// within a minute, one line says so (and again at most once a `quiet_period`), since a guesser
// with many sources is held by none of them.
//
// A successful login clears its pair and its address (not its source: one login does not make
// the others' guesses free); a key whose last failure lies `quiet_period` back starts again from
// nothing. The table holds at most `max_keys` keys: when it is full, keys that went quiet are
// dropped first, then the ones whose last failure is oldest, so a flood of made-up user names or
// addresses costs bounded memory.
//
// Thread-safe: every member may be called from any thread. An Attempt must end before its throttle.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vandrelle::http {

struct ThrottleLimits {
  unsigned free_failures_per_name = 4;      // per address and user name
  unsigned free_failures_per_address = 16;  // per address, whatever the names
  unsigned free_failures_per_source = 16;   // per loopback, IPv4 /24 or IPv6 /64, whatever the addresses
  std::chrono::milliseconds first_delay{1000};
  std::chrono::milliseconds max_delay{30000};
  std::chrono::seconds quiet_period{15 * 60};
  std::chrono::seconds trusted_for{30 * 24 * 3600};
  unsigned alarm_failures = 30;  // over all sources, within a minute
  std::size_t max_keys = 4096;
  std::size_t max_trusted = 256;
};

// The text an address is counted under: an IPv6 address in its canonical form, an IPv4 address
// (also one seen through an IPv6 socket, "::ffff:10.0.0.1") in dotted form; any other text (an
// empty one, from a test) as it is.
std::string throttle_address(std::string_view address);

// The source an address belongs to: "loopback" for 127.0.0.0/8 and ::1, "10.0.0.0/24" for an IPv4
// address, "2001:db8:1:2::/64" for an IPv6 one; any other text as it is.
std::string throttle_source(std::string_view address);

class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  // One admitted check of a password. End it with succeeded() or failed() once the password was
  // checked; one dropped without either releases its place and counts nothing (it tested nothing).
  // Move-only.
  class Attempt {
   public:
    Attempt(Attempt&& other) noexcept;
    Attempt& operator=(Attempt&& other) noexcept;
    Attempt(const Attempt&) = delete;
    Attempt& operator=(const Attempt&) = delete;
    ~Attempt();

    // The password was right: its pair and address start again from nothing, and the pair is
    // trusted from `now` on.
    void succeeded(Clock::time_point now);
    // The password was wrong: counts one failure under each key. Answers the log lines this
    // failure calls for (none, one when it starts holding a key, one when the failures of all
    // sources pass the alarm); they name the address, the user name when the pair is held, and the
    // counts, never a password.
    std::vector<std::string> failed(Clock::time_point now);

   private:
    friend class LoginThrottle;
    struct Keys;
    Attempt(LoginThrottle* owner, std::unique_ptr<Keys> keys);
    void release();
    LoginThrottle* owner_ = nullptr;
    std::unique_ptr<Keys> keys_;
  };

  explicit LoginThrottle(ThrottleLimits limits = {});
  ~LoginThrottle();

  // Takes one check of the password of a login from `address` naming `username` at `now`, in one
  // step with the test of the keys: none when a key holds it, or when a key past its free failures
  // already has a check in progress.
  std::optional<Attempt> admit(std::string_view address, std::string_view username, Clock::time_point now);

  // True while a failure-earned delay holds a login from `address` naming `username`; takes nothing.
  // For a check that costs nothing (a remembered login) and must not run for a held guesser.
  bool held(std::string_view address, std::string_view username, Clock::time_point now) const;

  // How many keys the table holds now (for tests of its bound).
  std::size_t tracked_keys() const;

 private:
  struct Rep;
  std::unique_ptr<Rep> rep_;
};

}  // namespace vandrelle::http
