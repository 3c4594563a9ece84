/*
 * A press is resolved by parsing the configured rows again and comparing the results with the
 * pressed shortcut. The handler then chooses between hiding the target window and running the
 * row's action. The choice rests on the last press key held in HotkeyRegistrationState: the same
 * key again may toggle, and a toggle clears it. Current-path jobs compare the key they were given
 * with that same state.
 */
#include "desktop/core/hotkeys/hotkey_dispatch.hpp"

#include <fmt/format.h>

#include "desktop/core/desktop_log.hpp"
#include "desktop/core/flags.hpp"

namespace vandrelle::desktop::hotkeys {

namespace {}  // namespace

std::string debug_optional(const std::optional<std::string>& text) {
  return text ? fmt::format("Some({})", debug_quoted(*text)) : std::string("None");
}

std::string_view target_window_label(std::string_view name) {
  return name == "context_search" ? std::string_view("contextsearch") : std::string_view("main");
}

std::string route_from_hotkey_param(std::string_view param) {
  const std::size_t host = param.find("localhost");
  if (host == std::string_view::npos) return "/";
  const std::size_t slash = param.find('/', host);
  if (slash == std::string_view::npos) return "/";
  return std::string(param.substr(slash));
}

void hide_window_by_hotkey(HotkeyHost& host, std::string_view label) {
  if (label == "main") {
    // Both flags are set before the existence check, so hiding "main" is recorded even when there
    // is no window to hide.
    g_startup_auto_show_pending = false;
    g_main_window_hidden_by_user = true;
  }
  if (host.window_exists(label)) host.hide_window(label, "global hotkey hide window");
}

bool current_path_job_is_current(HotkeyRegistrationState& state, const std::string& press_key) {
  const auto last = state.last_press_copy();
  return last && *last == press_key;
}

void handle_global_hotkey(HotkeyHost& host, HotkeyRegistrationState& state, const ParsedHotKey& pressed) {
  host.note_activity();
  host.log(fmt::format("Global hotkey pressed: {}", shortcut_text(pressed)));
  const HotKeyItem* row = nullptr;
  // The first row that parses to the pressed shortcut wins, just as build_registration_list keeps
  // the first of duplicates. Rows that do not parse are passed over.
  for (const HotKeyItem& candidate : host.rows()) {
    const auto parsed = parse_hotkey(candidate.hot_key);
    if (parsed && *parsed == pressed) {
      row = &candidate;
      break;
    }
  }
  if (row == nullptr) {
    std::vector<std::string> configured;
    for (const HotKeyItem& r : host.rows()) configured.push_back(fmt::format("{}={}", r.name, r.hot_key));
    host.log(fmt::format("Global hotkey had no config match: pressed={} configured={}",
                         shortcut_text(pressed), quoted_list(configured)));
    return;
  }
  const std::string press_key = press_key_of(*row);
  const std::string label(target_window_label(row->name));
  // Stays false when the window does not exist, so the row's action still runs.
  bool toggle = false;
  if (!host.window_exists(label)) {
    host.log(fmt::format("Global hotkey matched name={} hot_key={} but target window {} was not found",
                         row->name, row->hot_key, label));
  } else {
    const bool showing = host.window_showing(label);
    const auto last = state.last_press_copy();
    host.log(fmt::format(
        "Global hotkey matched name={} hot_key={} target_label={} last_key={} window_state={} param={}",
        row->name, row->hot_key, label, debug_optional(last), host.describe_window_state(label), row->param));
    // A window that another one covers is brought to the front by its key, not hidden: only the
    // window the user is looking at (it has the keyboard) is turned away.
    toggle = showing && last == press_key && host.window_in_front(label);
  }
  // While a capture runs its window may not be showing yet, so the test above can fail; a repeated
  // press must still count as a toggle.
  if (!toggle && row->name == "context_search" && host.context_capture_in_flight())
    toggle = state.last_press_copy() == press_key;

  if (toggle) {
    host.log(fmt::format("Global hotkey toggling hidden name={} hot_key={} target_label={}", row->name,
                         row->hot_key, label));
    // When the cancel reports true there is nothing to hide. When it reports false, the window is
    // hidden instead.
    if (!(row->name == "context_search" && host.cancel_pending_capture())) hide_window_by_hotkey(host, label);
    // Forgetting the press makes the next one run the action again, and makes a current-path job
    // started by the earlier press stale.
    state.set_last_press(std::nullopt);
    return;
  }

  // Recorded before the action starts, because current_path_job_is_current compares a job's key
  // with this value.
  state.set_last_press(press_key);
  if (row->name == "default_page") {
    host.run_main_window_action(route_from_hotkey_param(row->param));
  } else if (row->name == "current_path") {
    host.start_current_path_action(route_from_hotkey_param(row->param), press_key);
  } else if (row->name == "context_search") {
    host.begin_context_capture();
  } else {
    host.log(fmt::format("Unknown hotkey type: {}", row->name));
  }
}

}  // namespace vandrelle::desktop::hotkeys
