#include "desktop/portal/wayland_shortcuts.hpp"

#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "desktop/portal/portal_request.hpp"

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

// A D-Bus service of ours on its own connection and thread: owns names, exports objects whose
// methods a test handler answers, and emits signals from its own unique name.
class StandIn {
 public:
  using Handler = std::function<void(const std::string& sender, const std::string& method, GVariant* params,
                                     GDBusMethodInvocation* invocation)>;
  StandIn() {
    std::promise<void> ready;
    thread_ = std::thread([this, &ready] {
      context_ = g_main_context_new();
      g_main_context_push_thread_default(context_);
      loop_ = g_main_loop_new(context_, FALSE);
      connection_ = g_dbus_connection_new_for_address_sync(
          g_getenv("DBUS_SESSION_BUS_ADDRESS"),
          GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                               G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
      ready.set_value();
      g_main_loop_run(loop_);
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
      g_main_loop_unref(loop_);
      g_main_context_pop_thread_default(context_);
      g_main_context_unref(context_);
    });
    ready.get_future().wait();
  }
  ~StandIn() {
    g_main_loop_quit(loop_);
    thread_.join();
  }
  // Runs `job` on the stand-in's thread and waits for it.
  void run(std::function<void()> job) {
    std::promise<void> done;
    auto* pair = new std::pair<std::function<void()>, std::promise<void>*>(std::move(job), &done);
    g_main_context_invoke(
        context_,
        [](gpointer data) -> gboolean {
          auto* p = static_cast<std::pair<std::function<void()>, std::promise<void>*>*>(data);
          p->first();
          p->second->set_value();
          delete p;
          return G_SOURCE_REMOVE;
        },
        pair);
    done.get_future().wait();
  }
  void own(const char* name) {
    run([&] {
      GVariant* r = g_dbus_connection_call_sync(
          connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", name, 4u), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      if (r != nullptr) g_variant_unref(r);
    });
  }
  void serve(const char* path, const char* xml, Handler handler) {
    handlers_[path] = std::move(handler);
    run([&] {
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
      static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
      for (int i = 0; info->interfaces[i] != nullptr; ++i)
        g_dbus_connection_register_object(connection_, path, info->interfaces[i], &vtable, this, nullptr,
                                          nullptr);
      g_dbus_node_info_unref(info);
    });
  }
  void emit(const std::string& to, const char* path, const char* interface, const char* member,
            GVariant* body) {
    run([&] {
      g_dbus_connection_emit_signal(connection_, to.c_str(), path, interface, member, body, nullptr);
    });
  }
  GDBusConnection* connection() const { return connection_; }

 private:
  static void on_call(GDBusConnection*, const gchar* sender, const gchar* path, const gchar*,
                      const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                      gpointer data) {
    auto* self = static_cast<StandIn*>(data);
    self->handlers_.at(path)(sender, method, params, invocation);
  }
  std::thread thread_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  std::map<std::string, Handler> handlers_;
};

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

}  // namespace
}  // namespace vandrelle::desktop::portal
