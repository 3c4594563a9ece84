// GNOME Files and Dolphin themselves (run by the test on the private session bus of dbus-run-session, under
// the X server of xvfb-run): the folders its windows show, which program a window belongs to, and a folder
// and an item shown through its FileManager1 object with the arrival read back. Screenshots of the screen
// after each drive go to the web artefacts folder.
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/testing/temp_dir.hpp"
#include "base/testing/wait.hpp"
#include "base/testing/window_manager.hpp"
#include "desktop/context_dialog/linux/file_manager/active_dolphin.hpp"
#include "desktop/context_dialog/linux/file_manager/identity.hpp"
#include "desktop/context_dialog/linux/file_manager/nautilus/file_manager1.hpp"
#include "desktop/context_dialog/linux/file_manager/open_locations.hpp"
#include "desktop/context_dialog/tests/qt_accessibility_bus.hpp"
#include "desktop/core/context/file_manager.hpp"

namespace vandrelle::desktop::context_dialog {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

fs::path artefacts() {
  const char* dir = std::getenv("VANDRELLE_WEB_ARTEFACTS");
  fs::path path = dir ? fs::path(dir) : fs::current_path() / "desktop-artefacts";
  fs::create_directories(path);
  return path;
}

void screenshot(const std::string& name) {
  const std::string command = "import -window root png:" + (artefacts() / name).string() + " 2>/dev/null";
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "no screenshot %s\n", name.c_str());
}

bool shows(const std::string& folder) {
  auto open = read_nautilus_open_locations(Clock::now() + 2s);
  if (!open) return false;
  for (const std::string& uri : open->locations)
    if (uri == "file://" + folder || uri == "file://" + folder + "/") return true;
  return false;
}

class NautilusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS"))
      GTEST_SKIP() << "needs the X server of xvfb-run and the bus of dbus-run-session";
    if (::access("/usr/bin/nautilus", X_OK) != 0) GTEST_SKIP() << "GNOME Files is not installed";
    for (const char* name : {"y", "y2", "y3"}) fs::create_directories(dir_.path() / name);
    std::ofstream(dir_.path() / "y/a.txt") << "a";
    std::ofstream(dir_.path() / "y2/report.pdf") << "pdf";
  }
  void TearDown() override {
    if (nautilus_ > 0) {
      ::kill(nautilus_, SIGTERM);
      base::testing::eventually([&] { return ::waitpid(nautilus_, nullptr, WNOHANG) != 0; }, 5s);
      ::kill(nautilus_, SIGKILL);
      ::waitpid(nautilus_, nullptr, 0);
    }
  }
  void start_nautilus(const fs::path& folder) {
    fs::create_directories(dir_.path() / "home");
    nautilus_ = ::fork();
    if (nautilus_ == 0) {
      const int log = ::open((dir_.path() / "nautilus.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      ::dup2(log, 1);
      ::dup2(log, 2);
      ::setenv("HOME", (dir_.path() / "home").c_str(), 1);
      ::setenv("GSETTINGS_BACKEND", "memory", 1);
      ::execl("/usr/bin/nautilus", "nautilus", "--new-window", folder.c_str(), nullptr);
      ::_exit(127);
    }
  }
  base::testing::TempDir dir_;
  pid_t nautilus_ = -1;
};

TEST_F(NautilusTest, OpenFoldersIdentityAndShowingThroughFileManager1) {
  // Not running: nothing, and nothing to complain about.
  auto none = read_nautilus_open_locations(Clock::now() + 2s);
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_TRUE(none->locations.empty());
  EXPECT_FALSE(none->message);

  const std::string y = (dir_.path() / "y").string();
  start_nautilus(y);
  ASSERT_TRUE(base::testing::eventually([&] { return shows(y); }, 60s)) << "GNOME Files never reported " << y;
  screenshot("nautilus-open-y.png");
  auto windows = read_nautilus_window_locations(Clock::now() + 2s);
  ASSERT_TRUE(windows) << windows.error().message;
  ASSERT_FALSE(windows->empty());
  EXPECT_TRUE(windows->begin()->first.starts_with("/org/gnome/Nautilus/window/"));

  // The open folders as the worker reads them for a session: GNOME Files' URI, no warning; no
  // Dolphin runs, so its step adds nothing.
  install_open_folder_reader();
  auto read = request_open_folders();
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_NE(std::find(read->folders.begin(), read->folders.end(), y), read->folders.end())
      << ::testing::PrintToString(read->folders);
  EXPECT_FALSE(read->message) << *read->message;

  // The running program is GNOME Files by name and executable; a program of another name that
  // calls itself so is not.
  EXPECT_EQ(file_manager_identity_of("nautilus", static_cast<std::uint32_t>(nautilus_)), "nautilus");
  EXPECT_EQ(file_manager_identity_of("Nautilus", static_cast<std::uint32_t>(::getpid())), std::nullopt);
  EXPECT_EQ(file_manager_identity_of("dolphin", static_cast<std::uint32_t>(nautilus_)), std::nullopt);

  // An item: its folder is shown; a folder: shown itself.
  const std::string y2 = (dir_.path() / "y2").string();
  // GNOME Files and its file indexer start together here. Beside fifteen other tests, GNOME Files
  // was seen not to show the first item's folder within a minute while it showed the same request
  // at once on its own (cause not found): asked once more before the test fails.
  auto shown_item = show_in_nautilus(y2 + "/report.pdf", true, Clock::now() + 60s);
  if (!shown_item) shown_item = show_in_nautilus(y2 + "/report.pdf", true, Clock::now() + 60s);
  ASSERT_TRUE(shown_item) << shown_item.error().message;
  EXPECT_TRUE(shows(y2));
  screenshot("nautilus-select-report.png");
  const std::string y3 = (dir_.path() / "y3").string();
  const auto shown_folder = show_in_nautilus(y3 + "/", false, Clock::now() + 60s);
  ASSERT_TRUE(shown_folder) << shown_folder.error().message;
  EXPECT_TRUE(shows(y3));
  screenshot("nautilus-show-y3.png");

  // A folder that never shows is reported, not taken for success.
  EXPECT_EQ(show_in_nautilus((dir_.path() / "missing").string(), false, Clock::now() + 2s).error().message,
            kNautilusNotArrived);
  // A deadline already passed sends nothing.
  EXPECT_FALSE(show_in_nautilus(y, false, Clock::now() - 1ms));
}

// The folder of the GNOME Files window in front, as the context search reads it when the key is
// pressed over it: GNOME Files 43 (GTK 4) shows labels, not paths, so the shell helper asks its
// FileManager1 object and its window. Run by the system's python3, whatever is first on PATH.
TEST_F(NautilusTest, FolderOfTheWindowInFrontThroughTheShellHelper) {
  const base::testing::WindowManager window_manager;
  ASSERT_TRUE(window_manager.up()) << window_manager.diagnosis();
  const std::string y = (dir_.path() / "y").string();
  start_nautilus(y);
  ASSERT_TRUE(base::testing::eventually([&] { return shows(y); }, 60s)) << "GNOME Files never reported " << y;
  context::ShellHelperRequest request;
  request.allow_atspi = true;
  request.hint = "nautilus";
  std::expected<context::ActiveFolderContext, DesktopError> found =
      desktop_failure(DesktopError::Kind::failed, "not asked");
  base::testing::eventually(
      [&] {
        std::system("xdotool search --onlyvisible --class nautilus windowactivate >/dev/null 2>&1");
        found = context::run_shell_helper(request);
        return found.has_value();
      },
      60s, 300ms);
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(found->path, y);
  EXPECT_EQ(found->file_manager, context::FileManagerKind::Unknown);  // no window information given
}

// Dolphin on two folders of which the activity database (made here) lists three recent ones: the
// folders its window reports open through isUrlOpen, in the database's order.
TEST(DolphinTest, OpenFoldersAreTheRecentOnesAWindowReportsOpen) {
  if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS"))
    GTEST_SKIP() << "needs the X server of xvfb-run and the bus of dbus-run-session";
  if (::access("/usr/bin/dolphin", X_OK) != 0) GTEST_SKIP() << "Dolphin is not installed";
  base::testing::TempDir dir;
  for (const char* name : {"A", "B", "C d", "home", "data/kactivitymanagerd/resources"})
    fs::create_directories(dir.path() / name);
  const std::string a = (dir.path() / "A").string(), b = (dir.path() / "B").string(),
                    cd = (dir.path() / "C d").string();
  sqlite3* db = nullptr;
  ASSERT_EQ(::sqlite3_open((dir.path() / "data/kactivitymanagerd/resources/database").c_str(), &db),
            SQLITE_OK);
  const std::string sql =
      "CREATE TABLE ResourceEvent (initiatingAgent TEXT, targettedResource TEXT, start INTEGER, end INTEGER);"
      "INSERT INTO ResourceEvent VALUES ('org.kde.dolphin', 'file://" +
      b +
      "', 30, 30),"
      "('org.kde.dolphin', 'file://" +
      dir.path().string() +
      "/C%20d', 20, 20),"
      "('org.kde.dolphin', '" +
      a + "/', 10, 10);";
  ASSERT_EQ(::sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  ::sqlite3_close(db);
  ::setenv("XDG_DATA_HOME", (dir.path() / "data").c_str(), 1);

  const pid_t dolphin = ::fork();
  if (dolphin == 0) {
    const int log = ::open((dir.path() / "dolphin.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ::dup2(log, 1);
    ::dup2(log, 2);
    ::setenv("HOME", (dir.path() / "home").c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    ::execl("/usr/bin/dolphin", "dolphin", a.c_str(), cd.c_str(), nullptr);
    ::_exit(127);
  }
  std::vector<std::string> found;
  std::string unreadable;
  base::testing::eventually(
      [&] {
        auto read = list_file_manager_locations(Clock::now() + 5s);
        if (!read) {
          unreadable = read.error().message;
          return true;
        }
        found = read->folders;
        return found.size() >= 2;
      },
      60s, 200ms);
  ASSERT_EQ(unreadable, "");
  screenshot("dolphin-open-folders.png");
  EXPECT_EQ(found, (std::vector<std::string>{cd, a})) << "the recent folders' order, B not open";
  EXPECT_EQ(file_manager_identity_of("dolphin", static_cast<std::uint32_t>(dolphin)), "dolphin");

  // The active window's folder: the one its current view shows, once a window manager made the
  // window active.
  std::expected<std::string, DialogError> active = dialog_failure(DialogFailure::unavailable, "not asked");
  {
    const base::testing::WindowManager window_manager;
    ASSERT_TRUE(window_manager.up()) << window_manager.diagnosis();
    base::testing::eventually(
        [&] {
          std::system("xdotool search --class dolphin windowactivate >/dev/null 2>&1");
          active = active_dolphin_folder(std::chrono::seconds(5));
          return active.has_value();
        },
        60s, 300ms);
  }
  ASSERT_TRUE(active) << active.error().message;
  EXPECT_TRUE(*active == a || *active == cd) << *active;
  EXPECT_EQ(active_dolphin_folder(Clock::duration::zero()).error(),
            (DialogError{DialogFailure::timed_out, std::string(kDolphinLookupTimedOut)}));
  auto pressed = std::make_shared<std::atomic<bool>>(true);
  EXPECT_EQ(active_dolphin_folder(std::chrono::seconds(5), pressed).error(),
            (DialogError{DialogFailure::cancelled, std::string(kDolphinLookupCancelled)}));

  // A deadline that passes while probing ends the Dolphin step with the time-out text as its message.
  const auto slow_recent = [&]() -> std::expected<std::vector<std::string>, DialogError> {
    std::this_thread::sleep_for(1500ms);
    return std::vector<std::string>{a};
  };
  auto cut = list_file_manager_locations(Clock::now() + 1s, true, slow_recent);
  ASSERT_TRUE(cut) << cut.error().message;
  EXPECT_TRUE(cut->folders.empty());
  EXPECT_EQ(cut->warnings, std::vector<std::string>{std::string(kDolphinLocationsUnreadable) +
                                                    std::string(kRequestTimedOut)});
  ::kill(dolphin, SIGTERM);
  ::waitpid(dolphin, nullptr, 0);
  ::unsetenv("XDG_DATA_HOME");
}

// Outside a Plasma session there is no activity database: the folders Dolphin's windows show are
// still read, from the folders their location bars name, confirmed by Dolphin's own isUrlOpen;
// the active window's folder too.
TEST(DolphinTest, FoldersAreReadWithoutTheActivityDatabase) {
  if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS"))
    GTEST_SKIP() << "needs the X server of xvfb-run and the bus of dbus-run-session";
  if (::access("/usr/bin/dolphin", X_OK) != 0) GTEST_SKIP() << "Dolphin is not installed";
  base::testing::TempDir dir;
  for (const char* name : {"home/work/reports", "data", "elsewhere/reports"})
    fs::create_directories(dir.path() / name);
  const std::string reports = (dir.path() / "home/work/reports").string();
  ::setenv("XDG_DATA_HOME", (dir.path() / "data").c_str(), 1);
  const std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("HOME", (dir.path() / "home").c_str(), 1);
  // The window manager first: the accessibility bus's address is published on the root window
  // after it took the screen over.
  const base::testing::WindowManager window_manager;
  ASSERT_TRUE(window_manager.up()) << window_manager.diagnosis();
  vandrelle::desktop::testing::publish_accessibility_bus();
  const pid_t dolphin = ::fork();
  if (dolphin == 0) {
    const int log = ::open((dir.path() / "dolphin.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ::dup2(log, 1);
    ::dup2(log, 2);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    ::setenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1", 1);
    ::setenv("QT_ACCESSIBILITY", "1", 1);
    ::execl("/usr/bin/dolphin", "dolphin", "--new-window", reports.c_str(), nullptr);
    ::_exit(127);
  }
  std::vector<std::string> folders, warnings;
  base::testing::eventually(
      [&] {
        auto read = list_file_manager_locations(Clock::now() + 5s);
        if (!read) return false;
        folders = read->folders;
        warnings = read->warnings;
        return !folders.empty();
      },
      90s, 300ms);
  EXPECT_EQ(folders, std::vector<std::string>{reports}) << ::testing::PrintToString(warnings);
  std::expected<std::string, DialogError> active = dialog_failure(DialogFailure::unavailable, "not asked");
  base::testing::eventually(
      [&] {
        std::system("xdotool search --onlyvisible --class dolphin windowactivate >/dev/null 2>&1");
        return (active = active_dolphin_folder(std::chrono::seconds(5))).has_value();
      },
      60s, 300ms);
  EXPECT_EQ(active.value_or(active.error().message), reports);
  screenshot("dolphin-open-folders-outside-plasma.png");
  ::kill(dolphin, SIGTERM);
  ::waitpid(dolphin, nullptr, 0);
  ::unsetenv("XDG_DATA_HOME");
  ::setenv("HOME", old_home.c_str(), 1);
}

}  // namespace
}  // namespace vandrelle::desktop::context_dialog
