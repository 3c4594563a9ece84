// The X server's global keys: a connection of our own grabs key chords on the root window (with
// every combination of Caps Lock and Num Lock, so those locks do not hide a press) and one event
// thread reports the presses of the chords it holds. Used by the desktop program and the daemon.
//
// Thread-safe: grabs may be made from any thread while the event thread runs.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "core/com/hotkey/hotkey_error.hpp"

namespace vandrelle::com::hotkey {

// Modifier bits and key numbers as the hot-key rows number them: ALT 0x0001, CONTROL 0x0008,
// SHIFT 0x0200, SUPER 0x2000; keys "Backquote" 0, "KeyA".."KeyZ" 19..44.
struct KeyChord {
  std::uint32_t modifiers = 0;
  std::uint8_t key = 0;
  std::uint32_t id() const { return (modifiers << 16) | key; }
};

class X11GlobalKeys {
 public:
  using PressHandler = std::function<void(const KeyChord&)>;

  // Connects to DISPLAY (or `display` when given) and starts the event thread. `on_press` runs on
  // that thread for presses of held chords only.
  static std::expected<std::unique_ptr<X11GlobalKeys>, HotkeyError> open(PressHandler on_press,
                                                                         const char* display = nullptr);
  ~X11GlobalKeys();

  bool is_registered(const KeyChord& chord);
  // The server's refusal (another client holds the chord) comes back as an error text.
  std::expected<void, HotkeyError> register_chord(const KeyChord& chord);

  struct Rep;

 private:
  explicit X11GlobalKeys(std::unique_ptr<Rep> rep);
  std::unique_ptr<Rep> rep_;
};

}  // namespace vandrelle::com::hotkey
