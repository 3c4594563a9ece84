// Keys through XTest on a virtual X server with openbox, into the GTK test dialog's name field, read
// back through the accessibility bus: typed text arrives as written (capitals, punctuation and a
// letter no key of the layout gives), and no key goes out while the window in front belongs to
// another process or the user holds a modifier down.
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/testing/temp_dir.hpp"
#include "base/testing/wait.hpp"
#include "desktop/context_dialog/linux/atspi_dialog_access.hpp"
#include "desktop/context_dialog/linux/keyboard_route.hpp"
#include "desktop/context_dialog/linux/xtest_keyboard.hpp"
#include "desktop/context_dialog/tests/gtk_file_dialog_driver.hpp"

namespace vandrelle::desktop::context_dialog {
namespace {

using namespace std::chrono_literals;
using vandrelle::desktop::testing::GtkFileDialogDriver;
using vandrelle::desktop::testing::on_accessibility_bus;

int sh(const std::string& command) { return std::system(command.c_str()); }

// The focused text field of the test dialog's window: its text.
std::optional<std::string> focused_field_text() {
  auto text = on_accessibility_bus<std::optional<std::string>>(
      [](atspi::Loop& loop,
         atspi::Connection& bus) -> std::expected<std::optional<std::string>, std::string> {
        AtspiDialogAccess registry(loop, bus,
                                   std::string(atspi::kRegistryName) + "\n" + std::string(atspi::kRootPath));
        for (const std::string& app : registry.children(registry.window())) {
          if (registry.name(app) != "gtk_file_dialog") continue;
          for (const std::string& window : registry.children(app)) {
            AtspiDialogAccess access(loop, bus, window);
            auto nodes = access.snapshot(Clock::now() + 5s);
            if (!nodes) continue;
            for (const DialogNode& n : *nodes)
              if (n.role == kRoleText && access.has_state(n.node, kStateFocused))
                if (auto t = access.text(n.node)) return std::optional<std::string>(*t);
          }
        }
        return std::optional<std::string>();
      });
  return text ? *text : std::nullopt;
}

class XTestKeyboardProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the X server of xvfb-run";
    window_manager_.emplace();
    ASSERT_TRUE(window_manager_->up()) << window_manager_->diagnosis();
  }
  void TearDown() override {
    sh("xdotool keyup shift >/dev/null 2>&1");
    window_manager_.reset();
  }
  std::optional<base::testing::WindowManager> window_manager_;
};

TEST_F(XTestKeyboardProcessTest, TextArrivesOnlyInTheTargetsWindowWithNoModifierHeld) {
  const base::testing::TempDir dir("vandrelle-xtest-");
  GtkFileDialogDriver dialog(GTK_FILE_DIALOG, "save", dir.path(), "x");
  ASSERT_EQ(dialog.wait_line("ready"), "ready");
  ASSERT_TRUE(base::testing::eventually(
      [] {
        return sh("xdotool search --onlyvisible --name '^Save File$' windowactivate --sync >/dev/null "
                  "2>&1") == 0;
      },
      20s));
  ASSERT_TRUE(base::testing::eventually([] { return focused_field_text() == "x"; }, 10s));

  auto keys = XTestKeyInput::open(static_cast<std::uint32_t>(dialog.pid()));
  ASSERT_TRUE(keys) << keys.error().message;
  ASSERT_TRUE((*keys)->press(kCtrlA));
  ASSERT_TRUE((*keys)->press(kBackSpace));
  // "ß" and "€" are on no key of the server's layout: a spare key code is bound to each.
  const std::string text = "Report_2026 (Final)?~ß€.TXT";
  auto typed = (*keys)->type(text);
  ASSERT_TRUE(typed) << typed.error().message;
  EXPECT_TRUE(base::testing::eventually([&] { return focused_field_text() == text; }, 5s))
      << focused_field_text().value_or("(none)");

  // The window in front is the dialog's, not this process's: nothing is sent.
  auto elsewhere = XTestKeyInput::open(static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(elsewhere);
  auto refused = (*elsewhere)->type("zzz");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, kDialogNotActive);

  // A Shift the user holds: the key waits a second for it, then does not go.
  sh("xdotool keydown shift");
  const auto started = Clock::now();
  auto held = (*keys)->type("q");
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().message, kModifierHeld);
  EXPECT_GE(Clock::now() - started, 900ms);
  sh("xdotool keyup shift");
  EXPECT_EQ(focused_field_text(), text) << "no refused key reached the field";
}

}  // namespace
}  // namespace vandrelle::desktop::context_dialog
