// The context-search window end to end, with the desktop shell running in this test process under
// a virtual X server (the binary runs inside `dbus-run-session -- xvfb-run` with openbox): the test
// captures the program's main window as the hot key would (its screenshot and bounds), stores the
// session and the window inspection through their interfaces, and opens the context window. A page
// there asks for the recognised text (tesseract on the screenshot), marks it, frames a row on
// screen, and is told to press Alt+Q again once the captured window was resized.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <regex>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/tests/context_window_driver.hpp"
#include "app/tests/daemon_harness.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/testing/window_manager.hpp"
#include "core/ocr/image.hpp"
#include "core/settings/config_file.hpp"
#include "desktop/core/context_session.hpp"
#include "desktop/core/window_inspection.hpp"
#include "desktop/shell/highlight.hpp"
#include "desktop/shell/shell.hpp"
#include "desktop/shell/shell_internal.hpp"

namespace {

namespace fs = std::filesystem;
namespace desktop = vandrelle::desktop;
using namespace std::chrono_literals;
using vandrelle::testing::artefacts;
using vandrelle::testing::eventually;
using vandrelle::testing::read_text;
using vandrelle::testing::shell_output;

std::optional<desktop::ScreenRect> window_bounds(const std::string& id) {
  return vandrelle::testing::x_window_rect(id);
}

constexpr const char* kPage = R"html(<!doctype html><title>context</title><body style="margin:40px"><script>
(async () => {
  const D = window.__VANDRELLE_DESKTOP__;
  if (location.pathname !== '/context-search') {
    document.body.innerHTML = '<h1 style="font: 64px sans-serif">Invoice 4711</h1>';
    return;
  }
  const save = (name, v) => D.invoke('save_export_file', { file_name: name, content_base64: btoa(JSON.stringify(v)) });
  const s = await D.invoke('take_pending_context_session', { window_label: 'contextsearch' });
  const ocr = await D.invoke('get_context_inspection', { session_id: s.session_id, kind: 'ocr' });
  const spans = await D.invoke('highlight_context_texts', { query: '4711', pinyin: true, initials: true, texts: ocr.rows.map((r) => r.text) });
  const row = ocr.rows.find((r) => /4711/.test(r.text)) || ocr.rows[0];
  const frame = async () => {
    try { return { ok: await D.invoke('highlight_context_ocr_region', { session_id: s.session_id, item_id: row.id, keep_open: true }) }; }
    catch (e) { return { err: e }; }
  };
  await save('ctx-1.json', { s, ocr, spans, row, frame: await frame() });
  await new Promise((r) => setTimeout(r, 4000));  // the test resizes the captured window meanwhile
  await save('ctx-2.json', { frame: await frame() });
})();
</script>)html";

TEST(DesktopContextWindowTest, RecognisedTextOfTheCapturedWindowIsMarkedAndFramed) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the X server of xvfb-run";
  const vandrelle::base::testing::TempDir temp("vandrelle-context-");
  const fs::path& dir = temp.path();
  const std::uint16_t port = vandrelle::testing::write_desktop_launch_folder(dir);
  ASSERT_NE(port, 0);
  const vandrelle::base::testing::WindowManager window_manager;
  ASSERT_TRUE(window_manager.up()) << window_manager.diagnosis();
  auto daemon = vandrelle::testing::start_daemon(dir, "context");
  ASSERT_TRUE(vandrelle::testing::wait_answer("http://127.0.0.1:" + std::to_string(port) + "/api/ver", 60s));
  fs::remove(dir / "static/index.html.gz");
  std::ofstream(dir / "static/index.html") << kPage;

  ASSERT_TRUE(vandrelle::testing::enter_desktop_launch_folder(dir));

  std::string target;
  std::optional<desktop::ScreenRect> captured;
  bool opened = false;
  std::string resized_to;
  std::thread driver([&] {
    // The program's main window, once its page shows the text.
    eventually(
        [&] {
          target = shell_output("xdotool search --onlyvisible --name '^Vandrelle$' 2>/dev/null | head -n1");
          target = target.substr(0, target.find('\n'));
          return !target.empty();
        },
        60s);
    std::this_thread::sleep_for(3s);
    captured = window_bounds(target);
    const fs::path shot = dir / "target.png";
    shell_output("import -window " + target + " png:" + shot.string());
    const std::string png = read_text(shot);
    auto picture = vandrelle::ocr::decode_picture(
        std::span(reinterpret_cast<const std::uint8_t*>(png.data()), png.size()));
    if (captured && picture) {
      desktop::ContextSession session;
      session.session_id = "ctx-7";
      session.mode = desktop::ContextSessionMode::dialog_search;
      session.title = "Captured main window";
      desktop::store_context_session(session, "contextsearch");
      desktop::OcrSnapshot snapshot;
      snapshot.rgb = std::move(picture->pixels);
      snapshot.width = picture->width;
      snapshot.height = picture->height;
      snapshot.origin_x = captured->x;
      snapshot.origin_y = captured->y;
      snapshot.window_width = captured->width;
      snapshot.window_height = captured->height;
      desktop::CapturedInspection inspection;
      inspection.session_id = "ctx-7";
      inspection.snapshot = std::move(snapshot);
      inspection.window_bounds = captured;
      desktop::begin_window_inspection(std::move(inspection));
      desktop::InspectionServices services;
      services.draw_highlight = desktop::highlight_via_window_bridge;
      services.target_window_bounds = [&](const std::string&) { return window_bounds(target); };
      desktop::set_inspection_services(std::move(services));
      desktop::post_to_main([] {
        if (desktop::ensure_context_search_window()) desktop::show_sequence("contextsearch", "context test");
      });
      opened = true;
    }
    if (eventually([&] { return fs::exists(dir / "home/ctx-1.json"); }, 120s)) {
      std::this_thread::sleep_for(300ms);  // the frame stays about two seconds
      shell_output("import -window root " + (artefacts() / "desktop-context-ocr-frame.png").string());
      // The main window opens maximized here: un-maximized first, the user's way of resizing it.
      desktop::post_to_main([] {
        if (GtkWidget* main = desktop::find_window("main")) {
          gtk_window_unmaximize(GTK_WINDOW(main));
          gtk_window_resize(GTK_WINDOW(main), 1000, 700);
        }
      });
      eventually([&] { return window_bounds(target) && window_bounds(target)->width != captured->width; },
                 3s);
      if (auto now = window_bounds(target))
        resized_to = std::to_string(now->width) + "x" + std::to_string(now->height);
      eventually([&] { return fs::exists(dir / "home/ctx-2.json"); }, 60s);
    }
    desktop::post_to_main([] { desktop::quit_from_tray(); });
  });
  char arg0[] = "vandrelle";
  char* argv[] = {arg0, nullptr};
  desktop::run_desktop_main(1, argv);
  driver.join();

  ASSERT_TRUE(opened) << "the main window could not be captured";
  const std::string first = read_text(dir / "home/ctx-1.json");
  const std::string second = read_text(dir / "home/ctx-2.json");
  EXPECT_NE(first.find(R"("session_id":"ctx-7")"), std::string::npos) << first;
  EXPECT_NE(first.find(R"("status":"ready")"), std::string::npos) << first;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      first, m,
      std::regex(R"re("row":\{"bounds":\{"height":(\d+),"width":(\d+),"x":(-?\d+),"y":(-?\d+)\})re")))
      << first;
  // The row lies inside the captured window, in screen coordinates.
  EXPECT_GE(std::stoi(m[3]), captured->x);
  EXPECT_GE(std::stoi(m[4]), captured->y);
  EXPECT_LE(std::stoi(m[3]) + std::stoi(m[2]), captured->x + captured->width);
  EXPECT_LE(std::stoi(m[4]) + std::stoi(m[1]), captured->y + captured->height);
  EXPECT_NE(first.find("4711"), std::string::npos) << first;
  EXPECT_TRUE(std::regex_search(first, std::regex(R"("spans":\[.*\[\d+,\d+\].*\])"))) << first;
  EXPECT_NE(first.find(R"("frame":{"ok":null})"), std::string::npos) << first;
  EXPECT_NE(second.find("The window was resized; press Alt+Q again to refresh OCR before locating text"),
            std::string::npos)
      << second << " captured " << captured->width << "x" << captured->height << " now " << resized_to;

  ::kill(daemon.pid, SIGKILL);
  ::waitpid(daemon.pid, nullptr, 0);
}

}  // namespace
