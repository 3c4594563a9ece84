// Why files could not be put on the clipboard. A failure of the Wayland helper only reaches the
// log (the toolkit's clipboard is tried next); a path that has no URI reaches the reply.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace vandrelle::com::clipboard {

enum class ClipboardFailure : std::uint8_t {
  bad_path,   // a path has no file:// URI (relative, a NUL byte)
  no_helper,  // the helper could not be started (no executable, no desktop user)
  helper,     // the helper started but reported failure or said nothing readable
  timed_out,  // the helper did not report in time and was ended
};

struct ClipboardError {
  ClipboardFailure cause = ClipboardFailure::helper;
  std::string message;
  bool operator==(const ClipboardError&) const = default;
};

inline std::unexpected<ClipboardError> clipboard_failure(ClipboardFailure cause, std::string message) {
  return std::unexpected(ClipboardError{cause, std::move(message)});
}

}  // namespace vandrelle::com::clipboard
