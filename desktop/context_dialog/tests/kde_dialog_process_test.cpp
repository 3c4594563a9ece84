// The keyboard route on the real file dialogs of the system: kdialog under a virtual X server with
// openbox, on a private session bus and its accessibility bus, once with the KDE platform theme
// (KDE's own file dialog, as on a Plasma desktop) and once without it (Qt's own dialog, as a Qt
// program shows elsewhere). Qt 5 reports no accessible ids, so both are recognised by their shape.
// Keys go through a remote-desktop portal of ours that injects them with XTest; what the dialog
// did is what kdialog prints once the test accepts it.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "desktop/context_dialog/linux/atspi_dialog_access.hpp"
#include "desktop/context_dialog/linux/dialog_recognition.hpp"
#include "desktop/context_dialog/tests/desktop_program.hpp"
#include "desktop/context_dialog/tests/gtk_file_dialog_driver.hpp"
#include "desktop/context_dialog/tests/keyboard_process_fixture.hpp"
#include "desktop/context_dialog/tests/portal_stand_in.hpp"
#include "desktop/context_dialog/tests/qt_accessibility_bus.hpp"
#include "desktop/window_inspection/engine.hpp"

namespace vandrelle::desktop::context_dialog {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vandrelle::desktop::testing::on_accessibility_bus;
using vandrelle::desktop::testing::publish_accessibility_bus;
using vandrelle::desktop::testing::RemoteDesktopPortal;

constexpr const char* kKdialog = "/usr/bin/kdialog";
const std::vector<std::int32_t> kCtrlLThenReturn{0xffe3, 0x6c, 0xff0d};

int sh(const std::string& command) { return std::system(command.c_str()); }

// The two dialogs kdialog shows: KDE's, through the platform theme, and Qt's own without one.
struct DialogKind {
  const char* label;
  const char* platform_theme;  // nullptr: none
};
constexpr DialogKind kKinds[] = {{"KDE file dialog", "kde"}, {"Qt file dialog", nullptr}};

// kdialog with its accessibility on and its settings in `home`; what it prints is kept.
class Kdialog : public vandrelle::desktop::testing::DesktopProgram {
 public:
  Kdialog(const fs::path& home, const DialogKind& kind, std::vector<std::string> args)
      : DesktopProgram(
            home, kKdialog, std::move(args),
            {{"QT_QPA_PLATFORMTHEME",
              kind.platform_theme ? std::optional<std::string>(kind.platform_theme) : std::nullopt}}) {}
  // What kdialog printed before it ended (its answer without the line feed); "(running)" when it
  // is still open after `limit`.
  std::string answer(std::chrono::seconds limit = 10s) { return DesktopProgram::answer(limit); }
};

// The active kdialog window named `title` with its walked nodes; empty when not there.
struct FoundDialog {
  std::string window;
  std::vector<DialogNode> nodes;
};
FoundDialog find_dialog(const std::string& title) {
  auto found = on_accessibility_bus<FoundDialog>([&](atspi::Loop& loop, atspi::Connection& bus) {
    AtspiDialogAccess registry(loop, bus,
                               std::string(atspi::kRegistryName) + "\n" + std::string(atspi::kRootPath));
    FoundDialog out;
    for (const std::string& app : registry.children(registry.window())) {
      if (registry.name(app) != "kdialog") continue;
      // KDE's dialog leaves a hidden twin of the same name beside the one shown.
      for (const std::string& window : registry.children(app)) {
        if (registry.name(window) != title || !registry.has_state(window, kStateActive)) continue;
        AtspiDialogAccess access(loop, bus, window);
        if (auto nodes = access.snapshot(Clock::now() + 5s)) out = {window, std::move(*nodes)};
      }
    }
    return std::expected<FoundDialog, std::string>(out);
  });
  return found ? *found : FoundDialog{};
}

// The texts of the dialog's editable fields, in walk order.
std::vector<std::string> field_texts(const std::string& window) {
  auto texts = on_accessibility_bus<std::vector<std::string>>([&](atspi::Loop& loop, atspi::Connection& bus) {
    AtspiDialogAccess access(loop, bus, window);
    std::vector<std::string> out;
    if (auto nodes = access.snapshot(Clock::now() + 5s))
      for (const DialogNode& n : *nodes)
        if (n.role == kRoleText)
          if (auto text = access.text(n.node)) out.push_back(*text);
    return std::expected<std::vector<std::string>, std::string>(out);
  });
  return texts ? *texts : std::vector<std::string>{};
}

// Whether a combo box of the dialog is named `name` (Qt's look-in box names the folder shown).
bool has_combo_named(const std::string& window, const std::string& name) {
  auto found = on_accessibility_bus<bool>([&](atspi::Loop& loop, atspi::Connection& bus) {
    AtspiDialogAccess access(loop, bus, window);
    auto nodes = access.snapshot(Clock::now() + 5s);
    return std::expected<bool, std::string>(
        nodes && std::any_of(nodes->begin(), nodes->end(),
                             [&](const DialogNode& n) { return n.role == kRoleComboBox && n.name == name; }));
  });
  return found && *found;
}

// The test's own hand on the dialog, through the accessibility tree only: `name` set into the
// field that holds `old_text`, or the push button named one of `buttons` pressed.
bool set_field(const std::string& window, const std::string& old_text, const std::string& name) {
  auto done = on_accessibility_bus<bool>([&](atspi::Loop& loop, atspi::Connection& bus) {
    AtspiDialogAccess access(loop, bus, window);
    if (auto nodes = access.snapshot(Clock::now() + 5s))
      for (const DialogNode& n : *nodes)
        if (n.role == kRoleText && access.text(n.node).value_or("-") == old_text)
          return std::expected<bool, std::string>(access.set_text_contents(n.node, name));
    return std::expected<bool, std::string>(false);
  });
  return done && *done;
}
bool press_button(const std::string& window, std::initializer_list<std::string_view> buttons) {
  auto done = on_accessibility_bus<bool>([&](atspi::Loop& loop, atspi::Connection& bus) {
    AtspiDialogAccess access(loop, bus, window);
    if (auto nodes = access.snapshot(Clock::now() + 5s))
      for (const DialogNode& n : *nodes)
        if (n.role == kRolePushButton && std::find(buttons.begin(), buttons.end(), n.name) != buttons.end()) {
          access.do_first_action(n.node);
          return std::expected<bool, std::string>(true);
        }
    return std::expected<bool, std::string>(false);
  });
  return done && *done;
}

class KdeDialogProcessTest : public vandrelle::desktop::testing::KeyboardProcessFixture {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the X server of xvfb-run";
    if (::access(kKdialog, X_OK) != 0) GTEST_SKIP() << "kdialog is not installed";
    make_scratch("kdedialog", {"home", "start", "x", "x/inner"}, {"x/notes.txt", "x/report.pdf"});
    publish_accessibility_bus();
  }
  // kdialog's window named `title` in front and walked, as the capture would find it.
  FoundDialog bring_up(const Kdialog& dialog, const std::string& title) {
    for (int attempt = 0; attempt < 100; ++attempt) {
      sh("xdotool search --onlyvisible --pid " + std::to_string(dialog.pid()) +
         " windowactivate --sync >/dev/null 2>&1");
      if (FoundDialog found = find_dialog(title); !found.window.empty()) return found;
      std::this_thread::sleep_for(200ms);
    }
    return {};
  }
};

// An open dialog is recognised as a file dialog that picks files, moved with Ctrl+L, the folder set
// in its location field and Return, and left with the file's name: accepted as it stands, it
// answers the chosen file. No character of the path is typed: it goes in through the field.
TEST_F(KdeDialogProcessTest, OpenDialogIsMovedAndAnswersTheFile) {
  for (const DialogKind& kind : kKinds) {
    SCOPED_TRACE(kind.label);
    portal_.clear();
    Kdialog kdialog(dir_ / "home", kind, {"--getopenfilename", (dir_ / "start").string()});
    const FoundDialog found = bring_up(kdialog, "Open");
    ASSERT_FALSE(found.window.empty()) << "kdialog's dialog is not on the accessibility bus";
    EXPECT_TRUE(recognize_file_dialog(found.nodes));
    EXPECT_FALSE(is_folder_picker(found.nodes));

    const CapturedFileDialog captured{found.window, "Open", static_cast<std::uint32_t>(kdialog.pid())};
    auto moved = set_location_by_keyboard(Clock::now() + 20s, captured, (dir_ / "x/report.pdf").string());
    ASSERT_TRUE(moved.has_value()) << moved.error().message;
    EXPECT_EQ(portal_.pressed(), kCtrlLThenReturn);
    screenshot(std::string("kde-dialog-open-") + (kind.platform_theme ? "kde" : "qt"));
    ASSERT_TRUE(press_button(found.window, {"Open"}));
    EXPECT_EQ(kdialog.answer(), (dir_ / "x/report.pdf").string());
  }
}

// A save dialog gets the file's name in its name field and shows the file's folder: a name the
// user then types there is saved in that folder.
TEST_F(KdeDialogProcessTest, SaveDialogTakesTheFoldersAndTheName) {
  for (const DialogKind& kind : kKinds) {
    SCOPED_TRACE(kind.label);
    portal_.clear();
    Kdialog kdialog(dir_ / "home", kind, {"--getsavefilename", (dir_ / "start").string()});
    const FoundDialog found = bring_up(kdialog, "Save As");
    ASSERT_FALSE(found.window.empty());
    EXPECT_TRUE(recognize_file_dialog(found.nodes));
    EXPECT_FALSE(is_folder_picker(found.nodes));

    const CapturedFileDialog captured{found.window, "Save As", static_cast<std::uint32_t>(kdialog.pid())};
    auto moved = set_location_by_keyboard(Clock::now() + 20s, captured, (dir_ / "x/notes.txt").string());
    ASSERT_TRUE(moved.has_value()) << moved.error().message;
    EXPECT_EQ(portal_.pressed(), kCtrlLThenReturn);
    const auto texts = field_texts(found.window);
    ASSERT_NE(std::find(texts.begin(), texts.end(), "notes.txt"), texts.end())
        << ::testing::PrintToString(texts);
    ASSERT_TRUE(set_field(found.window, "notes.txt", "new.txt"));
    ASSERT_TRUE(press_button(found.window, {"Save"}));
    EXPECT_EQ(kdialog.answer(), (dir_ / "x/new.txt").string());
  }
  // The process keeps one keyboard session: asked for at most once here (an earlier test may
  // have made it already).
  EXPECT_LE(portal_.sessions(), 1);
}

// A folder picked for a save dialog whose name the user typed: the dialog moves there and the name
// is kept exactly, also beside an existing file it could be completed to; saved, it lands there.
TEST_F(KdeDialogProcessTest, SaveDialogKeepsTheTypedNameWhenAFolderIsPicked) {
  std::ofstream(dir_ / "x/report-2025.txt") << "old";
  for (const DialogKind& kind : kKinds) {
    SCOPED_TRACE(kind.label);
    portal_.clear();
    Kdialog kdialog(dir_ / "home", kind, {"--getsavefilename", (dir_ / "start").string()});
    const FoundDialog found = bring_up(kdialog, "Save As");
    ASSERT_FALSE(found.window.empty());
    // The name field is the first empty one (KDE's location bar shows the start folder).
    ASSERT_TRUE(set_field(found.window, "", "report-2026.txt"))
        << ::testing::PrintToString(field_texts(found.window));

    const CapturedFileDialog captured{found.window, "Save As", static_cast<std::uint32_t>(kdialog.pid())};
    auto moved = set_location_by_keyboard(Clock::now() + 20s, captured, (dir_ / "x").string());
    ASSERT_TRUE(moved.has_value()) << moved.error().message;
    const auto texts = field_texts(found.window);
    EXPECT_NE(std::find(texts.begin(), texts.end(), "report-2026.txt"), texts.end())
        << ::testing::PrintToString(texts);
    ASSERT_TRUE(press_button(found.window, {"Save"}));
    EXPECT_EQ(kdialog.answer(), (dir_ / "x/report-2026.txt").string());
  }
}

// A folder dialog is a folder picker: the folder goes into its path field without any key, the
// dialog stays open for the user, and accepted it answers that folder.
TEST_F(KdeDialogProcessTest, FolderDialogTakesTheFolderWithoutKeys) {
  for (const DialogKind& kind : kKinds) {
    SCOPED_TRACE(kind.label);
    portal_.clear();
    Kdialog kdialog(dir_ / "home", kind, {"--getexistingdirectory", (dir_ / "start").string()});
    const FoundDialog found = bring_up(kdialog, "Select Directory");
    ASSERT_FALSE(found.window.empty());
    EXPECT_TRUE(recognize_file_dialog(found.nodes));
    EXPECT_TRUE(is_folder_picker(found.nodes));

    const CapturedFileDialog captured{found.window, "Select Directory",
                                      static_cast<std::uint32_t>(kdialog.pid())};
    auto moved = set_location_by_keyboard(Clock::now() + 20s, captured, (dir_ / "x/inner/").string());
    ASSERT_TRUE(moved.has_value()) << moved.error().message;
    EXPECT_TRUE(portal_.pressed().empty());
    EXPECT_EQ(kdialog.answer(1s), "(running)") << "the picker is not answered for the user";
    ASSERT_TRUE(press_button(found.window, {"OK", "Open", "Choose"}));
    std::string answer = kdialog.answer(3s);
    if (!kind.platform_theme) {
      // Qt's own folder dialog does with the path what it does for a user who typed it: the press
      // goes into the folder, which its look-in box then names, and leaves the path in the field.
      EXPECT_EQ(answer, "(running)");
      EXPECT_TRUE(has_combo_named(found.window, (dir_ / "x/inner").string()));
      continue;
    }
    EXPECT_EQ(answer, (dir_ / "x/inner").string());
  }
}

}  // namespace
}  // namespace vandrelle::desktop::context_dialog
