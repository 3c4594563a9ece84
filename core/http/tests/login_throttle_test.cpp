#include "core/http/login_throttle.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vandrelle::http {
namespace {

using Clock = LoginThrottle::Clock;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

class LoginThrottleTest : public ::testing::Test {
 protected:
  // Tries `n` wrong passwords from `address` as `user` at `t0_ + at`; answers how many were
  // checked. The log lines of the checked ones are kept in `lines_`.
  int fail(int n, const std::string& address, const std::string& user, Clock::duration at = {}) {
    int checked = 0;
    for (int i = 0; i < n; ++i) {
      auto attempt = throttle_.admit(address, user, t0_ + at);
      if (!attempt) continue;
      ++checked;
      for (std::string& line : attempt->failed(t0_ + at)) lines_.push_back(std::move(line));
    }
    return checked;
  }
  bool succeed(const std::string& address, const std::string& user, Clock::duration at = {}) {
    auto attempt = throttle_.admit(address, user, t0_ + at);
    if (!attempt) return false;
    attempt->succeeded(t0_ + at);
    return true;
  }
  // Whether a check would be admitted now; the probe takes nothing (its attempt is dropped).
  bool admits(const std::string& address, const std::string& user, Clock::duration at = {}) {
    return throttle_.admit(address, user, t0_ + at).has_value();
  }
  std::string last_line() const { return lines_.empty() ? std::string() : lines_.back(); }

  LoginThrottle throttle_;
  Clock::time_point t0_ = Clock::now();
  std::vector<std::string> lines_;
};

// The first four failures of a pair are free; from then on each check waits a delay after the
// last failure, one second doubling up to the cap. Only the failure that starts the burst is
// logged, with the name, the address and the count.
TEST_F(LoginThrottleTest, DelayStartsOnceTheFreeFailuresAreSpentAndGrowsToItsCap) {
  const milliseconds delays[] = {milliseconds(0),     milliseconds(0),     milliseconds(0),
                                 milliseconds(1000),  milliseconds(2000),  milliseconds(4000),
                                 milliseconds(8000),  milliseconds(16000), milliseconds(30000),
                                 milliseconds(30000), milliseconds(30000)};
  Clock::duration t{};
  int failures = 0;
  for (const milliseconds delay : delays) {
    ASSERT_EQ(fail(1, "10.0.0.1", "root", t), 1) << "failure " << failures + 1;
    ++failures;
    if (delay > milliseconds(0)) {
      EXPECT_FALSE(admits("10.0.0.1", "root", t + delay - milliseconds(1))) << failures;
    }
    EXPECT_TRUE(admits("10.0.0.1", "root", t + delay)) << failures;
    t += delay;
  }
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0],
            "4 failed logins for the user name \"root\" from 10.0.0.1; further logins with it from there are "
            "delayed");
  // What a client sends as its name reaches the log as printable text only.
  fail(4, "10.9.9.9", "admin\n\"x");
  EXPECT_EQ(
      last_line(),
      "4 failed logins for the user name \"admin??x\" from 10.9.9.9; further logins with it from there are "
      "delayed");
}

// Twenty guesses at once get four checks: the checks are taken before the hashes, and past the
// free failures a pair waits for the decision of the check in progress. A check dropped undecided
// gives its place back; a decided one that failed earns the delay.
TEST_F(LoginThrottleTest, ABurstGetsOnlyTheFreeChecks) {
  std::vector<LoginThrottle::Attempt> taken;
  for (int i = 0; i < 20; ++i)
    if (auto attempt = throttle_.admit("10.0.0.1", "root", t0_)) taken.push_back(std::move(*attempt));
  EXPECT_EQ(taken.size(), 4u);
  taken.pop_back();  // dropped undecided: tested nothing
  EXPECT_TRUE(admits("10.0.0.1", "root"));
  taken.push_back(std::move(*throttle_.admit("10.0.0.1", "root", t0_)));
  taken.front().failed(t0_);
  EXPECT_FALSE(admits("10.0.0.1", "root", seconds(5)));  // one failed, three out: the next waits for them
  for (std::size_t i = 1; i < taken.size(); ++i) taken[i].failed(t0_);
  EXPECT_FALSE(admits("10.0.0.1", "root", milliseconds(999)));  // the fourth failure's delay
  EXPECT_TRUE(admits("10.0.0.1", "root", seconds(1)));
  // A right password clears the pair while other checks of it are out; theirs count afterwards.
  std::vector<LoginThrottle::Attempt> more;
  for (int i = 0; i < 3; ++i) more.push_back(std::move(*throttle_.admit("10.0.0.2", "root", t0_)));
  more[0].succeeded(t0_);
  more[1].failed(t0_);
  more[2].failed(t0_);
  EXPECT_EQ(fail(3, "10.0.0.2", "root"), 2);
}

TEST_F(LoginThrottleTest, AddressesAndTheirSources) {
  struct Case {
    const char* address;
    const char* counted;
    const char* source;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1", "loopback"},
      {"127.45.6.7", "127.45.6.7", "loopback"},
      {"::1", "::1", "loopback"},
      {"::ffff:127.0.0.2", "127.0.0.2", "loopback"},
      {"10.1.2.3", "10.1.2.3", "10.1.2.0/24"},
      {"::ffff:10.1.2.3", "10.1.2.3", "10.1.2.0/24"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
      {"2001:DB8:1:2:0::1", "2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"fe80::1", "fe80::1", "fe80::/64"},
      {"", "", ""},
      {"not an address", "not an address", "not an address"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(throttle_address(c.address), c.counted) << c.address;
    EXPECT_EQ(throttle_source(c.address), c.source) << c.address;
  }
}

// A guesser that walks many addresses of one source gets one check a second at most, however
// fast it asks: 2,000 loopback addresses in turn, and the same walk in an IPv4 /24 and an IPv6
// /64, at twenty guesses a second for ten minutes. Another source is not held meanwhile, and each
// walk is logged once, naming its source.
TEST_F(LoginThrottleTest, AWalkOverTheAddressesOfOneSourceIsHeldAsOneGuesser) {
  struct Walk {
    const char* label;
    std::string (*address)(int i);
    const char* other_source;
    const char* line;
  } walks[] = {
      {"loopback",
       [](int i) { return "127.0." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250); },
       "10.0.0.1", "16 failed logins from the loopback addresses; further logins from there are delayed"},
      {"IPv4 /24", [](int i) { return "192.168.7." + std::to_string(1 + i % 254); }, "192.168.8.1",
       "16 failed logins from 192.168.7.0/24; further logins from there are delayed"},
      {"IPv6 /64", [](int i) { return "2001:db8:0:7::" + std::to_string(1 + i % 2000); }, "2001:db8:0:8::1",
       "16 failed logins from 2001:db8:0:7::/64; further logins from there are delayed"},
  };
  for (const Walk& walk : walks) {
    SCOPED_TRACE(walk.label);
    LoginThrottle throttle;
    std::vector<std::string> lines;
    int checked = 0;
    std::vector<int> per_minute(10, 0);
    for (int i = 0; i < 20 * 600; ++i) {
      const auto at = milliseconds(50) * i;
      auto attempt = throttle.admit(walk.address(i % 2000), "root", t0_ + at);
      if (!attempt) continue;
      ++checked;
      ++per_minute[std::chrono::duration_cast<minutes>(at).count()];
      for (std::string& line : attempt->failed(t0_ + at)) lines.push_back(std::move(line));
    }
    EXPECT_LE(checked, 600);
    // Past the first minute, the cap of the delay: two checks a minute.
    for (std::size_t m = 1; m < per_minute.size(); ++m) EXPECT_LE(per_minute[m], 2) << "minute " << m;
    EXPECT_TRUE(throttle.admit(walk.other_source, "root", t0_ + minutes(10)).has_value());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], walk.line);
  }
}

// The owner keeps his way in from his own address while his source is held by other addresses'
// guesses: a pair that logged in before answers only for its own failures. A pair that never
// logged in shares its source's hold, and a trusted pair that guesses is held like any other.
TEST_F(LoginThrottleTest, TheOwnersOwnAddressStaysOpenWhileItsSourceIsHeld) {
  ASSERT_TRUE(succeed("127.0.0.1", "root"));
  for (int a = 2; a < 52; ++a) fail(40, "127.0.0." + std::to_string(a), "root", seconds(1));
  EXPECT_FALSE(admits("127.0.0.2", "root", seconds(1)));
  EXPECT_FALSE(admits("127.0.0.99", "root", seconds(1)));  // new to the source, and held with it
  EXPECT_FALSE(admits("127.0.0.1", "other", seconds(1)));  // the owner's address, not the owner's pair
  EXPECT_TRUE(admits("127.0.0.1", "root", seconds(1)));
  EXPECT_TRUE(admits("192.168.1.9", "root", seconds(1)));
  EXPECT_TRUE(succeed("127.0.0.1", "root", seconds(2)));
  EXPECT_EQ(fail(10, "127.0.0.1", "root", seconds(3)), 4);
  EXPECT_FALSE(admits("127.0.0.1", "root", seconds(3)));
  // A trust runs out: a month on, the owner's address is held with its source again.
  const auto later = seconds(3) + std::chrono::hours(24 * 31);
  for (int a = 2; a < 12; ++a) fail(4, "127.0.0." + std::to_string(a), "root", later);
  EXPECT_FALSE(admits("127.0.0.1", "root", later));
}

// One address cycling names is held by the address, and its /24 with it.
TEST_F(LoginThrottleTest, OneAddressCyclingNamesIsHeldByTheAddress) {
  EXPECT_EQ(fail(4, "10.0.0.1", "root"), 4);
  EXPECT_FALSE(admits("10.0.0.1", "root"));
  EXPECT_TRUE(admits("10.0.0.1", "other"));  // the pair is held, the address not yet
  for (int i = 0; i < 20; ++i) fail(1, "10.0.0.1", "name" + std::to_string(i));
  EXPECT_EQ(last_line(), "16 failed logins from 10.0.0.1; further logins from there are delayed");
  EXPECT_FALSE(admits("10.0.0.1", "somebody-else"));
  EXPECT_FALSE(admits("10.0.0.2", "somebody-else"));
  EXPECT_TRUE(admits("10.0.1.2", "somebody-else"));
}

// Guessers spread over many sources are held by none of them: the failures of all sources
// together speak once they pass the alarm within a minute, and then once a quiet period at most.
TEST_F(LoginThrottleTest, ManySourcesFailingTogetherAreLogged) {
  const auto from_source = [](int i) {
    return "10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".1";
  };
  for (int i = 0; i < 30; ++i) fail(1, from_source(i), "root", seconds(i));
  EXPECT_TRUE(lines_.empty());
  fail(1, from_source(30), "root", seconds(30));
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(
      lines_[0],
      "31 failed logins within a minute from 31 sources: someone may be guessing passwords; logins from the "
      "sources that keep failing are delayed");
  for (int i = 31; i < 100; ++i) fail(1, from_source(i), "root", seconds(31));
  EXPECT_EQ(lines_.size(), 1u);
  for (int i = 100; i < 131; ++i) fail(1, from_source(i), "root", minutes(16));
  EXPECT_EQ(lines_.size(), 2u);
  // The same number spread out over more than a minute says nothing.
  LoginThrottle slow;
  for (int i = 0; i < 200; ++i) {
    auto attempt = slow.admit(from_source(i), "root", t0_ + seconds(2 * i));
    ASSERT_TRUE(attempt);
    EXPECT_TRUE(attempt->failed(t0_ + seconds(2 * i)).empty()) << i;
  }
}

TEST_F(LoginThrottleTest, SuccessAndQuietPeriodStartAgain) {
  fail(3, "10.0.0.1", "root");
  ASSERT_TRUE(succeed("10.0.0.1", "root"));
  EXPECT_EQ(fail(3, "10.0.0.1", "root"), 3);  // counting starts from nothing
  EXPECT_TRUE(lines_.empty());
  fail(1, "10.0.0.1", "root");
  EXPECT_EQ(lines_.size(), 1u);

  fail(4, "10.0.0.3", "x");
  EXPECT_FALSE(admits("10.0.0.3", "x", milliseconds(999)));
  // After the quiet period one failure is just one failure again.
  EXPECT_EQ(fail(1, "10.0.0.3", "x", seconds(15 * 60)), 1);
  EXPECT_TRUE(admits("10.0.0.3", "x", seconds(15 * 60)));
}

TEST_F(LoginThrottleTest, TableStaysBounded) {
  LoginThrottle small(ThrottleLimits{.max_keys = 64});
  for (int i = 0; i < 10000; ++i) {
    const std::string address = "10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) +
                                "." + std::to_string(i % 256);
    if (auto attempt = small.admit(address, "user" + std::to_string(i), t0_ + milliseconds(i)))
      attempt->failed(t0_ + milliseconds(i));
  }
  EXPECT_LE(small.tracked_keys(), 64u);
  // The keys of the latest failures are kept: the newest source is still held.
  EXPECT_FALSE(small.admit("10.0.39.200", "anyone", t0_ + milliseconds(10000)).has_value());
}

}  // namespace
}  // namespace vandrelle::http
