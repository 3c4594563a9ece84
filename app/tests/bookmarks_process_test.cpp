// Browser bookmarks against a real daemon: a fixture home with a Chrome and a Firefox profile is
// searched, listed and read over HTTP on loopback; the profiles are never written and the cache
// is private.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/tests/daemon_harness.hpp"
#include "core/com/bookmarks/bookmark_routes.hpp"
#include "core/com/bookmarks/tests/fixtures.hpp"
#include "core/daemon/peer_feature_calls.hpp"
#include "core/http/state_key.hpp"
#include "core/ntfs_cache/core_data.hpp"
#include "core/peer/registry.hpp"
#include "core/server/testing/http_client.hpp"
#include "core/settings/config.hpp"
#include "core/settings/config_file.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vandrelle::testing;
using namespace vandrelle::com::bookmarks::testing_fixtures;

class BookmarksProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    temp_.emplace("vandrelle-bookmarks-daemon-");
    dir_ = temp_->path();
    fs::create_directories(dir_ / "config");
    fs::create_directories(dir_ / "drive");
    home_ = make_fixture_home(dir_ / "home");
    vandrelle::settings::Config config = vandrelle::settings::first_start_config("test-pass");
    http_port_ = free_port();
    config.port_http = http_port_;
    config.port_https = free_port();
    config.server_name = "fixture-host";
    config.drive_list = std::vector<std::string>{(dir_ / "drive").string()};
    config.instance_policy.allow_multi_vandrelle = true;
    ASSERT_TRUE(vandrelle::settings::save_config_file(dir_ / "config" / "config.json", config,
                                                      vandrelle::settings::ConfigLayout::kIndented));
    // The daemon finds the profiles through HOME: no sudo user and no runtime folder name another.
    for (const char* v : {"SUDO_UID", "SUDO_GID", "SUDO_USER", "PKEXEC_UID", "XDG_RUNTIME_DIR"}) unset(v);
    set("HOME", (dir_ / "home").string());
  }
  void TearDown() override {
    if (daemon_.pid > 0 && wait_exit(daemon_.pid, std::chrono::seconds(0)) == -1) {
      ::kill(daemon_.pid, SIGKILL);
      ::waitpid(daemon_.pid, nullptr, 0);
    }
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second)
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        ::unsetenv(it->first.c_str());
    }
    temp_.reset();
  }
  void save(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  void set(const std::string& name, const std::string& value) {
    save(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    save(name);
    ::unsetenv(name.c_str());
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(http_port_) + path;
  }
  HttpResponse post(const std::string& path, const std::string& body) {
    return fetch(url(path), "POST", body, {"Authorization: " + token_, "Content-Type: application/json"});
  }

  fs::path dir_;
  std::optional<vandrelle::base::testing::TempDir> temp_;
  FixtureHome home_;
  std::uint16_t http_port_ = 0;
  Daemon daemon_;
  std::string token_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(BookmarksProcessTest, SearchesListsAndNeverWritesTheProfiles) {
  const auto chrome_before = snapshot_folder(home_.chrome_profile.parent_path());
  const auto firefox_before = snapshot_folder(home_.firefox_profile);
  daemon_ = start_daemon(dir_, "bookmarks");
  ASSERT_TRUE(wait_answer(url("/api/ver"), std::chrono::seconds(30))) << read_text(daemon_.output);
  token_ = login_token(http_port_);
  ASSERT_FALSE(token_.empty());

  EXPECT_EQ(fetch(url("/api/bookmarks/search"), "POST", "{}", {"Content-Type: application/json"}).status,
            401);
  const auto found = post("/api/bookmarks/search", R"({"query":"news","start":0,"end":9,"highlight":true})");
  ASSERT_EQ(found.status, 200) << found.body;
  EXPECT_NE(found.body.find(R"("total":1,"start":0,"end":0,"data":[{"server_name":"fixture-host")"),
            std::string::npos)
      << found.body;
  EXPECT_NE(found.body.find(R"("url":"http://news.example")"), std::string::npos);
  EXPECT_NE(found.body.find(R"("hl":{"title":[0,4],"url":[7,11],"domain":[0,4])"), std::string::npos)
      << found.body;
  EXPECT_NE(found.body.find(R"("local_server_name":"fixture-host")"), std::string::npos);
  EXPECT_EQ(found.body.find("server_errors"), std::string::npos);

  // The cache folder and its files are private.
  const fs::path cache = dir_ / "bookmarks";
  ASSERT_TRUE(fs::is_directory(cache));
  EXPECT_EQ(mode_of(cache), 0700u);
  int files = 0;
  for (const auto& e : fs::directory_iterator(cache))
    if (e.path().extension() == ".json") {
      ++files;
      EXPECT_EQ(mode_of(e.path()), 0600u) << e.path();
    }
  EXPECT_EQ(files, 2);

  const auto sources = post("/api/bookmarks/sources", "");
  ASSERT_EQ(sources.status, 200);
  EXPECT_NE(sources.body.find(R"("profile_name":"Me")"), std::string::npos) << sources.body;
  EXPECT_NE(sources.body.find(R"("profile_name":"main")"), std::string::npos);
  EXPECT_NE(sources.body.find(R"("cached":true,"item_count":3)"), std::string::npos);

  const auto bad = post("/api/bookmarks/search", R"({"query":"(","mode":"regex"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body.find(R"({"error":"invalid_regex","message":")"), 0u) << bad.body;
  const auto open = post("/api/bookmarks/open", R"({"url":"mailto:x@news.example","mode":"default"})");
  EXPECT_EQ(open.status, 400);
  EXPECT_EQ(open.body, R"({"error":"unsupported url scheme"})");
  const auto icon = fetch(url("/api/bookmarks/favicon?url=https%3A%2F%2Fnot-bookmarked.example%2F"), "GET",
                          "", {"Authorization: " + token_});
  EXPECT_EQ(icon.status, 404);

  EXPECT_EQ(snapshot_folder(home_.chrome_profile.parent_path()), chrome_before);
  EXPECT_EQ(snapshot_folder(home_.firefox_profile), firefox_before);
}

// The daemon as the peer of another instance: this test process plays that instance with the
// daemon's own peer calls (its name index has a drive mounted from "fixture-host" and it holds
// the daemon's token), so a search here answers the daemon's bookmarks labelled with its name; a
// daemon stopped with SIGSTOP becomes "timeout" after the peer limit, a killed one "unreachable".
TEST_F(BookmarksProcessTest, AnotherInstanceSearchesThisOneAsAPeer) {
  daemon_ = start_daemon(dir_, "bookmarks-peer");
  ASSERT_TRUE(wait_answer(url("/api/ver"), std::chrono::seconds(30))) << read_text(daemon_.output);
  token_ = login_token(http_port_);
  ASSERT_FALSE(token_.empty());

  const fs::path own = dir_ / "asking";
  fs::create_directories(own / "config");
  auto registry = std::make_shared<vandrelle::peer::RemoteRegistry>(
      std::make_shared<vandrelle::settings_records::RemoteServersState>(
          [] { return vandrelle::settings_records::RemoteServerTable{}; }),
      std::make_shared<vandrelle::settings_records::RemoteTokensState>(), own);
  registry->put_token("fixture-host", {url(""), 2, token_, vandrelle::settings_records::Platform::kLinux});
  auto core = std::make_shared<vandrelle::ntfs_cache::SharedCore>();
  core->data = std::make_unique<vandrelle::ntfs_cache::CoreData>();
  core->data->add_drive(vandrelle::ntfs_cache::DriveScanResult{}, "/mnt/fixture", "fixture-host", false);
  vandrelle::com::bookmarks::BookmarkRouteDeps deps;
  deps.environment = [own] {
    vandrelle::com::bookmarks::LocalEnvironment env;  // this side has no bookmarks of its own
    env.discover = [] { return std::make_pair(std::vector<vandrelle::records::BookmarkSource>{}, true); };
    env.cache_dir = own / "bookmarks";
    return env;
  };
  deps.peers = vandrelle::daemon::bookmark_peer_targets(registry);
  deps.call_peer = vandrelle::daemon::bookmark_peer_call(registry);
  const auto search = [&] {
    vandrelle::http::HttpRequest request;
    request.method = vandrelle::http::Method::post;
    request.target = "/api/bookmarks/search";
    request.headers.add("Content-Type", "application/json");
    request.body = R"({"query":"news","start":0,"end":9})";
    vandrelle::http::HttpReply reply;
    vandrelle::http::RequestContext context{request, reply, {}, {}};
    auto config = std::make_shared<vandrelle::settings::Config>();
    config->server_name = "asking-host";
    context.states.put(vandrelle::http::kSettingsState,
                       std::shared_ptr<const vandrelle::settings::Config>(config));
    context.states.put(vandrelle::http::kCoreDataState, core);
    vandrelle::com::bookmarks::bookmarks_search_handler(deps)(context);
    EXPECT_EQ(reply.status, 200);
    return reply.body();
  };

  const std::string found = search();
  EXPECT_NE(found.find(R"("total":1,"start":0,"end":0,"data":[{"server_name":"fixture-host")"),
            std::string::npos)
      << found;
  EXPECT_NE(found.find(R"("url":"http://news.example")"), std::string::npos);
  EXPECT_EQ(found.find("server_errors"), std::string::npos) << found;

  ASSERT_EQ(::kill(daemon_.pid, SIGSTOP), 0);
  const auto began = std::chrono::steady_clock::now();
  const std::string stopped = search();
  const auto waited = std::chrono::steady_clock::now() - began;
  EXPECT_NE(stopped.find(R"("server_errors":[{"server_name":"fixture-host","code":"timeout",)"
                         R"("message":"no response within 10000 ms"}])"),
            std::string::npos)
      << stopped;
  EXPECT_GE(waited, std::chrono::seconds(9));
  EXPECT_LT(waited, std::chrono::seconds(30));

  ::kill(daemon_.pid, SIGKILL);
  ::waitpid(daemon_.pid, nullptr, 0);
  daemon_.pid = -1;
  const std::string killed = search();
  EXPECT_NE(killed.find(R"("server_errors":[{"server_name":"fixture-host","code":"unreachable",)"),
            std::string::npos)
      << killed;
}

}  // namespace
