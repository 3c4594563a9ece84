// The share's Basic login on its own: a session of requests costs one password check, a guesser is
// held at its own address only, and nothing it sends gets past the hold.
#include "core/com/share/share_login.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sodium.h>

#include "base/log.hpp"
#include "core/http/testing/login_flood.hpp"
#include "core/settings_records/share_password.hpp"

namespace vandrelle::com::share {
namespace {

constexpr settings_records::PasswordHashCost kFastCost{1, 8192};

std::string basic(const std::string& user, const std::string& password) {
  const std::string both = user + ":" + password;
  std::string out(sodium_base64_ENCODED_LEN(both.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(both.data()), both.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return "Basic " + out;
}

class ShareLoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto config = std::make_shared<settings_records::ShareConfig>();
    config->users.push_back({"u1", *settings_records::hash_share_password("right-pass", kFastCost), {}});
    config->users.push_back({"u2", "legacy-clear", {}});
    login_ = std::make_unique<ShareLogin>(std::move(config), limits_);
  }
  std::optional<std::string> as(const std::string& address, const std::string& user,
                                const std::string& password) {
    http::HttpRequest request;
    request.remote_address = address;
    request.headers.add("Authorization", basic(user, password));
    return login_->authenticate(request);
  }

  ShareLoginLimits limits_;
  std::unique_ptr<ShareLogin> login_;
};

TEST_F(ShareLoginTest, ASessionCostsOnePasswordCheck) {
  for (int i = 0; i < 20; ++i) ASSERT_EQ(as("10.0.0.1", "u1", "right-pass"), "u1");
  EXPECT_EQ(login_->hashes_computed(), 1u);
  // Only the very same credentials pass on the remembered check: another password, or the same
  // password under another name, is checked (and fails) in full.
  struct Case {
    const char* user;
    const char* password;
  } misses[] = {
      {"u1", "right-pasS"}, {"u1", "right-pass "}, {"u1", ""}, {"u2", "right-pass"}, {"u1:right", "pass"}};
  for (const Case& c : misses)
    EXPECT_EQ(as("10.0.0.2", c.user, c.password), std::nullopt) << c.user << c.password;
  EXPECT_EQ(login_->hashes_computed(), 1u + std::size(misses));
  EXPECT_EQ(as("10.0.0.3", "u2", "legacy-clear"), "u2");
  EXPECT_EQ(as("10.0.0.3", "u2", "legacy-clear"), "u2");
  EXPECT_EQ(login_->hashes_computed(), 2u + std::size(misses));
}

TEST_F(ShareLoginTest, RememberedLoginsExpire) {
  limits_.remembered_for = std::chrono::seconds(0);
  SetUp();
  ASSERT_EQ(as("10.0.0.1", "u1", "right-pass"), "u1");
  ASSERT_EQ(as("10.0.0.1", "u1", "right-pass"), "u1");
  EXPECT_EQ(login_->hashes_computed(), 2u);
}

// Once its four free misses are spent, the guesser's address is refused without a check, its right guess and
// the remembered login of the owner included; the owner at another address is not held.
TEST_F(ShareLoginTest, AGuesserIsHeldAtItsOwnAddressOnly) {
  ASSERT_EQ(as("10.0.0.1", "u1", "right-pass"), "u1");  // the owner's session, remembered
  for (int i = 0; i < 5; ++i) EXPECT_EQ(as("10.0.0.66", "u1", "guess-" + std::to_string(i)), std::nullopt);
  const std::uint64_t checks = login_->hashes_computed();
  for (int i = 0; i < 50; ++i) EXPECT_EQ(as("10.0.0.66", "u1", i % 2 ? "right-pass" : "guess"), std::nullopt);
  EXPECT_EQ(login_->hashes_computed(), checks);
  EXPECT_EQ(as("10.0.0.1", "u1", "right-pass"), "u1");
  EXPECT_EQ(as("10.0.0.7", "u1", "right-pass"), "u1");
  EXPECT_EQ(login_->hashes_computed(), checks);  // both passed on the remembered check
}

// Guessing costs hashes only as the throttle grants them: twenty simultaneous wrong logins from one
// address compute four, and a guesser walking 2,000 loopback addresses gets at most one checked
// guess a second past its source's free ones, with a log line; the owner, who logged in from his
// own address before, gets in every time meanwhile (each time checked in full here).
TEST_F(ShareLoginTest, GuessingIsCheckedOnlyAsTheThrottleAdmits) {
  limits_.remembered_for = std::chrono::seconds(0);
  SetUp();
  std::mutex lines_mu;
  std::vector<std::string> lines;
  base::set_log_hook([&](const base::LogLine& line) {
    std::lock_guard lock(lines_mu);
    lines.emplace_back(line.text);
  });
  {
    std::latch go(20);
    std::vector<std::thread> burst;
    for (int i = 0; i < 20; ++i)
      burst.emplace_back([&, i] {
        go.arrive_and_wait();
        EXPECT_EQ(as("10.0.0.7", "u1", "guess-" + std::to_string(i)), std::nullopt);
      });
    for (auto& t : burst) t.join();
  }
  EXPECT_EQ(login_->hashes_computed(), 4u);

  ASSERT_EQ(as("127.0.0.1", "u1", "right-pass"), "u1");
  const std::uint64_t before = login_->hashes_computed();
  const http::testing::LoopbackFlood flood =
      http::testing::flood_loopback([&](const std::string& address) { as(address, "u1", "guess"); },
                                    [&] { return as("127.0.0.1", "u1", "right-pass") == "u1"; });
  base::reset_log_hook();
  EXPECT_EQ(flood.owner_in, http::testing::kOwnerTries);
  EXPECT_GT(flood.guesses, 200);
  const std::uint64_t checked = login_->hashes_computed() - before - flood.owner_in;  // less the owner's
  EXPECT_LE(checked,
            http::ThrottleLimits{}.free_failures_per_source + static_cast<std::uint64_t>(flood.seconds) + 1)
      << flood.guesses << " guesses in " << flood.seconds << " s";
  EXPECT_EQ(
      std::count(lines.begin(), lines.end(),
                 "WebDAV share: 16 failed logins from the loopback addresses; further logins from there "
                 "are delayed"),
      1);
}

}  // namespace
}  // namespace vandrelle::com::share
