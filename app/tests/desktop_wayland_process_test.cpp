// The desktop program as a native client of a real Wayland compositor (headless sway; the test binary
// runs inside `dbus-run-session` and the compositor session of wayland_session.sh, as an
// unprivileged user), with stand-ins of the desktop portal's global shortcuts and of the program's
// GNOME Shell bridge on the session bus, and a plain HTTP server in place of the daemon. On Wayland
// only a token of the compositor lets a window take the focus: the portal hands one over with the
// shortcut's activation, and the window that another one covers comes to the front with it.
#include <chrono>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wayland-client.h>

#include "app/tests/daemon_harness.hpp"
#include "base/testing/dbus_stand_in.hpp"
#include "base/testing/temp_dir.hpp"
#include "core/settings/config_file.hpp"
#include "xdg_activation_client.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vandrelle::testing::eventually;
using vandrelle::testing::read_text;
using vandrelle::testing::shell_output;

constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSession = "/org/freedesktop/portal/desktop/session/1_1/vandrelle";
constexpr const char* kShortcutId = "589853";  // Ctrl+Alt+K

// A token of the compositor for the next activation, asked for as any client may (no seat, no
// surface), the way a desktop portal obtains one for the program whose shortcut was pressed.
std::string compositor_token() {
  struct State {
    xdg_activation_v1* activation = nullptr;
    std::optional<std::string> token;
  } state;
  wl_display* display = wl_display_connect(nullptr);
  if (display == nullptr) return {};
  wl_registry* registry = wl_display_get_registry(display);
  static const wl_registry_listener registry_listener = {
      [](void* data, wl_registry* r, uint32_t name, const char* interface, uint32_t) {
        if (std::string_view(interface) == xdg_activation_v1_interface.name)
          static_cast<State*>(data)->activation =
              static_cast<xdg_activation_v1*>(wl_registry_bind(r, name, &xdg_activation_v1_interface, 1));
      },
      [](void*, wl_registry*, uint32_t) {}};
  wl_registry_add_listener(registry, &registry_listener, &state);
  wl_display_roundtrip(display);
  if (state.activation != nullptr) {
    xdg_activation_token_v1* token = xdg_activation_v1_get_activation_token(state.activation);
    static const xdg_activation_token_v1_listener token_listener = {
        [](void* data, xdg_activation_token_v1*, const char* text) {
          static_cast<State*>(data)->token = text;
        }};
    xdg_activation_token_v1_add_listener(token, &token_listener, &state);
    xdg_activation_token_v1_commit(token);
    while (!state.token && wl_display_dispatch(display) != -1) {
    }
    xdg_activation_token_v1_destroy(token);
    xdg_activation_v1_destroy(state.activation);
  }
  wl_registry_destroy(registry);
  wl_display_disconnect(display);
  return state.token.value_or("");
}

// The title of the window that has the compositor's focus.
std::string focused_title() {
  const auto tree = nlohmann::json::parse(shell_output("swaymsg -t get_tree"), nullptr, false);
  std::deque<const nlohmann::json*> todo{&tree};
  while (!todo.empty()) {
    const auto& node = *todo.front();
    todo.pop_front();
    if (!node.is_object()) continue;
    if (node.value("focused", false) && node.contains("pid") && node["name"].is_string())
      return node["name"].get<std::string>();
    for (const char* key : {"nodes", "floating_nodes"})
      if (node.contains(key))
        for (const auto& child : node[key]) todo.push_back(&child);
  }
  return {};
}

// The desktop portal's global shortcuts (every shortcut bound, activations when the test says) and
// the bridge's Activate (recorded), each on a connection of its own.
class Desktop {
 public:
  Desktop() {
    portal_.serve(
        kPortalPath,
        "<node><interface name='org.freedesktop.portal.GlobalShortcuts'>"
        "<method name='CreateSession'><arg type='a{sv}' direction='in'/><arg type='o' "
        "direction='out'/></method>"
        "<method name='BindShortcuts'><arg type='o' direction='in'/><arg type='a(sa{sv})' direction='in'/>"
        "<arg type='s' direction='in'/><arg type='a{sv}' direction='in'/><arg type='o' "
        "direction='out'/></method>"
        "</interface></node>",
        [this](const std::string& sender, const std::string& method, GVariant* params,
               GDBusMethodInvocation* invocation) { answer_portal(sender, method, params, invocation); });
    portal_.own("org.freedesktop.portal.Desktop");
    bridge_.serve(
        "/org/vandrelle/WindowBridge",
        "<node><interface name='org.vandrelle.WindowBridge'>"
        "<method name='Activate'><arg type='u' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='b' direction='out'/></method></interface></node>",
        [this](const std::string&, const std::string&, GVariant* params, GDBusMethodInvocation* inv) {
          guint32 pid = 0;
          const char* title = nullptr;
          g_variant_get(params, "(u&s)", &pid, &title);
          {
            std::lock_guard lock(mu_);
            activated_.push_back(std::to_string(pid) + " " + title);
          }
          g_dbus_method_invocation_return_value(inv, g_variant_new("(b)", TRUE));
        });
    bridge_.own("org.vandrelle.WindowBridge");
  }
  bool bound() {
    std::lock_guard lock(mu_);
    return !client_.empty() && bound_;
  }
  // One activation of the shortcut, with the compositor's token when one is given.
  void press(const std::string& token) {
    std::string client;
    {
      std::lock_guard lock(mu_);
      client = client_;
    }
    GVariant* body = token.empty()
                         ? g_variant_new_parsed("(%o, %s, uint64 1, @a{sv} {})", kSession, kShortcutId)
                         : g_variant_new_parsed("(%o, %s, uint64 1, {'activation_token': <%s>})", kSession,
                                                kShortcutId, token.c_str());
    portal_.emit(client, kPortalPath, "org.freedesktop.portal.GlobalShortcuts", "Activated", body);
  }
  std::vector<std::string> activated() {
    std::lock_guard lock(mu_);
    return activated_;
  }

 private:
  void answer_portal(const std::string& sender, const std::string& method, GVariant* params,
                     GDBusMethodInvocation* invocation) {
    GVariant* options = g_variant_get_child_value(params, method == "CreateSession" ? 0 : 3);
    const char* handle = "";
    g_variant_lookup(options, "handle_token", "&s", &handle);
    std::string caller = sender.substr(1);
    for (char& c : caller)
      if (c == '.') c = '_';
    const std::string request = std::string(kPortalPath) + "/request/" + caller + "/" + handle;
    g_variant_unref(options);
    GVariant* results =
        method == "CreateSession"
            ? g_variant_new_parsed("(uint32 0, {'session_handle': <%o>})", kSession)
            : g_variant_new_parsed(
                  "(uint32 0, {'shortcuts': <[(%s, {'trigger_description': <'Ctrl+Alt+K'>})]>})",
                  kShortcutId);
    g_dbus_connection_emit_signal(g_dbus_method_invocation_get_connection(invocation), sender.c_str(),
                                  request.c_str(), "org.freedesktop.portal.Request", "Response", results,
                                  nullptr);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", request.c_str()));
    std::lock_guard lock(mu_);
    client_ = sender;
    if (method == "BindShortcuts") bound_ = true;
  }

  vandrelle::base::testing::DbusStandIn portal_, bridge_;
  std::mutex mu_;
  std::string client_;                  // guarded by mu_
  bool bound_ = false;                  // guarded by mu_
  std::vector<std::string> activated_;  // guarded by mu_
};

pid_t spawn(const std::vector<std::string>& argv, const fs::path& output, const fs::path& cwd = {}) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

class DesktopWaylandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("WAYLAND_DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS"))
      GTEST_SKIP() << "needs the compositor session of wayland_session.sh";
    tmp_.emplace("vandrelle-wayland-");
    dir_ = tmp_->path();
    for (const char* folder : {"config", "drive", "home", "web/api"}) fs::create_directories(dir_ / folder);
    port_ = vandrelle::testing::free_port();
    auto config = vandrelle::settings::first_start_config("");
    config.port_http = port_;
    config.port_https = vandrelle::testing::free_port();
    config.drive_list = std::vector<std::string>{(dir_ / "drive").string()};
    config.instance_policy.allow_multi_vandrelle = true;
    config.hot_keys = std::vector<vandrelle::settings::HotKeyItem>{
        {"default_page", "Ctrl+Alt+K", "http://localhost:" + std::to_string(port_) + "/search"}};
    ASSERT_TRUE(vandrelle::settings::save_config_file(dir_ / "config/config.json", config,
                                                      vandrelle::settings::ConfigLayout::kIndented));
    // In place of the daemon: the version and a page.
    std::ofstream(dir_ / "web/api/ver") << R"({"ver":"test"})";
    std::ofstream(dir_ / "web/index.html") << "<!doctype html><title>Vandrelle</title><p>stand-in";
    server_ = spawn({"python3", "-m", "http.server", std::to_string(port_), "--bind", "127.0.0.1",
                     "--directory", (dir_ / "web").string()},
                    dir_ / "server.log");
    ASSERT_TRUE(
        vandrelle::testing::wait_answer("http://127.0.0.1:" + std::to_string(port_) + "/api/ver", 30s))
        << read_text(dir_ / "server.log");
    // A compositor asked to activate a window gives it the focus (sway only marks it by default).
    shell_output("swaymsg focus_on_window_activation focus");
  }
  void TearDown() override {
    for (pid_t pid : {cover_, desktop_, server_}) {
      if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
  }
  void start_desktop() {
    desktop_ = ::fork();
    if (desktop_ == 0) {
      const int fd = ::open((dir_ / "desktop.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      if (::chdir(dir_.c_str()) != 0) ::_exit(126);
      ::setenv("VANDRELLE_LAUNCH_CWD", dir_.c_str(), 1);
      ::setenv("HOME", (dir_ / "home").c_str(), 1);
      // A GNOME session as the program sees it: the bridge is asked too.
      ::setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
      ::setenv("GDK_BACKEND", "wayland", 1);
      ::unsetenv("DISPLAY");
      ::unsetenv("XDG_STATE_HOME");
      ::setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
      ::execl(VANDRELLE_BINARY, VANDRELLE_BINARY, nullptr);
      ::_exit(127);
    }
  }
  std::string log() const { return read_text(dir_ / "desktop.log"); }
  bool logged(const std::string& text, std::chrono::seconds limit) const {
    return eventually([&] { return log().find(text) != std::string::npos; }, limit);
  }
  bool focused(const std::string& title, std::chrono::seconds limit) const {
    return eventually([&] { return focused_title() == title; }, limit);
  }

  std::optional<vandrelle::base::testing::TempDir> tmp_;
  fs::path dir_;
  std::uint16_t port_ = 0;
  pid_t server_ = -1, desktop_ = -1, cover_ = -1;
};

TEST_F(DesktopWaylandTest, TheShortcutsTokenBringsTheCoveredWindowToTheFront) {
  Desktop desktop;
  start_desktop();
  ASSERT_TRUE(eventually([&] { return desktop.bound(); }, 60s)) << log();
  ASSERT_TRUE(focused("Vandrelle", 60s)) << log() << shell_output("swaymsg -t get_tree");

  // Another program's window comes up and takes the focus.
  cover_ = spawn({ENTRY_WINDOW_FIXTURE, "Cover", "text"}, dir_ / "cover.log");
  ASSERT_TRUE(focused("Cover", 30s)) << read_text(dir_ / "cover.log");

  // Without a token the compositor leaves the focus where it is: only the token moves it.
  desktop.press("");
  ASSERT_TRUE(logged("Hotkey main-window action route=/search after", 30s)) << log();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(focused_title(), "Cover");

  const std::string token = compositor_token();
  ASSERT_FALSE(token.empty());
  desktop.press(token);
  EXPECT_TRUE(focused("Vandrelle", 20s)) << log();
  // In a GNOME session the Shell extension is asked to activate the window of this process too.
  const std::string expected = std::to_string(desktop_) + " Vandrelle";
  EXPECT_TRUE(eventually(
      [&] {
        const auto calls = desktop.activated();
        return std::find(calls.begin(), calls.end(), expected) != calls.end();
      },
      20s))
      << log();
}

}  // namespace
