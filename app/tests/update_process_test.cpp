// Self-update through the real daemon: a stand-in update service on 127.0.0.1 publishes 2.38.0 as a
// package holding the program itself with bytes appended. The daemon reports the update, stages
// it, applies it over its launch folder's "Vandrelle", ends, and the program the script restarts
// answers again and removes the backup of the replaced program.
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/tests/daemon_harness.hpp"
#include "core/com/update/tests/update_fixture.hpp"
#include "core/server/testing/http_client.hpp"
#include "core/settings/config_file.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vandrelle::testing;
namespace update = vandrelle::com::update;

// The daemon marks itself a desktop installation at start.
constexpr const char* kPackage = "Vandrelle-desktop-linux-x86_64.zip";

// Processes started for this launch folder, the restarted daemon among them.
std::vector<pid_t> processes_of(const fs::path& folder) {
  const std::string mark = "VANDRELLE_LAUNCH_CWD=" + folder.string();
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos || std::stoi(name) == ::getpid()) continue;
    std::ifstream in(entry.path() / "environ", std::ios::binary);
    std::string variable;
    while (std::getline(in, variable, '\0'))
      if (variable == mark) found.push_back(std::stoi(name));
  }
  return found;
}

class UpdateProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    temp_.emplace("vandrelle-update-daemon-");
    dir_ = temp_->path();
    fs::create_directories(dir_ / "drive");
    vandrelle::settings::Config config = vandrelle::settings::first_start_config("test-pass");
    port_ = free_port();
    config.port_http = port_;
    config.port_https = free_port();
    config.drive_list = std::vector<std::string>{(dir_ / "drive").string()};
    config.instance_policy.allow_multi_vandrelle = true;
    fs::create_directories(dir_ / "config");
    ASSERT_TRUE(vandrelle::settings::save_config_file(dir_ / "config/config.json", config,
                                                      vandrelle::settings::ConfigLayout::kIndented));
    fs::copy_file(VANDRELLE_BINARY, dir_ / "Vandrelle");
    fs::permissions(dir_ / "Vandrelle", fs::perms(0755));
    new_program_ = read_text(VANDRELLE_BINARY) + "\nversion 2.38.0\n";
    update::testing::write_bytes(dir_ / "config/update_signing_key", keys_.public_base64() + "\n");
    update::testing::ServiceFolder{dir_ / "service"}.publish(
        keys_, "2.38.0", kPackage,
        update::testing::make_zip(
            {{"Vandrelle", new_program_, std::pair<std::uint8_t, std::uint32_t>{3, 0100755u << 16}}}));
    stand_in_ = std::make_unique<update::testing::StandIn>(dir_ / "service");
    ::setenv("VANDRELLE_UPDATE_TEST_ORIGIN",
             ("https://127.0.0.1:" + std::to_string(stand_in_->port())).c_str(), 1);
    ::unsetenv("VANDRELLE_EMBEDDED_DESKTOP");
    ::unsetenv("VANDRELLE_PACKAGE_FLAVOR");
  }
  void TearDown() override {
    for (int round = 0; round < 50; ++round) {
      const auto pids = processes_of(dir_);
      if (pids.empty()) break;
      for (const pid_t pid : pids) ::kill(pid, round < 25 ? SIGTERM : SIGKILL);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    if (daemon_.pid > 0) ::waitpid(daemon_.pid, nullptr, WNOHANG);
    stand_in_.reset();
    temp_.reset();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  fs::path dir_;
  std::optional<vandrelle::base::testing::TempDir> temp_;
  std::uint16_t port_ = 0;
  update::testing::KeyPair keys_ = update::testing::make_key_pair();
  std::string new_program_;
  std::unique_ptr<update::testing::StandIn> stand_in_;
  Daemon daemon_;
};

TEST_F(UpdateProcessTest, StatusDownloadApplyAndRestart) {
  daemon_ = start_daemon(dir_, "update");
  ASSERT_TRUE(wait_answer(url("/api/ver"), std::chrono::seconds(60))) << read_text(daemon_.output);
  const std::string token = login_token(port_);
  ASSERT_FALSE(token.empty());
  const std::vector<std::string> auth{"Authorization: " + token};

  const auto status = fetch(url("/api/update/status"), "GET", "", auth);
  EXPECT_NE(status.body.find(R"("remote_version":"2.38.0","update_available":true)"), std::string::npos)
      << status.body;
  const auto downloaded = fetch(url("/api/update/download"), "POST", "", auth, 120);
  ASSERT_EQ(downloaded.status, 200) << downloaded.body;
  const fs::path folder = dir_ / ".update/2.38.0";
  EXPECT_EQ(read_text(folder / "staging/Vandrelle"), new_program_);

  const auto applied = fetch(url("/api/update/apply"), "POST", "", auth);
  ASSERT_EQ(applied.status, 200) << applied.body;
  EXPECT_EQ(applied.body,
            R"({"status":"applying","version":"2.38.0","package_name":")" + std::string(kPackage) + "\"}");
  // The daemon ends by itself with status 0; the script installs and starts the new program.
  EXPECT_EQ(wait_exit(daemon_.pid, std::chrono::seconds(30)), 0);
  daemon_.pid = -1;
  eventually([&] { return !fs::exists(folder / "backup"); }, std::chrono::seconds(90),
             std::chrono::milliseconds(200));
  EXPECT_TRUE(wait_answer(url("/api/ver"), std::chrono::seconds(30)));
  EXPECT_EQ(read_text(dir_ / "Vandrelle"), new_program_);
  EXPECT_FALSE(fs::exists(folder / "backup")) << "the restarted daemon removes the backup once it serves";
  EXPECT_FALSE(fs::exists(folder / "staging"));
  EXPECT_FALSE(fs::exists(folder / "installed"));
  // The restarted daemon is the installed program.
  bool installed_runs = false;
  for (const pid_t pid : processes_of(dir_)) {
    std::error_code ec;
    installed_runs |= fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == dir_ / "Vandrelle";
  }
  EXPECT_TRUE(installed_runs);
}

}  // namespace
