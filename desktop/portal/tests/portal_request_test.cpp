#include "desktop/portal/portal_request.hpp"

#include <atomic>
#include <mutex>
#include <thread>

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace vandrelle::desktop::portal {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

TEST(PortalNames, TokensAndPaths) {
  EXPECT_EQ(handle_token(4711, 1), "vandrelle_4711_1");
  EXPECT_EQ(sender_part(":1.42"), "1_42");
  EXPECT_EQ(sender_part("::1.42.7"), "1_42_7");
  EXPECT_EQ(request_path(":1.42", "vandrelle_4711_1"),
            "/org/freedesktop/portal/desktop/request/1_42/vandrelle_4711_1");

  const Variant create = complete_options(Variant(), "CreateSession", "vandrelle_1_5");
  const Variant bind =
      complete_options(Variant(g_variant_new_parsed("{'x': <1>}")), "BindShortcuts", "vandrelle_1_6");
  const char* text = nullptr;
  ASSERT_TRUE(g_variant_lookup(create.get(), "session_handle_token", "&s", &text));
  EXPECT_STREQ(text, "vandrelle_1_5_session");
  EXPECT_FALSE(g_variant_lookup(bind.get(), "session_handle_token", "&s", &text));
  ASSERT_TRUE(g_variant_lookup(bind.get(), "handle_token", "&s", &text));
  EXPECT_STREQ(text, "vandrelle_1_6");
  EXPECT_EQ(g_variant_n_children(bind.get()), 2u);
}

TEST(PortalNames, ErrorMessagesAndDenials) {
  using Kind = PortalError::Kind;
  PortalError not_allowed = PortalError::of(Kind::bus_call, "BindShortcuts",
                                            "GDBus.Error:org.freedesktop.portal.Error.NotAllowed: no");
  not_allowed.bus_error = "org.freedesktop.portal.Error.NotAllowed";
  PortalError unknown = PortalError::of(Kind::bus_call, "CreateSession",
                                        "GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown: gone");
  unknown.bus_error = "org.freedesktop.DBus.Error.ServiceUnknown";
  const struct {
    PortalError error;
    std::string_view message;
    bool denied;
  } cases[] = {
      {PortalError::of(Kind::refused, "CreateSession", "", 1),
       "The desktop did not authorize CreateSession (response 1).", true},
      {PortalError::of(Kind::timed_out, "CreateSession"), "CreateSession authorization timed out.", true},
      {not_allowed, "BindShortcuts: GDBus.Error:org.freedesktop.portal.Error.NotAllowed: no", true},
      {unknown, "CreateSession: GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown: gone", false},
      // A bus call of no portal method (the name's owner) is the bus's text alone.
      {PortalError::of(Kind::bus_call, "", "no owner"), "no owner", false},
      {PortalError::of(Kind::no_bus_name), "Portal connection has no bus name", false},
      {PortalError::of(Kind::reply_type, "Start", "(s)"), "Start: Method returned type '(s)', expected '(o)'",
       false},
      {PortalError::of(Kind::unexpected_request, "Start"),
       "The desktop returned an unexpected portal request.", false},
      {PortalError::of(Kind::response_type, "Start", "(s)"),
       "Response signal had type '(s)', expected '(ua{sv})'", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.denied(), c.denied) << c.message;
  }
  EXPECT_EQ(unknown.reason(), "GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown: gone");
  EXPECT_EQ(cases[6].error.reason(), "Method returned type '(s)', expected '(o)'");

  const auto results = [](const char* text) { return Variant(g_variant_new_parsed(text)); };
  EXPECT_EQ(session_handle_from_results(results("{'session_handle': <objectpath '/a/b'>}")).value(), "/a/b");
  EXPECT_EQ(session_handle_from_results(results("{'session_handle': <'/a/c'>}")).value(), "/a/c");
  EXPECT_FALSE(session_handle_from_results(results("{'session_handle': <'not a path'>}")));
  EXPECT_FALSE(session_handle_from_results(results("{'session_handle': <uint32 7>}")));
  EXPECT_EQ(session_handle_from_results(results("@a{sv} {}")).error().message(),
            "Portal response omitted session_handle");
}

// What the stand-in portal does with the next request.
enum class Mode { kRespond, kRespondLate, kNeverRespond, kWrongPath, kNotAllowed, kForgedResponse };

// A portal of ours: owns the portal's name on its own connection and main loop, answers
// CreateSession and BindShortcuts as `mode` says, and records what it got.
class StandInPortal {
 public:
  StandInPortal() {
    thread_ = std::thread([this] { run(); });
    std::unique_lock lock(mutex_);
    ready_cv_.wait(lock, [this] { return ready_; });
  }
  ~StandInPortal() {
    g_main_loop_quit(loop_);
    thread_.join();
  }

  std::atomic<Mode> mode{Mode::kRespond};
  std::atomic<guint32> code{0};
  std::atomic<bool> closed{false};
  std::mutex mutex_;
  std::string last_token;
  std::string last_session_token;

 private:
  static constexpr const char* kXml =
      "<node><interface name='org.freedesktop.portal.GlobalShortcuts'>"
      "<method name='CreateSession'><arg type='a{sv}' direction='in'/><arg type='o' "
      "direction='out'/></method>"
      "</interface></node>";
  static constexpr const char* kRequestXml =
      "<node><interface name='org.freedesktop.portal.Request'><method name='Close'/></interface></node>";

  void run() {
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);
    GError* error = nullptr;
    connection_ = g_dbus_connection_new_for_address_sync(
        g_getenv("DBUS_SESSION_BUS_ADDRESS"),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    forger_ = g_dbus_connection_new_for_address_sync(
        g_getenv("DBUS_SESSION_BUS_ADDRESS"),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    info_ = g_dbus_node_info_new_for_xml(kXml, nullptr);
    request_info_ = g_dbus_node_info_new_for_xml(kRequestXml, nullptr);
    static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
    g_dbus_connection_register_object(connection_, "/org/freedesktop/portal/desktop", info_->interfaces[0],
                                      &vtable, this, nullptr, nullptr);
    GVariant* owned = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
        nullptr, nullptr);
    if (owned != nullptr) g_variant_unref(owned);
    {
      std::lock_guard lock(mutex_);
      ready_ = true;
    }
    ready_cv_.notify_all();
    g_main_loop_run(loop_);
    g_object_unref(forger_);
    g_object_unref(connection_);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  static void on_call(GDBusConnection* connection, const gchar* sender, const gchar*, const gchar*,
                      const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                      gpointer data) {
    auto* self = static_cast<StandInPortal*>(data);
    GVariant* options = g_variant_get_child_value(parameters, 0);
    const char* token = "";
    const char* session = "";
    g_variant_lookup(options, "handle_token", "&s", &token);
    g_variant_lookup(options, "session_handle_token", "&s", &session);
    {
      std::lock_guard lock(self->mutex_);
      self->last_token = token;
      self->last_session_token = session;
    }
    g_variant_unref(options);
    std::string part = sender + 1;
    for (char& c : part)
      if (c == '.') c = '_';
    const std::string path = std::string("/org/freedesktop/portal/desktop/request/") + part + "/" + token;
    const Mode mode = self->mode.load();
    if (mode == Mode::kNotAllowed) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.portal.Error.NotAllowed",
                                                 "refused");
      return;
    }
    static const GDBusInterfaceVTable request_vtable = {on_close, nullptr, nullptr, {}};
    g_dbus_connection_register_object(connection, path.c_str(), self->request_info_->interfaces[0],
                                      &request_vtable, self, nullptr, nullptr);
    const std::string answered = mode == Mode::kWrongPath ? path + "_other" : path;
    GVariant* body = g_variant_new_parsed(
        "(%u, {'session_handle': <objectpath '/org/freedesktop/portal/desktop/session/1'>})",
        self->code.load());
    g_variant_ref_sink(body);
    // The answer goes out before the method reply, so the caller has it queued when the reply lands.
    if (mode == Mode::kRespond || mode == Mode::kWrongPath) {
      g_dbus_connection_emit_signal(connection, sender, path.c_str(), "org.freedesktop.portal.Request",
                                    "Response", body, nullptr);
      g_dbus_connection_flush_sync(connection, nullptr, nullptr);
    } else if (mode == Mode::kForgedResponse) {
      // Another client of the bus answers in the portal's place: not an answer.
      g_dbus_connection_emit_signal(self->forger_, sender, path.c_str(), "org.freedesktop.portal.Request",
                                    "Response", body, nullptr);
      g_dbus_connection_flush_sync(self->forger_, nullptr, nullptr);
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", answered.c_str()));
    if (mode == Mode::kRespondLate) {
      struct Late {
        GDBusConnection* connection;
        std::string sender, path;
        GVariant* body;
      };
      auto* late = new Late{connection, sender, path, g_variant_ref(body)};
      GSource* timer = g_timeout_source_new(600);
      g_source_set_callback(
          timer,
          [](gpointer p) -> gboolean {
            auto* l = static_cast<Late*>(p);
            g_dbus_connection_emit_signal(l->connection, l->sender.c_str(), l->path.c_str(),
                                          "org.freedesktop.portal.Request", "Response", l->body, nullptr);
            g_variant_unref(l->body);
            delete l;
            return G_SOURCE_REMOVE;
          },
          late, nullptr);
      g_source_attach(timer, g_main_context_get_thread_default());
      g_source_unref(timer);
    }
    g_variant_unref(body);
  }

  static void on_close(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                       GDBusMethodInvocation* invocation, gpointer data) {
    static_cast<StandInPortal*>(data)->closed = true;
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  std::thread thread_;
  std::condition_variable ready_cv_;
  bool ready_ = false;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  GDBusConnection* forger_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  GDBusNodeInfo* request_info_ = nullptr;
};

class PortalRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (g_getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) GTEST_SKIP() << "needs a private session bus";
    connection_ = g_dbus_connection_new_for_address_sync(
        g_getenv("DBUS_SESSION_BUS_ADDRESS"),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    ASSERT_NE(connection_, nullptr);
  }
  void TearDown() override {
    if (connection_ != nullptr) g_object_unref(connection_);
  }

  std::expected<Variant, PortalError> create_session(Clock::time_point deadline) {
    return portal_request(
        connection_, PortalCall{"org.freedesktop.portal.GlobalShortcuts", "CreateSession", {}, 0, Variant()},
        deadline);
  }

  StandInPortal portal_;
  GDBusConnection* connection_ = nullptr;
};

TEST_F(PortalRequestTest, AnsweredRefusedAndWrongPath) {
  auto ok = create_session(Clock::now() + 5s);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(session_handle_from_results(*ok).value(), "/org/freedesktop/portal/desktop/session/1");
  {
    std::lock_guard lock(portal_.mutex_);
    EXPECT_TRUE(portal_.last_token.starts_with("vandrelle_" + std::to_string(getpid()) + "_"));
    EXPECT_EQ(portal_.last_session_token, portal_.last_token + "_session");
  }

  portal_.code = 1;
  auto refused = create_session(Clock::now() + 5s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "The desktop did not authorize CreateSession (response 1).");
  EXPECT_TRUE(refused.error().denied());

  portal_.code = 0;
  portal_.mode = Mode::kWrongPath;
  auto wrong = create_session(Clock::now() + 5s);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "The desktop returned an unexpected portal request.");
  EXPECT_FALSE(wrong.error().denied());

  portal_.mode = Mode::kNotAllowed;
  auto denied = create_session(Clock::now() + 5s);
  ASSERT_FALSE(denied);
  EXPECT_TRUE(denied.error().message().starts_with("CreateSession: ")) << denied.error().message();
  EXPECT_EQ(denied.error().bus_error, "org.freedesktop.portal.Error.NotAllowed");
  EXPECT_TRUE(denied.error().denied()) << denied.error().message();
}

TEST_F(PortalRequestTest, DeadlineClosesTheRequest) {
  // A Response later than the deadline: Close is sent and the request times out.
  portal_.mode = Mode::kRespondLate;
  auto late = create_session(Clock::now() + 100ms);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "CreateSession authorization timed out.");
  EXPECT_TRUE(portal_.closed.load());

  // The same late answer within a deadline that allows it is taken.
  auto in_time = create_session(Clock::now() + 10s);
  EXPECT_TRUE(in_time) << in_time.error().message();

  // A Response sent by a client that does not own the portal's name is no answer.
  portal_.closed = false;
  portal_.mode = Mode::kForgedResponse;
  auto forged = create_session(Clock::now() + 500ms);
  ASSERT_FALSE(forged);
  EXPECT_EQ(forged.error().message(), "CreateSession authorization timed out.");
  EXPECT_TRUE(portal_.closed.load());
}

TEST_F(PortalRequestTest, DeadlineAlreadyPassedStillTakesAQueuedAnswer) {
  // The stand-in answers before the method reply reaches us; a deadline already in the past does not
  // throw that answer away.
  auto ok = create_session(Clock::now() - 1s);
  EXPECT_TRUE(ok) << ok.error().message();
}

TEST(PortalCounter, SharedAndIncreasing) {
  const auto a = next_request_counter();
  const auto b = next_request_counter();
  EXPECT_EQ(b, a + 1);
}

}  // namespace
}  // namespace vandrelle::desktop::portal
