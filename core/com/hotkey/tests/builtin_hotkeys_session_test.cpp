// The built-in hot keys of a root daemon in the login user's X session. The X server of the test
// admits only clients with the user's cookie, which the user keeps in their home; the user's runtime
// folder holds their session bus; and the process runs as root for that user as the elevation
// leaves a daemon: root's names and home, no XAUTHORITY, no session variables, the display kept.
// The start must give itself the user's session before it reaches the X server; a press typed in
// that session opens the row's target with a recording opener, as the user, in the user's session.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/testing/system_user.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/testing/wait.hpp"
#include "core/com/hotkey/builtin_hotkeys.hpp"
#include "core/settings/config_file.hpp"

namespace vandrelle::com::hotkey {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kUser = "vdhotkeys";
constexpr const char* kHome = "/tmp/vandrelle-hotkeys-user";

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

int run(const std::string& command) { return std::system(command.c_str()); }

using vandrelle::base::testing::eventually;

std::string random_hex(std::size_t bytes) {
  std::random_device device;
  std::string out;
  for (std::size_t i = 0; i < bytes; ++i) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned>(device() & 0xff));
    out += hex;
  }
  return out;
}

pid_t spawn(const std::vector<std::string>& argv, int display_fd = -1) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (display_fd >= 0) ::dup2(display_fd, 3);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

class BuiltinHotkeysSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the hot keys act for another user";
    for (const char* tool : {"Xvfb", "xauth", "xdotool", "dbus-daemon", "setpriv"})
      if (run(std::string("command -v ") + tool + " >/dev/null") != 0) GTEST_SKIP() << "needs " << tool;
    ASSERT_TRUE(base::testing::ensure_system_user(kUser, std::string("-M -d ") + kHome + " -s /bin/sh"));
    const passwd* pw = ::getpwnam(kUser);
    ASSERT_NE(pw, nullptr);
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
    fs::remove_all(kHome);
    fs::create_directories(kHome);
    ASSERT_EQ(::chown(kHome, uid_, gid_), 0);
    ::chmod(kHome, 0700);

    // The user's runtime folder with their session bus.
    runtime_ = fs::path("/run/user") / std::to_string(uid_);
    made_runtime_ = !fs::exists(runtime_);
    fs::create_directories(runtime_);
    ASSERT_EQ(::chown(runtime_.c_str(), uid_, gid_), 0);
    ::chmod(runtime_.c_str(), 0700);
    bus_ = spawn({"setpriv", "--reuid=" + std::to_string(uid_), "--regid=" + std::to_string(gid_),
                  "--clear-groups", "dbus-daemon", "--session", "--nofork",
                  "--address=unix:path=" + (runtime_ / "bus").string()});
    ASSERT_TRUE(eventually([&] { return fs::exists(runtime_ / "bus"); }, 20s));

    // An X server that admits only the holders of the cookie, which the user keeps in their home
    // (the server takes every cookie of its file, whatever display the line names).
    tmp_.emplace("vandrelle-hotkeys-session-");
    dir_ = tmp_->path();
    const std::string cookie = random_hex(16);
    ASSERT_EQ(run("xauth -f " + (dir_ / "server.auth").string() + " add :0 . " + cookie), 0);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    xserver_ = spawn({"Xvfb", "-displayfd", "3", "-auth", (dir_ / "server.auth").string(), "-nolisten", "tcp",
                      "-screen", "0", "640x480x24"},
                     fds[1]);
    ::close(fds[1]);
    std::string number;
    for (char c = 0; ::read(fds[0], &c, 1) == 1 && c != '\n';) number += c;
    ::close(fds[0]);
    ASSERT_FALSE(number.empty()) << "the X server did not start";
    display_ = ":" + number;
    cookie_file_ = fs::path(kHome) / ".Xauthority";
    ASSERT_EQ(run("xauth -f " + cookie_file_.string() + " add " + display_ + " . " + cookie), 0);
    ASSERT_EQ(::chown(cookie_file_.c_str(), uid_, gid_), 0);
    // Without the cookie the server turns a client away.
    ASSERT_NE(run("env -u XAUTHORITY HOME=/nonexistent DISPLAY=" + display_ +
                  " xdotool getmouselocation >/dev/null 2>&1"),
              0);
  }
  void TearDown() override {
    for (pid_t pid : {xserver_, bus_}) {
      if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
    fs::remove_all(kHome);
    if (made_runtime_) fs::remove_all(runtime_);
  }

  std::uint32_t uid_ = 0, gid_ = 0;
  std::optional<vandrelle::base::testing::TempDir> tmp_;
  fs::path dir_, runtime_, cookie_file_;
  bool made_runtime_ = false;
  std::string display_;
  pid_t bus_ = -1, xserver_ = -1;
};

TEST_F(BuiltinHotkeysSessionTest, ARootDaemonsKeysOpenTheirTargetsInTheUsersSession) {
  for (const char* folder : {"config", "bin", "records"}) fs::create_directories(dir_ / folder);
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::permissions(dir_ / "records", fs::perms::all);
  const fs::path record = dir_ / "records" / "opened";
  // The opener found first: it records who it runs as, what it was given and its session.
  std::ofstream(dir_ / "bin" / "gio") << "#!/bin/sh\n{ echo \"uid=$(/usr/bin/id -u)\"; echo \"args=$*\"; "
                                         "/usr/bin/env; } > '"
                                      << record.string() << ".part' && /bin/mv '" << record.string()
                                      << ".part' '" << record.string() << "'\n";
  fs::permissions(dir_ / "bin" / "gio", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                            fs::perms::others_read | fs::perms::others_exec);
  auto config = settings::first_start_config("test-pass");
  config.hot_keys =
      std::vector<settings::HotKeyItem>{{"default_page", "Ctrl+Alt+K", "http://localhost:9/search"}};
  ASSERT_TRUE(
      settings::save_config_file(dir_ / "config/config.json", config, settings::ConfigLayout::kIndented));
  ASSERT_EQ(::chdir(dir_.c_str()), 0);

  // As the elevation leaves a root daemon.
  for (const char* name : {"XAUTHORITY", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS", "SUDO_UID",
                           "SUDO_GID", "SUDO_USER", "PKEXEC_UID"})
    ::unsetenv(name);
  const std::pair<const char*, std::string> env[] = {
      {"DISPLAY", display_},
      {"HOME", "/root"},
      {"USER", "root"},
      {"LOGNAME", "root"},
      {"PATH", (dir_ / "bin").string() + ":/usr/bin:/bin"},
      {"VANDRELLE_ELEVATED", "1"},
      {"VANDRELLE_REAL_UID", std::to_string(uid_)},
      {"VANDRELLE_REAL_GID", std::to_string(gid_)},
      {"VANDRELLE_REAL_USER", kUser},
  };
  for (const auto& [name, value] : env) ::setenv(name, value.c_str(), 1);

  start_builtin_hotkeys();
  const HotkeyStatus status = hotkey_status(*config.hot_keys);
  ASSERT_EQ(status.items.size(), 1u);
  EXPECT_EQ(status.items[0].status, "registered") << status.items[0].message;
  EXPECT_TRUE(status.started);

  // The press, typed by a client of the user's session.
  ASSERT_EQ(run("XAUTHORITY=" + cookie_file_.string() + " DISPLAY=" + display_ + " xdotool key ctrl+alt+k"),
            0);
  ASSERT_TRUE(eventually([&] { return fs::exists(record); }, 30s));
  const std::string opened = "\n" + read_text(record);
  for (const std::string& line :
       {"uid=" + std::to_string(uid_), std::string("args=open http://localhost:9/search"),
        "USER=" + std::string(kUser), "HOME=" + std::string(kHome), "XAUTHORITY=" + cookie_file_.string(),
        "DISPLAY=" + display_, "XDG_RUNTIME_DIR=" + runtime_.string(),
        "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (runtime_ / "bus").string()})
    EXPECT_NE(opened.find("\n" + line + "\n"), std::string::npos) << line << "\n" << opened;
}

}  // namespace
}  // namespace vandrelle::com::hotkey
