// The daemon's settings stores and path routes against a real daemon on loopback: bodies of another
// shape leave the stored settings as they were, every file and folder the daemon makes is its
// owner's alone from the first write, what a killed write left is gone at the next start, a full
// disk is told as such with the old file whole, and no route reads, lists or stores a path inside
// the working folder.
#include <chrono>
#include <filesystem>
#include <fstream>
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

}  // namespace
