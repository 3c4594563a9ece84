// Why a file dialog or file-manager operation failed. `code` lets a caller tell a refusal from a
// closed window or a broken bus without reading the text; `message` is the one line the user reads
// (the dialog reply, the session page) or the desktop log records, and is written there as it is.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "desktop/core/desktop_error.hpp"

namespace vandrelle::desktop::context_dialog {

enum class DialogFailure : std::uint8_t {
  timed_out,        // the operation's deadline passed
  cancelled,        // a second key press cancelled the capture
  gone,             // the captured dialog, window or tab closed, changed or expired
  keys_refused,     // a key was held back: the window not active or the focus elsewhere; nothing sent
  not_reactivated,  // the window could not be brought back to the front
  not_moved,        // the dialog or file manager did not take the location, the name or the selection
  unsupported,      // the window offers nothing that can be read or driven from here
  ambiguous,        // several windows, tabs or folders, and none can be chosen without a guess
  not_found,        // no file-manager window or folder at all
  invalid_target,   // the chosen path cannot be shown: no parent, no valid name, no longer there
  accessibility,    // an accessibility call failed: the bus's own text
  bus,              // the session bus or a call on it failed: the bus's own text
  keyboard,         // the keyboard session could not be had or a key could not be sent
  storage,          // a file or database could not be written or read: its own text
  unavailable,      // the worker or an operation is not there, or the operation failed unexpectedly
};

struct DialogError {
  DialogFailure code = DialogFailure::unavailable;
  std::string message;
  bool operator==(const DialogError&) const = default;
};

inline std::unexpected<DialogError> dialog_failure(DialogFailure code, std::string_view message) {
  return std::unexpected(DialogError{code, std::string(message)});
}

// A dialog failure handed back through the desktop program's services, whose callers show its
// message and may tell a time-out, a cancel or a missing window from other failures.
inline DesktopError desktop_error_of(const DialogError& error) {
  using Kind = DesktopError::Kind;
  Kind kind = Kind::failed;
  switch (error.code) {
    case DialogFailure::timed_out:
      kind = Kind::timed_out;
      break;
    case DialogFailure::cancelled:
      kind = Kind::cancelled;
      break;
    case DialogFailure::gone:
    case DialogFailure::not_found:
      kind = Kind::not_found;
      break;
    case DialogFailure::accessibility:
    case DialogFailure::bus:
      kind = Kind::display;
      break;
    case DialogFailure::storage:
      kind = Kind::file_system;
      break;
    default:
      break;
  }
  return DesktopError{kind, error.message};
}

}  // namespace vandrelle::desktop::context_dialog
