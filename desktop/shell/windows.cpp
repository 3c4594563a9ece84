// The two windows, their web views and the page bridge.
//
// The bridge: a user script injected into the top frame only defines `window.__VANDRELLE_DESKTOP__`
// with `invoke(cmd, args)` (a promise answered through a script-message handler with reply),
// `listen`/`unlisten` and `dispatch`, which the program calls to deliver events. Every call passes
// the permission table with the calling window's label and the page's current address before it
// runs. Navigation to any other origin than the backend's and the boot page is refused, so no
// other page ever holds the bridge.
#include <algorithm>
#include <climits>
#include <filesystem>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <pthread.h>
#include <webkit2/webkit2.h>

#include "desktop/core/app_context.hpp"
#include "desktop/core/command_access.hpp"
#include "desktop/core/commands.hpp"
#include "desktop/core/context_window_placement.hpp"
#include "desktop/core/desktop_error.hpp"
#include "desktop/core/desktop_log.hpp"
#include "desktop/core/flags.hpp"
#include "desktop/core/idle.hpp"
#include "desktop/core/window_geometry_store.hpp"
#include "desktop/shell/desktop_integration.hpp"
#include "desktop/shell/hotkeys_shell.hpp"
#include "desktop/shell/shell_internal.hpp"

namespace vandrelle::desktop {

namespace fs = std::filesystem;

namespace {

using nlohmann::json;

struct WindowEntry {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::string label;
};

std::map<std::string, WindowEntry, std::less<>>& windows() {
  static std::map<std::string, WindowEntry, std::less<>> all;
  return all;
}

std::shared_ptr<WindowGeometryStore> g_geometry_store;
// The window the last context search captured: the page fits its window to the saved geometry
// when it starts and when its layout changes, and the window then goes beside that one again.
std::optional<ScreenRect> g_context_target;  // main thread only

void place_beside_last_target() {
  if (g_context_target) place_context_window_beside(*g_context_target);
}

WindowEntry* entry(std::string_view label) {
  auto& all = windows();
  const auto it = all.find(label);
  return it == all.end() ? nullptr : &it->second;
}

// A shell window for the geometry store, found again by its label on every call so that a
// destroyed window answers nothing. GTK measures in logical pixels; the store in physical ones.
class GtkGeometryWindow final : public GeometryWindow {
 public:
  explicit GtkGeometryWindow(std::string label) : label_(std::move(label)) {}
  std::string label() const override { return label_; }
  std::optional<bool> is_maximized() override {
    if (GtkWindow* w = window()) return static_cast<bool>(gtk_window_is_maximized(w));
    return std::nullopt;
  }
  void maximize() override {
    if (GtkWindow* w = window()) gtk_window_maximize(w);
  }
  void unmaximize() override {
    if (GtkWindow* w = window()) gtk_window_unmaximize(w);
  }
  std::optional<bool> is_visible() override {
    if (GtkWindow* w = window()) return static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(w)));
    return std::nullopt;
  }
  std::optional<bool> is_minimized() override { return state_has(GDK_WINDOW_STATE_ICONIFIED); }
  std::optional<bool> is_fullscreen() override { return state_has(GDK_WINDOW_STATE_FULLSCREEN); }
  void set_fullscreen() override {
    if (GtkWindow* w = window()) gtk_window_fullscreen(w);
  }
  std::optional<std::pair<std::int32_t, std::int32_t>> outer_position() override {
    GtkWindow* w = window();
    if (!w) return std::nullopt;
    int x = 0, y = 0;
    gtk_window_get_position(w, &x, &y);
    const int s = gtk_widget_get_scale_factor(GTK_WIDGET(w));
    return std::pair{x * s, y * s};
  }
  void move(std::int32_t x, std::int32_t y) override {
    if (GtkWindow* w = window()) {
      const int s = gtk_widget_get_scale_factor(GTK_WIDGET(w));
      gtk_window_move(w, x / s, y / s);
    }
  }
  std::optional<std::pair<std::uint32_t, std::uint32_t>> physical_size() override {
    GtkWindow* w = window();
    if (!w) return std::nullopt;
    int width = 0, height = 0;
    gtk_window_get_size(w, &width, &height);
    const int s = gtk_widget_get_scale_factor(GTK_WIDGET(w));
    if (width < 1 || height < 1 || s < 1) return std::nullopt;
    return std::pair{static_cast<std::uint32_t>(width * s), static_cast<std::uint32_t>(height * s)};
  }
  void resize(std::uint32_t width, std::uint32_t height) override {
    if (GtkWindow* w = window()) {
      const std::uint32_t s =
          static_cast<std::uint32_t>(std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(w))));
      gtk_window_resize(w, static_cast<int>(std::clamp<std::uint32_t>(width / s, 1, INT32_MAX)),
                        static_cast<int>(std::clamp<std::uint32_t>(height / s, 1, INT32_MAX)));
    }
  }
  std::vector<MonitorInfo> monitors() override {
    std::vector<MonitorInfo> out;
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return out;
    const int n = gdk_display_get_n_monitors(display);
    for (int i = 0; i < n; ++i)
      if (GdkMonitor* m = gdk_display_get_monitor(display, i)) out.push_back(info_of(m));
    return out;
  }
  std::optional<MonitorInfo> current_monitor() override {
    GtkWindow* w = window();
    GdkWindow* gdk = w ? gtk_widget_get_window(GTK_WIDGET(w)) : nullptr;
    if (!gdk) return std::nullopt;
    GdkMonitor* m = gdk_display_get_monitor_at_window(gdk_window_get_display(gdk), gdk);
    if (!m) return std::nullopt;
    return info_of(m);
  }

 private:
  GtkWindow* window() const {
    WindowEntry* e = entry(label_);
    return e && e->window ? GTK_WINDOW(e->window) : nullptr;
  }
  std::optional<bool> state_has(GdkWindowState flag) const {
    GtkWindow* w = window();
    GdkWindow* gdk = w ? gtk_widget_get_window(GTK_WIDGET(w)) : nullptr;
    if (!gdk) return std::nullopt;
    return (gdk_window_get_state(gdk) & flag) != 0;
  }
  static MonitorInfo info_of(GdkMonitor* m) {
    GdkRectangle area{};
    gdk_monitor_get_workarea(m, &area);
    const int s = std::max(1, gdk_monitor_get_scale_factor(m));
    MonitorInfo info;
    // Under X11 the model is the RandR output's name ("HDMI-1"), which stays with the connector.
    if (const char* model = gdk_monitor_get_model(m)) info.name = model;
    info.scale = s;
    info.work_x = area.x * s;
    info.work_y = area.y * s;
    info.work_width = static_cast<std::uint32_t>(std::max(0, area.width)) * static_cast<std::uint32_t>(s);
    info.work_height = static_cast<std::uint32_t>(std::max(0, area.height)) * static_cast<std::uint32_t>(s);
    return info;
  }

  std::string label_;
};

std::shared_ptr<GeometryWindow> geometry_window(std::string_view label) {
  static std::map<std::string, std::shared_ptr<GeometryWindow>, std::less<>> all;
  auto it = all.find(label);
  if (it == all.end())
    it = all.emplace(std::string(label), std::make_shared<GtkGeometryWindow>(std::string(label))).first;
  return it->second;
}

gboolean on_configure(GtkWidget*, GdkEvent*, gpointer label_ptr) {
  if (auto* store = geometry_store())
    store->on_moved_or_resized(geometry_window(static_cast<const char*>(label_ptr)));
  return FALSE;
}

void on_scale_notify(GObject*, GParamSpec*, gpointer label_ptr) {
  if (auto* store = geometry_store())
    store->on_scale_changed(geometry_window(static_cast<const char*>(label_ptr)));
}

constexpr std::string_view kBridgeScript = R"js((function () {
  if (window !== window.top || window.__VANDRELLE_DESKTOP__) return;
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vandrelle;
  if (!handler) return;
  var listeners = {};
  var nextId = 1;
  // Every answer comes as a script call (deliver) and the reply is only its number: whichever
  // arrives first waits for the other.
  var answers = {};
  function deliver(id, value) {
    var waiting = answers[id];
    if (typeof waiting === "function") { delete answers[id]; waiting(value); } else { answers[id] = { value: value }; }
  }
  function take(id) {
    var got = answers[id];
    if (got) { delete answers[id]; return Promise.resolve(got.value); }
    return new Promise(function (resolve) { answers[id] = resolve; });
  }
  function invoke(cmd, args) {
    return handler.postMessage(JSON.stringify({ cmd: cmd, args: args === undefined ? {} : args })).then(
      function (id) { return take(id); },
      function (e) { throw (e && typeof e.message === "string") ? e.message : String(e); });
  }
  function listen(event, callback) {
    return invoke("plugin:event|listen", { event: event }).then(function () {
      var id = nextId++;
      (listeners[event] = listeners[event] || {})[id] = callback;
      return function () { if (listeners[event]) delete listeners[event][id]; invoke("plugin:event|unlisten", { event: event }); };
    });
  }
  function dispatch(event, payload) {
    var set = listeners[event];
    if (!set) return;
    Object.keys(set).forEach(function (id) {
      try { set[id]({ event: event, payload: payload }); } catch (e) { console.error(e); }
    });
  }
  Object.defineProperty(window, "__VANDRELLE_DESKTOP__", {
    value: Object.freeze({ invoke: invoke, listen: listen, dispatch: dispatch, deliver: deliver }), writable: false, configurable: false });
})();)js";

std::string local_start_url() { return fmt::format("{}://localhost/", kLocalScheme); }

std::string label_of(WebKitWebView* view) {
  for (const auto& [label, e] : windows()) {
    if (e.view == view) return label;
  }
  return {};
}

// An answer goes to the page as a script call, deliver(id, answer), and the reply to the message
// is only the number id. The web engine reads a reply's value in a script context of its own,
// not in the context that made the value: a text made here and read there is one script engine's
// string used in another, which corrupted the engine's memory (the allocator aborted on large
// texts, and the web engine's own context crashed when it was released after ten idle seconds).
// A number is no object of either engine, so the reply holds nothing that crosses over.
void reply_json(WebKitScriptMessageReply* reply, WebKitWebView* view, const json& value) {
  static std::uint64_t next_answer = 0;
  const std::uint64_t id = ++next_answer;
  const std::string script =
      fmt::format("window.__VANDRELLE_DESKTOP__ && window.__VANDRELLE_DESKTOP__.deliver({}, {});", id,
                  value.dump(-1, ' ', false, json::error_handler_t::replace));
  webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
  // Made once, on the main thread; it only ever holds numbers.
  static JSCContext* const numbers = jsc_context_new();
  JSCValue* number = jsc_value_new_number(numbers, static_cast<double>(id));
  webkit_script_message_reply_return_value(reply, number);
  g_object_unref(number);
}

void reply_error(WebKitScriptMessageReply* reply, const std::string& message) {
  webkit_script_message_reply_return_error_message(reply, message.c_str());
}

class WindowHost final : public CommandHost {
 public:
  bool window_exists(std::string_view label) override { return entry(label) != nullptr; }
  void set_always_on_top(std::string_view label, bool on) override {
    if (WindowEntry* e = entry(label)) gtk_window_set_keep_above(GTK_WINDOW(e->window), on);
  }
  std::expected<void, DesktopError> hide_window(std::string_view label, std::string_view reason) override {
    return desktop::hide_window(label, reason);
  }
  void deliver_main_action(const PendingMainWindowAction& action) override {
    flush_pending_main_window_action(action);
  }
  void request_exit() override { g_application_quit(G_APPLICATION(shell().app)); }
  std::expected<void, DesktopError> initialize_context_window_geometry(
      bool full, const std::optional<LegacyContextSizes>& legacy) override {
    WindowGeometryStore* store = geometry_store();
    if (!store || !entry("contextsearch"))
      return desktop_failure(DesktopError::Kind::not_found, std::string("Window not found: contextsearch"));
    auto saved = store->save_window_geometry(geometry_window("contextsearch"), full, legacy);
    place_beside_last_target();
    return saved;
  }
  bool suspend_when_hidden() override { return idle_release_enabled(); }
  std::optional<std::string> first_start_token() override { return desktop::first_start_token(); }
  std::uint16_t local_port() override { return shell().port; }
  void schedule_main_release(std::uint64_t epoch, Checkpoint checkpoint) override {
    desktop::schedule_main_release(epoch, std::move(checkpoint));
  }
  void restore_after_context_operation(std::optional<std::string> label, bool always_on_top) override {
    WindowEntry* e = label ? entry(*label) : nullptr;
    if (!e) return;
    gtk_window_set_keep_above(GTK_WINDOW(e->window), always_on_top);
    gtk_widget_show(e->window);
    emit_window_visibility(*label, true, "restore after context operation");
  }
  void present_window(std::string_view label) override { desktop::present_window(label); }
  void present_window_after(std::string_view label, unsigned delay_ms) override {
    desktop::present_window_after(label, delay_ms);
  }
  void run_blocking(std::function<void()> work) override {
    try {
      std::thread([work = std::move(work)] {
        ::pthread_setname_np(::pthread_self(), "desktop-task");
        work();
      }).detach();
    } catch (const std::system_error& e) {
      desktop_log(fmt::format("failed to start a desktop task: {}", e.what()));
    }
  }
  void post_to_main(std::function<void()> job) override { desktop::post_to_main(std::move(job)); }
  void set_context_window_layout_mode(bool full) override {
    WindowGeometryStore* store = geometry_store();
    if (store && entry("contextsearch"))
      store->save_context_layout_mode(*geometry_window("contextsearch"), full);
    place_beside_last_target();
  }
};

json size_json(int w, int h) { return json{{"width", w}, {"height", h}}; }

// The built-in shell commands the pages use: events, window queries, the four "set_" commands and
// clearing the browsing data. A granted key without an implementation is "not found".
std::optional<std::expected<json, DesktopError>> shell_command(std::string_view key, const json& args,
                                                               WindowEntry& caller) {
  GtkWindow* win = GTK_WINDOW(caller.window);
  GdkWindow* gdk = gtk_widget_get_window(caller.window);
  const auto number = [&](const char* name) -> std::optional<int> {
    const auto it = args.find(name);
    if (it == args.end() || !it->is_number()) return std::nullopt;
    return it->get<int>();
  };
  if (key == "plugin:event|listen" || key == "plugin:event|unlisten") return json(nullptr);
  if (key == "plugin:event|emit" || key == "plugin:event|emit_to") {
    const auto event = args.find("event");
    if (event == args.end() || !event->is_string())
      return desktop_failure(DesktopError::Kind::arguments, std::string("missing event name"));
    const json payload = args.contains("payload") ? args["payload"] : json(nullptr);
    std::string target;
    if (key == "plugin:event|emit_to") {
      const auto t = args.find("target");
      if (t == args.end() || !t->is_string())
        return desktop_failure(DesktopError::Kind::arguments, std::string("missing target label"));
      target = t->get<std::string>();
    }
    emit_event(target, event->get<std::string>(), payload.dump());
    return json(nullptr);
  }
  if (key == "plugin:window|is_visible")
    return json(static_cast<bool>(gtk_widget_get_visible(caller.window)));
  if (key == "plugin:window|is_focused") return json(window_has_focus(caller.label));
  if (key == "plugin:window|is_maximized") return json(static_cast<bool>(gtk_window_is_maximized(win)));
  if (key == "plugin:window|is_minimized")
    return json(gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0);
  if (key == "plugin:window|is_always_on_top")
    return json(gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ABOVE) != 0);
  if (key == "plugin:window|title") return json(gtk_window_get_title(win) ? gtk_window_get_title(win) : "");
  if (key == "plugin:window|scale_factor") return json(gtk_widget_get_scale_factor(caller.window));
  if (key == "plugin:window|inner_size" || key == "plugin:window|outer_size") {
    int w = 0, h = 0;
    gtk_window_get_size(win, &w, &h);
    return size_json(w, h);
  }
  if (key == "plugin:window|inner_position" || key == "plugin:window|outer_position") {
    int x = 0, y = 0;
    gtk_window_get_position(win, &x, &y);
    return json{{"x", x}, {"y", y}};
  }
  if (key == "plugin:window|set_size" || key == "plugin:window|set_min_size") {
    const auto w = number("width"), h = number("height");
    if (!w || !h || *w <= 0 || *h <= 0)
      return desktop_failure(DesktopError::Kind::arguments, std::string("width and height must be positive"));
    if (key == "plugin:window|set_size") {
      gtk_window_resize(win, *w, *h);
    } else {
      GdkGeometry g{};
      g.min_width = *w;
      g.min_height = *h;
      gtk_window_set_geometry_hints(win, nullptr, &g, GDK_HINT_MIN_SIZE);
    }
    return json(nullptr);
  }
  if (key == "plugin:window|set_position") {
    const auto x = number("x"), y = number("y");
    if (!x || !y) return desktop_failure(DesktopError::Kind::arguments, std::string("x and y are required"));
    gtk_window_move(win, *x, *y);
    return json(nullptr);
  }
  if (key == "plugin:window|set_always_on_top") {
    const auto it = args.find("value");
    if (it == args.end() || !it->is_boolean())
      return desktop_failure(DesktopError::Kind::arguments, std::string("value must be a boolean"));
    gtk_window_set_keep_above(win, it->get<bool>());
    return json(nullptr);
  }
  if (key == "plugin:webview|clear_all_browsing_data") {
    WebKitWebsiteDataManager* data =
        webkit_web_context_get_website_data_manager(webkit_web_view_get_context(caller.view));
    webkit_website_data_manager_clear(data, WEBKIT_WEBSITE_DATA_ALL, 0, nullptr, nullptr, nullptr);
    return json(nullptr);
  }
  return std::nullopt;
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer view_ptr) {
  auto* view = static_cast<WebKitWebView*>(view_ptr);
  WindowEntry* caller = entry(label_of(view));
  if (!caller || !jsc_value_is_string(value)) {
    reply_error(reply, "Malformed command call");
    return TRUE;
  }
  char* raw = jsc_value_to_string(value);
  const json message = json::parse(raw, nullptr, /*allow_exceptions=*/false);
  g_free(raw);
  if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
    reply_error(reply, "Malformed command call");
    return TRUE;
  }
  const std::string key = message["cmd"].get<std::string>();
  const json args = message.contains("args") ? message["args"] : json::object();
  const char* uri = webkit_web_view_get_uri(view);
  if (!shell().access->admits(key, caller->label, uri ? uri : "")) {
    reply_error(reply, not_allowed_message(key));
    return TRUE;
  }
  std::optional<std::expected<json, DesktopError>> answer;
  static WindowHost host;
  if (key.starts_with("plugin:")) {
    answer = shell_command(key, args, *caller);
  } else {
    const CommandCall call{key, &args, caller->label, uri ? uri : ""};
    // The task commands answer later, on the main thread; the reply is held until then.
    webkit_script_message_reply_ref(reply);
    g_object_ref(view);
    const bool task = dispatch_task_command(call, host, [reply, view](const CommandAnswer& done) {
      if (done)
        reply_json(reply, view, *done);
      else
        reply_error(reply, done.error().message);
      webkit_script_message_reply_unref(reply);
      g_object_unref(view);
    });
    if (task) return TRUE;
    webkit_script_message_reply_unref(reply);
    g_object_unref(view);
    answer = invoke_dispatcher(call, host);
  }
  if (!answer) {
    reply_error(reply, not_found_message(key));
  } else if (*answer) {
    reply_json(reply, view, **answer);
  } else {
    reply_error(reply, answer->error().message);
  }
  return TRUE;
}

// Only the backend's origin and the boot page may load in a window; links elsewhere and new
// windows are refused (the product's own links go through `open_external_url`).
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer label_ptr) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string target = uri ? uri : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      (target == "about:blank" || shell().access->trusted_page(target)))
    return FALSE;
  desktop_log(fmt::format("refused navigation of {} to {}", static_cast<const char*>(label_ptr), target));
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_STARTED && label_of(view) == "main") main_window_page_state().mark_loading();
  if (event == WEBKIT_LOAD_FINISHED) {
    const char* uri = webkit_web_view_get_uri(view);
    desktop_log(fmt::format("page loaded in {}: {}", label_of(view), uri ? uri : ""));
  }
}

gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent, gchar* uri, GError* error, gpointer) {
  desktop_log(fmt::format("page load failed in {}: {}: {}", label_of(view), uri ? uri : "",
                          error ? error->message : ""));
  return FALSE;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer label_ptr) {
  const std::string label = static_cast<const char*>(label_ptr);
  desktop_log(fmt::format("register_hide_on_close CloseRequested label={}", label));
  if (label == "main") {
    g_startup_auto_show_pending = false;
    g_main_window_hidden_by_user = true;
  } else if (WindowEntry* e = entry(label)) {
    gtk_window_set_keep_above(GTK_WINDOW(e->window), FALSE);
  }
  // A context-search window closed by the user disarms its hot key: the next press opens it again.
  if (label == "contextsearch") hotkeys::context_window_closed();
  (void)hide_window(label, "window close requested");
  return TRUE;  // closing hides; the program ends only through the tray or a relaunch
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer) {
  if (g_startup_auto_show_pending.exchange(false)) {
    g_main_window_hidden_by_user = true;
    desktop_log("main window startup auto-show cancelled after focus loss");
  }
  return FALSE;
}

// Desktop drops: the page learns of a drag over its window and, on the drop, of the dropped files'
// paths, as the events "drag-enter", "drag-over", "drag-leave" and "drag-drop" with {paths,
// position} (the position in the page's pixels). The web view still handles the drag itself.
struct DragState {
  bool entered = false;
  bool dropping = false;
  int x = 0;
  int y = 0;
  std::vector<std::string> paths;
};

std::map<std::string, DragState, std::less<>>& drag_states() {
  static std::map<std::string, DragState, std::less<>> all;
  return all;
}

void emit_drag(const std::string& label, std::string_view event, const DragState& d) {
  emit_event(label, event, json{{"paths", d.paths}, {"position", {{"x", d.x}, {"y", d.y}}}}.dump());
}

gboolean on_drag_motion(GtkWidget*, GdkDragContext*, gint x, gint y, guint, gpointer label_ptr) {
  const std::string label = static_cast<const char*>(label_ptr);
  DragState& d = drag_states()[label];
  d.x = x;
  d.y = y;
  emit_drag(label, d.entered ? "drag-over" : "drag-enter", d);
  d.entered = true;
  return FALSE;  // the web view goes on with its own handling
}

void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer label_ptr) {
  const std::string label = static_cast<const char*>(label_ptr);
  DragState& d = drag_states()[label];
  d.entered = false;
  emit_drag(label, "drag-leave", d);
}

gboolean on_drag_drop(GtkWidget*, GdkDragContext*, gint x, gint y, guint, gpointer label_ptr) {
  DragState& d = drag_states()[static_cast<const char*>(label_ptr)];
  d.dropping = true;
  d.x = x;
  d.y = y;
  return FALSE;
}

void on_drag_data_received(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* data, guint, guint,
                           gpointer label_ptr) {
  const std::string label = static_cast<const char*>(label_ptr);
  DragState& d = drag_states()[label];
  d.paths.clear();
  if (gchar** uris = data ? gtk_selection_data_get_uris(data) : nullptr) {
    for (gchar** u = uris; *u; ++u) {
      if (gchar* path = g_filename_from_uri(*u, nullptr, nullptr)) {
        d.paths.emplace_back(path);
        g_free(path);
      }
    }
    g_strfreev(uris);
  }
  if (!d.dropping) return;
  d.dropping = false;
  d.entered = false;
  emit_drag(label, "drag-drop", d);
  d.paths.clear();
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer label_ptr) {
  desktop_log(fmt::format("web process of {} ended (reason {}); the window shows nothing until reloaded",
                          static_cast<const char*>(label_ptr), static_cast<int>(reason)));
}

WindowEntry& build_window(const std::string& label, const char* title, int width, int height,
                          const std::string& start_script, const std::string& url, bool in_taskbar) {
  // The web context is made with the first window, not at start-up: a shell whose windows were
  // released (the cold shell) then never runs the web engine's set-up and its memory-pressure
  // thread, which held about 9 MB of its memory.
  register_local_scheme();
  WindowEntry& e = windows()[label];
  e.label = label;
  const char* label_c = e.label.c_str();
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "vandrelle", nullptr);
  const auto add_script = [&](const std::string& source) {
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    webkit_user_script_unref(script);
  };
  if (!start_script.empty()) add_script(start_script);
  add_script(std::string(kBridgeScript));
  e.view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(ucm));
  g_signal_connect(ucm, "script-message-with-reply-received::vandrelle", G_CALLBACK(on_script_message),
                   e.view);
  g_object_unref(ucm);
  g_signal_connect(e.view, "decide-policy", G_CALLBACK(on_decide_policy), const_cast<char*>(label_c));
  g_signal_connect(e.view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  g_signal_connect(e.view, "load-failed", G_CALLBACK(on_load_failed), nullptr);
  g_signal_connect(e.view, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                   const_cast<char*>(label_c));
  g_signal_connect(e.view, "drag-motion", G_CALLBACK(on_drag_motion), const_cast<char*>(label_c));
  g_signal_connect(e.view, "drag-leave", G_CALLBACK(on_drag_leave), const_cast<char*>(label_c));
  g_signal_connect(e.view, "drag-drop", G_CALLBACK(on_drag_drop), const_cast<char*>(label_c));
  g_signal_connect(e.view, "drag-data-received", G_CALLBACK(on_drag_data_received),
                   const_cast<char*>(label_c));

  e.window = gtk_application_window_new(shell().app);
  gtk_window_set_title(GTK_WINDOW(e.window), title);
  gtk_window_set_default_size(GTK_WINDOW(e.window), width, height);
  gtk_window_set_position(GTK_WINDOW(e.window), GTK_WIN_POS_CENTER);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(e.window), !in_taskbar);
  gtk_widget_set_name(e.window, label_c);
  gtk_container_add(GTK_CONTAINER(e.window), GTK_WIDGET(e.view));
  gtk_widget_show(GTK_WIDGET(e.view));
  g_signal_connect(e.window, "delete-event", G_CALLBACK(on_delete), const_cast<char*>(label_c));
  g_signal_connect(e.window, "configure-event", G_CALLBACK(on_configure), const_cast<char*>(label_c));
  g_signal_connect(e.window, "notify::scale-factor", G_CALLBACK(on_scale_notify), const_cast<char*>(label_c));
  if (label == "main") g_signal_connect(e.window, "focus-out-event", G_CALLBACK(on_focus_out), nullptr);
  webkit_web_view_load_uri(e.view, url.c_str());
  return e;
}

void serve_local_scheme(WebKitURISchemeRequest* request, gpointer) {
  const std::string path =
      webkit_uri_scheme_request_get_path(request) ? webkit_uri_scheme_request_get_path(request) : "";
  if (path != "/" && path != "/index.html") {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const std::string_view page = boot_page_html();
  GInputStream* stream =
      g_memory_input_stream_new_from_data(page.data(), static_cast<gssize>(page.size()), nullptr);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(page.size()), "text/html");
  g_object_unref(stream);
}

#ifdef GDK_WINDOWING_X11
// Asks the window manager to activate the window (the EWMH _NET_ACTIVE_WINDOW message, source 1:
// an application, with the user's time), after mapping and raising it on the X server.
void request_x11_activation(GdkWindow* gdk, guint32 time) {
  Display* display = gdk_x11_get_default_xdisplay();
  if (!display) return;
  const Atom active = XInternAtom(display, "_NET_ACTIVE_WINDOW", True);
  if (active == None) return;
  const Window xid = GDK_WINDOW_XID(gdk);
  XMapRaised(display, xid);
  XRaiseWindow(display, xid);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = xid;
  event.xclient.message_type = active;
  event.xclient.format = 32;
  event.xclient.data.l[0] = 1;
  event.xclient.data.l[1] = static_cast<long>(time);
  XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask,
             &event);
  XFlush(display);
}
#endif

// Brings the window to the front with the keyboard focus, by the means of the display system. On
// X11 every request carries the X server's time of this very moment, so the window manager treats
// it as the user's own request (a hot key, a tray click) rather than a window demanding attention.
// On Wayland only a token of the compositor may move the focus; in GNOME the program's Shell
// extension is asked as well, since the Shell may refuse the toolkit.
void present_window_now(std::string_view label) {
  WindowEntry* e = entry(label);
  if (!e) return;
  GtkWindow* window = GTK_WINDOW(e->window);
  gtk_widget_show(e->window);
  gtk_window_deiconify(window);
  gtk_window_set_urgency_hint(window, FALSE);
#ifdef GDK_WINDOWING_X11
  if (GdkWindow* gdk = gtk_widget_get_window(e->window); gdk && GDK_IS_X11_WINDOW(gdk)) {
    gdk_window_ensure_native(gdk);
    const guint32 time = gdk_x11_get_server_time(gdk);
    gdk_x11_window_set_user_time(gdk, time);
    gdk_window_focus(gdk, time);
    request_x11_activation(gdk, time);
    gtk_window_present_with_time(window, time);
    gtk_window_activate_focus(window);
    return;
  }
#endif
  set_wayland_activation_token();
  gtk_window_present(window);
  if (is_gnome_session()) {
    if (const char* title = gtk_window_get_title(window); title && *title)
      activate_via_window_bridge_later(title);
  }
}

bool minimized(GtkWidget* window) {
  GdkWindow* gdk = gtk_widget_get_window(window);
  return gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
}

void request_main_window_stabilization(const std::string& reason, bool force) {
  if (g_main_window_hidden_by_user) {
    desktop_log(fmt::format("skip main window stabilization because user hid it: {}", reason));
    return;
  }
  WindowEntry* e = entry("main");
  if (!e) {
    desktop_log(fmt::format("main window not found during stabilization: {}", reason));
    return;
  }
  if (force || !gtk_widget_get_visible(e->window) || gtk_window_is_active(GTK_WINDOW(e->window))) {
    show_sequence("main", reason);
    return;
  }
  g_startup_auto_show_pending = false;
  g_main_window_hidden_by_user = true;
  desktop_log(fmt::format("skip main window stabilization because user moved focus away: {}", reason));
}

}  // namespace

WindowGeometryStore* geometry_store() { return g_geometry_store.get(); }

void create_geometry_store(const std::filesystem::path& path) {
  GeometryStoreOptions options;
  options.schedule = [](std::chrono::milliseconds delay, std::function<void()> task) {
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()),
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(task)),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  };
  g_geometry_store = WindowGeometryStore::create(path, std::move(options));
}

void record_all_window_geometry() {
  WindowGeometryStore* store = geometry_store();
  if (!store) return;
  for (const char* label : {"main", "contextsearch"})
    if (entry(label)) store->record_window_geometry_now(*geometry_window(label));
}

GtkWidget* find_window(std::string_view label) {
  WindowEntry* e = entry(label);
  return e ? e->window : nullptr;
}

void register_local_scheme() {
  static bool registered = false;  // the GTK main thread only
  if (registered) return;
  registered = true;
  webkit_web_context_register_uri_scheme(webkit_web_context_get_default(), std::string(kLocalScheme).c_str(),
                                         serve_local_scheme, nullptr, nullptr);
  // The boot page asks the backend for its version from its own scheme; the daemon's replies allow
  // any origin to read them.
  webkit_security_manager_register_uri_scheme_as_cors_enabled(
      webkit_web_context_get_security_manager(webkit_web_context_get_default()),
      std::string(kLocalScheme).c_str());
}

std::expected<GtkWidget*, DesktopError> ensure_main_window(const std::optional<std::string>& route) {
  if (WindowEntry* e = entry("main")) return e->window;
  main_window_page_state().mark_loading();
  // A window made for a route starts there, so no other page shows first; else it comes back at
  // the page it was released on.
  const std::string url = g_backend_ready
                              ? shell().base_url + route.value_or(main_window_start_route(idle_state()))
                              : local_start_url();
  const std::string script =
      fmt::format("window.__VANDRELLE_PORT__ = {}; window.__VANDRELLE_IDLE_MAIN__ = true;", shell().port);
  WindowEntry& e = build_window("main", "Vandrelle", 1600, 900, script, url, /*in_taskbar=*/true);
  if (WindowGeometryStore* store = geometry_store()) {
    store->load();
    store->apply_window_geometry(*geometry_window("main"));
    store->track_window_geometry(geometry_window("main"));
  }
  desktop_log(fmt::format("created lazy main window backend_ready={}", g_backend_ready.load()));
  return e.window;
}

std::expected<GtkWidget*, DesktopError> ensure_context_search_window() {
  if (WindowEntry* e = entry("contextsearch")) return e->window;
  const std::string url = g_backend_ready ? shell().base_url + "/context-search" : local_start_url();
  WindowGeometryStore* store = geometry_store();
  const LogicalSize first =
      (store ? store->saved_context_window_size() : std::nullopt).value_or(kFullLayout.fallback);
  WindowEntry& e = build_window("contextsearch", "Context Search", static_cast<int>(first.width),
                                static_cast<int>(first.height), "", url, /*in_taskbar=*/false);
  GdkGeometry g{};
  g.min_width = 300;
  g.min_height = 600;
  gtk_window_set_geometry_hints(GTK_WINDOW(e.window), nullptr, &g, GDK_HINT_MIN_SIZE);
  if (store) store->prepare_context_window(geometry_window("contextsearch"));
  desktop_log(fmt::format("created lazy contextsearch WebView target_url={}", url));
  return e.window;
}

void place_context_window_beside(const ScreenRect& target) {
  WindowEntry* e = entry("contextsearch");
  if (!e) return;
  g_context_target = target;
  GtkWindow* window = GTK_WINDOW(e->window);
  // The capture's pixels are the screen's; GTK's are those divided by the window's scale.
  const int scale = std::max(1, gtk_widget_get_scale_factor(e->window));
  const ScreenRect logical{target.x / scale, target.y / scale, target.width / scale, target.height / scale};
  GdkDisplay* display = gtk_widget_get_display(e->window);
  GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, logical.x + logical.width / 2,
                                                         logical.y + logical.height / 2);
  if (!monitor) return;
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  if (gtk_window_is_maximized(window)) gtk_window_unmaximize(window);
  int width = 0, height = 0;
  gtk_window_get_size(window, &width, &height);
  // The window manager's frame around both windows: room for a border and a title bar.
  constexpr int kFrame = 8, kTitle = 32;
  const ScreenRect placed =
      place_beside(logical, ScreenRect{area.x, area.y, area.width, area.height},
                   ContextWindowSize{width + kFrame, height + kTitle, 300 + kFrame, 600 + kTitle},
                   /*gap=*/16);
  gtk_window_resize(window, std::max(1, placed.width - kFrame), std::max(1, placed.height - kTitle));
  gtk_window_move(window, placed.x, placed.y);
  desktop_log(fmt::format("context window placed beside target=({},{} {}x{}) at=({},{} {}x{})", target.x,
                          target.y, target.width, target.height, placed.x, placed.y, placed.width,
                          placed.height));
}

std::expected<void, DesktopError> hide_window(std::string_view label, std::string_view reason) {
  WindowEntry* e = entry(label);
  if (!e) return desktop_failure(DesktopError::Kind::not_found, fmt::format("Window not found: {}", label));
  if (label == "main") main_window_page_state().clear_pending();
  if (WindowGeometryStore* store = geometry_store())
    store->record_window_geometry_now(*geometry_window(label));
  emit_window_visibility(label, false, reason);
  gtk_widget_hide(e->window);
  return {};
}

bool window_has_focus(std::string_view label) {
  WindowEntry* e = entry(label);
  if (!e) return false;
#ifdef GDK_WINDOWING_X11
  // The X server's input focus, not the toolkit's flag: while a global hot key is held its grab
  // takes the toolkit's focus away, though the window keeps the keyboard.
  if (GdkWindow* gdk = gtk_widget_get_window(e->window); gdk && GDK_IS_X11_WINDOW(gdk)) {
    Display* display = GDK_WINDOW_XDISPLAY(gdk);
    const Window own = GDK_WINDOW_XID(gdk);
    Window focus = None;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    // The focus may sit on a child of the window (a focus proxy); walk up to the root.
    for (int depth = 0; focus != None && focus != PointerRoot && depth < 64; ++depth) {
      if (focus == own) return true;
      Window root = None, parent = None;
      Window* children = nullptr;
      unsigned count = 0;
      if (!XQueryTree(display, focus, &root, &parent, &children, &count)) break;
      if (children) XFree(children);
      if (parent == root) break;
      focus = parent;
    }
    return false;
  }
#endif
  return gtk_window_is_active(GTK_WINDOW(e->window));
}

void present_window(std::string_view label) {
  post_to_main([label = std::string(label)] {
    WindowEntry* e = entry(label);
    if (!e) return;
    if (minimized(e->window)) gtk_window_deiconify(GTK_WINDOW(e->window));
    present_window_now(label);
  });
}

void present_window_after(std::string_view label, unsigned delay_ms) {
  auto* owned = new std::string(label);
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, delay_ms,
      [](gpointer data) -> gboolean {
        // Only a window that shows without the focus is presented again: one the user hid or
        // minimised since stays so, and one in front is left alone.
        const std::string& name = *static_cast<std::string*>(data);
        const WindowEntry* e = entry(name);
        if (e && gtk_widget_get_visible(e->window) && !minimized(e->window) && !window_has_focus(name))
          present_window(name);
        return G_SOURCE_REMOVE;
      },
      owned, [](gpointer data) { delete static_cast<std::string*>(data); });
}

void show_sequence(std::string_view label, std::string_view reason) {
  WindowEntry* e = entry(label);
  if (!e) return;
  gtk_widget_show(e->window);
  gtk_window_deiconify(GTK_WINDOW(e->window));
  // No window is maximized on show: the context-search window must leave the window it works on
  // in view (it is placed beside it), and the main window keeps the size the user gave it.
  present_window(label);
  present_window_after(label, 80);
  present_window_after(label, 220);
  emit_window_visibility(label, true, reason);
}

void emit_event(std::string_view target_label, std::string_view event, const std::string& payload_json) {
  const std::string script =
      fmt::format("window.__VANDRELLE_DESKTOP__ && window.__VANDRELLE_DESKTOP__.dispatch({}, {});",
                  json(event).dump(), payload_json);
  for (auto& [label, e] : windows()) {
    if (!target_label.empty() && label != target_label) continue;
    webkit_web_view_evaluate_javascript(e.view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
  }
}

void emit_window_visibility(std::string_view label, bool visible, std::string_view reason) {
  const auto epoch = note_window_visibility_for_idle(label, visible);
  const json payload{{"label", label},
                     {"visible", visible},
                     {"idle_epoch", epoch ? json(*epoch) : json(nullptr)},
                     {"reason", reason}};
  emit_event("", "desktop-window-visibility", payload.dump());
}

void toggle_main_window() {
  WindowEntry* e = entry("main");
  if (!e) {
    g_startup_auto_show_pending = false;
    g_main_window_hidden_by_user = false;
    if (auto made = ensure_main_window(); !made) {
      desktop_log(fmt::format("failed to lazily create main window from toggle: {}", made.error()));
      return;
    }
    show_sequence("main", "toggle main window lazy creation");
    return;
  }
  if (gtk_widget_get_visible(e->window) && !minimized(e->window)) {
    g_main_window_hidden_by_user = true;
    g_startup_auto_show_pending = false;
    (void)hide_window("main", "toggle main window visibility");
    return;
  }
  g_startup_auto_show_pending = false;
  g_main_window_hidden_by_user = false;
  present_window("main");
  present_window_after("main", 80);
  present_window_after("main", 220);
  emit_window_visibility("main", true, "toggle main window visibility");
}

void schedule_main_window_stabilization(std::string_view reason, bool force) {
  request_main_window_stabilization(std::string(reason), force);
  // Main-loop timers, not threads: a timer that cannot be armed costs only that re-check.
  for (const unsigned ms : {250u, 1000u, 3000u}) {
    auto* text = new std::string(fmt::format("main window stabilization retry {}ms", ms));
    const guint id = g_timeout_add_full(
        G_PRIORITY_DEFAULT, ms,
        [](gpointer data) -> gboolean {
          request_main_window_stabilization(*static_cast<std::string*>(data), false);
          return G_SOURCE_REMOVE;
        },
        text, [](gpointer data) { delete static_cast<std::string*>(data); });
    if (id == 0) desktop_log(fmt::format("failed to arm main window stabilization retry {}ms", ms));
  }
}

void flush_pending_main_window_action(const PendingMainWindowAction& action) {
  if (action.route) {
    if (action.params_json) {
      gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(action.params_json->data()),
                                       action.params_json->size());
      emit_event("main", "navigate-with-params",
                 json{{"route", *action.route}, {"params", encoded}, {"window_label", "main"}}.dump());
      g_free(encoded);
    } else {
      emit_event("main", "navigate", json{{"route", *action.route}, {"window_label", "main"}}.dump());
    }
  }
  if (action.trigger_text_select)
    emit_event("main", "trigger-text-select", json{{"window_label", "main"}}.dump());
}

void queue_main_window_action(PendingMainWindowAction action) {
  if (auto now = main_window_page_state().queue(std::move(action))) flush_pending_main_window_action(*now);
}

void navigate_window(std::string_view label, const std::string& url, bool show) {
  WindowEntry* e = entry(label);
  if (!e) {
    desktop_log(fmt::format("window not found for navigation: {}", label));
    return;
  }
  if (label == "main") main_window_page_state().mark_loading();
  webkit_web_view_load_uri(e->view, url.c_str());
  desktop_log(fmt::format("navigated {} to {}", label, url));
  if (!show) return;
  if (label == "main") {
    if (!g_main_window_hidden_by_user) schedule_main_window_stabilization("backend ready", false);
    return;
  }
  show_sequence(label, "navigate non-main window");
}

// ---- Idle release: hidden windows give their web views back; with none left the process
// restarts in place as a cold shell.

namespace {

void after_idle_delay(std::function<void()> job) {
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(idle_release_delay().count()),
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(job)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

std::string page_url(const WindowEntry& e) {
  const char* uri = e.view ? webkit_web_view_get_uri(e.view) : nullptr;
  return uri ? uri : "";
}

void destroy_window(std::string_view label) {
  WindowEntry* e = entry(label);
  if (!e) return;
  GtkWidget* window = e->window;
  const std::string owned(label);
  if (WindowGeometryStore* store = geometry_store()) store->on_destroyed(owned);
  // The signal handlers hold a pointer to the entry's label: it lives until the window is gone.
  gtk_widget_destroy(window);
  windows().erase(owned);
}

void schedule_cold_restart() {
  const std::uint64_t activity = idle_state().activity_epoch.load();
  after_idle_delay([activity] {
    IdleState& idle = idle_state();
    if (idle.activity_epoch.load() != activity || g_exit_allowed || !windows().empty()) return;
    std::lock_guard lock(idle.checkpoint_mutex);
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) {
      desktop_log(fmt::format("keeping warm desktop shell: {}", ec.message()));
      return;
    }
    const auto& all = desktop_arguments();
    const std::vector<std::string> args(all.empty() ? all.begin() : all.begin() + 1, all.end());
    desktop_log("restarting as a cold desktop shell");
    // The new image does not know that this one switched accessibility on, so it could never
    // switch it off: it is given back now, and the next inspection switches it on again.
    restore_accessibility_at_exit(/*for_good=*/false);
    const std::string error =
        relaunch_as_cold_shell(idle.checkpoint, exe.string(), args, g_backend_launched_here);
    desktop_log(fmt::format("keeping warm desktop shell: {}", error));
  });
}

void schedule_context_release(std::uint64_t context_epoch, std::uint64_t activity_epoch) {
  after_idle_delay([context_epoch, activity_epoch] {
    IdleState& idle = idle_state();
    if (idle.context_window_epoch.load() != context_epoch || g_exit_allowed) return;
    if (idle.activity_epoch.load() != activity_epoch || idle.context_operations_in_flight.load() != 0)
      return schedule_context_release(context_epoch, idle.activity_epoch.load());
    WindowEntry* e = entry("contextsearch");
    if (!e || gtk_widget_get_visible(e->window)) return;
    destroy_window("contextsearch");
    desktop_log("released hidden Context Search WebView after idle timeout");
    schedule_cold_restart();
  });
}

}  // namespace

std::optional<std::uint64_t> note_window_visibility_for_idle(std::string_view label, bool visible) {
  if (!idle_release_enabled()) return std::nullopt;
  IdleState& idle = idle_state();
  if (label == "main") return advance_main_window_epoch(idle, visible);
  if (label == "contextsearch") {
    const std::uint64_t epoch = idle.context_window_epoch.fetch_add(1) + 1;
    if (!visible) schedule_context_release(epoch, idle.activity_epoch.load());
  }
  return std::nullopt;
}

void schedule_main_release(std::uint64_t epoch, Checkpoint checkpoint) {
  after_idle_delay([epoch, checkpoint = std::move(checkpoint)]() mutable {
    IdleState& idle = idle_state();
    if (idle.main_window_epoch.load() != epoch || g_exit_allowed) return;
    WindowEntry* e = entry("main");
    if (!e || gtk_widget_get_visible(e->window)) return;
    const std::string url = page_url(*e);
    if (!is_local_page_url(url, shell().port) || plain_url_path(url) != checkpoint.route) return;
    destroy_window("main");
    {
      std::lock_guard lock(idle.checkpoint_mutex);
      idle.checkpoint = std::move(checkpoint);
    }
    desktop_log("released hidden main WebView after idle timeout");
    schedule_cold_restart();
  });
}

}  // namespace vandrelle::desktop
