// The daemon's built-in hot keys with the real X server of xvfb-run: the rows of the settings
// record are grabbed, a chord another client holds is reported with the server's refusal, and a
// press sent through XTest opens the row's target with a recording opener on PATH, run as the
// desktop user behind the elevation.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/testing/temp_dir.hpp"
#include "base/testing/wait.hpp"
#include "core/com/hotkey/builtin_hotkeys.hpp"
#include "core/com/hotkey/x11_global_keys.hpp"
#include "core/settings/config_file.hpp"

namespace vandrelle::com::hotkey {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

using base::testing::eventually;

void key(const std::string& chord) { ASSERT_EQ(std::system(("xdotool key " + chord).c_str()), 0) << chord; }

// A script on PATH that appends "<uid> <groups> <arguments>" to `record` (it may run as another user).
void recording_opener(const fs::path& bin, const std::string& name, const fs::path& record) {
  std::ofstream(bin / name) << "#!/bin/sh\necho \"$(/usr/bin/id -u) $(/usr/bin/id -G) " << name << " $*\" >> "
                            << record.string() << "\n";
  fs::permissions(bin / name, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
}

class BuiltinHotkeysX11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the X server of xvfb-run";
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the opener runs as another user";
    // The desktop user (a user id without an account) must reach the scripts and write the record.
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    for (const fs::path& folder : {bin_, records_}) fs::create_directories(folder);
    fs::permissions(records_, fs::perms::all);
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    old_cwd_ = fs::current_path();
    ::setenv("PATH", (bin_.string() + ":" + old_path_).c_str(), 1);
    for (const char* name : {"VANDRELLE_REAL_UID", "VANDRELLE_REAL_GID", "PKEXEC_UID"}) ::unsetenv(name);
    ::setenv("SUDO_UID", "4242", 1);
    ::setenv("SUDO_GID", "4242", 1);
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    fs::current_path(old_cwd_);
    for (const char* name : {"SUDO_UID", "SUDO_GID"}) ::unsetenv(name);
  }

  base::testing::TempDir dir_{"vandrelle-hotkey-x11-"};
  fs::path bin_ = dir_ / "bin", records_ = dir_ / "records";
  std::string old_path_;
  fs::path old_cwd_;
};

TEST_F(BuiltinHotkeysX11Test, PressesOpenTheirTargetsAsTheDesktopUser) {
  // The settings record as the daemon reads it at its first use: from the working folder.
  fs::create_directories(dir_ / "config");
  auto config = settings::first_start_config("test-pass");
  config.hot_keys = std::vector<settings::HotKeyItem>{
      {"default_page", "Ctrl+Alt+K", "http://localhost:5/search"},
      {"current_path", "ctrl + shift + f", "/srv/a b"},
      {"context_search", "Alt+Q", ""},
      {"default_page", "Alt+Z", "http://localhost:5/never"},
  };
  ASSERT_TRUE(
      settings::save_config_file(dir_ / "config/config.json", config, settings::ConfigLayout::kIndented));
  ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
  const fs::path record = records_ / "opened";
  recording_opener(bin_, "gio", record);

  // Another client holds Alt+Z before the start.
  auto other = X11GlobalKeys::open([](const KeyChord&) {});
  ASSERT_TRUE(other) << other.error().message;
  ASSERT_TRUE((*other)->register_chord({0x0001, 19 + 25}));

  start_builtin_hotkeys();
  const HotkeyStatus status = hotkey_status(*config.hot_keys);
  ASSERT_EQ(status.items.size(), 4u);
  EXPECT_TRUE(status.started);
  EXPECT_EQ(status.registered_count, 2u);
  EXPECT_EQ(status.failed_count, 1u);
  EXPECT_EQ(status.runtime_dir, dir_.path().string());
  const std::pair<std::string_view, std::string_view> rows[] = {
      {"registered", ""},
      {"registered", ""},
      {"unsupported", "Unsupported hotkey action 'context_search'."},
      {"failed", "The key combination is already grabbed by another X11 client (BadAccess)"},
  };
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(status.items[i].status, rows[i].first) << i;
    EXPECT_EQ(status.items[i].message, rows[i].second) << i;
  }

  // Each press opens its row's target once, as one argument, as uid 4242 with only its own group
  // (root's groups are dropped before the identity changes).
  key("ctrl+alt+k");
  ASSERT_TRUE(eventually(
      "the opener's record", [&] { return fs::exists(record); }, 20s));
  key("ctrl+shift+f");
  const std::string both = "4242 4242 gio open http://localhost:5/search\n4242 4242 gio open /srv/a b\n";
  EXPECT_TRUE(eventually(
      "both presses recorded", [&] { return read_text(record) == both; }, 20s))
      << read_text(record);
  // A chord held by the other client, and one no row grabs, open nothing.
  key("alt+z");
  key("alt+q");
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(read_text(record), both);
}

TEST_F(BuiltinHotkeysX11Test, OpenersInOrderAndAnUnknownUserOpensNothing) {
  const fs::path record = records_ / "openers";
  // Only the recording openers on PATH: gio missing, xdg-open; both present, gio.
  ::setenv("PATH", bin_.c_str(), 1);
  recording_opener(bin_, "xdg-open", record);
  ASSERT_TRUE(open_in_user_session("/tmp/x y"));
  ASSERT_TRUE(eventually(
      "the opener's record", [&] { return fs::exists(record); }, 20s));
  EXPECT_EQ(read_text(record), "4242 4242 xdg-open /tmp/x y\n");
  recording_opener(bin_, "gio", record);
  ASSERT_TRUE(open_in_user_session("--help"));
  EXPECT_TRUE(eventually(
      "gio's run recorded", [&] { return read_text(record).ends_with("4242 4242 gio open --help\n"); }, 20s))
      << read_text(record);

  // Root with no user behind it: nothing starts, and the reason is given.
  for (const char* name : {"SUDO_UID", "SUDO_GID", "SUDO_USER"}) ::unsetenv(name);
  const std::string before = read_text(record);
  const char* user = std::getenv("USER");
  const char* logname = std::getenv("LOGNAME");
  const std::string saved_user = user ? user : "", saved_logname = logname ? logname : "";
  ::setenv("USER", "vandrelle-no-such-user", 1);
  ::setenv("LOGNAME", "vandrelle-no-such-user", 1);
  const auto refused = open_in_user_session("/tmp");
  user ? ::setenv("USER", saved_user.c_str(), 1) : ::unsetenv("USER");
  logname ? ::setenv("LOGNAME", saved_logname.c_str(), 1) : ::unsetenv("LOGNAME");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (HotkeyError{HotkeyFailure::no_user,
                                          "The desktop user could not be resolved; nothing was opened"}));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(read_text(record), before);
}

}  // namespace
}  // namespace vandrelle::com::hotkey
