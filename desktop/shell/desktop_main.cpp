// The desktop mode's start, its set-up step, the backend thread and the exit paths.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <thread>

#include <fmt/format.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include "base/atomic_file.hpp"
#include "core/daemon/desktop_client.hpp"
#include "core/http/login_token.hpp"
#include "core/settings/desktop_config_loader.hpp"
#include "core/settings/work_paths.hpp"
#include "desktop/context_dialog/linux/dialog_worker.hpp"
#include "desktop/context_dialog/linux/file_manager/open_locations.hpp"
#include "desktop/context_dialog/linux/file_manager/original_navigation.hpp"
#include "desktop/core/app_context.hpp"
#include "desktop/core/command_access.hpp"
#include "desktop/core/context/file_manager.hpp"
#include "desktop/core/desktop_error.hpp"
#include "desktop/core/desktop_log.hpp"
#include "desktop/core/flags.hpp"
#include "desktop/core/hotkeys/hotkey_rows.hpp"
#include "desktop/core/idle.hpp"
#include "desktop/core/window_geometry.hpp"
#include "desktop/core/window_inspection.hpp"
#include "desktop/shell/desktop_integration.hpp"
#include "desktop/shell/highlight.hpp"
#include "desktop/shell/hotkeys_shell.hpp"
#include "desktop/shell/shell.hpp"
#include "desktop/shell/shell_internal.hpp"
#include "desktop/window_inspection/engine.hpp"

namespace vandrelle::desktop {

namespace {

namespace fs = std::filesystem;

// The readiness probe: 120 attempts of 500 ms at most, 250 ms apart (about 30 s when the port
// refuses at once, one minute when every attempt runs into its time-out).
constexpr int kProbeAttempts = 120;
constexpr auto kProbeTimeout = std::chrono::milliseconds(500);
constexpr auto kProbePause = std::chrono::milliseconds(250);

bool g_show_startup_window = true;
// Started by the restart in place: silent, the backend taken as running.
bool g_cold_shell = false;
// This process is the running instance (its "startup" ran), not a second start that handed its
// arguments over; only the running instance has a daemon and accessibility to give back.
bool g_primary_instance = false;

void on_terminate() {
  std::string what = "non-string panic payload";
  if (const auto current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
  }
  desktop_log(fmt::format("panic at unknown:0: {}", what));
  std::_Exit(101);
}

// The probe follows the daemon to its settings' port, read afresh before every attempt: a daemon
// that found its port taken (by a program that never answers, say) moves to free ports, writes them
// to the settings and relaunches; probing the old port would leave the window on the boot page.
bool probe_backend_version(std::uint16_t& port) {
  for (int attempt = 0; attempt < kProbeAttempts; ++attempt) {
    if (const auto config = daemon::load_config_for_agent(); config && config->port_http != port) {
      desktop_log(fmt::format("Vandrelle backend moved from port {} to port {}", port, config->port_http));
      port = config->port_http;
    }
    if (daemon::probe_backend_ver(port, kProbeTimeout)) return true;
    std::this_thread::sleep_for(kProbePause);
  }
  return false;
}

void finalize_hidden_main_window_startup() {
  if (!g_main_window_hidden_by_user || !find_window("main")) return;
  if (auto hidden = hide_window("main", "silent desktop startup"); !hidden)
    desktop_log(fmt::format("failed to finalize hidden main window startup: {}", hidden.error()));
}

// Only a daemon that this process started is stopped at exit: a daemon found running (serving
// peers, or started by another program) stays up.
void ensure_backend_ready(std::uint16_t port, std::string base_url, bool show) {
  const std::uint16_t configured = port;
  if (!daemon::probe_backend_ver(port, kProbeTimeout)) {
    if (!daemon::spawn_desktop_backend_process()) {
      desktop_log("Failed to launch Vandrelle desktop backend daemon");
      return;
    }
    g_backend_launched_here = true;
    desktop_log("Vandrelle desktop backend daemon launched");
  }
  if (!probe_backend_version(port)) {
    desktop_log(fmt::format("Vandrelle backend did not become ready on port {}", port));
    return;
  }
  if (port != configured) base_url = fmt::format("http://127.0.0.1:{}", port);
  g_backend_ready = true;
  post_to_main([base_url, show, port] {
    // The pages and the command table follow the daemon to its new port.
    shell().port = port;
    shell().base_url = base_url;
    shell().access->set_backend_port(port);
    if (find_window("main")) {
      navigate_window("main", base_url + "/", show);
    } else {
      desktop_log("Vandrelle backend ready; lazy main window remains uncreated");
    }
    if (!show) finalize_hidden_main_window_startup();
    if (find_window("contextsearch")) navigate_window("contextsearch", base_url + "/context-search", false);
  });
}

// A login token of the account, signed by this program with the daemon's token key,
// "config/login_token.key": a 0600 file that the daemon hands to the real user, so only that user
// (and root) can sign. The account password is stored only as a hash and is never read here.
std::expected<std::string, DesktopError> sign_own_daemon_token(const settings::Config& config,
                                                               std::optional<std::int64_t> lifetime) {
  std::optional<std::string> key;
  const char* launch = std::getenv("VANDRELLE_LAUNCH_CWD");
  for (const fs::path& folder : {fs::path("."), fs::path(launch ? launch : ".")}) {
    if (auto text = base::read_file(folder / settings::work_paths::kLoginTokenKeyPath)) {
      key = std::move(*text);
      break;
    }
  }
  if (!key) return desktop_failure(DesktopError::Kind::failed, std::string("the token key cannot be read"));
  while (!key->empty() && std::isspace(static_cast<unsigned char>(key->back()))) key->pop_back();
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  http::JwtClaims claims{config.username, now};
  if (lifetime) claims.exp = now + *lifetime;
  return http::sign_login_token(claims, *key);
}

// The launched daemon is asked to end with a token of its own account.
void stop_launched_daemon() {
  const auto config = daemon::load_config_for_agent();
  if (!config) {
    desktop_log(fmt::format("backend shutdown: settings unreadable: {}", config.error().message));
    return;
  }
  const auto token = sign_own_daemon_token(*config, std::nullopt);
  if (!token) {
    desktop_log(fmt::format("backend shutdown: {}", token.error()));
    return;
  }
  const auto reply = daemon::loopback_http(config->port_http, "POST", "/api/internal/shutdown",
                                           "Authorization: " + *token + "\r\n", "", std::chrono::seconds(2));
  if (!reply) {
    desktop_log(fmt::format("backend shutdown request failed: {}", reply.error().message));
  } else if (reply->status < 200 || reply->status > 299) {
    desktop_log(fmt::format("backend shutdown refused: {} {}", reply->status, reply->reason));
  }
}

void setup_app() {
  if (g_show_startup_window && !g_main_window_hidden_by_user) {
    g_startup_auto_show_pending = true;
    g_main_window_hidden_by_user = false;
    if (auto made = ensure_main_window(); !made) {
      desktop_log(fmt::format("failed to create startup main window: {}", made.error()));
    } else {
      show_sequence("main", "startup loading immediate");
      schedule_main_window_stabilization("startup loading", /*force=*/true);
    }
  }
  if (g_cold_shell) {
    g_backend_ready = true;
    desktop_log("cold desktop shell ready; backend unchanged");
  } else {
    std::thread(ensure_backend_ready, shell().port, shell().base_url, g_show_startup_window).detach();
  }
  if (auto tray = create_tray(); !tray)
    desktop_log(fmt::format("Failed to create system tray: {}", tray.error()));
}

// "window-geometry.json" beside the settings file; without one, in "config" beside the executable
// (else under the working folder, else ".").
fs::path window_geometry_path() {
  const auto probe = settings::desktop::PathProbe::from_process();
  auto settings_path = settings::desktop::config_path_from_args(desktop_arguments());
  if (!settings_path) settings_path = settings::desktop::desktop_config_path(probe);
  if (settings_path) {
    const fs::path folder = settings_path->parent_path();
    return (folder.empty() ? fs::path(".") : folder) / kWindowGeometryFileName;
  }
  if (probe.executable && probe.executable->has_parent_path())
    return probe.executable->parent_path() / "config" / kWindowGeometryFileName;
  if (!probe.current_dir.empty()) return probe.current_dir / "config" / kWindowGeometryFileName;
  return fs::path(".") / "config" / kWindowGeometryFileName;
}

// A logout, `kill` or a service manager ends the program as the tray's Exit does: the daemon it
// launched is stopped and accessibility switched on for inspection is switched off again (both
// happen once the event loop has ended). Later signals of the same kind find the exit under way.
gboolean on_exit_signal(gpointer data) {
  const int number = GPOINTER_TO_INT(data);
  const char* name = number == SIGTERM ? "SIGTERM" : number == SIGINT ? "SIGINT" : "SIGHUP";
  desktop_log(fmt::format("Vandrelle Desktop received {}; exiting", name));
  request_exit(fmt::format("signal {}", name));
  return G_SOURCE_CONTINUE;
}

void on_startup(GApplication* app, gpointer) {
  g_primary_instance = true;
  // Before this run's own inspection can switch it on: what a killed run left on goes off.
  atspi::restore_accessibility_left_on_by_earlier_run();
  for (const int number : {SIGTERM, SIGINT, SIGHUP})
    g_unix_signal_add(number, on_exit_signal, GINT_TO_POINTER(number));
  // Hidden windows must not end the program: only the tray's Exit, a relaunch or an exit signal does.
  g_application_hold(app);
  setup_app();
  hotkeys::set_hotkey_status_source(hotkeys::hotkey_status_json);
  hotkeys::set_active_folder_capture([]() -> std::optional<std::string> {
    if (auto folder = context::capture_active_folder_context_fast()) return folder->path;
    return std::nullopt;
  });
  // The hot keys are registered once the event loop runs.
  g_idle_add(
      [](gpointer) -> gboolean {
        hotkeys::setup_global_hotkeys();
        return G_SOURCE_REMOVE;
      },
      nullptr);
  g_idle_add(
      [](gpointer) -> gboolean {
        startup_mark("shell-ready");
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

void single_instance_callback(const std::vector<std::string>& args, const std::string& cwd) {
  desktop_log(fmt::format("single-instance callback args={} cwd={}", quoted_list(args), cwd));
  g_startup_auto_show_pending = false;
  g_main_window_hidden_by_user = false;
  if (auto made = ensure_main_window(); !made) {
    desktop_log(fmt::format("single-instance callback failed to create main window: {}", made.error()));
    return;
  }
  show_sequence("main", "single instance callback");
  queue_main_window_action({std::nullopt, std::nullopt, /*trigger_text_select=*/true});
}

int on_command_line(GApplication*, GApplicationCommandLine* command_line, gpointer) {
  // The first instance's own command line was handled at start-up; only a second start lands here.
  if (!g_application_command_line_get_is_remote(command_line)) return 0;
  int argc = 0;
  gchar** argv = g_application_command_line_get_arguments(command_line, &argc);
  std::vector<std::string> args(argv, argv + argc);
  g_strfreev(argv);
  const gchar* cwd = g_application_command_line_get_cwd(command_line);
  single_instance_callback(args, cwd ? cwd : "");
  return 0;
}

}  // namespace

bool idle_release_enabled() {
  static const bool enabled = settings::desktop::desktop_config_once(desktop_arguments(), std::string())
                                  .config.desktop_window_suspend_when_hidden;
  return enabled;
}

ShellContext& shell() {
  static ShellContext context;
  return context;
}

void post_to_main(std::function<void()> job) {
  const auto run = [](gpointer data) -> gboolean {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
  };
  const auto drop = [](gpointer data) { delete static_cast<std::function<void()>*>(data); };
  auto* held = new std::function<void()>(std::move(job));
  GMainContext* main = g_main_context_default();
  // The main thread, inside the loop, runs the job at once. Any other thread only queues it: when no
  // loop runs (before it starts, or once it has ended while a capture thread finishes), invoking
  // would take the free context and run GTK and WebKit calls on that thread, beside the main
  // thread's own exit.
  if (g_main_context_is_owner(main)) {
    g_main_context_invoke_full(main, G_PRIORITY_DEFAULT, run, held, drop);
    return;
  }
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run, held, drop);
  g_source_attach(source, main);
  g_source_unref(source);
}

void shutdown_backend_daemon(std::string_view reason) {
  if (g_relaunch_in_progress) {
    desktop_log(fmt::format("Vandrelle Desktop backend shutdown skipped during relaunch: {}", reason));
    return;
  }
  if (g_backend_shutdown_sent.exchange(true)) return;
  if (!g_backend_launched_here) {
    desktop_log(fmt::format(
        "Vandrelle Desktop leaves the backend daemon running ({}): this program did not start it", reason));
    return;
  }
  desktop_log(fmt::format("Vandrelle Desktop shutting down backend daemon: {}", reason));
  stop_launched_daemon();
}

void request_exit(std::string_view reason) {
  g_exit_allowed = true;
  shutdown_backend_daemon(reason);
  g_application_quit(G_APPLICATION(shell().app));
}

void quit_from_tray() { request_exit("tray quit"); }

void restore_accessibility_at_exit(bool for_good) { atspi::restore_accessibility_setting(for_good); }

std::optional<std::string> first_start_token() {
  // Read now, not at start: once the first password is set, no token is handed out any more.
  const auto config = daemon::load_config_for_agent();
  if (!config || !config->password.empty()) return std::nullopt;
  // Long enough to type a password, and dated out by the password it sets.
  auto token = sign_own_daemon_token(*config, 15 * 60);
  if (!token) {
    desktop_log(fmt::format("first-start token unavailable: {}", token.error()));
    return std::nullopt;
  }
  // Says that the window's page reached the first start and may choose the password.
  desktop_log(fmt::format("first-start token handed to the window for the account \"{}\"", config->username));
  return std::move(*token);
}

int run_desktop_main(int argc, char** argv, ContextChainInstaller install_context_chain) {
  std::set_terminate(on_terminate);
  g_cold_shell = adopt_idle_handoff();
  remember_desktop_arguments(argc, argv);
  desktop_log("Vandrelle Desktop starting");
  startup_mark("ui-start");
  register_linux_desktop_entry();
  install_gnome_bridge();
  if (auto prepared = daemon::prepare_desktop_ui_runtime(); !prepared) {
    desktop_log(
        fmt::format("Failed to prepare desktop UI runtime before config load: {}", prepared.error().message));
    return 1;
  }
  const auto& view = settings::desktop::desktop_config_once(desktop_arguments(), std::string());
  if (view.log_line) desktop_log(*view.log_line);
  if (view.config.hide_desktop_window_on_startup || g_cold_shell) {
    g_show_startup_window = false;
    g_main_window_hidden_by_user = true;
    g_startup_auto_show_pending = false;
    desktop_log("Silent desktop startup enabled; main window will remain hidden");
  }
  // The DMA-BUF renderer fails on many virtual and older GPUs; a value the user set stays. The web
  // process sandbox is never switched off here.
  ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", /*overwrite=*/0);
  g_set_prgname(std::string(kProgramName).c_str());
  g_set_application_name(std::string(kProductName).c_str());
  gdk_set_program_class(std::string(kProgramName).c_str());

  create_geometry_store(window_geometry_path());
  // The context commands frame screen regions with the on-screen highlight; the capture and
  // accessibility code add their own services when they start.
  InspectionServices inspection;
  inspection.draw_highlight = highlight_via_window_bridge;
  if (install_context_chain) install_context_chain(inspection);
  set_inspection_services(std::move(inspection));
  context_dialog::install_file_dialog_services();
  context_dialog::install_open_folder_reader();
  // An item picked in a file manager's context goes back to that file manager.
  context_dialog::install_file_manager_handoff();
  static CommandAccessTable access = CommandAccessTable::build(daemon::configured_http_port());
  ShellContext& context = shell();
  context.access = &access;
  context.port = daemon::configured_http_port();
  context.base_url = daemon::backend_http_base_url();

  auto flags =
      static_cast<GApplicationFlags>(G_APPLICATION_HANDLES_COMMAND_LINE | G_APPLICATION_SEND_ENVIRONMENT);
  if (view.config.instance_policy.allow_multi_native)
    flags = static_cast<GApplicationFlags>(flags | G_APPLICATION_NON_UNIQUE);
  GtkApplication* app = gtk_application_new(std::string(kIdentifier).c_str(), flags);
  context.app = app;
  g_signal_connect(app, "startup", G_CALLBACK(on_startup), nullptr);
  // Runs before the application destroys its windows.
  g_signal_connect(app, "shutdown",
                   G_CALLBACK(+[](GApplication*, gpointer) { record_all_window_geometry(); }), nullptr);
  g_signal_connect(app, "command-line", G_CALLBACK(on_command_line), nullptr);
  // With HANDLES_COMMAND_LINE, GApplication leaves unknown switches in place and hands the whole
  // list of a second start to this instance.
  const int status = g_application_run(G_APPLICATION(app), argc, argv);
  // The application is no longer registered here, so it is not asked whether it was remote.
  if (!g_primary_instance) {
    g_object_unref(app);
    return status;
  }
  desktop_log(fmt::format("Vandrelle Desktop event loop ended status={}", status));
  shutdown_backend_daemon("event loop exit");
  // Accessibility that window inspection switched on for this run is switched off again.
  restore_accessibility_at_exit(/*for_good=*/true);
  g_object_unref(app);
  desktop_log("Vandrelle Desktop exits");
  return status;
}

}  // namespace vandrelle::desktop
