// Showing a picked folder or item in the file-manager window the context came from, on a real
// window: the test program gtk_files_window, which carries GNOME Files' accessible tool bar,
// location entry and file list, under a virtual X server with openbox, on a private session bus
// and its accessibility bus. What the window did is its own report.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/testing/temp_dir.hpp"
#include "base/testing/wait.hpp"
#include "desktop/context_dialog/linux/atspi_dialog_access.hpp"
#include "desktop/context_dialog/linux/file_manager/nautilus/file_manager1.hpp"
#include "desktop/context_dialog/linux/file_manager/nautilus/nautilus_navigation.hpp"
#include "desktop/context_dialog/linux/file_manager/original_capture.hpp"
#include "desktop/context_dialog/linux/file_manager/original_navigation.hpp"
#include "desktop/context_dialog/tests/gtk_file_dialog_driver.hpp"
#include "desktop/window_inspection/engine.hpp"

namespace vandrelle::desktop::context_dialog {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vandrelle::desktop::testing::on_accessibility_bus;

int sh(const std::string& command) { return std::system(command.c_str()); }

// The test window as a child process: commands on its standard input, one line per event out.
class FilesWindowDriver : public vandrelle::desktop::testing::ChildLines {
 public:
  // `program` started under the name `argv0` (the name GTK gives the application).
  explicit FilesWindowDriver(std::vector<std::string> args, std::string program = GTK_FILES_WINDOW,
                             std::string argv0 = GTK_FILES_WINDOW)
      : ChildLines(program, std::move(argv0), std::move(args)) {}
};

// The test window of process `pid` on the accessibility bus, and its page tab named `tab` when
// asked; the window part empty when it is not there (yet).
FileManagerTarget find_target(pid_t pid, const std::optional<std::string>& tab = std::nullopt,
                              const std::string& application = "gtk_files_window",
                              const std::string& title = "Files Fixture") {
  auto found = on_accessibility_bus<FileManagerTarget>([&](atspi::Loop& loop, atspi::Connection& bus) {
    AtspiDialogAccess registry(loop, bus,
                               std::string(atspi::kRegistryName) + "\n" + std::string(atspi::kRootPath));
    FileManagerTarget target;
    for (const std::string& app : registry.children(registry.window())) {
      if (registry.name(app) != application) continue;
      for (const std::string& window : registry.children(app)) {
        if (registry.name(window) != title) continue;
        target = {window, title, static_cast<std::uint32_t>(pid), std::nullopt, "nautilus"};
        AtspiDialogAccess access(loop, bus, window);
        auto nodes = access.snapshot(Clock::now() + 5s);
        if (tab && nodes)
          for (const DialogNode& n : *nodes)
            if (n.role == 37 && n.name == *tab) target.tab = n.node;
      }
    }
    return std::expected<FileManagerTarget, std::string>(target);
  });
  return found ? *found : FileManagerTarget{};
}

// The focus guard on the window as it is now: "" when it may be driven, else the refusal.
std::string focus_refusal(const FileManagerTarget& target) {
  auto checked = on_accessibility_bus<bool>([&](atspi::Loop& loop, atspi::Connection& bus) {
    AtspiDialogAccess access(loop, bus, target.window);
    auto focus = verify_original_focus(access, target);
    if (!focus) return std::expected<bool, std::string>(std::unexpected(focus.error().message));
    return std::expected<bool, std::string>(true);
  });
  return checked ? std::string() : checked.error();
}

class NautilusNavigationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the X server of xvfb-run";
    temp_.emplace("vandrelle-filesnav-");
    dir_ = temp_->path();
    for (const char* sub : {"start", "y", "y/sub"}) fs::create_directories(dir_ / sub);
    for (const char* file : {"start/old.txt", "y/a.txt", "y/b.txt", "y/report.txt"})
      std::ofstream(dir_ / file) << "data";
    window_manager_.emplace();
  }
  void TearDown() override {
    window_manager_.reset();
    temp_.reset();
  }
  // Starts the window at `start` and finds it; the tab named `tab` recorded when asked.
  FileManagerTarget start(FilesWindowDriver& window, const std::optional<std::string>& tab = std::nullopt,
                          const std::string& application = "gtk_files_window",
                          const std::string& title = "Files Fixture") {
    if (window.wait_line("ready") != "ready") return {};
    return raise(window, tab, application, title);
  }
  // The window of that title in front and found on the accessibility bus.
  FileManagerTarget raise(FilesWindowDriver& window, const std::optional<std::string>& tab = std::nullopt,
                          const std::string& application = "gtk_files_window",
                          const std::string& title = "Files Fixture") {
    for (int attempt = 0; attempt < 50; ++attempt) {
      sh("xdotool search --sync --onlyvisible --name '^" + title +
         "$' windowactivate --sync >/dev/null 2>&1");
      FileManagerTarget target = find_target(window.pid(), tab, application, title);
      if (!target.window.empty() && (!tab || target.tab)) return target;
      std::this_thread::sleep_for(200ms);
    }
    return {};
  }
  std::string expected_report(const fs::path& folder, const std::string& selected, int activations) {
    return "{\"folder\":\"" + folder.string() + "\",\"selected\":[" + selected +
           "],\"entry_open\":false,\"activations\":" + std::to_string(activations) + "}";
  }
  void screenshot(const std::string& name) {
    sh("import -window root " + (fs::current_path() / (name + ".png")).string() + " 2>/dev/null");
  }

  std::optional<vandrelle::base::testing::TempDir> temp_;
  fs::path dir_;
  std::optional<vandrelle::desktop::testing::WindowManager> window_manager_;
};

// The item's folder is written into the location entry and accepted, the arrival read back, the
// entry closed and the item selected; a folder is shown with nothing selected; a window already
// in the folder is not sent there again, only the item selected.
TEST_F(NautilusNavigationTest, ShowsTheFolderAndSelectsTheItem) {
  FilesWindowDriver window({(dir_ / "start").string()});
  const FileManagerTarget target = start(window);
  ASSERT_FALSE(target.window.empty());
  screenshot("files-navigation-before");

  auto shown = navigate_original_file_manager(target, "file://" + (dir_ / "y/a.txt").string(), true);
  ASSERT_TRUE(shown.has_value()) << shown.error().message;
  EXPECT_EQ(window.report(), expected_report(dir_ / "y", "\"a.txt\"", 1));
  screenshot("files-navigation-after");

  shown = navigate_original_file_manager(target, (dir_ / "y/sub").string() + "/", false);
  ASSERT_TRUE(shown.has_value()) << shown.error().message;
  EXPECT_EQ(window.report(), expected_report(dir_ / "y/sub", "", 2));

  shown = navigate_original_file_manager(target, (dir_ / "y/sub").string(), false);
  ASSERT_TRUE(shown.has_value()) << shown.error().message;
  shown = navigate_original_file_manager(target, (dir_ / "y").string(), false);
  ASSERT_TRUE(shown.has_value()) << shown.error().message;
  shown = navigate_original_file_manager(target, (dir_ / "y/b.txt").string(), true);
  ASSERT_TRUE(shown.has_value()) << shown.error().message;
  EXPECT_EQ(window.report(), expected_report(dir_ / "y", "\"b.txt\"", 3))
      << "the folders already shown were not accepted again";
}

// Each refusal comes before anything in the window changes: the entry is never opened.
TEST_F(NautilusNavigationTest, RefusalsLeaveTheWindowAlone) {
  FilesWindowDriver window({(dir_ / "start").string()});
  const FileManagerTarget target = start(window);
  ASSERT_FALSE(target.window.empty());
  FileManagerTarget other_process = target;
  other_process.pid = target.pid + 1;
  FileManagerTarget other_case = target;
  other_case.application_id = "Nautilus";
  struct Case {
    const char* label;
    const FileManagerTarget& target;
    std::string path;
    bool select;
    std::string error;
  } cases[] = {
      {"relative path", target, "y/a.txt", true, std::string(kInvalidLocalPath)},
      {"empty path", target, "", false, std::string(kInvalidLocalPath)},
      {"other host", target, "file://server/y", false, std::string(kInvalidLocalPath)},
      {"root has no parent", target, "/", true, std::string(kNoParentDirectory)},
      {"folder gone", target, (dir_ / "gone/a.txt").string(), true, std::string(kDirectoryGone)},
      {"a file is no folder", target, (dir_ / "y/a.txt").string(), false, std::string(kDirectoryGone)},
      {"window of another process", other_process, (dir_ / "y").string(), false,
       std::string(kFileManagerClosed)},
      {"no GNOME Files by its exact id", other_case, (dir_ / "y").string(), false,
       std::string(kUnsupportedOriginal)},
  };
  for (const Case& c : cases) {
    auto shown = navigate_original_file_manager(c.target, c.path, c.select);
    ASSERT_FALSE(shown.has_value()) << c.label;
    EXPECT_EQ(shown.error().message, c.error) << c.label;
  }
  EXPECT_EQ(window.report(), expected_report(dir_ / "start", "", 0));

  window.stop();
  auto closed = navigate_original_file_manager(target, (dir_ / "y").string(), false);
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().message, kFileManagerClosed);
}

// An item is selected only under its exact name, and only when the window confirms the selection;
// a window that stays where it was is reported, not taken for arrived, and one that never settles
// is given up at the route's limit.
TEST_F(NautilusNavigationTest, SelectionAndArrivalAreConfirmed) {
  {
    FilesWindowDriver window({(dir_ / "start").string(), "--refuse-select", "report.txt"});
    const FileManagerTarget target = start(window);
    ASSERT_FALSE(target.window.empty());
    auto shown = navigate_original_file_manager(target, (dir_ / "y/A.TXT").string(), true);
    ASSERT_FALSE(shown.has_value());
    EXPECT_EQ(shown.error().message, files_not_selected_text("A.TXT"));
    shown = navigate_original_file_manager(target, (dir_ / "y/report.txt").string(), true);
    ASSERT_FALSE(shown.has_value());
    EXPECT_EQ(shown.error().message, files_not_selected_text("report.txt"));
    EXPECT_EQ(window.report(), expected_report(dir_ / "y", "", 1));
  }
  {
    // An entry that never closes after the location is accepted ends the route at its own limit.
    FilesWindowDriver stuck({(dir_ / "start").string(), "--stuck", "--title", "Stuck"});
    const FileManagerTarget target = start(stuck, std::nullopt, "gtk_files_window", "Stuck");
    ASSERT_FALSE(target.window.empty());
    auto shown = navigate_original_file_manager(target, (dir_ / "y").string(), false);
    ASSERT_FALSE(shown.has_value());
    EXPECT_EQ(shown.error().message, kFilesTooSlow);
  }
  FilesWindowDriver stubborn({(dir_ / "start").string(), "--refuse"});
  const FileManagerTarget target = start(stubborn);
  ASSERT_FALSE(target.window.empty());
  auto shown = navigate_original_file_manager(target, (dir_ / "y/a.txt").string(), true);
  ASSERT_FALSE(shown.has_value());
  EXPECT_EQ(shown.error().message, kNautilusNotArrived);
  const std::string report = stubborn.report();
  EXPECT_NE(report.find("\"folder\":\"" + (dir_ / "start").string() + "\",\"selected\":[]"),
            std::string::npos)
      << report;
}

// The window is driven only while it shows the tab the context came from: the recorded tab made
// current again in between stops the next navigation before the entry is touched, and a window
// with several tabs but none recorded is never driven.
TEST_F(NautilusNavigationTest, OnlyTheOriginalTabIsDriven) {
  FilesWindowDriver window({(dir_ / "start").string(), "--tabs", "2"});
  const FileManagerTarget target = start(window, "tab-0");
  ASSERT_FALSE(target.window.empty());
  ASSERT_TRUE(target.tab.has_value());

  auto shown = navigate_original_file_manager(target, (dir_ / "y/a.txt").string(), true);
  ASSERT_TRUE(shown.has_value()) << shown.error().message;
  EXPECT_EQ(window.report(), expected_report(dir_ / "y", "\"a.txt\"", 1));

  FileManagerTarget untabbed = target;
  untabbed.tab.reset();
  shown = navigate_original_file_manager(untabbed, (dir_ / "start").string(), false);
  ASSERT_FALSE(shown.has_value());
  EXPECT_EQ(shown.error().message, kFilesTabChanged);

  window.command("tab 1");
  ASSERT_EQ(window.wait_line("tab-changed"), "tab-changed");
  shown = navigate_original_file_manager(target, (dir_ / "start").string(), false);
  ASSERT_FALSE(shown.has_value());
  EXPECT_EQ(shown.error().message, kFilesTabChanged);
  EXPECT_EQ(window.report(), expected_report(dir_ / "y", "\"a.txt\"", 1));
}

// The active window is taken only when its application's name and its executable both say GNOME
// Files, with the tab current at the key press; the record made then drives that very window, and
// the focus guard notices another tab or another window in front.
TEST_F(NautilusNavigationTest, CapturesTheActiveFilesWindowAndItsTab) {
  fs::create_directories(dir_ / "bin");
  fs::copy_file(GTK_FILES_WINDOW, dir_ / "bin/nautilus");
  fs::permissions(dir_ / "bin/nautilus", fs::perms::owner_all);
  const std::string folder = (dir_ / "start").string();
  FilesWindowDriver pretender({folder, "--title", "Pretender"}, GTK_FILES_WINDOW, "nautilus");
  ASSERT_FALSE(start(pretender, std::nullopt, "nautilus", "Pretender").window.empty());
  auto captured = capture_original_file_manager(Clock::now() + 2s);
  ASSERT_TRUE(captured.has_value()) << captured.error().message;
  EXPECT_FALSE(captured->has_value()) << "a program only named like GNOME Files is not taken";

  FilesWindowDriver files({folder, "--tabs", "2"}, (dir_ / "bin/nautilus").string(), "nautilus");
  const FileManagerTarget expected = start(files, "tab-0", "nautilus");
  ASSERT_TRUE(expected.tab.has_value());
  // The window manager's activation reaches the accessibility states a moment later.
  base::testing::eventually(
      [] { return capture_original_file_manager(Clock::now() + 2s).value_or(std::nullopt).has_value(); },
      10s);
  captured = capture_original_file_manager(Clock::now() + 2s);
  ASSERT_TRUE(captured.has_value()) << captured.error().message;
  ASSERT_TRUE(captured->has_value());
  EXPECT_EQ(**captured, expected);
  EXPECT_EQ(focus_refusal(expected), "");

  files.command("tab 1");
  ASSERT_EQ(files.wait_line("tab-changed"), "tab-changed");
  const FileManagerTarget second_tab = find_target(files.pid(), "tab-1", "nautilus");
  auto through_runtime = wait_for_dialog_operation<FileManagerCapture>(
      Clock::now() + 2s, [] { return capture_original_file_manager_operation(Clock::now() + 2s); },
      kFileManagerCaptureTimedOut);
  ASSERT_TRUE(through_runtime.has_value()) << through_runtime.error().message;
  EXPECT_EQ(through_runtime->window.tab, second_tab.tab);
  EXPECT_EQ(focus_refusal(expected), kFileManagerTabNotSelected);

  const ContextCapture capture{{},
                               FileManagerContextTarget{through_runtime->window, FileManagerKind::nautilus}};
  auto shown = show_in_original_file_manager(capture, (dir_ / "y/a.txt").string(), true);
  ASSERT_TRUE(shown.has_value()) << shown.error().message;
  EXPECT_TRUE(*shown);
  EXPECT_EQ(files.report(), expected_report(dir_ / "y", "\"a.txt\"", 1));

  ASSERT_FALSE(raise(pretender, std::nullopt, "nautilus", "Pretender").window.empty());
  base::testing::eventually(
      [] { return !capture_original_file_manager(Clock::now() + 2s).value_or(std::nullopt).has_value(); },
      10s);
  captured = capture_original_file_manager(Clock::now() + 2s);
  ASSERT_TRUE(captured.has_value()) << captured.error().message;
  EXPECT_FALSE(captured->has_value()) << "only the window in front is taken";
  EXPECT_EQ(focus_refusal(through_runtime->window), kFileManagerLostFocus);
}

}  // namespace
}  // namespace vandrelle::desktop::context_dialog
