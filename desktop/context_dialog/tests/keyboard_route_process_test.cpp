// The keyboard route on real windows: the GTK test program's dialogs carrying Qt and KDE ids under
// a virtual X server with openbox, on a private session bus and its accessibility bus. Keys go
// through a remote-desktop portal of ours on that bus, which injects each one with XTest, so they
// really reach the dialog; what the dialog did is its own report.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "desktop/context_dialog/linux/atspi_dialog_access.hpp"
#include "desktop/context_dialog/linux/keyboard_route.hpp"
#include "desktop/context_dialog/linux/reactivation.hpp"
#include "desktop/context_dialog/tests/gtk_file_dialog_driver.hpp"
#include "desktop/context_dialog/tests/keyboard_process_fixture.hpp"
#include "desktop/context_dialog/tests/portal_stand_in.hpp"
#include "desktop/portal/remote_keyboard.hpp"
#include "desktop/window_inspection/engine.hpp"

namespace vandrelle::desktop::context_dialog {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vandrelle::desktop::testing::activate_window;
using vandrelle::desktop::testing::BusStandIn;
using vandrelle::desktop::testing::GtkFileDialogDriver;
using vandrelle::desktop::testing::on_accessibility_bus;
using vandrelle::desktop::testing::RemoteDesktopPortal;

int sh(const std::string& command) { return std::system(command.c_str()); }

// The program's GNOME Shell window bridge: `Activate` raises the window of that caption.
class WindowBridge {
 public:
  WindowBridge()
      : bus_("org.vandrelle.WindowBridge",
             {{"/org/vandrelle/WindowBridge",
               "<node><interface name='org.vandrelle.WindowBridge'><method name='Activate'>"
               "<arg type='u' direction='in'/><arg type='s' direction='in'/><arg type='b' direction='out'/>"
               "</method></interface></node>"}},
             [this](const std::string&, const std::string&, const std::string&, GVariant* params,
                    GDBusMethodInvocation* inv) {
               const char* title = nullptr;
               g_variant_get(params, "(u&s)", nullptr, &title);
               ++calls_;
               g_dbus_method_invocation_return_value(inv, g_variant_new("(b)", activate_window(title)));
             }) {}
  int calls() const { return calls_; }

 private:
  std::atomic<int> calls_ = 0;
  BusStandIn bus_;
};

// KWin's scripting service: a loaded script file is kept (its text and mode read at load time, as
// KWin reads it); running it raises the one window it names by process and exact caption.
class KWinScripting {
 public:
  KWinScripting()
      : bus_("org.kde.KWin",
             {{"/Scripting",
               "<node><interface name='org.kde.kwin.Scripting'>"
               "<method name='loadScript'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
               "<arg type='i' direction='out'/></method>"
               "<method name='unloadScript'><arg type='s' direction='in'/><arg type='b' "
               "direction='out'/></method>"
               "</interface></node>"},
              {"/Scripting/Script1",
               "<node><interface name='org.kde.kwin.Script'><method name='run'/></interface></node>"}},
             [this](const std::string&, const std::string& path, const std::string& method, GVariant* params,
                    GDBusMethodInvocation* inv) { answer(path, method, params, inv); }) {}
  std::vector<std::string> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::string script() {
    std::lock_guard lock(mu_);
    return script_;
  }
  std::string script_path() {
    std::lock_guard lock(mu_);
    return path_;
  }

 private:
  void answer(const std::string& path, const std::string& method, GVariant* params,
              GDBusMethodInvocation* inv) {
    std::lock_guard lock(mu_);
    events_.push_back(method);
    if (method == "loadScript") {
      const char* file = nullptr;
      g_variant_get(params, "(&s&s)", &file, nullptr);
      path_ = file;
      struct stat st {};
      if (::stat(file, &st) == 0) mode_ = st.st_mode & 0777;
      std::ifstream in(file);
      script_.assign(std::istreambuf_iterator<char>(in), {});
      events_.back() += mode_ == 0600 ? " 0600" : " mode?";
      g_dbus_method_invocation_return_value(inv, g_variant_new("(i)", 1));
    } else if (method == "run") {
      // What the script would do: the caption it matches exactly, taken from its text.
      const std::string marker = "w.caption === \"";
      const std::size_t at = script_.find(marker);
      if (at != std::string::npos)
        activate_window(
            script_.substr(at + marker.size(), script_.find('"', at + marker.size()) - at - marker.size()));
      g_dbus_method_invocation_return_value(inv, nullptr);
    } else {
      g_dbus_method_invocation_return_value(inv, g_variant_new("(b)", TRUE));
    }
  }

  std::mutex mu_;
  std::vector<std::string> events_;
  std::string script_, path_;
  unsigned mode_ = 0;
  BusStandIn bus_;
};

// The test program's top-level window named `title`, in key form; empty when not there.
std::string find_window(const std::string& title) {
  auto found = on_accessibility_bus<std::string>([&](atspi::Loop& loop, atspi::Connection& bus) {
    AtspiDialogAccess registry(loop, bus,
                               std::string(atspi::kRegistryName) + "\n" + std::string(atspi::kRootPath));
    for (const std::string& app : registry.children(registry.window())) {
      if (registry.name(app) != "gtk_file_dialog") continue;
      for (const std::string& window : registry.children(app))
        if (registry.name(window) == title) return std::expected<std::string, std::string>(window);
    }
    return std::expected<std::string, std::string>(std::string());
  });
  return found ? *found : std::string();
}

class KeyboardRouteProcessTest : public vandrelle::desktop::testing::KeyboardProcessFixture {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the X server of xvfb-run";
    make_scratch("keyroute", {"start", "x", "elsewhere"}, {"x/notes.txt", "x/report.pdf"});
  }
  // The window in front and found on the accessibility bus, retried while it is mapped.
  std::string bring_up(const std::string& title) {
    for (int attempt = 0; attempt < 50; ++attempt) {
      sh("xdotool search --sync --onlyvisible --name '^" + title +
         "$' windowactivate --sync >/dev/null 2>&1");
      if (std::string window = find_window(title); !window.empty()) return window;
      std::this_thread::sleep_for(200ms);
    }
    return {};
  }
};

// The Qt-like dialog is moved with Ctrl+L, the folder set in its location bar and Return; a file's
// name lands in its name field and its row is selected. The second drive reuses the keyboard
// session, and no character of a path is ever typed: it went in through the field.
TEST_F(KeyboardRouteProcessTest, QtLikeDialogMovesAndTakesTheName) {
  GtkFileDialogDriver dialog(GTK_FILE_DIALOG, "qt-fixture", dir_ / "start");
  ASSERT_EQ(dialog.wait_line("ready"), "ready");
  const std::string window = bring_up("Open File");
  ASSERT_FALSE(window.empty());
  const CapturedFileDialog captured{window, "Open File", 0};
  screenshot("keyboard-route-before");

  auto moved = set_location_by_keyboard(Clock::now() + 20s, captured, (dir_ / "x/report.pdf").string());
  ASSERT_TRUE(moved.has_value()) << moved.error().message << "\n" << dialog.seen();
  EXPECT_EQ(dialog.wait_line("folder-changed"), "folder-changed " + (dir_ / "x").string());
  std::string report = dialog.report();
  EXPECT_NE(report.find("\"folder\":\"" + (dir_ / "x").string() + "\""), std::string::npos) << report;
  EXPECT_NE(report.find("\"name\":\"report.pdf\""), std::string::npos) << report;
  EXPECT_NE(report.find("\"selected\":\"report.pdf\""), std::string::npos) << report;
  const std::vector<std::int32_t> ctrl_l_then_return{0xffe3, 0x6c, 0xff0d};
  EXPECT_EQ(portal_.pressed(), ctrl_l_then_return);
  screenshot("keyboard-route-after");

  portal_.clear();
  moved = set_location_by_keyboard(Clock::now() + 20s, captured, (dir_ / "elsewhere").string());
  ASSERT_TRUE(moved.has_value()) << moved.error().message;
  EXPECT_EQ(dialog.wait_line("folder-changed"), "folder-changed " + (dir_ / "elsewhere").string());
  EXPECT_EQ(portal_.pressed(), ctrl_l_then_return);
  EXPECT_EQ(portal_.sessions(), 1) << "the keyboard session is asked for once";
}

// The dialog left behind another window (as the context window leaves it): without a desktop that
// can raise it no key goes out and the reactivation's text says why; with the window bridge it is
// raised and driven, and the other window gets nothing. A caption that no longer matches is left alone.
TEST_F(KeyboardRouteProcessTest, DialogIsReactivatedOrLeftAlone) {
  GtkFileDialogDriver dialog(GTK_FILE_DIALOG, "qt-fixture", dir_ / "start");
  GtkFileDialogDriver other(GTK_FILE_DIALOG, "kde-folder-picker", dir_ / "start");
  ASSERT_EQ(dialog.wait_line("ready"), "ready");
  ASSERT_EQ(other.wait_line("ready"), "ready");
  const std::string window = bring_up("Open File");
  ASSERT_FALSE(window.empty());
  ASSERT_FALSE(bring_up("Select Folder").empty());
  const CapturedFileDialog captured{window, "Open File", 0};

  auto changed =
      set_location_by_keyboard(Clock::now() + 20s, {window, "Report - Editor", 0}, (dir_ / "x").string());
  EXPECT_EQ(changed.error().message, kDialogClosedOrChanged);
  auto behind = set_location_by_keyboard(Clock::now() + 20s, captured, (dir_ / "x").string());
  ASSERT_FALSE(behind.has_value());
  EXPECT_TRUE(behind.error().message.starts_with(kNotReactivated)) << behind.error().message;
  EXPECT_TRUE(portal_.pressed().empty());

  WindowBridge bridge;
  auto moved = set_location_by_keyboard(Clock::now() + 20s, captured, (dir_ / "x").string());
  ASSERT_TRUE(moved.has_value()) << moved.error().message;
  EXPECT_EQ(bridge.calls(), 1);
  EXPECT_EQ(dialog.wait_line("folder-changed"), "folder-changed " + (dir_ / "x").string());
  EXPECT_EQ(other.report(), "{\"folder\":\"" + (dir_ / "start").string() + "\"}")
      << "the other window got no keys";
}

// On KDE the dialog left behind another window is raised by a KWin script that names it by its
// process and exact caption, written owner-only and gone after the call.
TEST_F(KeyboardRouteProcessTest, KdeRaisesTheDialogThroughOneKWinScript) {
  GtkFileDialogDriver dialog(GTK_FILE_DIALOG, "qt-fixture", dir_ / "start");
  GtkFileDialogDriver other(GTK_FILE_DIALOG, "kde-folder-picker", dir_ / "start");
  ASSERT_EQ(dialog.wait_line("ready"), "ready");
  ASSERT_EQ(other.wait_line("ready"), "ready");
  const std::string window = bring_up("Open File");
  ASSERT_FALSE(window.empty());
  std::uint32_t pid = 0;
  if (std::FILE* out = ::popen("xdotool search --onlyvisible --name '^Open File$' getwindowpid", "r")) {
    (void)std::fscanf(out, "%u", &pid);
    ::pclose(out);
  }
  ASSERT_NE(pid, 0u);
  ASSERT_FALSE(bring_up("Select Folder").empty());

  KWinScripting kwin;
  ::setenv("XDG_CURRENT_DESKTOP", "KDE", 1);
  auto moved =
      set_location_by_keyboard(Clock::now() + 20s, {window, "Open File", pid}, (dir_ / "x").string());
  ::unsetenv("XDG_CURRENT_DESKTOP");
  ASSERT_TRUE(moved.has_value()) << moved.error().message;
  EXPECT_EQ(kwin.events(), (std::vector<std::string>{"loadScript 0600", "run", "unloadScript"}));
  EXPECT_NE(kwin.script().find("w.pid === " + std::to_string(pid) + " && w.caption === \"Open File\""),
            std::string::npos)
      << kwin.script();
  EXPECT_FALSE(fs::exists(kwin.script_path())) << "the script file is removed after the call";
  EXPECT_EQ(dialog.wait_line("folder-changed"), "folder-changed " + (dir_ / "x").string());
}

// The folder picker gets the folder in its path field; no key goes out and it is not answered.
TEST_F(KeyboardRouteProcessTest, FolderPickerTakesTheFolderWithoutKeys) {
  GtkFileDialogDriver dialog(GTK_FILE_DIALOG, "kde-folder-picker", dir_ / "start");
  ASSERT_EQ(dialog.wait_line("ready"), "ready");
  const std::string window = bring_up("Select Folder");
  ASSERT_FALSE(window.empty());
  auto moved =
      set_location_by_keyboard(Clock::now() + 20s, {window, "Select Folder", 0}, (dir_ / "x/").string());
  ASSERT_TRUE(moved.has_value()) << moved.error().message;
  EXPECT_EQ(dialog.report(), "{\"folder\":\"" + (dir_ / "x").string() + "\"}");
  EXPECT_TRUE(portal_.pressed().empty());
  EXPECT_EQ(dialog.wait_line("response", 1s), "");
}

// Right before a key: another window in front, or the focus away from the intended field, stops it.
TEST_F(KeyboardRouteProcessTest, KeysWaitForTheDialogAndItsField) {
  GtkFileDialogDriver dialog(GTK_FILE_DIALOG, "qt-fixture", dir_ / "start");
  GtkFileDialogDriver other(GTK_FILE_DIALOG, "kde-folder-picker", dir_ / "start");
  ASSERT_EQ(dialog.wait_line("ready"), "ready");
  ASSERT_EQ(other.wait_line("ready"), "ready");
  const std::string window = bring_up("Open File");
  ASSERT_FALSE(window.empty());
  ASSERT_FALSE(bring_up("Select Folder").empty());
  const auto check = [&](const std::optional<std::string>& field) {
    auto answer = on_accessibility_bus<bool>([&](atspi::Loop& loop, atspi::Connection& bus) {
      AtspiDialogAccess access(loop, bus, window);
      auto may = access.keys_may_go(field);
      if (!may) return std::expected<bool, std::string>(std::unexpected(may.error().message));
      return std::expected<bool, std::string>(true);
    });
    return answer ? std::string() : answer.error();
  };
  EXPECT_EQ(check(std::nullopt), kDialogNotActive);
  ASSERT_FALSE(bring_up("Open File").empty());
  for (int i = 0; i < 50 && !check(std::nullopt).empty(); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(check(std::nullopt), "");
  EXPECT_EQ(check(window + "-not-a-field"), kFocusNotOnField);
  EXPECT_TRUE(portal_.pressed().empty());
}

}  // namespace
}  // namespace vandrelle::desktop::context_dialog
