/*
 * Connects system-wide hotkeys to the program's windows. Setup runs once, turns the configured
 * rows into a registration list and hands it to a background thread, which uses the desktop portal
 * on Wayland and key grabs on X11. A press arrives on a background thread, is copied into an idle
 * job and handled on the GTK main loop, where ShellHost carries out the resulting window, folder
 * or capture action. Registration, press handling and the status report share one registration
 * state, while the folder callback and the X11 facility each have a mutex of their own.
 */
#include "desktop/shell/hotkeys_shell.hpp"

#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <pthread.h>
#include <unistd.h>

#include "core/com/hotkey/x11_global_keys.hpp"
#include "core/settings/desktop_config_loader.hpp"
#include "desktop/core/activation_token.hpp"
#include "desktop/core/desktop_error.hpp"
#include "desktop/core/desktop_log.hpp"
#include "desktop/core/flags.hpp"
#include "desktop/core/hotkeys/context_launch.hpp"
#include "desktop/core/hotkeys/hotkey_dispatch.hpp"
#include "desktop/core/hotkeys/hotkey_registration.hpp"
#include "desktop/core/hotkeys/hotkey_rows.hpp"
#include "desktop/core/idle.hpp"
#include "desktop/core/window_inspection.hpp"
#include "desktop/portal/wayland_shortcuts.hpp"
#include "desktop/shell/shell_internal.hpp"

namespace vandrelle::desktop::hotkeys {

namespace {

// Copied out of the configuration on the first call and kept until the process ends, so the
// reference may be held. A configuration without hotkeys gives an empty list.
const std::vector<HotKeyItem>& configured_rows() {
  static const std::vector<HotKeyItem> rows =
      settings::desktop::desktop_config_once(desktop_arguments(), std::string())
          .config.hot_keys.value_or(std::vector<HotKeyItem>{});
  return rows;
}

// Tells a missing hotkey entry from an empty one, which configured_rows cannot: both look empty
// there, but only the missing one fails this test.
bool configured_rows_present() {
  return settings::desktop::desktop_config_once(desktop_arguments(), std::string())
      .config.hot_keys.has_value();
}

std::mutex g_folder_mutex;
std::function<std::optional<std::string>()> g_folder_capture;  // guarded by g_folder_mutex

// The X11 facility, made once by the setup; the status asks it which chords it holds.
std::mutex g_facility_mutex;
// Made once and never destroyed: the registration thread and the event thread use it until the
// process ends, and nothing may tear it down under them at exit.
com::hotkey::X11GlobalKeys* g_x11 = nullptr;  // guarded by g_facility_mutex

// A widget that has not been realized has no GdkWindow yet and counts as not minimized.
bool window_minimized(GtkWidget* window) {
  GdkWindow* gdk = gtk_widget_get_window(window);
  return gdk != nullptr && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
}

// State of a window as one log line. For a label without a window each flag reads false, so the
// line alone does not tell a hidden window from a missing one.
std::string describe(std::string_view label) {
  GtkWidget* w = find_window(label);
  const bool visible = w != nullptr && gtk_widget_get_visible(w);
  const bool minimized = w != nullptr && window_minimized(w);
  const bool maximized = w != nullptr && gtk_window_is_maximized(GTK_WINDOW(w));
  const bool focused = w != nullptr && window_has_focus(label);
  return fmt::format("label={} visible={} minimized={} maximized={} focused={}", label, visible, minimized,
                     maximized, focused);
}

// Brings up the main window and then queues the route for it. It works on GTK widgets directly, so
// it belongs on the main loop; both callers reach it from an idle job. Parameters change the log
// texts and travel with the action.
void run_hotkey_window_action(const std::string& route, std::optional<std::string> params_json) {
  const bool with_params = params_json.has_value();
  const std::string prefix = with_params ? fmt::format("Hotkey window action label=main route={}", route)
                                         : fmt::format("Hotkey main-window action route={}", route);
  auto window = ensure_main_window(route);
  if (!window) {
    desktop_log(fmt::format("{} failed to create window: {}", prefix, window.error()));
    return;
  }
  // Cleared only once a window exists; a failed creation leaves both flags as they were.
  g_startup_auto_show_pending = false;
  g_main_window_hidden_by_user = false;
  desktop_log(fmt::format("{} before {}", prefix, describe("main")));
  // Showing does not undo minimizing, hence the separate deiconify. The later repeats of the
  // presentation give the window further chances to reach the front if the first one has no
  // effect.
  gtk_widget_show(*window);
  gtk_window_deiconify(GTK_WINDOW(*window));
  present_window("main");
  present_window_after("main", 80);
  present_window_after("main", 220);
  emit_window_visibility("main", true, with_params ? "hotkey window action" : "hotkey main-window action");
  queue_main_window_action({route, std::move(params_json), /*trigger_text_select=*/true});
  desktop_log(fmt::format("{} after {}", prefix, describe("main")));
}

// What the context search launch needs from the shell: logging, threads, the main loop and the
// search window.
class LaunchHost final : public ContextLaunchHost {
 public:
  void log(std::string line) override { desktop_log(line); }
  // A thread that cannot be started is returned as an error instead of an exception, so the caller
  // can react to it.
  std::expected<void, DesktopError> spawn(std::string name, std::function<void()> body) override {
    try {
      std::thread t([name, body = std::move(body)] {
        // Linux refuses thread names of more than 15 characters and would leave the name unset; a
        // name of 20 characters loses its last five here.
        pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
        body();
      });
      t.detach();
      return {};
    } catch (const std::system_error& e) {
      return desktop_failure(DesktopError::Kind::process, std::string(e.what()));
    }
  }
  // The namespace is spelled out because the bare name would find this member and call it again
  // without end. The result is true in every case, as the job is simply queued.
  bool post_to_main(std::function<void()> job) override {
    desktop::post_to_main(std::move(job));
    return true;
  }
  void open_context_window(const ContextSession& session) override {
    // One lock for all calls, held to the end, so the show steps and events of two sessions cannot
    // mix.
    static std::mutex window_lock;
    std::lock_guard lock(window_lock);
    auto window = ensure_context_search_window();
    if (!window) {
      desktop_log(fmt::format("context_search failed to create target window: {}", window.error()));
      return;
    }
    desktop_log(fmt::format("context_search target window ready label=contextsearch visible={} minimized={}",
                            static_cast<bool>(gtk_widget_get_visible(*window)), window_minimized(*window)));
    // Beside the captured window, which must stay in view while the pick goes into it.
    if (const auto target = captured_window_bounds(session.session_id)) place_context_window_beside(*target);
    gtk_widget_show(*window);
    gtk_window_deiconify(GTK_WINDOW(*window));
    present_window("contextsearch");
    present_window_after("contextsearch", 80);
    present_window_after("contextsearch", 220);
    emit_window_visibility("contextsearch", true, "context_search hotkey");
    // These go out only after the window exists and is shown: first the page to open, then the
    // session it belongs to, and last the trigger for the text selection.
    emit_event("contextsearch", "navigate", context_navigate_payload());
    emit_event("contextsearch", "context-session-created", context_session_payload(session));
    emit_event("contextsearch", "trigger-text-select", context_text_select_payload());
    desktop_log(fmt::format("context_search window events sent session_id={}", session.session_id));
  }
  void forget_context_search_press() override { hotkeys::forget_context_search_press(registration_state()); }
};

// Built on first use and kept until exit, so work started with this host can refer to it after the
// starting call has returned.
LaunchHost& launch_host() {
  static LaunchHost host;
  return host;
}

// The shell side of press handling: handle_global_hotkey decides what a press means and calls back
// here for window state and actions. Those calls arrive on the GTK main loop, through
// queue_hotkey_press.
class ShellHost final : public HotkeyHost {
 public:
  const std::vector<HotKeyItem>& rows() override { return configured_rows(); }
  void log(std::string line) override { desktop_log(line); }
  void note_activity() override { idle_state().activity_epoch.fetch_add(1); }
  bool window_exists(std::string_view label) override { return find_window(label) != nullptr; }
  // GTK still calls a minimized window visible, so both tests are needed to know that the user can
  // see it.
  bool window_showing(std::string_view label) override {
    GtkWidget* w = find_window(label);
    return w != nullptr && gtk_widget_get_visible(w) && !window_minimized(w);
  }
  bool window_in_front(std::string_view label) override { return window_has_focus(label); }
  std::string describe_window_state(std::string_view label) override { return describe(label); }
  // Qualified for the same reason as in LaunchHost: the bare name would be this member again.
  void hide_window(std::string_view label, std::string_view reason) override {
    (void)desktop::hide_window(label, reason);
  }
  void run_main_window_action(const std::string& route) override {
    run_hotkey_window_action(route, std::nullopt);
  }
  // Opens a route with the active folder as its parameter. The folder lookup runs on a thread of
  // its own, so a slow one does not freeze the windows, and the result returns to the main loop as
  // an idle job. The press key travels along to detect a newer press.
  void start_current_path_action(const std::string& route, const std::string& press_key) override {
    std::function<std::optional<std::string>()> capture;
    {
      std::lock_guard lock(g_folder_mutex);
      // Copied under the lock and called after it is released, so a long lookup does not block
      // set_active_folder_capture.
      capture = g_folder_capture;
    }
    std::thread([route, press_key, capture] {
      // Without a callback, or when it finds nothing, the route still opens, just without a path.
      std::optional<std::string> folder = capture ? capture() : std::nullopt;
      struct Job {
        std::string route, press_key;
        std::optional<std::string> folder;
      };
      // GLib allows adding an idle source from any thread. The job belongs to the source, whose
      // destroy function deletes it on both the early and the normal return.
      g_idle_add_full(
          G_PRIORITY_DEFAULT_IDLE,
          [](gpointer data) -> gboolean {
            const auto* job = static_cast<Job*>(data);
            // Another press came in while the folder was being found: that one counts.
            if (!current_path_job_is_current(registration_state(), job->press_key)) return G_SOURCE_REMOVE;
            // A folder of /tmp/a becomes {"path":"/tmp/a"}; building it with the JSON library
            // escapes quotes and backslashes in folder names.
            if (job->folder)
              run_hotkey_window_action(job->route, nlohmann::json{{"path", *job->folder}}.dump());
            else
              run_hotkey_window_action(job->route, std::nullopt);
            return G_SOURCE_REMOVE;
          },
          new Job{route, press_key, std::move(folder)},
          [](gpointer data) { delete static_cast<Job*>(data); });
    }).detach();
  }
  void begin_context_capture() override {
    hotkeys::begin_context_capture(launch_host(), context_capture_state(), context_capture_services());
  }
  bool context_capture_in_flight() override { return context_capture_state().in_flight(); }
  bool cancel_pending_capture() override { return context_capture_state().cancel_pending(); }
};

ShellHost& shell_host() {
  static ShellHost host;
  return host;
}

// The way from the listening threads to the main loop. The press is copied to the heap, because
// the caller's object may be gone before the job runs. The job runs once, and its destroy function
// frees the copy.
void queue_hotkey_press(const ParsedHotKey& pressed) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer data) -> gboolean {
        handle_global_hotkey(shell_host(), registration_state(), *static_cast<ParsedHotKey*>(data));
        return G_SOURCE_REMOVE;
      },
      new ParsedHotKey(pressed), [](gpointer data) { delete static_cast<ParsedHotKey*>(data); });
}

// Lets the registration passes work on the X11 key grabs without knowing them. It keeps only a
// reference, so the grabs must outlive it; the one passed in by setup is never destroyed.
class X11Facility final : public ShortcutFacility {
 public:
  explicit X11Facility(com::hotkey::X11GlobalKeys& keys) : keys_(keys) {}
  // Chords are looked up by modifiers and key alone; the id of the parsed hotkey plays no part
  // here.
  bool is_registered(const ParsedHotKey& s) override { return keys_.is_registered({s.modifiers, s.key}); }
  std::expected<void, DesktopError> register_shortcut(const ParsedHotKey& s) override {
    auto registered = keys_.register_chord({s.modifiers, s.key});
    if (!registered)
      return desktop_failure(DesktopError::Kind::display, std::move(registered.error().message));
    return {};
  }

 private:
  com::hotkey::X11GlobalKeys& keys_;
};

// The Wayland shortcut task: the portal, else the GNOME bridge; when it ends the bound set is
// emptied and the failure kept for the status.
void run_wayland_task(const std::vector<RegisteredHotKey>& list) {
  // One pair per row, for the portal, and next to it the set of ids. The set merges equal ids
  // while the count passed along below stays the number of rows, so two rows with one id would
  // give a set of 1 and a count of 2.
  std::vector<portal::ShortcutPair> pairs;
  std::set<std::uint32_t> expected;
  for (const RegisteredHotKey& entry : list) {
    pairs.push_back({wayland_shortcut_id(entry.shortcut), entry.hot_key});
    expected.insert(entry.shortcut.id);
  }
  portal::WaylandShortcutHooks hooks;
  hooks.bound = [expected, count = list.size()](std::vector<std::string> bound) {
    record_wayland_bindings(registration_state(), expected, count, bound);
  };
  // Kept for the presentation that the press leads to: on Wayland the window may come to the
  // front only with it.
  hooks.activation_token = [](std::string token) { store_activation_token(std::move(token)); };
  // Turns the portal's text id back into the row it was made from. An id that matches no row is
  // ignored, without a log line.
  hooks.activated = [list](std::string id) {
    if (const auto entry = match_wayland_activation(list, id)) {
      desktop_log(fmt::format("Native Wayland shortcut activated shortcut={} id={}",
                              shortcut_text(entry->shortcut), id));
      queue_hotkey_press(entry->shortcut);
    }
  };
  // Occupies this thread for as long as the shortcuts are served; the lines after it are the
  // clean-up.
  const std::string final_error = portal::run_wayland_shortcuts(pairs, hooks);
  HotkeyRegistrationState& state = registration_state();
  {
    // The ids go first, so the status does not list shortcuts that nobody serves any more. The
    // inner block drops this lock before the message lock is taken, so the two are never held
    // together here.
    std::lock_guard lock(state.bound_mutex);
    state.bound_ids.clear();
  }
  const std::string message = portal::wayland_failure_message(final_error);
  desktop_log(message);
  std::lock_guard lock(state.message_mutex);
  state.message = message;
}

}  // namespace

// May be called from any thread and at any time. A press already under way keeps the callback it
// copied; later presses use the new one.
void set_active_folder_capture(std::function<std::optional<std::string>()> capture) {
  std::lock_guard lock(g_folder_mutex);
  g_folder_capture = std::move(capture);
}

void setup_global_hotkeys() {
  HotkeyRegistrationState& state = registration_state();
  // The exchange lets exactly one caller through, even with two at once. The flag is set before
  // the checks below, so a setup that ends early, for instance for want of hotkeys, is not
  // repeated by a second call.
  if (state.started.exchange(true)) {
    desktop_log("Global hotkey registration already started, skipping duplicate setup");
    return;
  }
  if (!configured_rows_present()) {
    desktop_log("No hotkeys configured, skipping hotkey registration");
    return;
  }
  const auto& rows = configured_rows();
  desktop_log(fmt::format("Global hotkey setup starting configured_count={}", rows.size()));
  auto list = build_registration_list(rows, [](std::string line) { desktop_log(line); });
  if (list.empty()) {
    desktop_log("No valid hotkeys configured, skipping hotkey registration");
    return;
  }
  // On Wayland the whole list goes to the portal task. The X11 facility is not opened, and g_x11
  // stays null.
  if (is_wayland_session(process_env())) {
    desktop_log("Registering all Wayland global shortcuts through the native desktop");
    std::thread([list = std::move(list)] { run_wayland_task(list); }).detach();
    return;
  }
  {
    std::lock_guard lock(g_facility_mutex);
    // The callback only queues the press, so the thread that reads key events is free again at
    // once.
    auto keys = com::hotkey::X11GlobalKeys::open([](const com::hotkey::KeyChord& chord) {
      queue_hotkey_press(ParsedHotKey{chord.modifiers, chord.key, chord.id()});
    });
    if (!keys) {
      desktop_log(fmt::format("Global hotkey facility unavailable: {}", keys.error().message));
      return;
    }
    // Gives up the smart pointer's ownership on purpose; from here the object lives until the
    // process ends.
    g_x11 = keys->release();
  }
  // Registration may pause between passes, as the sleep hook shows, so it must not run on the
  // caller's thread. The list moves into the lambda, which keeps it alive for the whole run.
  std::thread([list = std::move(list), keys = g_x11] {
    X11Facility facility(*keys);
    const PassHooks hooks{[](std::string line) { desktop_log(line); },
                          [](std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); }};
    run_hotkey_registration(facility, list, registration_state(), hooks);
  }).detach();
}

void context_window_closed() { forget_context_search_press(registration_state()); }

// Builds the report from the configured rows, the shared registration state and the inputs
// gathered here. It can be called before or during registration and then shows the state reached
// so far.
std::string hotkey_status_json() {
  StatusInputs inputs;
  inputs.wayland = is_wayland_session(process_env());
  // Asks the facility itself about each chord. Before setup, on Wayland or after a failed opening
  // there is none, and the answer is false.
  inputs.x11_registered = [](const ParsedHotKey& s) {
    std::lock_guard lock(g_facility_mutex);
    return g_x11 != nullptr && g_x11->is_registered({s.modifiers, s.key});
  };
  // The error-code form does not throw when the working directory has been deleted; the report
  // then carries an empty directory.
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  inputs.runtime_dir = ec ? std::string() : cwd.string();
  return write_hotkey_status(build_hotkey_status(configured_rows(), registration_state(), inputs));
}

}  // namespace vandrelle::desktop::hotkeys
