// The context-search key end to end under a virtual X server with openbox, a private session bus
// and its accessibility bus: a real GTK file dialog is in front, Alt+Q captures it as a
// "dialog_search" session that the context window's page takes, with the open folders read.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/tests/desktop_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using namespace vandrelle::testing;

pid_t spawn(const std::vector<std::string>& argv, const fs::path& out, int stdin_fd = -1) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    if (stdin_fd >= 0) ::dup2(stdin_fd, 0);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

class ContextChainTest : public DesktopProgramTest {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the X server of xvfb-run";
    make_folder("ctxchain");
    for (const char* sub : {"start", "x"}) fs::create_directories(dir_ / sub);
    std::ofstream(dir_ / "x/report.pdf") << "pdf";
    std::ofstream(dir_ / "x/notes.txt") << "txt";
    auto config = desktop_config();
    config.hide_desktop_window_on_startup = true;
    config.hot_keys = std::vector<vandrelle::settings::HotKeyItem>{{"context_search", "Alt+Q", ""}};
    save_config_and_start_window_manager(config);
  }
  void TearDown() override {
    if (dialog_in_ >= 0) ::close(dialog_in_);
    if (nautilus_ > 0) {
      ::kill(nautilus_, SIGTERM);
      eventually([&] { return ::waitpid(nautilus_, nullptr, WNOHANG) != 0; }, 5s);
    }
    for (pid_t pid : {dialog_, nautilus_}) {
      if (pid > 0 && wait_exit(pid, 0s) == -1) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
    DesktopProgramTest::TearDown();
  }
  void start_desktop() {
    env_ = {{"XDG_SESSION_TYPE", "x11"}};
    unset_env_ = {"WAYLAND_DISPLAY"};
    desktop_ = spawn_desktop("desktop.log", {}, /*quiet_stdout=*/true);
  }
  // The GTK dialog in `mode`, its answers appended to dialog.out; commands go to its standard input.
  void start_dialog(const std::string& mode) {
    int in[2];
    ASSERT_EQ(::pipe(in), 0);
    dialog_ = spawn({GTK_FILE_DIALOG, mode, (dir_ / "start").string()}, dir_ / "dialog.out", in[0]);
    ::close(in[0]);
    dialog_in_ = in[1];
    ASSERT_TRUE(eventually([&] { return dialog_output().find("ready") != std::string::npos; }, 30s));
  }
  std::string dialog_output() const { return read_text(dir_ / "dialog.out"); }
  std::optional<std::string> logged_match(const std::regex& pattern, std::chrono::seconds limit) const {
    std::optional<std::string> found;
    eventually(
        [&] {
          std::smatch m;
          const std::string all = log();
          if (!std::regex_search(all, m, pattern)) return false;
          found = m[1].str();
          return true;
        },
        limit);
    return found;
  }
  void screenshot(const std::string& name) const {
    shell_output("import -window root " + (artefacts() / name).string() + " 2>/dev/null");
  }

  pid_t dialog_ = -1, nautilus_ = -1;
  int dialog_in_ = -1;
};

TEST_F(ContextChainTest, AltQOverAFileDialogOpensItsSession) {
  start_desktop();
  ASSERT_TRUE(logged("Successfully registered hotkey during initial: Alt+Q", 60s)) << log();
  // GNOME Files open on x: its folder is among the session's open folders.
  const bool with_files = ::access("/usr/bin/nautilus", X_OK) == 0;
  if (with_files) {
    nautilus_ = spawn({"/usr/bin/nautilus", "--new-window", (dir_ / "x").string()}, dir_ / "nautilus.log");
    ASSERT_TRUE(eventually(
        [] { return !shell_output("xdotool search --onlyvisible --name '^x$' 2>/dev/null").empty(); }, 60s));
  }
  start_dialog("save");
  // The press goes to the dialog in front; a press before the window manager maps it is repeated.
  std::optional<std::string> id;
  for (int attempt = 0; attempt < 3 && !id; ++attempt) {
    shell_output(
        "xdotool search --sync --onlyvisible --name '^Save File$' windowactivate --sync >/dev/null 2>&1");
    std::this_thread::sleep_for(500ms);
    // Held as a person holds it: the key's grab takes the focus from the dialog until it is let go.
    shell_output("xdotool keydown --clearmodifiers alt+q sleep 0.3 keyup --clearmodifiers alt+q");
    id = logged_match(
        std::regex("Stored context session id=(\\d+) mode=DialogSearch title=Dialog Search scope_path=None "
                   "open_paths=" +
                   std::string(with_files ? "1" : "0")),
        40s);
  }
  ASSERT_TRUE(id.has_value()) << log();
  screenshot("context-chain-dialog-session.png");
  // The window got the session and shows.
  EXPECT_TRUE(logged("context_search window events sent session_id=" + *id, 30s)) << log();
  EXPECT_TRUE(eventually(
      [] {
        return !shell_output("xdotool search --onlyvisible --name '^Context Search$' 2>/dev/null").empty();
      },
      30s))
      << log();
  // The captured window is the dialog, not the program's own window. The window's pixels are taken
  // after the session is out, by a screenshot program, within the press's capture deadline (20 s).
  EXPECT_TRUE(logged("[CTX-INSPECT] background capture elapsed_ms=", 20s)) << log();
  EXPECT_EQ(log().find("This file dialog did not expose a supported GTK/Qt file chooser"), std::string::npos)
      << log();
}

}  // namespace
