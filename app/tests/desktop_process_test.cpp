// The desktop program end to end, under a virtual X server with a window manager on a private
// session bus (the test binary runs inside `dbus-run-session -- xvfb-run`): the start shows the boot
// page and then the daemon's pages, a second start hands over to the first, the tray menu shows,
// hides and exits, and only a daemon that the program launched is stopped at exit. A test page on
// the backend's port drives the page bridge. Screenshots go to the web artefacts folder.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/tests/desktop_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace vandrelle::testing;

class DesktopProcessTest : public DesktopProgramTest {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the X server of xvfb-run";
    make_folder("desktop");
    fs::create_directories(dir_ / "drive/docs");
    std::ofstream(dir_ / "drive/docs/hello-report.txt") << "hello";
    log_wait_ = 90s;
    save_config_and_start_window_manager(desktop_config());
  }

  pid_t start_desktop(const std::string& log_name, const std::vector<std::string>& extra = {}) {
    return spawn_desktop(log_name, extra);
  }

  // The main window's X id (the visible one named "Vandrelle").
  std::string main_window() const {
    std::string ids = shell_output("xdotool search --name '^Vandrelle$' 2>/dev/null");
    std::istringstream in(ids);
    std::string id, last;
    while (in >> id) {
      if (shell_output("xwininfo -id " + id + " 2>/dev/null").find("Width: 1600") != std::string::npos)
        return id;
      last = id;
    }
    return last;
  }
  std::string map_state() const {
    const std::string info = shell_output("xwininfo -id " + main_window() + " 2>/dev/null");
    std::smatch m;
    return std::regex_search(info, m, std::regex("Map State: (\\w+)")) ? m[1].str() : "";
  }
  // Alt+F4 is the window manager's close: it asks the window to close (WM_DELETE_WINDOW). A key
  // sent while the window manager is still placing the window can be lost, so it is sent again
  // until the program reports the request.
  bool close_main_window() const {
    return eventually(
        [&] {
          // The window manager may refuse an activation while the machine is loaded; focusing the
          // window directly lets its Alt+F4 reach it all the same.
          shell_output("xdotool windowactivate --sync " + main_window() + " key alt+F4");
          if (logged("register_hide_on_close CloseRequested label=main", 1s)) return true;
          shell_output("xdotool windowfocus --sync " + main_window() + " key alt+F4");
          return logged("register_hide_on_close CloseRequested label=main", 1s);
        },
        20s);
  }
  // Primary clicks on the tray icon as the desktop's tray host reports them: `count` calls of the
  // item's Activate, one right after the other.
  void activate_tray_icon(int count) const {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(bus, nullptr);
    GVariant* owner = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
        g_variant_new("(s)", "com.quellmark.vandrelle"), G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 5000,
        nullptr, nullptr);
    ASSERT_NE(owner, nullptr);
    const char* name = nullptr;
    g_variant_get(owner, "(&s)", &name);
    for (int i = 0; i < count; ++i) {
      GError* error = nullptr;
      GVariant* reply = g_dbus_connection_call_sync(
          bus, name, "/org/ayatana/NotificationItem/main_tray", "org.kde.StatusNotifierItem", "Activate",
          g_variant_new("(ii)", 10, 10), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
      EXPECT_NE(reply, nullptr) << (error ? error->message : "");
      if (reply) g_variant_unref(reply);
      g_clear_error(&error);
    }
    g_variant_unref(owner);
    g_object_unref(bus);
  }

  // Starts the program with an un-maximised main window of `width` x `height` saved at (100, 80)
  // and waits until it shows at that width; `id` is the window's.
  void start_with_saved_window(int width, int height, std::string& id);
  void move_and_restart(const std::string& id, int x, int y,
                        const std::function<bool(const std::string&)>& saved_move, std::pair<int, int>& moved,
                        std::string& saved);
};

TEST_F(DesktopProcessTest, StartsShowsHandsOverTogglesAndStopsTheDaemonItLaunched) {
  desktop_ = start_desktop("desktop.log");
  // The boot page first (the daemon needs a moment), then the daemon's pages.
  ASSERT_TRUE(logged("created lazy main window backend_ready=false", 60s)) << log_tail();
  std::this_thread::sleep_for(300ms);
  shell_output("import -window root " + (artefacts() / "desktop-boot.png").string());
  ASSERT_TRUE(logged("Vandrelle desktop backend daemon launched")) << log_tail();
  ASSERT_TRUE(logged("navigated main to " + url("/"))) << log_tail();
  ASSERT_TRUE(answers());
  std::this_thread::sleep_for(2s);
  shell_output("import -window root " + (artefacts() / "desktop-search.png").string());
  EXPECT_NE(shell_output("xprop -id " + main_window() + " WM_CLASS").find("\"vandrelle-desktop\""),
            std::string::npos);

  // A second start exits at once; the first brings its window to the front.
  const pid_t second = start_desktop("desktop.log", {"--config-path=config/config.json", "x y"});
  EXPECT_EQ(wait_exit(second, 30s), 0);
  EXPECT_TRUE(logged("single-instance callback args=[\"" VANDRELLE_BINARY
                     "\", \"--config-path=config/config.json\", \"x y\"]"))
      << log_tail();
  EXPECT_TRUE(
      eventually([] { return shell_output("xdotool getactivewindow getwindowname") == "Vandrelle\n"; }, 10s));
  // The web interface's desktop layer reported the page ready, which delivers the text selection
  // that the second start queued (or queues nothing when it came after).
  EXPECT_TRUE(logged("main page ready; queued action", 20s)) << log_tail();

  // The tray's Show/Hide toggles the window; closing hides it too.
  ASSERT_EQ(map_state(), "IsViewable");
  click_tray("Show/Hide");
  EXPECT_TRUE(eventually([&] { return map_state() == "IsUnMapped"; }, 10s));
  click_tray("Show/Hide");
  EXPECT_TRUE(eventually([&] { return map_state() == "IsViewable"; }, 10s));
  // A single click on the icon does nothing; a double click shows or hides the window.
  activate_tray_icon(1);
  std::this_thread::sleep_for(700ms);  // past the double-click time, so it pairs with no later click
  EXPECT_EQ(map_state(), "IsViewable");
  activate_tray_icon(2);
  EXPECT_TRUE(eventually([&] { return map_state() == "IsUnMapped"; }, 10s)) << log_tail();
  activate_tray_icon(2);
  EXPECT_TRUE(eventually([&] { return map_state() == "IsViewable"; }, 10s)) << log_tail();
  const std::string toggles = log();
  std::size_t double_clicks = 0;
  for (auto at = toggles.find("tray icon double click"); at != std::string::npos;
       at = toggles.find("tray icon double click", at + 1))
    ++double_clicks;
  EXPECT_EQ(double_clicks, 2u) << toggles;
  EXPECT_TRUE(close_main_window()) << log_tail();
  EXPECT_EQ(wait_exit(desktop_, 1s), -1) << "closing the window must not end the program";

  // Exit ends the program and the daemon that it launched.
  click_tray("Exit");
  EXPECT_EQ(wait_exit(desktop_, 30s), 0) << log_tail();
  EXPECT_TRUE(logged("Vandrelle Desktop shutting down backend daemon: tray quit", 1s)) << log_tail();
  EXPECT_EQ(log().find("CRITICAL"), std::string::npos) << log_tail();
  // Both standard streams go to this one file: each line is in it once.
  const std::string all = log();
  const std::string once = "Vandrelle Desktop shutting down backend daemon: tray quit";
  EXPECT_EQ(all.find(once), all.rfind(once)) << all;
  EXPECT_TRUE(eventually([&] { return !answers(); }, 30s));
  EXPECT_TRUE(eventually([&] { return launched_daemons(dir_).empty(); }, 30s));
}

TEST_F(DesktopProcessTest, ExitLeavesADaemonItFoundRunning) {
  daemon_ = vandrelle::testing::start_daemon(dir_, "found");
  ASSERT_TRUE(wait_answer(url("/api/ver"), 60s));
  desktop_ = start_desktop("desktop.log");
  ASSERT_TRUE(logged("navigated main to " + url("/"))) << log_tail();
  EXPECT_EQ(log().find("backend daemon launched"), std::string::npos);
  click_tray("Exit");
  EXPECT_EQ(wait_exit(desktop_, 30s), 0) << log_tail();
  EXPECT_TRUE(logged("leaves the backend daemon running (tray quit)", 1s)) << log_tail();
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(answers());
  EXPECT_EQ(wait_exit(daemon_.pid, 0s), -1);
}

// A logout, `kill` or Ctrl+C end the program as the tray's Exit does: the daemon it launched stops,
// and the accessibility that its context search switched on is off again.
TEST_F(DesktopProcessTest, TermInterruptAndHangupEndLikeTheTraysExit) {
  const std::pair<int, std::string> signals[] = {
      {SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}};
  for (const auto& [number, name] : signals) {
    SCOPED_TRACE(name);
    fs::remove(dir_ / "desktop.log");
    set_accessibility(false);
    ASSERT_FALSE(accessibility_on());
    desktop_ = start_desktop("desktop.log");
    ASSERT_TRUE(logged("Vandrelle desktop backend daemon launched")) << log_tail();
    ASSERT_TRUE(logged("navigated main to " + url("/"))) << log_tail();
    ASSERT_TRUE(logged("Successfully registered hotkey during initial: alt+q", 30s)) << log_tail();
    // The context-search key reads the window in front through the accessibility bus.
    shell_output("xdotool key alt+q");
    ASSERT_TRUE(logged("Global hotkey pressed: alt+KeyQ", 20s)) << log_tail();
    ASSERT_TRUE(logged("accessibility was off; switched it on", 30s)) << log_tail();
    EXPECT_TRUE(accessibility_on());
    ASSERT_FALSE(launched_daemons(dir_).empty());

    ::kill(desktop_, number);
    const int status = wait_exit(desktop_, 30s);
    EXPECT_EQ(status, 0) << log_tail();
    if (status == -1) {
      // Still running: it must not hold the hot keys and the window for the tests after it.
      ::kill(desktop_, SIGKILL);
      ::waitpid(desktop_, nullptr, 0);
    }
    EXPECT_TRUE(logged("Vandrelle Desktop received " + name + "; exiting", 1s)) << log_tail();
    EXPECT_TRUE(logged("Vandrelle Desktop shutting down backend daemon: signal " + name, 1s)) << log_tail();
    EXPECT_TRUE(logged("accessibility switched off again at exit", 1s)) << log_tail();
    EXPECT_FALSE(accessibility_on());
    EXPECT_TRUE(eventually([&] { return launched_daemons(dir_).empty(); }, 30s));
    EXPECT_TRUE(eventually([&] { return !answers(); }, 30s));
    desktop_ = -1;
  }
  set_accessibility(true);
}

// An account without a password (as the program's first start leaves it): the program vouches for
// its own window with a token of its daemon, the page sets the first password with it and logs in;
// afterwards the program hands out no token any more.
TEST_F(DesktopProcessTest, FirstStartTokenLetsTheWindowSetThePasswordOnce) {
  auto config = vandrelle::settings::load_config_file(dir_ / "config/config.json");
  ASSERT_TRUE(config);
  config->password.clear();
  ASSERT_TRUE(vandrelle::settings::save_config_file(dir_ / "config/config.json", *config,
                                                    vandrelle::settings::ConfigLayout::kIndented));
  daemon_ = vandrelle::testing::start_daemon(dir_, "first");
  ASSERT_TRUE(wait_answer(url("/api/ver"), 60s));
  fs::remove(dir_ / "static/index.html.gz");
  std::ofstream(dir_ / "static/index.html") << R"html(<!doctype html><title>first</title><script>
(async () => {
  const D = window.__VANDRELLE_DESKTOP__;
  const post = (path, body, token) => fetch(path, { method: 'POST', body: JSON.stringify(body),
    headers: Object.assign({ 'Content-Type': 'application/json' }, token ? { Authorization: token } : {}) });
  const token = await D.invoke('first_start_token');
  const set = await post('/api/first_start/password', { password: 'desktop-first-1' }, token);
  const login = await post('/api/login', { username: 'root', password: 'desktop-first-1' });
  const after = await D.invoke('first_start_token');
  const result = { token: typeof token, set: set.status, body: await set.text(), login: login.status, after };
  await D.invoke('save_export_file', { file_name: 'first.json', content_base64: btoa(JSON.stringify(result)) });
})();
</script>)html";
  desktop_ = start_desktop("desktop.log");
  const fs::path result = dir_ / "home/first.json";
  ASSERT_TRUE(eventually([&] { return fs::exists(result); }, 60s)) << log_tail();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(read_text(result),
            R"({"token":"string","set":200,"body":"{\"username\":\"root\"}","login":200,"after":null})");
  const auto stored = vandrelle::settings::load_config_file(dir_ / "config/config.json");
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->password.starts_with("$argon2id$")) << stored->password;
}

// Many answers to the page, then more than ten idle seconds, in which the web engine releases the
// script context it reads replies in: twice, with the program alive at the end. Answers made in a
// script context of the program's own and read in the engine's corrupted the engine's memory, and
// the program aborted in the first idle pause ("pas panic: deallocation did fail").
TEST_F(DesktopProcessTest, ManyAnswersAndTheEnginesIdleReleaseLeaveTheProgramRunning) {
  daemon_ = vandrelle::testing::start_daemon(dir_, "answers");
  ASSERT_TRUE(wait_answer(url("/api/ver"), 60s));
  fs::remove(dir_ / "static/index.html.gz");
  std::ofstream(dir_ / "static/index.html") << R"html(<!doctype html><title>answers</title><script>
(async () => {
  const D = window.__VANDRELLE_DESKTOP__;
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  for (let round = 0; round < 2; round++) {
    for (let i = 0; i < 300; i++) {
      const status = await D.invoke('get_hotkey_status');
      if (typeof status !== 'object') throw new Error('answer ' + i + ': ' + JSON.stringify(status));
      if (i % 50 === 0 && (await D.invoke('first_start_token')) !== null) throw new Error('a token');
    }
    await D.invoke('save_export_file', { file_name: 'round-' + round + '.txt', content_base64: btoa('x') });
    await sleep(11000);
  }
  await D.invoke('save_export_file', { file_name: 'answers-done.txt', content_base64: btoa('x') });
})();
</script>)html";
  desktop_ = start_desktop("desktop.log");
  int ended = -1;  // the program's exit status once it has ended (the wait reaps it)
  EXPECT_TRUE(eventually(
      [&] { return fs::exists(dir_ / "home/answers-done.txt") || (ended = wait_exit(desktop_, 0s)) != -1; },
      120s))
      << log_tail();
  EXPECT_TRUE(fs::exists(dir_ / "home/round-1.txt")) << log_tail();
  EXPECT_TRUE(fs::exists(dir_ / "home/answers-done.txt")) << log_tail();
  EXPECT_EQ(ended, -1) << "the program ended: " << log_tail();
  if (ended != -1) desktop_ = -1;
  EXPECT_EQ(log().find("pas panic"), std::string::npos) << log_tail();
}

// A stand-in server on the backend's port: the program's own probe is told once that a daemon runs
// (so none is launched) and then never sees it ready; the web view's polls get 503 three times and
// then 200. Only the boot page's own polling can bring the window to the server's "/". Replies
// allow any origin, as the daemon's do.
class FakeBackend {
 public:
  explicit FakeBackend(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound_ =
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd_, 16) == 0;
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeBackend() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  bool bound() const { return bound_; }
  int web_polls() const { return web_polls_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::string request;
      char buffer[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        pollfd c{client, POLLIN, 0};
        if (::poll(&c, 1, 2000) <= 0) break;
        const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      const bool from_web_view = request.find("AppleWebKit") != std::string::npos;
      int status = 200;
      std::string body = "<!doctype html><title>served</title><p>served by the stand-in";
      if (request.starts_with("GET /api/ver ")) {
        body = R"({"version":"test"})";
        if (from_web_view)
          status = ++web_polls_ <= 3 ? 503 : 200;
        else
          status = own_probes_++ == 0 ? 200 : 503;
      }
      const std::string reply = "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Busy") +
                                "\r\nContent-Type: text/html\r\nAccess-Control-Allow-Origin: *\r\n"
                                "Connection: close\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
      (void)::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(client);
    }
  }

  int fd_ = -1;
  bool bound_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> web_polls_{0};
  int own_probes_ = 0;
  std::thread thread_;
};

TEST_F(DesktopProcessTest, BootPageShowsItsHintAndPollsUntilTheServerAnswers) {
  FakeBackend backend(port_);
  ASSERT_TRUE(backend.bound());
  desktop_ = start_desktop("desktop.log");
  ASSERT_TRUE(logged("created lazy main window backend_ready=false", 60s)) << log_tail();
  ASSERT_TRUE(logged("page loaded in main: vandrelle://localhost/", 30s)) << log_tail();
  std::this_thread::sleep_for(200ms);
  shell_output("import -window root " + (artefacts() / "desktop-boot-page.png").string());
  ASSERT_TRUE(logged("page loaded in main: " + url("/"), 30s))
      << "polls seen: " << backend.web_polls() << "\n"
      << log_tail();
  EXPECT_GE(backend.web_polls(), 4);
  // The program's own probe never saw the server ready: the boot page moved by itself.
  EXPECT_EQ(log().find("navigated main to"), std::string::npos) << log_tail();
  EXPECT_EQ(log().find("backend daemon launched"), std::string::npos) << log_tail();
}

// The user's close wins over the start-up re-checks at 250, 1000 and 3000 ms.
TEST_F(DesktopProcessTest, CloseDuringStartIsNotUndoneByTheReChecks) {
  FakeBackend backend(port_);
  ASSERT_TRUE(backend.bound());
  desktop_ = start_desktop("desktop.log");
  ASSERT_TRUE(logged("created lazy main window backend_ready=false", 60s)) << log_tail();
  ASSERT_TRUE(eventually([&] { return map_state() == "IsViewable"; }, 10s));
  ASSERT_TRUE(close_main_window()) << log_tail();
  ASSERT_TRUE(logged("main window stabilization retry 3000ms", 10s)) << log_tail();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(map_state(), "IsUnMapped") << log_tail();
  EXPECT_EQ(log().find("show main window stabilization retry"), std::string::npos);
}

// `exit_for_relaunch`: the program ends, a new process (new pid) starts about 2 s later from the
// same folder and serves the window, and the daemon stays up. The page relaunches only once (a
// mark in its local storage, which the new process shares).
TEST_F(DesktopProcessTest, RelaunchStartsANewProcessAndKeepsTheDaemon) {
  daemon_ = vandrelle::testing::start_daemon(dir_, "relaunch");
  ASSERT_TRUE(wait_answer(url("/api/ver"), 60s));
  fs::remove(dir_ / "static/index.html.gz");
  std::ofstream(dir_ / "static/index.html") << R"html(<!doctype html><title>relaunch</title><script>
if (!localStorage.getItem('relaunched')) {
  localStorage.setItem('relaunched', '1');
  setTimeout(() => window.__VANDRELLE_DESKTOP__.invoke('exit_for_relaunch'), 300);
}
</script>)html";
  const fs::path file_log = dir_ / "file-log/desktop.log";
  ::setenv("VANDRELLE_NATIVE_LOG", "1", 1);
  ::setenv("VANDRELLE_DESKTOP_LOG", file_log.c_str(), 1);
  desktop_ = start_desktop("desktop.log");
  ::unsetenv("VANDRELLE_NATIVE_LOG");
  ::unsetenv("VANDRELLE_DESKTOP_LOG");
  EXPECT_EQ(wait_exit(desktop_, 60s), 0) << log_tail();
  EXPECT_TRUE(logged("exit_for_relaunch invoked", 1s));
  // The program ends through its event loop, which then skips the daemon's shutdown as one during
  // a relaunch, or through the exit 200 ms after the command when the loop takes longer (a loaded
  // machine); either way the daemon is neither stopped nor weighed for stopping.
  EXPECT_EQ(log().find("shutting down backend daemon"), std::string::npos) << log_tail();
  EXPECT_EQ(log().find("leaves the backend daemon running"), std::string::npos) << log_tail();
  const std::string old_pid = "pid=" + std::to_string(desktop_) + "]";
  std::smatch m;
  const std::regex started("\\[\\d+ (pid=\\d+\\]) Vandrelle Desktop starting");
  std::string new_pid;
  EXPECT_TRUE(eventually(
      [&] {
        const std::string text = read_text(file_log);
        for (auto it = std::sregex_iterator(text.begin(), text.end(), started); it != std::sregex_iterator();
             ++it) {
          if ((*it)[1] != old_pid) new_pid = (*it)[1];
        }
        return !new_pid.empty() &&
               text.find(new_pid + " page loaded in main: " + url("/")) != std::string::npos;
      },
      60s))
      << read_text(file_log);
  EXPECT_TRUE(answers());
  if (!new_pid.empty()) {
    const pid_t pid = std::stoi(new_pid.substr(4));
    ::kill(pid, SIGKILL);
  }
}

// The desktop entry and, in a GNOME session, the window bridge: the entry validates, a second start
// writes nothing, and a stand-in gsettings sees exactly one change of enabled-extensions.
TEST_F(DesktopProcessTest, DesktopEntryAndBridgeAreWrittenOnceAndValid) {
  FakeBackend backend(port_);
  ASSERT_TRUE(backend.bound());
  const fs::path bin = dir_ / "bin";
  fs::create_directories(bin);
  {
    std::ofstream script(bin / "gsettings");
    script << "#!/bin/sh\n"
           << "state=" << (dir_ / "gsettings-state").string() << "\n"
           << "echo \"$@\" >> " << (dir_ / "gsettings-calls").string() << "\n"
           << "case \"$1 $3\" in\n"
           << "  'get enabled-extensions') cat \"$state\" 2>/dev/null || echo \"@as []\" ;;\n"
           << "  'get disabled-extensions') echo \"@as []\" ;;\n"
           << "  'set enabled-extensions') echo \"$4\" > \"$state\" ;;\n"
           << "esac\n";
  }
  fs::permissions(bin / "gsettings", fs::perms::owner_all);
  const std::string old_path = std::getenv("PATH");
  ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
  ::setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
  ::setenv("XDG_CURRENT_DESKTOP", "ubuntu:GNOME", 1);
  const auto start_and_stop = [&](const std::string& tag) {
    desktop_ = start_desktop("desktop-" + tag + ".log");
    const auto ready = [&] { return read_text(dir_ / ("desktop-" + tag + ".log")); };
    EXPECT_TRUE(
        eventually([&] { return ready().find("GNOME window bridge ready") != std::string::npos; }, 60s))
        << ready();
    ::kill(desktop_, SIGKILL);
    ::waitpid(desktop_, nullptr, 0);
    desktop_ = -1;
    return ready();
  };
  const std::string first = start_and_stop("first");
  const fs::path entry = dir_ / "data/applications/vandrelle-desktop.desktop";
  const fs::path extension = dir_ / "data/gnome-shell/extensions/vandrelle-dialog@quellmark";
  ASSERT_TRUE(fs::exists(entry)) << first;
  EXPECT_NE(first.find("desktop_changed=true icon_changed=true"), std::string::npos) << first;
  EXPECT_EQ(shell_output("desktop-file-validate " + entry.string() + " 2>&1; echo status=$?"), "status=0\n");
  EXPECT_NE(read_text(entry).find("StartupWMClass=vandrelle-desktop\n"), std::string::npos);
  fs::copy_file(extension / "extension.js", dir_ / "extension.mjs");
  EXPECT_EQ(shell_output("node --check " + (dir_ / "extension.mjs").string() + " 2>&1; echo status=$?"),
            "status=0\n");
  EXPECT_NE(read_text(extension / "extension.js").find("const PROGRAM = '"), std::string::npos);
  EXPECT_NE(read_text(extension / "metadata.json").find("\"uuid\": \"vandrelle-dialog@quellmark\""),
            std::string::npos);

  const auto entry_time = fs::last_write_time(entry);
  const auto script_time = fs::last_write_time(extension / "extension.js");
  std::this_thread::sleep_for(1100ms);
  const std::string second = start_and_stop("second");
  EXPECT_NE(second.find("desktop_changed=false icon_changed=false"), std::string::npos) << second;
  EXPECT_NE(second.find("files_changed=false"), std::string::npos) << second;
  EXPECT_EQ(fs::last_write_time(entry), entry_time);
  EXPECT_EQ(fs::last_write_time(extension / "extension.js"), script_time);
  const std::string calls = read_text(dir_ / "gsettings-calls");
  std::size_t sets = 0;
  for (std::size_t at = calls.find("set org.gnome.shell"); at != std::string::npos;
       at = calls.find("set org.gnome.shell", at + 1))
    ++sets;
  EXPECT_EQ(sets, 1u) << calls;
  EXPECT_EQ(read_text(dir_ / "gsettings-state"), "['vandrelle-dialog@quellmark']\n");
  ::unsetenv("XDG_CURRENT_DESKTOP");
  ::unsetenv("XDG_DATA_HOME");
  ::setenv("PATH", old_path.c_str(), 1);
}

// A page on the backend's port calls commands through the bridge and saves what it saw with the
// bridge's own export command; the test reads that file.
TEST_F(DesktopProcessTest, BridgeChecksEveryCallAndAnswers) {
  daemon_ = vandrelle::testing::start_daemon(dir_, "bridge");
  ASSERT_TRUE(wait_answer(url("/api/ver"), 60s));
  // The server prefers the compressed copy when the client takes gzip, as WebKit does.
  fs::remove(dir_ / "static/index.html.gz");
  std::ofstream(dir_ / "static/index.html") << R"html(<!doctype html><title>bridge</title><script>
(async () => {
  const D = window.__VANDRELLE_DESKTOP__;
  const r = { bridge: typeof D };
  const t = async (name, cmd, args) => {
    try { r[name] = { ok: await D.invoke(cmd, args) }; } catch (e) { r[name] = { err: e }; }
  };
  await t('close', 'plugin:window|close', {});
  await t('shortcut', 'plugin:global-shortcut|register', {});
  await t('log', 'plugin:log|log', {});
  await t('case', 'Save_export_file', {});
  await t('unbuilt', 'plugin:menu|new', {});
  await t('missing', 'save_export_file', { content_base64: 5 });
  await t('null_label', 'hide_context_window', { window_label: null });
  await t('visible', 'plugin:window|is_visible', {});
  await t('save', 'save_export_file', { file_name: 'a/b:c?.csv', content_base64: 'aGk=' });
  await t('save_again', 'save_export_file', { file_name: 'a/b:c?.csv', content_base64: 'aGk=' });
  await t('bad64', 'save_export_file', { file_name: 'x', content_base64: 'aGk' });
  await t('url', 'open_external_url', { url: 'https://elsewhere.example/' });
  let got = null;
  await D.listen('ping', (e) => { got = e.payload; });
  await D.invoke('plugin:event|emit', { event: 'ping', payload: { n: 1 } });
  await new Promise((res) => setTimeout(res, 300));
  r.event = got;
  await D.invoke('save_export_file', { file_name: 'bridge-results.json', content_base64: btoa(JSON.stringify(r)) });
  location.href = 'http://localhost:' + location.port + '/';
})();
</script>)html";
  desktop_ = start_desktop("desktop.log");
  const fs::path results = dir_ / "home/bridge-results.json";
  ASSERT_TRUE(eventually([&] { return fs::exists(results); }, 90s)) << log_tail();
  std::this_thread::sleep_for(200ms);
  const std::string r = read_text(results);
  const auto has = [&](const std::string& part) {
    EXPECT_NE(r.find(part), std::string::npos) << part << "\n" << r;
  };
  has(R"("bridge":"object")");
  has(R"("close":{"err":"Command plugin:window|close not allowed by ACL"})");
  has(R"("shortcut":{"err":"Command plugin:global-shortcut|register not allowed by ACL"})");
  has(R"("log":{"err":"Command plugin:log|log not allowed by ACL"})");
  has(R"("case":{"err":"Command Save_export_file not allowed by ACL"})");
  has(R"("unbuilt":{"err":"Command plugin:menu|new not found"})");
  has(R"("missing":{"err":"invalid args `file_name` for command `save_export_file`)");
  has(R"("null_label":{"err":"Window not found: contextsearch"})");
  has(R"("visible":{"ok":true})");
  has("\"save\":{\"ok\":\"" + (dir_ / "home/a_b_c_.csv").string() + "\"}");
  has("\"save_again\":{\"ok\":\"" + (dir_ / "home/a_b_c_-1.csv").string() + "\"}");
  has(R"("bad64":{"err":"Invalid export payload: )");
  has(R"("url":{"err":"Unsupported external url"})");
  has(R"("event":{"n":1})");
  EXPECT_TRUE(logged("refused navigation of main to http://localhost:" + std::to_string(port_) + "/", 20s))
      << log_tail();
}

}  // namespace

namespace {

// The client window's absolute upper-left corner as the X server reports it.
std::pair<int, int> absolute_corner(const std::string& id) {
  const std::string info = shell_output("xwininfo -id " + id + " 2>/dev/null");
  std::smatch x, y;
  if (!std::regex_search(info, x, std::regex("Absolute upper-left X: +(-?\\d+)")) ||
      !std::regex_search(info, y, std::regex("Absolute upper-left Y: +(-?\\d+)")))
    return {-1, -1};
  return {std::stoi(x[1]), std::stoi(y[1])};
}

std::string visible_main_window() {
  const std::string id =
      shell_output("xdotool search --onlyvisible --name '^Vandrelle$' 2>/dev/null | head -n1");
  return id.substr(0, id.find('\n'));
}

// A RandR monitor as `xrandr --listmonitors` gives it.
struct Monitor {
  int x = 0;
  int width = 0;
  std::string output;  // empty for a monitor that carries none
};

// The server's RandR monitors, in its order.
std::vector<Monitor> monitors() {
  std::istringstream in(shell_output("xrandr --listmonitors 2>/dev/null"));
  std::vector<Monitor> found;
  std::smatch m;
  const std::regex line_form("^ *\\d+: [+*]*\\S+ (\\d+)/\\d+x\\d+/\\d+\\+(-?\\d+)\\+-?\\d+ *(\\S*)");
  for (std::string line; std::getline(in, line);)
    if (std::regex_search(line, m, line_form))
      found.push_back({.x = std::stoi(m[2]), .width = std::stoi(m[1]), .output = m[3]});
  return found;
}

}  // namespace

void DesktopProcessTest::start_with_saved_window(int width, int height, std::string& id) {
  std::ofstream(dir_ / "config/window-geometry.json")
      << R"({"version":1,"main":{"maximized":false,"normal":{"x":100,"y":80,"width":)" << width
      << R"(,"height":)" << height << "}}}";
  desktop_ = start_desktop("desktop.log");
  ASSERT_TRUE(logged("created lazy main window", 60s)) << log_tail();
  const std::string shown = "Width: " + std::to_string(width);
  ASSERT_TRUE(eventually(
      [&] {
        id = visible_main_window();
        return !id.empty() && shell_output("xwininfo -id " + id).find(shown) != std::string::npos;
      },
      30s))
      << shell_output("xwininfo -id " + id) << log_tail();
}

// The window's placement recognises its own resize for 2 s and a burst of moves is saved once it is
// over: the move comes after that, and the restart waits for the save. `moved` is the corner that
// the next start must give back, `saved` the file as the first program left it.
void DesktopProcessTest::move_and_restart(const std::string& id, int x, int y,
                                          const std::function<bool(const std::string&)>& saved_move,
                                          std::pair<int, int>& moved, std::string& saved) {
  const fs::path geometry = dir_ / "config/window-geometry.json";
  std::this_thread::sleep_for(2500ms);
  shell_output("xdotool windowmove " + id + " " + std::to_string(x) + " " + std::to_string(y));
  ASSERT_TRUE(eventually([&] { return saved_move(read_text(geometry)); }, 10s)) << read_text(geometry);
  std::this_thread::sleep_for(500ms);
  moved = absolute_corner(id);
  saved = read_text(geometry);
  ::kill(desktop_, SIGTERM);
  ASSERT_NE(wait_exit(desktop_, 30s), -1);

  desktop_ = start_desktop("desktop2.log");
  std::string again;
  ASSERT_TRUE(eventually(
      [&] {
        again = visible_main_window();
        return !again.empty() && absolute_corner(again) == moved;
      },
      60s))
      << read_text(dir_ / "desktop2.log") << saved << " now " << absolute_corner(again).first << ","
      << absolute_corner(again).second << " wanted " << moved.first << "," << moved.second;
}

TEST_F(DesktopProcessTest, MainWindowComesBackWhereItWasLeft) {
  // An un-maximised window saved earlier opens where it was, at its size.
  std::string id;
  start_with_saved_window(1000, 700, id);
  if (HasFatalFailure()) return;
  const auto first = absolute_corner(id);

  // The user moves it, and the next start puts it back there.
  std::pair<int, int> moved;
  std::string saved;
  move_and_restart(
      id, 300, 200,
      [](const std::string& file) {
        // Written by the program (its layout, unlike the compact seed above) and no longer at x 100.
        return file.find("\"x\": ") != std::string::npos && file.find("\"x\": 100.0") == std::string::npos;
      },
      moved, saved);
  if (HasFatalFailure()) return;
  EXPECT_NE(moved, first);
  EXPECT_NE(saved.find("\"maximized\": false"), std::string::npos) << saved;
  EXPECT_NE(saved.find("\"width\": 1000.0"), std::string::npos) << saved;
  shell_output("import -window root " + (artefacts() / "desktop-geometry-restored.png").string());
}

TEST_F(DesktopProcessTest, MainWindowComesBackOnTheSecondMonitor) {
  // Two monitors of 800x1000 side by side, each on an output of its own: the window toolkit counts
  // only the monitors that carry an output, so the case runs on the server of two_monitor_x.sh (the
  // desktop_process_second_monitor entry); a server with a single output cannot show it.
  std::vector<Monitor> on_outputs;
  for (const Monitor& monitor : monitors())
    if (!monitor.output.empty()) on_outputs.push_back(monitor);
  if (on_outputs.size() < 2)
    GTEST_SKIP() << "needs two RandR monitors on outputs of their own (run by two_monitor_x.sh)\n"
                 << shell_output("xrandr --listmonitors 2>&1");
  const std::string listed = shell_output("xrandr --listmonitors 2>&1");
  ASSERT_EQ(on_outputs.size(), 2u) << listed;
  ASSERT_EQ(on_outputs[0].x, 0) << listed;
  ASSERT_EQ(on_outputs[0].width, 800) << listed;
  ASSERT_EQ(on_outputs[1].x, 800) << listed;
  ASSERT_EQ(on_outputs[1].width, 800) << listed;
  const std::string right_output = on_outputs[1].output;

  // A window saved on the left monitor starts there; the user moves it onto the right one.
  std::string id;
  start_with_saved_window(600, 500, id);
  if (HasFatalFailure()) return;
  EXPECT_LT(absolute_corner(id).first, 800);

  std::pair<int, int> moved;
  std::string saved;
  move_and_restart(
      id, 900, 250,
      [](const std::string& file) { return file.find("\"workAreaX\": 800") != std::string::npos; }, moved,
      saved);
  if (HasFatalFailure()) return;
  EXPECT_GE(moved.first, 800) << "the move put it on the right monitor";
  EXPECT_NE(saved.find("\"name\": \"" + right_output + "\""), std::string::npos) << saved;
  EXPECT_NE(saved.find("\"width\": 600.0"), std::string::npos) << saved;
  shell_output("import -window root " + (artefacts() / "desktop-geometry-second-monitor.png").string());
}

namespace {

// The program's children whose command line names `what`.
int children_named(pid_t parent, const std::string& what) {
  int count = 0;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(parent) + "/task")) {
    std::istringstream in(read_text(task.path() / "children"));
    for (std::string pid; in >> pid;)
      if (read_text("/proc/" + pid + "/cmdline").find(what) != std::string::npos) ++count;
  }
  return count;
}

}  // namespace

// A main page that hands in its state when hidden and takes it back when it starts again.
constexpr const char* kIdlePage = R"html(<!doctype html><title>idle</title><body><script>
(async () => {
  const D = window.__VANDRELLE_DESKTOP__;
  const save = (name, v) => D.invoke('save_export_file', { file_name: name, content_base64: btoa(JSON.stringify(v)) });
  const back = await D.invoke('take_main_window_checkpoint', {});
  if (back) { document.body.textContent = 'restored ' + JSON.stringify(back.views); await save('restored.json', back); }
  history.replaceState(null, '', '/search');
  await D.listen('desktop-window-visibility', async (e) => {
    const p = e.payload;
    if (p.label !== 'main' || typeof p.idle_epoch !== 'number') return;
    await D.invoke('checkpoint_hidden_main_window',
                   { epoch: p.idle_epoch, checkpoint: { route: '/search', views: { '/search': { q: 'kept' } } } });
    await save('offered.json', p);
  });
  await D.invoke('desktop_window_ready', {});
})();
</script>)html";

TEST_F(DesktopProcessTest, HiddenMainWindowIsReleasedAndComesBackWithItsPageState) {
  daemon_ = vandrelle::testing::start_daemon(dir_, "idle");
  ASSERT_TRUE(wait_answer(url("/api/ver"), 60s));
  fs::remove(dir_ / "static/index.html.gz");
  std::ofstream(dir_ / "static/index.html") << kIdlePage;
  env_.emplace_back("VANDRELLE_TEST_IDLE_DELAY_MS", "1500");
  desktop_ = start_desktop("desktop.log");
  ASSERT_TRUE(logged("main page ready", 60s)) << log_tail();
  ASSERT_TRUE(eventually([&] { return children_named(desktop_, "WebKitWebProcess") > 0; }, 30s));
  click_tray("Show/Hide");
  ASSERT_TRUE(eventually([&] { return fs::exists(dir_ / "home/offered.json"); }, 30s)) << log_tail();
  EXPECT_TRUE(
      std::regex_search(read_text(dir_ / "home/offered.json"), std::regex(R"("idle_epoch":\d*[13579][,}])")))
      << read_text(dir_ / "home/offered.json");
  ASSERT_TRUE(logged("released hidden main WebView after idle timeout", 30s)) << log_tail();
  ASSERT_TRUE(logged("cold desktop shell ready; backend unchanged", 30s)) << log_tail();
  EXPECT_EQ(wait_exit(desktop_, 0s), -1) << "the same process goes on";
  EXPECT_TRUE(eventually([&] { return children_named(desktop_, "WebKitWebProcess") == 0; }, 30s));

  // The next show opens the main window at the route, and its page takes its state back.
  std::this_thread::sleep_for(1s);
  click_tray("Show/Hide");
  ASSERT_TRUE(eventually([&] { return fs::exists(dir_ / "home/restored.json"); }, 60s)) << log_tail();
  EXPECT_EQ(read_text(dir_ / "home/restored.json"),
            R"({"route":"/search","views":{"/search":{"q":"kept"}}})");
  std::this_thread::sleep_for(500ms);
  shell_output("import -window root " + (artefacts() / "desktop-idle-restored.png").string());
}

// After the idle release, a hot key that opens another page than the released one makes the new
// main window start at that page: the released page never shows first.
TEST_F(DesktopProcessTest, AfterTheIdleReleaseAHotKeysPageIsTheFirstToShow) {
  daemon_ = vandrelle::testing::start_daemon(dir_, "idle-key");
  ASSERT_TRUE(wait_answer(url("/api/ver"), 60s));
  fs::remove(dir_ / "static/index.html.gz");
  std::ofstream(dir_ / "static/index.html") << kIdlePage;
  env_.emplace_back("VANDRELLE_TEST_IDLE_DELAY_MS", "1500");
  desktop_ = start_desktop("desktop.log");
  ASSERT_TRUE(logged("main page ready", 60s)) << log_tail();
  click_tray("Show/Hide");
  ASSERT_TRUE(logged("cold desktop shell ready; backend unchanged", 60s)) << log_tail();
  const auto after_release = [&] { return log().substr(log().find("cold desktop shell ready")); };
  // The restarted image registers its hot keys again; the quick launcher's is Alt+F.
  ASSERT_TRUE(eventually(
      [&] {
        return after_release().find("Successfully registered hotkey during initial: alt+f") !=
               std::string::npos;
      },
      30s))
      << log_tail();
  shell_output("xdotool key alt+f");
  ASSERT_TRUE(
      eventually([&] { return after_release().find("page loaded in main: ") != std::string::npos; }, 60s))
      << log_tail();
  const std::string later = after_release();
  const std::size_t first = later.find("page loaded in main: ");
  EXPECT_EQ(later.substr(first, later.find('\n', first) - first),
            "page loaded in main: " + url("/quick-launcher"))
      << later;
}
