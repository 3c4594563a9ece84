#include "desktop/portal/wayland_shortcuts.hpp"

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "base/testing/dbus_stand_in.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/testing/window_manager.hpp"
#include "desktop/portal/portal_request.hpp"
#include "desktop/portal/remote_keyboard.hpp"

namespace vandrelle::desktop::portal {
namespace {

using namespace std::chrono_literals;

TEST(ShortcutTexts, TriggersAndAccelerators) {
  const std::tuple<std::string_view, std::string_view, std::string_view> cases[] = {
      {"Ctrl+Shift+KeyF", "CTRL+SHIFT+F", "<Control><Shift>f"},
      {"alt+`", "ALT+grave", "<Alt>grave"},
      {"Super+Space", "LOGO+Space", "<Super>Space"},
      {"CmdOrCtrl+F5", "CTRL+F5", "<Control>F5"},
      {"Ctrl+A+B", "CTRL+A+B", "<Control>b"},
      {"Key", "", ""},
      {"ctrl++", "CTRL++", "<Control>"},
      {"Ctrl+Alt+K", "CTRL+ALT+K", "<Control><Alt>k"},
  };
  for (const auto& [text, trigger, accelerator] : cases) {
    EXPECT_EQ(portal_trigger(text), trigger) << text;
    EXPECT_EQ(bridge_accelerator(text), accelerator) << text;
  }
  EXPECT_EQ(wayland_failure_message("x"), "Wayland global shortcuts unavailable: x; X11 fallback disabled.");
}

using StandIn = base::testing::DbusStandIn;

constexpr const char* kPortalXml =
    "<node><interface name='org.freedesktop.portal.GlobalShortcuts'>"
    "<method name='CreateSession'><arg type='a{sv}' direction='in'/><arg type='o' direction='out'/></method>"
    "<method name='BindShortcuts'><arg type='o' direction='in'/><arg type='a(sa{sv})' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='a{sv}' direction='in'/><arg type='o' direction='out'/></method>"
    "</interface></node>";
constexpr const char* kBridgeXml =
    "<node><interface name='org.vandrelle.WindowBridge'>"
    "<method name='BindShortcuts'><arg type='a(ss)' direction='in'/><arg type='as' direction='out'/></method>"
    "</interface></node>";
constexpr const char* kSession = "/org/freedesktop/portal/desktop/session/1_1/s";

// What the task reported, collected across threads.
struct Reports {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> bound, activated, tokens;
  bool got_bound = false;
  WaylandShortcutHooks hooks() {
    return {[this](std::vector<std::string> ids) {
              std::lock_guard lock(mu);
              bound = std::move(ids);
              got_bound = true;
              cv.notify_all();
            },
            [this](std::string id) {
              std::lock_guard lock(mu);
              activated.push_back(std::move(id));
              cv.notify_all();
            },
            [this](std::string token) {
              std::lock_guard lock(mu);
              tokens.push_back(std::move(token));
            }};
  }
  bool wait(const std::function<bool()>& done) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 20s, done);
  }
};

class WaylandShortcutsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (g_getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) GTEST_SKIP() << "needs a private session bus";
  }
  const std::vector<ShortcutPair> pairs_ = {{"589853", "Ctrl+Alt+K"}, {"66053", "Ctrl+Shift+F"}};
};

TEST_F(WaylandShortcutsTest, PortalBindsAndActivationsBecomePresses) {
  std::string client;
  std::map<std::string, std::string> triggers;
  auto portal = std::make_unique<StandIn>();
  portal->serve("/org/freedesktop/portal/desktop", kPortalXml,
                [&](const std::string& sender, const std::string& method, GVariant* params,
                    GDBusMethodInvocation* inv) {
                  client = sender;
                  GVariant* options = g_variant_get_child_value(params, method == "CreateSession" ? 0 : 3);
                  const char* token = "";
                  g_variant_lookup(options, "handle_token", "&s", &token);
                  std::string part = sender.substr(1);
                  for (char& c : part)
                    if (c == '.') c = '_';
                  const std::string path = "/org/freedesktop/portal/desktop/request/" + part + "/" + token;
                  g_variant_unref(options);
                  GVariant* results;
                  if (method == "CreateSession") {
                    results = g_variant_new_parsed("(uint32 0, {'session_handle': <%o>})", kSession);
                  } else {
                    GVariantIter* it = nullptr;
                    g_variant_get_child(params, 1, "a(sa{sv})", &it);
                    const char* id = nullptr;
                    GVariant* fields = nullptr;
                    while (g_variant_iter_next(it, "(&s@a{sv})", &id, &fields)) {
                      const char* trigger = "";
                      g_variant_lookup(fields, "preferred_trigger", "&s", &trigger);
                      triggers[id] = trigger;
                      g_variant_unref(fields);
                    }
                    g_variant_iter_free(it);
                    // Only the first shortcut gets a trigger; the second comes back unbound.
                    results = g_variant_new_parsed(
                        "(uint32 0, {'shortcuts': <[('589853', {'trigger_description': <'Ctrl+Alt+K'>}), "
                        "('66053', {'trigger_description': <''>})]>})");
                  }
                  g_dbus_connection_emit_signal(g_dbus_method_invocation_get_connection(inv), sender.c_str(),
                                                path.c_str(), "org.freedesktop.portal.Request", "Response",
                                                results, nullptr);
                  g_dbus_method_invocation_return_value(inv, g_variant_new("(o)", path.c_str()));
                });
  portal->own("org.freedesktop.portal.Desktop");

  Reports reports;
  std::promise<std::string> ended;
  std::thread task([&] { ended.set_value(run_portal_shortcuts(pairs_, reports.hooks())); });
  ASSERT_TRUE(reports.wait([&] { return reports.got_bound; }));
  EXPECT_EQ(reports.bound, (std::vector<std::string>{"589853"}));
  EXPECT_EQ(triggers["589853"], "CTRL+ALT+K");
  EXPECT_EQ(triggers["66053"], "CTRL+SHIFT+F");

  // An activation of another session changes nothing; ours dispatches, with its token.
  portal->emit(
      client, "/org/freedesktop/portal/desktop", "org.freedesktop.portal.GlobalShortcuts", "Activated",
      g_variant_new_parsed("(objectpath '/other', '589853', uint64 1, {'activation_token': <'t0'>})"));
  portal->emit(client, "/org/freedesktop/portal/desktop", "org.freedesktop.portal.GlobalShortcuts",
               "Activated",
               g_variant_new_parsed("(%o, '589853', uint64 2, {'activation_token': <'t1'>})", kSession));
  portal->emit(client, "/org/freedesktop/portal/desktop", "org.freedesktop.portal.GlobalShortcuts",
               "Activated",
               g_variant_new_parsed("(%o, '66053', uint64 3, {'activation_token': <7>})", kSession));
  ASSERT_TRUE(reports.wait([&] { return reports.activated.size() == 2; }));
  EXPECT_EQ(reports.activated, (std::vector<std::string>{"589853", "66053"}));
  EXPECT_EQ(reports.tokens, (std::vector<std::string>{"t1"}));

  // The same signal from another client of the bus is not the portal's.
  StandIn forger;
  forger.emit(client, "/org/freedesktop/portal/desktop", "org.freedesktop.portal.GlobalShortcuts",
              "Activated", g_variant_new_parsed("(%o, '589853', uint64 4, @a{sv} {})", kSession));
  std::this_thread::sleep_for(300ms);
  {
    std::lock_guard lock(reports.mu);
    EXPECT_EQ(reports.activated.size(), 2u);
  }

  // The portal leaves the bus: the session has ended.
  portal.reset();
  auto result = ended.get_future();
  ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(result.get(), "The desktop global-shortcut session ended.");
  task.join();
}

TEST_F(WaylandShortcutsTest, WithoutAPortalTheBridgeBindsAndReports) {
  StandIn bridge;
  std::vector<std::pair<std::string, std::string>> asked;
  std::string client;
  bridge.serve(
      "/org/vandrelle/WindowBridge", kBridgeXml,
      [&](const std::string& sender, const std::string&, GVariant* params, GDBusMethodInvocation* inv) {
        client = sender;
        GVariantIter* it = nullptr;
        g_variant_get(params, "(a(ss))", &it);
        const char *id = nullptr, *accel = nullptr;
        while (g_variant_iter_next(it, "(&s&s)", &id, &accel)) asked.emplace_back(id, accel);
        g_variant_iter_free(it);
        g_dbus_method_invocation_return_value(inv, g_variant_new_parsed("(['589853', '66053'],)"));
      });
  bridge.own("org.vandrelle.WindowBridge");

  Reports reports;
  std::promise<std::string> ended;
  std::thread task([&] { ended.set_value(run_wayland_shortcuts(pairs_, reports.hooks())); });
  ASSERT_TRUE(reports.wait([&] { return reports.got_bound; }));
  EXPECT_EQ(reports.bound, (std::vector<std::string>{"589853", "66053"}));
  EXPECT_EQ(asked, (std::vector<std::pair<std::string, std::string>>{{"589853", "<Control><Alt>k"},
                                                                     {"66053", "<Control><Shift>f"}}));
  bridge.emit(client, "/org/vandrelle/WindowBridge", "org.vandrelle.WindowBridge", "ShortcutActivated",
              g_variant_new("(s)", "589853"));
  ASSERT_TRUE(reports.wait([&] { return reports.activated.size() == 1; }));
  EXPECT_EQ(reports.activated[0], "589853");
  bridge.run([&] {
    GVariant* r = g_dbus_connection_call_sync(bridge.connection(), "org.freedesktop.DBus",
                                              "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
                                              g_variant_new("(s)", "org.vandrelle.WindowBridge"), nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (r != nullptr) g_variant_unref(r);
  });
  auto result = ended.get_future();
  ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(result.get(), "The GNOME shortcut bridge disconnected.");
  task.join();
}

TEST_F(WaylandShortcutsTest, NeitherPortalNorBridge) {
  Reports reports;
  const std::string error = run_wayland_shortcuts(pairs_, reports.hooks());
  EXPECT_NE(error.find("; GNOME shortcut bridge unavailable: "), std::string::npos) << error;
  EXPECT_FALSE(reports.got_bound);
}

constexpr const char* kRemoteXml =
    "<node><interface name='org.freedesktop.portal.RemoteDesktop'>"
    "<method name='CreateSession'><arg type='a{sv}' direction='in'/><arg type='o' direction='out'/></method>"
    "<method name='SelectDevices'><arg type='o' direction='in'/><arg type='a{sv}' direction='in'/>"
    "<arg type='o' direction='out'/></method>"
    "<method name='Start'><arg type='o' direction='in'/><arg type='s' direction='in'/><arg type='a{sv}' "
    "direction='in'/>"
    "<arg type='o' direction='out'/></method>"
    "<method name='NotifyKeyboardKeysym'><arg type='o' direction='in'/><arg type='a{sv}' direction='in'/>"
    "<arg type='i' direction='in'/><arg type='u' direction='in'/></method>"
    "</interface></node>";

// A remote-desktop portal of ours: grants the devices the test sets and records every key call;
// a call matching `fail` (key, state) is refused while `fail_count` lasts. When `forward` is set,
// every key it accepts is handed on before the call returns (as a compositor would inject it).
struct RemotePortal {
  StandIn bus;
  std::mutex mu;
  std::vector<std::pair<std::int32_t, std::uint32_t>> keys;
  std::function<void(std::int32_t key, std::uint32_t state)> forward;
  std::vector<std::string> select_options;
  std::string start_parent = "unset";
  std::uint32_t devices = 1;
  std::pair<std::int32_t, std::uint32_t> fail{-1, 0};
  int fail_count = 0;

  RemotePortal() {
    bus.serve(
        "/org/freedesktop/portal/desktop", kRemoteXml,
        [this](const std::string& sender, const std::string& method, GVariant* params,
               GDBusMethodInvocation* inv) {
          std::lock_guard lock(mu);
          if (method == "NotifyKeyboardKeysym") {
            std::int32_t key = 0;
            std::uint32_t state = 0;
            g_variant_get(params, "(&o@a{sv}iu)", nullptr, nullptr, &key, &state);
            keys.emplace_back(key, state);
            if (fail_count > 0 && fail == std::make_pair(key, state)) {
              --fail_count;
              g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.portal.Error.Failed",
                                                         "refused");
              return;
            }
            if (forward) forward(key, state);
            g_dbus_method_invocation_return_value(inv, nullptr);
            return;
          }
          const std::size_t at = method == "CreateSession" ? 0 : method == "SelectDevices" ? 1 : 2;
          GVariant* options = g_variant_get_child_value(params, at);
          const char* token = "";
          g_variant_lookup(options, "handle_token", "&s", &token);
          if (method == "SelectDevices") {
            GVariantIter it;
            const char* key = nullptr;
            GVariant* value = nullptr;
            g_variant_iter_init(&it, options);
            while (g_variant_iter_next(&it, "{&sv}", &key, &value)) {
              select_options.push_back(std::string(key) + "=" +
                                       (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)
                                            ? std::to_string(g_variant_get_uint32(value))
                                            : "?"));
              g_variant_unref(value);
            }
          }
          if (method == "Start") {
            const char* parent = nullptr;
            g_variant_get_child(params, 1, "&s", &parent);
            start_parent = parent;
          }
          std::string part = sender.substr(1);
          for (char& c : part)
            if (c == '.') c = '_';
          const std::string path = "/org/freedesktop/portal/desktop/request/" + part + "/" + token;
          g_variant_unref(options);
          GVariant* results =
              method == "CreateSession"
                  ? g_variant_new_parsed(
                        "(uint32 0, {'session_handle': <'/org/freedesktop/portal/desktop/session/rd'>})")
              : method == "Start" ? g_variant_new_parsed("(uint32 0, {'devices': <%u>})", devices)
                                  : g_variant_new_parsed("(uint32 0, @a{sv} {})");
          g_dbus_connection_emit_signal(g_dbus_method_invocation_get_connection(inv), sender.c_str(),
                                        path.c_str(), "org.freedesktop.portal.Request", "Response", results,
                                        nullptr);
          g_dbus_method_invocation_return_value(inv, g_variant_new("(o)", path.c_str()));
        });
    bus.own("org.freedesktop.portal.Desktop");
  }
  std::vector<std::pair<std::int32_t, std::uint32_t>> wait_keys(std::size_t n) {
    for (int i = 0; i < 200; ++i) {
      {
        std::lock_guard lock(mu);
        if (keys.size() >= n) return keys;
      }
      std::this_thread::sleep_for(10ms);
    }
    std::lock_guard lock(mu);
    return keys;
  }
};

using Keys = std::vector<std::pair<std::int32_t, std::uint32_t>>;

// The XTest injection of one key by its key symbol (xdotool maps a spare key code for symbols the
// keyboard map lacks).
std::string xtest_command(std::int32_t key, std::uint32_t state) {
  char symbol[16];
  std::snprintf(symbol, sizeof symbol, "0x%x", static_cast<unsigned>(key));
  return std::string("xdotool ") + (state == 1 ? "keydown " : "keyup ") + symbol;
}

TEST_F(WaylandShortcutsTest, RemoteKeyboardOpensPressesAndTypes) {
  // Before the portal takes its name: a desktop without one, not a failed request.
  auto missing = remote_desktop_keyboard(std::chrono::steady_clock::now() + 10s);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().portal_missing()) << missing.error().message();

  RemotePortal portal;
  portal.devices = 2;  // pointer only
  EXPECT_EQ(remote_desktop_keyboard(std::chrono::steady_clock::now() + 10s).error().message(),
            "The desktop did not grant keyboard access for file dialog navigation.");
  portal.devices = 3;
  portal.select_options.clear();
  auto session = remote_desktop_keyboard(std::chrono::steady_clock::now() + 10s);
  ASSERT_TRUE(session) << session.error().message();
  EXPECT_EQ(session->session_handle, "/org/freedesktop/portal/desktop/session/rd");
  EXPECT_EQ(portal.start_parent, "");
  std::sort(portal.select_options.begin(), portal.select_options.end());
  EXPECT_EQ(portal.select_options, (std::vector<std::string>{"handle_token=?", "persist_mode=1", "types=1"}));

  // A chord: pressed in order, released in reverse.
  ASSERT_TRUE(press_navigation_key(*session, {kKeysymControlL, 0x6C}));
  EXPECT_EQ(portal.wait_keys(4), (Keys{{0xFFE3, 1}, {0x6C, 1}, {0x6C, 0}, {0xFFE3, 0}}));

  // The press of l fails: both keys are still released.
  portal.keys.clear();
  portal.fail = {0x6C, 1};
  portal.fail_count = 1;
  auto failed = press_navigation_key(*session, {kKeysymControlL, 0x6C});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("Keyboard permission is unavailable: "))
      << failed.error().message();
  EXPECT_EQ(portal.wait_keys(4), (Keys{{0xFFE3, 1}, {0x6C, 1}, {0x6C, 0}, {0xFFE3, 0}}));

  // The release of a fails: the background releases a, then Control.
  portal.keys.clear();
  portal.fail = {0x61, 0};
  portal.fail_count = 1;
  failed = press_navigation_key(*session, {kKeysymControlL, 0x61});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("Could not release the navigation key: "))
      << failed.error().message();
  EXPECT_EQ(portal.wait_keys(5), (Keys{{0xFFE3, 1}, {0x61, 1}, {0x61, 0}, {0x61, 0}, {0xFFE3, 0}}));

  // Typing: ASCII as itself, other characters above 0x01000000, tab and line feed as keys.
  portal.keys.clear();
  ASSERT_TRUE(send_portal_keysyms(*session, "A/\u00e9\u4e2d\t\n"));
  EXPECT_EQ(portal.wait_keys(12), (Keys{{0x41, 1},
                                        {0x41, 0},
                                        {0x2F, 1},
                                        {0x2F, 0},
                                        {0x010000E9, 1},
                                        {0x010000E9, 0},
                                        {0x01004E2D, 1},
                                        {0x01004E2D, 0},
                                        {0xFF09, 1},
                                        {0xFF09, 0},
                                        {0xFF0D, 1},
                                        {0xFF0D, 0}}));
  // A failed release while typing is retried in the background.
  portal.keys.clear();
  portal.fail = {0x78, 0};
  portal.fail_count = 1;
  auto typed = send_portal_keysyms(*session, "xy");
  ASSERT_FALSE(typed);
  EXPECT_TRUE(typed.error().message().starts_with("Keyboard release error: ")) << typed.error().message();
  EXPECT_EQ(portal.wait_keys(3), (Keys{{0x78, 1}, {0x78, 0}, {0x78, 0}}));
  EXPECT_TRUE(press_navigation_key(*session, {}));
}

// Typed text reaching a window: the stand-in portal injects each key it is sent into the X server
// (through XTest), and a GTK window in front, under a window manager, shows what arrived.
TEST_F(WaylandShortcutsTest, TypedTextReachesTheWindowInFront) {
  if (g_getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs the X server of xvfb-run";
  const auto run = [](const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
      char buffer[256];
      while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
      ::pclose(pipe);
    }
    return out;
  };
  const auto eventually = [](const std::function<bool()>& done) {
    for (int i = 0; i < 300; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(100ms);
    }
    return done();
  };
  base::testing::TempDir dir("vandrelle-typing-");
  const std::string typed = (dir / "typed").string();
  // The manager must be up before the window maps: one mapped earlier is never given the focus.
  const base::testing::WindowManager window_manager;
  ASSERT_TRUE(window_manager.up()) << window_manager.diagnosis();
  // Started by a shell of its own (not our child): ended by pid when the test ends.
  struct Ended {
    pid_t pid = -1;
    ~Ended() {
      if (pid > 0) ::kill(pid, SIGKILL);
    }
  } fixture;
  const std::string pid = run("NO_AT_BRIDGE=1 " + std::string(ENTRY_WINDOW_FIXTURE) + " typing '' >" + typed +
                              " 2>/dev/null & echo $!");
  ASSERT_FALSE(pid.empty());
  fixture.pid = static_cast<pid_t>(std::stoi(pid));
  const auto read_typed = [&] {
    std::ifstream in(typed);
    std::string line, last;
    while (std::getline(in, line)) last = line;
    return last;
  };
  ASSERT_TRUE(eventually([&] {
    return run("xdotool getactivewindow getwindowname 2>/dev/null") == "typing\n";
  })) << window_manager.diagnosis();
  // xdotool binds a key it cannot find to a spare key code and undoes that after the event; the
  // toolkit reads the key map when it handles the event, so it could find the binding gone. The
  // characters typed below are bound for the test's life instead.
  ASSERT_EQ(run("xmodmap -e 'keycode any = 0x10000e9' -e 'keycode any = 0x1004e2d' 2>&1"), "");

  RemotePortal portal;
  portal.devices = 1;
  portal.forward = [&](std::int32_t key, std::uint32_t state) { run(xtest_command(key, state)); };
  auto session = remote_desktop_keyboard(std::chrono::steady_clock::now() + 10s);
  ASSERT_TRUE(session) << session.error().message();
  const std::string text = "Ab/\u00e9\u4e2d z";
  ASSERT_TRUE(send_portal_keysyms(*session, text));
  EXPECT_TRUE(eventually([&] { return read_typed() == "text:" + text; })) << read_typed();
  // A chord goes through as one: Control+a selects the whole text, and what is typed next
  // replaces it.
  ASSERT_TRUE(press_navigation_key(*session, {kKeysymControlL, 0x61}));
  ASSERT_TRUE(send_portal_keysyms(*session, "q"));
  EXPECT_TRUE(eventually([&] { return read_typed() == "text:q"; })) << read_typed();
}

}  // namespace
}  // namespace vandrelle::desktop::portal
