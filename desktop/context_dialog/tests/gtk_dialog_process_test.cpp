// The GTK test dialog under a virtual X server with openbox: driven the way a user would (Ctrl+L,
// the path typed, Return, through xdotool), it reports through GTK's own calls the folder it
// reached and the name it keeps, in each of its modes. The context-dialog drives and figures use
// this program as their real dialog.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/testing/temp_dir.hpp"
#include "desktop/context_dialog/tests/gtk_file_dialog_driver.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vandrelle::desktop::testing::GtkFileDialogDriver;

int sh(const std::string& command) { return std::system(command.c_str()); }

TEST(GtkDialogTest, TypedLocationReachesEachMode) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the X server of xvfb-run";
  vandrelle::base::testing::TempDir dir;
  fs::create_directories(dir.path() / "start");
  fs::create_directories(dir.path() / "x");
  // Two files, so that GTK's inline completion of the typed folder has no single file to offer
  // (Return would then choose that file).
  std::ofstream(dir.path() / "x/report.pdf") << "pdf";
  std::ofstream(dir.path() / "x/notes.txt") << "txt";
  // Keys reach a window only once the window manager is up and has mapped it.
  const vandrelle::desktop::testing::WindowManager window_manager;
  // Where GTK says each mode ended: the open and save dialogs move to the typed folder; the
  // folder picker answers with it as its choice.
  struct Case {
    const char* mode;
    const char* title;
    const char* wait;    // the line that shows the drive arrived ({} is the folder)
    const char* report;  // a part of the report that must be there ({} is the folder)
  };
  for (const Case c : {Case{"open", "Open File", "folder-changed {}", "\"folder\":\"{}\""},
                       Case{"save", "Save File", "folder-changed {}", "\"folder\":\"{}\""},
                       Case{"select-folder", "Select Folder", "response -3", "\"uri\":\"file://{}\""}}) {
    GtkFileDialogDriver dialog(GTK_FILE_DIALOG, c.mode, dir.path() / "start");
    ASSERT_EQ(dialog.wait_line("ready"), "ready") << c.mode;
    std::this_thread::sleep_for(1s);
    const std::string x = (dir.path() / "x").string();
    const auto with_folder = [&](std::string text) {
      if (const auto at = text.find("{}"); at != std::string::npos) text.replace(at, 2, x);
      return text;
    };
    const std::string wanted = with_folder(c.wait);
    bool arrived = false;
    // A key sent before the window manager maps the dialog is lost: the drive is repeated.
    for (int attempt = 0; attempt < 5 && !arrived; ++attempt) {
      sh(std::string("xdotool search --sync --onlyvisible --name '^") + c.title +
         "$' windowactivate --sync key --clearmodifiers ctrl+l >/dev/null 2>&1");
      std::this_thread::sleep_for(300ms);
      sh("xdotool key ctrl+a >/dev/null 2>&1");
      std::this_thread::sleep_for(200ms);
      sh("xdotool type --delay 20 '" + x + "/' >/dev/null 2>&1");
      std::this_thread::sleep_for(500ms);
      sh("xdotool key Return >/dev/null 2>&1");
      arrived = dialog.wait_line(wanted, 5s) == wanted;
    }
    ASSERT_TRUE(arrived) << c.mode << " wanted " << wanted << ", saw:\n" << dialog.seen();
    const std::string reported = dialog.report();
    EXPECT_NE(reported.find(with_folder(c.report)), std::string::npos) << c.mode << ": " << reported;
  }
}

}  // namespace
