// The context search as a person uses it, end to end: the desktop program runs in this test process
// (inside `dbus-run-session -- xvfb-run`, with openbox) beside a real daemon and a real GTK save
// dialog whose name field holds a typed name. The context-search key pressed over the dialog opens
// the context window beside it; three letters typed there list the name index's matches; the
// folder picked with the arrows and Enter moves the dialog there with the typed name untouched;
// Escape closes the window.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/tests/context_search_scene.hpp"
#include "app/tests/context_window_driver.hpp"
#include "app/tests/daemon_harness.hpp"
#include "core/settings/config_file.hpp"
#include "desktop/context_chain/context_chain.hpp"
#include "desktop/shell/shell.hpp"
#include "desktop/shell/shell_internal.hpp"

namespace {

namespace fs = std::filesystem;
namespace desktop = vandrelle::desktop;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vandrelle::testing::artefacts;
using vandrelle::testing::eventually;
using vandrelle::testing::frame_of;
using vandrelle::testing::overlap;
using vandrelle::testing::page_eval;
using vandrelle::testing::search_box_focused;
using vandrelle::testing::shell_output;
using vandrelle::testing::visible;

TEST(DesktopContextSearchTest, TypedLettersFindTheFolderAndTheDialogKeepsItsName) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the X server of xvfb-run";
  vandrelle::testing::ContextSearchScene scene("ctxsearch");
  ASSERT_NO_FATAL_FAILURE(scene.set_up());
  const fs::path& dir = scene.dir();
  const std::uint16_t port = scene.port();
  const std::string& token = scene.token();
  auto& dialog = scene.dialog();

  struct Seen {
    bool opened = false;
    std::optional<desktop::ScreenRect> dialog_frame, context_frame, context_frame_later;
    std::string hits;
    long long list_ms = -1;
    std::string report;
    bool hidden_after_pick = false;
    bool reopened = false;
    bool closed_by_escape = false;
  } seen;
  std::thread driver([&] {
    const auto press_over_dialog = [&] {
      return eventually(
          [&] {
            shell_output(
                "xdotool search --sync --onlyvisible --name '^Save File$' windowactivate --sync >/dev/null "
                "2>&1");
            shell_output("xdotool key --clearmodifiers alt+q");
            return eventually([] { return visible("Context Search"); }, 10s);
          },
          90s, 1s);
    };
    seen.opened = press_over_dialog();
    if (seen.opened) {
      // Both frames are read until both are there: one read right as the window shows came back
      // empty in a loaded run, and a missing frame says nothing about where the window went.
      eventually(
          [&] {
            seen.dialog_frame = frame_of("Save File");
            seen.context_frame = frame_of("Context Search");
            return seen.dialog_frame && seen.context_frame;
          },
          10s);
      // The page logs in as the main window would have: the token of this daemon, then a reload.
      vandrelle::testing::log_context_page_in(port, token);
      eventually(search_box_focused, 60s);
      shell_output(
          "xdotool search --onlyvisible --name '^Context Search$' windowactivate --sync >/dev/null 2>&1");
      const auto typed = Clock::now();
      shell_output("xdotool type --delay 40 rep");
      const std::string count = "String(document.querySelectorAll('[role=option]').length)";
      if (eventually([&] { return page_eval(count) == "2"; }, 30s, 20ms))
        seen.list_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - typed).count();
      seen.hits =
          page_eval("[...document.querySelectorAll('[role=option]')].map((o) => o.textContent).join('|')");
      // Still beside the dialog once its page has fitted the window to the saved geometry.
      seen.context_frame_later = frame_of("Context Search");
      shell_output("import -window root " + (artefacts() / "desktop-context-search-names.png").string());
      // Down to the folder "reports", wherever the index's order puts it.
      const std::string at = page_eval(
          "String([...document.querySelectorAll('[role=option]')].findIndex((o) => "
          "o.textContent.includes('Folder')))");
      for (int i = 0; i < std::max(0, std::atoi(at.c_str())); ++i) shell_output("xdotool key Down");
      shell_output("xdotool key Return");
      // The page says when the dialog has taken the pick: the folder first, then the name put back.
      const std::string notice =
          "(document.querySelector('[data-testid=context-notice]') || {}).textContent || ''";
      eventually([&] { return page_eval(notice).starts_with("Sent to the dialog:"); }, 60s, 100ms);
      seen.report = dialog.report();
      seen.hidden_after_pick = eventually([] { return !visible("Context Search"); }, 10s);
      shell_output("import -window root " + (artefacts() / "desktop-context-search-picked.png").string());
      seen.reopened = press_over_dialog();
      if (seen.reopened) {
        shell_output(
            "xdotool search --onlyvisible --name '^Context Search$' windowactivate --sync >/dev/null 2>&1");
        eventually(search_box_focused, 30s);
        shell_output("xdotool key Escape");
        seen.closed_by_escape = eventually([] { return !visible("Context Search"); }, 10s);
      }
    }
    desktop::post_to_main([] { desktop::quit_from_tray(); });
  });
  char arg0[] = "vandrelle";
  char* argv[] = {arg0, nullptr};
  desktop::run_desktop_main(1, argv, desktop::context_chain::install_context_chain);
  driver.join();

  ASSERT_TRUE(seen.opened) << "the context window never opened over the dialog";
  ASSERT_TRUE(seen.dialog_frame) << "the dialog's frame could not be read";
  ASSERT_TRUE(seen.context_frame) << "the context window's frame could not be read";
  EXPECT_FALSE(overlap(*seen.dialog_frame, *seen.context_frame))
      << "dialog " << seen.dialog_frame->x << "," << seen.dialog_frame->y << " " << seen.dialog_frame->width
      << "x" << seen.dialog_frame->height << "; context window " << seen.context_frame->x << ","
      << seen.context_frame->y << " " << seen.context_frame->width << "x" << seen.context_frame->height;
  ASSERT_TRUE(seen.context_frame_later);
  EXPECT_FALSE(overlap(*seen.dialog_frame, *seen.context_frame_later))
      << "context window later " << seen.context_frame_later->x << "," << seen.context_frame_later->y << " "
      << seen.context_frame_later->width << "x" << seen.context_frame_later->height;
  EXPECT_GE(seen.list_ms, 0) << "the matches never showed: " << seen.hits;
  std::printf("typed letters to the listed matches: %lld ms\n", seen.list_ms);
  EXPECT_NE(seen.hits.find("report-2025.txt"), std::string::npos) << seen.hits;
  EXPECT_NE(seen.hits.find("reports"), std::string::npos) << seen.hits;
  EXPECT_NE(seen.report.find("\"folder\":\"" + (dir / "drive/reports").string() + "\""), std::string::npos)
      << seen.report;
  EXPECT_NE(seen.report.find("\"name\":\"report-2026.txt\""), std::string::npos) << seen.report;
  EXPECT_TRUE(seen.hidden_after_pick);
  EXPECT_TRUE(seen.reopened);
  EXPECT_TRUE(seen.closed_by_escape);
  EXPECT_EQ(dialog.wait_line("response", 1s), "") << "the dialog answered for the user";
}

}  // namespace
