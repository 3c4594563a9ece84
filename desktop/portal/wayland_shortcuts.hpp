// Global shortcuts on a Wayland session: the desktop portal's GlobalShortcuts first (register the
// application id, create a session, bind, listen for "Activated"), and, when the portal is missing
// or broken rather than refusing, the program's GNOME Shell extension ("BindShortcuts" and the
// "ShortcutActivated" signal). Signals are taken only from the current owner of each well-known
// name, and the bridge is called at that owner's unique name.
//
// Blocking: `run_wayland_shortcuts` runs on a thread of its own for as long as a route serves and
// returns the final error text (none only when nothing failed, which does not happen: every route
// ends with a text).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vandrelle::desktop::portal {

struct ShortcutPair {
  std::string id;       // the decimal hot-key id
  std::string hot_key;  // as configured
};

struct WaylandShortcutHooks {
  // The bind report: the ids the desktop says it bound, in its order.
  std::function<void(std::vector<std::string> bound)> bound;
  // One activation (shortcut id).
  std::function<void(std::string id)> activated;
  // An "Activated" signal's non-empty "activation_token", before its press.
  std::function<void(std::string token)> activation_token;
};

inline constexpr std::string_view kPortalAppId = "vandrelle-desktop";
inline constexpr auto kShortcutAuthorizationLimit = std::chrono::seconds(60);

// "ALT", "CTRL", "SHIFT", "LOGO", "grave", or the piece (a leading "Key" removed).
std::string normalize_shortcut_token(std::string_view piece);
// The XDG trigger of a hot-key text: "Ctrl+Shift+KeyF" gives "CTRL+SHIFT+F".
std::string portal_trigger(std::string_view hot_key);
// The GTK accelerator: "Ctrl+Shift+KeyF" gives "<Control><Shift>f".
std::string bridge_accelerator(std::string_view hot_key);

// The portal route alone; always ends with an error text.
std::string run_portal_shortcuts(const std::vector<ShortcutPair>& pairs, const WaylandShortcutHooks& hooks);
// Both routes as the Wayland shortcut task runs them; the final error text.
std::string run_wayland_shortcuts(const std::vector<ShortcutPair>& pairs, const WaylandShortcutHooks& hooks);
// "Wayland global shortcuts unavailable: {}; X11 fallback disabled."
std::string wayland_failure_message(std::string_view final_error);

}  // namespace vandrelle::desktop::portal
