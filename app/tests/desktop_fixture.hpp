// A test fixture around the desktop program under a virtual X server with a window manager on a
// private session bus (the test binary runs inside `dbus-run-session -- xvfb-run`): a launch folder
// of its own with a config on free ports, the program started from it with its log in a file, the
// waits on that log, the tray menu, and a tear-down that leaves no program or daemon behind.
// The including test defines VANDRELLE_BINARY, the program to start.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/tests/daemon_harness.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/testing/window_manager.hpp"
#include "core/settings/config_file.hpp"

namespace vandrelle::testing {

// The accessibility switch of the test's session bus (org.a11y.Status IsEnabled).
inline bool accessibility_on() {
  return shell_output(
             "gdbus call --session --dest org.a11y.Bus --object-path /org/a11y/bus --method "
             "org.freedesktop.DBus.Properties.Get org.a11y.Status IsEnabled 2>/dev/null")
             .find("true") != std::string::npos;
}
inline void set_accessibility(bool on) {
  shell_output(std::string("gdbus call --session --dest org.a11y.Bus --object-path /org/a11y/bus --method "
                           "org.freedesktop.DBus.Properties.Set org.a11y.Status IsEnabled '<") +
               (on ? "true" : "false") + ">' >/dev/null 2>&1");
}

class DesktopProgramTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (pid_t pid : {desktop_, daemon_.pid}) {
      if (pid > 0 && wait_exit(pid, std::chrono::seconds(0)) == -1) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
    window_manager_.reset();
    for (pid_t pid : launched_daemons(dir_)) ::kill(pid, SIGKILL);
    temp_.reset();
  }

  // Makes dir_, a fresh "vandrelle-<kind>-" folder removed after the test, with config/, drive/
  // and home/.
  void make_folder(const std::string& kind) {
    temp_.emplace("vandrelle-" + kind + "-");
    dir_ = temp_->path();
    for (const char* sub : {"config", "drive", "home"}) std::filesystem::create_directories(dir_ / sub);
  }
  // The config the desktop tests start from: the password "test-pass", port_ and another free
  // port, the one drive dir_/drive, no browser opened and several instances allowed.
  settings::Config desktop_config() {
    settings::Config config = settings::first_start_config("test-pass");
    port_ = free_port();
    config.port_http = port_;
    config.port_https = free_port();
    config.drive_list = std::vector<std::string>{(dir_ / "drive").string()};
    config.open_link_after_boot = false;
    config.instance_policy.allow_multi_vandrelle = true;
    return config;
  }
  // Writes `config` as config/config.json and starts the window manager. It is up once it has put
  // its check window on the root: before that, window activation and Alt+F4 find no one to act (a
  // loaded machine starts it late). One that never gets there is started once more.
  void save_config_and_start_window_manager(const settings::Config& config) {
    ASSERT_TRUE(
        settings::save_config_file(dir_ / "config/config.json", config, settings::ConfigLayout::kIndented));
    window_manager_.emplace();
    ASSERT_TRUE(window_manager_->up())
        << "the window manager did not start: " << window_manager_->diagnosis();
  }

  // Starts the program from dir_ with HOME dir_/home, its standard error (and its standard output
  // unless `quiet_stdout`) appended to dir_/`log_name`, `extra` on its command line, and env_ set
  // and unset_env_ removed in its environment.
  pid_t spawn_desktop(const std::string& log_name, const std::vector<std::string>& extra = {},
                      bool quiet_stdout = false) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int fd = ::open((dir_ / log_name).c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      ::dup2(quiet_stdout ? ::open("/dev/null", O_WRONLY) : fd, 1);
      ::dup2(fd, 2);
      if (::chdir(dir_.c_str()) != 0) ::_exit(126);
      ::setenv("VANDRELLE_LAUNCH_CWD", dir_.c_str(), 1);
      ::setenv("HOME", (dir_ / "home").c_str(), 1);
      ::unsetenv("XDG_STATE_HOME");
      ::unsetenv("XDG_CONFIG_HOME");
      // The container may forbid the namespaces of WebKit's web-process sandbox; only the test
      // switches it off, never the program.
      ::setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
      for (const auto& [name, value] : env_) ::setenv(name.c_str(), value.c_str(), 1);
      for (const std::string& name : unset_env_) ::unsetenv(name.c_str());
      std::vector<char*> argv{const_cast<char*>(VANDRELLE_BINARY)};
      for (const std::string& a : extra) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(VANDRELLE_BINARY, argv.data());
      ::_exit(127);
    }
    return pid;
  }

  std::string log() const { return read_text(dir_ / "desktop.log"); }
  // What a failure prints: the log's last lines, where a stuck start or exit shows.
  std::string log_tail() const {
    const std::string text = log();
    std::size_t at = text.size();
    for (int lines = 0; lines < 40; ++lines) {
      if (at == 0 || (at = text.rfind('\n', at - 1)) == std::string::npos) return text;
    }
    return "[...]" + text.substr(at);
  }
  // True once the program's log holds `text`, within `limit` (log_wait_ when none is given).
  bool logged(const std::string& text, std::chrono::seconds limit) const {
    return eventually([&] { return log().find(text) != std::string::npos; }, limit);
  }
  bool logged(const std::string& text) const { return logged(text, log_wait_); }

  std::string url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  bool answers() const { return wait_answer(url("/api/ver"), std::chrono::seconds(1)); }

  // Clicks the tray menu item with `label` over the menu's D-Bus interface.
  void click_tray(const std::string& label) const {
    const std::string bus_name = shell_output(
        "gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus --method "
        "org.freedesktop.DBus.GetNameOwner com.quellmark.vandrelle | grep -o ':[0-9.]*'");
    const std::string dest = bus_name.substr(0, bus_name.find('\n'));
    const std::string path = "/org/ayatana/NotificationItem/main_tray/Menu";
    const std::string layout = shell_output("gdbus call --session --dest " + dest + " --object-path " + path +
                                            " --method com.canonical.dbusmenu.GetLayout -- 0 -1 '[]'");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(layout, m, std::regex("\\((\\d+), \\{[^}]*'label': <'" + label + "'>")))
        << layout;
    shell_output("gdbus call --session --dest " + dest + " --object-path " + path +
                 " --method com.canonical.dbusmenu.Event " + m[1].str() + " clicked '<0>' 0");
  }

  std::vector<std::pair<std::string, std::string>> env_;
  std::vector<std::string> unset_env_;
  std::chrono::seconds log_wait_{60};
  std::optional<base::testing::TempDir> temp_;
  std::filesystem::path dir_;
  std::uint16_t port_ = 0;
  std::optional<base::testing::WindowManager> window_manager_;
  pid_t desktop_ = -1;
  Daemon daemon_;
};

}  // namespace vandrelle::testing
