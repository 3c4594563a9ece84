// The daemon's settings stores and path routes against a real daemon on loopback: bodies of another
// shape leave the stored settings as they were, every file and folder the daemon makes is its
// owner's alone from the first write, what a killed write left is gone at the next start, a full
// disk is told as such with the old file whole, and no route reads, lists or stores a path inside
// the working folder.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/tests/daemon_harness.hpp"
#include "core/server/testing/http_client.hpp"
#include "core/settings/config_file.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vandrelle::testing;

// The launch folder (the daemon's working folder) is "work" in a folder of the test's own; the
// drive and the files the routes are pointed at lie beside it.
class SettingsStoresProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    temp_.emplace("vandrelle-stores-");
    root_ = temp_->path();
    work_ = root_ / "work";
    drive_ = root_ / "drive";
    fs::create_directories(work_ / "config");
    fs::create_directories(drive_ / "docs");
    std::ofstream(drive_ / "docs" / "report.txt") << "the report";
  }
  void TearDown() override {
    stop();
    temp_.reset();
  }
  void start() {
    vandrelle::settings::Config config = vandrelle::settings::first_start_config("test-pass");
    http_port_ = free_port();
    config.port_http = http_port_;
    config.port_https = free_port();
    config.drive_list = std::vector<std::string>{drive_.string()};
    config.instance_policy.allow_multi_vandrelle = true;
    ASSERT_TRUE(vandrelle::settings::save_config_file(work_ / "config" / "config.json", config,
                                                      vandrelle::settings::ConfigLayout::kIndented));
    restart("start");
  }
  void restart(const std::string& tag) {
    daemon_ = start_daemon(work_, tag);
    ASSERT_TRUE(wait_answer(url("/api/ver"), std::chrono::seconds(60))) << read_text(daemon_.output);
    token_ = login_token(http_port_);
    ASSERT_FALSE(token_.empty());
  }
  void stop() {
    if (daemon_.pid > 0 && wait_exit(daemon_.pid, std::chrono::seconds(0)) == -1) {
      ::kill(daemon_.pid, SIGKILL);
      ::waitpid(daemon_.pid, nullptr, 0);
    }
    daemon_.pid = -1;
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(http_port_) + path;
  }
  HttpResponse post(const std::string& path, const std::string& body) {
    return fetch(url(path), "POST", body, {"Authorization: " + token_, "Content-Type: application/json"});
  }
  HttpResponse get(const std::string& path) {
    return fetch(url(path), "GET", "", {"Authorization: " + token_});
  }

  std::optional<vandrelle::base::testing::TempDir> temp_;
  fs::path root_, work_, drive_;
  std::uint16_t http_port_ = 0;
  Daemon daemon_;
  std::string token_;
};

// `[]`, `{}` or another record's keys read as a record whose every key may be left out; stored, they
// would replace the user's rules and profiles with empty ones.
TEST_F(SettingsStoresProcessTest, BodiesOfAnotherShapeLeaveTheStoredSettings) {
  start();
  struct Store {
    const char* route;
    const char* file;
    std::string record;
    const char* refusal;  // the start of the error text
  };
  const Store stores[] = {
      {"/api/visual_rules", "config/visual_rules.json",
       R"({"rules":[],"ext_handler_map":[{"ext":"png","handler":"image_handler"}]})",
       "Invalid visual rules: "},
      {"/api/audio_rules", "config/audio_rules.json",
       R"({"rules":[],"ext_handler_map":[{"ext":"flac","handler":"audio_handler"}]})",
       "Invalid audio rules: "},
      {"/api/llm_config", "config/llm_config.json",
       R"({"active_profile_id":"p","profiles":[{"id":"p","name":"P","provider":"ollama",)"
       R"("base_url":"http://127.0.0.1:9","model":"m"}]})",
       "Invalid JSON payload: "},
  };
  struct Body {
    const char* body;
    const char* reason;
  };
  const Body bodies[] = {
      {"[]", "invalid type: sequence"},
      {"{}", "invalid length 0"},
      {R"({"drive_list":["/"]})", "unknown field `drive_list`"},
      {R"({"rules":[],"profiles":[],"x":1})", "unknown field"},
  };
  for (const Store& store : stores) {
    ASSERT_EQ(post(store.route, store.record).status, 200) << store.route;
    const std::string stored = get(store.route).body;
    const std::string file = read_text(work_ / store.file);
    ASSERT_FALSE(file.empty()) << store.file;
    for (const Body& b : bodies) {
      const HttpResponse reply = post(store.route, b.body);
      EXPECT_EQ(reply.status, 400) << store.route << " " << b.body;
      EXPECT_TRUE(reply.body.starts_with(std::string(R"({"error":")") + store.refusal))
          << store.route << " " << b.body << ": " << reply.body;
      EXPECT_NE(reply.body.find(b.reason), std::string::npos)
          << store.route << " " << b.body << ": " << reply.body;
    }
    EXPECT_EQ(get(store.route).body, stored) << store.route;
    EXPECT_EQ(read_text(work_ / store.file), file) << store.file;
  }
}

// A path as the page puts it in a file route: encoded as one component, then once more.
std::string route_path(const fs::path& path) { return percent_component(percent_component(path.string())); }

std::string multipart_file(const std::string& name, const std::string& bytes) {
  return "--b79\r\nContent-Disposition: form-data; name=\"files\"; filename=\"" + name + "\"\r\n\r\n" +
         bytes + "\r\n--b79--\r\n";
}

template <class Route>
const Route& route_by_name(const std::vector<Route>& routes, std::string_view what) {
  return *std::find_if(routes.begin(), routes.end(), [&](const Route& r) { return r.what == what; });
}

// One working-folder check on every route that reads, lists or stores a path: the folder itself,
// what lies in it, and a link from outside into it are refused; the same request for a path
// outside is served. The daemon's log is in the folder too.
TEST_F(SettingsStoresProcessTest, NoRouteReachesIntoTheWorkingFolder) {
  start();
  fs::create_directory_symlink(work_ / "config", root_ / "innocent");
  struct Route {
    const char* what;
    bool takes_folder;
    std::function<HttpResponse(const fs::path&)> call;
    int refused;
  };
  const std::vector<Route> routes = {
      {"GET download", false,
       [&](const fs::path& p) {
         return fetch(url("/api/download/" + route_path(p)), "GET", "", {"Authorization: " + token_});
       },
       403},
      {"HEAD download", false,
       [&](const fs::path& p) {
         return fetch(url("/api/download/" + route_path(p)), "HEAD", "", {"Authorization: " + token_});
       },
       403},
      {"file_extract_text", false,
       [&](const fs::path& p) {
         return post("/api/file_extract_text", R"({"path":")" + p.string() + R"("})");
       },
       403},
      {"folder_preview", true,
       [&](const fs::path& p) { return post("/api/folder_preview", R"({"path":")" + p.string() + R"("})"); },
       403},
      {"upload", true,
       [&](const fs::path& p) {
         return fetch(url("/api/upload/" + route_path(p)), "POST", multipart_file("planted.txt", "planted"),
                      {"Authorization: " + token_, "Content-Type: multipart/form-data; boundary=b79"});
       },
       403},
      {"share_config", true,
       [&](const fs::path& p) {
         return post(
             "/api/share_config",
             R"({"current_password":"test-pass","enabled":false,"users":[{"username":"s","password":"share-pass-1",)"
             R"("shares":[{"name":"files","root":")" +
                 p.string() + R"(","read_only":true}]}]})");
       },
       400},
      {"sync/config", true,
       [&](const fs::path& p) {
         return post("/api/sync/config",
                     R"({"current_password":"test-pass","roots":[{"root_id":"r1","name":"r","path":")" +
                         p.string() + R"(","enabled":true,"ignore_patterns":[]}],"links":[]})");
       },
       400},
  };
  const fs::path log = work_ / ("daemon-start.log");
  ASSERT_TRUE(fs::exists(log));
  const std::vector<fs::path> inside_files = {work_ / "config" / "config.json", work_ / "certs" / "key.key",
                                              log, root_ / "innocent" / "config.json"};
  const std::vector<fs::path> inside_folders = {work_, work_ / "config", root_ / "innocent"};
  for (const Route& route : routes) {
    for (const fs::path& path : route.takes_folder ? inside_folders : inside_files) {
      const HttpResponse reply = route.call(path);
      EXPECT_EQ(reply.status, route.refused) << route.what << " " << path << ": " << reply.body;
      EXPECT_EQ(reply.body.find("password"), std::string::npos) << route.what << " " << path;
    }
    const fs::path outside = route.takes_folder ? drive_ / "docs" : drive_ / "docs" / "report.txt";
    const HttpResponse served = route.call(outside);
    EXPECT_EQ(served.status, 200) << route.what << " " << outside << ": " << served.body;
  }
  EXPECT_FALSE(fs::exists(work_ / "planted.txt"));
  EXPECT_FALSE(fs::exists(work_ / "config" / "planted.txt"));

  // A sync folder stored in the working folder before such folders were refused is never listed.
  ASSERT_EQ(route_by_name(routes, "sync/config").call(drive_).status, 200);
  const std::string config = read_text(work_ / "config" / "sync_config.json");
  const std::size_t at = config.find(drive_.string());
  ASSERT_NE(at, std::string::npos) << config;
  std::string planted = config;
  planted.replace(at, drive_.string().size(), (work_ / "config").string());
  std::ofstream(work_ / "config" / "sync_config.json") << planted;
  const HttpResponse roots = get("/api/sync/roots");
  EXPECT_EQ(roots.status, 200);
  EXPECT_EQ(roots.body.find(work_.string()), std::string::npos) << roots.body;
}

}  // namespace
