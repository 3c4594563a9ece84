// The context search over the file managers and file dialogs Debian ships, on a plain X11 desktop
// without a portal (keys go through XTest): GNOME Files 43 (GTK 4), Dolphin and kdialog (Qt's own
// file dialog and KDE's), each under openbox on this test's X server, session bus and
// accessibility bus. A test captures the window in front as the context-search key does, picks as
// the context window does (the session's item action for a file manager, the session's selection
// for a dialog), and reads back what the program itself shows: its window title and accessibility
// tree, or the answer kdialog prints once accepted.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/testing/temp_dir.hpp"
#include "base/testing/wait.hpp"
#include "base/testing/window_manager.hpp"
#include "core/platform/command.hpp"
#include "desktop/context_chain/context_chain.hpp"
#include "desktop/context_dialog/context_capture.hpp"
#include "desktop/context_dialog/linux/active_windows.hpp"
#include "desktop/context_dialog/linux/atspi_dialog_access.hpp"
#include "desktop/context_dialog/linux/dialog_worker.hpp"
#include "desktop/context_dialog/linux/file_manager/nautilus/file_manager1.hpp"
#include "desktop/context_dialog/linux/file_manager/nautilus/files_entry_navigation.hpp"
#include "desktop/context_dialog/linux/file_manager/open_locations.hpp"
#include "desktop/context_dialog/linux/file_manager/original_navigation.hpp"
#include "desktop/context_dialog/tests/desktop_program.hpp"
#include "desktop/context_dialog/tests/gtk_file_dialog_driver.hpp"
#include "desktop/context_dialog/tests/qt_accessibility_bus.hpp"
#include "desktop/core/context_session.hpp"
#include "desktop/core/window_inspection.hpp"
#include "desktop/window_inspection/capture/control_scopes.hpp"
#include "desktop/window_inspection/capture/controls.hpp"
#include "desktop/window_inspection/capture/x11_window.hpp"
#include "desktop/window_inspection/scope_context.hpp"

namespace vandrelle::desktop::context_chain {
namespace {

namespace fs = std::filesystem;
namespace cd = context_dialog;
using namespace std::chrono_literals;
using base::testing::eventually;
using testing::DesktopProgram;
using testing::on_accessibility_bus;

constexpr std::uint32_t kStateSelected = 23;

std::string run(const std::vector<std::string>& argv) {
  platform::Command command(argv.front(), std::vector<std::string>(argv.begin() + 1, argv.end()));
  command.err = platform::Stdio::null;
  auto done = platform::run_captured(command, 10s);
  if (!done) return {};
  std::string out = done->out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string registry_key() {
  return std::string(atspi::kRegistryName) + "\n" + std::string(atspi::kRootPath);
}

std::string active_title() { return run({"xdotool", "getactivewindow", "getwindowname"}); }

// The program's window raised as a person would click it, until the window in front is titled so.
bool on_the_accessibility_bus(pid_t pid);

// The program's window in front with `title`, and the program on the accessibility bus with that
// window active there: a loaded machine shows the window well before the program has joined the
// bus, and a key press before that finds no file manager to read.
bool bring_up(const DesktopProgram& program, const std::string& title) {
  return eventually(
      [&] {
        (void)run({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(program.pid()),
                   "windowactivate", "--sync"});
        return active_title() == title && on_the_accessibility_bus(program.pid());
      },
      30s, 200ms);
}

// The registry's application nodes that belong to the process `pid`.
std::vector<std::string> applications_of(atspi::Loop& loop, atspi::Connection& bus,
                                         cd::AtspiDialogAccess& registry, pid_t pid) {
  std::vector<std::string> apps;
  for (const std::string& app : registry.children(registry.window())) {
    const auto ref = AccessibleRef::from_key(app);
    auto owner = loop.call(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "GetConnectionUnixProcessID", g_variant_new("(s)", ref->bus_name.c_str()),
                           G_VARIANT_TYPE("(u)"));
    loop.wait();
    if (atspi::u32_of(*owner) == static_cast<std::uint32_t>(pid)) apps.push_back(app);
  }
  return apps;
}

// The names the program's accessibility tree reports selected (a row, or the cell holding a
// row's name under it), read through the whole tree, lists included.
std::vector<std::string> selected_names(pid_t pid) {
  auto names = on_accessibility_bus<std::vector<std::string>>([&](atspi::Loop& loop, atspi::Connection& bus) {
    cd::AtspiDialogAccess registry(loop, bus, registry_key());
    std::vector<std::string> out;
    std::vector<std::string> level = applications_of(loop, bus, registry, pid);
    for (int depth = 0; depth < 30 && !level.empty(); ++depth) {
      std::vector<std::string> next;
      for (const std::string& node : level) {
        if (registry.has_state(node, kStateSelected)) {
          out.push_back(registry.name(node));
          for (const std::string& child : registry.children(node)) out.push_back(registry.name(child));
        }
        for (std::string& child : registry.children(node)) next.push_back(std::move(child));
      }
      level = std::move(next);
    }
    return std::expected<std::vector<std::string>, std::string>(out);
  });
  return names ? *names : std::vector<std::string>{};
}

// Read as the key press's survey reads it: a window of the process that reports itself active. A
// program just started on a loaded machine answers the bus late, or tells its activation there well
// after the window system does, and a press before then finds no file manager in front.
bool on_the_accessibility_bus(pid_t pid) {
  auto found = on_accessibility_bus<bool>([&](atspi::Loop& loop, atspi::Connection& bus) {
    for (const cd::ActiveApplication& app : cd::survey_active_applications(loop, bus, ::getpid()))
      if (app.pid == static_cast<std::uint32_t>(pid)) return std::expected<bool, std::string>(true);
    return std::expected<bool, std::string>(false);
  });
  return found && *found;
}

bool has(const std::vector<std::string>& all, const std::string& one) {
  return std::find(all.begin(), all.end(), one) != all.end();
}

class DesktopProgramsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the X server of xvfb-run";
    temp_.emplace("vandrelle-programs-");
    dir_ = temp_->path();
    for (const char* sub : {"home", "start", "x", "x/inner", "gone"}) fs::create_directories(dir_ / sub);
    std::ofstream(dir_ / "x/report.pdf") << "pdf";
    std::ofstream(dir_ / "x/report-2025.txt") << "old";
    window_manager_.emplace();
    ASSERT_TRUE(window_manager_->up()) << window_manager_->diagnosis();
    testing::publish_accessibility_bus();
    static const bool installed = [] {
      InspectionServices inspection;
      install_context_chain(inspection);
      cd::install_file_dialog_services();
      cd::install_open_folder_reader();
      cd::install_file_manager_handoff();
      return true;
    }();
    (void)installed;
  }
  void TearDown() override {
    window_manager_.reset();
    temp_.reset();
  }
  void screenshot(const std::string& name) const {
    (void)run({"import", "-window", "root", (fs::current_path() / (name + ".png")).string()});
  }
  // The key press's capture and publication: the session the context window would receive.
  static ContextSession press_capture() {
    return publish_chain_capture(capture_for_key_press(std::make_shared<std::atomic<bool>>(false),
                                                       std::chrono::steady_clock::now() + 20s));
  }
  // A pick in a file manager's session, as the context window makes it: a folder opened, a file
  // located. Whether the row is a folder is known to the page from the index, not from the disk.
  static std::string pick(const ContextSession& session, const fs::path& path, bool folder) {
    auto handled = dispatch_context_item_action(session.session_id, path.string(), folder,
                                                folder ? ContextItemAction::open : ContextItemAction::locate);
    if (!handled) return handled.error().message;
    return *handled ? "" : "not shown in the captured window";
  }

  std::optional<base::testing::TempDir> temp_;
  fs::path dir_;
  std::optional<base::testing::WindowManager> window_manager_;
};

// Both file managers: the folder picked is shown in the very window the search came from, the file
// picked is selected there, and a folder deleted since is told in one sentence with the window left
// where it was.
TEST_F(DesktopProgramsTest, FileManagersShowThePickedFolderAndFile) {
  struct Kind {
    const char* program;
    const char* suffix;  // of the window title after the folder's name
  };
  for (const Kind kind : {Kind{"/usr/bin/nautilus", ""}, Kind{"/usr/bin/dolphin", " \u2014 Dolphin"}}) {
    SCOPED_TRACE(kind.program);
    if (::access(kind.program, X_OK) != 0) continue;
    DesktopProgram manager(dir_ / "home", kind.program, {"--new-window", (dir_ / "start").string()});
    ASSERT_TRUE(bring_up(manager, std::string("start") + kind.suffix)) << active_title();
    const ContextSession session = press_capture();
    ASSERT_EQ(session.mode, ContextSessionMode::search) << session.message.value_or("");
    EXPECT_EQ(session.scope_path, (dir_ / "start").string());

    EXPECT_EQ(pick(session, dir_ / "x", true), "");
    EXPECT_TRUE(eventually([&] { return active_title() == std::string("x") + kind.suffix; }, 5s))
        << active_title();
    screenshot(std::string("programs-") + fs::path(kind.program).filename().string() + "-folder");

    EXPECT_EQ(pick(session, dir_ / "x/report.pdf", false), "");
    EXPECT_TRUE(has(selected_names(manager.pid()), "report.pdf"));
    EXPECT_EQ(active_title(), std::string("x") + kind.suffix);

    fs::remove(dir_ / "gone");
    EXPECT_EQ(pick(session, dir_ / "gone", true), "Target folder does not exist");
    EXPECT_EQ(active_title(), std::string("x") + kind.suffix);
    fs::create_directories(dir_ / "gone");
  }
}

// GNOME Files reports where its window is over its own bus object as well: the picked folder there.
TEST_F(DesktopProgramsTest, GnomeFilesReportsThePickedFolder) {
  if (::access("/usr/bin/nautilus", X_OK) != 0) GTEST_SKIP() << "GNOME Files is not installed";
  DesktopProgram files(dir_ / "home", "/usr/bin/nautilus", {"--new-window", (dir_ / "start").string()});
  ASSERT_TRUE(bring_up(files, "start"));
  const ContextSession session = press_capture();
  ASSERT_EQ(pick(session, dir_ / "x/inner", true), "");
  EXPECT_TRUE(eventually(
      [&] {
        auto windows = cd::read_nautilus_window_locations(std::chrono::steady_clock::now() + 2s);
        if (!windows || windows->size() != 1) return false;
        return windows->begin()->second == std::vector<std::string>{"file://" + (dir_ / "x/inner").string()};
      },
      5s));
}

// A GNOME Files window with two tabs does not tell which one is current: it is left as it is, and the
// reason is one sentence.
TEST_F(DesktopProgramsTest, GnomeFilesWithTwoTabsIsLeftAlone) {
  if (::access("/usr/bin/nautilus", X_OK) != 0) GTEST_SKIP() << "GNOME Files is not installed";
  DesktopProgram files(dir_ / "home", "/usr/bin/nautilus", {"--new-window", (dir_ / "start").string()});
  ASSERT_TRUE(bring_up(files, "start"));
  (void)run({"xdotool", "key", "ctrl+t"});
  const auto two_tabs = [] {
    auto windows = cd::read_nautilus_window_locations(std::chrono::steady_clock::now() + 2s);
    return windows && windows->size() == 1 && windows->begin()->second.size() == 2;
  };
  ASSERT_TRUE(eventually(two_tabs, 10s));
  const ContextSession session = press_capture();
  ASSERT_EQ(session.mode, ContextSessionMode::search) << session.message.value_or("");
  EXPECT_EQ(pick(session, dir_ / "x", true), "CONTEXT_TARGET_FAILED: " + std::string(cd::kFilesSeveralTabs));
  auto windows = cd::read_nautilus_window_locations(std::chrono::steady_clock::now() + 2s);
  ASSERT_TRUE(windows && windows->size() == 1);
  for (const std::string& tab : windows->begin()->second)
    EXPECT_EQ(tab, "file://" + (dir_ / "start").string());
}

// GNOME Files is a GTK 4 program, which on X11 too reports where its parts are relative to its
// window: with the pointer over the window's right half (outside the window's own rectangle read as
// screen coordinates), the lookup of the lists under the pointer finds the pointer over the window.
TEST_F(DesktopProgramsTest, GnomeFilesWindowIsFoundUnderThePointer) {
  if (::access("/usr/bin/nautilus", X_OK) != 0) GTEST_SKIP() << "GNOME Files is not installed";
  DesktopProgram files(dir_ / "home", "/usr/bin/nautilus", {"--new-window", (dir_ / "x").string()});
  ASSERT_TRUE(bring_up(files, "x"));
  const auto active = capture::query_x11_active_window();
  ASSERT_TRUE(active.has_value());
  const CapturedWindow window{
      active->title, active->window_id, active->pid,
      ScreenRect{static_cast<std::int32_t>(active->x), static_cast<std::int32_t>(active->y),
                 static_cast<std::int32_t>(active->width), static_cast<std::int32_t>(active->height)},
      true};
  const std::int32_t cx = window.bounds.x + window.bounds.width * 2 / 3;
  const std::int32_t cy = window.bounds.y + window.bounds.height / 2;
  (void)run({"xdotool", "mousemove", std::to_string(cx), std::to_string(cy)});

  auto ctx = build_scope_window_context(window);
  ASSERT_TRUE(ctx.has_value()) << ctx.error().message;
  EXPECT_TRUE(ctx->x11_window_coordinates);
  EXPECT_GE(ctx->window_rect.x, window.bounds.x);
  EXPECT_LE(ctx->window_rect.x + ctx->window_rect.width, window.bounds.x + window.bounds.width);

  capture::start_scope_lookup(
      "gtk4-inspection", PointerContext{window.title, window.window_id, cx, cy, window.pid, std::nullopt},
      window);
  auto scopes = capture::wait_for_control_scope("gtk4-inspection", std::nullopt);
  ASSERT_TRUE(scopes.has_value()) << scopes.error().message;
  EXPECT_NE(scopes->message.value_or(""), "pointer_outside_window");
  capture::clear_scope_state("gtk4-inspection");
}

struct DialogKind {
  const char* label;
  std::optional<std::string> platform_theme;  // none: Qt's own dialog
};
const DialogKind kDialogKinds[] = {{"Qt file dialog", std::nullopt}, {"KDE file dialog", "kde"}};

// `read` on the walked nodes of the active kdialog window (through `access`, on that window).
template <class T>
T on_kdialog_window(
    const std::function<T(cd::AtspiDialogAccess& access, const std::vector<cd::DialogNode>&)>& read) {
  auto answer = on_accessibility_bus<T>(
      [&](atspi::Loop& loop, atspi::Connection& bus) -> std::expected<T, std::string> {
        cd::AtspiDialogAccess registry(loop, bus, registry_key());
        for (const std::string& app : registry.children(registry.window())) {
          if (registry.name(app) != "kdialog") continue;
          for (const std::string& window : registry.children(app)) {
            if (!registry.has_state(window, cd::kStateActive)) continue;
            cd::AtspiDialogAccess access(loop, bus, window);
            if (auto nodes = access.snapshot(std::chrono::steady_clock::now() + 5s))
              return read(access, *nodes);
          }
        }
        return T{};
      });
  return answer ? *answer : T{};
}

// The texts of the active kdialog window's editable fields, in walk order.
std::vector<std::string> field_texts() {
  return on_kdialog_window<std::vector<std::string>>([](auto& access, const auto& nodes) {
    std::vector<std::string> out;
    for (const cd::DialogNode& n : nodes)
      if (n.role == cd::kRoleText)
        if (auto text = access.text(n.node)) out.push_back(*text);
    return out;
  });
}

// The dialog's push button named one of `names` pressed through its accessible action, as a click.
bool press_button(std::initializer_list<std::string_view> names) {
  return on_kdialog_window<bool>([&](auto& access, const auto& nodes) {
    for (const cd::DialogNode& n : nodes)
      if (n.role == cd::kRolePushButton && std::find(names.begin(), names.end(), n.name) != names.end()) {
        access.do_first_action(n.node);
        return true;
      }
    return false;
  });
}

// A save dialog where the user typed a name: the folder picked is shown and the typed name stays
// exactly as typed (beside a file it could be completed to); saved, it lands in that folder. A
// folder deleted since is told in one sentence and the dialog keeps its name.
TEST_F(DesktopProgramsTest, KdialogSaveKeepsTheTypedName) {
  if (::access("/usr/bin/kdialog", X_OK) != 0) GTEST_SKIP() << "kdialog is not installed";
  for (const DialogKind& kind : kDialogKinds) {
    SCOPED_TRACE(kind.label);
    DesktopProgram kdialog(dir_ / "home", "/usr/bin/kdialog",
                           {"--getsavefilename", (dir_ / "start").string()},
                           {{"QT_QPA_PLATFORMTHEME", kind.platform_theme}});
    ASSERT_TRUE(bring_up(kdialog, "Save As \u2014 KDialog")) << active_title();
    // Typed by the user into the name field, which has the focus when the dialog opens.
    (void)run({"xdotool", "type", "--delay", "20", "report-2026.txt"});
    ASSERT_TRUE(eventually([&] { return has(field_texts(), "report-2026.txt"); }, 5s));
    const ContextSession session = press_capture();
    ASSERT_EQ(session.mode, ContextSessionMode::dialog_search) << session.message.value_or("");

    fs::remove(dir_ / "gone");
    auto refused = apply_session_selection(session.session_id, (dir_ / "gone").string(), false, true);
    EXPECT_EQ(refused ? std::string() : refused.error().message,
              "The selected path no longer exists or is not valid.");
    fs::create_directories(dir_ / "gone");

    auto applied = apply_session_selection(session.session_id, (dir_ / "x").string(), false, true);
    ASSERT_TRUE(applied) << applied.error().message;
    screenshot(std::string("programs-kdialog-save-") + (kind.platform_theme ? "kde" : "qt"));
    EXPECT_TRUE(has(field_texts(), "report-2026.txt")) << ::testing::PrintToString(field_texts());
    ASSERT_TRUE(press_button({"Save"}));
    EXPECT_EQ(kdialog.answer(10s), (dir_ / "x/report-2026.txt").string());
  }
}

// An open dialog: the file picked is left chosen in its folder; accepted, the dialog answers it.
TEST_F(DesktopProgramsTest, KdialogOpenAnswersThePickedFile) {
  if (::access("/usr/bin/kdialog", X_OK) != 0) GTEST_SKIP() << "kdialog is not installed";
  DesktopProgram kdialog(dir_ / "home", "/usr/bin/kdialog", {"--getopenfilename", (dir_ / "start").string()},
                         {{"QT_QPA_PLATFORMTHEME", std::nullopt}});
  ASSERT_TRUE(bring_up(kdialog, "Open \u2014 KDialog")) << active_title();
  const ContextSession session = press_capture();
  ASSERT_EQ(session.mode, ContextSessionMode::dialog_search) << session.message.value_or("");
  auto applied = apply_session_selection(session.session_id, (dir_ / "x/report.pdf").string(), false, true);
  ASSERT_TRUE(applied) << applied.error().message;
  ASSERT_TRUE(press_button({"Open"}));
  EXPECT_EQ(kdialog.answer(10s), (dir_ / "x/report.pdf").string());
}

}  // namespace
}  // namespace vandrelle::desktop::context_chain
