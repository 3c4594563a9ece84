// The desktop program's life as a new user meets it, under a virtual X server with a window manager
// on a private session bus (the binary runs inside `dbus-run-session -- xvfb-run`, and inside a
// network namespace of its own, `unshare -n`, so that port 80 is free and the machine's own is never
// taken): the first start in an empty working folder, on the first start's ports 80 and 443,
// reaches the page where the person chooses the password; a killed program leaves no daemon behind
// and its next start switches accessibility off again; a daemon that moved to other ports is still
// the program's own and ends with its Exit.
#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/tests/desktop_fixture.hpp"
#include "core/settings/config_file.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace vandrelle::testing;

// The parent process of `pid` (field 4 of /proc/<pid>/stat), -1 when it cannot be read.
pid_t parent_of(pid_t pid) {
  const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(") ");
  if (close == std::string::npos || close + 4 >= stat.size()) return -1;
  return static_cast<pid_t>(std::atoi(stat.c_str() + close + 4));
}

class DesktopLifecycleTest : public DesktopProgramTest {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the X server of xvfb-run";
    log_wait_ = 90s;
  }
  void start_window_manager() {
    window_manager_.emplace();
    ASSERT_TRUE(window_manager_->up())
        << "the window manager did not start: " << window_manager_->diagnosis();
  }
  // Nothing answers on `port` and no daemon of dir_ runs, within 10 s.
  bool no_daemon_left(std::uint16_t port) const {
    const std::string ver = "http://127.0.0.1:" + std::to_string(port) + "/api/ver";
    return eventually([&] { return launched_daemons(dir_).empty() && !wait_answer(ver, 0s); }, 10s);
  }
};

// The first start writes port_http 80; the web view shows "http://127.0.0.1:80/" as
// "http://127.0.0.1/", which is the backend's origin all the same.
TEST_F(DesktopLifecycleTest, FirstStartInAnEmptyFolderReachesThePasswordPageOnPort80) {
  if (!in_private_network()) GTEST_SKIP() << "takes port 80: runs in a network namespace of its own";
  make_folder("first-start");
  fs::remove(dir_ / "config");
  fs::remove(dir_ / "drive");
  start_window_manager();
  port_ = 80;
  desktop_ = spawn_desktop("desktop.log");
  ASSERT_TRUE(logged("Vandrelle desktop backend daemon launched")) << log_tail();
  ASSERT_TRUE(logged("page loaded in main: http://127.0.0.1/")) << log_tail();
  // The first-start page asked the program to vouch for the window, through the command table.
  ASSERT_TRUE(logged("first-start token handed to the window for the account \"root\"")) << log_tail();
  std::this_thread::sleep_for(500ms);
  shell_output("import -window root " + (artefacts() / "desktop-first-start-port-80.png").string());
  EXPECT_EQ(log().find("refused navigation"), std::string::npos) << log_tail();
  const auto written = vandrelle::settings::load_config_file(dir_ / "config/config.json");
  ASSERT_TRUE(written);
  EXPECT_EQ(written->port_http, 80);
  EXPECT_EQ(written->port_https, 443);
  EXPECT_TRUE(written->password.empty());

  click_tray("Exit");
  EXPECT_EQ(wait_exit(desktop_, 30s), 0) << log_tail();
  EXPECT_TRUE(no_daemon_left(80));
}

// A SIGKILL runs none of the program's exits: the daemon it started must end by itself, and the
// accessibility switch that its context search turned on is turned off by the next start.
TEST_F(DesktopLifecycleTest, KilledProgramLeavesNoDaemonAndItsNextStartSwitchesAccessibilityOff) {
  make_folder("killed");
  save_config_and_start_window_manager(desktop_config());
  set_accessibility(false);
  desktop_ = spawn_desktop("desktop.log");
  ASSERT_TRUE(logged("Vandrelle desktop backend daemon launched")) << log_tail();
  ASSERT_TRUE(logged("navigated main to " + url("/"))) << log_tail();
  ASSERT_TRUE(logged("Successfully registered hotkey during initial: alt+q", 30s)) << log_tail();
  shell_output("xdotool key alt+q");
  ASSERT_TRUE(logged("accessibility was off; switched it on", 30s)) << log_tail();
  ASSERT_TRUE(accessibility_on());

  ::kill(desktop_, SIGKILL);
  ::waitpid(desktop_, nullptr, 0);
  desktop_ = -1;
  EXPECT_TRUE(no_daemon_left(port_)) << "the daemon outlived the program that started it";
  EXPECT_TRUE(accessibility_on()) << "nobody but the next start may have switched it off";

  fs::rename(dir_ / "desktop.log", dir_ / "desktop-killed.log");
  desktop_ = spawn_desktop("desktop.log");
  EXPECT_TRUE(logged("accessibility left on by an earlier run of this program; switched it off"))
      << log_tail();
  EXPECT_FALSE(accessibility_on());
  // This start launched and owns a daemon of its own.
  EXPECT_TRUE(logged("Vandrelle desktop backend daemon launched")) << log_tail();
  ASSERT_TRUE(logged("navigated main to " + url("/"))) << log_tail();
  click_tray("Exit");
  EXPECT_EQ(wait_exit(desktop_, 30s), 0) << log_tail();
  EXPECT_TRUE(logged("Vandrelle Desktop shutting down backend daemon: tray quit", 1s)) << log_tail();
  EXPECT_TRUE(no_daemon_left(port_));
  set_accessibility(true);
}

// The configured port is held by a program that never answers: the daemon the program started
// moves to the first free pair (80 and 443 in this namespace) and relaunches. It is still the
// program's child, its window follows it there, and the program's Exit ends it on its new port.
TEST_F(DesktopLifecycleTest, DaemonThatRelaunchedForTakenPortsIsEndedByTheProgramsExit) {
  if (!in_private_network())
    GTEST_SKIP() << "the daemon moves to port 80: runs in a network namespace of its own";
  make_folder("moved");
  save_config_and_start_window_manager(desktop_config());
  const auto holder = hold_port(port_);
  ASSERT_TRUE(holder);

  desktop_ = spawn_desktop("desktop.log");
  ASSERT_TRUE(logged("Vandrelle desktop backend daemon launched")) << log_tail();
  ASSERT_TRUE(eventually([&] { return wait_answer("http://127.0.0.1:80/api/ver", 0s); }, 90s))
      << read_text(dir_ / "desktop.log");
  // The daemon's own children may show its command line for a moment (between fork and exec):
  // only the program's child counts.
  std::vector<pid_t> children;
  for (const pid_t pid : launched_daemons(dir_)) {
    if (parent_of(pid) == desktop_) children.push_back(pid);
  }
  EXPECT_EQ(children.size(), 1u) << "the relaunch left the program";
  // The window follows the daemon to its new port.
  EXPECT_TRUE(logged("Vandrelle backend moved from port " + std::to_string(port_) + " to port 80"))
      << log_tail();
  EXPECT_TRUE(logged("page loaded in main: http://127.0.0.1/")) << log_tail();

  click_tray("Exit");
  EXPECT_EQ(wait_exit(desktop_, 30s), 0) << log_tail();
  EXPECT_TRUE(logged("Vandrelle Desktop shutting down backend daemon: tray quit", 1s)) << log_tail();
  EXPECT_TRUE(no_daemon_left(80)) << "the moved daemon outlived the program's Exit";
}

}  // namespace
