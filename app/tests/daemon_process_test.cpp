// The daemon as a real process: started in a temporary launch folder on high ports, probed over
// HTTP on loopback, stopped through its shutdown route. Every wait is bounded.
#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/tests/daemon_harness.hpp"
#include "base/testing/wait.hpp"
#include "core/platform/process_start.hpp"
#include "core/server/testing/http_client.hpp"
#include "core/settings/config_file.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vandrelle::testing;

class DaemonProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    temp_.emplace("vandrelle-daemon-");
    dir_ = temp_->path();
    fs::create_directories(dir_ / "config");
    fs::create_directories(dir_ / "drive" / "docs" / "deep");
    std::ofstream(dir_ / "drive" / "docs" / "report.txt") << "hello";
    std::ofstream(dir_ / "drive" / "docs" / "deep" / "a.bin") << "xyz";
    vandrelle::settings::Config config = vandrelle::settings::first_start_config("test-pass");
    http_port_ = free_port();
    https_port_ = free_port();
    config.port_http = http_port_;
    config.port_https = https_port_;
    config.drive_list = std::vector<std::string>{(dir_ / "drive").string()};
    ASSERT_TRUE(vandrelle::settings::save_config_file(dir_ / "config" / "config.json", config,
                                                      vandrelle::settings::ConfigLayout::kIndented));
  }
  void TearDown() override {
    for (pid_t pid : started_) {
      if (wait_exit(pid, std::chrono::seconds(0)) == -1) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
    // The next test's daemon must not meet this one's lock.
    EXPECT_TRUE(wait_lock_released(std::chrono::seconds(15)));
    temp_.reset();
  }

  Daemon start(const std::string& tag,
               const std::vector<std::pair<std::string, std::string>>& environment = {}) {
    Daemon daemon = start_daemon(dir_, tag, 0, environment);
    started_.push_back(daemon.pid);
    return daemon;
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(http_port_); }
  // Stops a relaunched instance, which is no child of the test, through its shutdown route.
  void shut_down(std::uint16_t port) {
    const std::string url = "http://127.0.0.1:" + std::to_string(port);
    const std::string token = login_token(port);
    EXPECT_EQ(fetch(url + "/api/internal/shutdown", "POST", "", {"Authorization: " + token}).status, 200);
    EXPECT_TRUE(vandrelle::base::testing::eventually(
        "the relaunched instance to stop answering",
        [&] { return fetch(url + "/api/ver", "GET", "", {}, 1).status != 200; }, std::chrono::seconds(10)));
  }

  // The relaunched instance answers on the configured port, which it kept, and is then stopped.
  void expect_back_on_the_configured_port() {
    ASSERT_TRUE(wait_answer(base() + "/api/ver", std::chrono::seconds(30)));
    const auto stored = vandrelle::settings::load_config_file(dir_ / "config" / "config.json");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->port_http, http_port_);
    shut_down(http_port_);
  }

  fs::path dir_;
  std::optional<vandrelle::base::testing::TempDir> temp_;
  std::uint16_t http_port_ = 0, https_port_ = 0;
  std::vector<pid_t> started_;
};

TEST_F(DaemonProcessTest, ServesLocksAndShutsDown) {
  const Daemon daemon = start("first");
  ASSERT_TRUE(wait_answer(base() + "/api/ver", std::chrono::seconds(30))) << read_text(daemon.output);
  const auto ver = fetch(base() + "/api/ver");
  EXPECT_EQ(ver.body, R"({"ver":"2.37.1"})");
  // The TLS listener may come up a moment after the plain one.
  EXPECT_TRUE(
      wait_answer("https://127.0.0.1:" + std::to_string(https_port_) + "/api/ver", std::chrono::seconds(30)));
  EXPECT_EQ(fetch(base() + "/", "GET", "", {"Accept-Encoding: gzip"}).headers["content-encoding"], "gzip");
  EXPECT_EQ(fetch(base() + "/api/get_config").status, 401);

  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "certs" / "key.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(fs::exists(dir_ / "static" / "index.html.gz"));
  EXPECT_TRUE(fs::exists(dir_ / "static" / ".bundle_version"));
  const std::string log = read_text(daemon.output);
  EXPECT_NE(log.find("Total object: 6\n"), std::string::npos) << log;
  EXPECT_NE(log.find("UI page: http://localhost:" + std::to_string(http_port_)), std::string::npos);

  // A second daemon finds the lock taken and leaves.
  const Daemon second = start("second");
  EXPECT_EQ(wait_exit(second.pid, std::chrono::seconds(20)), 0);
  EXPECT_NE(read_text(second.output).find("Vandrelle daemon is already running. Multi-instance is disabled."),
            std::string::npos);

  EXPECT_EQ(fetch(base() + "/api/internal/shutdown", "POST").status, 401);
  const std::string token = login_token(http_port_);
  ASSERT_FALSE(token.empty());
  const auto stop = fetch(base() + "/api/internal/shutdown", "POST", "", {"Authorization: " + token});
  EXPECT_EQ(stop.status, 200);
  EXPECT_EQ(stop.body, "OK");
  EXPECT_EQ(wait_exit(daemon.pid, std::chrono::seconds(10)), 0);
}

// The fallback takes the first free pair from 80 up, so the case runs only in a network namespace
// of its own (the `daemon_process_private_network` entry), never on the machine's own ports.
TEST_F(DaemonProcessTest, TakenPortLeadsToNewPortsAndARelaunchInPlace) {
  if (!in_private_network()) GTEST_SKIP() << "moves to port 80: runs in a network namespace of its own";
  // Hold the configured HTTP port.
  const auto holder = hold_port(http_port_);
  ASSERT_TRUE(holder);

  const Daemon daemon = start("taken");
  EXPECT_TRUE(eventually(
      [&] {
        return read_text(daemon.output).find("Restarting application with new ports...") != std::string::npos;
      },
      std::chrono::seconds(60)))
      << read_text(daemon.output);
  const auto stored = vandrelle::settings::load_config_file(dir_ / "config" / "config.json");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->port_http, 80);
  EXPECT_EQ(stored->port_https, 443);

  // The same process, still the test's child, comes up on the new port: whoever started the daemon
  // still owns it.
  const std::string url = "http://127.0.0.1:" + std::to_string(stored->port_http);
  ASSERT_TRUE(wait_answer(url + "/api/ver", std::chrono::seconds(60))) << read_text(daemon.output);
  EXPECT_EQ(wait_exit(daemon.pid, std::chrono::seconds(0)), -1);
  const std::string log = read_text(daemon.output);
  EXPECT_NE(log.find("Configured ports are not available. Finding alternative ports..."), std::string::npos)
      << log;
  shut_down(stored->port_http);
  EXPECT_EQ(wait_exit(daemon.pid, std::chrono::seconds(10)), 0);
}

// The count of `needle` in `text`.
std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The relaunch replaces the process in place: the same number, the same parent, started afresh, and
// on the configured ports, which it could bind because nothing of the old image (its listening
// sockets, its instance lock) outlived the replacement.
TEST_F(DaemonProcessTest, RelaunchReplacesTheProcessInPlaceOnTheSamePorts) {
  const Daemon daemon = start("relaunch");
  ASSERT_TRUE(wait_answer(base() + "/api/ver", std::chrono::seconds(30))) << read_text(daemon.output);
  const std::string token = login_token(http_port_);
  ASSERT_FALSE(token.empty());
  const auto reply = fetch(base() + "/api/relaunch", "GET", "", {"Authorization: " + token});
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "OK");
  const std::string started = "Current version: ";
  ASSERT_TRUE(eventually([&] { return occurrences(read_text(daemon.output), started) == 2; },
                         std::chrono::seconds(30)))
      << read_text(daemon.output);
  EXPECT_EQ(wait_exit(daemon.pid, std::chrono::seconds(0)), -1) << "the relaunch left its parent";
  expect_back_on_the_configured_port();
  EXPECT_EQ(wait_exit(daemon.pid, std::chrono::seconds(10)), 0);
}

// A daemon started for a desktop program (its pid and start time in VANDRELLE_OWNER_PROCESS) still
// ends with that program after a relaunch in place, which hands the owner on to the new image.
TEST_F(DaemonProcessTest, ARelaunchedDaemonStillEndsWithItsOwner) {
  const pid_t owner = ::fork();
  if (owner == 0) {
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(owner, 0);
  const auto started_at = vandrelle::platform::process_start_ticks(owner);
  ASSERT_TRUE(started_at);
  const Daemon daemon = start(
      "owned", {{"VANDRELLE_OWNER_PROCESS", std::to_string(owner) + " " + std::to_string(*started_at)}});
  ASSERT_TRUE(wait_answer(base() + "/api/ver", std::chrono::seconds(30))) << read_text(daemon.output);
  const std::string token = login_token(http_port_);
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(fetch(base() + "/api/relaunch", "GET", "", {"Authorization: " + token}).body, "OK");
  ASSERT_TRUE(eventually([&] { return occurrences(read_text(daemon.output), "Current version: ") == 2; },
                         std::chrono::seconds(30)))
      << read_text(daemon.output);
  ASSERT_TRUE(wait_answer(base() + "/api/ver", std::chrono::seconds(30))) << read_text(daemon.output);
  EXPECT_EQ(wait_exit(daemon.pid, std::chrono::seconds(0)), -1);

  ::kill(owner, SIGKILL);
  ::waitpid(owner, nullptr, 0);
  EXPECT_EQ(wait_exit(daemon.pid, std::chrono::seconds(10)), 0) << read_text(daemon.output);
  EXPECT_NE(read_text(daemon.output).find("The desktop program that started this daemon"), std::string::npos)
      << read_text(daemon.output);
}

}  // namespace
