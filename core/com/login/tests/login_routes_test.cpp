#include "core/com/login/login_routes.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <latch>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/log.hpp"
#include "base/testing/temp_dir.hpp"
#include "core/com/login/login_records.hpp"
#include "core/http/testing/login_flood.hpp"
#include "core/settings_records/password_rule.hpp"
#include "core/settings_records/share_password.hpp"
#include "core/util/json/json.hpp"

namespace vandrelle::com::login {
namespace {

namespace fs = std::filesystem;

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class LoginRoutesTest : public ::testing::Test {
 protected:
  base::testing::TempDir tmp_{"vandrelle-login-"};
  void SetUp() override {
    dir_ = tmp_.path();
    fs::create_directories(dir_ / "config");
    settings::Config config = settings::first_start_config("s3cret");
    config.username = "admin";
    config.last_password_change = 1000;
    config.drive_list.reset();
    config.hot_keys.reset();
    startup_ = std::make_shared<const settings::Config>(config);
    store_ = std::make_shared<AccountStore>(config, dir_ / "config" / "config.json", "signing-key");
    build_routes();
  }

  void build_routes() {
    root_ = http::Route::at("");
    const auto states = http::route_state_mw(
        [config = startup_](http::RequestStateMap& map) { map.put(http::kSettingsState, config); });
    const auto route = [&](const char* path, http::Method method, http::Handler handler, bool token) {
      http::Route r = http::Route::at(path);
      r.with(states);
      if (token) r.with(jwt_auth_check_mw(store_));
      r.child(http::Route::method_filter(method, std::move(handler)));
      return r;
    };
    http::Route api = http::Route::at("api");
    api.child(route("login", http::Method::post, login_handler(store_, "box"), false));
    api.child(route("change_password", http::Method::post, change_password_handler(store_), true));
    api.child(route("get_config", http::Method::get, get_config_handler(store_), true));
    api.child(route("update_config", http::Method::post, update_config_handler(store_), true));
    root_.child(std::move(api));
  }

  http::HttpReply call(const char* method, std::string target, std::string body = "", std::string token = "",
                       std::string content_type = "application/json") {
    http::HttpRequest request;
    request.method_text = method;
    request.method = http::parse_method(method);
    request.target = std::move(target);
    request.body = std::move(body);
    request.headers.add("Accept", "application/json");
    if (!content_type.empty()) request.headers.add("Content-Type", content_type);
    if (!token.empty()) request.headers.add("Authorization", token);
    http::HttpReply reply;
    http::serve_request(root_, request, reply);
    return reply;
  }

  std::string login(const std::string& user = "admin", const std::string& password = "s3cret") {
    const auto reply =
        call("POST", "/api/login", R"({"username":")" + user + R"(","password":")" + password + "\"}");
    if (reply.status != 200) return "";
    const auto body = reply.body();
    const auto at = body.find("\"access_token\":\"") + 16;
    return body.substr(at, body.find('"', at) - at);
  }

  fs::path dir_;
  std::shared_ptr<const settings::Config> startup_;
  std::shared_ptr<AccountStore> store_;
  http::Route root_;
};

TEST_F(LoginRoutesTest, LoginBodiesAndReplies) {
  struct Case {
    std::string body;
    std::string content_type;
    int status;
  };
  const Case cases[] = {
      {R"({"username":"admin","password":"s3cret"})", "application/json", 200},
      {R"({"username":"admin","password":"s3cret","extra":[1]})", "application/json; charset=utf-8", 200},
      {R"(["admin","s3cret"])", "application/json", 200},
      {R"(["admin","s3cret","x"])", "application/json", 400},
      {R"({"username":"admin"})", "application/json", 400},
      {"", "application/json", 400},
      {R"({"username":"admin","password":"s3cret"})", "text/plain", 400},
      {R"({"username":"admin","password":"s3cret"})", "application/problem+json", 400},
      {R"({"username":"admin","password":"s3cret"})", "", 400},
      {R"({"username":"admin","username":"admin","password":"s3cret"})", "application/json", 400},
      {R"({"username":"Admin","password":"s3cret"})", "application/json", 401},
      {R"({"username":"admin","password":"s3cret "})", "application/json", 401},
  };
  for (const auto& c : cases) {
    const auto reply = call("POST", "/api/login", c.body, "", c.content_type);
    EXPECT_EQ(reply.status, c.status) << c.body << " as " << c.content_type;
    if (c.status == 200) {
      EXPECT_TRUE(reply.body().starts_with(R"({"server_name":"box","access_token":")")) << reply.body();
      EXPECT_TRUE(reply.body().ends_with(R"(","platform":"linux"})"));
    } else {
      EXPECT_TRUE(reply.body().starts_with(R"({"error":{"code":)")) << reply.body();
    }
  }
}

TEST_F(LoginRoutesTest, TokenLookupAndTest) {
  const std::string token = login();
  ASSERT_FALSE(token.empty());
  const std::string other_user = http::sign_login_token({"Admin", now_seconds()}, "signing-key");
  const std::string at_change = http::sign_login_token({"admin", 1000, 4102444800}, "signing-key");
  const std::string after_change = http::sign_login_token({"admin", 1001, 4102444800}, "signing-key");
  struct Case {
    std::string name;
    std::string target;
    std::string header;
    int status;
  };
  const Case cases[] = {
      {"header", "/api/get_config", token, 200},
      {"query", "/api/get_config?Authorization=" + token, "", 200},
      {"bearer", "/api/get_config", "Bearer " + token, 401},
      {"no token", "/api/get_config", "", 401},
      {"bad header wins over good query", "/api/get_config?Authorization=" + token, "x" + token, 401},
      {"non-ascii header falls back to query", "/api/get_config?Authorization=" + token, "\xC3\xA9", 200},
      {"user name case", "/api/get_config", other_user, 401},
      {"iat equal to change", "/api/get_config", at_change, 401},
      {"iat one second later", "/api/get_config", after_change, 200},
  };
  for (const auto& c : cases) EXPECT_EQ(call("GET", c.target, "", c.header, "").status, c.status) << c.name;
}

TEST_F(LoginRoutesTest, GetConfigLeavesOutSecrets) {
  const auto reply = call("GET", "/api/get_config", "", login(), "");
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(
      reply.body(),
      R"({"server_name":"server","port_https":443,"port_http":80,"drive_list":null,"hot_keys":null,)"
      R"("open_link_after_boot":false,"max_batch":500,"ffmpeg_max_parallelism":null,"ocr_max_parallelism":null,)"
      R"("hide_console_on_startup":false,"hide_desktop_window_on_startup":false,"allow_multi_vandrelle":false,)"
      R"("allow_multi_native":false,"boot_root_autostart_enabled":false,"has_saved_system_password":false,)"
      R"("gpu_enabled":true})");
}

// A password change takes effect at once: the old password stops logging in, earlier tokens stop
// passing, and a later settings store keeps the new password.
TEST_F(LoginRoutesTest, PasswordChangeTakesEffectAtOnceAndSurvivesLaterStores) {
  const std::string old_token = login();
  ASSERT_FALSE(old_token.empty());
  EXPECT_EQ(call("POST", "/api/change_password", R"({"old_password":"wrong","new_password":"n3w-password"})",
                 old_token)
                .status,
            401);
  EXPECT_FALSE(fs::exists(dir_ / "config" / "config.json"));
  ASSERT_EQ(call("POST", "/api/change_password", R"(["s3cret","n3w-password"])", old_token).status, 200);
  EXPECT_EQ(call("GET", "/api/get_config", "", old_token, "").status, 401);
  EXPECT_TRUE(login("admin", "s3cret").empty());
  const std::string new_token = login("admin", "n3w-password");
  ASSERT_FALSE(new_token.empty());
  EXPECT_EQ(call("GET", "/api/get_config", "", new_token, "").status, 200);

  const auto stored = settings::read_config(read_text(dir_ / "config" / "config.json"));
  ASSERT_TRUE(stored);
  // Only the hash is stored.
  EXPECT_TRUE(stored->password.starts_with("$argon2id$")) << stored->password;
  EXPECT_TRUE(account_password_matches(stored->password, "n3w-password"));

  ASSERT_EQ(
      call("POST", "/api/update_config",
           R"({"current_password":"n3w-password","server_name":"renamed","port_https":8443,"port_http":8080,)"
           R"("open_link_after_boot":true,"max_batch":0,"gpu_enabled":false})",
           new_token)
          .status,
      200);
  const auto updated = settings::read_config(read_text(dir_ / "config" / "config.json"));
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->password, stored->password);
  EXPECT_EQ(updated->server_name, "renamed");
  EXPECT_EQ(updated->port_http, 8080);
  EXPECT_FALSE(updated->gpu_enabled);
  EXPECT_FALSE(updated->drive_list.has_value());
  struct stat st;
  ASSERT_EQ(::stat((dir_ / "config" / "config.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_text(dir_ / "config" / "config.json").find('\n'), std::string::npos);  // compact
  // Reading the settings back answers what was stored, not the record read at start.
  EXPECT_NE(call("GET", "/api/get_config", "", new_token, "").body().find(R"("server_name":"renamed")"),
            std::string::npos);
}

// New passwords that break the password rule (shorter than 8 characters, not bytes, or only white
// space) are refused with the rule's sentence, and nothing is written.
TEST_F(LoginRoutesTest, NewPasswordsMustKeepThePasswordRule) {
  const std::string token = login();
  struct Case {
    std::string new_password;
    std::string_view refusal;  // empty: accepted
  };
  const Case cases[] = {
      {"", settings_records::kShortPasswordText},
      {"a", settings_records::kShortPasswordText},
      {"1234567", settings_records::kShortPasswordText},
      {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9",
       settings_records::kShortPasswordText},  // 7 characters in 14 bytes
      {"        ", settings_records::kBlankPasswordText},
      {R"(\t\t\t\t    )", settings_records::kBlankPasswordText},  // JSON escapes: four tabs
      {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", ""},
  };
  for (const Case& c : cases) {
    const auto reply = call("POST", "/api/change_password",
                            R"({"old_password":"s3cret","new_password":")" + c.new_password + "\"}", token);
    ASSERT_EQ(reply.status, c.refusal.empty() ? 200 : 400) << c.new_password;
    if (c.refusal.empty()) continue;
    // The server's default error body carries the sentence.
    EXPECT_EQ(reply.body(), std::string(R"({"error":{"code":400,"name":"Bad Request","brief":")") +
                                std::string(c.refusal) + "\"}}");
    EXPECT_FALSE(fs::exists(dir_ / "config" / "config.json"));
  }
  EXPECT_FALSE(login("admin", "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9").empty());
}

// A clear password of an older file still logs in and is replaced by its hash at the next store;
// an empty stored password logs nobody in and passes no store.
TEST_F(LoginRoutesTest, LegacyAndEmptyStoredPasswords) {
  const std::string store_body = R"("server_name":"s","port_https":1,"port_http":2,)"
                                 R"("open_link_after_boot":false,"max_batch":3})";
  const std::string token = login();
  ASSERT_FALSE(token.empty());
  ASSERT_EQ(call("POST", "/api/update_config", R"({"current_password":"s3cret",)" + store_body, token).status,
            200);
  const auto stored = settings::read_config(read_text(dir_ / "config" / "config.json"));
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->password.starts_with("$argon2id$"));
  EXPECT_EQ(read_text(dir_ / "config" / "config.json").find("s3cret"), std::string::npos);
  EXPECT_FALSE(login().empty());

  settings::Config empty = *startup_;
  empty.password = "";
  store_ = std::make_shared<AccountStore>(empty, dir_ / "config" / "config.json", "signing-key");
  build_routes();
  EXPECT_TRUE(login("admin", "").empty());
  EXPECT_EQ(call("POST", "/api/update_config", R"({"current_password":"",)" + store_body, token).status, 401);
  EXPECT_EQ(call("POST", "/api/change_password", R"({"old_password":"","new_password":"long-enough"})", token)
                .status,
            401);
  EXPECT_FALSE(account_password_matches("", ""));
}

TEST_F(LoginRoutesTest, UpdateConfigBodies) {
  const std::string token = login();
  const std::string base = R"("current_password":"s3cret","server_name":"s","port_https":1,"port_http":2,)"
                           R"("open_link_after_boot":false,"max_batch":3)";
  struct Case {
    std::string body;
    int status;
  };
  const Case cases[] = {
      {"{" + base + "}", 200},
      {"{" + base + R"(,"saved_system_password":"","hide_desktop_window_on_startup":true})", 200},
      {R"({"current_password":"s3cret","server_name":"s","port_https":70000,"port_http":2,"open_link_after_boot":false,"max_batch":3})",
       400},
      {R"({"current_password":"s3cret","server_name":"s","port_https":1,"port_http":2,"open_link_after_boot":false})",
       400},
      {"{" + base + R"(,"hide_desktop_window_on_startup":null})", 400},
      {"{" + base + R"(,"hot_keys":[{"name":"a","hot_key":"b"}]})", 400},
      {R"(["s3cret","s",1,2,null,null,false,3,null,null,null])", 200},
      {R"(["s3cret","s",1,2,null,null,false,3,null,null])", 400},
      {R"(["s3cret","s",1,2,null,null,false,3,null,null,null,false,true,null,null,"pw",true])", 200},
      {R"(["s3cret","s",1,2,null,null,false,3,null,null,null,false,true,null,null,"pw",true,1])", 400},
      {R"({"current_password":"nope","server_name":"s","port_https":1,"port_http":2,"open_link_after_boot":false,"max_batch":3})",
       401},
  };
  for (const auto& c : cases)
    EXPECT_EQ(call("POST", "/api/update_config", c.body, token).status, c.status) << c.body;
  const auto stored = settings::read_config(read_text(dir_ / "config" / "config.json"));
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->instance_policy.allow_multi_vandrelle);
  EXPECT_FALSE(stored->instance_policy.allow_multi_native);
  EXPECT_TRUE(stored->gpu_enabled);
  // A system password in the body is accepted and dropped: it is never stored.
  EXPECT_EQ(stored->saved_system_password, "");
}

TEST_F(LoginRoutesTest, AReloadOfABrokenFileKeepsTheAccount) {
  // A settings import that left no readable record must not log the user out.
  std::ofstream(dir_ / "config" / "config.json") << "{\"username\":";
  auto reloaded = store_->reload();
  ASSERT_FALSE(reloaded);
  EXPECT_EQ(reloaded.error().kind, StoreError::Kind::read);
  EXPECT_FALSE(reloaded.error().message.empty());
  EXPECT_EQ(store_->account().username, "admin");
  EXPECT_FALSE(login().empty());
}

// Guessing costs checks only as the throttle grants them: twenty simultaneous wrong logins from
// one address compute four hashes, and a guesser walking 2,000 loopback addresses gets at most
// one checked guess a second past its source's free ones, with a log line; the owner, who logged
// in from his own address before, gets in every time meanwhile.
TEST_F(LoginRoutesTest, GuessingIsCheckedOnlyAsTheThrottleAdmits) {
  settings::Config hashed = *startup_;
  hashed.password = *settings_records::hash_share_password("s3cret", {1, 8192});
  store_ = std::make_shared<AccountStore>(hashed, dir_ / "config" / "config.json", "signing-key");
  build_routes();
  std::mutex lines_mu;
  std::vector<std::string> lines;
  base::set_log_hook([&](const base::LogLine& line) {
    std::lock_guard lock(lines_mu);
    lines.emplace_back(line.text);
  });
  const auto login_from = [&](const std::string& address, const std::string& password) {
    http::HttpRequest request;
    request.method = http::Method::post;
    request.method_text = "POST";
    request.target = "/api/login";
    request.remote_address = address;
    request.body = R"({"username":"admin","password":")" + password + "\"}";
    request.headers.add("Content-Type", "application/json");
    http::HttpReply reply;
    http::serve_request(root_, request, reply);
    return reply.status;
  };

  std::uint64_t before = account_password_checks();
  {
    std::latch go(20);
    std::atomic<int> refused{0};
    std::vector<std::thread> burst;
    for (int i = 0; i < 20; ++i)
      burst.emplace_back([&, i] {
        go.arrive_and_wait();
        refused += login_from("10.0.0.7", "guess-" + std::to_string(i)) == 401;
      });
    for (auto& t : burst) t.join();
    EXPECT_EQ(refused.load(), 20);
  }
  EXPECT_EQ(account_password_checks() - before, 4u);

  ASSERT_EQ(login_from("127.0.0.1", "s3cret"), 200);
  before = account_password_checks();
  const http::testing::LoopbackFlood flood =
      http::testing::flood_loopback([&](const std::string& address) { login_from(address, "guess"); },
                                    [&] { return login_from("127.0.0.1", "s3cret") == 200; });
  base::reset_log_hook();
  EXPECT_EQ(flood.owner_in, http::testing::kOwnerTries);
  EXPECT_GT(flood.guesses, 200);
  const std::uint64_t checked = account_password_checks() - before - flood.owner_in;  // less the owner's
  EXPECT_LE(checked,
            http::ThrottleLimits{}.free_failures_per_source + static_cast<std::uint64_t>(flood.seconds) + 1)
      << flood.guesses << " guesses in " << flood.seconds << " s";
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "16 failed logins from the loopback addresses; further logins from there are delayed"),
            1);
}

}  // namespace
}  // namespace vandrelle::com::login
