// Synthetic keys on an X11 session that offers no remote-desktop portal: each key is sent to the X
// server through its XTest extension, as a physical key press would arrive, to the window holding
// the X input focus.
//
// Because such a key goes wherever the X focus is, `XTestKeyInput` adds a check of its own to the
// route's accessibility checks (`DialogAccess::keys_may_go`): before every chord and every typed
// character the window the window manager names active (_NET_ACTIVE_WINDOW) must belong to the
// process the keys are meant for, and no modifier key may be held down by the user (a held Ctrl
// turns typed letters into shortcuts). Every key pressed is released again, also on a failure.
//
// Not thread-safe: one object per keyboard-driven operation, used from the thread that runs it
// (which holds the process's keyboard session lock). Blocking: each key waits for the X server.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "desktop/context_dialog/dialog_error.hpp"
#include "desktop/context_dialog/linux/keyboard_navigation.hpp"

namespace vandrelle::desktop::context_dialog {

inline constexpr std::string_view kNoXTest =
    "The X server offers no XTest extension, so keys cannot be sent to this window.";
inline constexpr std::string_view kModifierHeld =
    "A modifier key (Shift, Ctrl, Alt or Super) is held down; typing was stopped.";

// The server's keyboard mapping as GetKeyboardMapping answers it: `per_keycode` symbols for each key
// code from `min_keycode` on, level 0 first (unshifted), then level 1 (with Shift).
struct KeyboardMapping {
  std::uint8_t min_keycode = 8;
  std::uint8_t per_keycode = 0;
  std::vector<std::uint32_t> keysyms;
};

struct KeyStroke {
  std::uint8_t keycode = 0;
  bool shift = false;  // the symbol is on the key's second level
  bool operator==(const KeyStroke&) const = default;
};

// The lowest key code that gives `keysym` on its first level, else on its second; none when no key
// gives it on either (a symbol only reachable with AltGr or another group counts as absent, since
// the group the user has chosen is not known here).
std::optional<KeyStroke> find_key(const KeyboardMapping& mapping, std::uint32_t keysym);

// The highest key code without any symbol, which may be bound to a missing symbol for a moment;
// none when every key code has one.
std::optional<std::uint8_t> spare_keycode(const KeyboardMapping& mapping);

class XTestKeyInput final : public KeyInput {
 public:
  // Connects to the display of DISPLAY. `target_pid` is the process whose window must be active
  // before each key (0: not checked). Fails with the connection's text or `kNoXTest`.
  static std::expected<std::unique_ptr<XTestKeyInput>, DialogError> open(std::uint32_t target_pid);
  ~XTestKeyInput() override;
  XTestKeyInput(const XTestKeyInput&) = delete;
  XTestKeyInput& operator=(const XTestKeyInput&) = delete;

  // The chord's keys pressed in order and released in reverse order.
  std::expected<void, DialogError> press(std::span<const std::uint32_t> chord) override;
  // Each character pressed and released before the next (Shift added where its key needs it); a
  // character no key gives is bound to a spare key code for its press. Invalid UTF-8 becomes U+FFFD.
  std::expected<void, DialogError> type(std::string_view text) override;
  // Nothing to forget: the X server needs no session.
  void drop_session() override {}

 private:
  struct Rep;
  explicit XTestKeyInput(std::unique_ptr<Rep> rep);
  std::unique_ptr<Rep> rep_;
};

}  // namespace vandrelle::desktop::context_dialog
