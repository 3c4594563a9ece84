#include "core/com/login/login_throttle.hpp"

#include <string>

#include <gtest/gtest.h>

namespace vandrelle::com::login {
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
    for (int i = 0; i < n; ++i) line = throttle_.record_failure(address, user, t0_ + at);
    return line;
  }
  bool admits(const std::string& address, const std::string& user, Clock::duration at) const {
    return throttle_.admits(address, user, t0_ + at);
  }

  LoginThrottle throttle_;
  Clock::time_point t0_ = Clock::now();
};

// The delay starts at the fifth failure with one second and doubles up to its cap; only the failure
// that starts the burst is logged, with the address and the count.
TEST_F(LoginThrottleTest, DelayGrowsFromTheFifthFailureToItsCap) {
  EXPECT_FALSE(fail(4, "10.0.0.1", "root"));
  EXPECT_TRUE(admits("10.0.0.1", "root", {}));
  const auto line = fail(1, "10.0.0.1", "root");
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "5 failed logins from 10.0.0.1; further logins from there are delayed");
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

TEST_F(LoginThrottleTest, AddressAndUserNameAreHeldApart) {
  fail(5, "10.0.0.1", "root");
  EXPECT_FALSE(admits("10.0.0.1", "other", {}));  // the address is held
  EXPECT_FALSE(admits("10.0.0.2", "root", {}));   // and so is the user name
  EXPECT_TRUE(admits("10.0.0.2", "other", {}));

  // A guesser spreading over addresses is caught by the user name, and logged once for it.
  std::optional<std::string> line;
  for (int i = 0; i < 5; ++i) {
    if (auto l = throttle_.record_failure("192.168.1." + std::to_string(i), "admin\n\"x", t0_)) line = l;
  }
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "5 failed logins for the user name \"admin??x\"; further logins with it are delayed");
  EXPECT_FALSE(admits("192.168.1.99", "admin\n\"x", {}));
}

TEST_F(LoginThrottleTest, SuccessAndQuietPeriodStartAgain) {
  fail(7, "10.0.0.1", "root");
  throttle_.record_success("10.0.0.1", "root");
  EXPECT_TRUE(admits("10.0.0.1", "root", {}));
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
}  // namespace vandrelle::com::login
