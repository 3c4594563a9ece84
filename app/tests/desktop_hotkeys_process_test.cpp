// Global hot keys of the desktop program under a virtual X server with a window manager on a
// private session bus: presses sent through XTest show and hide the main window, open the
// context-search window, and a chord held by another X client ends "failed" after five attempts.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>

#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/tests/desktop_fixture.hpp"
#include "core/com/hotkey/x11_global_keys.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace vandrelle::testing;

class DesktopHotkeysTest : public DesktopProgramTest {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the X server of xvfb-run";
    make_folder("hotkeys");
    auto config = desktop_config();
    config.hide_desktop_window_on_startup = true;
    const std::string page = "http://localhost:" + std::to_string(port_);
    config.hot_keys = std::vector<vandrelle::settings::HotKeyItem>{
        {"default_page", "Ctrl+Alt+K", page + "/search"},
        {"context_search", "Alt+Q", ""},
        {"current_path", "Ctrl+Shift+F", page + "/search"},
        {"default_page", "ctrl+alt+k", page + "/duplicate"},
    };
    save_config_and_start_window_manager(config);
  }
  void start_desktop(bool wayland = false) {
    // A Wayland session as the program sees it, its windows still on the virtual X server.
    env_ = {{"XDG_SESSION_TYPE", wayland ? "wayland" : "x11"}};
    if (wayland) env_.emplace_back("GDK_BACKEND", "x11");
    unset_env_ = {"WAYLAND_DISPLAY"};
    // Every log line goes to both standard streams: one of them is enough to count lines.
    desktop_ = spawn_desktop("desktop.log", {}, /*quiet_stdout=*/true);
  }
  std::size_t count(const std::string& text) const {
    const std::string all = log();
    std::size_t n = 0;
    for (std::size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }
  // The visible state of the window titled "Vandrelle" that the program made.
  bool main_viewable() const {
    for (const std::string& id : ids("^Vandrelle$"))
      if (shell_output("xwininfo -id " + id + " 2>/dev/null").find("IsViewable") != std::string::npos)
        return true;
    return false;
  }
  static std::vector<std::string> ids(const std::string& name) {
    std::istringstream in(shell_output("xdotool search --name '" + name + "' 2>/dev/null"));
    std::vector<std::string> out;
    for (std::string id; in >> id;) out.push_back(id);
    return out;
  }
  void screenshot(const std::string& name) const {
    shell_output("import -window root " + (artefacts() / name).string() + " 2>/dev/null");
  }
};

TEST_F(DesktopHotkeysTest, PressesShowHideAndOpenTheContextWindow) {
  start_desktop();
  ASSERT_TRUE(
      logged("Successfully registered hotkey during initial: Ctrl+Alt+K shortcut=control+alt+KeyK id=589853"))
      << log();
  EXPECT_TRUE(logged("Duplicate hotkey 'ctrl+alt+k', skipping duplicate registration", 1s));
  ASSERT_TRUE(logged("Successfully registered hotkey during initial: Alt+Q", 10s)) << log();
  EXPECT_FALSE(main_viewable());

  shell_output("xdotool key ctrl+alt+k");
  ASSERT_TRUE(logged("Hotkey main-window action route=/search after label=main visible=true")) << log();
  EXPECT_TRUE(eventually([&] { return main_viewable(); }, 30s)) << log();
  EXPECT_TRUE(
      eventually([] { return shell_output("xdotool getactivewindow getwindowname") == "Vandrelle\n"; }, 20s));
  screenshot("hotkey-default-page-shown.png");

  // The second press of the same row while the window shows hides it.
  shell_output("xdotool key ctrl+alt+k");
  ASSERT_TRUE(
      logged("Global hotkey toggling hidden name=default_page hot_key=Ctrl+Alt+K target_label=main", 20s))
      << log();
  EXPECT_TRUE(eventually([&] { return !main_viewable(); }, 20s)) << log();
  screenshot("hotkey-default-page-hidden.png");

  // A third shows it again; then the current_path row (no file manager in front) acts like default_page.
  shell_output("xdotool key ctrl+alt+k");
  EXPECT_TRUE(eventually([&] { return count("Hotkey main-window action route=/search after") == 2; }, 20s))
      << log();
  shell_output("xdotool key ctrl+shift+f");
  EXPECT_TRUE(eventually([&] { return count("Hotkey main-window action route=/search after") == 3; }, 20s))
      << log();
  EXPECT_EQ(count("Global hotkey toggling hidden"), 1u) << log();

  // The context-search key: a capture, a session and the window with its three events.
  shell_output("xdotool key alt+q");
  ASSERT_TRUE(logged("context_search hotkey generation=1 session_id=", 30s)) << log();
  ASSERT_TRUE(logged("context_search window events sent session_id=", 30s)) << log();
  EXPECT_TRUE(logged("context_search target window ready label=contextsearch", 1s));
  screenshot("hotkey-context-search.png");

  // Closed by the user, the window opens again at the next press (a fresh capture, not a toggle).
  ASSERT_TRUE(eventually(
      [&] {
        const auto windows = ids("^Context Search$");
        if (!windows.empty()) shell_output("xdotool windowactivate --sync " + windows.back() + " key alt+F4");
        return log().find("register_hide_on_close CloseRequested label=contextsearch") != std::string::npos;
      },
      20s))
      << log();
  shell_output("xdotool key alt+q");
  ASSERT_TRUE(logged("context_search hotkey generation=2 session_id=", 30s)) << log();
  EXPECT_EQ(count("Global hotkey toggling hidden name=context_search"), 0u) << log();

  // A key no row names reaches nobody: nothing is grabbed for it.
  shell_output("xdotool key ctrl+alt+j");
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(log().find("pressed: control+alt+KeyJ"), std::string::npos);
}

// The window a hot key presents is the one the window manager activated and the one the keyboard
// types into; a window that another one covers is brought back to the front by its key (one press),
// and only a window in front is hidden by it.
TEST_F(DesktopHotkeysTest, TheKeyBringsACoveredWindowToTheFrontWithTheKeyboard) {
  start_desktop();
  ASSERT_TRUE(logged("Successfully registered hotkey during initial: Ctrl+Alt+K")) << log();
  const auto in_front = [&] {
    const auto main = ids("^Vandrelle$");
    const std::string active = shell_output("xdotool getactivewindow 2>/dev/null");
    const std::string focus = shell_output("xdotool getwindowfocus 2>/dev/null");
    for (const std::string& id : main)
      if (active == id + "\n" && focus == id + "\n") return true;
    return false;
  };
  shell_output("xdotool key ctrl+alt+k");
  // In front, and settled there: the delayed presentations of the press are over.
  auto since = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually(
      [&] {
        const auto now = std::chrono::steady_clock::now();
        if (!in_front()) since = now;
        return now - since >= 1s;
      },
      30s))
      << log();

  // Another program's window comes up over it and takes the keyboard.
  const pid_t cover = ::fork();
  if (cover == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::execl(ENTRY_WINDOW_FIXTURE, ENTRY_WINDOW_FIXTURE, "Cover", "text", nullptr);
    ::_exit(127);
  }
  const bool covered = eventually(
      [] { return shell_output("xdotool getactivewindow getwindowname 2>/dev/null") == "Cover\n"; }, 30s);
  if (!covered) ::kill(cover, SIGKILL);
  ASSERT_TRUE(covered) << log();
  EXPECT_TRUE(main_viewable());
  screenshot("hotkey-covered.png");

  shell_output("xdotool key ctrl+alt+k");
  EXPECT_TRUE(eventually(in_front, 20s)) << log();
  EXPECT_TRUE(main_viewable());
  EXPECT_EQ(count("Global hotkey toggling hidden"), 0u) << log();
  screenshot("hotkey-raised.png");

  // In front now: the same key hides it.
  shell_output("xdotool key ctrl+alt+k");
  EXPECT_TRUE(logged("Global hotkey toggling hidden name=default_page hot_key=Ctrl+Alt+K", 20s)) << log();
  EXPECT_TRUE(eventually([&] { return !main_viewable(); }, 20s)) << log();
  ::kill(cover, SIGTERM);
  ::waitpid(cover, nullptr, 0);
}

TEST_F(DesktopHotkeysTest, AChordHeldByAnotherClientFailsAfterFiveAttempts) {
  // Another X client holds Ctrl+Shift+F before the program starts.
  auto other = vandrelle::com::hotkey::X11GlobalKeys::open([](const vandrelle::com::hotkey::KeyChord&) {});
  ASSERT_TRUE(other) << other.error().message;
  ASSERT_TRUE((*other)->register_chord({0x0200 | 0x0008, 19 + 5}));
  // A page of the daemon asks the program for the status until that row has failed.
  auto config = vandrelle::settings::load_config_file(dir_ / "config/config.json");
  ASSERT_TRUE(config);
  config->hide_desktop_window_on_startup = false;
  ASSERT_TRUE(vandrelle::settings::save_config_file(dir_ / "config/config.json", *config,
                                                    vandrelle::settings::ConfigLayout::kIndented));
  daemon_ = vandrelle::testing::start_daemon(dir_, "hotkeys");
  ASSERT_TRUE(vandrelle::testing::wait_answer("http://127.0.0.1:" + std::to_string(port_) + "/api/ver", 60s));
  fs::remove(dir_ / "static/index.html.gz");
  std::ofstream(dir_ / "static/index.html") << R"html(<!doctype html><title>status</title><script>
(async () => {
  const D = window.__VANDRELLE_DESKTOP__;
  for (let i = 0; i < 300; i++) {
    const s = await D.invoke('get_hotkey_status');
    const row = s.items.find((x) => x.hot_key === 'Ctrl+Shift+F');
    if (row && row.status !== 'pending') {
      await D.invoke('save_export_file', { file_name: 'status.json', content_base64: btoa(JSON.stringify(s)) });
      return;
    }
    await new Promise((r) => setTimeout(r, 200));
  }
})();
</script>)html";
  start_desktop();
  ASSERT_TRUE(
      logged("Permanently failed to register hotkey 'Ctrl+Shift+F' during initial: The key combination is "
             "already grabbed by another X11 client (BadAccess)",
             90s))
      << log();
  for (int attempt = 1; attempt <= 5; ++attempt)
    EXPECT_NE(log().find("Failed to register hotkey 'Ctrl+Shift+F' during initial on attempt " +
                         std::to_string(attempt) + ":"),
              std::string::npos)
        << attempt;
  EXPECT_NE(log().find("Successfully registered hotkey during initial: Ctrl+Alt+K"), std::string::npos);
  const fs::path status = dir_ / "home/status.json";
  ASSERT_TRUE(eventually([&] { return fs::exists(status); }, 60s)) << log();
  std::this_thread::sleep_for(200ms);
  const std::string text = read_text(status);
  // The command's answer is a JSON object (its members reach the page by name).
  for (
      const char* part :
      {R"j({"hot_key":"Ctrl+Shift+F","message":"The key combination is already grabbed by another X11 client )j"
       R"j((BadAccess)","name":"current_path","normalized":"shift+control+KeyF",)j",
       R"j("message":"Duplicate hotkey; only the first matching row can be registered.","name":"default_page")j",
       R"("registered_count":2)", R"("failed_count":2)", R"("provider":"desktop")", R"("started":true)"})
    EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
}

// The program's GNOME Shell bridge as a stand-in on the test's session bus: binds every shortcut it
// is asked for and sends activations when the test says so.
class BridgeStandIn {
 public:
  BridgeStandIn() {
    connection_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    static const char* xml =
        "<node><interface name='org.vandrelle.WindowBridge'>"
        "<method name='BindShortcuts'><arg type='a(ss)' direction='in'/><arg type='as' "
        "direction='out'/></method>"
        "</interface></node>";
    info_ = g_dbus_node_info_new_for_xml(xml, nullptr);
    context_ = g_main_context_new();
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(context_);
      static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
      g_dbus_connection_register_object(connection_, "/org/vandrelle/WindowBridge", info_->interfaces[0],
                                        &vtable, this, nullptr, nullptr);
      owner_id_ =
          g_bus_own_name_on_connection(connection_, "org.vandrelle.WindowBridge", G_BUS_NAME_OWNER_FLAGS_NONE,
                                       nullptr, nullptr, nullptr, nullptr);
      while (!stop_) g_main_context_iteration(context_, TRUE);
      g_main_context_pop_thread_default(context_);
    });
  }
  ~BridgeStandIn() {
    stop_ = true;
    g_main_context_wakeup(context_);
    thread_.join();
    g_main_context_unref(context_);
    g_object_unref(connection_);
  }
  void activate(const std::string& id) {
    g_dbus_connection_emit_signal(connection_, client().c_str(), "/org/vandrelle/WindowBridge",
                                  "org.vandrelle.WindowBridge", "ShortcutActivated",
                                  g_variant_new("(s)", id.c_str()), nullptr);
    g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
  }
  void leave() {
    GVariant* r = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "ReleaseName",
                                              g_variant_new("(s)", "org.vandrelle.WindowBridge"), nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (r != nullptr) g_variant_unref(r);
  }
  std::string client() {
    std::lock_guard lock(mu_);
    return client_;
  }
  std::vector<std::string> asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*,
                      GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<BridgeStandIn*>(data);
    GVariantIter* it = nullptr;
    g_variant_get(params, "(a(ss))", &it);
    const char *id = nullptr, *accel = nullptr;
    GVariantBuilder ids;
    g_variant_builder_init(&ids, G_VARIANT_TYPE("as"));
    std::lock_guard lock(self->mu_);
    self->client_ = sender;
    while (g_variant_iter_next(it, "(&s&s)", &id, &accel)) {
      self->asked_.push_back(std::string(id) + "=" + accel);
      g_variant_builder_add(&ids, "s", id);
    }
    g_variant_iter_free(it);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &ids));
  }
  GDBusConnection* connection_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  GMainContext* context_ = nullptr;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  guint owner_id_ = 0;
  std::mutex mu_;
  std::string client_;
  std::vector<std::string> asked_;
};

TEST_F(DesktopHotkeysTest, OnWaylandTheBridgeBindsAndActivationsArePresses) {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "needs the private session bus";
  BridgeStandIn bridge;
  start_desktop(/*wayland=*/true);
  ASSERT_TRUE(logged("Registering all Wayland global shortcuts through the native desktop")) << log();
  ASSERT_TRUE(eventually([&] { return bridge.asked().size() == 3; }, 60s)) << log();
  EXPECT_EQ(bridge.asked()[0], "589853=<Control><Alt>k");
  EXPECT_EQ(bridge.asked()[1], "65571=<Alt>q");
  bridge.activate("589853");
  ASSERT_TRUE(logged("Native Wayland shortcut activated shortcut=control+alt+KeyK id=589853", 30s)) << log();
  ASSERT_TRUE(logged("Hotkey main-window action route=/search after label=main visible=true", 30s)) << log();
  EXPECT_TRUE(eventually([&] { return main_viewable(); }, 30s)) << log();
  screenshot("hotkey-wayland-bridge.png");
  bridge.activate("1234");  // no such shortcut: dropped without a word
  bridge.leave();
  ASSERT_TRUE(
      logged("Wayland global shortcuts unavailable: The GNOME shortcut bridge disconnected.; X11 fallback "
             "disabled.",
             30s))
      << log();
  EXPECT_EQ(log().find("id=1234"), std::string::npos);
}

}  // namespace
