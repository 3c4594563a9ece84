// The desktop program's page commands end to end, under a virtual X server with a window manager
// on a private session bus (the binary runs inside `dbus-run-session -- xvfb-run`): a test page on
// the backend's port calls the commands through the real bridge and saves what it saw with the
// bridge's own export command.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/tests/desktop_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace vandrelle::testing;

class DesktopCommandsProcessTest : public DesktopProgramTest {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the X server of xvfb-run";
    make_folder("desktop-cmd");
    save_config_and_start_window_manager(desktop_config());
  }
  pid_t start_desktop(const std::string& log_name) { return spawn_desktop(log_name); }
};

}  // namespace

namespace {

// The resident size of a process in KiB (VmRSS), 0 when it cannot be read.
long resident_kib(pid_t pid) {
  std::istringstream in(read_text("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

}  // namespace

// A page of the program calls the context and dropped-file commands through the real bridge: the
// span matching, the answers of an empty session slot, and a 3 GiB file read in the upload panel's
// 4 MiB chunks while the program's own memory stays within 64 MiB of what it was before.
TEST_F(DesktopCommandsProcessTest, ContextAndDropCommandsAnswerFromThePage) {
  daemon_ = vandrelle::testing::start_daemon(dir_, "commands");
  ASSERT_TRUE(wait_answer(url("/api/ver"), 60s));
  const fs::path big = dir_ / "drop/big.bin";
  fs::create_directories(big.parent_path());
  {
    const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_EQ(::ftruncate(fd, 3ll << 30), 0);
    ::close(fd);
  }
  fs::remove(dir_ / "static/index.html.gz");
  std::ofstream(dir_ / "static/index.html") << R"html(<!doctype html><title>commands</title><script>
(async () => {
  const D = window.__VANDRELLE_DESKTOP__;
  const r = {};
  const t = async (name, cmd, args) => {
    try { r[name] = { ok: await D.invoke(cmd, args) }; } catch (e) { r[name] = { err: e }; }
  };
  const save = (name, v) => D.invoke('save_export_file', { file_name: name, content_base64: btoa(JSON.stringify(v)) });
  await t('spans', 'highlight_context_texts', { query: 'ab AB ab', pinyin: false, initials: false, texts: ['xAbyaB'] });
  await t('session', 'get_context_session', { session_id: 's' });
  await t('pending', 'take_pending_context_session', { window_label: 'main' });
  await t('folders', 'list_context_open_folders', { session_id: 's', refresh: false });
  await t('ocr', 'get_context_inspection', { session_id: 's', kind: 'ocr' });
  await t('highlight', 'highlight_context_ocr_region', { session_id: 's', item_id: 'ocr-0', keep_open: true });
  await t('open', 'open_context_item', { session_id: 's', path: '/', is_folder: true });
  await t('unlisted', 'read_dropped_upload_file', { path: '/etc/hostname' });
  await t('list', 'list_dropped_upload_entries', { paths: [')html"
                                            << big.string() << R"html('] });
  await save('ready.json', {});
  let bytes = 0, calls = 0, eof = false;
  while (!eof) {
    const c = await D.invoke('read_dropped_upload_file', { path: r.list.ok.files[0].full_path, offset: bytes, length: 4194304 });
    // Decoded in slices, as the upload panel does: one atob over a chunk's whole text is slow.
    for (let at = 0; at < c.bytes_base64.length; at += 65536) bytes += atob(c.bytes_base64.slice(at, at + 65536)).length;
    eof = c.eof;
    calls++;
  }
  r.read = { bytes, calls };
  await save('commands-results.json', r);
})();
</script>)html";
  desktop_ = start_desktop("desktop.log");
  ASSERT_TRUE(eventually([&] { return fs::exists(dir_ / "home/ready.json"); }, 90s)) << log();
  const long before = resident_kib(desktop_);
  long peak = before;
  const fs::path results = dir_ / "home/commands-results.json";
  const bool done = eventually(
      [&] {
        peak = std::max(peak, resident_kib(desktop_));
        return fs::exists(results);
      },
      300s);
  ASSERT_TRUE(done) << log();
  std::this_thread::sleep_for(200ms);
  const std::string r = read_text(results);
  const auto has = [&](const std::string& part) {
    EXPECT_NE(r.find(part), std::string::npos) << part << "\n" << r;
  };
  has(R"("spans":{"ok":[[1,3,4,6]]})");
  has(R"("session":{"err":"No active context session"})");
  has(R"("pending":{"ok":null})");
  has(R"("folders":{"err":"No active context session"})");
  has(R"("ocr":{"err":"No active window inspection"})");
  has(R"("highlight":{"err":"No active window inspection"})");
  has(R"("open":{"ok":false})");
  has(R"("unlisted":{"err":"Expected an absolute path to a regular file"})");
  has(R"("read":{"bytes":3221225472,"calls":769})");
  EXPECT_LT(peak - before, 64 * 1024) << "before " << before << " KiB, peak " << peak << " KiB";
  std::cout << "desktop process during the 3 GiB read: before " << before << " KiB, peak " << peak
            << " KiB\n";
}

// The program launched the daemon, released its hidden main window and restarted in place as a
// cold shell: its Exit still stops that daemon.
TEST_F(DesktopCommandsProcessTest, ColdShellStillStopsTheDaemonItLaunched) {
  env_.emplace_back("VANDRELLE_TEST_IDLE_DELAY_MS", "1500");
  desktop_ = start_desktop("desktop.log");
  ASSERT_TRUE(logged("Vandrelle desktop backend daemon launched", 60s)) << log();
  ASSERT_TRUE(logged("main page ready", 90s)) << log();
  ASSERT_TRUE(answers());
  // The main window shows itself once its page is ready; a toggle that came before would show it
  // rather than hide it, so the toggle waits for the window on the screen.
  ASSERT_TRUE(eventually(
      [&] {
        return !shell_output("xdotool search --onlyvisible --pid " + std::to_string(desktop_) +
                             " 2>/dev/null")
                    .empty();
      },
      60s))
      << log();
  // The boot page and the program can both send the window to the web interface, so its page may
  // load a second time just after the first is ready; a page that loads while hidden has not seen
  // the hide, and hands in no checkpoint. The toggle waits until no page has loaded for 2 s.
  {
    const auto loads = [&] {
      const std::string text = log();
      std::size_t n = 0;
      for (std::size_t at = text.find("page loaded in main:"); at != std::string::npos;
           at = text.find("page loaded in main:", at + 1))
        ++n;
      return n;
    };
    std::size_t seen = loads(), quiet = 0;
    ASSERT_TRUE(eventually(
        [&] {
          const std::size_t now = loads();
          quiet = now == seen ? quiet + 1 : 0;
          seen = now;
          return quiet >= 20;  // polled every 100 ms
        },
        60s))
        << log();
  }
  // Hidden, the web interface hands in its checkpoint; the window goes, then the process restarts.
  click_tray("Show/Hide");
  ASSERT_TRUE(logged("released hidden main WebView after idle timeout", 60s)) << log();
  ASSERT_TRUE(logged("cold desktop shell ready; backend unchanged", 60s)) << log();
  EXPECT_EQ(wait_exit(desktop_, 0s), -1) << "the same process goes on";
  std::this_thread::sleep_for(1s);
  click_tray("Exit");
  EXPECT_EQ(wait_exit(desktop_, 30s), 0) << log();
  EXPECT_TRUE(logged("Vandrelle Desktop shutting down backend daemon: tray quit", 5s)) << log();
  EXPECT_TRUE(eventually([&] { return !answers(); }, 30s));
}
