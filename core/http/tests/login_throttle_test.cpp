#include "core/http/login_throttle.hpp"

#include <string>

#include <gtest/gtest.h>

namespace vandrelle::http {
namespace {

using Clock = LoginThrottle::Clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

class LoginThrottleTest : public ::testing::Test {
 protected:
  // Fails `n` times from `address` as `user` at `t0_ + at`; answers the last log line, if any.
  std::optional<std::string> fail(int n, const std::string& address, const std::string& user,
                                  Clock::duration at = {}) {
    std::optional<std::string> line;
    for (int i = 0; i < n; ++i)
      if (auto l = throttle_.record_failure(address, user, t0_ + at)) line = l;
    return line;
  }
  bool admits(const std::string& address, const std::string& user, Clock::duration at = {}) const {
    return throttle_.admits(address, user, t0_ + at);
  }

  LoginThrottle throttle_;
  Clock::time_point t0_ = Clock::now();
};

// The delay of a pair starts at its fifth failure with one second and doubles up to its cap; only
// the failure that starts the burst is logged, with the name, the address and the count.
TEST_F(LoginThrottleTest, DelayGrowsFromTheFifthFailureToItsCap) {
  EXPECT_FALSE(fail(4, "10.0.0.1", "root"));
  EXPECT_TRUE(admits("10.0.0.1", "root"));
  const auto line = fail(1, "10.0.0.1", "root");
  ASSERT_TRUE(line);
  EXPECT_EQ(*line,
            "5 failed logins for the user name \"root\" from 10.0.0.1; further logins with it from there are "
            "delayed");
  struct Case {
    int failures;  // in all, the last at t0
    milliseconds held;
  };
  const Case cases[] = {{5, milliseconds(1000)},  {6, milliseconds(2000)},   {7, milliseconds(4000)},
                        {9, milliseconds(16000)}, {10, milliseconds(30000)}, {14, milliseconds(30000)}};
  int done = 5;
  for (const Case& c : cases) {
    EXPECT_FALSE(fail(c.failures - done, "10.0.0.1", "root")) << "logged again at " << c.failures;
    done = c.failures;
    EXPECT_FALSE(admits("10.0.0.1", "root", c.held - milliseconds(1))) << c.failures;
    EXPECT_TRUE(admits("10.0.0.1", "root", c.held)) << c.failures;
  }
}

// A guesser holds only what it guesses from: the owner's name from any other address stays open,
// however many addresses guess it. One address cycling names is held by the address.
TEST_F(LoginThrottleTest, NoAddressHoldsAnotherAddressesLogin) {
  for (int a = 2; a < 52; ++a) fail(40, "127.0.0." + std::to_string(a), "root");
  EXPECT_FALSE(admits("127.0.0.2", "root"));
  EXPECT_TRUE(admits("127.0.0.1", "root"));
  EXPECT_TRUE(admits("192.168.1.9", "root"));

  fail(5, "10.0.0.1", "root");
  EXPECT_FALSE(admits("10.0.0.1", "root"));
  EXPECT_TRUE(admits("10.0.0.1", "other"));  // the pair is held, the address not yet
  std::optional<std::string> line;
  for (int i = 0; i < 12; ++i)
    if (auto l = throttle_.record_failure("10.0.0.1", "name" + std::to_string(i), t0_)) line = l;
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "17 failed logins from 10.0.0.1; further logins from there are delayed");
  EXPECT_FALSE(admits("10.0.0.1", "somebody-else"));
  EXPECT_TRUE(admits("10.0.0.2", "somebody-else"));
  // What a client sends as its name reaches the log as printable text only.
  EXPECT_EQ(
      fail(5, "10.0.0.9", "admin\n\"x"),
      "5 failed logins for the user name \"admin??x\" from 10.0.0.9; further logins with it from there are "
      "delayed");
}

// IPv6 addresses count by their /64: a guesser walking its own block is one address.
TEST_F(LoginThrottleTest, Ipv6AddressesCountByTheirBlock) {
  struct Case {
    const char* address;
    const char* counted;
  } cases[] = {
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"::1", "::1"},
      {"::ffff:10.0.0.1", "::ffff:10.0.0.1"},
      {"10.0.0.1", "10.0.0.1"},
      {"", ""},
      {"not an address", "not an address"},
  };
  for (const Case& c : cases) EXPECT_EQ(throttle_address(c.address), c.counted) << c.address;
  for (int i = 0; i < 5; ++i) throttle_.record_failure("2001:db8:1:2::" + std::to_string(i + 1), "root", t0_);
  EXPECT_FALSE(admits("2001:db8:1:2:ffff::9", "root"));
  EXPECT_TRUE(admits("2001:db8:1:3::1", "root"));
}

TEST_F(LoginThrottleTest, SuccessAndQuietPeriodStartAgain) {
  fail(7, "10.0.0.1", "root");
  throttle_.record_success("10.0.0.1", "root");
  EXPECT_TRUE(admits("10.0.0.1", "root"));
  EXPECT_FALSE(fail(4, "10.0.0.1", "root"));  // counting starts from nothing
  EXPECT_TRUE(fail(1, "10.0.0.1", "root"));

  fail(20, "10.0.0.3", "x");
  EXPECT_FALSE(admits("10.0.0.3", "x", seconds(29)));
  // After the quiet period one failure is just one failure again.
  EXPECT_FALSE(fail(1, "10.0.0.3", "x", seconds(15 * 60)));
  EXPECT_TRUE(admits("10.0.0.3", "x", seconds(15 * 60)));
}

TEST_F(LoginThrottleTest, TableStaysBounded) {
  LoginThrottle small(ThrottleLimits{.max_keys = 64});
  for (int i = 0; i < 10000; ++i)
    small.record_failure("10.0.0.1", "user" + std::to_string(i), t0_ + milliseconds(i));
  EXPECT_LE(small.tracked_keys(), 64u);
  // The flooding address itself stays held: it is refreshed with every failure.
  EXPECT_FALSE(small.admits("10.0.0.1", "anyone", t0_ + milliseconds(10000)));
}

}  // namespace
}  // namespace vandrelle::http
