// Showing a picked folder in the Dolphin window the context came from, on the real Dolphin of the
// system under a virtual X server with openbox, on a private session bus and its accessibility bus.
// Keys go through a remote-desktop portal of ours that injects them with XTest, so they really
// reach Dolphin; where Dolphin went is read from the window's name, which Dolphin keeps to the
// name of the folder it shows.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "desktop/context_dialog/linux/atspi_dialog_access.hpp"
#include "desktop/context_dialog/linux/file_manager/dolphin/dolphin_navigation.hpp"
#include "desktop/context_dialog/linux/file_manager/original_capture.hpp"
#include "desktop/context_dialog/linux/file_manager/original_navigation.hpp"
#include "desktop/context_dialog/linux/keyboard_route.hpp"
#include "desktop/context_dialog/tests/gtk_file_dialog_driver.hpp"
#include "desktop/context_dialog/tests/keyboard_process_fixture.hpp"
#include "desktop/context_dialog/tests/portal_stand_in.hpp"
#include "desktop/context_dialog/tests/qt_accessibility_bus.hpp"
#include "desktop/window_inspection/engine.hpp"

namespace vandrelle::desktop::context_dialog {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vandrelle::desktop::testing::GtkFileDialogDriver;
using vandrelle::desktop::testing::on_accessibility_bus;
using vandrelle::desktop::testing::publish_accessibility_bus;
using vandrelle::desktop::testing::RemoteDesktopPortal;

constexpr const char* kDolphin = "/usr/bin/dolphin";
const std::vector<std::int32_t> kCtrlLReturnCtrlLEscape{0xffe3, 0x6c, 0xff0d, 0xffe3, 0x6c, 0xff1b};

int sh(const std::string& command) { return std::system(command.c_str()); }

// Dolphin at `folders` (one tab each) with its accessibility on, its settings in `home`.
class DolphinProcess {
 public:
  DolphinProcess(const fs::path& home, const std::vector<std::string>& folders) {
    pid_ = ::fork();
    if (pid_ != 0) return;
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1", 1);
    ::setenv("QT_ACCESSIBILITY", "1", 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    const int log = ::open((home / "dolphin.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(log, 1);
    ::dup2(log, 2);
    std::vector<std::string> args{"dolphin", "--new-window"};
    args.insert(args.end(), folders.begin(), folders.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(kDolphin, argv.data());
    ::_exit(127);
  }
  ~DolphinProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 20 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++i) std::this_thread::sleep_for(100ms);
    if (::kill(pid_, SIGKILL) == 0) ::waitpid(pid_, nullptr, 0);
  }
  DolphinProcess(const DolphinProcess&) = delete;
  DolphinProcess& operator=(const DolphinProcess&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Dolphin's window named `name` on the accessibility bus, with its page tabs; empty when not there.
struct FoundWindow {
  std::string window;
  std::vector<std::string> tabs;
};
FoundWindow find_dolphin_window(const std::string& name) {
  auto found = on_accessibility_bus<FoundWindow>([&](atspi::Loop& loop, atspi::Connection& bus) {
    AtspiDialogAccess registry(loop, bus,
                               std::string(atspi::kRegistryName) + "\n" + std::string(atspi::kRootPath));
    FoundWindow out;
    for (const std::string& app : registry.children(registry.window())) {
      if (registry.name(app) != "dolphin") continue;
      for (const std::string& window : registry.children(app)) {
        if (registry.name(window) != name) continue;
        out.window = window;
        AtspiDialogAccess access(loop, bus, window);
        if (auto nodes = access.snapshot(Clock::now() + 5s))
          for (const DialogNode& n : *nodes)
            if (n.role == 37) out.tabs.push_back(n.node);
      }
    }
    return std::expected<FoundWindow, std::string>(out);
  });
  return found ? *found : FoundWindow{};
}

// The applications on the accessibility bus and their windows, for a failure message.
std::string registry_listing() {
  auto listed = on_accessibility_bus<std::string>([&](atspi::Loop& loop, atspi::Connection& bus) {
    AtspiDialogAccess registry(loop, bus,
                               std::string(atspi::kRegistryName) + "\n" + std::string(atspi::kRootPath));
    std::string out;
    for (const std::string& app : registry.children(registry.window())) {
      out += registry.name(app) + ":";
      for (const std::string& window : registry.children(app)) out += " [" + registry.name(window) + "]";
      out += "\n";
    }
    return std::expected<std::string, std::string>(out);
  });
  return listed ? *listed : listed.error();
}

class DolphinNavigationProcessTest : public vandrelle::desktop::testing::KeyboardProcessFixture {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the X server of xvfb-run";
    if (::access(kDolphin, X_OK) != 0) GTEST_SKIP() << "Dolphin is not installed";
    make_scratch("dolphinnav", {"home", "start", "y", "y/sub", "x y", "other"}, {"y/a.txt", "y/b.txt"});
    publish_accessibility_bus();
  }
  // Dolphin's window showing `folder` in front and found, as the capture would record it.
  // Dolphin started on "start" and "other": its window in front with both tabs (whichever is
  // shown); none when it did not come up so.
  FileManagerTarget bring_up_two_tabs(const DolphinProcess& dolphin) {
    std::size_t tabs = 0;
    FileManagerTarget target = bring_up(dolphin, (dir_ / "other").string(), &tabs);
    if (target.window.empty()) target = bring_up(dolphin, (dir_ / "start").string(), &tabs);
    EXPECT_EQ(tabs, 2u);
    return tabs == 2 ? target : FileManagerTarget{};
  }
  FileManagerTarget bring_up(const DolphinProcess& dolphin, const std::string& folder,
                             std::size_t* tab_count = nullptr) {
    const std::string name = fs::path(folder).filename().string();
    for (int attempt = 0; attempt < 100; ++attempt) {
      sh("xdotool search --onlyvisible --name '^" + name +
         " — Dolphin$' windowactivate --sync >/dev/null 2>&1");
      const FoundWindow found = find_dolphin_window(name);
      if (!found.window.empty()) {
        if (tab_count) *tab_count = found.tabs.size();
        return {found.window, name, static_cast<std::uint32_t>(dolphin.pid()), std::nullopt, "dolphin"};
      }
      std::this_thread::sleep_for(200ms);
    }
    return {};
  }
  // The route, tried once more when it missed the location field: a fresh Dolphin builds its
  // editable location bar at the first Ctrl+L, which under a loaded machine (the sanitizer phase)
  // took longer than the route waits for the field, and the route then fails as it must. The keys
  // checked afterwards are the last try's.
  std::expected<void, DialogError> navigate(const FileManagerTarget& target, const std::string& path,
                                            bool select_target) {
    auto shown = navigate_original_file_manager(target, path, select_target);
    if (shown || shown.error().message != kFileManagerNoLocationField) return shown;
    std::this_thread::sleep_for(500ms);
    portal_.clear();
    return navigate_original_file_manager(target, path, select_target);
  }
  // The name of the folder the window shows, as Dolphin names its window after it.
  static std::string shown_folder(const FileManagerTarget& target) {
    auto name = on_accessibility_bus<std::string>([&](atspi::Loop& loop, atspi::Connection& bus) {
      AtspiDialogAccess access(loop, bus, target.window);
      return std::expected<std::string, std::string>(access.name(target.window));
    });
    return name ? *name : "(" + name.error() + ")";
  }
};

// The folder is written into Dolphin's location bar and confirmed with Return, the bar reopened to
// read where the window went and left with Escape; a file URI with an escaped space arrives the
// same way, and the keyboard session is asked for once. Dolphin on Qt 5 offers no Selection on its
// file view, so an item is selected through Dolphin's own window object once its folder is shown.
TEST_F(DolphinNavigationProcessTest, ShowsTheFolderThroughItsLocationBar) {
  DolphinProcess dolphin(dir_ / "home", {(dir_ / "start").string()});
  const FileManagerTarget target = bring_up(dolphin, (dir_ / "start").string());
  ASSERT_FALSE(target.window.empty()) << "Dolphin's window is not on the accessibility bus:\n"
                                      << registry_listing();
  screenshot("dolphin-navigation-before");

  auto shown = navigate(target, (dir_ / "y").string(), false);
  ASSERT_TRUE(shown.has_value()) << shown.error().message;
  EXPECT_EQ(portal_.pressed(), kCtrlLReturnCtrlLEscape);
  EXPECT_EQ(shown_folder(target), "y");
  screenshot("dolphin-navigation-after");

  portal_.clear();
  shown = navigate(target, "file://" + dir_.string() + "/x%20y", false);
  ASSERT_TRUE(shown.has_value()) << shown.error().message;
  EXPECT_EQ(portal_.pressed(), kCtrlLReturnCtrlLEscape);
  EXPECT_EQ(shown_folder(target), "x y");
  EXPECT_EQ(portal_.sessions(), 1) << "the keyboard session is asked for once";

  shown = navigate(target, (dir_ / "y/a.txt").string(), true);
  EXPECT_EQ(shown ? std::string("selected") : shown.error().message, "selected");
  EXPECT_EQ(shown_folder(target), "y");
}

// The window the capture records is the one driven: its lone tab, which Qt 5 marks current only
// as focused, does not stop the route.
TEST_F(DolphinNavigationProcessTest, TheCapturedWindowIsDriven) {
  DolphinProcess dolphin(dir_ / "home", {(dir_ / "start").string()});
  ASSERT_FALSE(bring_up(dolphin, (dir_ / "start").string()).window.empty());
  std::optional<FileManagerTarget> captured;
  for (int i = 0; i < 50 && !captured; ++i) {
    captured = capture_original_file_manager(Clock::now() + 2s).value_or(std::nullopt);
    if (!captured) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(captured.has_value()) << "the active Dolphin window was not captured";
  EXPECT_EQ(captured->application_id, "dolphin");
  EXPECT_EQ(captured->pid, static_cast<std::uint32_t>(dolphin.pid()));
  const ContextCapture capture{{}, FileManagerContextTarget{*captured, FileManagerKind::dolphin}};
  auto shown = show_in_original_file_manager(capture, (dir_ / "y").string(), false);
  ASSERT_TRUE(shown.has_value()) << shown.error().message;
  EXPECT_TRUE(*shown);
  EXPECT_EQ(shown_folder(*captured), "y");
}

// The capture's walk for Dolphin's tabs stops at the level that holds them: the tabs are all there,
// the file view below them is not, and a walk that is never told it has enough reads the whole window.
TEST_F(DolphinNavigationProcessTest, TheWalkForTheTabsStopsAtTheirLevel) {
  DolphinProcess dolphin(dir_ / "home", {(dir_ / "start").string(), (dir_ / "other").string()});
  const FileManagerTarget target = bring_up_two_tabs(dolphin);
  ASSERT_FALSE(target.window.empty());
  struct Walks {
    LevelWalk top, whole;
  };
  auto walks = on_accessibility_bus<Walks>([&](atspi::Loop& loop, atspi::Connection& bus) {
    AtspiDialogAccess access(loop, bus, target.window);
    const auto has_tab = [](const std::vector<DialogNode>& seen) {
      return std::any_of(seen.begin(), seen.end(), [](const DialogNode& n) { return n.role == 37; });
    };
    auto top = access.snapshot_until(Clock::now() + 5s, has_tab);
    auto whole = access.snapshot_until(Clock::now() + 5s, {});
    if (!top || !whole) return std::expected<Walks, std::string>(std::unexpected("a walk failed"));
    return std::expected<Walks, std::string>(Walks{*top, *whole});
  });
  ASSERT_TRUE(walks.has_value()) << walks.error();
  const auto count = [](const LevelWalk& w, std::uint32_t role) {
    return std::count_if(w.nodes.begin(), w.nodes.end(), [&](const DialogNode& n) { return n.role == role; });
  };
  EXPECT_TRUE(walks->top.stopped_early);
  EXPECT_FALSE(walks->whole.stopped_early);
  EXPECT_EQ(count(walks->top, 37), 2);
  EXPECT_EQ(count(walks->whole, 37), 2);
  EXPECT_LT(walks->top.nodes.size(), walks->whole.nodes.size());
  EXPECT_EQ(count(walks->top, /*table=*/55), 0) << "the file view lies below the tabs' level";
  EXPECT_GT(count(walks->whole, /*table=*/55), 0);
}

// In a window of two tabs the capture records the one shown, which Qt 5 marks current only as
// focused (the tab named like the window), and the route drives the window with that tab recorded.
TEST_F(DolphinNavigationProcessTest, TheShownOfTwoTabsIsCaptured) {
  DolphinProcess dolphin(dir_ / "home", {(dir_ / "start").string(), (dir_ / "other").string()});
  const FileManagerTarget target = bring_up_two_tabs(dolphin);
  ASSERT_FALSE(target.window.empty());
  std::expected<std::optional<FileManagerTarget>, DialogError> captured = std::nullopt;
  for (int i = 0; i < 50 && captured && !*captured; ++i) {
    captured = capture_original_file_manager(Clock::now() + 2s);
    if (captured && !*captured) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(captured.has_value()) << captured.error().message;
  ASSERT_TRUE(captured->has_value()) << "the active Dolphin window was not captured";
  const FileManagerTarget& original = **captured;
  ASSERT_TRUE(original.tab.has_value());
  auto tab_name = on_accessibility_bus<std::string>([&](atspi::Loop& loop, atspi::Connection& bus) {
    AtspiDialogAccess access(loop, bus, original.window);
    return std::expected<std::string, std::string>(access.name(*original.tab));
  });
  ASSERT_TRUE(tab_name.has_value()) << tab_name.error();
  EXPECT_EQ(*tab_name, original.title) << "the recorded tab is the one the window shows";

  const ContextCapture capture{{}, FileManagerContextTarget{original, FileManagerKind::dolphin}};
  auto shown = show_in_original_file_manager(capture, (dir_ / "y").string(), false);
  ASSERT_TRUE(shown.has_value()) << shown.error().message;
  EXPECT_TRUE(*shown);
  EXPECT_EQ(shown_folder(original), "y");
}

// Each refusal comes before any key: a selection without a parent, a window of several tabs none
// of which was recorded, and a window that another window covers while no desktop can raise it.
TEST_F(DolphinNavigationProcessTest, RefusalsSendNoKey) {
  DolphinProcess dolphin(dir_ / "home", {(dir_ / "start").string(), (dir_ / "other").string()});
  std::size_t tabs = 0;
  FileManagerTarget target = bring_up(dolphin, (dir_ / "start").string(), &tabs);
  if (target.window.empty()) target = bring_up(dolphin, (dir_ / "other").string(), &tabs);
  ASSERT_FALSE(target.window.empty());

  auto shown = navigate_original_file_manager(target, "/", true);
  EXPECT_EQ(shown ? std::string() : shown.error().message, kNoParentDirectory);
  if (tabs >= 2) {
    shown = navigate_original_file_manager(target, (dir_ / "y").string(), false);
    EXPECT_EQ(shown ? std::string() : shown.error().message, kFileManagerHiddenTab);
  } else {
    ADD_FAILURE() << "Dolphin showed " << tabs << " tab(s) for two folders";
  }
  EXPECT_TRUE(portal_.pressed().empty());

  DolphinProcess single(dir_ / "home", {(dir_ / "y").string()});
  const FileManagerTarget alone = bring_up(single, (dir_ / "y").string());
  ASSERT_FALSE(alone.window.empty());
  GtkFileDialogDriver other(GTK_FILE_DIALOG, "kde-folder-picker", dir_ / "start");
  ASSERT_EQ(other.wait_line("ready"), "ready");
  for (int i = 0; i < 50 && sh("xdotool search --onlyvisible --name '^Select Folder$' windowactivate --sync "
                               ">/dev/null 2>&1") != 0;
       ++i)
    std::this_thread::sleep_for(100ms);
  std::this_thread::sleep_for(300ms);
  shown = navigate_original_file_manager(alone, (dir_ / "start").string(), false);
  ASSERT_FALSE(shown.has_value());
  EXPECT_TRUE(shown.error().message.starts_with(kNotReactivated)) << shown.error().message;
  EXPECT_TRUE(portal_.pressed().empty());
  EXPECT_EQ(other.report(), "{\"folder\":\"" + (dir_ / "start").string() + "\"}")
      << "the other window got no keys";
}

}  // namespace
}  // namespace vandrelle::desktop::context_dialog
