#include "core/com/clipboard/clipboard_helper.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "base/testing/temp_dir.hpp"

namespace vandrelle::com::clipboard {
namespace {

TEST(ClipboardHelper, PayloadsAndOperation) {
  const auto copy = helper_payload({"file:///tmp/a.txt", "file:///tmp/b.txt"}, false);
  EXPECT_EQ(copy.uri_list, "file:///tmp/a.txt\r\nfile:///tmp/b.txt\r\n");
  EXPECT_EQ(copy.gnome, "copy\nfile:///tmp/a.txt\nfile:///tmp/b.txt");
  EXPECT_EQ(copy.kde_marker, "0");
  EXPECT_EQ(helper_payload({"file:///x"}, true).gnome, "cut\nfile:///x");
  const std::pair<std::optional<std::string_view>, bool> ops[] = {
      {"2", true},  {"+2", true},          {"02", true}, {"3", false}, {"-2", false},
      {"x", false}, {std::nullopt, false}, {"", false},  {"+", false}, {"4294967298", false},
  };
  for (const auto& [arg, cut] : ops) EXPECT_EQ(helper_operation_is_cut(arg), cut) << arg.value_or("(none)");
}

TEST(ClipboardHelper, StatusLines) {
  EXPECT_TRUE(parse_helper_status("  VANDRELLE_CLIPBOARD_READY  "));
  EXPECT_EQ(parse_helper_status("VANDRELLE_CLIPBOARD_ERROR:   no seat  ").error().message, "no seat");
  EXPECT_EQ(parse_helper_status("VANDRELLE_CLIPBOARD_ERROR:").error().message, "");
  EXPECT_EQ(parse_helper_status("hello").error().message, "Unexpected clipboard helper output: hello");
  EXPECT_EQ(parse_helper_status(std::nullopt).error(),
            (ClipboardError{ClipboardFailure::helper, "Clipboard helper exited without reporting status"}));
}

TEST(ClipboardHelper, RealUserEnvironment) {
  ::setenv("VANDRELLE_REAL_ENV_WAYLAND_DISPLAY", "wayland-7", 1);
  ::setenv("WAYLAND_DISPLAY", "wayland-0", 1);
  EXPECT_EQ(real_user_env_var("WAYLAND_DISPLAY"), "wayland-7");
  ::setenv("VANDRELLE_REAL_ENV_WAYLAND_DISPLAY", "", 1);
  EXPECT_EQ(real_user_env_var("WAYLAND_DISPLAY"), "wayland-0");
  EXPECT_TRUE(is_user_wayland_session());
  ::unsetenv("WAYLAND_DISPLAY");
  ::unsetenv("VANDRELLE_REAL_ENV_WAYLAND_DISPLAY");
  ::setenv("XDG_SESSION_TYPE", "Wayland", 1);
  EXPECT_TRUE(is_user_wayland_session());
  ::setenv("XDG_SESSION_TYPE", "x11", 1);
  EXPECT_FALSE(is_user_wayland_session());
  ::unsetenv("XDG_SESSION_TYPE");
}

// The daemon's wait for the helper, with stand-ins named by APPIMAGE (the program the daemon
// starts again in helper mode): a helper that reports late is still taken, one that reports an
// error or nothing is refused with its text, and one that never reports is given up at the limit
// and killed, so that it cannot take the clipboard after the caller's fallback did.
TEST(ClipboardHelper, TheWaitForTheHelperIsBounded) {
  namespace fs = std::filesystem;
  using namespace std::chrono_literals;
  base::testing::TempDir dir("vandrelle-clip-helper-");
  // As root the helper runs as the desktop user behind the elevation (a user id without an
  // account, so without a home: it starts in the daemon's folder, which that user must reach).
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::create_directories(dir / "out");
  fs::permissions(dir / "out", fs::perms::all);
  const fs::path old_cwd = fs::current_path();
  fs::current_path(dir.path());
  const bool root = ::geteuid() == 0;
  if (root) {
    ::setenv("SUDO_UID", "4242", 1);
    ::setenv("SUDO_GID", "4242", 1);
  }
  const std::string user = root ? "4242 4242" : std::to_string(::getuid());
  struct Case {
    const char* name;
    const char* script;  // after recording its user, arguments and pid
    std::string error;   // empty: taken
    std::chrono::seconds at_least;
  };
  const Case cases[] = {
      {"late", "sleep 2; echo VANDRELLE_CLIPBOARD_READY; exec sleep 30", "", 2s},
      {"error", "echo 'VANDRELLE_CLIPBOARD_ERROR: no seat'; exit 2", "no seat", 0s},
      {"silent", "exit 0", "Clipboard helper exited without reporting status", 0s},
      {"never", "exec sleep 60", "Timed out waiting for clipboard helper", 10s},
  };
  for (const Case& c : cases) {
    const fs::path script = dir / (std::string(c.name) + ".sh"), out = dir / "out" / c.name;
    std::ofstream(script) << "#!/bin/sh\necho \"$(/usr/bin/id -u) $(/usr/bin/id -G) $*\" > " << out.string()
                          << ".args\necho $$ > " << out.string() << ".pid\n"
                          << c.script << "\n";
    fs::permissions(script, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    ::setenv("APPIMAGE", script.c_str(), 1);
    const auto start = std::chrono::steady_clock::now();
    const auto started = start_clipboard_helper({"/tmp/a b.txt", "/tmp/c.txt"}, 2);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(started ? std::string() : started.error().message, c.error) << c.name;
    EXPECT_GE(took, c.at_least) << c.name;
    EXPECT_LT(took, 15s) << c.name;
    std::ifstream args(out.string() + ".args");
    std::string line;
    std::getline(args, line);
    EXPECT_EQ(line, user + " --vandrelle-clipboard-helper 2 /tmp/a b.txt /tmp/c.txt") << c.name;
    std::ifstream pid_file(out.string() + ".pid");
    pid_t pid = 0;
    pid_file >> pid;
    ASSERT_GT(pid, 0) << c.name;
    // A helper given up on is gone (killed, then reaped by its reader); one taken keeps serving.
    const auto running = [pid] {
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string id, comm, state;
      return static_cast<bool>(stat >> id >> comm >> state) && state != "Z";
    };
    if (c.error == "Timed out waiting for clipboard helper") {
      bool gone = false;
      for (int i = 0; i < 100 && !gone; ++i) {
        gone = !running();
        if (!gone) std::this_thread::sleep_for(50ms);
      }
      EXPECT_TRUE(gone) << c.name;
    } else if (c.error.empty()) {
      EXPECT_TRUE(running()) << c.name;
      ::kill(pid, SIGKILL);
    }
  }
  ::unsetenv("APPIMAGE");
  ::unsetenv("SUDO_UID");
  ::unsetenv("SUDO_GID");
  fs::current_path(old_cwd);
}

}  // namespace
}  // namespace vandrelle::com::clipboard
