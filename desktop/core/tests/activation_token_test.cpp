#include "desktop/core/activation_token.hpp"

#include <gtest/gtest.h>

namespace vandrelle::desktop {
namespace {

using namespace std::chrono_literals;

// A token is handed on once, and only while it is fresh: one 10 s old is dropped, and a taken or
// dropped token is gone. A newer activation replaces an older token.
TEST(ActivationToken, FreshOnceAndNewestWins) {
  const auto t = ActivationClock::now();
  struct Case {
    const char* name;
    ActivationClock::duration age;
    bool handed_on;
  };
  const Case cases[] = {{"at once", 0ms, true},
                        {"just under 10 s", 9999ms, true},
                        {"10 s", 10s, false},
                        {"a minute", 60s, false}};
  for (const Case& c : cases) {
    store_activation_token("token", t);
    EXPECT_EQ(take_fresh_activation_token(t + c.age).has_value(), c.handed_on) << c.name;
    EXPECT_FALSE(take_fresh_activation_token(t + c.age)) << c.name << ": taken twice";
  }
  store_activation_token("older", t);
  store_activation_token("newer", t + 1s);
  EXPECT_EQ(take_fresh_activation_token(t + 2s), "newer");
  EXPECT_FALSE(take_fresh_activation_token(t + 2s));
}

}  // namespace
}  // namespace vandrelle::desktop
