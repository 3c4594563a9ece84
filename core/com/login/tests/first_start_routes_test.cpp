#include "core/com/login/first_start_routes.hpp"

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/atomic_file.hpp"
#include "base/testing/temp_dir.hpp"
#include "core/com/login/login_routes.hpp"
#include "core/http/login_token.hpp"
#include "core/settings/config_file.hpp"

namespace vandrelle::com::login {
namespace {

namespace fs = std::filesystem;

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// An account as the desktop program's first start leaves it: no password, so nobody can log in
// until the first password is set through a token of the key's owner.
class FirstStartTest : public ::testing::Test {
 protected:
  base::testing::TempDir tmp_{"vandrelle-first-start-"};
  void SetUp() override {
    fs::create_directories(tmp_.path() / "config");
    settings::Config config = settings::first_start_config("");
    config.last_password_change = 1000;
    store_ = std::make_shared<AccountStore>(config, config_path(), "signing-key");
    root_ = http::Route::at("");
    http::Route api = http::Route::at("api");
    const auto route = [](const char* path, http::Method method, http::Handler handler) {
      http::Route r = http::Route::at(path);
      r.child(http::Route::method_filter(method, std::move(handler)));
      return r;
    };
    api.child(route("login", http::Method::post, login_handler(store_, "box")));
    api.child(route("first_start_status", http::Method::get, first_start_status_handler(store_)));
    api.child(route("first_start_password", http::Method::post, first_start_password_handler(store_)));
    root_.child(std::move(api));
  }
  fs::path config_path() const { return tmp_.path() / "config" / "config.json"; }

  http::HttpReply call(const char* method, const std::string& target, const std::string& body = "",
                       const std::string& token = "") {
    http::HttpRequest request;
    request.method_text = method;
    request.method = http::parse_method(method);
    request.target = target;
    request.body = body;
    request.headers.add("Content-Type", "application/json");
    if (!token.empty()) request.headers.add("Authorization", token);
    http::HttpReply reply;
    http::serve_request(root_, request, reply);
    return reply;
  }
  std::string owners_token() const { return http::sign_login_token({"root", now_seconds()}, "signing-key"); }
  int set_password(const std::string& password, const std::string& token) {
    return call("POST", "/api/first_start_password", R"({"password":")" + password + "\"}", token).status;
  }
  int log_in(const std::string& password) {
    return call("POST", "/api/login", R"({"username":"root","password":")" + password + "\"}").status;
  }

  std::shared_ptr<AccountStore> store_;
  http::Route root_;
};

TEST_F(FirstStartTest, OnlyTheKeysOwnerSetsTheFirstPasswordAndOnlyOnce) {
  EXPECT_EQ(call("GET", "/api/first_start_status").body(), R"({"password_set":false})");
  // Without a password nothing logs in, the empty text included.
  EXPECT_EQ(log_in(""), 401);

  struct Refusal {
    const char* name;
    std::string body;
    std::string token;
    int status;
  };
  const Refusal refusals[] = {
      {"no token", R"({"password":"long enough"})", "", 401},
      {"a token of another key", R"({"password":"long enough"})",
       http::sign_login_token({"root", now_seconds()}, "other-key"), 401},
      {"a token of another user", R"({"password":"long enough"})",
       http::sign_login_token({"admin", now_seconds()}, "signing-key"), 401},
      {"too short", R"({"password":"seven77"})", owners_token(), 400},
      {"not the record", R"({"new_password":"long enough"})", owners_token(), 400},
  };
  for (const Refusal& r : refusals)
    EXPECT_EQ(call("POST", "/api/first_start_password", r.body, r.token).status, r.status) << r.name;
  EXPECT_FALSE(fs::exists(config_path()));

  // Eight characters (not bytes) are enough.
  const auto reply = call("POST", "/api/first_start_password", R"({"password":"äöüäöüäö"})", owners_token());
  ASSERT_EQ(reply.status, 200) << reply.body();
  EXPECT_EQ(reply.body(), R"({"username":"root"})");
  EXPECT_EQ(call("GET", "/api/first_start_status").body(), R"({"password_set":true})");
  EXPECT_EQ(log_in("äöüäöüäö"), 200);
  // Stored as its hash only, in a file for its owner alone.
  const auto stored = settings::load_config_file(config_path());
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->password.starts_with("$argon2id$")) << stored->password;
  EXPECT_EQ(fs::status(config_path()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // Set once: a second first password is refused, even with a fresh token of the owner.
  EXPECT_EQ(
      set_password("another password", http::sign_login_token({"root", now_seconds() + 2}, "signing-key")),
      409);
  EXPECT_EQ(log_in("another password"), 401);
}

// Two first passwords at once: exactly one is stored, and it is the one that logs in.
TEST_F(FirstStartTest, OfTwoConcurrentFirstPasswordsOneWins) {
  const std::string token = owners_token();
  std::vector<std::future<int>> answers;
  const std::vector<std::string> passwords{"first password A", "first password B"};
  for (const std::string& p : passwords)
    answers.push_back(std::async(std::launch::async, [&, p] { return set_password(p, token); }));
  std::vector<int> statuses;
  for (auto& a : answers) statuses.push_back(a.get());
  // The loser is refused: by the lock (409), or, once the winner's change dated the token out, by
  // the token check (401).
  std::sort(statuses.begin(), statuses.end());
  ASSERT_EQ(statuses[0], 200);
  EXPECT_TRUE(statuses[1] == 401 || statuses[1] == 409) << statuses[1];
  EXPECT_NE(log_in(passwords[0]) == 200, log_in(passwords[1]) == 200);
}

}  // namespace
}  // namespace vandrelle::com::login
