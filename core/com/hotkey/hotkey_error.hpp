// Why a hot key could not be read, grabbed or acted on. The message is the text the status
// page's row and the error line show, as they always have.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace vandrelle::com::hotkey {

enum class HotkeyFailure : std::uint8_t {
  unreadable,  // the hot key text names no chord this keyboard can grab
  no_display,  // no X server to grab keys on
  taken,       // the chord is held already (here or by another X client), or the server refused it
  no_user,     // a root daemon without a desktop user opens nothing
  start,       // the opener could not be started
};

struct HotkeyError {
  HotkeyFailure cause = HotkeyFailure::start;
  std::string message;
  bool operator==(const HotkeyError&) const = default;
};

inline std::unexpected<HotkeyError> hotkey_failure(HotkeyFailure cause, std::string message) {
  return std::unexpected(HotkeyError{cause, std::move(message)});
}

}  // namespace vandrelle::com::hotkey
