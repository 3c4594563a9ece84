// The scene of a context search run by a desktop program inside the test process: a launch folder
// whose settings make the start silent and put the context search on Alt+Q, with
// drive/reports/report-2025.txt and drive/start; openbox; a daemon of the folder's own and its
// login token; this process entered into the folder; and a GTK save dialog in drive/start with
// "report-2026.txt" in its name field. The including test defines GTK_FILE_DIALOG.
#pragma once

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "app/tests/context_window_driver.hpp"
#include "app/tests/daemon_harness.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/testing/window_manager.hpp"
#include "desktop/context_dialog/tests/gtk_file_dialog_driver.hpp"

namespace vandrelle::testing {

class ContextSearchScene {
 public:
  explicit ContextSearchScene(const std::string& tag) : tag_(tag), tmp_("vandrelle-" + tag + "-") {}
  ~ContextSearchScene() {
    if (daemon_.pid > 0) {
      ::kill(daemon_.pid, SIGKILL);
      ::waitpid(daemon_.pid, nullptr, 0);
    }
  }
  ContextSearchScene(const ContextSearchScene&) = delete;
  ContextSearchScene& operator=(const ContextSearchScene&) = delete;

  // Sets the scene up; a failure ends the calling test (call it in ASSERT_NO_FATAL_FAILURE).
  void set_up() {
    using namespace std::chrono_literals;
    const std::filesystem::path& dir = tmp_.path();
    port_ = write_desktop_launch_folder(dir, [](auto& config) {
      config.hide_desktop_window_on_startup = true;
      config.hot_keys = std::vector<settings::HotKeyItem>{{"context_search", "Alt+Q", ""}};
    });
    ASSERT_NE(port_, 0);
    for (const char* sub : {"drive/reports", "drive/start"}) std::filesystem::create_directories(dir / sub);
    std::ofstream(dir / "drive/reports/report-2025.txt") << "last year";
    window_manager_.emplace();
    ASSERT_TRUE(window_manager_->up()) << window_manager_->diagnosis();
    daemon_ = start_daemon(dir, tag_);
    ASSERT_TRUE(wait_answer("http://127.0.0.1:" + std::to_string(port_) + "/api/ver", 60s));
    token_ = login_token(port_);
    ASSERT_FALSE(token_.empty());
    ASSERT_TRUE(enter_desktop_launch_folder(dir));
    dialog_.emplace(GTK_FILE_DIALOG, "save", dir / "drive/start", "report-2026.txt");
    ASSERT_EQ(dialog_->wait_line("ready"), "ready");
  }

  const std::filesystem::path& dir() const { return tmp_.path(); }
  std::uint16_t port() const { return port_; }
  const std::string& token() const { return token_; }
  desktop::testing::GtkFileDialogDriver& dialog() { return *dialog_; }

 private:
  std::string tag_;
  base::testing::TempDir tmp_;
  std::uint16_t port_ = 0;
  std::optional<base::testing::WindowManager> window_manager_;
  Daemon daemon_;
  std::string token_;
  std::optional<desktop::testing::GtkFileDialogDriver> dialog_;
};

}  // namespace vandrelle::testing
