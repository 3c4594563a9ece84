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

#include "app/tests/daemon_harness.hpp"
#include "base/testing/window_manager.hpp"
#include "core/settings/config_file.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vandrelle::testing::artefacts;
using vandrelle::testing::eventually;
using vandrelle::testing::free_port;
using vandrelle::testing::launched_daemons;
using vandrelle::testing::read_text;
using vandrelle::testing::shell_output;
using vandrelle::testing::wait_exit;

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

class ContextChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the X server of xvfb-run";
    char pattern[] = "/tmp/vandrelle-ctxchain-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    for (const char* sub : {"config", "drive", "home", "start", "x"}) fs::create_directories(dir_ / sub);
    std::ofstream(dir_ / "x/report.pdf") << "pdf";
    std::ofstream(dir_ / "x/notes.txt") << "txt";
    auto config = vandrelle::settings::first_start_config("test-pass");
    config.port_http = free_port();
    config.port_https = free_port();
    config.drive_list = std::vector<std::string>{(dir_ / "drive").string()};
    config.open_link_after_boot = false;
    config.hide_desktop_window_on_startup = true;
    config.instance_policy.allow_multi_vandrelle = true;
    config.hot_keys = std::vector<vandrelle::settings::HotKeyItem>{{"context_search", "Alt+Q", ""}};
    ASSERT_TRUE(vandrelle::settings::save_config_file(dir_ / "config/config.json", config,
                                                      vandrelle::settings::ConfigLayout::kIndented));
    window_manager_.emplace();
    ASSERT_TRUE(window_manager_->up()) << window_manager_->diagnosis();
  }
  void TearDown() override {
    if (dialog_in_ >= 0) ::close(dialog_in_);
    if (nautilus_ > 0) {
      ::kill(nautilus_, SIGTERM);
      for (int i = 0; i < 50 && ::waitpid(nautilus_, nullptr, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(100ms);
    }
    for (pid_t pid : {desktop_, dialog_, nautilus_}) {
      if (pid > 0 && wait_exit(pid, 0s) == -1) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
    window_manager_.reset();
    for (pid_t pid : launched_daemons(dir_)) ::kill(pid, SIGKILL);
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  void start_desktop() {
    desktop_ = ::fork();
    if (desktop_ == 0) {
      const int fd = ::open((dir_ / "desktop.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(fd, 2);
      if (::chdir(dir_.c_str()) != 0) ::_exit(126);
      ::setenv("VANDRELLE_LAUNCH_CWD", dir_.c_str(), 1);
      ::setenv("HOME", (dir_ / "home").c_str(), 1);
      ::setenv("XDG_SESSION_TYPE", "x11", 1);
      ::unsetenv("WAYLAND_DISPLAY");
      ::unsetenv("XDG_STATE_HOME");
      ::setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
      ::execl(VANDRELLE_BINARY, VANDRELLE_BINARY, nullptr);
      ::_exit(127);
    }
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
  std::string log() const { return read_text(dir_ / "desktop.log"); }
  bool logged(const std::string& text, std::chrono::seconds limit = 60s) const {
    return eventually([&] { return log().find(text) != std::string::npos; }, limit);
  }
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

  fs::path dir_;
  std::optional<vandrelle::base::testing::WindowManager> window_manager_;
  pid_t desktop_ = -1, dialog_ = -1, nautilus_ = -1;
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
    shell_output("xdotool key --clearmodifiers alt+q");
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
  // The captured window is the dialog, not the program's own window.
  EXPECT_TRUE(logged("[CTX-INSPECT] background capture elapsed_ms=", 1s)) << log();
  EXPECT_EQ(log().find("This file dialog did not expose a supported GTK/Qt file chooser"), std::string::npos)
      << log();
}

}  // namespace
