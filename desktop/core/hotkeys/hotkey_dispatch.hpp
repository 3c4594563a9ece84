// What a hot-key press does: the press is matched against the configured rows on the main thread,
// then either turns its window away (a second press of the same row while its window shows in
// front, or while its context capture still runs) or runs the row's action, which also brings a
// window that another one covers to the front.
//
// The window work goes through a `HotkeyHost` (the GTK shell in the program, a recorder in tests).
// Every function here runs on the main thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "desktop/core/hotkeys/hotkey_rows.hpp"

namespace vandrelle::desktop::hotkeys {

class HotkeyHost {
 public:
  virtual ~HotkeyHost() = default;
  virtual const std::vector<HotKeyItem>& rows() = 0;
  virtual void log(std::string line) = 0;
  // A press is user activity for the idle release of hidden windows.
  virtual void note_activity() = 0;
  virtual bool window_exists(std::string_view label) = 0;
  // Visible and not minimised; a failed query counts as not showing.
  virtual bool window_showing(std::string_view label) = 0;
  // Has the keyboard focus: the window is in front of the user, not covered by another.
  virtual bool window_in_front(std::string_view label) = 0;
  virtual std::string describe_window_state(std::string_view label) = 0;
  virtual void hide_window(std::string_view label, std::string_view reason) = 0;
  virtual void run_main_window_action(const std::string& route) = 0;
  virtual void start_current_path_action(const std::string& route, const std::string& press_key) = 0;
  virtual void begin_context_capture() = 0;
  virtual bool context_capture_in_flight() = 0;
  virtual bool cancel_pending_capture() = 0;
};

// "contextsearch" for context_search rows, "main" otherwise.
std::string_view target_window_label(std::string_view name);

// The part of `param` from the first "/" after "localhost"; "/" without one.
std::string route_from_hotkey_param(std::string_view param);

void handle_global_hotkey(HotkeyHost& host, HotkeyRegistrationState& state, const ParsedHotKey& pressed);

// Hides the row's window; for "main" also records that the user hid it.
void hide_window_by_hotkey(HotkeyHost& host, std::string_view label);

// A current-path job is run only while its row is still the last press.
bool current_path_job_is_current(HotkeyRegistrationState& state, const std::string& press_key);

// Debug notation of an optional text: None, or Some("...") with backslash escapes.
std::string debug_optional(const std::optional<std::string>& text);

}  // namespace vandrelle::desktop::hotkeys
