// The bookmark and icon calls to peers, against stand-in peers served on 127.0.0.1 by this
// project's own transport: the stand-in's bookmark routes are the real ones over a fixture home,
// so a search through this side meets real peer messages.
#include "core/daemon/peer_feature_calls.hpp"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testing/temp_dir.hpp"
#include "core/com/bookmarks/discovery.hpp"
#include "core/http/state_key.hpp"
#include "core/ntfs_cache/core_data.hpp"
#include "core/peer/registry.hpp"
#include "core/server/http_server.hpp"
#include "core/settings/config.hpp"

namespace vandrelle::daemon {
namespace {

namespace fs = std::filesystem;
using com::bookmarks::BookmarkRouteDeps;
using com::bookmarks::LocalEnvironment;
using settings_records::RemoteServerToken;

void write_file(const fs::path& path, const std::string& text) {
  // An ofstream does not create missing folders, so the parents are made first.
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// One Chromium profile with two bookmarks, one of them about news.
void make_home(const fs::path& home) {
  // The key "Default" under info_cache is also the name of the folder that holds the Bookmarks
  // file below; the two have to agree for the profile to be found.
  write_file(home / ".config/google-chrome/Local State",
             R"({"profile":{"info_cache":{"Default":{"name":"Me"}}}})");
  // "news" occurs in the name and the address of the first bookmark and nowhere in the second, so
  // the searches below expect exactly one hit.
  write_file(home / ".config/google-chrome/Default/Bookmarks", R"({"roots":{
    "bookmark_bar":{"type":"folder","name":"Bookmarks bar","children":[
      {"type":"url","name":"Daily News","url":"https://news.example/","date_added":"13300000000000000"},
      {"type":"url","name":"Recipes","url":"https://food.example/recipes"}]}}})");
}

// The lambda holds its own copy of home, since the environment outlives this call inside the
// handlers. The default browser is fixed to none, so replies do not depend on the machine running
// the test.
LocalEnvironment environment_of(const fs::path& home, const fs::path& cache) {
  LocalEnvironment env;
  env.discover = [home] { return std::make_pair(com::bookmarks::discover_browser_profiles(home), true); };
  env.cache_dir = cache;
  env.default_browser = [] { return std::optional<records::BrowserKind>(); };
  return env;
}

// A stand-in peer: the real bookmark routes over its own home (each request's headers kept), an
// icon route whose reply the test sets, and a status the test may force on every route.
class StandInPeer {
 public:
  StandInPeer(const fs::path& dir, std::chrono::milliseconds delay = {}) : delay_(delay) {
    make_home(dir / "home");
    BookmarkRouteDeps deps;
    deps.environment = [env = environment_of(dir / "home", dir / "cache")] { return env; };
    auto root = std::make_shared<http::Route>(http::Route::at(""));
    add(*root, "api/bookmarks/search_internal", com::bookmarks::bookmarks_search_internal_handler(deps));
    add(*root, "api/bookmarks/sources_internal", com::bookmarks::bookmarks_sources_internal_handler(deps));
    add(*root, "api/icons_vec", [this](http::RequestContext& c) {
      c.reply.headers.set("content-type", "application/json");
      std::lock_guard lock(mu_);
      c.reply.write(icon_reply);
    });
    server_ = std::make_unique<server::HttpServer>(root, server::ServerLimits{});
    port_ = *server_->listen("127.0.0.1", 0);
    server_->start();
  }
  // The handlers reach mu_, last_ and icon_reply through this, so the server is stopped while
  // those members still exist.
  ~StandInPeer() { server_->stop(); }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Returns a copy taken under the lock, because the next request overwrites last_ from a server
  // thread.
  http::HttpRequest last() {
    std::lock_guard lock(mu_);
    return last_;
  }

  std::atomic<int> status{0};  // 0: the route's own
  std::string icon_reply;      // set before requests

 private:
  // Wraps a handler for POST only. A request is recorded first, then delayed, then answered with
  // the forced status if there is one; only otherwise does the real handler run, with the settings
  // it expects in place.
  void add(http::Route& root, const std::string& path, http::Handler handler) {
    http::Route route = http::Route::at(path);
    route.child(http::Route::method_filter(http::Method::post, [this, handler](http::RequestContext& c) {
      {
        // The inner block gives the lock back before the delay and the handler. The icon handler
        // locks mu_ itself, and a std::mutex locked twice by one thread would deadlock.
        std::lock_guard lock(mu_);
        last_ = c.request;
      }
      if (delay_.count() > 0) std::this_thread::sleep_for(delay_);
      if (const int forced = status.load(); forced != 0) {
        c.reply.status = static_cast<std::uint16_t>(forced);
        c.reply.write("{}");
        return;
      }
      auto config = std::make_shared<settings::Config>();
      // Differs from "beta" on purpose: a result marked "beta" shows that the name comes from this
      // side's login and not from what the peer calls itself.
      config->server_name = "own-name-of-b";
      c.states.put(http::kSettingsState, std::shared_ptr<const settings::Config>(config));
      handler(c);
    }));
    root.child(std::move(route));
  }

  std::chrono::milliseconds delay_;
  std::mutex mu_;
  http::HttpRequest last_;
  std::unique_ptr<server::HttpServer> server_;
  std::uint16_t port_ = 0;
};

// Plays the machine "alpha", with a registry and an index that each test starts afresh. No login
// exists until a test calls log_in().
class PeerFeatureCallsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp_.path() / "config");
    registry_ = std::make_shared<peer::RemoteRegistry>(
        std::make_shared<settings_records::RemoteServersState>(
            [] { return settings_records::RemoteServerTable{}; }),
        std::make_shared<settings_records::RemoteTokensState>(), tmp_.path());
    // This machine's index: its own drive, and drives mounted from beta (twice), gamma (no login)
    // and one carrying this machine's own name.
    core_ = std::make_shared<ntfs_cache::SharedCore>();
    core_->data = std::make_unique<ntfs_cache::CoreData>();
    core_->data->add_drive(ntfs_cache::DriveScanResult{}, "/", "alpha", true);
    // Out of order and with "beta" twice, so that the sorted list without repeats, which the first
    // test expects, cannot come about by chance.
    for (const char* name : {"gamma", "beta", "alpha", "beta"})
      core_->data->add_drive(ntfs_cache::DriveScanResult{}, std::string("/mnt/") + name, name, false);
  }

  // A request context as the route kit fills it for the bookmark routes.
  nlohmann::json call(const http::Handler& handler, const std::string& body) {
    http::HttpRequest request;
    request.method = http::Method::post;
    request.target = "/api/bookmarks/x";
    request.headers.add("Content-Type", "application/json");
    request.body = body;
    http::HttpReply reply;
    http::RequestContext context{request, reply, {}, {}};
    auto config = std::make_shared<settings::Config>();
    config->server_name = "alpha";
    context.states.put(http::kSettingsState, std::shared_ptr<const settings::Config>(config));
    context.states.put(http::kCoreDataState, core_);
    handler(context);
    // EXPECT and not ASSERT, because a fatal assertion can only return from a void function. The
    // status is 200 even when a peer fails: such failures are reported inside the reply.
    EXPECT_EQ(reply.status, 200) << reply.body();
    return nlohmann::json::parse(reply.body());
  }

  // Joins the two functions under test with a home folder that is never created. This machine
  // therefore has no bookmarks, and every hit in a reply must come from a peer.
  BookmarkRouteDeps deps(std::chrono::milliseconds limit = kBookmarkPeerLimit) {
    BookmarkRouteDeps d;
    d.environment = [env = environment_of(tmp_.path() / "no-home", tmp_.path() / "cache")] { return env; };
    d.peers = bookmark_peer_targets(registry_);
    d.call_peer = bookmark_peer_call(registry_, limit);
    return d;
  }

  // The token holds a space and quotes, so any re-encoding on the way would show in the
  // authorization header. The failure tests call this again for "beta" and count on the newer
  // address being used.
  void log_in(const std::string& name, const std::string& base, std::uint64_t protocol = 2) {
    registry_->put_token(
        name, RemoteServerToken{base, protocol, "tok \"as stored\"", settings_records::Platform::kLinux});
  }

  base::testing::TempDir tmp_{"vandrelle-peer-calls-"};
  std::shared_ptr<peer::RemoteRegistry> registry_;
  std::shared_ptr<ntfs_cache::SharedCore> core_;
};

TEST_F(PeerFeatureCallsTest, BookmarkPeersAreTheMountedOnesThatHaveALogin) {
  // Four mounts with one repeated name come out as three names, sorted.
  EXPECT_EQ(mounted_peer_names(*core_->data), (std::vector<std::string>{"alpha", "beta", "gamma"}));
  log_in("beta", "http://127.0.0.1:1");
  log_in("alpha", "http://127.0.0.1:1");  // this machine's own name: never a peer
  log_in("delta", "http://127.0.0.1:1");  // logged in, nothing mounted
  http::RequestStateMap states;
  auto config = std::make_shared<settings::Config>();
  config->server_name = "alpha";
  states.put(http::kSettingsState, std::shared_ptr<const settings::Config>(config));
  const BookmarkRouteDeps d = deps();
  // Without the index only this machine is asked.
  auto targets = com::bookmarks::list_search_servers(states, d);
  ASSERT_EQ(targets.size(), 1u);
  states.put(http::kCoreDataState, core_);
  targets = com::bookmarks::list_search_servers(states, d);
  // Only "beta" is both mounted and logged in: "gamma" has no login, "delta" has no drive, and
  // "alpha" is this machine, listed once as the local entry. That makes two targets.
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_TRUE(targets[0].is_local);
  EXPECT_EQ(targets[0].name, "alpha");
  EXPECT_EQ(targets[1].name, "beta");
  EXPECT_FALSE(targets[1].is_local);
  ASSERT_TRUE(targets[1].login);
  EXPECT_EQ(targets[1].login->base_url, "http://127.0.0.1:1");
}

// A login kept with protocol 3 still reaches the peer (over the ordinary client while this build
// has no HTTP/3), with the token as stored and the peer's name in "server_name".
TEST_F(PeerFeatureCallsTest, ASearchAndAListingReachThePeersRealRoutes) {
  StandInPeer b(tmp_.path() / "b");
  log_in("beta", b.base(), 3);
  const auto found = call(com::bookmarks::bookmarks_search_handler(deps()), R"({"query":"news","end":9})");
  ASSERT_EQ(found["data"].size(), 1u) << found.dump();
  EXPECT_EQ(found["data"][0]["server_name"], "beta");
  EXPECT_EQ(found["data"][0]["url"], "https://news.example/");
  // On success the member is left out altogether; it is not an empty list.
  EXPECT_FALSE(found.contains("server_errors")) << found.dump();
  const http::HttpRequest seen = b.last();
  EXPECT_EQ(seen.target, "/api/bookmarks/search_internal");
  EXPECT_EQ(seen.headers.get("authorization").value_or(""), "tok \"as stored\"");
  EXPECT_EQ(seen.headers.get("server_name").value_or(""), "beta");
  EXPECT_EQ(seen.headers.get("content-type").value_or(""), "application/json");

  const auto listed = call(com::bookmarks::bookmarks_sources_handler(deps()), "{}");
  ASSERT_EQ(listed["sources"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["sources"][0]["source"]["server_name"], "beta");
  EXPECT_EQ(listed["sources"][0]["source"]["is_local"], false);
  EXPECT_EQ(b.last().target, "/api/bookmarks/sources_internal");
}

TEST_F(PeerFeatureCallsTest, EveryPeerFailureIsAServerErrorOfTheSearch) {
  StandInPeer b(tmp_.path() / "b");
  // The delay of 2500 ms is longer than the 1500 ms limit passed to deps() below, so this peer
  // always answers too late.
  StandInPeer slow(tmp_.path() / "slow", std::chrono::milliseconds(2500));
  struct Case {
    std::string base;
    int status;
    std::string code, message;  // message empty: any
  };
  const std::vector<Case> cases = {
      {b.base(), 500, "http_status", "500 Internal Server Error"},
      {b.base(), 401, "http_status", "401 Unauthorized"},
      {b.base(), 204, "invalid_response", ""},  // an empty body is no message
      {"http://127.0.0.1:1", 0, "unreachable", ""},
      // The token is not sent in the clear to another machine (nothing listens there either).
      {"http://192.0.2.1:80", 0, "unreachable",
       "plain HTTP sends the password in the clear; use https:// for http://192.0.2.1:80 (plain HTTP only on "
       "a "
       "loopback address)"},
      {slow.base(), 0, "timeout", "no response within 1500 ms"},
  };
  for (const Case& c : cases) {
    // Only b reads this, so the rows that point at another address carry 0. Setting it each round
    // also clears the status forced by the row before.
    b.status = c.status;
    log_in("beta", c.base);
    const auto began = std::chrono::steady_clock::now();
    const auto j = call(com::bookmarks::bookmarks_search_handler(deps(std::chrono::milliseconds(1500))),
                        R"({"query":"news","end":9})");
    // A wide bound that only catches a call that hangs; the limit itself is checked through the
    // time-out message.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20)) << c.code;
    ASSERT_EQ(j["server_errors"].size(), 1u) << j.dump();
    EXPECT_EQ(j["server_errors"][0]["server_name"], "beta");
    EXPECT_EQ(j["server_errors"][0]["code"], c.code) << j.dump();
    if (!c.message.empty()) {
      EXPECT_EQ(j["server_errors"][0]["message"], c.message);
    }
    EXPECT_EQ(j["data"].size(), 0u);  // this machine has no bookmarks; the search still answers
  }
}

class PeerIconsTest : public PeerFeatureCallsTest {
 protected:
  void SetUp() override {
    // The base set-up comes first because it creates registry_, which the environment below
    // captures.
    PeerFeatureCallsTest::SetUp();
    com::icon::IconEnvironment env;
    env.local_server_name = "alpha";
    env.peer_login = [registry = registry_](const std::string& name) { return registry->token(name); };
    env.post = icon_peer_post(registry_);
    com::icon::set_icon_environment(std::move(env));
  }
  // The environment belongs to the process, so it is emptied here; otherwise later tests would
  // still post through this fixture's registry.
  void TearDown() override { com::icon::set_icon_environment({}); }
  // Unique paths per call: successes stay in the process-wide cache.
  std::vector<std::string> paths() {
    ++round_;
    return {"/srv/app-" + std::to_string(round_), "/srv/gone-" + std::to_string(round_)};
  }
  // Static because every test gets a new fixture object: a plain member would start again at 0 and
  // hand out "/srv/app-1" twice, and the cache could answer the second time.
  static inline int round_ = 0;
};

TEST_F(PeerIconsTest, APeersIconsComeFromItsIconRouteInOneRequest) {
  StandInPeer b(tmp_.path() / "b");
  // Entries answer the paths by position: the first belongs to "/srv/app-N", the second to
  // "/srv/gone-N".
  b.icon_reply = R"({"icons":[{"status":"success","data":"iVBORw==","width":32,"height":32,"format":"png"},)"
                 R"({"status":"error","message":"Failed to get icon and fallback: Path does not exist"}],)"
                 R"("total":2,"success":1,"failed":1})";
  log_in("beta", b.base(), 3);
  const auto wanted = paths();
  const auto outcomes = com::icon::resolve_icons(wanted, {}, "beta", 0);
  ASSERT_EQ(outcomes.size(), 2u);
  // Checked fatally, since std::get throws when the outcome holds the other alternative.
  ASSERT_TRUE(com::icon::is_image(outcomes[0]));
  EXPECT_EQ(std::get<com::icon::IconImage>(outcomes[0]).data, "iVBORw==");
  EXPECT_EQ(std::get<com::icon::IconFailure>(outcomes[1]).message,
            "Failed to get icon and fallback: Path does not exist");
  const http::HttpRequest seen = b.last();
  EXPECT_EQ(seen.target, "/api/icons_vec");
  EXPECT_EQ(seen.headers.get("authorization").value_or(""), "tok \"as stored\"");
  const auto body = nlohmann::json::parse(seen.body);
  EXPECT_EQ(body["paths"], nlohmann::json(wanted));
  // The call above passed size 0, which goes out as 32.
  EXPECT_EQ(body["size"], 32);
  EXPECT_EQ(body["raw_errors"], true);
}

TEST_F(PeerIconsTest, AFailingPeerGivesEveryPathTheSameFailure) {
  StandInPeer b(tmp_.path() / "b");
  StandInPeer slow(tmp_.path() / "slow", std::chrono::milliseconds(2500));
  b.icon_reply = "not json";
  struct Case {
    std::string base;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {b.base(), 401, "Remote icon request returned 401 Unauthorized"},
      {b.base(), 0, "Invalid remote icon response"},
      {"http://127.0.0.1:1", 0, "Remote icon request failed"},
      {"http://192.0.2.1:80", 0, "Remote icon request failed"},  // no token in the clear off this machine
      {slow.base(), 0, "Remote icon request failed"},            // nothing within 800 ms
  };
  for (const Case& c : cases) {
    b.status = c.status;
    log_in("beta", c.base);
    const auto began = std::chrono::steady_clock::now();
    const auto outcomes = com::icon::resolve_icons(paths(), {}, "beta", 32);
    // Two seconds is less than the slow peer's 2500 ms, so simply waiting for its reply would fail
    // here.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(2)) << c.message;
    ASSERT_EQ(outcomes.size(), 2u);
    for (const auto& o : outcomes) {
      ASSERT_FALSE(com::icon::is_image(o)) << c.message;
      EXPECT_EQ(std::get<com::icon::IconFailure>(o).message, c.message);
    }
  }
}

}  // namespace
}  // namespace vandrelle::daemon
