// A real GTK file dialog under a virtual X server with openbox, a private session bus and its
// accessibility bus: the file dialog worker captures it and moves it to a picked folder or file,
// and GTK's own report says where the dialog is.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/testing/temp_dir.hpp"
#include "base/testing/wait.hpp"
#include "desktop/context_chain/context_chain.hpp"
#include "desktop/context_chain/dialog_location.hpp"
#include "desktop/context_chain/dialog_walk.hpp"
#include "desktop/context_dialog/context_capture.hpp"
#include "desktop/context_dialog/linux/atspi_dialog_access.hpp"
#include "desktop/context_dialog/linux/dialog_worker.hpp"
#include "desktop/context_dialog/tests/gtk_file_dialog_driver.hpp"

namespace vandrelle::desktop::context_chain {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vandrelle::desktop::testing::GtkFileDialogDriver;

int sh(const std::string& command) { return std::system(command.c_str()); }

class DialogLocationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the X server of xvfb-run";
    temp_.emplace("vandrelle-dialogloc-");
    dir_ = temp_->path();
    for (const char* sub : {"start", "x", "elsewhere/x"}) fs::create_directories(dir_ / sub);
    std::ofstream(dir_ / "x/report.pdf") << "pdf";
    std::ofstream(dir_ / "x/notes.txt") << "txt";
    window_manager_.emplace();
    install_dialog_capture();
    install_dialog_location();
  }
  void TearDown() override {
    context_dialog::set_dialog_operations({});
    window_manager_.reset();
    temp_.reset();
  }
  // The worker's capture of the dialog in front, retried while the window manager maps it.
  std::optional<context_dialog::DialogCapture> capture(const std::string& title) {
    std::string last_error;
    for (int attempt = 0; attempt < 20; ++attempt) {
      sh("xdotool search --sync --onlyvisible --name '^" + title +
         "$' windowactivate --sync >/dev/null 2>&1");
      auto captured = context_dialog::request_dialog_capture();
      if (captured && *captured) return **captured;
      last_error = captured ? "no dialog" : captured.error().message;
      std::this_thread::sleep_for(300ms);
    }
    ADD_FAILURE() << "capture of " << title << ": " << last_error;
    return std::nullopt;
  }

  std::optional<vandrelle::base::testing::TempDir> temp_;
  fs::path dir_;
  std::optional<vandrelle::desktop::testing::WindowManager> window_manager_;
};

// Each mode ends where GTK itself says: the open and save dialogs in the picked folder (the save
// dialog with the picked file's name), the folder picker with the folder as its choice, still open
// for the user to confirm; a dialog already in a folder named like the target is not taken to have arrived.
TEST_F(DialogLocationTest, PickedPathReachesTheDialogInEachMode) {
  struct Case {
    const char* mode;
    const char* title;
    const char* start;   // where the dialog opens, under the test folder
    const char* target;  // under the test folder
    const char* report;  // a part of GTK's report ({} is the folder the target names)
    const char* name;    // the save dialog's name afterwards; null: not checked
  };
  for (const Case c : {Case{"save", "Save File", "start", "x/report.pdf", "\"folder\":\"{}\"", "report.pdf"},
                       Case{"open", "Open File", "start", "x", "\"folder\":\"{}\"", nullptr},
                       Case{"select-folder", "Select Folder", "start", "x", "\"uri\":\"file://{}\"", nullptr},
                       Case{"open", "Open File", "x", "elsewhere/x", "\"folder\":\"{}\"", nullptr}}) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.target);
    GtkFileDialogDriver dialog(GTK_FILE_DIALOG, c.mode, dir_ / c.start);
    ASSERT_EQ(dialog.wait_line("ready"), "ready");
    auto captured = capture(c.title);
    ASSERT_TRUE(captured.has_value());
    const fs::path target = dir_ / c.target;
    auto moved =
        context_dialog::request_dialog_navigation(captured->capture_id, target.string(), Clock::now() + 20s);
    ASSERT_TRUE(moved.has_value()) << moved.error().message;
    const fs::path folder = fs::is_regular_file(target) ? target.parent_path() : target;
    std::string wanted = c.report;
    wanted.replace(wanted.find("{}"), 2, folder.string());
    const std::string reported = dialog.report();
    EXPECT_NE(reported.find(wanted), std::string::npos) << reported;
    if (c.name) {
      EXPECT_NE(reported.find(std::string("\"name\":\"") + c.name + "\""), std::string::npos) << reported;
    }
    // The folder picker was not answered for the user.
    EXPECT_EQ(dialog.wait_line("response", 1s), "");
    sh("import -window root " +
       (fs::current_path() / (std::string("dialog-location-") + c.mode + ".png")).string() + " 2>/dev/null");
  }
}

// A folder picked for a save dialog moves it and leaves the name the user typed exactly as it was:
// GTK's name field is also its location field, and after the folder was entered there it offers
// its own inline completion from the new folder's files (an existing file's whole name, or the
// prefix the files share), which one press of Save would take.
TEST_F(DialogLocationTest, FolderPickedForASaveDialogKeepsTheTypedName) {
  struct Case {
    const char* folder;
    std::vector<const char*> files;
  };
  for (const Case& c : {Case{"reports", {"report-2025.txt"}}, Case{"beach", {"beach-1.jpg", "beach-2.jpg"}},
                        Case{"empty", {}}}) {
    SCOPED_TRACE(c.folder);
    const fs::path folder = dir_ / c.folder;
    fs::create_directories(folder);
    for (const char* file : c.files) std::ofstream(folder / file) << "old";
    GtkFileDialogDriver dialog(GTK_FILE_DIALOG, "save", dir_ / "start", "report-2026.txt");
    ASSERT_EQ(dialog.wait_line("ready"), "ready");
    auto captured = capture("Save File");
    ASSERT_TRUE(captured.has_value());
    auto moved =
        context_dialog::request_dialog_navigation(captured->capture_id, folder.string(), Clock::now() + 20s);
    ASSERT_TRUE(moved.has_value()) << moved.error().message;
    const std::string reported = dialog.report();
    EXPECT_NE(reported.find("\"folder\":\"" + folder.string() + "\""), std::string::npos) << reported;
    EXPECT_NE(reported.find("\"name\":\"report-2026.txt\""), std::string::npos) << reported;
    EXPECT_EQ(dialog.wait_line("response", 1s), "") << "the dialog answered for the user";
  }
}

// The windows of the test dialog's application on screen besides the dialog: GTK's completion list.
int other_windows_on_screen() {
  auto count = vandrelle::desktop::testing::on_accessibility_bus<int>(
      [&](atspi::Loop& loop, atspi::Connection& bus) -> std::expected<int, std::string> {
        context_dialog::AtspiDialogAccess registry(
            loop, bus, std::string(atspi::kRegistryName) + "\n" + std::string(atspi::kRootPath));
        int others = 0;
        for (const std::string& app : registry.children(registry.window()))
          if (registry.name(app) == "gtk_file_dialog")
            for (const std::string& w : registry.children(app))
              if (registry.name(w) != "Save File" && registry.has_state(w, /*SHOWING=*/25)) ++others;
        return others;
      });
  return count ? *count : -1;
}

// GTK's completion list, opened over the name field while the folder text was in it, is closed
// once the dialog has moved and the typed name is back; the name stays exactly as typed.
TEST_F(DialogLocationTest, SaveDialogIsLeftWithoutACompletionList) {
  const fs::path folder = dir_ / "reports";
  fs::create_directories(folder);
  for (const char* file : {"report-2025.txt", "notes.txt"}) std::ofstream(folder / file) << "old";
  // Opened in a folder holding a file whose name begins like the typed one.
  GtkFileDialogDriver dialog(GTK_FILE_DIALOG, "save", folder, "report-2026.txt");
  ASSERT_EQ(dialog.wait_line("ready"), "ready");
  auto captured = capture("Save File");
  ASSERT_TRUE(captured.has_value());
  // A folder written into the focused name field opens the list, which stays when the name is back.
  sh("xdotool key ctrl+a type --delay 20 '" + folder.string() + "/'");
  ASSERT_TRUE(vandrelle::base::testing::eventually([] { return other_windows_on_screen() == 1; }, 10s));
  // The name written back as a program would (typed, it would close the list itself).
  auto named = vandrelle::desktop::testing::on_accessibility_bus<bool>(
      [&](atspi::Loop& loop, atspi::Connection& bus) -> std::expected<bool, std::string> {
        context_dialog::AtspiDialogAccess registry(
            loop, bus, std::string(atspi::kRegistryName) + "\n" + std::string(atspi::kRootPath));
        for (const std::string& app : registry.children(registry.window()))
          for (const std::string& w : registry.children(app)) {
            if (registry.name(app) != "gtk_file_dialog" || registry.name(w) != "Save File") continue;
            context_dialog::AtspiDialogAccess access(loop, bus, w);
            auto nodes = access.snapshot(Clock::now() + 5s);
            if (!nodes) return false;
            for (const context_dialog::DialogNode& n : *nodes)
              if (n.role == context_dialog::kRoleText && access.has_state(n.node, /*FOCUSED=*/12))
                return access.set_text_contents(n.node, "report-2026.txt");
          }
        return false;
      });
  ASSERT_TRUE(named && *named);
  ASSERT_EQ(other_windows_on_screen(), 1) << "the completion list is open before the pick";

  auto moved = context_dialog::request_dialog_navigation(captured->capture_id, (dir_ / "x").string(),
                                                         Clock::now() + 20s);
  ASSERT_TRUE(moved.has_value()) << moved.error().message;
  EXPECT_EQ(other_windows_on_screen(), 0);
  const std::string reported = dialog.report();
  EXPECT_NE(reported.find("\"folder\":\"" + (dir_ / "x").string() + "\""), std::string::npos) << reported;
  EXPECT_NE(reported.find("\"name\":\"report-2026.txt\""), std::string::npos) << reported;
  sh("import -window root " + (fs::current_path() / "dialog-location-no-completion.png").string() +
     " 2>/dev/null");
}

// The test window carrying GNOME Files' objects, as the portal's file chooser built from GNOME
// Files: its node on the accessibility bus once it is there; empty when it never came.
std::string files_chooser_window(const std::string& title) {
  std::string found;
  vandrelle::base::testing::eventually(
      [&] {
        sh("xdotool search --onlyvisible --name '^" + title + "$' windowactivate >/dev/null 2>&1");
        auto window = vandrelle::desktop::testing::on_accessibility_bus<std::string>(
            [&](atspi::Loop& loop, atspi::Connection& bus) -> std::expected<std::string, std::string> {
              context_dialog::AtspiDialogAccess registry(
                  loop, bus, std::string(atspi::kRegistryName) + "\n" + std::string(atspi::kRootPath));
              for (const std::string& app : registry.children(registry.window()))
                if (registry.name(app) == "gtk_files_window")
                  for (const std::string& w : registry.children(app))
                    if (registry.name(w) == title) return w;
              return std::string();
            });
        if (window) found = *window;
        return !found.empty();
      },
      30s, 200ms);
  return found;
}

// The portal's chooser built from GNOME Files is recognised by its identifier alone and moved like
// a GNOME Files window: a picked file's name goes into its name field, or, without one, the file is
// selected in its view; a picked folder leaves the typed name alone; a folder deleted meanwhile is
// refused before the window is touched; an identifier that differs in case is not taken for it.
TEST_F(DialogLocationTest, NautilusBuiltChooserIsDrivenLikeGnomeFiles) {
  for (const char* sub : {"y", "gone"}) fs::create_directories(dir_ / sub);
  for (const char* file : {"y/a.txt", "y/b.txt"}) std::ofstream(dir_ / file) << "data";
  fs::remove(dir_ / "gone");
  struct Case {
    const char* label;
    std::vector<std::string> args;  // besides the start folder
    const char* target;             // under the test folder
    const char* error;              // the expected failure; null: success
    const char* report;             // parts of the window's report afterwards ({} is the test folder)
  };
  const std::vector<std::string> chooser{"--window-id", "NautilusFileChooser", "--title", "Save File"};
  const auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> all = chooser;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  for (const Case& c :
       {Case{"folder, typed name kept", with({"--name-field", "report-2026.txt"}), "y", nullptr,
             "\"folder\":\"{}/"
             "y\",\"selected\":[],\"entry_open\":false,\"activations\":1,\"name\":\"report-2026.txt\""},
        Case{"file, name filled", with({"--name-field", "report-2026.txt"}), "y/a.txt", nullptr,
             "\"folder\":\"{}/y\",\"selected\":[],\"entry_open\":false,\"activations\":1,\"name\":\"a.txt\""},
        Case{"file, no name field", chooser, "y/b.txt", nullptr,
             "\"folder\":\"{}/y\",\"selected\":[\"b.txt\"]"},
        Case{"folder deleted", chooser, "gone", "The target directory no longer exists.",
             "\"folder\":\"{}/start\",\"selected\":[],\"entry_open\":false,\"activations\":0"},
        Case{"other identifier",
             {"--window-id", "nautilusFileChooser", "--title", "Save File"},
             "y",
             "",
             "\"folder\":\"{}/start\",\"selected\":[],\"entry_open\":false,\"activations\":0"}}) {
    SCOPED_TRACE(c.label);
    std::vector<std::string> args{(dir_ / "start").string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    vandrelle::desktop::testing::ChildLines window(GTK_FILES_WINDOW, GTK_FILES_WINDOW, args);
    ASSERT_EQ(window.wait_line("ready"), "ready");
    const std::string node = files_chooser_window("Save File");
    ASSERT_FALSE(node.empty());
    const context_dialog::CapturedFileDialog dialog{node, "Save File",
                                                    static_cast<std::uint32_t>(window.pid())};
    auto moved = set_dialog_location(Clock::now() + 10s, dialog, (dir_ / c.target).string());
    if (!c.error) {
      EXPECT_TRUE(moved.has_value()) << moved.error().message;
    } else {
      ASSERT_FALSE(moved.has_value());
      if (*c.error) {
        EXPECT_EQ(moved.error().message, c.error);
      }
    }
    std::string wanted = c.report;
    wanted.replace(wanted.find("{}"), 2, dir_.string());
    const std::string reported = window.report();
    EXPECT_NE(reported.find(wanted), std::string::npos) << reported;
    EXPECT_EQ(window.seen().find("entry-opened") != std::string::npos, c.error == nullptr) << window.seen();
  }
}

// The page's way: the capture becomes the session, and a file picked in it for that session moves
// the very dialog it came from, with the name filled in.
TEST_F(DialogLocationTest, SelectionInTheSessionMovesItsDialog) {
  context_dialog::install_file_dialog_services();
  GtkFileDialogDriver dialog(GTK_FILE_DIALOG, "save", dir_ / "start");
  ASSERT_EQ(dialog.wait_line("ready"), "ready");
  std::optional<ContextSession> session;
  for (int attempt = 0; attempt < 20 && !session; ++attempt) {
    sh("xdotool search --sync --onlyvisible --name '^Save File$' windowactivate --sync >/dev/null 2>&1");
    ChainCapture captured;
    captured.context = context_dialog::capture_linux_context(context_dialog::CaptureControl{});
    if (captured.context.session.mode == ContextSessionMode::dialog_search)
      session = publish_chain_capture(std::move(captured));
    else
      std::this_thread::sleep_for(300ms);
  }
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(session->title, "Dialog Search");
  const fs::path file = dir_ / "x/report.pdf";
  auto applied = apply_session_selection(session->session_id, file.string(), false, true);
  ASSERT_TRUE(applied.has_value()) << applied.error().message;
  const std::string reported = dialog.report();
  EXPECT_NE(reported.find("\"folder\":\"" + (dir_ / "x").string() + "\""), std::string::npos) << reported;
  EXPECT_NE(reported.find("\"name\":\"report.pdf\""), std::string::npos) << reported;
  reset_context_sessions();
}

}  // namespace
}  // namespace vandrelle::desktop::context_chain
