// What the files of the desktop shell share. Everything here runs on the GTK main thread unless a
// comment says otherwise.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/core/desktop_error.hpp"
#include "desktop/core/highlight_geometry.hpp"
#include "desktop/core/main_window_state.hpp"

typedef struct _GtkApplication GtkApplication;
typedef struct _GtkWidget GtkWidget;

namespace vandrelle::desktop {

class CommandAccessTable;
class WindowGeometryStore;
struct Checkpoint;

// Runs `job` on the main loop; callable from any thread.
void post_to_main(std::function<void()> job);

// The shell's process-wide state, set by run_desktop_main before the loop runs; the port, the base
// address and the table's port change on the main thread when the daemon moved to other ports.
struct ShellContext {
  GtkApplication* app = nullptr;
  CommandAccessTable* access = nullptr;
  std::uint16_t port = 0;
  std::string base_url;  // "http://127.0.0.1:{port}"
};
ShellContext& shell();

// Windows (windows.cpp).
// The window-geometry store for "window-geometry.json" at `path`, made once at start (null before).
void create_geometry_store(const std::filesystem::path& path);
WindowGeometryStore* geometry_store();
// Saves both windows that exist, at exit.
void record_all_window_geometry();
// Idle release (desktop_window_suspend_when_hidden): the epoch step of a shown or hidden window
// (the main window's odd hidden epoch is answered for the page), and the main window's release
// timer once its page handed in a checkpoint.
bool idle_release_enabled();
std::optional<std::uint64_t> note_window_visibility_for_idle(std::string_view label, bool visible);
void schedule_main_release(std::uint64_t epoch, Checkpoint checkpoint);
GtkWidget* find_window(std::string_view label);
// The main window, made when there is none: at `route` when one is given, else at the page of its
// last release (or "/").
std::expected<GtkWidget*, DesktopError> ensure_main_window(
    const std::optional<std::string>& route = std::nullopt);
std::expected<GtkWidget*, DesktopError> ensure_context_search_window();
std::expected<void, DesktopError> hide_window(std::string_view label, std::string_view reason);
void show_sequence(std::string_view label, std::string_view reason);
// Moves the context-search window beside `target` (the captured window, in screen pixels) on the
// target's monitor, narrowed when only that keeps the target in view; nothing without a window.
void place_context_window_beside(const ScreenRect& target);
// Un-minimises the window and brings it to the front with the keyboard focus (posted to the main
// loop; callable from any thread).
void present_window(std::string_view label);
// After the delay: presents the window again when it shows but has no focus.
void present_window_after(std::string_view label, unsigned delay_ms);
// The window has the keyboard focus (on X11: the X server's input focus is on it or inside it).
bool window_has_focus(std::string_view label);
void emit_window_visibility(std::string_view label, bool visible, std::string_view reason);
void emit_event(std::string_view target_label, std::string_view event, const std::string& payload_json);
void toggle_main_window();
void schedule_main_window_stabilization(std::string_view reason, bool force);
void queue_main_window_action(PendingMainWindowAction action);
void flush_pending_main_window_action(const PendingMainWindowAction& action);
void navigate_window(std::string_view label, const std::string& url, bool show);
// Registers the program's own scheme ("vandrelle://localhost/" serves the boot page) on the
// default web context, once; every window calls it before its web view is made. Main thread.
void register_local_scheme();

// Tray (tray.cpp): false when the tray library is missing or the icon cannot be made.
std::expected<void, DesktopError> create_tray();

// Exit paths (desktop_main.cpp).
void shutdown_backend_daemon(std::string_view reason);
// Allows the exit, stops the daemon this program launched and ends the event loop (the tray's
// Exit and the exit signals).
void request_exit(std::string_view reason);
void quit_from_tray();
// Switches accessibility off again when this process switched it on for window inspection.
// `for_good` at the program's end: an inspection still running then cannot switch it on again.
void restore_accessibility_at_exit(bool for_good);
// The first-start page's token while the own daemon's account has no password (any thread).
std::optional<std::string> first_start_token();

}  // namespace vandrelle::desktop
