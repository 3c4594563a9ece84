// The keyboard route's texts and its checks before any key, and the delayed exit after a relaunch.
#include "desktop/context_dialog/linux/keyboard_route.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "desktop/context_dialog/linux/atspi_dialog_access.hpp"
#include "desktop/core/relaunch_exit.hpp"
#include "desktop/portal/remote_keyboard.hpp"

namespace vandrelle::desktop::context_dialog {
namespace {

// Each case expects four texts in order: the folder as given, the folder ending in exactly one
// slash, the folder without a trailing slash, and the file name. A file path is split first, so
// "/tmp/x/report.pdf" gives "/tmp/x" and "report.pdf", while "/tmp/x//" as a folder keeps both
// slashes only in the first text. The root stays "/" in all three folder texts.
TEST(KeyboardRouteTest, TextsFromThePath) {
  struct Case {
    const char* path;
    bool file;
    KeyboardLocationTexts texts;
  };
  // A byte that is not valid UTF-8 becomes U+FFFD (EF BF BD) in the folder texts, but a file name
  // holding one comes back empty instead of altered. Valid multi-byte names pass unchanged.
  const Case cases[] = {
      {"/tmp/x/report.pdf", true, {"/tmp/x", "/tmp/x/", "/tmp/x", "report.pdf"}},
      {"/tmp/x/", false, {"/tmp/x/", "/tmp/x/", "/tmp/x", ""}},
      {"/tmp/x//", false, {"/tmp/x//", "/tmp/x/", "/tmp/x", ""}},
      {"/", false, {"/", "/", "/", ""}},
      {"/a.txt", true, {"/", "/", "/", "a.txt"}},
      {"/d\xFF/n\xFF.txt", true, {"/d\xEF\xBF\xBD", "/d\xEF\xBF\xBD/", "/d\xEF\xBF\xBD", ""}},
      {"/\xE6\x96\x87/\xE6\x96\x87.txt",
       true,
       {"/\xE6\x96\x87", "/\xE6\x96\x87/", "/\xE6\x96\x87", "\xE6\x96\x87.txt"}},
  };
  for (const Case& c : cases) EXPECT_EQ(keyboard_location_texts(c.path, c.file), c.texts) << c.path;
}

TEST(KeyboardRouteTest, KeysGoOnlyToTheActiveDialogsOwnFocus) {
  // A node is the application's bus name, a newline and its object path. The whole string has to
  // match, because object paths such as "/entry" can repeat between applications.
  const std::vector<std::string> nodes{":1.5\n/win", ":1.5\n/entry", ":1.5\n/button"};
  struct Case {
    bool active;
    std::optional<std::string> focused;
    // Empty when the keys may go; otherwise the exact refusal text.
    std::optional<std::string_view> error;
  };
  const Case cases[] = {
      {true, ":1.5\n/entry", std::nullopt},
      {false, ":1.5\n/entry", kDialogNotActive},
      {true, ":1.9\n/terminal", kFocusOutsideDialog},
      {true, ":1.6\n/entry", kFocusOutsideDialog},  // the same path in another application
      {true, std::nullopt, kFocusOutsideDialog},
  };
  for (const Case& c : cases) {
    const auto checked = check_keys_may_go({c.active, c.focused, nodes});
    if (c.error)
      EXPECT_EQ(checked.error(), (DialogError{DialogFailure::keys_refused, std::string(*c.error)}))
          << c.active << c.focused.value_or("-");
    else
      EXPECT_TRUE(checked) << c.focused.value_or("-");
  }
  // With no nodes to compare against, even an active dialog with a reported focus is refused.
  EXPECT_EQ(check_keys_may_go({true, ":1.5\n/entry", {}}).error().message, kFocusOutsideDialog)
      << "no snapshot";
  EXPECT_TRUE(return_after_location_text(true));
  EXPECT_FALSE(return_after_location_text(false)) << "typed text is never confirmed with Return";
}

TEST(RelaunchExitTest, EndsWithStatusZeroAfterTheDelayWhileThreadsAreBusy) {
  // Taken before the fork, so the measured time covers the child's whole life and cannot come out
  // shorter than the delay it waited.
  const auto begun = std::chrono::steady_clock::now();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Static storage lets the captureless lambda below use the counter, and keeps it alive for the
    // detached threads.
    static std::atomic<unsigned long> spins = 0;
    for (int i = 0; i < 3; ++i)
      std::thread([] {
        // The atomic update keeps the endless loop well defined; relaxed order is enough because
        // nothing reads the count.
        for (;;) spins.fetch_add(1, std::memory_order_relaxed);
      }).detach();
    // Status 3 tells a delayed exit that could not be started from the expected 0. `_exit` skips
    // the exit handlers and stream flushing inherited from the test process.
    if (!start_delayed_exit_after_relaunch()) ::_exit(3);
    // The child must not return from here, or it would carry on as a second copy of the test
    // runner. `pause` returns after a handled signal, hence the loop.
    for (;;) ::pause();
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  const auto took = std::chrono::steady_clock::now() - begun;
  // The exit status below means something only after a normal exit; a child killed by a signal
  // stops the test here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_GE(took, kRelaunchExitDelay);
  EXPECT_LT(took, std::chrono::seconds(30)) << "liveness bound";
}

}  // namespace
}  // namespace vandrelle::desktop::context_dialog

namespace vandrelle::desktop::context_dialog {
namespace {

// A desktop without a portal is told in a sentence; other failures to get the keyboard keep their text.
TEST(KeyboardRouteTest, NoPortalIsSaidPlainly) {
  using portal::KeyboardError;
  using portal::PortalError;
  // Builds the error of a failed bus call, with the D-Bus error name set apart from the message
  // text.
  const auto bus_failure = [](std::string bus_error, std::string text) {
    PortalError error = PortalError::of(PortalError::Kind::bus_call, "", std::move(text));
    error.bus_error = std::move(bus_error);
    return KeyboardError{KeyboardError::Kind::portal, {}, error};
  };
  EXPECT_EQ(keyboard_unavailable_text(
                bus_failure("org.freedesktop.DBus.Error.NameHasNoOwner",
                            "GDBus.Error:org.freedesktop.DBus.Error.NameHasNoOwner: Could not "
                            "get owner of name 'org.freedesktop.portal.Desktop': no such name")),
            kNoKeyboardPortal);
  // The bus gives this error when the name has no owner and no service file can start one; the
  // previous case is a lookup of a name without an owner.
  EXPECT_EQ(
      keyboard_unavailable_text(bus_failure("org.freedesktop.DBus.Error.ServiceUnknown",
                                            "GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown: The name "
                                            "org.freedesktop.portal.Desktop was not provided by any .service "
                                            "files")),
      kNoKeyboardPortal);
  // A portal that is there and fails or refuses keeps its own words.
  EXPECT_EQ(keyboard_unavailable_text(bus_failure("org.freedesktop.DBus.Error.AccessDenied", "denied")),
            "denied");
  // A refusal brings no text of its own, so the sentence is made from the step's name and the
  // response code.
  EXPECT_EQ(
      keyboard_unavailable_text(KeyboardError{
          KeyboardError::Kind::portal, {}, PortalError::of(PortalError::Kind::refused, "Start", "", 2)}),
      "The desktop did not authorize Start (response 2).");
  EXPECT_EQ(keyboard_unavailable_text(KeyboardError{KeyboardError::Kind::not_granted, {}, std::nullopt}),
            "The desktop did not grant keyboard access for file dialog navigation.");
}

}  // namespace
}  // namespace vandrelle::desktop::context_dialog
