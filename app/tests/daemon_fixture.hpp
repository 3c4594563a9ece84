// A test fixture around one real daemon in a fresh launch folder of its own, logged in as root:
// the folder and config the media and content tests share, the start that waits for the answer
// and logs in, the calls with the token, and a stop that always reaps the process.
#pragma once

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/tests/daemon_harness.hpp"
#include "base/testing/temp_dir.hpp"
#include "core/server/testing/http_client.hpp"
#include "core/settings/config_file.hpp"

namespace vandrelle::testing {

// The whole number after `"key":` in a JSON body (from `from` on); -1 when the key is missing.
inline long json_number(const std::string& body, const std::string& key, std::size_t from = 0) {
  const auto at = body.find("\"" + key + "\":", from);
  if (at == std::string::npos) return -1;
  return std::stol(body.substr(at + key.size() + 3));
}

// Whether a GET /api/audio_status body shows the audio index at rest with `ready_files` ready:
// no run going and nothing pending.
inline bool audio_index_settled(const std::string& status_body, long ready_files) {
  return status_body.find(R"("indexing":false)") != std::string::npos &&
         json_number(status_body, "pending_files") == 0 &&
         json_number(status_body, "ready_files") == ready_files;
}

// Content rules that index every .txt file on the drive as text.
inline constexpr const char* kTextContentRules =
    R"({"rules":[{"mode":"wildcard","search_content":"*","case_sensitive":false,"search_by":"name",)"
    R"("sort_by":"name","sort_asc":true,"start":0,"end":0,"kind":0}],)"
    R"("ext_handler_map":[{"ext":"txt","handler":"text_handler"}]})";

// True once `peer`'s content indexing run is over with `files` searchable files, asked every
// `pace` for at most 60 s.
inline bool wait_content_indexed(const PeerDaemon& peer, int files,
                                 std::chrono::milliseconds pace = std::chrono::milliseconds(100)) {
  return eventually(
      [&] {
        const std::string body = peer.call("POST", "/api/content_status").body;
        return body.find(R"("indexing":false)") != std::string::npos &&
               body.find("\"searchable_files\":" + std::to_string(files)) != std::string::npos;
      },
      std::chrono::seconds(60), pace);
}

class LoggedInDaemonTest : public ::testing::Test {
 protected:
  void TearDown() override {
    stop();
    temp_.reset();
  }

  // Makes dir_, a fresh "vandrelle-<kind>-daemon-" folder removed after the test, with config/.
  void make_folder(const std::string& kind) {
    temp_.emplace("vandrelle-" + kind + "-daemon-");
    dir_ = temp_->path();
    std::filesystem::create_directories(dir_ / "config");
  }
  // Writes config/config.json: the password "test-pass", two free ports, the one drive dir_/drive
  // and several instances allowed; `adjust` may change the config before it is written.
  void write_config(const std::function<void(settings::Config&)>& adjust = {}) {
    settings::Config config = settings::first_start_config("test-pass");
    http_port_ = free_port();
    config.port_http = http_port_;
    config.port_https = free_port();
    config.drive_list = std::vector<std::string>{(dir_ / "drive").string()};
    config.instance_policy.allow_multi_vandrelle = true;
    if (adjust) adjust(config);
    ASSERT_TRUE(settings::save_config_file(dir_ / "config" / "config.json", config,
                                           settings::ConfigLayout::kIndented));
  }

  // Kills the daemon if it still runs and reaps it; harmless when none runs.
  void stop() {
    if (daemon_.pid > 0 && wait_exit(daemon_.pid, std::chrono::seconds(0)) == -1) {
      ::kill(daemon_.pid, SIGKILL);
      ::waitpid(daemon_.pid, nullptr, 0);
    }
    daemon_.pid = -1;
  }
  // Starts the daemon (its output in daemon-<tag>.log), waits for its answer and logs in.
  void start(const std::string& tag) {
    daemon_ = start_daemon(dir_, tag);
    ASSERT_TRUE(wait_answer(url("/api/ver"), std::chrono::seconds(60))) << read_text(daemon_.output);
    token_ = login_token(http_port_);
    ASSERT_FALSE(token_.empty());
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(http_port_) + path;
  }
  HttpResponse post(const std::string& path, const std::string& body = "",
                    const std::string& type = "application/json") {
    return fetch(url(path), "POST", body, {"Authorization: " + token_, "Content-Type: " + type});
  }
  HttpResponse get(const std::string& path) {
    return fetch(url(path), "GET", "", {"Authorization: " + token_});
  }

  std::optional<base::testing::TempDir> temp_;
  std::filesystem::path dir_;
  std::uint16_t http_port_ = 0;
  Daemon daemon_;
  std::string token_;
};

// Two daemons side by side, alpha (a_) and beta (b_), made by the test's make() and started in
// SetUp; A calls B as a logged-in peer.
class PeerPairTest : public ::testing::Test {
 protected:
  // Makes the daemon `name` in `peer` (PeerDaemon::create and the files its drive holds).
  virtual void make(PeerDaemon& peer, const std::string& name) = 0;

  void SetUp() override {
    make(a_, "alpha");
    make(b_, "beta");
    a_.start("a");
    b_.start("b");
  }
  void TearDown() override {
    a_.stop();
    b_.stop();
  }
  HttpResponse on_a(const std::string& method, const std::string& route, const std::string& body = "",
                    std::vector<std::string> headers = {}) {
    return a_.call(method, route, body, std::move(headers));
  }
  bool b_logged_in() { return on_a("GET", "/api/login_remote").body.find("\"beta\":{") != std::string::npos; }
  bool wait_logged_in(bool want, std::chrono::seconds limit) {
    return eventually([&] { return b_logged_in() == want; }, limit, std::chrono::milliseconds(250));
  }

  PeerDaemon a_, b_;
};

}  // namespace vandrelle::testing
