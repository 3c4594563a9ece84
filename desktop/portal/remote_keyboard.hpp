// Keyboard input through the desktop portal's remote-desktop interface: a keyboard-only session,
// chords of navigation keys pressed and released in reverse order, and typed text. Every pressed
// key is recorded before its press is sent and forgotten only after its release succeeded; keys
// still recorded when the guard goes away are released on a thread of their own.
//
// Blocking; call from a worker thread, never the GTK main thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/portal/portal_request.hpp"

typedef struct _GDBusConnection GDBusConnection;

namespace vandrelle::desktop::portal {

inline constexpr std::int32_t kKeysymControlL = 0xFFE3;
inline constexpr std::int32_t kKeysymBackSpace = 0xFF08;
inline constexpr std::int32_t kKeysymTab = 0xFF09;
inline constexpr std::int32_t kKeysymReturn = 0xFF0D;
inline constexpr std::int32_t kKeysymEscape = 0xFF1B;

// A private session-bus connection shared by the session, its guards and their release threads.
using SharedConnection = std::shared_ptr<GDBusConnection>;

struct RemoteDesktopSession {
  std::string session_handle;
  SharedConnection connection;
};

// Why no keyboard session was opened or a key was not sent; `message()` is the one line shown.
struct KeyboardError {
  enum class Kind : std::uint8_t {
    bus,           // the session bus could not be reached: `detail` is the bus's text
    portal,        // a portal request failed: `portal`'s message
    not_granted,   // "The desktop did not grant keyboard access for file dialog navigation."
    press,         // "Keyboard permission is unavailable: {detail}"
    release,       // "Could not release the navigation key: {detail}"
    type,          // "Keyboard type error: {detail}"
    type_release,  // "Keyboard release error: {detail}"
  };
  Kind kind;
  std::string detail;                 // the bus's text
  std::optional<PortalError> portal;  // the request's failure, for `portal`

  std::string message() const;
  // No portal on the session bus at all (a desktop without one), as opposed to a portal that failed
  // or refused.
  bool portal_missing() const;
};

std::expected<RemoteDesktopSession, KeyboardError> remote_desktop_keyboard(
    std::chrono::steady_clock::time_point deadline);

// One chord: pressed in order, released in reverse order.
std::expected<void, KeyboardError> press_navigation_key(const RemoteDesktopSession& session,
                                                        const std::vector<std::int32_t>& keys);
// Each character pressed and released before the next; tab and line feed as the Tab and Return keys.
std::expected<void, KeyboardError> send_portal_keysyms(const RemoteDesktopSession& session,
                                                       std::string_view text);

// The key symbol of one character.
std::int32_t keysym_of(char32_t c);

// The one open session of the process, held by a navigation for its whole length.
struct RemoteDesktopSlot {
  std::mutex mu;
  std::optional<RemoteDesktopSession> session;  // guarded by mu
};
RemoteDesktopSlot& remote_desktop_session_slot();

}  // namespace vandrelle::desktop::portal
