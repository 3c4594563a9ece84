// Registration of the hot keys with a global-shortcut facility: one pass tries every shortcut up to
// five times with growing waits; the registration thread runs four passes over the first minute.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "desktop/core/desktop_error.hpp"
#include "desktop/core/hotkeys/hotkey_rows.hpp"

namespace vandrelle::desktop::hotkeys {

// What a pass needs of the facility that grabs keys (X11 in the program, a table in tests).
class ShortcutFacility {
 public:
  virtual ~ShortcutFacility() = default;
  virtual bool is_registered(const ParsedHotKey& shortcut) = 0;
  // The facility's own error text on failure.
  virtual std::expected<void, DesktopError> register_shortcut(const ParsedHotKey& shortcut) = 0;
};

struct PassHooks {
  std::function<void(std::string)> log;
  std::function<void(std::chrono::milliseconds)> sleep;
};

// One pass ("initial" or "startup refresh"), serialised with every other pass of the process. A
// shortcut refused in all five attempts is recorded in `state` with the facility's last error, and
// cleared there once a later attempt takes it.
void register_hotkeys(ShortcutFacility& facility, const std::vector<RegisteredHotKey>& list,
                      std::string_view pass, HotkeyRegistrationState& state, const PassHooks& hooks);

// The registration thread's body: 500 ms, "initial"; then 6 s, 15 s and 30 s before each
// "startup refresh".
void run_hotkey_registration(ShortcutFacility& facility, const std::vector<RegisteredHotKey>& list,
                             HotkeyRegistrationState& state, const PassHooks& hooks);

}  // namespace vandrelle::desktop::hotkeys
