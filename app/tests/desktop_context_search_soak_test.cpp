// Context searches one after the other, as a person at a save dialog makes them all day: the
// program in this test process (inside `dbus-run-session -- xvfb-run`, with openbox) beside a real
// daemon and a real GTK save dialog. Each round presses the context-search key over the dialog,
// types letters until the index's matches show, and closes the window with Escape (twice: the
// first clears the letters); every tenth
// round is followed by more than ten idle seconds, in which the web engine releases the script
// context it reads the page's replies in. The program must come through every round (a crash ends
// this process, and the test with it). VANDRELLE_CONTEXT_SEARCH_ROUNDS sets the count (200).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/tests/context_search_scene.hpp"
#include "app/tests/context_window_driver.hpp"
#include "app/tests/daemon_harness.hpp"
#include "desktop/context_chain/context_chain.hpp"
#include "desktop/shell/shell.hpp"
#include "desktop/shell/shell_internal.hpp"

namespace {

namespace fs = std::filesystem;
namespace desktop = vandrelle::desktop;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vandrelle::testing::eventually;
using vandrelle::testing::page_eval;
using vandrelle::testing::search_box_focused;
using vandrelle::testing::shell_output;
using vandrelle::testing::visible;

int rounds_asked() {
  const char* text = std::getenv("VANDRELLE_CONTEXT_SEARCH_ROUNDS");
  const int n = text ? std::atoi(text) : 0;
  return n > 0 ? n : 200;
}

TEST(DesktopContextSearchSoakTest, TwoHundredSearchesInARowEndWithTheProgramRunning) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the X server of xvfb-run";
  const int rounds = rounds_asked();
  vandrelle::testing::ContextSearchScene scene("ctxsoak");
  ASSERT_NO_FATAL_FAILURE(scene.set_up());
  const std::uint16_t port = scene.port();
  const std::string& token = scene.token();
  auto& dialog = scene.dialog();

  int done = 0;
  std::string stopped_at;
  std::vector<long long> round_ms;
  std::thread driver([&] {
    const std::string count = "String(document.querySelectorAll('[role=option]').length)";
    for (int round = 0; round < rounds; ++round) {
      const auto started = Clock::now();
      const bool opened = eventually(
          [&] {
            shell_output(
                "xdotool search --sync --onlyvisible --name '^Save File$' windowactivate --sync >/dev/null "
                "2>&1");
            shell_output("xdotool key --clearmodifiers alt+q");
            return eventually([] { return visible("Context Search"); }, 10s);
          },
          90s, 1s);
      if (!opened) {
        stopped_at = "round " + std::to_string(round) + ": the context window never opened";
        break;
      }
      if (round == 0) vandrelle::testing::log_context_page_in(port, token);
      eventually(search_box_focused, 60s);
      shell_output(
          "xdotool search --onlyvisible --name '^Context Search$' windowactivate --sync >/dev/null 2>&1");
      shell_output("xdotool type --delay 30 rep");
      if (!eventually([&] { return page_eval(count) == "2"; }, 30s, 20ms)) {
        stopped_at = "round " + std::to_string(round) + ": the matches never showed";
        break;
      }
      // The first Escape clears the letters, the second closes the window.
      shell_output("xdotool key Escape");
      shell_output("xdotool key Escape");
      if (!eventually([] { return !visible("Context Search"); }, 10s)) {
        stopped_at = "round " + std::to_string(round) + ": Escape left the window open";
        break;
      }
      round_ms.push_back(
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
      ++done;
      if (round % 10 == 9) std::this_thread::sleep_for(11s);
    }
    desktop::post_to_main([] { desktop::quit_from_tray(); });
  });
  char arg0[] = "vandrelle";
  char* argv[] = {arg0, nullptr};
  desktop::run_desktop_main(1, argv, desktop::context_chain::install_context_chain);
  driver.join();

  EXPECT_EQ(done, rounds) << stopped_at;
  if (!round_ms.empty()) {
    std::sort(round_ms.begin(), round_ms.end());
    std::printf("%d context searches; a round (key to matches to closed) median %lld ms, slowest %lld ms\n",
                done, round_ms[round_ms.size() / 2], round_ms.back());
  }
  EXPECT_EQ(dialog.wait_line("response", 1s), "") << "the dialog answered for the user";
}

}  // namespace
