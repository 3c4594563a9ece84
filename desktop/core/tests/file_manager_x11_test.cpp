// The folder of the file manager in front, read through the accessibility tree of a real X session
// (xvfb-run, a window manager, the accessibility bus of a private session bus): a window that calls
// itself "nemo" shows a folder in its location entry, and the embedded helper finds it; the quick
// capture of the hot keys, which never walks the tree, finds nothing; a program that is no file
// manager is never walked.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/testing/temp_dir.hpp"
#include "base/testing/wait.hpp"
#include "base/testing/window_manager.hpp"
#include "desktop/core/context/file_manager.hpp"

namespace vandrelle::desktop::context {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string output(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

using base::testing::eventually;

pid_t start(std::vector<std::string> argv) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

class FileManagerX11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS"))
      GTEST_SKIP() << "needs the X server of xvfb-run and the bus of dbus-run-session";
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    // The system interpreter, where the accessibility bindings are installed (a user's own
    // interpreter earlier on PATH may lack them; an elevated process does not honour PYTHON_BIN).
    ::setenv("PATH", ("/usr/bin:" + old_path_).c_str(), 1);
    ::setenv("XDG_SESSION_TYPE", "x11", 1);
    for (const char* name : {"XDG_CURRENT_DESKTOP", "KDE_FULL_SESSION", "WAYLAND_DISPLAY"}) ::unsetenv(name);
    window_manager_.emplace();
    ASSERT_TRUE(window_manager_->up()) << window_manager_->diagnosis();
  }
  void TearDown() override {
    for (pid_t pid : windows_) stop(pid);
    window_manager_.reset();
    ::setenv("PATH", old_path_.c_str(), 1);
    ::unsetenv("XDG_SESSION_TYPE");
  }
  // A stand-in window called `name` showing `folder`; true once the window manager has it in front.
  bool show_in_front(const std::string& name, const std::string& folder) {
    windows_.push_back(start({ENTRY_WINDOW_FIXTURE, name, folder}));
    return eventually(
        [&] { return output("xdotool getactivewindow getwindowname 2>/dev/null") == name + "\n"; }, 30s,
        200ms);
  }
  static std::expected<ActiveFolderContext, DesktopError> walk(const std::string& app) {
    ShellHelperRequest request;
    request.allow_atspi = true;
    request.window = ActiveWindowInfo{app, "/usr/bin/" + app};
    return run_shell_helper(request);
  }

  base::testing::TempDir dir_{"vandrelle-fm-x11-"};
  std::string old_path_;
  std::optional<base::testing::WindowManager> window_manager_;
  std::vector<pid_t> windows_;
};

TEST_F(FileManagerX11Test, TheFolderOfANemoWindowInFront) {
  const fs::path folder = dir_ / "fixture dir";
  fs::create_directories(folder);
  ASSERT_TRUE(show_in_front("nemo", folder.string() + "/"));

  // The window's accessible tree appears a moment after the window does.
  std::expected<ActiveFolderContext, DesktopError> found =
      desktop_failure(DesktopError::Kind::failed, std::string("not asked"));
  EXPECT_TRUE(eventually(
      [&] {
        found = walk("nemo");
        return found.has_value();
      },
      30s, 200ms));
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(found->path, folder.string());
  EXPECT_EQ(found->source_app, "nemo");
  EXPECT_EQ(found->file_manager, FileManagerKind::Nemo);

  // The quick capture of the hot keys never walks the tree: with nemo in front it finds nothing,
  // and a current_path press falls back to the row's plain route.
  EXPECT_FALSE(capture_active_folder_context_fast());

  // A program that is no file manager in front, showing a folder too: it is never walked, and the
  // nemo window behind it no longer counts.
  ASSERT_TRUE(show_in_front("gedit", folder.string()));
  // On a loaded machine the helper's interpreter can take longer than the helper's time limit just
  // to start; only the helper's own answer tells whether it walked the window.
  std::expected<ActiveFolderContext, DesktopError> editor =
      desktop_failure(DesktopError::Kind::process, std::string("not asked"));
  eventually(
      [&] {
        editor = walk("gedit");
        return editor || !editor.error().message.starts_with("Linux shell helper timed out");
      },
      30s, 200ms);
  ASSERT_FALSE(editor);
  EXPECT_TRUE(editor.error().message.starts_with("AT-SPI path helper exited with exit status: 1"))
      << editor.error().message;
}

}  // namespace
}  // namespace vandrelle::desktop::context
